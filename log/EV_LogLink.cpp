#include "log/EV_LogLink.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>

#include "log/EV_Log.h"

double EV_LogSteadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool EV_LogRanOutOfTime(double started) {
    return EV_LogSteadySeconds() - started >= 0.9 * static_cast<double>(EV_LogTimeLimits.databaseSeconds);
}

namespace {

MYSQL* newHandle() {
    MYSQL* connection = mysql_init(nullptr);
    if (connection == nullptr) return nullptr;
    // Signal files may hold any byte (an empty one reads as 0xFF); a
    // single-byte character set stores each of them as it is.
    mysql_options(connection, MYSQL_SET_CHARSET_NAME, "latin1");
    // A server that has stopped answering must not hold the elevator: the
    // connection (to the server's greeting), every read and every write.
    const unsigned int limit = EV_LogTimeLimits.databaseSeconds;
    mysql_options(connection, MYSQL_OPT_CONNECT_TIMEOUT, &limit);
    mysql_options(connection, MYSQL_OPT_READ_TIMEOUT, &limit);
    mysql_options(connection, MYSQL_OPT_WRITE_TIMEOUT, &limit);
    return connection;
}

// One text of a one-value query, or "" when it failed or gave nothing.
std::string valueOf(MYSQL* connection, const char* query) {
    std::string value;
    if (mysql_query(connection, query) != 0) return value;
    MYSQL_RES* result = mysql_store_result(connection);
    if (result == nullptr) return value;
    MYSQL_ROW row = mysql_fetch_row(result);
    if (row != nullptr && row[0] != nullptr) value = row[0];
    mysql_free_result(result);
    return value;
}

// On a Galera node a read may run ahead of writes that other nodes have
// committed, this logger's own last row among them when it was stored
// through a node that has since failed; wsrep_sync_wait = 1 makes every
// read wait for them. A server without Galera has no wsrep_on (or has it
// off), and nothing is set.
bool readsSeeEveryCommit(MYSQL* connection) {
    if (valueOf(connection, "select @@wsrep_on") != "1") return true;
    return mysql_query(connection, "set session wsrep_sync_wait = 1") == 0;
}

}  // namespace

struct EV_LogWalk EV_LogConnect(const struct EV_LogServers& servers, size_t first, size_t count) {
    struct EV_LogWalk walk = {nullptr, 0, {}, false};
    const size_t hosts = servers.hosts.size();
    for (size_t tried = 0; tried < count && tried < hosts; ++tried) {
        const size_t index = (first + tried) % hosts;
        const struct EV_DbHost& server = servers.hosts[index];
        MYSQL* connection = newHandle();
        if (connection == nullptr) {
            walk.errors.push_back("mysql_init: out of memory");
            break;
        }
        const double started = EV_LogSteadySeconds();
        if (mysql_real_connect(connection, server.host.c_str(), servers.user.c_str(), servers.password.c_str(),
                               servers.database.c_str(), static_cast<unsigned int>(server.port), nullptr,
                               0) != nullptr &&
            readsSeeEveryCommit(connection)) {
            walk.connection = connection;
            walk.host = index;
            return walk;
        }
        walk.errors.push_back(mysql_error(connection));
        if (EV_LogRanOutOfTime(started)) walk.silent = true;
        mysql_close(connection);
    }
    return walk;
}

bool EV_LogConnectionBroken(MYSQL* connection) {
    const unsigned int error = mysql_errno(connection);
    // Every client-side error (2000 to 2999): the connection was lost, is
    // gone or ran out of time.
    if (error >= CR_MIN_ERROR && error <= CR_MAX_ERROR) return true;
    switch (error) {
        case ER_SERVER_SHUTDOWN:     // the server is going down
        case ER_CONNECTION_KILLED:   // an administrator ended the connection
        case ER_UNKNOWN_COM_ERROR:   // a Galera node outside the primary part ("WSREP has not yet prepared ...")
            return true;
        default:
            return false;
    }
}

namespace {

struct Column {
    std::string type;  // data_type: int, varchar, ...
    std::string shown; // column_type: int(11), varchar(8), ...
    unsigned long length = 0;
    int position = 0;
};

bool isText(const Column& column) { return column.type == "char" || column.type == "varchar"; }
bool isWholeNumber(const Column& column) { return column.type == "int" || column.type == "bigint"; }

}  // namespace

