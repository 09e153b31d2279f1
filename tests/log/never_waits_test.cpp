// Task 45 as the program runs it (EV_LogStart, then OnLogRun on every run)
// against the real server: no run waits for a server, whatever the server
// does, while the snapshots keep their two-second beat and each is stored
// once, in order. The task's kernel time follows the wall clock here, so a
// server's silence of a few seconds spans several steps.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "app/TaskIds.h"
#include "observe/EV_Diagnostics.h"
#include "config/EV_Settings.h"
#include "kernel/Panel.h"
#include "kernel/Timer.h"
#include "log/EV_LogLink.h"
#include "log_support.h"

namespace {

// Listeners that take connections (the system completes them) and never
// say a word: hosts that accept and never answer.
class SilentHosts {
public:
    explicit SilentHosts(int count) {
        for (int i = 0; i < count; ++i) {
            int port = 0;
            listeners_.push_back(listenOnLoopback(8, &port));
            ports_.push_back(port);
        }
    }
    ~SilentHosts() {
        for (int listener : listeners_) close(listener);
    }
    // "127.0.0.1:P1,127.0.0.1:P2,..." for db_host.
    std::string list() const {
        std::string text;
        for (int port : ports_) text += "127.0.0.1:" + std::to_string(port) + ",";
        return text;
    }

private:
    std::vector<int> listeners_;
    std::vector<int> ports_;
};

class NeverWaitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        initZEKU();
        memset(&testLog, 0, sizeof testLog);
        EV_LogTimeLimits = {1, 2};
        settings_ = serviceSettings();
        settings_.mailServer = "127.0.0.1";
        settings_.mailPort = peer_.port();
        EV_SetSettings(settings_);
        ASSERT_TRUE(admin_.run("truncate table s_log"));
        writeSignals(".", 'r');
        task_ = new_Thread(kLogTask);
        runner_.reset(new LoggerRunner(&testLog, task_));
    }

    void TearDown() override {
        runner_.reset();
        if (Thread_getThread(kLogTask) != nullptr) delete_(Thread_getThread(kLogTask));
        delete_EV_Log(&testLog);
        EV_LogTimeLimits = savedLimits_;
        EV_SetSettings(EV_Settings());
    }

    void start() { runner_->start(); }
    void runFor(double seconds, const std::function<char(size_t)>& safety = [](size_t) { return 'r'; }) {
        runner_->runFor(seconds, safety);
    }
    const std::vector<std::string>& taken() const { return runner_->taken(); }

    std::vector<std::string> stored() {
        std::vector<std::string> all;
        for (const auto& row : admin_.rows("select lg_hms, lg_safety from s_log order by id")) {
            all.push_back(row[0] + " " + row[1]);
        }
        return all;
    }

    ScratchFolder folder_{"never-waits"};
    SmtpPeer peer_;
    ServerAdmin admin_;
    struct EV_Settings settings_;
    Thread* task_ = nullptr;
    std::unique_ptr<LoggerRunner> runner_;
    const struct EV_LogLimits savedLimits_ = EV_LogTimeLimits;
};

// A waiting logger would hold one run for the whole limit (1 s here) at the
// first silent statement; this one's runs stay short, its steps keep
// falling due every 2 s during the silence, the stop ordered meanwhile is
// mailed at once, and afterwards every snapshot is stored once, in order.
TEST_F(NeverWaitsTest, AStoppedServerHoldsNoRunAndLosesNoSnapshot) {
    start();
    runFor(2.5);
    ASSERT_EQ(taken(), stored()) << "the steps before the outage";
    {
        StoppedServer stopped;
        const size_t before = taken().size();
        runFor(6.5, [&](size_t taken) { return taken > before ? 's' : 'r'; });
        EXPECT_EQ(1, peer_.connections()) << "the stop is mailed while the server is stopped";
    }
    EXPECT_GE(taken().size(), 5u) << "a snapshot every 2 s, the outage's included";
    runFor(4.5);
    EXPECT_EQ(taken(), stored()) << "every snapshot once, in its order";
    EXPECT_EQ(1, peer_.connections()) << "one stop, one mail";
    EXPECT_LT(runner_->longestCall(), 0.5) << "a run of the logger waited for the server";
    EXPECT_GT(runner_->runs(), static_cast<int>(taken().size())) << "steps are carried on over several runs";
}

// Hosts that accept and never answer before the real server: the walk
// through them costs their limits one after the other, in runs that each
// return at once, and the first snapshot, taken on time, is stored once
// the walk reaches the real server.
TEST_F(NeverWaitsTest, SilentHostsInTheListHoldNoRun) {
    SilentHosts silent(3);
    settings_.dbHost = silent.list() + "127.0.0.1:" + std::to_string(settings_.dbPort);
    EV_SetSettings(settings_);
    start();
    runFor(6.0);
    ASSERT_FALSE(taken().empty());
    EXPECT_EQ(taken(), stored());
    EXPECT_EQ("120000 r", taken().front()) << "the first snapshot is taken when it falls due";
    EXPECT_LT(runner_->longestCall(), 0.5) << "a run of the logger waited for a silent host";
}

// A mail server that takes the connection and never answers: the stop's
// mail dialogue waits for its greeting across the runs, while the steps go
// on storing their rows every 2 s and no run waits.
TEST_F(NeverWaitsTest, ASilentMailServerHoldsNoRun) {
    SilentHosts silentMail(1);
    settings_.mailPort = std::stoi(silentMail.list().substr(strlen("127.0.0.1:")));
    EV_SetSettings(settings_);
    start();
    runFor(2.5);
    runFor(5.0, [](size_t) { return 's'; });
    EXPECT_EQ(taken(), stored()) << "the rows go in while the mail waits";
    EXPECT_GE(taken().size(), 3u);
    EXPECT_LT(runner_->longestCall(), 0.5) << "a run of the logger waited for the mail server";
}

// The quit letter still ends the task only after its snapshot is stored.
TEST_F(NeverWaitsTest, QuitEndsTheTaskAfterItsRowIsStored) {
    start();
    runFor(2.5);
    WriteFile("Command.txt", "q");
    runFor(3.0);
    EXPECT_EQ(nullptr, Thread_getThread(kLogTask));
    const auto rows = admin_.rows("select lg_command from s_log order by id desc limit 1");
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ("q", rows[0][0]);
}

// A socket connected to itself (a connect to a port of the system's local
// range where nothing listens may meet itself) is told apart from one
// connected to a server.
TEST(SelfConnection, ToldApartFromAConnectionToAServer) {
    const int self = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(self, reinterpret_cast<struct sockaddr*>(&address), sizeof address));
    socklen_t length = sizeof address;
    getsockname(self, reinterpret_cast<struct sockaddr*>(&address), &length);
    EXPECT_FALSE(EV_LogSelfConnected(self)) << "not connected yet";
    ASSERT_EQ(0, connect(self, reinterpret_cast<struct sockaddr*>(&address), sizeof address)) << strerror(errno);
    EXPECT_TRUE(EV_LogSelfConnected(self));
    close(self);

    int port = 0;
    const int listener = listenOnLoopback(1, &port);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(0, connect(client, reinterpret_cast<struct sockaddr*>(&address), sizeof address));
    EXPECT_FALSE(EV_LogSelfConnected(client));
    close(client);
    close(listener);
}

}  // namespace
