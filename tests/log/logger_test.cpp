// The logger against a real MariaDB server (the private one the test
// fixture started), with the alert mail going to a recording peer.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>

#include "app/TaskIds.h"
#include "observe/EV_Diagnostics.h"
#include "config/EV_Settings.h"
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
    WriteFile("Safety.txt", s.safety);
    WriteFile("Limit.txt", s.limit);
    WriteFile("Command.txt", s.command);
    WriteFile("PermitCommand.txt", s.permitCommand);
    WriteFile("PermitTurnOpen.txt", s.permitTurnOpen);
    WriteFile("Motor.txt", s.motor);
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

        ASSERT_TRUE(admin_.run("truncate table s_log"));

        writeSignals({"r", "yynnyynn", "N", "c", "N", "s"});
    }

    void TearDown() override {
        EV_LogTimeLimits = savedLimits_;
        EV_DiagnosticsClose();
        if (Thread_getThread(kLogTask) != nullptr) delete_(Thread_getThread(kLogTask));
        delete_EV_Log(&testLog);
        EV_LogClock = myDateTime;
        EV_SetSettings(EV_Settings());
    }

    void start() {
        task_ = new_Thread(kLogTask);
        EV_Log(&testLog);
    }

    void step() {
        CaptureOutput out(1);
        OnLog(&testLog, task_);
    }

    std::vector<Row> rows() {
        return admin_.rows(
            "select lg_ymd, lg_hms, lg_safety, lg_limit, lg_command, lg_permitcommand, lg_permitturnopen, lg_motor "
            "from s_log order by id");
    }

    ScratchFolder folder_{"logger"};
    SmtpPeer peer_;
    // The tests look at the table as root, over the server's socket.
    ServerAdmin admin_;
    Thread* task_ = nullptr;
    const struct EV_LogLimits savedLimits_ = EV_LogTimeLimits;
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

// With one host and nothing failing the statements are the plain ones,
// byte for byte; after an outage, once the kept snapshots
// are in, they are again.
TEST_F(LoggerTest, OneHostSendsTheStatementsAsAlwaysAlsoAfterAnOutage) {
    const char kInsert[] =
        "insert into s_log (lg_ymd, lg_hms, lg_safety, lg_limit, lg_command, lg_permitcommand, lg_permitturnopen, "
        "lg_motor) values (20240314, %d, 'r', 'yynnyynn', 'N', 'c', 'N', 's');";
    char expected[256];
    start();
    step();
    snprintf(expected, sizeof expected, kInsert, 90507);
    EXPECT_STREQ(expected, testLog.insertQuery);
    EXPECT_STREQ("select * from s_log order by id desc limit 1;", testLog.selectQuery);

    ASSERT_EQ(0, services("db-stop"));
    clockTime += 2;
    step();
    ASSERT_EQ(0, services("db-start"));
    clockTime += 2;
    step();  // the kept one and this one, with the run's key
    EXPECT_EQ(0u, std::string(testLog.insertQuery).find("insert ignore into s_log (")) << testLog.insertQuery;
    clockTime += 2;
    step();
    snprintf(expected, sizeof expected, kInsert, 90513);
    EXPECT_STREQ(expected, testLog.insertQuery);
    EXPECT_EQ(4u, rows().size());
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
                         [](const ::testing::TestParamInfo<ContentCase>& info) { return caseName(info.param.name); });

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
        WriteFile("Safety.txt", std::string(1, s.safety));
        WriteFile("Command.txt", std::string(1, s.command));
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
                         [](const ::testing::TestParamInfo<AlertCase>& info) { return caseName(info.param.name); });

TEST_F(LoggerTest, NewestRowWithinOneSecondIsTheLastStored) {
    start();
    for (const char* letters : {"r", "s", "h"}) {
        WriteFile("Safety.txt", letters);
        step();
    }
    step();
    EXPECT_EQ('h', testLog.lastSafety);
}

TEST_F(LoggerTest, QuitStillStoresAndMailsThenEndsTheTaskAndClosesTheConnection) {
    WriteFile("EV_Mail.txt", "Subject: stop\r\n\r\nEmergency stop.\r\n");
    start();
    step();
    WriteFile("Safety.txt", "s");
    WriteFile("Command.txt", "q");
    clockTime += 2;
    step();
    EXPECT_EQ(1, peer_.connections());
    const auto stored = rows();
    ASSERT_EQ(2u, stored.size());
    EXPECT_EQ("s", stored[1][2]);
    EXPECT_EQ("q", stored[1][4]);
    EXPECT_EQ(nullptr, Thread_getThread(kLogTask)) << "the task deleted itself";
    EXPECT_EQ(nullptr, testLog.connection) << "its deletion closed the connection";
}

