// Several elevators, one table: two named loggers interleave their rows in
// s_log on the real server, each with its own working folder and signal
// files, and the alert mails go to a recording peer. Also db/schema.sql on a
// table of the shape it had before elevators were named.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "app/TaskIds.h"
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

// One elevator of the pair: its name, its working folder (its signal
// files) and its logger.
struct Elevator {
    std::string name;
    std::string folder;
    struct EV_Log log;
    Thread task;
};

class TwoElevatorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        initZEKU();
        EV_LogClock = testClock;
        clockDate = 20261216;
        clockTime = 70000;
        ASSERT_TRUE(admin_.run("truncate table s_log"));
        // Two names, neither a part of the other, so a mail that names one
        // cannot be taken for the other's.
        elevators_[0].name = "Lift-East";
        elevators_[1].name = "Lift-West";
        for (Elevator& e : elevators_) {
            e.folder = folder_.path() + "/" + e.name;
            ASSERT_EQ(0, mkdir(e.folder.c_str(), 0700));
            writeSignals(e.folder, 'r');
            memset(&e.log, 0, sizeof e.log);
            memset(&e.task, 0, sizeof e.task);
            e.task.id = kLogTask;
        }
    }

    void TearDown() override {
        for (Elevator& e : elevators_) delete_EV_Log(&e.log);
        EV_LogClock = myDateTime;
        EV_SetSettings(EV_Settings());
    }

    // The settings of one elevator's program: the private server, the
    // recording peer, its name ("" unnamed).
    void settingsNamed(const std::string& name) {
        struct EV_Settings settings = serviceSettings();
        settings.mailServer = "127.0.0.1";
        settings.mailPort = peer_.port();
        settings.elevatorName = name;
        EV_SetSettings(settings);
    }

    // Each logger takes its name from the settings in force when it starts;
    // the settings are then left at the other's, so a logger that looked
    // them up again later would use the wrong name.
    void startBoth() {
        for (Elevator& e : elevators_) {
            settingsNamed(e.name);
            EV_Log(&e.log);
        }
    }

    // One step of elevator `which` in its own folder, with its Safety letter.
    void step(int which, char safety) {
        Elevator& e = elevators_[which];
        WriteFile(e.folder + "/Safety.txt", std::string(1, safety));
        char previous[4096];
        ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
        ASSERT_EQ(0, chdir(e.folder.c_str()));
        {
            CaptureOutput out(1);
            OnLog(&e.log, &e.task);
        }
        ASSERT_EQ(0, chdir(previous));
        clockTime += 1;
    }

    std::vector<std::string> safetiesOf(const std::string& name) {
        std::vector<std::string> letters;
        for (const auto& row : admin_.rows("select lg_safety from s_log where lg_elevator = '" + name + "' order by id")) {
            letters.push_back(row[0]);
        }
        return letters;
    }

    ScratchFolder folder_{"fleet"};
    SmtpPeer peer_;
    ServerAdmin admin_;
    Elevator elevators_[2];
};

// One step of a two-elevator run: which elevator (0 or 1) stores a row with
// which Safety letter, and then the mails that each has sent in all.
struct FleetStep {
    int which;
    char safety;
    int mails[2];
};

struct FleetCase {
    const char* name;
    std::vector<FleetStep> steps;
};

const FleetCase kFleetCases[] = {
    {"one stops while the other runs", {{0, 'r', {0, 0}}, {1, 'r', {0, 0}}, {0, 's', {1, 0}}, {1, 'r', {1, 0}},
                                         {0, 's', {1, 0}}, {1, 'r', {1, 0}}}},
    // With one newest row for the whole table, the other's 'r' between two
    // 's' rows would look like a new stop every time.
    {"the other's r rows never trigger a second mail", {{0, 'r', {0, 0}}, {0, 's', {1, 0}}, {1, 'r', {1, 0}},
                                                         {0, 's', {1, 0}}, {1, 'r', {1, 0}}, {0, 's', {1, 0}}}},
    // ... and the other's 's' row would hide a real stop.
    {"the other's s row never suppresses a stop", {{0, 'r', {0, 0}}, {1, 'r', {0, 0}}, {0, 's', {1, 0}},
                                                    {1, 's', {1, 1}}, {0, 's', {1, 1}}, {1, 's', {1, 1}}}},
    // An elevator with no row of its own has nothing to compare with.
    {"the other's r row is no history of one's own", {{1, 'r', {0, 0}}, {0, 's', {0, 0}}, {1, 'r', {0, 0}},
                                                       {0, 's', {0, 0}}}},
    {"every stop of each mails once", {{0, 'r', {0, 0}}, {1, 'r', {0, 0}}, {0, 's', {1, 0}}, {1, 's', {1, 1}},
                                       {0, 'h', {1, 1}}, {1, 'Y', {1, 1}}, {0, 'r', {1, 1}}, {1, 'r', {1, 1}},
                                       {1, 's', {1, 2}}, {0, 's', {2, 2}}, {1, 's', {2, 2}}, {0, 's', {2, 2}}}},
};

