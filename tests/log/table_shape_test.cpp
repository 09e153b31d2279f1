// Tables of a shape the logger cannot write to: the logger refuses to start
// with a message that names the column, and db/schema.sql fails loudly
// instead of passing over a column or an index of another shape. Each case
// makes its table on the private server and puts the real one back after.
// (No thread runs here: the logger starts in a child process.)
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/EV_Settings.h"
#include "log_support.h"

namespace {

class TableShapeTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The real table again, made by the schema.
        admin_.run("drop table if exists s_log");
        EXPECT_EQ(0, services("db-start"));
        EV_SetSettings(EV_Settings());
    }

    // The old table with `extra` (", column ..." or ", KEY ...") added.
    void makeTable(const char* extra) {
        admin_.run("drop table if exists s_log");
        admin_.run(oldShapeTable(extra));
        admin_.run("grant select, insert on ev001.s_log to 'pi'@'127.0.0.1'");
    }

    ServerAdmin admin_;
};

struct LoggerShapeCase {
    const char* name;
    const char* extra;         // added to the old table
    const char* elevatorName;  // "" unnamed
    bool list;                 // db_host lists the server twice
    const char* message;       // "" the logger starts
};

const LoggerShapeCase kLoggerShapes[] = {
    {"name longer than its column", ", lg_elevator VARCHAR(8) NOT NULL DEFAULT ''", "lobby-east-wing", false,
     "s_log in database ev001: column lg_elevator is varchar(8), too small or of the wrong kind for text of up to 15 "
     "characters; db/schema.sql makes the table as the logger needs it\n"},
    {"name column of numbers", ", lg_elevator INT NOT NULL DEFAULT 0", "lobby", false,
     "s_log in database ev001: column lg_elevator is int(11), too small or of the wrong kind for text of up to 5 "
     "characters; db/schema.sql makes the table as the logger needs it\n"},
    {"named on a table without the name column", "", "lobby", false,
     "s_log in database ev001 has no column lg_elevator, where the logger stores text of up to 5 characters; "
     "db/schema.sql adds it\n"},
    {"host list on a table without the run", ", lg_elevator VARCHAR(64) NOT NULL DEFAULT ''", "", true,
     "s_log in database ev001 has no column lg_run, which a logger with a list of hosts needs so that no row is "
     "stored twice; db/schema.sql adds them\n"},
    {"host list without the unique key",
     ", lg_run VARCHAR(32) NULL, lg_seq BIGINT UNSIGNED NULL, KEY s_log_run (lg_run, lg_seq)", "", true,
     "s_log in database ev001 has no unique key on (lg_run, lg_seq), which a logger with a list of hosts needs so "
     "that no row is stored twice; db/schema.sql adds them\n"},
    {"one unnamed host on a table without the added columns", "", "", false, ""},
};

class LoggerShapeTest : public TableShapeTest, public ::testing::WithParamInterface<LoggerShapeCase> {};

TEST_P(LoggerShapeTest, LoggerStartNamesTheColumnItCannotWrite) {
    const LoggerShapeCase& c = GetParam();
    makeTable(c.extra);
    struct EV_Settings settings = serviceSettings();
    settings.mailServer = "127.0.0.1";
    settings.elevatorName = c.elevatorName;
    if (c.list) {
        const std::string host = "127.0.0.1:" + std::to_string(settings.dbPort);
        settings.dbHost = host + "," + host;
    }
    EV_SetSettings(settings);
    const ChildResult child = startLoggerInChild();
    ASSERT_TRUE(child.exited);
    if (c.message[0] == '\0') {
        EXPECT_EQ(0, child.status) << child.out;
        EXPECT_EQ("went on", child.out);
    } else {
        EXPECT_EQ(1, child.status);
        EXPECT_EQ(c.message, child.out);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, LoggerShapeTest, ::testing::ValuesIn(kLoggerShapes),
                         [](const ::testing::TestParamInfo<LoggerShapeCase>& info) {
                             return caseName(info.param.name);
                         });

struct SchemaShapeCase {
    const char* name;
    const char* extra;
    const char* fault;
};

const SchemaShapeCase kSchemaShapes[] = {
    {"name column of numbers", ", lg_elevator INT NOT NULL DEFAULT 0",
     "column lg_elevator is int(11), not text of at least 64 characters"},
    {"name column too short", ", lg_elevator VARCHAR(8) NOT NULL DEFAULT ''",
     "column lg_elevator is varchar(8), not text of at least 64 characters"},
    {"index name taken by another index", ", KEY s_log_elevator (lg_ymd)",
     "index s_log_elevator is (lg_ymd), not (lg_elevator, id)"},
};

class SchemaShapeTest : public TableShapeTest, public ::testing::WithParamInterface<SchemaShapeCase> {};

// The script as services.sh runs it at every start, its output kept.
TEST_P(SchemaShapeTest, SchemaFailsLoudlyOnAShapeItCannotUse) {
    makeTable(GetParam().extra);
    const std::string output = servicesFolder() + "/schema-shape.out";
    const int status = services("db-start", " >'" + output + "' 2>&1");
    const std::string said = ReadFileOrEmpty(output);
    EXPECT_NE(0, status) << said;
    EXPECT_NE(std::string::npos, said.find("ev001.s_log has a shape the loggers cannot use: ")) << said;
    EXPECT_NE(std::string::npos, said.find(GetParam().fault)) << said;
    EXPECT_NE(std::string::npos, said.find("services.sh: db/schema.sql failed")) << said;
}

INSTANTIATE_TEST_SUITE_P(Shapes, SchemaShapeTest, ::testing::ValuesIn(kSchemaShapes),
                         [](const ::testing::TestParamInfo<SchemaShapeCase>& info) {
                             return caseName(info.param.name);
                         });

}  // namespace