TEST_F(LoggerTest, LoggingResumesAfterTheServerRestarts) {
    start();
    step();
    ASSERT_EQ(1u, rows().size());

    ASSERT_EQ(0, services("db-stop"));
    WriteFile("Safety.txt", "h");
    clockTime += 2;
    step();  // the server is away: the snapshot is kept, the program goes on
    ASSERT_EQ(0, services("db-start"));

    WriteFile("Safety.txt", "Y");
    clockTime += 2;
    step();
    const auto stored = rows();
    ASSERT_EQ(3u, stored.size()) << "the kept snapshot first, then the new one";
    EXPECT_EQ("r", stored[0][2]);
    EXPECT_EQ((Row{"20240314", "90509", "h"}), Row(stored[1].begin(), stored[1].begin() + 3));
    EXPECT_EQ((Row{"20240314", "90511", "Y"}), Row(stored[2].begin(), stored[2].begin() + 3));

    WriteFile("Safety.txt", "s");
    step();
    EXPECT_EQ('Y', testLog.lastSafety) << "the newest-row query works again too";
}

TEST(LoggerConnection, WrongPasswordEndsTheProgramWithTheServersText) {
    struct EV_Settings settings = serviceSettings();
    settings.dbPassword = "not-the-password";
    EV_SetSettings(settings);
    const ChildResult child = startLoggerInChild();
    EV_SetSettings(EV_Settings());
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(1, child.status);
    EXPECT_EQ("Access denied for user 'pi'@'127.0.0.1' (using password: YES)\n", child.out);
}

// Local time that goes back (the end of summer time, a clock set back)
// must not make an older row the newest: the newest is the one stored last,
// so one emergency stop sends one mail.
TEST_F(LoggerTest, RowsOutOfLocalTimeOrderSendExactlyOneMail) {
    start();
    clockTime = 25958;  // 02:59:58, just before the clocks go back an hour
    step();             // 'r'
    clockTime = 15958;  // 01:59:58 again
    for (int number = 0; number < 5; ++number) {
        WriteFile("Safety.txt", "s");
        clockTime += 2;
        step();
    }
    EXPECT_EQ(1, peer_.connections()) << "one emergency stop, one mail";
    EXPECT_EQ(6u, rows().size());
    EXPECT_EQ("25958", rows()[0][1]) << "the time columns keep the local time";
}

// The statements of an unnamed logger never name the elevator column, so a
// table without it keeps working; a named one stores its name in every row.
TEST_F(LoggerTest, ElevatorNameIsStoredOnlyWhenSet) {
    start();
    step();
    EXPECT_EQ(nullptr, strstr(testLog.insertQuery, "lg_elevator"));
    EXPECT_EQ(nullptr, strstr(testLog.selectQuery, "lg_elevator"));
    delete_(task_);

    struct EV_Settings settings = EV_GetSettings();
    settings.elevatorName = "hall 'B'";
    EV_SetSettings(settings);
    start();
    settings.elevatorName = "changed later";
    EV_SetSettings(settings);  // the record keeps the name it was made with
    step();
    std::vector<std::string> names;
    for (const auto& row : admin_.rows("select lg_elevator from s_log order by id")) names.push_back(row[0]);
    EXPECT_EQ((std::vector<std::string>{"", "hall 'B'"}), names);
}

// The settings a mail needs are checked where the database connection is
// made: the same outcome as a database that cannot be reached.
struct MailSettingCase {
    const char* name;
    const char* server;
    const char* message;
};

const MailSettingCase kMailSettings[] = {
    {"not set", "", "client: no mail server is set (mail_server in elevator.conf)\n"},
    {"not found", "no such mail host",
     "client: cannot find the mail server \"no such mail host\": Name or service not known (mail_server in "
     "elevator.conf)\n"},
};

class LoggerMailSettingTest : public ::testing::TestWithParam<MailSettingCase> {};

TEST_P(LoggerMailSettingTest, LoggerStartRefusesAMailServerThatCannotWork) {
    struct EV_Settings settings = serviceSettings();
    settings.mailServer = GetParam().server;
    EV_SetSettings(settings);
    const ChildResult child = startLoggerInChild();
    EV_SetSettings(EV_Settings());
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(1, child.status);
    EXPECT_EQ(GetParam().message, child.err);
    EXPECT_EQ("", child.out);
}

