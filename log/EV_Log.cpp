// EV_Log: the database logger, task 45. One step: look up the Safety letter
// of the newest stored row, take a snapshot of the six signal files, store it
// as a new row, send the alert mail on a change from 'r' to 's', and end the
// task on the quit letter.
//
// A snapshot that cannot be stored (no server answers, a statement fails) is
// kept in memory and stored, in its order and before the newer ones, as soon
// as a server takes rows again. Whether a stop is mailed is decided against
// the newest snapshot this run stored or kept, so a stop ordered while the
// database is away is mailed at once, and never twice: a row that comes
// back from the database late, from another node, or from another program
// under the same name cannot make an old 'r' look new.
//
// A server that stops answering (a stopped process, a network that drops
// every packet) gives no error, only silence: every call has a time limit;
// after a call runs out of it the logger tries the other servers of the list,
// and when none answers the following steps leave the database alone for a
// while (keeping their snapshots), so that the elevator runs on instead of
// standing still for the limit at every step.
#include "log/EV_Log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "ev/EV_Diagnostics.h"
#include "ev/EV_Settings.h"
#include "kernel/Panel.h"
#include "log/EV_LogLink.h"

void (*EV_LogClock)(int32_t* date, int32_t* time) = myDateTime;

// A statement of this logger takes about a millisecond on a local server
// and well under a second across a slow network, also while the server
// writes its log to a slow disk; 5 s is thousands of times the normal time.
// 30 s of rest keeps the elevator running more than 85 % of the time while a
// server stays silent.
struct EV_LogLimits EV_LogTimeLimits = {5, 30};

size_t EV_LogQueueBound = 1800;

namespace {

// The newest row is the one stored last (the auto-increment id), not the
// one with the latest local date and time: local time goes back at the end
// of summer time or when the clock is set back, and an older row would then
// look newer. The third column of the table is the Safety letter.
const char kNewestRowQuery[] = "select * from s_log order by id desc limit 1;";
const char kNewestNamedRowQuery[] = "select * from s_log where lg_elevator = '%s' order by id desc limit 1;";
const int kSafetyColumn = 2;

// Kept snapshots go in many rows to a statement: one round trip and one
// commit (on a cluster, one certification) for a hundred rows, so an hour
// of them is stored within a second or two.
const size_t kRowsPerStatement = 100;

// One snapshot as taken, unescaped (it is escaped for whichever connection
// stores it).
struct Snapshot {
    int32_t ymd;
    int32_t hms;
    char safety;
    char limit[9];
    char command;
    char permitCommand;
    char permitTurnOpen;
    char motor;
    uint64_t seq;
    // Sent once without the run's key and the outcome is unknown (the
    // connection broke after the statement went out): it may be stored.
    bool maybeStored;
};

}  // namespace

struct EV_LogState {
    struct EV_LogServers servers;
    size_t host;  // the index of the server of the connection (or the one that failed last)
    bool list;    // more than one server: every row carries the run's key
    bool keys;    // the table has lg_run and lg_seq with their unique key
    char run[17]; // this run's id: 16 hex digits
    uint64_t seq; // the number of the last snapshot taken
    std::deque<Snapshot> kept;
    uint64_t dropped;  // kept snapshots dropped because the queue was full
    bool hasOwn;       // this run has taken a snapshot ...
    char ownSafety;    // ... with this Safety letter
    bool ownStored;    // ... and stored it
    bool ownKeyed;     // ... with the run's key (else it is the row lastInsertId)
    unsigned long long lastInsertId;
    unsigned long long newestSeenId;  // the id of the newest row read in this step
    bool otherRunTold;
};