class FleetAlertTest : public TwoElevatorsTest, public ::testing::WithParamInterface<FleetCase> {};

TEST_P(FleetAlertTest, EachElevatorComparesWithItsOwnRowsOnly) {
    startBoth();
    std::vector<int> mailedBy;  // the elevator of each mail, in order
    std::vector<std::string> stored[2];
    int mails[2] = {0, 0};
    int number = 0;
    for (const FleetStep& s : GetParam().steps) {
        ++number;
        const int before = peer_.connections();
        step(s.which, s.safety);
        stored[s.which].push_back(std::string(1, s.safety));
        if (peer_.connections() > before) {
            mails[s.which] += peer_.connections() - before;
            mailedBy.push_back(s.which);
        }
        EXPECT_EQ(s.mails[0], mails[0]) << "mails of " << elevators_[0].name << " after step " << number;
        EXPECT_EQ(s.mails[1], mails[1]) << "mails of " << elevators_[1].name << " after step " << number;
    }

    // Every row stored, under its own elevator's name, in its order.
    for (int which = 0; which < 2; ++which) EXPECT_EQ(stored[which], safetiesOf(elevators_[which].name));
    EXPECT_EQ(std::to_string(GetParam().steps.size()), admin_.value("select count(*) from s_log"));

    // Each mail names the elevator that stopped, in its subject and its
    // text, and not the other.
    ASSERT_TRUE(peer_.waitForSessions(mailedBy.size()));
    const auto sessions = peer_.sessions();
    ASSERT_EQ(mailedBy.size(), sessions.size());
    for (size_t k = 0; k < sessions.size(); ++k) {
        ASSERT_EQ(6u, sessions[k].reads.size());
        const std::string& data = sessions[k].reads[4];
        const std::string& own = elevators_[mailedBy[k]].name;
        const std::string& other = elevators_[1 - mailedBy[k]].name;
        const size_t subject = data.find("Subject:");
        ASSERT_NE(std::string::npos, subject) << data;
        const std::string subjectLine = data.substr(subject, data.find("\r\n", subject) - subject);
        EXPECT_NE(std::string::npos, subjectLine.find(own)) << subjectLine;
        const size_t text = data.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, text) << data;
        EXPECT_NE(std::string::npos, data.find(own, text)) << "the text names the elevator: " << data;
        EXPECT_EQ(std::string::npos, data.find(other)) << data;
    }
}

INSTANTIATE_TEST_SUITE_P(Fleet, FleetAlertTest, ::testing::ValuesIn(kFleetCases),
                         [](const ::testing::TestParamInfo<FleetCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p) {
                                 name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

// The named newest-row query stays one lookup in the index however many
// rows the other elevators have stored.
TEST_F(TwoElevatorsTest, NamedNewestRowQueryIsOneIndexLookup) {
    startBoth();
    step(0, 'r');
    step(1, 'r');
    ASSERT_TRUE(admin_.run("insert into s_log (lg_ymd, lg_hms, lg_safety, lg_limit, lg_command, lg_permitcommand, "
                           "lg_permitturnopen, lg_motor, lg_elevator) select 20261216, 70000 + seq % 60, 's', "
                           "'yynnyynn', 'N', 'c', 'N', 's', concat('other-', seq % 50) from seq_1_to_20000"));
    step(0, 's');
    const std::string query = elevators_[0].log.selectQuery;
    ASSERT_NE(std::string::npos, query.find(elevators_[0].name)) << query;

    ASSERT_TRUE(admin_.run("flush status"));
    const auto newest = admin_.rows(query);
    const auto reads = admin_.rows("show session status where Variable_name in "
                                   "('Handler_read_key', 'Handler_read_last', 'Handler_read_next', "
                                   "'Handler_read_prev', 'Handler_read_rnd_next', 'Handler_read_first')");
    ASSERT_EQ(1u, newest.size());
    EXPECT_EQ("s", newest[0][2]);
    EXPECT_EQ(elevators_[0].name, newest[0][9]);
    int lookups = 0, rowsRead = 0;
    for (const auto& counter : reads) {
        (counter[0] == "Handler_read_key" ? lookups : rowsRead) += std::stoi(counter[1]);
    }
    EXPECT_EQ(1, lookups) << "one index lookup";
    EXPECT_EQ(0, rowsRead) << "no row read beyond the one found";
    EXPECT_EQ(1, peer_.connections());
}

// An unnamed elevator stores '' as its name and compares with the whole
// table, as a table without names would.
TEST_F(TwoElevatorsTest, UnnamedLoggerStoresNoName) {
    settingsNamed("");
    EV_Log(&elevators_[0].log);
    step(0, 'r');
    step(0, 's');
    EXPECT_EQ(std::string::npos, std::string(elevators_[0].log.selectQuery).find("lg_elevator"));
    EXPECT_EQ(std::string::npos, std::string(elevators_[0].log.insertQuery).find("lg_elevator"));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"r", ""}, {"s", ""}}),
              admin_.rows("select lg_safety, lg_elevator from s_log order by id"));
    EXPECT_EQ(1, peer_.connections());
}

