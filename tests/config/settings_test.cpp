// The settings file: what each file gives, and the message for each mistake
// (naming the file and the line).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "config/EV_Settings.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

// Files that are taken, and the values they give.
struct GoodFile {
    // Each row's name is also the name of its test, through caseName in the instantiation below,
    // so two rows need names that still differ afterwards: gtest refuses duplicates.
    const char* name;
    const char* content;  // nullptr: no file at all
    // The parsed values start here. db_user and db_name have no column, because the test compares
    // both with their defaults for each row.
    const char* dbHost;
    int dbPort;
    const char* dbPassword;
    const char* mailServer;
    int mailPort;
    // An empty mailTo means that the file gave no recipient. EV_MailRecipient derives one only
    // when it is called, so the parsed field itself stays empty.
    const char* mailTo;
};

// Each row names the content and then all six values expected, the defaults included, so a key
// that spills into another field shows up. The row with CR LF has no final line end: 33061 and
// mail.plant must come out without the CR, and 2525 must be read although nothing follows it. In
// the row "a=b#c" only the first '=' separates key and value, and a '#' without a blank before it
// belongs to the value.
const GoodFile kGoodFiles[] = {
    {"missing file gives the defaults", nullptr, "127.0.0.1", 3306, "", "", 25, ""},
    {"empty file gives the defaults", "", "127.0.0.1", 3306, "", "", 25, ""},
    {"comments, blank lines, blanks and tabs", "# the plant's log\n\n   \n\tdb_host\t=  db.plant \n  # db_port = 1\n",
     "db.plant", 3306, "", "", 25, ""},
    {"CR LF line ends and no final line end", "db_port = 33061\r\nmail_server = mail.plant\r\nmail_port = 2525",
     "127.0.0.1", 33061, "", "mail.plant", 2525, ""},
    {"a value keeps its '=' and '#'", "db_password = a=b#c\nmail_to = ops#1@plant\n", "127.0.0.1", 3306, "a=b#c", "",
     25, "ops#1@plant"},
    {"ports at both ends of the range", "db_port = 1\nmail_port = 65535\n", "127.0.0.1", 1, "", "", 65535, ""},
};

// Holds no state: each row gets its own scratch folder and settings inside the test body, so rows
// can run alone or in any order.
class GoodSettingsFileTest : public ::testing::TestWithParam<GoodFile> {};

// Writes one row's content, parses it and compares the fields. A row with null content writes
// nothing, so that the parser meets a name that does not exist and must still return 0 with the
// defaults.
TEST_P(GoodSettingsFileTest, GivesItsValues) {
    const GoodFile& c = GetParam();
    ScratchFolder folder("settings");
    if (c.content != nullptr) {
        WriteFile("settings.conf", c.content);
        // One row sets db_password, and a file with a password is refused when others may get at
        // it. Setting the mode here keeps the outcome independent of the umask under which the
        // tests run.
        chmod("settings.conf", 0600);
    }
    struct EV_Settings settings;
    std::string error;
    // An ASSERT rather than an EXPECT: after a refusal the comparisons below would only add noise
    // to the one message that explains it.
    ASSERT_EQ(0, EV_ParseSettingsFile("settings.conf", &settings, &error)) << error;
    EXPECT_EQ(c.dbHost, settings.dbHost);
    EXPECT_EQ(c.dbPort, settings.dbPort);
    // No row sets db_user or db_name, so this line and the one for dbName check that the other
    // keys leave these two defaults alone.
    EXPECT_EQ("pi", settings.dbUser);
    EXPECT_EQ(c.dbPassword, settings.dbPassword);
    EXPECT_EQ("ev001", settings.dbName);
    EXPECT_EQ(c.mailServer, settings.mailServer);
    EXPECT_EQ(c.mailPort, settings.mailPort);
    EXPECT_EQ(c.mailTo, settings.mailTo);
}

// gtest takes only letters, digits and underscores in a parameter's name, so the rows' free text
// goes through caseName first.
INSTANTIATE_TEST_SUITE_P(Files, GoodSettingsFileTest, ::testing::ValuesIn(kGoodFiles),
                         [](const ::testing::TestParamInfo<GoodFile>& info) { return caseName(info.param.name); });

// Files that are refused, and the message (file and line first).
struct BadFile {
    // As in the table of good files, this text becomes the test's name and must be unique within
    // the table.
    const char* name;
    const char* content;
    // The whole message, compared character by character: a change to the parser's wording has to
    // be made here as well.
    const char* error;
};