namespace {

// "elevator NAME: " before a diagnostics line of a named logger.
std::string who(const struct EV_Log* lg) {
    return lg->elevator[0] == '\0' ? std::string() : std::string("elevator ") + lg->elevator + ": ";
}

std::string describe(const Snapshot& s) {
    char text[160];
    snprintf(text, sizeof text,
             "(Safety %c, Limit %.8s, Command %c, PermitCommand %c, PermitTurnOpen %c, Motor %c)", s.safety,
             s.limit, s.command, s.permitCommand, s.permitTurnOpen, s.motor);
    return text;
}

// Quotes one value for the statement: the library escapes it for the
// connection, so any byte a signal file holds (a quote included) is stored
// as itself. `to` needs room for twice the length plus one.
void escape(MYSQL* connection, char* to, const char* from, unsigned long length) {
    mysql_real_escape_string(connection, to, from, length);
}

// A letter not yet read is zero: it is stored as an empty text rather than a
// NUL byte.
void escapeLetter(MYSQL* connection, char* to, char letter) {
    escape(connection, to, &letter, letter != '\0' ? 1 : 0);
}

// The snapshot's values escaped for the connection.
struct Escaped {
    char safety[3], command[3], permitCommand[3], permitTurnOpen[3], motor[3];
    char limit[2 * sizeof Snapshot::limit + 1];
    char elevator[2 * sizeof EV_Log::elevator + 1];
};

void escapeSnapshot(const struct EV_Log* lg, const Snapshot& s, Escaped* e) {
    escapeLetter(lg->connection, e->safety, s.safety);
    escape(lg->connection, e->limit, s.limit, static_cast<unsigned long>(strnlen(s.limit, sizeof s.limit)));
    escapeLetter(lg->connection, e->command, s.command);
    escapeLetter(lg->connection, e->permitCommand, s.permitCommand);
    escapeLetter(lg->connection, e->permitTurnOpen, s.permitTurnOpen);
    escapeLetter(lg->connection, e->motor, s.motor);
    escape(lg->connection, e->elevator, lg->elevator, static_cast<unsigned long>(strlen(lg->elevator)));
}

bool named(const struct EV_Log* lg) { return lg->elevator[0] != '\0'; }

// The columns of a row, in the order of rowValues; the last only for a
// named logger.
const char* const kRowColumns[] = {"lg_ymd", "lg_hms", "lg_safety", "lg_limit", "lg_command", "lg_permitcommand",
                                   "lg_permitturnopen", "lg_motor", "lg_elevator"};

size_t rowColumnCount(const struct EV_Log* lg) { return named(lg) ? 9 : 8; }

// "lg_ymd, lg_hms, ...": the columns a row of this logger fills.
std::string rowColumns(const struct EV_Log* lg) {
    std::string list;
    for (size_t i = 0; i < rowColumnCount(lg); ++i) list += std::string(i == 0 ? "" : ", ") + kRowColumns[i];
    return list;
}

// A snapshot's value for each column of rowColumns, as it stands in a
// statement: the date and time as numbers, the letters escaped for the
// connection and quoted.
std::vector<std::string> rowValues(const struct EV_Log* lg, const Snapshot& s) {
    Escaped e;
    escapeSnapshot(lg, s, &e);
    std::vector<std::string> values = {std::to_string(static_cast<long>(s.ymd)),
                                       std::to_string(static_cast<long>(s.hms))};
    for (const char* text : {e.safety, e.limit, e.command, e.permitCommand, e.permitTurnOpen, e.motor, e.elevator}) {
        values.push_back(std::string("'") + text + "'");
    }
    values.resize(rowColumnCount(lg));
    return values;
}

// "20260314, 90507, 'r', ...": the values of rowValues as a list.
std::string valueList(const std::vector<std::string>& values) {
    std::string list;
    for (size_t i = 0; i < values.size(); ++i) list += (i == 0 ? "" : ", ") + values[i];
    return list;
}

// The statement of a logger without the run's key, one row: the statement
// the logger has always sent. Its length, or -1 when it does not fit.
int buildPlainInsert(struct EV_Log* lg, const Snapshot& s) {
    const std::string statement =
        "insert into s_log (" + rowColumns(lg) + ") values (" + valueList(rowValues(lg, s)) + ");";
    const int length = snprintf(lg->insertQuery, sizeof lg->insertQuery, "%s", statement.c_str());
    // The longest statement fits with room to spare; a cut one is never sent.
    return length > 0 && length < static_cast<int>(sizeof lg->insertQuery) ? length : -1;
}

// Rows with the run's key: INSERT IGNORE, so that a row the server already
// has (an earlier try whose outcome was unknown) is passed over.
std::string keyedInsert(const struct EV_Log* lg, const std::deque<Snapshot>& kept, size_t count) {
    std::string statement = "insert ignore into s_log (" + rowColumns(lg) + ", lg_run, lg_seq) values ";
    for (size_t i = 0; i < count; ++i) {
        const Snapshot& s = kept[i];
        statement += std::string(i == 0 ? "" : ", ") + "(" + valueList(rowValues(lg, s)) + ", '" + lg->state->run +
                     "', " + std::to_string(static_cast<unsigned long long>(s.seq)) + ")";
    }
    return statement + ";";
}

// Whether a snapshot sent without the key went in after all: a row of this
// elevator stored after the newest one this run knew of, with the same
// values. 1 yes (its id in lastInsertId), 0 no, -1 the question failed.
int foundStored(struct EV_Log* lg, const Snapshot& s) {
    struct EV_LogState* state = lg->state;
    const std::vector<std::string> values = rowValues(lg, s);
    std::string query = "select id from s_log where id > " +
                        std::to_string(std::max(state->lastInsertId, state->newestSeenId));
    for (size_t i = 0; i < values.size(); ++i) query += std::string(" and ") + kRowColumns[i] + " = " + values[i];
    query += " limit 1;";
    if (mysql_query(lg->connection, query.c_str()) != 0) return -1;
    MYSQL_RES* result = mysql_store_result(lg->connection);
    if (result == nullptr) return -1;
    MYSQL_ROW row = mysql_fetch_row(result);
    const int found = row != nullptr && row[0] != nullptr ? 1 : 0;
    if (found) state->lastInsertId = strtoull(row[0], nullptr, 10);
    mysql_free_result(result);
    return found;
}

void dropConnection(struct EV_Log* lg) {
    if (lg->connection != nullptr) mysql_close(lg->connection);
    lg->connection = nullptr;
}

// Connects again through the list, starting after the server that failed;
// that one is tried last, and not at all when it ran out of time (it would
// only cost the limit again). True when a server answered.
bool connectAgain(struct EV_Log* lg, bool failedSilent, bool* silent, std::string* why) {
    struct EV_LogState* state = lg->state;
    dropConnection(lg);
    const size_t count = state->servers.hosts.size() - (failedSilent ? 1 : 0);
    struct EV_LogWalk walk = EV_LogConnect(state->servers, state->host + 1, count);
    if (walk.silent) *silent = true;
    if (walk.connection == nullptr) {
        if (!walk.errors.empty()) *why = walk.errors.back();
        return false;
    }
    lg->connection = walk.connection;
    state->host = walk.host;
    const struct EV_DbHost& server = state->servers.hosts[walk.host];
    if (state->list) {
        EV_Diagnose("%sdatabase connection made again, to %s:%d", who(lg).c_str(), server.host.c_str(), server.port);
    } else {
        EV_Diagnose("%sdatabase connection made again", who(lg).c_str());
    }
    return true;
}

// Keeps a snapshot that could not be stored; past the bound the oldest goes.
void keep(struct EV_Log* lg, const Snapshot& s) {
    struct EV_LogState* state = lg->state;
    state->kept.push_back(s);
    while (state->kept.size() > EV_LogQueueBound && !state->kept.empty()) {
        const Snapshot oldest = state->kept.front();
        state->kept.pop_front();
        ++state->dropped;
        EV_Diagnose("%sthe kept snapshots are %zu, the most there is room for: the oldest dropped %s; %llu dropped "
                    "in all",
                    who(lg).c_str(), EV_LogQueueBound, describe(oldest).c_str(),
                    static_cast<unsigned long long>(state->dropped));
    }
}

// Stores the kept snapshots in their order. True when all are stored; else
// the failure is in `why` (and `timedOut` tells that the server ran out of
// time) and the rest stay kept, in their order.
bool storeKept(struct EV_Log* lg, std::string* why, bool* timedOut) {
    struct EV_LogState* state = lg->state;
    while (!state->kept.empty()) {
        Snapshot& oldest = state->kept.front();
        if (oldest.maybeStored) {
            const int found = foundStored(lg, oldest);
            if (found < 0) {
                *why = mysql_error(lg->connection);
                return false;
            }
            if (found == 1) {
                state->kept.pop_front();
                continue;
            }
            oldest.maybeStored = false;
        }
        const double started = EV_LogSteadySeconds();
        size_t count = 1;
        bool ok = false;
        if (state->keys) {
            // Up to a statement's worth of rows, none of them still in doubt.
            while (count < state->kept.size() && count < kRowsPerStatement && !state->kept[count].maybeStored) ++count;
            const std::string statement = keyedInsert(lg, state->kept, count);
            snprintf(lg->insertQuery, sizeof lg->insertQuery, "%s",
                     statement.size() < sizeof lg->insertQuery ? statement.c_str() : "");
            ok = mysql_real_query(lg->connection, statement.c_str(), statement.size()) == 0;
        } else {
            // A table without the key: one row at a time, the statement as
            // always; one whose outcome is unknown is looked for first.
            ok = buildPlainInsert(lg, oldest) > 0 && mysql_query(lg->connection, lg->insertQuery) == 0;
            if (ok) state->lastInsertId = mysql_insert_id(lg->connection);
            if (!ok && EV_LogConnectionBroken(lg->connection)) oldest.maybeStored = true;
        }
        if (!ok) {
            *why = mysql_error(lg->connection);
            *timedOut = EV_LogRanOutOfTime(started);
            return false;
        }
        state->kept.erase(state->kept.begin(), state->kept.begin() + static_cast<long>(count));
        state->ownKeyed = state->keys;
    }
    return true;
}

// The run's id: random, so that two runs (of this program or of two
// programs under one name) never share one. The standard generator stays
// unseeded: the demonstration relies on its fixed sequence.
void makeRunId(char run[17]) {
    std::random_device source;
    const unsigned long long high = source(), low = source();
    snprintf(run, 17, "%08llx%08llx", high & 0xFFFFFFFFull, low & 0xFFFFFFFFull);
}

// Tells once that another program stores rows under this logger's name.
void tellOtherRun(struct EV_Log* lg, const std::string& other) {
    struct EV_LogState* state = lg->state;
    if (state->otherRunTold) return;
    state->otherRunTold = true;
    const std::string text =
        named(lg) ? "elevator_name " + std::string(lg->elevator) + ": another program stores rows under this name (" +
                        other + "); give every elevator a name of its own. Until then this one mails only on its "
                        "own snapshots."
                  : "another program stores rows in s_log (" + other + "), which an elevator without elevator_name "
                    "must have to itself; give every elevator a name of its own. Until then this one mails only on "
                    "its own snapshots.";
    fprintf(stderr, "%s\n", text.c_str());
    EV_Diagnose("%s", text.c_str());
}

}  // namespace