// db/schema.sql (run again by scripts/services.sh) on a table of the old
// shape while rows keep arriving: every row stays, the column and its index
// are added, and a second run changes nothing.
TEST_F(TwoElevatorsTest, SchemaAddsTheColumnToAnOldTableAndKeepsEveryRow) {
    ASSERT_TRUE(admin_.run("drop table s_log"));
    ASSERT_TRUE(admin_.run(oldShapeTable()));
    ASSERT_TRUE(admin_.run("grant select, insert on ev001.s_log to 'pi'@'127.0.0.1'"));

    // Today's unnamed program on the old table: its statements never name
    // the new column, so it goes on working.
    settingsNamed("");
    EV_Log(&elevators_[0].log);
    step(0, 'r');
    step(0, 's');
    EXPECT_EQ(1, peer_.connections());
    EXPECT_EQ("2", admin_.value("select count(*) from s_log"));

    // A writer that goes on inserting while the schema runs.
    std::atomic<bool> stop{false};
    std::atomic<int> inserted{0}, failed{0};
    std::thread writer([&] {
        MYSQL* connection = mysql_init(nullptr);
        const std::string socket = servicesFolder() + "/db.sock";
        if (mysql_real_connect(connection, "localhost", "root", "", "ev001", 0, socket.c_str(), 0) == nullptr) {
            ++failed;
            mysql_close(connection);
            mysql_thread_end();
            return;
        }
        while (!stop || inserted < 20) {
            if (mysql_query(connection, "insert into s_log (lg_ymd, lg_hms, lg_safety, lg_limit, lg_command, "
                                        "lg_permitcommand, lg_permitturnopen, lg_motor) "
                                        "values (20261216, 80000, 'h', 'nnyynnyy', 'u', 'N', 'o', 'U')") == 0) {
                ++inserted;
            } else {
                ++failed;
            }
        }
        mysql_close(connection);
        mysql_thread_end();
    });
    const int status = services("db-start");
    stop = true;
    writer.join();
    ASSERT_EQ(0, status);
    EXPECT_EQ(0, failed.load()) << "no insert refused or lost while the schema ran";

    const auto columns = admin_.rows(
        "select column_name, ordinal_position, column_type, column_default from information_schema.columns "
        "where table_schema = 'ev001' and table_name = 's_log' order by ordinal_position");
    ASSERT_EQ(12u, columns.size()) << "lg_run and lg_seq come after it";
    EXPECT_EQ("id", columns[8][0]);
    EXPECT_EQ((std::vector<std::string>{"lg_elevator", "10", "varchar(64)", "''"}), columns[9]);
    EXPECT_EQ((std::vector<std::string>{"lg_run", "11", "varchar(32)", "NULL"}), columns[10]);
    EXPECT_EQ((std::vector<std::string>{"lg_seq", "12", "bigint(20) unsigned", "NULL"}), columns[11]);
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"lg_run", "1", "0"}, {"lg_seq", "2", "0"}}),
              admin_.rows("select column_name, seq_in_index, non_unique from information_schema.statistics where "
                          "table_schema = 'ev001' and table_name = 's_log' and index_name = 's_log_run' "
                          "order by seq_in_index"))
        << "the unique key that makes a repeated row a no-op";

    EXPECT_EQ((std::vector<std::vector<std::string>>{{"lg_elevator", "1"}, {"id", "2"}}),
              admin_.rows("select column_name, seq_in_index from information_schema.statistics where "
                          "table_schema = 'ev001' and table_name = 's_log' and index_name = 's_log_elevator' "
                          "order by seq_in_index"));
    const std::string count = std::to_string(2 + inserted.load());
    EXPECT_EQ(count, admin_.value("select count(*) from s_log where lg_run is null"))
        << "the rows stored before hold no run";
    EXPECT_EQ(count, admin_.value("select count(*) from s_log"));
    EXPECT_EQ(count, admin_.value("select count(*) from s_log where lg_elevator = ''"));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"20261216", "70000", "r"}, {"20261216", "70001", "s"}}),
              admin_.rows("select lg_ymd, lg_hms, lg_safety from s_log order by id limit 2"));

    const std::string shape = admin_.rows("show create table s_log")[0][1];
    ASSERT_EQ(0, services("db-start"));
    EXPECT_EQ(shape, admin_.rows("show create table s_log")[0][1]) << "a second run changes nothing";
    EXPECT_EQ(count, admin_.value("select count(*) from s_log"));

    // The unnamed logger goes on, and a named one now has a place.
    step(0, 'r');
    settingsNamed(elevators_[1].name);
    EV_Log(&elevators_[1].log);
    step(1, 'r');
    step(1, 's');
    EXPECT_EQ((std::vector<std::string>{"r", "s"}), safetiesOf(elevators_[1].name));
    EXPECT_EQ(2, peer_.connections());
}

}  // namespace