const BadFile kBadFiles[] = {
    {"unknown key", "db_host = a\n\ndbport = 3306\n", "settings.conf:3: unknown key \"dbport\""},
    {"keys are case-sensitive", "DB_HOST = a\n", "settings.conf:1: unknown key \"DB_HOST\""},
    {"a line without '='", "# x\ndb_host 127.0.0.1\n", "settings.conf:2: expected a line of the form key = value"},
    {"a line with no key", "= 5\n", "settings.conf:1: no key before '='"},
    {"port zero", "db_port = 0\n", "settings.conf:1: db_port must be a port number from 1 to 65535, not \"0\""},
    {"port too big", "\nmail_port = 65536\n",
     "settings.conf:2: mail_port must be a port number from 1 to 65535, not \"65536\""},
    {"negative port", "db_port = -1\n", "settings.conf:1: db_port must be a port number from 1 to 65535, not \"-1\""},
    {"port with a letter", "db_port = 3306x\n",
     "settings.conf:1: db_port must be a port number from 1 to 65535, not \"3306x\""},
    {"port with a blank inside", "db_port = 33 06\n",
     "settings.conf:1: db_port must be a port number from 1 to 65535, not \"33 06\""},
    {"empty port", "mail_port =\n", "settings.conf:1: mail_port must be a port number from 1 to 65535, not \"\""},
    {"huge port", "db_port = 99999999999999999999\n",
     "settings.conf:1: db_port must be a port number from 1 to 65535, not \"99999999999999999999\""},
    {"empty host", "db_host =\n", "settings.conf:1: db_host needs a value"},
    {"a key twice", "db_user = pi\ndb_name = ev001\ndb_user = root\n",
     "settings.conf:3: db_user is set twice (first on line 1)"},
    {"a control character in a value", "mail_to = pi@x\rRCPT TO:other\n",
     "settings.conf:1: the value of mail_to holds a control character"},
    {"an unknown kernel clock", "kernel_clock = fast\n", "settings.conf:1: kernel_clock must be passes or wall, not \"fast\""},
    {"kernel clock in capitals", "kernel_clock = WALL\n",
     "settings.conf:1: kernel_clock must be passes or wall, not \"WALL\""},
    {"kernel speed zero", "kernel_speed = 0\n",
     "settings.conf:1: kernel_speed must be a number of kernel seconds per wall second from 0.01 to 100, not \"0\""},
    {"kernel speed negative", "kernel_speed = -2\n",
     "settings.conf:1: kernel_speed must be a number of kernel seconds per wall second from 0.01 to 100, not \"-2\""},
    {"kernel speed below the range", "\nkernel_speed = 0.001\n",
     "settings.conf:2: kernel_speed must be a number of kernel seconds per wall second from 0.01 to 100, not \"0.001\""},
    {"kernel speed above the range", "kernel_speed = 100.5\n",
     "settings.conf:1: kernel_speed must be a number of kernel seconds per wall second from 0.01 to 100, not \"100.5\""},
    {"kernel speed not a number", "kernel_speed = nan\n",
     "settings.conf:1: kernel_speed must be a number of kernel seconds per wall second from 0.01 to 100, not \"nan\""},
    {"kernel speed with an exponent", "kernel_speed = 1e300\n",
     "settings.conf:1: kernel_speed must be a number of kernel seconds per wall second from 0.01 to 100, not \"1e300\""},
    {"kernel speed with two points", "kernel_speed = 1.2.3\n",
     "settings.conf:1: kernel_speed must be a number of kernel seconds per wall second from 0.01 to 100, not \"1.2.3\""},
    {"empty kernel speed", "kernel_speed =\n",
     "settings.conf:1: kernel_speed must be a number of kernel seconds per wall second from 0.01 to 100, not \"\""},
    {"elevator name too long", "elevator_name = 12345678901234567890123456789012345678901234567890123456789012345\n",
     "settings.conf:1: elevator_name must be at most 64 printable ASCII characters"},
    {"elevator name beyond ASCII", "elevator_name = Aufzug \xc3\xbc\n",
     "settings.conf:1: elevator_name must be at most 64 printable ASCII characters"},
    {"web port zero", "web_port = 0\n", "settings.conf:1: web_port must be a port number from 1 to 65535, not \"0\""},
    {"web bind by name", "web_bind = localhost\n",
     "settings.conf:1: web_bind must be an IPv4 address such as 127.0.0.1, not \"localhost\""},
    {"web bind of five numbers", "web_bind = 127.0.0.0.1\n",
     "settings.conf:1: web_bind must be an IPv4 address such as 127.0.0.1, not \"127.0.0.0.1\""},
    {"another web bind without a token", "web_port = 8080\nweb_bind = 127.0.0.2\n",
     "settings.conf: web_bind = 127.0.0.2 lets other machines drive the elevator: set web_token (at least 16 "
     "characters) as well"},
    {"every address without a token", "web_bind = 0.0.0.0\nweb_port = 8080\n",
     "settings.conf: web_bind = 0.0.0.0 lets other machines drive the elevator: set web_token (at least 16 "
     "characters) as well"},
    {"a short web token", "web_port = 8080\nweb_token = 0123456789abcde\n",
     "settings.conf: web_token must be at least 16 characters long"},
    {"another address in another form without a token", "web_port = 8080\nweb_bind = 127.000.000.002\n",
     "settings.conf: web_bind = 127.0.0.2 lets other machines drive the elevator: set web_token (at least 16 "
     "characters) as well"},
    {"a web host with a port", "\nweb_hosts = elevator.lan:8080\n",
     "settings.conf:2: web_hosts must list host names or IPv4 addresses, separated by commas (elevator.lan, "
     "192.168.1.20), not \"elevator.lan:8080\""},
    {"an empty web host in the list", "web_hosts = a.lan,,b.lan\n",
     "settings.conf:1: web_hosts must list host names or IPv4 addresses, separated by commas (elevator.lan, "
     "192.168.1.20), not \"a.lan,,b.lan\""},
    {"a web host as an address", "web_hosts = http://elevator.lan/\n",
     "settings.conf:1: web_hosts must list host names or IPv4 addresses, separated by commas (elevator.lan, "
     "192.168.1.20), not \"http://elevator.lan/\""},
    {"demo neither on nor off", "demo = no\n", "settings.conf:1: demo must be on or off, not \"no\""},
    {"a comment does not hide a bad value", "db_port = 3306x  # the default\n",
     "settings.conf:1: db_port must be a port number from 1 to 65535, not \"3306x\""},
    {"host list with an empty entry", "db_host = a:1,,b:2\n",
     "settings.conf:1: db_host has an empty entry: a list is host[:port],host[:port],..."},
    {"host list ending in a comma", "db_host = a:1,\n",
     "settings.conf:1: db_host has an empty entry: a list is host[:port],host[:port],..."},
    {"host list with a bad port", "db_host = a:1,b:99999\n",
     "settings.conf:1: db_host has the port \"99999\" in \"b:99999\", not a number from 1 to 65535"},
    {"host with a colon and no port", "db_host = a:\n",
     "settings.conf:1: db_host has the port \"-\" in \"a:\", not a number from 1 to 65535"},
    {"IPv6 address with an unclosed bracket", "db_host = [::1:3306\n",
     "settings.conf:1: db_host has an unclosed or misplaced bracket in \"[::1:3306\""},
    {"trace limit zero", "trace_limit_mb = 0\n",
     "settings.conf:1: trace_limit_mb must be a whole number of megabytes from 1 to 65536, not \"0\""},
    {"trace limit above the range", "\ntrace_limit_mb = 65537\n",
     "settings.conf:2: trace_limit_mb must be a whole number of megabytes from 1 to 65536, not \"65537\""},
    {"trace limit with a fraction", "trace_limit_mb = 1.5\n",
     "settings.conf:1: trace_limit_mb must be a whole number of megabytes from 1 to 65536, not \"1.5\""},
    {"trace limit negative", "trace_limit_mb = -1\n",
     "settings.conf:1: trace_limit_mb must be a whole number of megabytes from 1 to 65536, not \"-1\""},
    {"trace limit with a unit", "trace_limit_mb = 64MB\n",
     "settings.conf:1: trace_limit_mb must be a whole number of megabytes from 1 to 65536, not \"64MB\""},
    {"trace limit with leading zeros", "trace_limit_mb = 000000064\n",
     "settings.conf:1: trace_limit_mb must be a whole number of megabytes from 1 to 65536, not \"000000064\""},
    {"empty trace limit", "trace_limit_mb =\n",
     "settings.conf:1: trace_limit_mb must be a whole number of megabytes from 1 to 65536, not \"\""},
    {"stuck position out of range", "lab_stuck = 8y\n",
     "settings.conf:1: lab_stuck must be Limit.txt positions 0 to 7, each with the letter y or n (3y 4n), not \"8y\""},
    {"stuck letter other than y or n", "lab_stuck = 3y 4x\n",
     "settings.conf:1: lab_stuck must be Limit.txt positions 0 to 7, each with the letter y or n (3y 4n), not "
     "\"3y 4x\""},
    {"stuck pair without its letter", "lab_stuck = 3\n",
     "settings.conf:1: lab_stuck must be Limit.txt positions 0 to 7, each with the letter y or n (3y 4n), not \"3\""},
    {"stuck pairs run together", "lab_stuck = 3y4n\n",
     "settings.conf:1: lab_stuck must be Limit.txt positions 0 to 7, each with the letter y or n (3y 4n), not "
     "\"3y4n\""},
    {"stuck position named twice", "lab_stuck = 3y 3n\n", "settings.conf:1: lab_stuck names position 3 twice"},
    {"door-closed sensor stuck closed", "lab_stuck = 7n 4y\n",
     "settings.conf:1: lab_stuck may not hold the door-closed sensor at y (4y): the controller would drive the basket "
     "with the door open"},
    {"stall of something else", "lab_stall = basket\n",
     "settings.conf:1: lab_stall must be hoist, door or hoist door, not \"basket\""},
    {"stall of a drive named twice", "lab_stall = door door\n",
     "settings.conf:1: lab_stall must be hoist, door or hoist door, not \"door door\""},
    {"stall in upper case", "lab_stall = Hoist\n",
     "settings.conf:1: lab_stall must be hoist, door or hoist door, not \"Hoist\""},
    {"slow factor zero", "lab_slow = 0\n", "settings.conf:1: lab_slow must be a whole number from 1 to 10, not \"0\""},
    {"slow factor too big", "lab_slow = 11\n",
     "settings.conf:1: lab_slow must be a whole number from 1 to 10, not \"11\""},
    {"slow factor not whole", "lab_slow = 2.5\n",
     "settings.conf:1: lab_slow must be a whole number from 1 to 10, not \"2.5\""},
    {"empty slow factor", "lab_slow =\n", "settings.conf:1: lab_slow must be a whole number from 1 to 10, not \"\""},
};

