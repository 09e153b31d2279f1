// The logger through outages of the real server (the private one the test
// fixture started): snapshots kept while it is silent or down and stored in
// their order afterwards, none twice, a stop ordered meanwhile mailed at
// once and once; the bound of the kept snapshots; two programs under one
// elevator name; and tables of a shape the logger or db/schema.sql cannot
// use.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "app/TaskIds.h"
#include "observe/EV_Diagnostics.h"
#include "config/EV_Settings.h"
#include "kernel/Panel.h"
#include "kernel/Timer.h"
#include "log_support.h"

namespace {

int32_t clockTime;

void testClock(int32_t* date, int32_t* time) {
    *date = 20261216;
    *time = clockTime;
}

// Each stored row as "hms safety", oldest first.
std::vector<std::string> stamps(ServerAdmin& admin) {
    std::vector<std::string> all;
    for (const auto& row : admin.rows("select lg_hms, lg_safety from s_log order by id")) all.push_back(row[0] + " " + row[1]);
    return all;
}

int countContaining(const std::vector<std::string>& texts, const std::string& part) {
    int count = 0;
    for (const auto& text : texts) count += text.find(part) != std::string::npos ? 1 : 0;
    return count;
}

int occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class OutageTest : public ::testing::Test {
protected:
    void SetUp() override {
        initZEKU();
        memset(&testLog, 0, sizeof testLog);
        EV_LogClock = testClock;
        clockTime = 100000;
        struct EV_Settings settings = serviceSettings();
        settings.mailServer = "127.0.0.1";
        settings.mailPort = peer_.port();
        EV_SetSettings(settings);
        ASSERT_TRUE(admin_.run("truncate table s_log"));
        writeSignals(".", 'r');
        ASSERT_EQ(0, EV_DiagnosticsOpen("diagnostics.log"));
    }

    void TearDown() override {
        EV_DiagnosticsClose();
        if (Thread_getThread(kLogTask) != nullptr) delete_(Thread_getThread(kLogTask));
        delete_EV_Log(&testLog);
        EV_LogTimeLimits = savedLimits_;
        EV_LogQueueBound = savedBound_;
        EV_LogClock = myDateTime;
        EV_SetSettings(EV_Settings());
    }

    void start() {
        task_ = new_Thread(kLogTask);
        EV_Log(&testLog);
    }

    // One step with this Safety letter; the step's "hms safety" is expected
    // among the rows from now on.
    void step(char safety) {
        WriteFile("Safety.txt", std::string(1, safety));
        clockTime += 2;
        {
            CaptureOutput out(1);
            OnLog(&testLog, task_);
        }
        taken_.push_back(std::to_string(clockTime) + " " + safety);
    }

    ScratchFolder folder_{"outage"};
    SmtpPeer peer_;
    ServerAdmin admin_;
    Thread* task_ = nullptr;
    std::vector<std::string> taken_;  // every snapshot taken, in order
    const struct EV_LogLimits savedLimits_ = EV_LogTimeLimits;
    const size_t savedBound_ = EV_LogQueueBound;
};

// The server stopped (SIGSTOP) while the elevator runs on: the first silent
// step costs the time limit, the next ones keep their snapshots at once
// while the server is left alone, a try after the rest meets silence again,
// and once the server goes on every kept snapshot is stored, in its order,
// before the new one. The stop ordered during the outage is mailed in its
// own step, and not again. (8 s of silence with limits of 1 s and 2 s of
// rest: the same course as 20 s with the program's 5 s and 30 s, a first
// silent step, rests and a second silent try, in a fraction of the time.)
TEST_F(OutageTest, SnapshotsKeptWhileTheServerIsStoppedArriveInOrderOnce) {
    EV_LogTimeLimits = {1, 2};
    start();
    step('r');
    step('r');
    ASSERT_EQ(taken_, stamps(admin_));
    {
        StoppedServer stopped;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        int number = 0;
        while (std::chrono::steady_clock::now() < until) {
            const char safety = number < 3 ? 'r' : 's';
            step(safety);
            EXPECT_EQ(number < 3 ? 0 : 1, peer_.connections()) << "the stop is mailed in the step that sees it";
            ++number;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        ASSERT_GE(number, 6);
    }
    const size_t duringOutage = taken_.size() - 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // the last rest
    step('s');
    step('s');
    EXPECT_EQ(taken_, stamps(admin_)) << "every snapshot once, in order";
    EXPECT_EQ(1, peer_.connections()) << "one stop, one mail";

    const auto texts = diagnosticTexts();
    EXPECT_EQ(static_cast<int>(duringOutage), countContaining(texts, "snapshot kept for later"))
        << ReadFileOrEmpty("diagnostics.log");
    EXPECT_GE(countContaining(texts, "the database did not answer within 1 s"), 2) << "a try after the rest";
    EXPECT_EQ(1, countContaining(texts, "stored the " + std::to_string(duringOutage) + " snapshots kept"));
}

// The server stopped and started again (a restart) a few times while the
// elevator runs: every snapshot once, in order.
TEST_F(OutageTest, SnapshotsKeptOverRestartsArriveInOrderOnce) {
    start();
    step('r');
    for (int outage = 0; outage < 2; ++outage) {
        ASSERT_EQ(0, services("db-stop"));
        step('r');
        step(outage == 0 ? 's' : 'h');
        ASSERT_EQ(0, services("db-start"));
        step(outage == 0 ? 's' : 'Y');
        step('r');
    }
    EXPECT_EQ(taken_, stamps(admin_));
    EXPECT_EQ(1, peer_.connections());
}

// More snapshots than the bound while the server is down: the oldest go,
// each one told, with the count so far.
TEST_F(OutageTest, TheBoundDropsTheOldestKeptSnapshotsAndSaysSo) {
    EV_LogQueueBound = 3;
    start();
    step('r');
    ASSERT_EQ(0, services("db-stop"));
    for (char safety : {'h', 'Y', 'r', 's', 'h'}) step(safety);
    ASSERT_EQ(0, services("db-start"));
    step('Y');
    // The first row, then the newest three kept (the new one among them).
    const std::vector<std::string> expected = {taken_[0], taken_[4], taken_[5], taken_[6]};
    EXPECT_EQ(expected, stamps(admin_));
    EXPECT_EQ(1, peer_.connections()) << "the stop among the kept snapshots was mailed when it was taken";
    const auto texts = diagnosticTexts();
    EXPECT_EQ(1, countContaining(texts, "the kept snapshots are 3, the most there is room for: the oldest dropped "
                                        "(Safety h, Limit yynnyynn, Command N, PermitCommand c, PermitTurnOpen N, "
                                        "Motor s); 1 dropped in all"))
        << ReadFileOrEmpty("diagnostics.log");
    EXPECT_EQ(1, countContaining(texts, "the oldest dropped (Safety Y, Limit yynnyynn, Command N, PermitCommand c, "
                                        "PermitTurnOpen N, Motor s); 2 dropped in all"));
    EXPECT_EQ(1, countContaining(texts, "the oldest dropped (Safety r, Limit yynnyynn, Command N, PermitCommand c, "
                                        "PermitTurnOpen N, Motor s); 3 dropped in all"));
}

// An insert that runs out of time may still go in: the server holds it
// (here behind a global read lock) and may carry it out after the client
// has given up. Sent again, it must not be stored twice: with one host the row
// is looked for first; with a list (here the same server twice) the repeat
// carries the run's key and goes in with INSERT IGNORE.
struct UnknownOutcomeCase {
    const char* name;
    bool list;
};

class UnknownOutcomeTest : public OutageTest, public ::testing::WithParamInterface<UnknownOutcomeCase> {};

TEST_P(UnknownOutcomeTest, AnInsertThatTimedOutButWentInIsNotStoredAgain) {
    EV_LogTimeLimits = {1, 2};
    if (GetParam().list) {
        struct EV_Settings settings = EV_GetSettings();
        settings.dbHost = "127.0.0.1:" + std::to_string(settings.dbPort) + ",127.0.0.1:" + std::to_string(settings.dbPort);
        EV_SetSettings(settings);
    }
    start();
    step('r');
    ServerAdmin locker;
    ASSERT_TRUE(locker.run("flush tables with read lock"));
    step('s');  // its insert waits for the lock until the limit
    EXPECT_EQ(1, peer_.connections());
    ASSERT_TRUE(locker.run("unlock tables"));
    // The server now carries out the insert that the logger gave up on, or
    // drops it when it has seen the logger's connection closed while the
    // insert waited: MariaDB does either, by when it notices. For the logger
    // both are the same unknown outcome, so the test waits until the insert
    // has run or gone, and holds the logger to storing the row once in
    // either case (it went in on most runs here).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stamps(admin_).size() < 2 && std::chrono::steady_clock::now() < deadline &&
           admin_.value("select count(*) from information_schema.processlist where info like 'insert%s_log%'") != "0") {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::vector<std::string> afterTheLimit = stamps(admin_);
    const std::vector<std::string> wentIn(taken_.begin(), taken_.end());
    const std::vector<std::string> dropped(taken_.begin(), taken_.end() - 1);
    ASSERT_TRUE(afterTheLimit == wentIn || afterTheLimit == dropped)
        << "the insert that timed out either went in whole or not at all";

    std::this_thread::sleep_for(std::chrono::milliseconds(2200));  // the rest
    step('s');
    step('r');
    EXPECT_EQ(taken_, stamps(admin_)) << "stored once";
    EXPECT_EQ(1, peer_.connections());
    if (GetParam().list) {
        EXPECT_EQ((std::vector<std::vector<std::string>>{{"1"}, {"2"}, {"3"}, {"4"}}),
                  admin_.rows("select lg_seq from s_log order by id"))
            << "every row of a list carries its number";
    }
}

const UnknownOutcomeCase kUnknownOutcomes[] = {{"one host", false}, {"a list of hosts", true}};

INSTANTIATE_TEST_SUITE_P(Hosts, UnknownOutcomeTest, ::testing::ValuesIn(kUnknownOutcomes),
                         [](const ::testing::TestParamInfo<UnknownOutcomeCase>& info) {
                             return caseName(info.param.name);
                         });

// Two programs under one elevator_name (two records here, each with its own
// signal files): their rows alternate as the newest of the name. Each tells
// it once, and a stop of one is mailed once however long it lasts, not at
// every step against the other's 'r'.
TEST_F(OutageTest, TwoRunsUnderOneNameAreToldAndSendOneMailPerStop) {
    struct EV_Settings settings = EV_GetSettings();
    settings.elevatorName = "lobby";
    EV_SetSettings(settings);
    const std::string folders[2] = {folder_.path() + "/one", folder_.path() + "/two"};
    struct EV_Log logs[2];
    Thread tasks[2];
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(0, mkdir(folders[k].c_str(), 0700));
        writeSignals(folders[k], 'r');
        memset(&logs[k], 0, sizeof logs[k]);
        memset(&tasks[k], 0, sizeof tasks[k]);
        tasks[k].id = kLogTask;
        EV_Log(&logs[k]);
    }
    auto stepOf = [&](int k, char safety) {
        WriteFile(folders[k] + "/Safety.txt", std::string(1, safety));
        ASSERT_EQ(0, chdir(folders[k].c_str()));
        {
            CaptureOutput out(1);
            OnLog(&logs[k], &tasks[k]);
        }
        ASSERT_EQ(0, chdir(folder_.path().c_str()));
        clockTime += 1;
    };
    std::string told;
    {
        CaptureOutput err(2);
        stepOf(0, 'r');
        stepOf(1, 'r');
        for (int round = 0; round < 10; ++round) {
            stepOf(0, 's');  // one stops and stays stopped ...
            stepOf(1, 'r');  // ... while the other runs
        }
        told = err.text();
    }
    for (auto& log : logs) delete_EV_Log(&log);
    EXPECT_EQ(1, peer_.connections()) << "one stop, one mail";
    const std::string expected = "elevator_name lobby: another program stores rows under this name (seen in row ";
    EXPECT_EQ(2, occurrences(told, expected)) << told;
    EXPECT_EQ(2, countContaining(diagnosticTexts(), expected)) << ReadFileOrEmpty("diagnostics.log");
}

}  // namespace
