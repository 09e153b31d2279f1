// The settings file: what each file gives, and the message for each mistake
// (naming the file and the line).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ev/EV_Settings.h"
#include "log_support.h"

namespace {

// Feeds small files to the settings parser, each in a scratch folder, and compares the values or
// the error text that come back. Good and bad files sit in two tables with one test per row, and a
// third table pairs file modes with a password. The row's name becomes the test's name, where
// GoogleTest takes only letters, digits and underscores, so "port zero" turns into port_zero. The
// last two tests go through EV_LoadSettings, which changes settings shared by the whole process,
// so the one that succeeds puts the defaults back.
std::string testName(const char* text) {
    std::string name;
    for (const char* p = text; *p; ++p) name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

// Files that are taken, and the values they give.
struct GoodFile {
    const char* name;
    const char* content;  // nullptr: no file at all
    const char* dbHost;
    int dbPort;
    const char* dbPassword;
    const char* mailServer;
    int mailPort;
    const char* mailTo;
};

// A key the content leaves out keeps its default: the indented "# db_port = 1" is a comment, so
// that row still expects 3306, while the blanks around db.plant are dropped. In "db_password =
// a=b#c" only the first '=' splits the line, and a '#' inside a value does not start a comment.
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

class GoodSettingsFileTest : public ::testing::TestWithParam<GoodFile> {};

TEST_P(GoodSettingsFileTest, GivesItsValues) {
    const GoodFile& c = GetParam();
    ScratchFolder folder("settings");
    if (c.content != nullptr) {
        writeFile("settings.conf", c.content);
        // The row with db_password would be refused if group or others could read the file, so the
        // mode is set here and not left to the umask.
        chmod("settings.conf", 0600);
    }
    struct EV_Settings settings;
    std::string error;
    ASSERT_EQ(0, EV_ParseSettingsFile("settings.conf", &settings, &error)) << error;
    EXPECT_EQ(c.dbHost, settings.dbHost);
    EXPECT_EQ(c.dbPort, settings.dbPort);
    // No row sets db_user or db_name, so these two defaults must come through whatever else the
    // file holds.
    EXPECT_EQ("pi", settings.dbUser);
    EXPECT_EQ(c.dbPassword, settings.dbPassword);
    EXPECT_EQ("ev001", settings.dbName);
    EXPECT_EQ(c.mailServer, settings.mailServer);
    EXPECT_EQ(c.mailPort, settings.mailPort);
    EXPECT_EQ(c.mailTo, settings.mailTo);
}

// Two rows of one table must not share a name once punctuation has become '_', because GoogleTest
// wants unique names within a suite.
INSTANTIATE_TEST_SUITE_P(Files, GoodSettingsFileTest, ::testing::ValuesIn(kGoodFiles),
                         [](const ::testing::TestParamInfo<GoodFile>& info) { return testName(info.param.name); });

// Files that are refused, and the message (file and line first).
struct BadFile {
    const char* name;
    const char* content;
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
};

class BadSettingsFileTest : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadSettingsFileTest, IsRefusedWithFileAndLine) {
    const BadFile& c = GetParam();
    ScratchFolder folder("settings");
    writeFile("settings.conf", c.content);
    chmod("settings.conf", 0600);
    struct EV_Settings settings;
    // A marker that is not the default shows whether the parser stored anything. In the first row
    // "db_host = a" is a good line ahead of the bad one, so values may be handed over only once
    // the whole file has passed.
    settings.dbHost = "untouched";
    std::string error;
    EXPECT_EQ(1, EV_ParseSettingsFile("settings.conf", &settings, &error));
    EXPECT_EQ(c.error, error);
    EXPECT_EQ("untouched", settings.dbHost) << "a refused file must change nothing";
}

INSTANTIATE_TEST_SUITE_P(Files, BadSettingsFileTest, ::testing::ValuesIn(kBadFiles),
                         [](const ::testing::TestParamInfo<BadFile>& info) { return testName(info.param.name); });

// The values differ from the known defaults, such as 3307 against 3306 and plant against ev001, so
// a key that is accepted but never stored makes the test fail.
TEST(SettingsFile, EveryKeyIsRead) {
    ScratchFolder folder("settings");
    writeFile("all.conf",
              "db_host = db.plant\ndb_port = 3307\ndb_user = logger\ndb_password = s3cret\ndb_name = plant\n"
              "mail_server = mail.plant\nmail_port = 587\nmail_helo = ev7\nmail_from = ev7@plant\n"
              "mail_to = ops@plant\npulse_trace = pulses.vcd\n");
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
    // Names given in the file win over the fallbacks that the helpers use when nothing is set.
    EXPECT_EQ("ev7", EV_MailHeloName(s));
    EXPECT_EQ("ev7@plant", EV_MailSender(s));
    EXPECT_EQ("ops@plant", EV_MailRecipient(s));
}

// No file is read here: only mailServer is set, and the recipient is put together from the user
// and that server, while the sender stays a bare user name.
TEST(SettingsFile, MailNamesDefaultToTheLocalUserAtTheMailServer) {
    struct EV_Settings s;
    s.mailServer = "mail.plant";
    EXPECT_EQ("pi", EV_MailHeloName(s));
    EXPECT_EQ("pi", EV_MailSender(s));
    EXPECT_EQ("pi@mail.plant", EV_MailRecipient(s));
}

// A file with a password is refused, as ssh refuses a private key, unless
// only its owner may read and write it.
struct ModeCase {
    mode_t mode;
    bool withPassword;
    bool accepted;
};

class SettingsModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(SettingsModeTest, PasswordFileMustBeOwnerOnly) {
    const ModeCase& c = GetParam();
    ScratchFolder folder("settings");
    writeFile("elevator.conf", c.withPassword ? "db_user = pi\ndb_password = s3cret\n" : "db_user = pi\n");
    // The umask can take bits away when a file is created, so the exact mode under test is set
    // afterwards.
    ASSERT_EQ(0, chmod("elevator.conf", c.mode));
    struct EV_Settings s;
    std::string error;
    const int result = EV_ParseSettingsFile("elevator.conf", &s, &error);
    if (c.accepted) {
        EXPECT_EQ(0, result) << error;
    } else {
        EXPECT_EQ(1, result);
        // Four octal digits and the closing zero fit with room to spare: 0644 prints as "0644",
        // the form the message uses.
        char octal[8];
        snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(c.mode));
        EXPECT_EQ(std::string("elevator.conf: holds db_password but its permissions ") + octal +
                      " let others at it; allow only its owner (chmod 600 elevator.conf)",
                  error);
        EXPECT_EQ("", s.dbPassword);
    }
}