// A suite apart from the good files, because a refusal is judged by its message and by what it
// leaves untouched, not by the values it gives.
class BadSettingsFileTest : public ::testing::TestWithParam<BadFile> {};

// Parses one faulty file and expects three things: the result 1, the exact message, and a settings
// object that still holds what it held before.
TEST_P(BadSettingsFileTest, IsRefusedWithFileAndLine) {
    const BadFile& c = GetParam();
    ScratchFolder folder("settings");
    WriteFile("settings.conf", c.content);
    // One row holds a web_token. With a looser mode the file could be refused for its permissions,
    // and the message would not be the one in the table.
    chmod("settings.conf", 0600);
    struct EV_Settings settings;
    // A marker that is neither the default host nor a host from the table. If a refused parse
    // reset the settings to their defaults or stored a db_host line it had already read, the last
    // check would see it.
    settings.dbHost = "untouched";
    std::string error;
    EXPECT_EQ(1, EV_ParseSettingsFile("settings.conf", &settings, &error));
    EXPECT_EQ(c.error, error);
    // This matters most for files whose fault comes late: in the row with db_user set twice, two
    // good lines stand before the one that is refused. A caller may keep using its old settings
    // after a result of 1.
    EXPECT_EQ("untouched", settings.dbHost) << "a refused file must change nothing";
}

INSTANTIATE_TEST_SUITE_P(Files, BadSettingsFileTest, ::testing::ValuesIn(kBadFiles),
                         [](const ::testing::TestParamInfo<BadFile>& info) { return caseName(info.param.name); });

// Sets the five database keys, the five mail keys and pulse_trace together; the other keys have
// tests of their own below. The database values all differ from the defaults, so a key that was
// accepted but not stored would be noticed.
TEST(SettingsFile, EveryKeyIsRead) {
    ScratchFolder folder("settings");
    WriteFile("all.conf",
              "db_host = db.plant\ndb_port = 3307\ndb_user = logger\ndb_password = s3cret\ndb_name = plant\n"
              "mail_server = mail.plant\nmail_port = 587\nmail_helo = ev7\nmail_from = ev7@plant\n"
              "mail_to = ops@plant\npulse_trace = pulses.vcd\n");
    // The content holds a password, so the file must be private to its owner before it is parsed.
    chmod("all.conf", 0600);
    struct EV_Settings s;
    std::string error;
    ASSERT_EQ(0, EV_ParseSettingsFile("all.conf", &s, &error)) << error;
    EXPECT_EQ("db.plant", s.dbHost);
    EXPECT_EQ(3307, s.dbPort);
    EXPECT_EQ("logger", s.dbUser);
    EXPECT_EQ("s3cret", s.dbPassword);
    EXPECT_EQ("plant", s.dbName);
    EXPECT_EQ("mail.plant", s.mailServer);
    EXPECT_EQ(587, s.mailPort);
    EXPECT_EQ("ev7", s.mailHelo);
    EXPECT_EQ("ev7@plant", s.mailFrom);
    EXPECT_EQ("ops@plant", s.mailTo);
    EXPECT_EQ("pulses.vcd", s.pulseTrace);
    // With mail_helo, mail_from and mail_to set, the three functions return them unchanged. The
    // next test covers what they fall back on when the keys are empty.
    EXPECT_EQ("ev7", EV_MailHeloName(s));
    EXPECT_EQ("ev7@plant", EV_MailSender(s));
    EXPECT_EQ("ops@plant", EV_MailRecipient(s));
}

// No file is parsed here: the fallbacks are worked out from the settings at the time of the call.
// With only mailServer set, the recipient is put together from "pi", '@' and "mail.plant", while
// the greeting name and the sender are the bare user.
TEST(SettingsFile, MailNamesDefaultToTheLocalUserAtTheMailServer) {
    struct EV_Settings s;
    s.mailServer = "mail.plant";
    EXPECT_EQ("pi", EV_MailHeloName(s));
    EXPECT_EQ("pi", EV_MailSender(s));
    EXPECT_EQ("pi@mail.plant", EV_MailRecipient(s));
}

// A mailbox at an address literal takes the address in brackets; anything
// that is not four numbers of 0 to 255 is a host name and stays as it is.
TEST(SettingsFile, DefaultRecipientAtAnAddressHasItInBrackets) {
    // The first two rows are addresses and get brackets. The others each break the form in one
    // way: a plain name, three numbers only, 256 as one number, a fifth part, a final dot, and an
    // empty number between two dots.
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1", "pi@[127.0.0.1]"},   {"192.168.1.25", "pi@[192.168.1.25]"},
        {"mail.plant", "pi@mail.plant"},   {"localhost", "pi@localhost"},
        {"1.2.3", "pi@1.2.3"},             {"1.2.3.256", "pi@1.2.3.256"},
        {"10.0.0.1.example", "pi@10.0.0.1.example"}, {"1.2.3.4.", "pi@1.2.3.4."},
        {"1..3.4", "pi@1..3.4"},
    };
    // Each round starts from fresh settings, so mailTo is empty and the recipient has to be
    // derived from that row's server.
    for (const auto& c : cases) {
        struct EV_Settings s;
        s.mailServer = c.first;
        EXPECT_EQ(c.second, EV_MailRecipient(s)) << c.first;
    }
    // The same server as in the first row, but with mailTo set: the given recipient wins and no
    // bracketed address is built.
    struct EV_Settings given;
    given.mailServer = "127.0.0.1";
    given.mailTo = "ops@plant";
    EXPECT_EQ("ops@plant", EV_MailRecipient(given)) << "a recipient that is set is used as it stands";
}

// A file with a password is refused, as ssh refuses a private key, unless
// only its owner may read and write it.
struct ModeCase {
    // The permission bits given to chmod; written with a leading zero because they are octal.
    mode_t mode;
    bool withPassword;
    // False means that the parser must return 1 with the permissions message and hand out no
    // password.
    bool accepted;
};

// Combines the file's mode with whether it holds a password, since neither alone decides the
// outcome.
class SettingsModeTest : public ::testing::TestWithParam<ModeCase> {};

// The same db_user line is in both contents; only the db_password line makes the mode matter.
// Accepted rows need just the result 0, refused rows the full message with the mode in it.
TEST_P(SettingsModeTest, PasswordFileMustBeOwnerOnly) {
    const ModeCase& c = GetParam();
    ScratchFolder folder("settings");
    WriteFile("elevator.conf", c.withPassword ? "db_user = pi\ndb_password = s3cret\n" : "db_user = pi\n");
    // The mode is what this test is about, so a failing chmod ends it at once. chmod sets the bits
    // exactly, whereas a mode given when a file is created is cut down by the umask.
    ASSERT_EQ(0, chmod("elevator.conf", c.mode));
    struct EV_Settings s;
    std::string error;
    const int result = EV_ParseSettingsFile("elevator.conf", &s, &error);
    if (c.accepted) {
        EXPECT_EQ(0, result) << error;
    } else {
        EXPECT_EQ(1, result);
        // Room for four octal digits and the closing zero byte, with some to spare: mode 0644
        // prints as "0644", the form in which the message shows it.
        char octal[8];
        snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(c.mode));
        EXPECT_EQ(std::string("elevator.conf: holds db_password but its permissions ") + octal +
                      " let others at it; allow only its owner (chmod 600 elevator.conf)",
                  error);
        // The settings began with an empty password, so anything else here would mean that a
        // refused file still gave its secret away.
        EXPECT_EQ("", s.dbPassword);
    }
}

