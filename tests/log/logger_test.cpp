// The logger against a real MariaDB server (the private one the test
// fixture started), with the alert mail going to a recording peer.
#include <gtest/gtest.h>

#include <cstring>

#include "ev/EV_Settings.h"
#include "kernel/Panel.h"
#include "kernel/Timer.h"
#include "log_support.h"

namespace {

int32_t clockDate;
int32_t clockTime;

void testClock(int32_t* date, int32_t* time) {
    *date = clockDate;
    *time = clockTime;
}

// One stored row as text, byte for byte.
using Row = std::vector<std::string>;

struct Signals {
    std::string safety, limit, command, permitCommand, permitTurnOpen, motor;
};

void writeSignals(const Signals& s) {
    writeFile("Safety.txt", s.safety);
    writeFile("Limit.txt", s.limit);
    writeFile("Command.txt", s.command);
    writeFile("PermitCommand.txt", s.permitCommand);
    writeFile("PermitTurnOpen.txt", s.permitTurnOpen);
    writeFile("Motor.txt", s.motor);
}

struct EV_Settings serviceSettings() {
    struct EV_Settings settings;
    std::string error;
    const std::string path = servicesFolder() + "/elevator.conf";
    if (EV_ParseSettingsFile(path.c_str(), &settings, &error) != 0) ADD_FAILURE() << error;
    return settings;
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        initZEKU();
        memset(&testLog, 0, sizeof testLog);
        EV_LogClock = testClock;
        clockDate = 20240314;
        clockTime = 90507;

        struct EV_Settings settings = serviceSettings();
        settings.mailServer = "127.0.0.1";
        settings.mailPort = peer_.port();
        EV_SetSettings(settings);

        // The tests look at the table as root, over the server's socket.
        admin_ = mysql_init(nullptr);
        const std::string socket = servicesFolder() + "/db.sock";
        ASSERT_NE(nullptr, mysql_real_connect(admin_, "localhost", "root", "", "ev001", 0, socket.c_str(), 0))
            << mysql_error(admin_);
        mysql_set_character_set(admin_, "latin1");
        ASSERT_EQ(0, mysql_query(admin_, "truncate table s_log")) << mysql_error(admin_);

        writeSignals({"r", "yynnyynn", "N", "c", "N", "s"});
    }

    void TearDown() override {
        if (Thread_getThread(45) != nullptr) delete_(Thread_getThread(45));
        delete_EV_Log(&testLog);
        mysql_close(admin_);
        EV_LogClock = myDateTime;
        EV_SetSettings(EV_Settings());
    }

    void start() {
        task_ = new_Thread(45);
        EV_Log(&testLog);
    }

    void step() {
        CaptureOutput out(1);
        OnLog(&testLog, task_);
    }

    void adminQuery(const std::string& query) {
        // After a restart the admin connection is gone: open it again.
        if (mysql_query(admin_, query.c_str()) != 0) {
            mysql_close(admin_);
            admin_ = mysql_init(nullptr);
            const std::string socket = servicesFolder() + "/db.sock";
            ASSERT_NE(nullptr, mysql_real_connect(admin_, "localhost", "root", "", "ev001", 0, socket.c_str(), 0));
            mysql_set_character_set(admin_, "latin1");
            ASSERT_EQ(0, mysql_query(admin_, query.c_str())) << mysql_error(admin_);
        }
    }

    std::vector<Row> rows() {
        std::vector<Row> all;
        adminQuery(
            "select lg_ymd, lg_hms, lg_safety, lg_limit, lg_command, lg_permitcommand, lg_permitturnopen, lg_motor "
            "from s_log order by id");
        MYSQL_RES* result = mysql_store_result(admin_);
        if (result == nullptr) return all;
        while (MYSQL_ROW row = mysql_fetch_row(result)) {
            const unsigned long* lengths = mysql_fetch_lengths(result);
            Row values;
            for (unsigned i = 0; i < mysql_num_fields(result); ++i) values.emplace_back(row[i], lengths[i]);
            all.push_back(values);
        }
        mysql_free_result(result);
        return all;
    }