void EV_Log(struct EV_Log* lg) {
    lg->connection = nullptr;
    lg->result = nullptr;

    lg->pSafety = &lg->safety;
    lg->pLimit = lg->limit;
    lg->pCommand = &lg->command;
    lg->pPermitCommand = &lg->permitCommand;
    lg->pPermitTurnOpen = &lg->permitTurnOpen;
    lg->pMotor = &lg->motor;

    EV_File(&lg->safetyFile);
    EV_File(&lg->limitFile);
    EV_File(&lg->commandFile);
    EV_File(&lg->permitCommandFile);
    EV_File(&lg->permitTurnOpenFile);
    EV_File(&lg->motorFile);

    memset(lg->insertQuery, 0, sizeof lg->insertQuery);

    const struct EV_Settings& settings = EV_GetSettings();
    snprintf(lg->elevator, sizeof lg->elevator, "%s", settings.elevatorName.c_str());
    lg->restUntil = 0;

    lg->state = new EV_LogState();
    struct EV_LogState* state = lg->state;
    std::string listError;
    if (EV_ParseDbHosts(settings.dbHost, settings.dbPort, &state->servers.hosts, &listError) != 0) {
        printf("db_host %s\n", listError.c_str());
        fflush(stdout);
        exit(1);
    }
    state->servers.user = settings.dbUser;
    state->servers.password = settings.dbPassword;
    state->servers.database = settings.dbName;
    state->list = state->servers.hosts.size() > 1;
    makeRunId(state->run);

    // The first server that answers; each one that does not is told, as
    // the single server always was.
    struct EV_LogWalk walk = EV_LogConnect(state->servers, 0, state->servers.hosts.size());
    if (walk.connection == nullptr) {
        for (const std::string& error : walk.errors) printf("%s\n", error.c_str());
        fflush(stdout);
        exit(1);
    }
    lg->connection = walk.connection;
    state->host = walk.host;

    // A table the logger cannot write to would lose every snapshot in
    // silence: it is told now, naming the column.
    struct EV_LogTableNeeds needs = {strlen(lg->elevator), state->list};
    struct EV_LogTableShape shape;
    std::string error;
    if (EV_LogCheckTable(lg->connection, needs, &shape, &error) != 0) {
        printf("%s\n", error.c_str());
        fflush(stdout);
        delete_EV_Log(lg);
        exit(1);
    }
    state->keys = shape.keys;

    // The alarm needs its mail server as the log needs its database: a
    // setting that cannot work is told now, not at the first emergency stop.
    struct in_addr mailServer;
    if (EV_MailServerAddress(settings, &mailServer, &error) != 0) {
        fprintf(stderr, "%s\n", error.c_str());
        delete_EV_Log(lg);
        exit(1);
    }
}