// 0400 passes as well as 0600, because the rule is about group and others, not about the owner. A
// single bit for either is enough to refuse: reading in 0640 and 0604, writing in 0620 and 0602.
// The last row shows that 0644 is fine for a file without a password. There is no name function
// here, so gtest numbers the cases from 0.
INSTANTIATE_TEST_SUITE_P(Modes, SettingsModeTest,
                         ::testing::Values(ModeCase{0600, true, true}, ModeCase{0400, true, true},
                                           ModeCase{0644, true, false}, ModeCase{0640, true, false},
                                           ModeCase{0604, true, false}, ModeCase{0620, true, false},
                                           ModeCase{0602, true, false}, ModeCase{0644, false, true}));

// The page drives the elevator: its token is a secret like the password.
TEST(SettingsFile, WebTokenNeedsAPrivateFileAndOpensAnotherAddress) {
    ScratchFolder folder("settings");
    WriteFile("elevator.conf", "web_port = 8080\nweb_bind = 127.0.0.2\nweb_token = 0123456789abcdef\n");
    // First round: the content is good, and only the mode stands against it, so the message can
    // have no other cause.
    ASSERT_EQ(0, chmod("elevator.conf", 0644));
    struct EV_Settings s;
    std::string error;
    EXPECT_EQ(1, EV_ParseSettingsFile("elevator.conf", &s, &error));
    EXPECT_EQ("elevator.conf: holds web_token but its permissions 0644 let others at it; allow only its owner "
              "(chmod 600 elevator.conf)",
              error);
    // web_port comes first in the file, yet the refusal leaves it at 0, which means no page. The
    // page must not open on the strength of a file that was turned down.
    EXPECT_EQ(0, s.webPort);

    // Second round: only the mode changes and the file is not written again, so the acceptance
    // below is due to the permissions alone.
    ASSERT_EQ(0, chmod("elevator.conf", 0600));
    EXPECT_EQ(0, EV_ParseSettingsFile("elevator.conf", &s, &error)) << error;
    EXPECT_EQ(8080, s.webPort);
    EXPECT_EQ("127.0.0.2", s.webBind);
    EXPECT_EQ("0123456789abcdef", s.webToken);
}

// The class view reads the elevators' own file: its lines start an
// elevator as they are, and its secrets keep the file owner-only.
TEST(SettingsFile, ClassViewLinesAreTakenAndTheirSecretsKeptPrivate) {
    ScratchFolder folder("settings");
    // Both secrets keep all that follows the '=' and its blanks: the password its '#' and blank,
    // and the token even " # whole", which after an ordinary value would be a comment. Someone who
    // adds a remark behind a secret changes the secret.
    WriteFile("elevator.conf",
              "view_user = pi_view\nview_password = a#b c\nview_port = 8090\nview_bind = 0.0.0.0\n"
              "view_token = 0123456789abcdef # whole\n");
    // Needed for the password and for the token alike; either of them alone makes the parser
    // insist on a private file, as the refused rows below show.
    ASSERT_EQ(0, chmod("elevator.conf", 0600));
    struct EV_Settings s;
    std::string error;
    ASSERT_EQ(0, EV_ParseSettingsFile("elevator.conf", &s, &error)) << error;
    EXPECT_EQ("pi_view", s.viewUser);
    EXPECT_EQ("a#b c", s.viewPassword);
    EXPECT_EQ(8090, s.viewPort);
    EXPECT_EQ("0.0.0.0", s.viewBind);
    EXPECT_EQ("0123456789abcdef # whole", s.viewToken);
    // The program's own page stays off: these lines are the view's alone.
    EXPECT_EQ(0, s.webPort);

    // The first two rows are refused for the file's mode and name no line, since the fault lies in
    // the file as a whole. The last two hold no secret, so the mode 0644 does not matter and the
    // value's own line is reported.
    const struct {
        const char* content;
        const char* message;
    } refused[] = {
        {"view_password = x\n", "elevator.conf: holds view_password but its permissions 0644 let others at it; "
                                 "allow only its owner (chmod 600 elevator.conf)"},
        {"view_token = 0123456789abcdef\n", "elevator.conf: holds view_token but its permissions 0644 let others "
                                             "at it; allow only its owner (chmod 600 elevator.conf)"},
        {"view_port = 0\n", "elevator.conf:1: view_port must be a port number from 1 to 65535, not \"0\""},
        {"view_bind = somewhere\n",
         "elevator.conf:1: view_bind must be an IPv4 address such as 127.0.0.1, not \"somewhere\""},
    };
    // Goes on with the settings and the error text of the good parse above, so only the result and
    // the new message are compared, not the fields.
    for (const auto& c : refused) {
        WriteFile("elevator.conf", c.content);
        // The mode is set after each write, so it does not depend on how the previous round or the
        // write itself left the file.
        ASSERT_EQ(0, chmod("elevator.conf", 0644));
        EXPECT_EQ(1, EV_ParseSettingsFile("elevator.conf", &s, &error)) << c.content;
        EXPECT_EQ(c.message, error);
    }
}

// web_bind is kept as the address is usually written, which is also what
// the page's Host names; web_hosts in lower case, as Host is compared.
struct WebAddressCase {
    // Names the row and its test.
    const char* name;
    const char* content;
    const char* bind;
    // In the order of the file, without the blanks around the commas.
    std::vector<std::string> hosts;
};

const WebAddressCase kWebAddresses[] = {
    {"defaults", "web_port = 8080\n", "127.0.0.1", {}},
    {"loopback with leading zeros needs no token", "web_port = 8080\nweb_bind = 127.000.000.001\n", "127.0.0.1", {}},
    {"leading zeros are decimal", "web_bind = 010.001.020.003\n", "10.1.20.3", {}},
    {"one host name", "web_hosts = elevator.lan\n", "127.0.0.1", {"elevator.lan"}},
    {"names and an address, blanks and capitals", "web_hosts =  Elevator.LAN , 192.168.1.20,pi-3\n", "127.0.0.1",
     {"elevator.lan", "192.168.1.20", "pi-3"}},
    {"an empty list", "web_hosts =\n", "127.0.0.1", {}},
};

class WebAddressTest : public ::testing::TestWithParam<WebAddressCase> {};

// No chmod is needed here: no row holds a password or a token, so any mode that lets the test read
// the file will do.
TEST_P(WebAddressTest, GivesItsValues) {
    const WebAddressCase& c = GetParam();
    ScratchFolder folder("settings");
    WriteFile("elevator.conf", c.content);
    struct EV_Settings s;
    std::string error;
    ASSERT_EQ(0, EV_ParseSettingsFile("elevator.conf", &s, &error)) << error;
    EXPECT_EQ(c.bind, s.webBind);
    // Compares the whole vector, so a missing, extra or reordered name fails as well as a misspelt
    // one.
    EXPECT_EQ(c.hosts, s.webHosts);
}

INSTANTIATE_TEST_SUITE_P(Files, WebAddressTest, ::testing::ValuesIn(kWebAddresses),
                         [](const ::testing::TestParamInfo<WebAddressCase>& info) { return caseName(info.param.name); });