    ScratchFolder folder_{"logger"};
    SmtpPeer peer_;
    MYSQL* admin_ = nullptr;
    Thread* task_ = nullptr;
};

TEST_F(LoggerTest, OneRowPerStepWithTheSnapshotAndItsTime) {
    writeSignals({"r", "yynnyynn\n", "N", "c", "N", "s"});
    start();
    step();
    EXPECT_EQ((std::vector<Row>{{"20240314", "90507", "r", "yynnyynn", "N", "c", "N", "s"}}), rows())
        << "before 10:00 the time has five digits; the line end after Limit's letters is not stored";

    writeSignals({"h", "nnyynnyy", "u", "N", "o", "U"});
    clockDate = 20241231;
    clockTime = 235959;
    step();
    const auto stored = rows();
    ASSERT_EQ(2u, stored.size());
    EXPECT_EQ((Row{"20241231", "235959", "h", "nnyynnyy", "u", "N", "o", "U"}), stored[1]);
    EXPECT_EQ(0, peer_.connections());
}

struct ContentCase {
    const char* name;
    Signals files;
    Row stored;  // the six signal columns
};

const ContentCase kContents[] = {
    {"quote characters", {"'", "y'n\"\\;--", "\"", "\\", "`", "'"}, {"'", "y'n\"\\;--", "\"", "\\", "`", "'"}},
    {"statement text in a file", {"r", "');drop", "N", "c", "N", "s"}, {"r", "');drop", "N", "c", "N", "s"}},
    {"control bytes", {"\n", "yy\rnn\x1a", "\x7f", "\t", "N", "s"}, {"\n", "yy\rnn\x1a", "\x7f", "\t", "N", "s"}},
    {"empty files read as the byte 0xFF", {"", "yyn\n", "", "", "", ""},
     {"\xFF", "yyn\n", "\xFF", "\xFF", "\xFF", "\xFF"}},
    {"a blank letter", {" ", "yynnyynn", " ", "c", "N", "s"}, {" ", "yynnyynn", " ", "c", "N", "s"}},
};

class LoggerContentTest : public LoggerTest, public ::testing::WithParamInterface<ContentCase> {};

TEST_P(LoggerContentTest, EveryByteIsStoredAsItself) {
    writeSignals(GetParam().files);
    start();
    step();
    const auto stored = rows();
    ASSERT_EQ(1u, stored.size()) << "the statement must stay well-formed";
    EXPECT_EQ(GetParam().stored, Row(stored[0].begin() + 2, stored[0].end()));
}