int EV_LogCheckTable(MYSQL* connection, const struct EV_LogTableNeeds& needs, struct EV_LogTableShape* shape,
                     std::string* error) {
    shape->keys = false;
    const std::string table = "s_log in database " + std::string(connection->db != nullptr ? connection->db : "");
    if (mysql_query(connection,
                    "select column_name, data_type, column_type, character_maximum_length, ordinal_position "
                    "from information_schema.columns where table_schema = database() and table_name = 's_log'") !=
        0) {
        *error = table + ": its columns cannot be read: " + mysql_error(connection);
        return 1;
    }
    std::map<std::string, Column> columns;
    if (MYSQL_RES* result = mysql_store_result(connection)) {
        while (MYSQL_ROW row = mysql_fetch_row(result)) {
            Column column;
            column.type = row[1] != nullptr ? row[1] : "";
            column.shown = row[2] != nullptr ? row[2] : "";
            column.length = row[3] != nullptr ? strtoul(row[3], nullptr, 10) : 0;
            column.position = row[4] != nullptr ? atoi(row[4]) : 0;
            columns[row[0] != nullptr ? row[0] : ""] = column;
        }
        mysql_free_result(result);
    }
    if (columns.empty()) {
        *error = table + " does not exist (or the user may not see it); db/schema.sql makes it";
        return 1;
    }

    // The eight signal columns, in their places: the newest row is read
    // with `select *` and its third column is the Safety letter.
    struct Need {
        const char* name;
        int position;          // 0: anywhere
        bool text;             // else a whole number
        unsigned long length;  // text: at least this many characters
    };
    std::vector<Need> need = {
        {"lg_ymd", 1, false, 0},    {"lg_hms", 2, false, 0},           {"lg_safety", 3, true, 1},
        {"lg_limit", 4, true, 8},   {"lg_command", 5, true, 1},        {"lg_permitcommand", 6, true, 1},
        {"lg_permitturnopen", 7, true, 1}, {"lg_motor", 8, true, 1},   {"id", 0, false, 0},
    };
    if (needs.nameLength > 0) need.push_back({"lg_elevator", 0, true, needs.nameLength});
    for (const Need& n : need) {
        const auto found = columns.find(n.name);
        const std::string what = n.text ? "text of up to " + std::to_string(n.length) + " characters"
                                        : std::string("a whole number");
        if (found == columns.end()) {
            *error = table + " has no column " + n.name + ", where the logger stores " + what +
                     "; db/schema.sql adds it";
            return 1;
        }
        const Column& column = found->second;
        if ((n.text && (!isText(column) || column.length < n.length)) || (!n.text && !isWholeNumber(column))) {
            *error = table + ": column " + n.name + " is " + column.shown + ", too small or of the wrong kind for " +
                     what + "; db/schema.sql makes the table as the logger needs it";
            return 1;
        }
        if (n.position != 0 && column.position != n.position) {
            *error = table + ": column " + n.name + " is column " + std::to_string(column.position) + ", not " +
                     std::to_string(n.position) + " (the logger reads the newest row by the columns' order)";
            return 1;
        }
    }

    // The run and the sequence number, with the unique key that makes a
    // repeated row a no-op.
    std::string keysFault;
    const auto run = columns.find("lg_run");
    const auto seq = columns.find("lg_seq");
    if (run == columns.end()) {
        keysFault = "has no column lg_run";
    } else if (!isText(run->second) || run->second.length < 16) {
        keysFault = "has column lg_run as " + run->second.shown + ", not text of at least 16 characters";
    } else if (seq == columns.end()) {
        keysFault = "has no column lg_seq";
    } else if (seq->second.type != "bigint") {
        keysFault = "has column lg_seq as " + seq->second.shown + ", not a BIGINT";
    } else if (valueOf(connection,
                       "select index_name from information_schema.statistics where table_schema = database() and "
                       "table_name = 's_log' and non_unique = 0 group by index_name having "
                       "group_concat(column_name order by seq_in_index) = 'lg_run,lg_seq'")
                   .empty()) {
        keysFault = "has no unique key on (lg_run, lg_seq)";
    }
    shape->keys = keysFault.empty();
    if (needs.keys && !shape->keys) {
        *error = table + " " + keysFault +
                 ", which a logger with a list of hosts needs so that no row is stored twice; db/schema.sql adds "
                 "them";
        return 1;
    }
    return 0;
}