// The value decides, not the presence of the key: with db_password left empty there is nothing to
// protect, and the mode 0644 is accepted.
TEST(SettingsFile, EmptyPasswordNeedsNoPrivateFile) {
    ScratchFolder folder("settings");
    WriteFile("elevator.conf", "db_password =\n");
    ASSERT_EQ(0, chmod("elevator.conf", 0644));
    struct EV_Settings s;
    std::string error;
    EXPECT_EQ(0, EV_ParseSettingsFile("elevator.conf", &s, &error)) << error;
}

TEST(SettingsFile, AFolderInPlaceOfTheFileIsAnError) {
    ScratchFolder folder("settings");
    // A folder exists under the right name, so this is not the case of a missing file, which would
    // quietly give the defaults.
    ASSERT_EQ(0, mkdir("elevator.conf", 0700));
    struct EV_Settings s;
    std::string error;
    EXPECT_EQ(1, EV_ParseSettingsFile("elevator.conf", &s, &error));
    // Position 0 means that the message begins with this text. The reason that follows it is left
    // open here, unlike for the device and the pipe below, where the whole message is compared.
    EXPECT_EQ(0u, error.find("elevator.conf: cannot be read")) << error;
}

// The program's own entry: elevator.conf in the working folder, the message
// on standard error, the settings in force only after a good file.
TEST(LoadSettings, ReadsElevatorConfOfTheWorkingFolder) {
    ScratchFolder folder("settings");
    WriteFile("elevator.conf", "mail_server = mail.plant\nmail_port = 2525\n");
    // Descriptor 2 is standard error. The capture has to be in place before EV_LoadSettings runs,
    // or a message would go past it.
    CaptureOutput err(2);
    ASSERT_EQ(0, EV_LoadSettings());
    // A good file must load without a word on standard error.
    EXPECT_EQ("", err.text());
    EXPECT_EQ("mail.plant", EV_GetSettings().mailServer);
    EXPECT_EQ(2525, EV_GetSettings().mailPort);
    // The loaded settings belong to the whole process and outlive the test. Putting the defaults
    // back keeps mail.plant from leaking into later tests; the next one expects an empty
    // mailServer and would fail without this.
    EV_SetSettings(EV_Settings());
}

// The text on standard error is the parser's message plus a line end. The misspelt key stands
// third in the file, after a comment and a good line, and the comment counts.
TEST(LoadSettings, ReportsTheLineAtFaultOnStandardError) {
    ScratchFolder folder("settings");
    WriteFile("elevator.conf", "# mail\nmail_server = mail.plant\nmail_prot = 2525\n");
    CaptureOutput err(2);
    EXPECT_EQ(1, EV_LoadSettings());
    EXPECT_EQ("elevator.conf:3: unknown key \"mail_prot\"\n", err.text());
    // The mail_server line before the fault was good, but none of a refused file comes into force.
    EXPECT_EQ("", EV_GetSettings().mailServer);
}

// The keys of the kernel's pace, the diagnostics file and the elevator's
// name: their defaults leave the program as it was, and each value given is
// taken as written.
struct PaceAndNameCase {
    // Names the row and its test.
    const char* name;
    const char* content;
    // Chosen by the words passes or wall in lower case; the table of bad files shows that WALL is
    // refused.
    EV_KernelClock clock;
    // Kernel seconds per wall second: 0.5 runs the kernel's time at half speed, 1.0 at the pace of
    // the wall clock.
    double speed;
    // Empty means that no diagnostics file is named.
    const char* diagnostics;
    const char* elevatorName;
};

// The two ends of the speed range take two rows, 0.01 and 100, as a file may set kernel_speed only
// once. A speed is accepted and stored without kernel_clock = wall, and the clock then stays at
// Passes. The name of 64 characters is the longest allowed; the table of bad files refuses 65.
// Unlike db_host, elevator_name may be empty.
const PaceAndNameCase kPaceAndNameCases[] = {
    {"defaults", "", EV_KernelClock::Passes, 1.0, "", ""},
    {"the pass-counting clock by name", "kernel_clock = passes\n", EV_KernelClock::Passes, 1.0, "", ""},
    {"wall clock at normal speed", "kernel_clock = wall\n", EV_KernelClock::Wall, 1.0, "", ""},
    {"slow motion for a class", "kernel_clock = wall\nkernel_speed = 0.5\n", EV_KernelClock::Wall, 0.5, "", ""},
    {"both ends of the speed range", "kernel_speed = 0.01\n", EV_KernelClock::Passes, 0.01, "", ""},
    {"the fastest speed", "kernel_speed = 100\n", EV_KernelClock::Passes, 100.0, "", ""},
    {"a speed without leading digit", "kernel_speed = .25\n", EV_KernelClock::Passes, 0.25, "", ""},
    {"diagnostics file and elevator name", "diagnostics = ev.diag\nelevator_name = Lift A (east)\n",
     EV_KernelClock::Passes, 1.0, "ev.diag", "Lift A (east)"},
    {"a name of exactly 64 characters", "elevator_name = 1234567890123456789012345678901234567890123456789012345678901234\n",
     EV_KernelClock::Passes, 1.0, "", "1234567890123456789012345678901234567890123456789012345678901234"},
    {"an empty name is no name", "elevator_name =\n", EV_KernelClock::Passes, 1.0, "", ""},
};

// One suite for four fields, each row stating all of them, so setting one key also shows that the
// other three keep their defaults.
class PaceAndNameTest : public ::testing::TestWithParam<PaceAndNameCase> {};

// Parses one row and compares the clock, speed, diagnostics file and name. The row with empty
// content writes an empty file, which must give the defaults.
TEST_P(PaceAndNameTest, GivesItsValues) {
    const PaceAndNameCase& c = GetParam();
    ScratchFolder folder("settings");
    WriteFile("settings.conf", c.content);
    struct EV_Settings s;
    std::string error;
    ASSERT_EQ(0, EV_ParseSettingsFile("settings.conf", &s, &error)) << error;
    EXPECT_EQ(c.clock, s.kernelClock);
    // Allows for the last few bits: 0.01 has no exact binary form, so how the parser converts the
    // digits must not decide the test.
    EXPECT_DOUBLE_EQ(c.speed, s.kernelSpeed);
    EXPECT_EQ(c.diagnostics, s.diagnostics);
    EXPECT_EQ(c.elevatorName, s.elevatorName);
}

INSTANTIATE_TEST_SUITE_P(Files, PaceAndNameTest, ::testing::ValuesIn(kPaceAndNameCases),
                         [](const ::testing::TestParamInfo<PaceAndNameCase>& info) { return caseName(info.param.name); });

// The trace's two keys: the file, and its size limit in whole megabytes.
struct TraceCase {
    // Names the row and its test.
    const char* name;
    const char* content;
    // The file name as written. The parser is given "run/trace.json" although this test makes no
    // folder "run"; taking the setting does not depend on it.
    const char* trace;
    // In bytes, whereas the file gives megabytes: the test checks the conversion too.
    uint64_t limitBytes;
};

// A megabyte here is 1048576 bytes. The 64-bit type is needed for the largest limit: 65536 of them
// are 68719476736 bytes, which no 32-bit number can hold.
constexpr uint64_t kMb = 1024 * 1024;