void OnLog(struct EV_Log* lg, Thread* task) {
    struct EV_LogState* state = lg->state;
    lg->lastSafety = 0;

    const bool resting = lg->restUntil > EV_LogSteadySeconds();
    bool silent = false;   // a server let a call of this step run out of time
    bool walked = false;   // the list was walked in this step (once at most)
    bool lastFailedSilent = false;
    std::string why;       // why this step's snapshot was not stored

    if (!resting && lg->connection == nullptr) {
        walked = true;
        connectAgain(lg, false, &silent, &why);
    }

    // The newest stored row, as always, while nothing is kept (a kept
    // snapshot is newer than every stored row).
    bool rowFound = false;
    bool rowOwn = true;
    std::string rowOwner;
    int rowSafety = 0;
    state->newestSeenId = 0;
    if (!resting && lg->connection != nullptr && state->kept.empty()) {
        char elevator[2 * sizeof lg->elevator + 1];
        escape(lg->connection, elevator, lg->elevator, static_cast<unsigned long>(strlen(lg->elevator)));
        if (!named(lg)) {
            snprintf(lg->selectQuery, sizeof lg->selectQuery, "%s", kNewestRowQuery);
        } else {
            snprintf(lg->selectQuery, sizeof lg->selectQuery, kNewestNamedRowQuery, elevator);
        }
        double started = EV_LogSteadySeconds();
        int status = mysql_query(lg->connection, lg->selectQuery);
        if (status != 0 && EV_LogConnectionBroken(lg->connection)) {
            lastFailedSilent = EV_LogRanOutOfTime(started);
            silent = silent || lastFailedSilent;
            walked = true;
            if (connectAgain(lg, lastFailedSilent, &silent, &why)) {
                started = EV_LogSteadySeconds();
                status = mysql_query(lg->connection, lg->selectQuery);
            }
        }
        if (status == 0) {
            lg->result = mysql_use_result(lg->connection);
            if (lg->result != nullptr) {
                const unsigned int columns = mysql_num_fields(lg->result);
                const MYSQL_FIELD* fields = mysql_fetch_fields(lg->result);
                lg->row = mysql_fetch_row(lg->result);
                if (lg->row != nullptr) {
                    rowFound = true;
                    if (lg->row[kSafetyColumn] != nullptr) {
                        rowSafety = static_cast<signed char>(lg->row[kSafetyColumn][0]);
                    }
                    std::string run;
                    for (unsigned int c = 0; c < columns; ++c) {
                        if (lg->row[c] == nullptr) continue;
                        if (strcmp(fields[c].name, "id") == 0) state->newestSeenId = strtoull(lg->row[c], nullptr, 10);
                        if (strcmp(fields[c].name, "lg_run") == 0) run = lg->row[c];
                    }
                    rowOwn = state->ownKeyed ? run == state->run : state->newestSeenId == state->lastInsertId;
                    rowOwner = "seen in row " + std::to_string(state->newestSeenId) + (run.empty() ? "" : " of run " + run);
                }
                mysql_free_result(lg->result);
                lg->result = nullptr;
                lg->row = nullptr;  // it pointed into the freed result
            }
        } else if (lg->connection != nullptr && EV_LogConnectionBroken(lg->connection)) {
            lastFailedSilent = EV_LogRanOutOfTime(started);
            silent = silent || lastFailedSilent;
            why = mysql_error(lg->connection);
            dropConnection(lg);
        }
    }

    // The snapshot this step's Safety letter is compared with: this run's
    // previous one, stored or kept; before this run has one, the newest row.
    if (state->hasOwn) {
        lg->lastSafety = static_cast<signed char>(state->ownSafety);
        if (rowFound && state->ownStored && !rowOwn) tellOtherRun(lg, rowOwner);
    } else if (rowFound) {
        lg->lastSafety = rowSafety;
    }

    EV_LogClock(&lg->ymd, &lg->hms);

    Read(&lg->safetyFile, "Safety.txt", lg->pSafety);
    ReadString(&lg->limitFile, "Limit.txt", lg->pLimit, 9);
    Read(&lg->commandFile, "Command.txt", lg->pCommand);
    Read(&lg->permitCommandFile, "PermitCommand.txt", lg->pPermitCommand);
    Read(&lg->permitTurnOpenFile, "PermitTurnOpen.txt", lg->pPermitTurnOpen);
    Read(&lg->motorFile, "Motor.txt", lg->pMotor);

    Snapshot snapshot;
    memset(&snapshot, 0, sizeof snapshot);
    snapshot.ymd = lg->ymd;
    snapshot.hms = lg->hms;
    snapshot.safety = lg->safety;
    memcpy(snapshot.limit, lg->limit, sizeof snapshot.limit);
    snapshot.command = lg->command;
    snapshot.permitCommand = lg->permitCommand;
    snapshot.permitTurnOpen = lg->permitTurnOpen;
    snapshot.motor = lg->motor;
    snapshot.seq = ++state->seq;
    state->hasOwn = true;
    state->ownSafety = lg->safety;

    // One server, nothing kept: the one-row statement as always.
    bool stored = false;
    if (!resting && lg->connection != nullptr && state->kept.empty() && !state->list) {
        if (buildPlainInsert(lg, snapshot) > 0) {
            const double started = EV_LogSteadySeconds();
            if (mysql_query(lg->connection, lg->insertQuery) == 0) {
                stored = true;
                state->lastInsertId = mysql_insert_id(lg->connection);
                state->ownKeyed = false;
            } else {
                why = mysql_error(lg->connection);
                if (EV_LogConnectionBroken(lg->connection)) {
                    // The statement went out; whether it went in is unknown.
                    snapshot.maybeStored = true;
                    lastFailedSilent = EV_LogRanOutOfTime(started);
                    silent = silent || lastFailedSilent;
                    dropConnection(lg);
                }
            }
        }
    }

    // Otherwise it is kept, and everything kept goes in, in order, when a
    // server takes it.
    if (!stored) {
        keep(lg, snapshot);
        if (!resting && lg->connection == nullptr && !walked && !(lastFailedSilent && state->servers.hosts.size() == 1)) {
            walked = true;
            connectAgain(lg, lastFailedSilent, &silent, &why);
        }
        const size_t before = state->kept.size();
        bool timedOut = false;
        if (!resting && lg->connection != nullptr && !storeKept(lg, &why, &timedOut) &&
            EV_LogConnectionBroken(lg->connection)) {
            silent = silent || timedOut;
            dropConnection(lg);
            if (!walked) {
                walked = true;
                if (connectAgain(lg, timedOut, &silent, &why) && !storeKept(lg, &why, &timedOut)) {
                    silent = silent || timedOut;
                    if (EV_LogConnectionBroken(lg->connection)) dropConnection(lg);
                }
            }
        }
        stored = state->kept.empty();
        if (stored && before > 1) {
            EV_Diagnose("%sstored the %zu snapshot%s kept while the database was away", who(lg).c_str(), before - 1,
                        before == 2 ? "" : "s");
        }
        if (!stored) {
            if (resting) {
                why = "the database is left alone for " + std::to_string(EV_LogTimeLimits.restSeconds) +
                      " s after it stopped answering";
            } else if (silent && lg->connection == nullptr) {
                why = "the database did not answer within " + std::to_string(EV_LogTimeLimits.databaseSeconds) +
                      " s; it is left alone for " + std::to_string(EV_LogTimeLimits.restSeconds) + " s";
            }
            EV_Diagnose("%ssnapshot kept for later %s: %s; %zu kept", who(lg).c_str(), describe(snapshot).c_str(),
                        why.c_str(), state->kept.size());
        }
    }
    state->ownStored = stored;
    if (silent && lg->connection == nullptr) lg->restUntil = EV_LogSteadySeconds() + EV_LogTimeLimits.restSeconds;

    if (lg->lastSafety == 'r' && lg->safety == 's') emergency(lg->elevator);

    if (lg->command == 'q') delete_(task);
}

void delete_EV_Log(struct EV_Log* lg) {
    if (lg->state != nullptr && !lg->state->kept.empty()) {
        const std::string text = who(lg) + std::to_string(lg->state->kept.size()) +
                                 " kept snapshots were never stored: no database server took them before the "
                                 "logger ended";
        fprintf(stderr, "%s\n", text.c_str());
        EV_Diagnose("%s", text.c_str());
    }
    if (lg->connection != nullptr) mysql_close(lg->connection);
    lg->connection = nullptr;
    delete lg->state;
    lg->state = nullptr;
}

size_t EV_LogKept(const struct EV_Log* lg) { return lg->state != nullptr ? lg->state->kept.size() : 0; }
