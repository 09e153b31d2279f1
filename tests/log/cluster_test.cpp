// The logger on a real three-node Galera cluster (scripts/cluster.sh, started
// once for these tests by a CTest fixture): a fleet of named elevators logs
// through the host list, and the node they all use is killed (SIGKILL)
// mid-run and brought back. Every elevator's snapshots 1, 2, 3, ... are
// stored exactly once and in their order, and every stop is mailed exactly
// once, a stop ordered while the cluster stalls over the lost node included.
// The alert mails go to a recording peer of the tests' own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "app/TaskIds.h"
#include "config/EV_Settings.h"
#include "kernel/Panel.h"
#include "kernel/Timer.h"
#include "log_support.h"

namespace {

const int kFleet = 20;

int32_t clockTime;

void testClock(int32_t* date, int32_t* time) {
    *date = 20261216;
    *time = clockTime;
}

std::string clusterFolder() { return EV_CLUSTER_DIR; }

// The first of the nodes' ports, which the fixture chose: node 1's SQL port,
// the first of the cluster's db_host list.
int clusterFirstPort() {
    struct EV_Settings settings;
    std::string error;
    const std::string path = clusterFolder() + "/elevator.conf";
    std::vector<struct EV_DbHost> hosts;
    if (EV_ParseSettingsFile(path.c_str(), &settings, &error) != 0 ||
        EV_ParseDbHosts(settings.dbHost, settings.dbPort, &hosts, &error) != 0 || hosts.empty()) {
        ADD_FAILURE() << path << ": " << error;
        return 0;
    }
    return hosts.front().port;
}

int cluster(const std::string& action, const std::string& tail = "") {
    const std::string command = "EV_CLUSTER_PORT=" + std::to_string(clusterFirstPort()) + " bash '" +
                                EV_CLUSTER_SCRIPT + "' " + action + " '" + clusterFolder() + "'" + tail;
    return system(command.c_str());
}

// root over a node's socket; nullptr when the node does not answer.
MYSQL* rootOn(int node) {
    MYSQL* connection = mysql_init(nullptr);
    const unsigned int limit = 2;
    mysql_options(connection, MYSQL_OPT_CONNECT_TIMEOUT, &limit);
    const std::string socket = clusterFolder() + "/nodes/" + std::to_string(node) + "/node.sock";
    if (mysql_real_connect(connection, "localhost", "root", "", "ev001", 0, socket.c_str(), 0) == nullptr) {
        mysql_close(connection);
        return nullptr;
    }
    return connection;
}

// The rows of a query. While the cluster re-forms after a node is lost, a
// node refuses statements for a moment ("WSREP has not yet prepared node for
// application use"): asked again then.
std::vector<std::vector<std::string>> rowsOf(MYSQL* connection, const std::string& query) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (mysql_query(connection, query.c_str()) != 0) {
        if (mysql_errno(connection) != 1047 || std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << query << ": " << mysql_error(connection);
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return storedRows(connection);
}

// Whether node N is back as a synced member.
bool synced(int node) {
    MYSQL* connection = rootOn(node);
    if (connection == nullptr) return false;
    const auto state = rowsOf(connection, "show global status like 'wsrep_local_state_comment'");
    mysql_close(connection);
    return !state.empty() && state[0][1] == "Synced";
}

struct Elevator {
    std::string name;
    std::string folder;
    struct EV_Log log;
    Thread task;
    int steps = 0;
    int stops = 0;  // changes from 'r' to 's' it has taken
    char safety = 'r';
};

class ClusterFleetTest : public ::testing::Test {
protected:
    void SetUp() override {
        initZEKU();
        EV_LogClock = testClock;
        clockTime = 80000;
        admin_ = rootOn(3);  // node 1 is the one killed
        ASSERT_NE(nullptr, admin_);
        ASSERT_EQ(0, mysql_query(admin_, "delete from s_log")) << mysql_error(admin_);

        std::string error;
        const std::string conf = clusterFolder() + "/elevator.conf";
        ASSERT_EQ(0, EV_ParseSettingsFile(conf.c_str(), &settings_, &error)) << error;
        settings_.mailServer = "127.0.0.1";
        settings_.mailPort = peer_.port();
        for (int k = 0; k < kFleet; ++k) {
            Elevator& e = elevators_[k];
            e.name = "cluster-" + std::to_string(10 + k);
            e.folder = folder_.path() + "/" + e.name;
            ASSERT_EQ(0, mkdir(e.folder.c_str(), 0700));
            writeSignals(e.folder, 'r');
            memset(&e.log, 0, sizeof e.log);
            memset(&e.task, 0, sizeof e.task);
            e.task.id = kLogTask;
            settings_.elevatorName = e.name;
            EV_SetSettings(settings_);
            EV_Log(&e.log);
        }
    }

    void TearDown() override {
        for (Elevator& e : elevators_) delete_EV_Log(&e.log);
        if (admin_ != nullptr) mysql_close(admin_);
        EV_LogClock = myDateTime;
        EV_SetSettings(EV_Settings());
        // Whatever happened, the cluster is whole again for the next test.
        if (!synced(1)) cluster("node-start", " 1");
    }

    // One step of elevator k with this Safety letter.
    void step(int k, char safety) {
        Elevator& e = elevators_[k];
        WriteFile(e.folder + "/Safety.txt", std::string(1, safety));
        if (e.safety == 'r' && safety == 's') ++e.stops;
        e.safety = safety;
        ASSERT_EQ(0, chdir(e.folder.c_str()));
        OnLog(&e.log, &e.task);
        ASSERT_EQ(0, chdir(folder_.path().c_str()));
        ++e.steps;
    }

    void round(const std::function<char(int)>& safetyOf) {
        CaptureOutput out(1);  // the mail dialogues
        for (int k = 0; k < kFleet; ++k) step(k, safetyOf(k));
        clockTime += 2;
    }

    int storedOf(int k) {
        const auto count = rowsOf(admin_, "select count(*) from s_log where lg_elevator = '" + elevators_[k].name + "'");
        return count.empty() ? -1 : std::stoi(count[0][0]);
    }

    ScratchFolder folder_{"cluster"};
    SmtpPeer peer_;
    MYSQL* admin_ = nullptr;
    struct EV_Settings settings_;
    Elevator elevators_[kFleet];
};

TEST_F(ClusterFleetTest, NodeKilledMidRunLosesNoSnapshotStoresNoneTwiceAndMailsEachStopOnce) {
    ASSERT_NE(std::string::npos, settings_.dbHost.find(',')) << "the fleet logs through the list";
    // Normal running; elevators 0 to 4 stop and recover before the fault.
    for (int r = 0; r < 8; ++r) round([&](int k) { return k < 5 && r >= 3 && r < 6 ? 's' : 'r'; });
    for (int k = 0; k < kFleet; ++k) ASSERT_EQ(elevators_[k].steps, storedOf(k)) << elevators_[k].name;

    // The node they all use (the first of the list) crashes. The next steps
    // meet the broken connection, move on through the list and wait out the
    // cluster's stall; elevators 5 to 9 order their stop in the first round
    // after the crash, during the stall. The write gap is the time from the
    // crash to the first step that leaves nothing kept.
    ASSERT_EQ(0, cluster("node-kill", " 1"));
    const auto killed = std::chrono::steady_clock::now();
    double gap = -1;
    auto roundAfterKill = [&](const std::function<char(int)>& safetyOf) {
        CaptureOutput out(1);
        for (int k = 0; k < kFleet; ++k) {
            step(k, safetyOf(k));
            if (gap < 0 && EV_LogKept(&elevators_[k].log) == 0) {
                gap = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
            }
        }
        clockTime += 2;
    };

    // The node comes back (it rejoins and receives what it missed) while the
    // fleet runs on; elevators 10 to 14 stop meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    int r = 0;
    bool back = false;
    while (!back && std::chrono::steady_clock::now() < deadline) {
        roundAfterKill([&](int k) { return (k >= 5 && k < 10 && r < 3) || (k >= 10 && k < 15 && r >= 2) ? 's' : 'r'; });
        if (r == 1) {
            ASSERT_EQ(0, cluster("node-start", " 1 >'" + clusterFolder() + "/node-start.log' 2>&1 &"));
        }
        ++r;
        back = r >= 4 && synced(1);
    }
    ASSERT_GE(gap, 0) << "a step after the crash stored everything";
    RecordProperty("write_gap_at_failover_ms", static_cast<int>(gap * 1000));
    std::cout << "write gap at the failover: " << gap << " s; rounds until the node was back: " << r << std::endl;
    ASSERT_TRUE(back) << ReadFileOrEmpty(clusterFolder() + "/node-start.log");
    // After it: elevators 15 to 19 stop, 0 to 4 a second time.
    for (int after = 0; after < 4; ++after) {
        round([&](int k) { return (k >= 15 || k < 5) && after >= 1 ? 's' : (k >= 10 && k < 15 ? 's' : 'r'); });
    }

    // Every elevator: its numbers 1 to its last step, each once, in the
    // order of the rows.
    for (int k = 0; k < kFleet; ++k) {
        const Elevator& e = elevators_[k];
        const auto seqs = rowsOf(admin_, "select lg_seq from s_log where lg_elevator = '" + e.name + "' order by id");
        std::vector<std::vector<std::string>> expected;
        for (int n = 1; n <= e.steps; ++n) expected.push_back({std::to_string(n)});
        EXPECT_EQ(expected, seqs) << e.name;
    }
    // The node that came back has every row too.
    MYSQL* rejoined = rootOn(1);
    ASSERT_NE(nullptr, rejoined);
    EXPECT_EQ(rowsOf(admin_, "select count(*), sum(lg_seq) from s_log"),
              rowsOf(rejoined, "select count(*), sum(lg_seq) from s_log"));
    mysql_close(rejoined);

    // Every stop mailed once, by the elevator that stopped.
    int stops = 0;
    for (const Elevator& e : elevators_) stops += e.stops;
    ASSERT_TRUE(peer_.waitForSessions(static_cast<size_t>(stops)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto sessions = peer_.sessions();
    ASSERT_EQ(static_cast<size_t>(stops), sessions.size());
    for (const Elevator& e : elevators_) {
        int mails = 0;
        for (const auto& session : sessions) {
            ASSERT_EQ(6u, session.reads.size());
            mails += session.reads[4].find("elevator " + e.name + " ") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(e.stops, mails) << e.name;
    }
}

}  // namespace

namespace {

// Whatever happens to the test, node 1 is whole again after it.
struct NodeOneBack {
    ~NodeOneBack() {
        if (!synced(1)) cluster("node-start", " 1");
    }
};

// One elevator run as the program runs it (a run whenever task 45 is due,
// on the wall clock), through the host list, while the node it writes to is
// killed: no run waits out the broken connection or the cluster's stall,
// the snapshots keep their two-second beat, and each is stored once, in
// order, once the cluster takes rows again.
TEST(ClusterNeverWaitsTest, NodeKilledDuringTheStepsHoldsNoRunAndKeepsTheBeat) {
    NodeOneBack back;
    initZEKU();
    ScratchFolder folder("cluster-beat");
    SmtpPeer peer;
    struct EV_Settings settings;
    std::string error;
    ASSERT_EQ(0, EV_ParseSettingsFile((clusterFolder() + "/elevator.conf").c_str(), &settings, &error)) << error;
    settings.mailServer = "127.0.0.1";
    settings.mailPort = peer.port();
    settings.elevatorName = "cluster-beat";
    EV_SetSettings(settings);
    MYSQL* admin = rootOn(3);
    ASSERT_NE(nullptr, admin);
    rowsOf(admin, "delete from s_log where lg_elevator = 'cluster-beat'");
    writeSignals(".", 'r');
    memset(&testLog, 0, sizeof testLog);
    Thread* task = new_Thread(kLogTask);

    LoggerRunner runner(&testLog, task);
    runner.start();
    runner.runFor(4.5);
    ASSERT_EQ(0, cluster("node-kill", " 1"));
    const double killedAt = static_cast<double>(runner.taken().size());
    runner.runFor(10.0);
    EXPECT_GE(runner.taken().size() - killedAt, 4u) << "a snapshot every 2 s through the failover";
    ASSERT_EQ(0, cluster("node-start", " 1 >'" + clusterFolder() + "/node-start.log' 2>&1 &"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    do {
        runner.runFor(2.0);
    } while (!synced(1) && std::chrono::steady_clock::now() < deadline);
    runner.runFor(4.5);

    std::vector<std::string> stored;
    for (const auto& row :
         rowsOf(admin, "select lg_hms, lg_safety from s_log where lg_elevator = 'cluster-beat' order by id")) {
        stored.push_back(row[0] + " " + row[1]);
    }
    EXPECT_EQ(runner.taken(), stored) << "every snapshot once, in its order";
    EXPECT_LT(runner.longestCall(), 0.5) << "a run of the logger waited for the cluster";

    delete_(task);  // the tests' dispatch closes the logger
    mysql_close(admin);
    EV_SetSettings(EV_Settings());
}

}  // namespace