// The limit has its default of 64 MB whether or not a trace is set, and it can be set without one.
// The two limits given, 1 and 65536, are the ends of the range; the values just outside, 0 and
// 65537, are in the table of bad files.
const TraceCase kTraceCases[] = {
    {"no trace and 64 MB by default", "", "", 64 * kMb},
    {"a trace file", "trace = run/trace.json\n", "run/trace.json", 64 * kMb},
    {"a trace file and the smallest limit", "trace = t.json\ntrace_limit_mb = 1\n", "t.json", kMb},
    {"the largest trace limit", "trace_limit_mb = 65536\n", "", 65536 * kMb},
};

class TraceSettingsTest : public ::testing::TestWithParam<TraceCase> {};

// Both fields are compared in each row, so a limit without a file must leave the file name empty,
// and a file without a limit must leave the 64 MB.
TEST_P(TraceSettingsTest, GivesItsValues) {
    const TraceCase& c = GetParam();
    ScratchFolder folder("settings");
    WriteFile("settings.conf", c.content);
    struct EV_Settings s;
    std::string error;
    ASSERT_EQ(0, EV_ParseSettingsFile("settings.conf", &s, &error)) << error;
    EXPECT_EQ(c.trace, s.trace);
    EXPECT_EQ(c.limitBytes, s.traceLimitBytes);
}

INSTANTIATE_TEST_SUITE_P(Files, TraceSettingsTest, ::testing::ValuesIn(kTraceCases),
                         [](const ::testing::TestParamInfo<TraceCase>& info) { return caseName(info.param.name); });

// The lab's faults of the plant: off unless set. `stuck` shows each
// Limit.txt position's stuck letter, '-' where none is stuck.
struct LabCase {
    // Names the row and its test.
    const char* name;
    const char* content;
    // Eight characters, one per position, with position 0 on the left: "---y----" is 3y.
    const char* stuck;
    bool stallHoist;
    bool stallDoor;
    // The factor runs from 1 to 10, and 1, the default, means no slowing.
    int slow;
};

// The pairs may come in any order and with several blanks between them: "7n  0y 4n" gives y at 0
// and n at 4 and 7, hence "y---n--n". Position 4, the door-closed sensor, may be stuck at n but
// not at y, which the table of bad files covers. An empty lab_stuck is no fault at all.
const LabCase kLabCases[] = {
    {"no fault by default", "", "--------", false, false, 1},
    {"one stuck sensor", "lab_stuck = 3y\n", "---y----", false, false, 1},
    {"stuck sensors at both ends, with a comment", "lab_stuck = 7n  0y 4n   # three\n", "y---n--n", false, false, 1},
    {"no stuck sensor named", "lab_stuck =\n", "--------", false, false, 1},
    {"the hoist stalled", "lab_stall = hoist\n", "--------", true, false, 1},
    {"the door stalled", "lab_stall = door\n", "--------", false, true, 1},
    {"both stalled, in either order", "lab_stall = door hoist\n", "--------", true, true, 1},
    {"slowest plant", "lab_slow = 10\n", "--------", false, false, 10},
    {"all at once", "lab_slow = 3\nlab_stall = hoist door\nlab_stuck = 5n\n", "-----n--", true, true, 3},
};

class LabSettingsTest : public ::testing::TestWithParam<LabCase> {};

// Turns the parsed faults into the table's form and compares all four, so that one fault cannot
// switch on another unnoticed.
TEST_P(LabSettingsTest, GivesItsFaults) {
    const LabCase& c = GetParam();
    ScratchFolder folder("settings");
    WriteFile("settings.conf", c.content);
    struct EV_Settings s;
    std::string error;
    ASSERT_EQ(0, EV_ParseSettingsFile("settings.conf", &s, &error)) << error;
    std::string stuck;
    // An entry of 0 means that the sensor is not stuck. It is shown as '-' because a zero byte in
    // the string would be hard to read in a failure. As the loop runs over the whole array, the
    // comparison also checks that there are eight entries.
    for (char letter : s.labStuck) stuck += letter == 0 ? '-' : letter;
    EXPECT_EQ(c.stuck, stuck);
    EXPECT_EQ(c.stallHoist, s.labStallHoist);
    EXPECT_EQ(c.stallDoor, s.labStallDoor);
    EXPECT_EQ(c.slow, s.labSlow);
}

INSTANTIATE_TEST_SUITE_P(Files, LabSettingsTest, ::testing::ValuesIn(kLabCases),
                         [](const ::testing::TestParamInfo<LabCase>& info) { return caseName(info.param.name); });

// lab_hog: the greedy lab task, busy M ms every P ms, in one run or sliced.
struct LabHogCase {
    // Names the row and its test.
    const char* name;
    const char* content;
    int workMs;  // 0: no task
    // Also 0 when there is no task, so both numbers are checked in the default rows.
    int periodMs;
    // True only when the word sliced follows the period; without it the work is done in one run.
    bool sliced;
};

// Covers the limits from the inside: work from 1 to 1000 ms, a period from 10 to 60000 ms, and
// work below the period, with 999 every 1000 as the closest case here. Words may be parted by tabs
// or several blanks, and a comment may follow.
const LabHogCase kLabHogCases[] = {
    {"no task by default", "", 0, 0, false},
    {"an empty value is no task", "lab_hog =\n", 0, 0, false},
    {"greedy", "lab_hog = 80 every 500\n", 80, 500, false},
    {"sliced", "lab_hog = 80 every 500 sliced\n", 80, 500, true},
    {"extra blanks and a comment", "lab_hog =\t60  every   250   sliced   # the cure\n", 60, 250, true},
    {"the smallest work and period", "lab_hog = 1 every 10\n", 1, 10, false},
    {"the largest work and period", "lab_hog = 1000 every 60000 sliced\n", 1000, 60000, true},
    {"work just below the period", "lab_hog = 999 every 1000\n", 999, 1000, false},
};

class LabHogSettingsTest : public ::testing::TestWithParam<LabHogCase> {};

// All three parts of the value are compared, so a period read as the work, or a lost "sliced",
// would show.
TEST_P(LabHogSettingsTest, GivesItsValues) {
    const LabHogCase& c = GetParam();
    ScratchFolder folder("settings");
    WriteFile("settings.conf", c.content);
    struct EV_Settings s;
    std::string error;
    ASSERT_EQ(0, EV_ParseSettingsFile("settings.conf", &s, &error)) << error;
    EXPECT_EQ(c.workMs, s.labHog.workMs);
    EXPECT_EQ(c.periodMs, s.labHog.periodMs);
    EXPECT_EQ(c.sliced, s.labHog.sliced);
}

INSTANTIATE_TEST_SUITE_P(Files, LabHogSettingsTest, ::testing::ValuesIn(kLabHogCases),
                         [](const ::testing::TestParamInfo<LabHogCase>& info) { return caseName(info.param.name); });

// Values lab_hog refuses, each with the whole message.
struct BadLabHogCase {
    // Names the row and its test.
    const char* name;
    // Only the value, not a whole file: the test puts the key in front of it and uses the same
    // text again in the expected message.
    const char* value;
};

// The first six rows break one numeric rule each. For example, 1001 every 2000 is below its period
// but above the 1000 ms allowed, and 100 every 100 fails because the work must be strictly less
// than the period. The rest break the form: missing or extra words, units, a fraction, a sign,
// capitals, a comma.
const BadLabHogCase kBadLabHogs[] = {
    {"no work", "0 every 500"},
    {"work above a second", "1001 every 2000"},
    {"work equal to the period", "100 every 100"},
    {"work above the period", "200 every 100"},
    {"period below 10 ms", "1 every 9"},
    {"period above a minute", "80 every 60001"},
    {"a number alone", "80"},
    {"no period", "80 every"},
    {"another word than every", "80 each 500"},
    {"another word than sliced", "80 every 500 split"},
    {"a word too many", "80 every 500 sliced sliced"},
    {"a unit", "80ms every 500ms"},
    {"a fraction", "80.5 every 500"},
    {"a sign", "+80 every 500"},
    {"upper case", "80 EVERY 500"},
    {"a comma", "80, every 500"},
};