INSTANTIATE_TEST_SUITE_P(MailSettings, LoggerMailSettingTest, ::testing::ValuesIn(kMailSettings),
                         [](const ::testing::TestParamInfo<MailSettingCase>& info) { return caseName(info.param.name); });

// A server that is away, then back: one kept snapshot, the reconnection
// and the kept one stored, in the diagnostics; then an emergency stop and
// its mail.
TEST_F(LoggerTest, DiagnosticsTellAnOutageAndAMail) {
    ASSERT_EQ(0, EV_DiagnosticsOpen("diagnostics.log"));
    start();
    step();
    ASSERT_EQ(0, services("db-stop"));
    clockTime += 2;
    step();
    ASSERT_EQ(0, services("db-start"));
    clockTime += 2;
    step();
    WriteFile("Safety.txt", "s");
    clockTime += 2;
    step();
    const auto texts = diagnosticTexts();
    ASSERT_EQ(4u, texts.size()) << ReadFileOrEmpty("diagnostics.log");
    EXPECT_EQ(0u, texts[0].find("snapshot kept for later (Safety r, Limit yynnyynn, Command N, PermitCommand c, "
                                "PermitTurnOpen N, Motor s): "))
        << texts[0];
    EXPECT_NE(std::string::npos, texts[0].find("server")) << "the library's own text: " << texts[0];
    EXPECT_EQ("; 1 kept", texts[0].substr(texts[0].size() - 8)) << texts[0];
    EXPECT_EQ("database connection made again", texts[1]);
    EXPECT_EQ("stored the 1 snapshot kept while the database was away", texts[2]);
    EXPECT_EQ("mail sent to pi@[127.0.0.1] through 127.0.0.1:" + std::to_string(peer_.port()) +
                  ": 250 2.0.0 Ok: queued",
              texts[3]);
    EXPECT_EQ(4u, rows().size());
}

double secondsOf(const std::function<void()>& body) {
    const auto started = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// A server that stops answering costs one step the time limit; the next
// steps leave it alone (and go at once) for the rest time, keeping their
// snapshots; after that the logger reconnects and stores them. The stop
// ordered meanwhile is mailed at once, against the snapshot before it.
TEST_F(LoggerTest, ServerThatStopsAnsweringCostsTheLimitOnceThenIsLeftAloneUntilItGoesOn) {
    EV_LogTimeLimits = {1, 3};
    ASSERT_EQ(0, EV_DiagnosticsOpen("diagnostics.log"));
    start();
    step();
    ASSERT_EQ(1u, rows().size());

    double silent = 0;
    double resting = 0;
    {
        StoppedServer stopped;
        WriteFile("Safety.txt", "s");
        clockTime += 2;
        silent = secondsOf([&] { step(); });
        clockTime += 2;
        resting = secondsOf([&] { step(); });
    }
    EXPECT_GE(silent, 0.9);
    EXPECT_LT(silent, 2.5) << "one limit, not one for each statement";
    EXPECT_LT(resting, 0.5) << "the server is left alone";
    EXPECT_EQ(1, peer_.connections()) << "the stop is mailed while the server is silent";

    std::this_thread::sleep_for(std::chrono::milliseconds(3200));
    clockTime += 2;
    step();
    const auto stored = rows();
    ASSERT_EQ(4u, stored.size());
    for (size_t k = 1; k < 4; ++k) {
        EXPECT_EQ("s", stored[k][2]) << k;
        EXPECT_EQ(std::to_string(90507 + 2 * k), stored[k][1]) << "in their order: " << k;
    }
    EXPECT_EQ(1, peer_.connections()) << "one stop, one mail";

    const auto texts = diagnosticTexts();
    ASSERT_EQ(5u, texts.size()) << ReadFileOrEmpty("diagnostics.log");
    EXPECT_NE(std::string::npos,
              texts[0].find("): the database did not answer within 1 s; it is left alone for 3 s; 1 kept"))
        << texts[0];
    EXPECT_EQ(0u, texts[1].find("mail sent to ")) << texts[1];
    EXPECT_NE(std::string::npos,
              texts[2].find("): the database is left alone for 3 s after it stopped answering; 2 kept"))
        << texts[2];
    EXPECT_EQ("database connection made again", texts[3]);
    EXPECT_EQ("stored the 2 snapshots kept while the database was away", texts[4]);
}

}  // namespace