INSTANTIATE_TEST_SUITE_P(Contents, LoggerContentTest, ::testing::ValuesIn(kContents),
                         [](const ::testing::TestParamInfo<ContentCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p) {
                                 name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

TEST_F(LoggerTest, SignalFileMissingKeepsTheLastValue) {
    start();
    step();
    remove("Motor.txt");
    remove("Limit.txt");
    step();
    const auto stored = rows();
    ASSERT_EQ(2u, stored.size());
    EXPECT_EQ(stored[0], stored[1]);
}

// The alert: a sequence of steps, each with its Safety (and Command) letter
// and the number of mails sent up to and including it.
struct AlertStep {
    char safety;
    char command;
    int mails;
};

struct AlertCase {
    const char* name;
    std::vector<AlertStep> steps;
    bool sameSecond;  // every step at the same clock second
};

const AlertCase kAlerts[] = {
    {"empty table then s sends nothing", {{'s', 'N', 0}, {'s', 'N', 0}}, false},
    {"r to s mails once and not again", {{'r', 'N', 0}, {'s', 'N', 1}, {'s', 'N', 1}, {'s', 'N', 1}}, false},
    {"every new change from r to s mails", {{'r', 'N', 0}, {'s', 'N', 1}, {'h', 'N', 1}, {'Y', 'N', 1}, {'r', 'N', 1},
                                           {'s', 'N', 2}},
     false},
    {"h before s sends nothing", {{'h', 'N', 0}, {'s', 'N', 0}}, false},
    {"Y before s sends nothing", {{'Y', 'N', 0}, {'s', 'N', 0}}, false},
    {"s to r to s within one second", {{'s', 'N', 0}, {'r', 'N', 0}, {'s', 'N', 1}}, true},
    {"r to s to s within one second", {{'r', 'N', 0}, {'s', 'N', 1}, {'s', 'N', 1}, {'s', 'N', 1}}, true},
};

class LoggerAlertTest : public LoggerTest, public ::testing::WithParamInterface<AlertCase> {};

TEST_P(LoggerAlertTest, MailOnlyOnAChangeFromRToS) {
    start();
    int number = 0;
    for (const AlertStep& s : GetParam().steps) {
        ++number;
        writeFile("Safety.txt", std::string(1, s.safety));
        writeFile("Command.txt", std::string(1, s.command));
        if (!GetParam().sameSecond) clockTime += 2;
        step();
        EXPECT_EQ(s.mails, peer_.connections()) << "after step " << number;
        EXPECT_EQ(static_cast<size_t>(number), rows().size()) << "after step " << number;
    }
    ASSERT_TRUE(peer_.waitForSessions(static_cast<size_t>(peer_.connections())));
    for (const auto& session : peer_.sessions()) {
        ASSERT_EQ(6u, session.reads.size());
        EXPECT_EQ("DATA\r\n", session.reads[3]);
    }
}

INSTANTIATE_TEST_SUITE_P(Alerts, LoggerAlertTest, ::testing::ValuesIn(kAlerts),
                         [](const ::testing::TestParamInfo<AlertCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p) {
                                 name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

TEST_F(LoggerTest, NewestRowWithinOneSecondIsTheLastStored) {
    start();
    for (const char* letters : {"r", "s", "h"}) {
        writeFile("Safety.txt", letters);
        step();
    }
    step();
    EXPECT_EQ('h', testLog.lastSafety);
}

TEST_F(LoggerTest, QuitStillStoresAndMailsThenEndsTheTaskAndClosesTheConnection) {
    writeFile("EV_Mail.txt", "Subject: stop\r\n\r\nEmergency stop.\r\n");
    start();
    step();
    writeFile("Safety.txt", "s");
    writeFile("Command.txt", "q");
    clockTime += 2;
    step();
    EXPECT_EQ(1, peer_.connections());
    const auto stored = rows();
    ASSERT_EQ(2u, stored.size());
    EXPECT_EQ("s", stored[1][2]);
    EXPECT_EQ("q", stored[1][4]);
    EXPECT_EQ(nullptr, Thread_getThread(45)) << "the task deleted itself";
    EXPECT_EQ(nullptr, testLog.connection) << "its deletion closed the connection";
}

TEST_F(LoggerTest, LoggingResumesAfterTheServerRestarts) {
    start();
    step();
    ASSERT_EQ(1u, rows().size());

    ASSERT_EQ(0, services("db-stop"));
    writeFile("Safety.txt", "h");
    clockTime += 2;
    step();  // the server is away: this snapshot is lost, the program goes on
    ASSERT_EQ(0, services("db-start"));

    writeFile("Safety.txt", "Y");
    clockTime += 2;
    step();
    const auto stored = rows();
    ASSERT_EQ(2u, stored.size());
    EXPECT_EQ("r", stored[0][2]);
    EXPECT_EQ("Y", stored[1][2]);
    EXPECT_EQ("90511", stored[1][1]);

    writeFile("Safety.txt", "s");
    step();
    EXPECT_EQ('Y', testLog.lastSafety) << "the newest-row query works again too";
}

TEST(LoggerConnection, WrongPasswordEndsTheProgramWithTheServersText) {
    struct EV_Settings settings = serviceSettings();
    settings.dbPassword = "not-the-password";
    EV_SetSettings(settings);
    const ChildResult child = runInChild([] {
        struct EV_Log log;
        memset(&log, 0, sizeof log);
        EV_Log(&log);
    });
    EV_SetSettings(EV_Settings());
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(1, child.status);
    EXPECT_EQ("Access denied for user 'pi'@'127.0.0.1' (using password: YES)\n", child.out);
}

}  // namespace