class BadLabHogTest : public ::testing::TestWithParam<BadLabHogCase> {};

// There is one message for all mistakes in lab_hog, so the expected text can be built from the
// value instead of being written out in each row.
TEST_P(BadLabHogTest, IsRefusedWithFileAndLine) {
    const BadLabHogCase& c = GetParam();
    ScratchFolder folder("settings");
    // The demo line is valid and only pushes lab_hog to the second line, so a parser that always
    // reported the first would be caught.
    WriteFile("settings.conf", std::string("demo = off\nlab_hog = ") + c.value + "\n");
    struct EV_Settings s;
    std::string error;
    EXPECT_EQ(1, EV_ParseSettingsFile("settings.conf", &s, &error));
    EXPECT_EQ(std::string("settings.conf:2: lab_hog must be \"M every P\" or \"M every P sliced\" in milliseconds, M "
                          "from 1 to 1000 and below P, P from 10 to 60000, not \"") + c.value + "\"",
              error);
    // A workMs of 0 is what says that there is no task, so this one field is enough to check.
    EXPECT_EQ(0, s.labHog.workMs) << "a refused value must start no task";
}

// Instantiated under the prefix Values, as the rows are values of one key and not whole files.
INSTANTIATE_TEST_SUITE_P(Values, BadLabHogTest, ::testing::ValuesIn(kBadLabHogs),
                         [](const ::testing::TestParamInfo<BadLabHogCase>& info) {
                             return caseName(info.param.name);
                         });

// Things that are no settings file: each is refused at once with a message,
// never read until memory runs out and never waited on.
TEST(SettingsFile, ADeviceInPlaceOfTheFileIsRefusedUnread) {
    ScratchFolder folder("settings");
    // Reading /dev/zero never comes to an end, so a parser that read first and judged afterwards
    // would not return. The link gives the device the name of the settings file.
    ASSERT_EQ(0, symlink("/dev/zero", "elevator.conf"));
    struct EV_Settings s;
    std::string error;
    EXPECT_EQ(1, EV_ParseSettingsFile("elevator.conf", &s, &error));
    EXPECT_EQ("elevator.conf: cannot be read: not a regular file", error);
}

TEST(SettingsFile, ANamedPipeInPlaceOfTheFileIsRefusedWithoutWaiting) {
    ScratchFolder folder("settings");
    // The mode 0600 rules out the permissions as a reason for the refusal: the pipe must be turned
    // down for what it is.
    ASSERT_EQ(0, mkfifo("elevator.conf", 0600));
    struct EV_Settings s;
    std::string error;
    // With no writer, an open that waited would never return: the test
    // would hang instead of failing, so the verdict is the return itself.
    EXPECT_EQ(1, EV_ParseSettingsFile("elevator.conf", &s, &error));
    EXPECT_EQ("elevator.conf: cannot be read: not a regular file", error);
}

TEST(SettingsFile, AFileBeyondTheSizeBoundIsRefused) {
    ScratchFolder folder("settings");
    // Comment lines only: a file that would parse if it were read whole.
    std::string content;
    while (content.size() <= static_cast<size_t>(kMaxSettingsFileBytes)) content += "# padding padding padding\n";
    // The padding line is 26 bytes long, so the loop stops at 2521 lines or 65546 bytes, the first
    // length above the bound of 65536.
    WriteFile("elevator.conf", content.c_str());
    struct EV_Settings s;
    std::string error;
    EXPECT_EQ(1, EV_ParseSettingsFile("elevator.conf", &s, &error));
    EXPECT_EQ("elevator.conf: larger than 65536 bytes, which no settings file is", error);

    // The setting added next is 21 bytes long with both its line ends, so the file comes to 65515
    // + 21 = 65536 bytes. Whoever changes that text must change the 21 too.
    content.resize(static_cast<size_t>(kMaxSettingsFileBytes) - 21);  // exactly at the bound
    // The leading line end is needed: the cut above falls inside a comment line, and without it
    // the setting would become part of that comment.
    content += "\nkernel_clock = wall\n";
    WriteFile("elevator.conf", content.c_str());
    EXPECT_EQ(0, EV_ParseSettingsFile("elevator.conf", &s, &error)) << error;
    // The setting is the last line, so finding Wall proves that a file of the full size was read
    // to its end and not just accepted.
    EXPECT_EQ(EV_KernelClock::Wall, s.kernelClock);
}

// A comment after a value: a '#' after a blank or a tab starts it, a '#'
// inside a word belongs to the value, and a password keeps everything.
struct CommentCase {
    // Names the row and its test.
    const char* name;
    const char* content;
    // A pointer to a member lets each row say which field it is about, so one test body serves
    // them all. It can only point to text fields; numbers and words with a fixed meaning are
    // covered by the test after the table.
    std::string EV_Settings::*field;
    const char* value;
};

// In "ops#1@plant # the ops desk" the first '#' follows a letter and stays, and the second follows
// a blank and ends the value. A comment directly after the '=' leaves the value empty. The
// password row keeps both of its '#', so a comment cannot be put behind a password.
const CommentCase kCommentCases[] = {
    {"after a text value", "diagnostics = diag.log     # one line per event\n", &EV_Settings::diagnostics, "diag.log"},
    {"after a tab", "pulse_trace = pulse.vcd\t# the waveform\n", &EV_Settings::pulseTrace, "pulse.vcd"},
    {"inside a word and after it", "mail_to = ops#1@plant # the ops desk\n", &EV_Settings::mailTo, "ops#1@plant"},
    {"instead of a value", "mail_helo = # default\n", &EV_Settings::mailHelo, ""},
    {"a name with '#' in a word", "elevator_name = lift#2\n", &EV_Settings::elevatorName, "lift#2"},
    {"a password keeps its blank and '#'", "db_password = pass #word # not a comment\n", &EV_Settings::dbPassword,
     "pass #word # not a comment"},
};

class SettingsCommentTest : public ::testing::TestWithParam<CommentCase> {};

// Writes the row's content, parses it and reads the one field that the row points to.
TEST_P(SettingsCommentTest, GivesTheValueWithoutTheComment) {
    ScratchFolder folder("settings");
    WriteFile("settings.conf", GetParam().content);
    // For the password row, which would otherwise be refused for its permissions; it does the
    // other rows no harm.
    chmod("settings.conf", 0600);
    struct EV_Settings settings;
    std::string error;
    ASSERT_EQ(0, EV_ParseSettingsFile("settings.conf", &settings, &error)) << error;
    EXPECT_EQ(GetParam().value, settings.*GetParam().field);
}

INSTANTIATE_TEST_SUITE_P(Files, SettingsCommentTest, ::testing::ValuesIn(kCommentCases),
                         [](const ::testing::TestParamInfo<CommentCase>& info) { return caseName(info.param.name); });