// After 0600 and 0400, which pass, 0640, 0604, 0620 and 0602 each add a single read or write bit
// for group or others, so a check that misses one of them is caught. The last row has an open mode
// but no password and is accepted.
INSTANTIATE_TEST_SUITE_P(Modes, SettingsModeTest,
                         ::testing::Values(ModeCase{0600, true, true}, ModeCase{0400, true, true},
                                           ModeCase{0644, true, false}, ModeCase{0640, true, false},
                                           ModeCase{0604, true, false}, ModeCase{0620, true, false},
                                           ModeCase{0602, true, false}, ModeCase{0644, false, true}));

// The mode check depends on the password having a value, not on the key being present. Unlike
// db_host, db_password may be left empty.
TEST(SettingsFile, EmptyPasswordNeedsNoPrivateFile) {
    ScratchFolder folder("settings");
    writeFile("elevator.conf", "db_password =\n");
    ASSERT_EQ(0, chmod("elevator.conf", 0644));
    struct EV_Settings s;
    std::string error;
    EXPECT_EQ(0, EV_ParseSettingsFile("elevator.conf", &s, &error)) << error;
}

// On Linux a folder can be opened for reading and fails only when it is read, so the parser must
// not take it for an empty or missing file.
TEST(SettingsFile, AFolderInPlaceOfTheFileIsAnError) {
    ScratchFolder folder("settings");
    ASSERT_EQ(0, mkdir("elevator.conf", 0700));
    struct EV_Settings s;
    std::string error;
    EXPECT_EQ(1, EV_ParseSettingsFile("elevator.conf", &s, &error));
    // Position 0 means that the message starts with this text; what follows is left open.
    EXPECT_EQ(0u, error.find("elevator.conf: cannot be read")) << error;
}

// The program's own entry: elevator.conf in the working folder, the message
// on standard error, the settings in force only after a good file.
TEST(LoadSettings, ReadsElevatorConfOfTheWorkingFolder) {
    ScratchFolder folder("settings");
    writeFile("elevator.conf", "mail_server = mail.plant\nmail_port = 2525\n");
    CaptureOutput err(2);
    ASSERT_EQ(0, EV_LoadSettings());
    EXPECT_EQ("", err.text());
    EXPECT_EQ("mail.plant", EV_GetSettings().mailServer);
    EXPECT_EQ(2525, EV_GetSettings().mailPort);
    // The settings outlive this test, and the next one expects mailServer to be at its default.
    EV_SetSettings(EV_Settings());
}

TEST(LoadSettings, ReportsTheLineAtFaultOnStandardError) {
    ScratchFolder folder("settings");
    writeFile("elevator.conf", "# mail\nmail_server = mail.plant\nmail_prot = 2525\n");
    CaptureOutput err(2);
    EXPECT_EQ(1, EV_LoadSettings());
    // Same form as the parser's own message, with a line end added for the terminal.
    EXPECT_EQ("elevator.conf:3: unknown key \"mail_prot\"\n", err.text());
    EXPECT_EQ("", EV_GetSettings().mailServer);
}

}  // namespace