// The comment has to be gone before a value is checked: "33061   # default 3306" is no port number
// and "wall # or passes" no clock name until it is cut off. One line has a tab before the '#', the
// others a blank.
TEST(SettingsFile, NumbersAndWordsTakeACommentToo) {
    ScratchFolder folder("settings");
    WriteFile("settings.conf",
              "db_port = 33061   # default 3306\nkernel_clock = wall # or passes\nkernel_speed = 0.5\t# slow\n"
              "demo = off # straight to the elevator\n");
    struct EV_Settings settings;
    std::string error;
    ASSERT_EQ(0, EV_ParseSettingsFile("settings.conf", &settings, &error)) << error;
    EXPECT_EQ(33061, settings.dbPort);
    EXPECT_EQ(EV_KernelClock::Wall, settings.kernelClock);
    // An exact comparison is fine here, since 0.5 has an exact binary form.
    EXPECT_EQ(0.5, settings.kernelSpeed);
    // The default is on, so false can only come from the demo line.
    EXPECT_FALSE(settings.demo);
}

// The demonstration runs unless the file turns it off.
TEST(SettingsFile, DemoIsOnUnlessTurnedOff) {
    ScratchFolder folder("settings");
    struct EV_Settings settings;
    std::string error;
    // The row with "off" comes last, and since the rounds share one settings object, no earlier
    // round can leave a false behind for the others.
    const std::pair<const char*, bool> cases[] = {{"", true}, {"demo = on\n", true}, {"demo = off\n", false}};
    for (const auto& [content, demo] : cases) {
        // Adds the content to each failure message, as the loop's rounds would otherwise look
        // alike.
        SCOPED_TRACE(content);
        WriteFile("settings.conf", content);
        ASSERT_EQ(0, EV_ParseSettingsFile("settings.conf", &settings, &error)) << error;
        EXPECT_EQ(demo, settings.demo);
    }
}

// The settings reference of docs/running.md, copied as printed, comments
// and all, is a settings file that gives the values it shows.
std::string referenceSettingsBlock() {
    // EV_SETTINGS_PAGE is a macro that holds the path of the page; this file does not define it,
    // so the build has to. If the page cannot be read the text is empty, the search for the
    // heading fails and the function returns an empty string.
    const std::string page = ReadFileOrEmpty(EV_SETTINGS_PAGE);
    // The heading is matched as text, so renaming it in the page makes the test below fail until
    // this is changed too.
    const size_t section = page.find("## Settings: `elevator.conf`");
    if (section == std::string::npos) return std::string();
    // Searching from the heading on skips conf examples that stand earlier in the page.
    const size_t open = page.find("```conf\n", section);
    if (open == std::string::npos) return std::string();
    // 8 is the length of the opening fence: three backticks, "conf" and the line end. The block
    // starts with the first character after it.
    const size_t begin = open + 8;
    const size_t close = page.find("```\n", begin);
    if (close == std::string::npos) return std::string();
    // Leaves out the closing fence but keeps the line end before it, so the last setting is a
    // complete line.
    return page.substr(begin, close - begin);
}

TEST(SettingsFile, TheReferenceExampleWorksAsPrinted) {
    const std::string block = referenceSettingsBlock();
    // Guards against a test that checks nothing: an empty block would parse well as an empty file
    // with the defaults, and the reader would only see puzzling differences further down.
    ASSERT_NE(std::string::npos, block.find("db_port")) << "no settings example found in docs/running.md";
    // The comments are half the point: the example must work with its remarks behind the values,
    // just as someone would copy it.
    ASSERT_NE(std::string::npos, block.find(" # ")) << "the example is meant to carry its comments";
    ScratchFolder folder("settings");
    WriteFile("elevator.conf", block);
    // The example sets a password, so a copy of it works only in a private file.
    chmod("elevator.conf", 0600);
    struct EV_Settings s;
    std::string error;
    ASSERT_EQ(0, EV_ParseSettingsFile("elevator.conf", &s, &error)) << error;
    // From here on the values repeat what the page prints, so page and test have to be changed
    // together.
    EXPECT_EQ("127.0.0.1", s.dbHost);
    EXPECT_EQ(33061, s.dbPort);
    EXPECT_EQ("pi", s.dbUser);
    // The dots are part of the value: the parser takes the shortened password as it is printed.
    EXPECT_EQ("5f0c...", s.dbPassword);
    EXPECT_EQ("ev001", s.dbName);
    EXPECT_EQ("127.0.0.1", s.mailServer);
    EXPECT_EQ(2525, s.mailPort);
    EXPECT_EQ("pi", s.mailHelo);
    EXPECT_EQ("pi", s.mailFrom);
    EXPECT_EQ("ops@example.org", s.mailTo);
    EXPECT_EQ("pulse.vcd", s.pulseTrace);
    EXPECT_EQ(EV_KernelClock::Wall, s.kernelClock);
    EXPECT_EQ(1.0, s.kernelSpeed);
    EXPECT_EQ("diag.log", s.diagnostics);
    EXPECT_EQ("lobby-east", s.elevatorName);
    EXPECT_EQ(std::vector<std::string>{"elevator.lan"}, s.webHosts);
    EXPECT_TRUE(s.demo);
    EXPECT_EQ(0, s.labHog.workMs) << "the reference's lab_hog line starts no task";
}
// db_host: one host, or a list whose entries may carry a port
// (the others take db_port).
struct HostListCase {
    // Names the row and its test.
    const char* name;
    const char* text;
    // The expected servers with their ports filled in, so an entry without a port shows the
    // default it was given.
    std::vector<EV_DbHost> hosts;
};

// Rows pass 3306 as the port for entries that name none. An IPv6 address has colons of its own, so
// it needs brackets to carry a port: "[::1]:3307" is ::1 at 3307, while a bare "::1" is taken
// whole and gets 3306. The brackets are not part of the host, with or without a port. The same
// server may appear twice.
const HostListCase kHostLists[] = {
    {"one host takes db_port", "db.plant", {{"db.plant", 3306}}},
    {"one host with its own port", "127.0.0.1:33061", {{"127.0.0.1", 33061}}},
    {"three nodes of a cluster", "127.0.0.1:34073,127.0.0.1:34077,127.0.0.1:34081",
     {{"127.0.0.1", 34073}, {"127.0.0.1", 34077}, {"127.0.0.1", 34081}}},
    {"blanks around entries, some without a port", " n1 , n2:3307 ,n3", {{"n1", 3306}, {"n2", 3307}, {"n3", 3306}}},
    {"IPv6 addresses, in brackets with a port", "[::1]:3307,::1,[fe80::2]", {{"::1", 3307}, {"::1", 3306},
                                                                            {"fe80::2", 3306}}},
};

class HostListTest : public ::testing::TestWithParam<HostListCase> {};

// Calls the list parser directly, without a file, with 3306 in the place of db_port. Malformed
// lists are covered through db_host in the table of bad files.
TEST_P(HostListTest, GivesTheServersInOrder) {
    std::vector<EV_DbHost> hosts;
    std::string error;
    ASSERT_EQ(0, EV_ParseDbHosts(GetParam().text, 3306, &hosts, &error)) << error;
    // Must stop the test when it fails: the loop runs up to the length of the parsed list and
    // would read past the end of a shorter expected one.
    ASSERT_EQ(GetParam().hosts.size(), hosts.size());
    for (size_t k = 0; k < hosts.size(); ++k) {
        // Compared position by position, since the order of the list is part of the result; the
        // index after the check tells which entry was wrong.
        EXPECT_EQ(GetParam().hosts[k].host, hosts[k].host) << k;
        EXPECT_EQ(GetParam().hosts[k].port, hosts[k].port) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Lists, HostListTest, ::testing::ValuesIn(kHostLists),
                         [](const ::testing::TestParamInfo<HostListCase>& info) { return caseName(info.param.name); });

}  // namespace
