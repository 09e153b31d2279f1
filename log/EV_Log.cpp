// EV_Log: the database logger, task 45. One step: look up the Safety letter
// of the newest stored row, take a snapshot of the six signal files, store it
// as a new row, send the alert mail on a change from 'r' to 's', and end the
// task on the quit letter.
//
// A step never waits: it is a state machine (Stage) whose every move either
// goes on at once or starts a conversation with the server and returns, to
// be carried on by a later run when the server has answered (EV_LogLink).
// The snapshot is taken when the step falls due, so the rows keep their
// two-second beat however long the server takes.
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
// every packet) gives no error, only silence: every conversation has a time
// limit; after one runs out of it the logger tries the other servers of the
// list, and when none answers the following steps leave the database alone
// for a while (keeping their snapshots).
#include "log/EV_Log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "observe/EV_Diagnostics.h"
#include "config/EV_Settings.h"
#include "kernel/Panel.h"
#include "log/EV_LogLink.h"

void (*EV_LogClock)(int32_t* date, int32_t* time) = myDateTime;

namespace {
void (*moveWatch)(const char* text) = nullptr;
}  // namespace

void EV_LogWatchMoves(void (*watch)(const char* text)) { moveWatch = watch; }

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

// A snapshot every two seconds of kernel time.
const double kStepSeconds = 2.0;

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

// What one step has found and decided so far, and where it stands.
enum class Stage {
    Idle,                 // no step under way
    WaitingForStart,      // the start-up's connection and checks come first
    Connecting,           // connect first when there is no connection
    Reconnecting,         // a walk through the list; then `then`
    LookingForNewestRow,  // the newest-row query, when nothing is kept
    ReadingNewestRow,
    RetryingNewestRow,    // after a broken connection, once, on the new one
    Deciding,             // the mail, and the one-row insert
    Inserting,
    Keeping,              // a snapshot not stored is kept ...
    StoringKept,          // ... and everything kept goes in, in order
    StoringKeptCall,
    RetryingKept,         // after a broken connection, once, on the new one
    Ending,
};

struct Step {
    Stage stage = Stage::Idle;
    Stage then = Stage::Idle;   // where a walk through the list leads
    bool reconnected = false;   // the walk reached a server
    bool takesSnapshot = true;  // false: only stores what is kept (before the task ends)
    Snapshot snapshot{};
    bool resting = false;       // the database is left alone in this step
    bool silent = false;        // a server let a call of this step run out of time
    bool walked = false;        // the list was walked in this step (once at most)
    bool lastFailedSilent = false;
    std::string why;            // why this step's snapshot was not stored
    // This run's snapshot before this step's, as the step found it.
    bool hadOwn = false;
    char ownSafetyBefore = 0;
    bool ownStoredBefore = false;
    // The newest stored row.
    bool rowFound = false;
    bool rowOwn = true;
    std::string rowOwner;
    int rowSafety = 0;
    bool selectRetried = false;
    bool stored = false;        // this step's snapshot is stored
    bool ownKept = false;       // ... or went to the kept ones
    size_t before = 0;          // kept snapshots when their storing began
    bool lookingUp = false;     // the call under way asks whether a row in doubt went in
    size_t batch = 0;           // rows of the insert under way
    bool timedOut = false;
    bool storeRetried = false;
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
    std::vector<Snapshot> late;  // fell due while a step was under way, not yet kept
    uint64_t dropped;  // kept snapshots dropped because the queue was full
    bool hasOwn;       // this run has taken a snapshot ...
    char ownSafety;    // ... with this Safety letter
    bool ownStored;    // ... and stored it
    bool ownKeyed;     // ... with the run's key (else it is the row lastInsertId)
    unsigned long long lastInsertId;
    unsigned long long newestSeenId;  // the id of the newest row read in this step
    bool otherRunTold;

    // The machine.
    bool startingUp;     // the first connection and the table's check are under way
    bool checkingTable;
    struct EV_LogWalker walker;
    struct EV_LogTableCheck tableCheck;
    struct EV_LogCall call;  // the statement under way on the connection
    Step step;
    bool scheduled;      // nextDue is set
    double nextDue;      // kernel seconds at which the next snapshot falls due
    bool quit;           // a snapshot read the quit letter
    int mailsOwed;       // alert mails decided and not yet begun
    struct EV_MailDialogue* mail;  // the alert mail under way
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

// The statement of a logger without the run's key, one row: the plain
// insert of one snapshot. Its length, or -1 when it does not fit.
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

// The query that tells whether a snapshot sent without the key went in
// after all: a row of this elevator stored after the newest one this run
// knew of, with the same values.
std::string foundStoredQuery(struct EV_Log* lg, const Snapshot& s) {
    struct EV_LogState* state = lg->state;
    const std::vector<std::string> values = rowValues(lg, s);
    std::string query = "select id from s_log where id > " +
                        std::to_string(std::max(state->lastInsertId, state->newestSeenId));
    for (size_t i = 0; i < values.size(); ++i) query += std::string(" and ") + kRowColumns[i] + " = " + values[i];
    return query + " limit 1;";
}

// A move of the machine, for whoever watches (EV_LogWatchMoves).
void note(const std::string& text) {
    if (moveWatch != nullptr) moveWatch(text.c_str());
}

void dropConnection(struct EV_Log* lg) {
    struct EV_LogState* state = lg->state;
    if (state->call.connection == lg->connection) EV_LogCallAbandon(&state->call);
    if (lg->connection != nullptr) mysql_close(lg->connection);
    lg->connection = nullptr;
}

void startCall(struct EV_Log* lg, const std::string& statement, bool storeResult, const char* what) {
    EV_LogCallStart(&lg->state->call, lg->connection, statement, storeResult);
    note(std::string(what) + " sent");
}

// Connects again through the list, starting after the server that failed;
// that one is tried last, and not at all when it ran out of time (it would
// only cost the limit again). The walk's end leads to `then`.
void startReconnect(struct EV_Log* lg, bool failedSilent, Stage then) {
    struct EV_LogState* state = lg->state;
    dropConnection(lg);
    const size_t count = state->servers.hosts.size() - (failedSilent ? 1 : 0);
    EV_LogWalkStart(&state->walker, state->servers, state->host + 1, count);
    state->step.stage = Stage::Reconnecting;
    state->step.then = then;
    note("connecting again");
}

void endReconnect(struct EV_Log* lg) {
    struct EV_LogState* state = lg->state;
    Step& step = state->step;
    const struct EV_LogWalk& walk = state->walker.outcome;
    if (walk.silent) step.silent = true;
    step.reconnected = walk.connection != nullptr;
    if (!step.reconnected) {
        if (!walk.errors.empty()) step.why = walk.errors.back();
        note("no server answered");
    } else {
        lg->connection = walk.connection;
        state->walker.outcome.connection = nullptr;
        state->host = walk.host;
        const struct EV_DbHost& server = state->servers.hosts[walk.host];
        if (state->list) {
            EV_Diagnose("%sdatabase connection made again, to %s:%d", who(lg).c_str(), server.host.c_str(),
                        server.port);
        } else {
            EV_Diagnose("%sdatabase connection made again", who(lg).c_str());
        }
        note("connected to " + server.host + ":" + std::to_string(server.port));
    }
    step.stage = step.then;
}

// The signal files now, stamped with the local date and time, into the
// record's fields and a new snapshot; the run's own Safety letter moves on.
Snapshot takeSnapshot(struct EV_Log* lg) {
    struct EV_LogState* state = lg->state;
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
    if (lg->command == 'q') state->quit = true;
    note("snapshot taken");
    return snapshot;
}

// An alert mail is owed: it starts now, or after the one under way.
void oweMail(struct EV_Log* lg) {
    struct EV_LogState* state = lg->state;
    state->mailsOwed += 1;
    note("an emergency stop after normal running: the alert mail is owed");
}

// Carries the mail on, and starts an owed one when none is under way.
void goOnMailing(struct EV_Log* lg) {
    struct EV_LogState* state = lg->state;
    if (state->mail != nullptr && !EV_MailContinue(state->mail)) {
        state->mail = nullptr;
        note("mail dialogue ended");
    }
    if (state->mail == nullptr && state->mailsOwed > 0) {
        state->mailsOwed -= 1;
        note("mail dialogue begun");
        state->mail = EV_MailBegin(lg->elevator);
        if (!EV_MailContinue(state->mail)) {
            state->mail = nullptr;
            note("mail dialogue ended");
        }
    }
}

// A snapshot that falls due while the step before it is still under way:
// it waits, in its order, behind that step's own, and is compared with it.
void takeLateSnapshot(struct EV_Log* lg) {
    struct EV_LogState* state = lg->state;
    const char before = state->ownSafety;
    const Snapshot snapshot = takeSnapshot(lg);
    lg->lastSafety = static_cast<signed char>(before);
    if (lg->lastSafety == 'r' && snapshot.safety == 's') oweMail(lg);
    state->late.push_back(snapshot);
    EV_Diagnose("%ssnapshot kept for later %s: the database has not yet answered the step before it; %zu kept",
                who(lg).c_str(), describe(snapshot).c_str(), state->kept.size() + state->late.size());
}

void keepLateSnapshots(struct EV_Log* lg) {
    struct EV_LogState* state = lg->state;
    for (const Snapshot& s : state->late) keep(lg, s);
    state->late.clear();
}

void beginStep(struct EV_Log* lg, bool withSnapshot) {
    struct EV_LogState* state = lg->state;
    Step& step = state->step;
    step = Step();
    step.resting = lg->restUntil > EV_LogSteadySeconds();
    step.takesSnapshot = withSnapshot;
    step.stored = !withSnapshot;
    step.hadOwn = state->hasOwn;
    step.ownSafetyBefore = state->ownSafety;
    step.ownStoredBefore = state->ownStored;
    lg->lastSafety = 0;
    // Those that fell due while the step before was under way are older
    // than this one.
    keepLateSnapshots(lg);
    if (withSnapshot) step.snapshot = takeSnapshot(lg);
    step.stage = state->startingUp ? Stage::WaitingForStart : Stage::Connecting;
}

// The newest stored row of the select: its Safety letter, its id and its
// run, and whether it is this run's own.
void readNewestRow(struct EV_Log* lg, MYSQL_RES* result) {
    struct EV_LogState* state = lg->state;
    Step& step = state->step;
    lg->result = result;
    if (lg->result == nullptr) return;
    const unsigned int columns = mysql_num_fields(lg->result);
    const MYSQL_FIELD* fields = mysql_fetch_fields(lg->result);
    lg->row = mysql_fetch_row(lg->result);
    if (lg->row != nullptr) {
        step.rowFound = true;
        if (lg->row[kSafetyColumn] != nullptr) step.rowSafety = static_cast<signed char>(lg->row[kSafetyColumn][0]);
        std::string run;
        for (unsigned int c = 0; c < columns; ++c) {
            if (lg->row[c] == nullptr) continue;
            if (strcmp(fields[c].name, "id") == 0) state->newestSeenId = strtoull(lg->row[c], nullptr, 10);
            if (strcmp(fields[c].name, "lg_run") == 0) run = lg->row[c];
        }
        step.rowOwn = state->ownKeyed ? run == state->run : state->newestSeenId == state->lastInsertId;
        step.rowOwner = "seen in row " + std::to_string(state->newestSeenId) + (run.empty() ? "" : " of run " + run);
    }
    mysql_free_result(lg->result);
    lg->result = nullptr;
    lg->row = nullptr;  // it pointed into the freed result
}

// The next statement that stores kept snapshots, oldest first: a look-up
// for one whose outcome is unknown, else an insert. false when none is
// left.
bool startStoringKept(struct EV_Log* lg) {
    struct EV_LogState* state = lg->state;
    Step& step = state->step;
    if (state->kept.empty()) return false;
    const Snapshot& oldest = state->kept.front();
    if (oldest.maybeStored) {
        startCall(lg, foundStoredQuery(lg, oldest), true, "look-up of a row in doubt");
        step.lookingUp = true;
        return true;
    }
    step.lookingUp = false;
    step.batch = 1;
    if (state->keys) {
        // Up to a statement's worth of rows, none of them still in doubt.
        while (step.batch < state->kept.size() && step.batch < kRowsPerStatement &&
               !state->kept[step.batch].maybeStored) {
            ++step.batch;
        }
        const std::string statement = keyedInsert(lg, state->kept, step.batch);
        snprintf(lg->insertQuery, sizeof lg->insertQuery, "%s",
                 statement.size() < sizeof lg->insertQuery ? statement.c_str() : "");
        startCall(lg, statement, false, "insert of kept rows");
        return true;
    }
    // A table without the key: one row at a time, the plain statement.
    if (buildPlainInsert(lg, oldest) <= 0) return false;
    startCall(lg, lg->insertQuery, false, "insert of a kept row");
    return true;
}

// The end of one statement of startStoringKept. true when the storing goes
// on; false when it failed (`why`, `timedOut`).
bool endStoringKeptCall(struct EV_Log* lg) {
    struct EV_LogState* state = lg->state;
    Step& step = state->step;
    struct EV_LogCall& call = state->call;
    Snapshot& oldest = state->kept.front();
    if (step.lookingUp) {
        if (call.status != 0 || call.result == nullptr) {
            step.why = mysql_error(lg->connection);
            if (call.result != nullptr) mysql_free_result(call.result);
            call.result = nullptr;
            return false;
        }
        MYSQL_ROW row = mysql_fetch_row(call.result);
        const bool found = row != nullptr && row[0] != nullptr;
        if (found) state->lastInsertId = strtoull(row[0], nullptr, 10);
        mysql_free_result(call.result);
        call.result = nullptr;
        if (found) {
            state->kept.pop_front();
        } else {
            oldest.maybeStored = false;
        }
        return true;
    }
    if (call.status != 0) {
        if (!state->keys && EV_LogConnectionBroken(lg->connection)) oldest.maybeStored = true;
        step.why = mysql_error(lg->connection);
        step.timedOut = EV_LogRanOutOfTime(call.started);
        return false;
    }
    if (!state->keys) state->lastInsertId = mysql_insert_id(lg->connection);
    state->kept.erase(state->kept.begin(), state->kept.begin() + static_cast<long>(step.batch));
    state->ownKeyed = state->keys;
    note("kept rows stored");
    return true;
}

// Storing the kept snapshots failed: once the connection is tried again
// (when the list was not walked in this step yet), then the step ends.
void storingKeptFailed(struct EV_Log* lg) {
    Step& step = lg->state->step;
    const bool broken = lg->connection != nullptr && EV_LogConnectionBroken(lg->connection);
    if (step.storeRetried) {
        step.silent = step.silent || step.timedOut;
        if (broken) dropConnection(lg);
        step.stage = Stage::Ending;
        return;
    }
    if (!broken) {
        step.stage = Stage::Ending;
        return;
    }
    step.silent = step.silent || step.timedOut;
    dropConnection(lg);
    if (step.walked) {
        step.stage = Stage::Ending;
        return;
    }
    step.walked = true;
    startReconnect(lg, step.timedOut, Stage::RetryingKept);
}

// The step's last move: what the diagnostics file says, the rest after a
// silent server.
void endStep(struct EV_Log* lg) {
    struct EV_LogState* state = lg->state;
    Step& step = state->step;
    const bool allStored = state->kept.empty();
    if (step.ownKept) {
        step.stored = allStored;
        if (allStored && step.before > 1) {
            EV_Diagnose("%sstored the %zu snapshot%s kept while the database was away", who(lg).c_str(),
                        step.before - 1, step.before == 2 ? "" : "s");
        }
        if (!allStored) {
            if (step.resting) {
                step.why = "the database is left alone for " + std::to_string(EV_LogTimeLimits.restSeconds) +
                           " s after it stopped answering";
            } else if (step.silent && lg->connection == nullptr) {
                step.why = "the database did not answer within " + std::to_string(EV_LogTimeLimits.databaseSeconds) +
                           " s; it is left alone for " + std::to_string(EV_LogTimeLimits.restSeconds) + " s";
            }
            EV_Diagnose("%ssnapshot kept for later %s: %s; %zu kept", who(lg).c_str(),
                        describe(step.snapshot).c_str(), step.why.c_str(), state->kept.size());
        }
    } else if (allStored && step.before > 0) {
        EV_Diagnose("%sstored the %zu snapshot%s kept while the database was away", who(lg).c_str(), step.before,
                    step.before == 1 ? "" : "s");
    }
    if (step.takesSnapshot) state->ownStored = step.stored;
    if (step.silent && lg->connection == nullptr) {
        lg->restUntil = EV_LogSteadySeconds() + EV_LogTimeLimits.restSeconds;
    }
    note(step.stored ? "step done" : "step done, snapshot kept");
    step.stage = Stage::Idle;
}

// Waits until the start-up has connected and checked the table.
bool waitForStart(struct EV_Log* lg) {
    struct EV_LogState* state = lg->state;
    Step& step = state->step;
    if (state->startingUp) return false;
    step.stage = Stage::Connecting;
    return true;
}

// Connects first when there is no connection.
bool connectFirst(struct EV_Log* lg) {
    Step& step = lg->state->step;
    if (!step.resting && lg->connection == nullptr) {
        step.walked = true;
        startReconnect(lg, false, Stage::LookingForNewestRow);
    } else {
        step.stage = Stage::LookingForNewestRow;
    }
    return true;
}

// Carries on the walk through the host list; then the stage it leads to.
bool goOnReconnecting(struct EV_Log* lg) {
    struct EV_LogState* state = lg->state;
    if (!EV_LogWalkGoOn(&state->walker)) return false;
    endReconnect(lg);
    return true;
}

// The newest stored row, while nothing is kept (a
// kept snapshot is newer than every stored row).
bool askForNewestRow(struct EV_Log* lg) {
    struct EV_LogState* state = lg->state;
    Step& step = state->step;
    state->newestSeenId = 0;
    if (!step.resting && lg->connection != nullptr && state->kept.empty() && step.takesSnapshot) {
        char elevator[2 * sizeof lg->elevator + 1];
        escape(lg->connection, elevator, lg->elevator, static_cast<unsigned long>(strlen(lg->elevator)));
        if (!named(lg)) {
            snprintf(lg->selectQuery, sizeof lg->selectQuery, "%s", kNewestRowQuery);
        } else {
            snprintf(lg->selectQuery, sizeof lg->selectQuery, kNewestNamedRowQuery, elevator);
        }
        startCall(lg, lg->selectQuery, true, "newest-row query");
        step.stage = Stage::ReadingNewestRow;
    } else {
        step.stage = Stage::Deciding;
    }
    return true;
}

// The newest-row query's answer; a broken connection is walked again, once.
bool readNewestRowAnswer(struct EV_Log* lg) {
    struct EV_LogState* state = lg->state;
    Step& step = state->step;
    if (!EV_LogCallGoOn(&state->call)) return false;
    const bool failed = state->call.status != 0;
    const bool broken = failed && EV_LogConnectionBroken(lg->connection);
    if (failed && broken && !step.selectRetried) {
        step.lastFailedSilent = EV_LogRanOutOfTime(state->call.started);
        step.silent = step.silent || step.lastFailedSilent;
        step.walked = true;
        startReconnect(lg, step.lastFailedSilent, Stage::RetryingNewestRow);
        return true;
    }
    if (!failed) {
        readNewestRow(lg, state->call.result);
        state->call.result = nullptr;
    } else if (broken) {
        step.lastFailedSilent = EV_LogRanOutOfTime(state->call.started);
        step.silent = step.silent || step.lastFailedSilent;
        step.why = mysql_error(lg->connection);
        dropConnection(lg);
    }
    step.stage = Stage::Deciding;
    return true;
}

// The newest-row query again, on the connection the walk found.
bool retryNewestRow(struct EV_Log* lg) {
    Step& step = lg->state->step;
    if (step.reconnected) {
        step.selectRetried = true;
        startCall(lg, lg->selectQuery, true, "newest-row query");
        step.stage = Stage::ReadingNewestRow;
    } else {
        step.stage = Stage::Deciding;
    }
    return true;
}

// The snapshot this step's Safety letter is compared with: this
// run's previous one, stored or kept; before this run has one,
// the newest row.
bool decide(struct EV_Log* lg) {
    struct EV_LogState* state = lg->state;
    Step& step = state->step;
    if (step.hadOwn) {
        lg->lastSafety = static_cast<signed char>(step.ownSafetyBefore);
        if (step.rowFound && step.ownStoredBefore && !step.rowOwn) tellOtherRun(lg, step.rowOwner);
    } else if (step.rowFound) {
        lg->lastSafety = step.rowSafety;
    }
    if (step.takesSnapshot && lg->lastSafety == 'r' && step.snapshot.safety == 's') oweMail(lg);
    // One server, nothing kept: the one-row statement.
    if (step.takesSnapshot && !step.resting && lg->connection != nullptr && state->kept.empty() &&
        !state->list && buildPlainInsert(lg, step.snapshot) > 0) {
        startCall(lg, lg->insertQuery, false, "insert");
        step.stage = Stage::Inserting;
    } else {
        step.stage = Stage::Keeping;
    }
    return true;
}

// The one-row insert's answer.
bool finishInsert(struct EV_Log* lg) {
    struct EV_LogState* state = lg->state;
    Step& step = state->step;
    if (!EV_LogCallGoOn(&state->call)) return false;
    if (state->call.status == 0) {
        step.stored = true;
        state->lastInsertId = mysql_insert_id(lg->connection);
        state->ownKeyed = false;
        note("row stored");
    } else {
        step.why = mysql_error(lg->connection);
        if (EV_LogConnectionBroken(lg->connection)) {
            // The statement went out; whether it went in is unknown.
            step.snapshot.maybeStored = true;
            step.lastFailedSilent = EV_LogRanOutOfTime(state->call.started);
            step.silent = step.silent || step.lastFailedSilent;
            dropConnection(lg);
        }
    }
    step.stage = Stage::Keeping;
    return true;
}

// Otherwise it is kept, and everything kept goes in, in order,
// when a server takes it.
bool keepOrStore(struct EV_Log* lg) {
    struct EV_LogState* state = lg->state;
    Step& step = state->step;
    if (!step.stored) {
        keep(lg, step.snapshot);
        step.ownKept = true;
    }
    keepLateSnapshots(lg);
    if (state->kept.empty()) {
        step.stage = Stage::Ending;
    } else if (!step.resting && lg->connection == nullptr && !step.walked &&
               !(step.lastFailedSilent && state->servers.hosts.size() == 1)) {
        step.walked = true;
        startReconnect(lg, step.lastFailedSilent, Stage::StoringKept);
    } else {
        step.stage = Stage::StoringKept;
    }
    return true;
}

// The kept snapshots go in, the oldest first, while a server takes them.
bool storeKept(struct EV_Log* lg) {
    struct EV_LogState* state = lg->state;
    Step& step = state->step;
    step.before = state->kept.size();
    if (!step.resting && lg->connection != nullptr && startStoringKept(lg)) {
        step.stage = Stage::StoringKeptCall;
    } else {
        step.stage = Stage::Ending;
    }
    return true;
}

// One statement of the kept snapshots answered; the next one, if any.
bool goOnStoringKept(struct EV_Log* lg) {
    struct EV_LogState* state = lg->state;
    Step& step = state->step;
    if (!EV_LogCallGoOn(&state->call)) return false;
    if (!endStoringKeptCall(lg)) {
        storingKeptFailed(lg);
    } else if (!startStoringKept(lg)) {
        step.stage = Stage::Ending;
    }
    return true;
}

// The kept snapshots again, on the connection the walk found.
bool retryKept(struct EV_Log* lg) {
    Step& step = lg->state->step;
    if (step.reconnected) {
        step.storeRetried = true;
        step.stage = startStoringKept(lg) ? Stage::StoringKeptCall : Stage::Ending;
    } else {
        step.stage = Stage::Ending;
    }
    return true;
}

// The step is done.
bool endOfStep(struct EV_Log* lg) {
    endStep(lg);
    return true;
}

// One stage of the step, as far as it goes now: true when the step may go on
// at once (the stage moved on), false when it waits for a server's answer or
// has nothing to do.
bool stepOnce(struct EV_Log* lg) {
    switch (lg->state->step.stage) {
        case Stage::Idle:
            return false;
        case Stage::WaitingForStart:
            return waitForStart(lg);
        case Stage::Connecting:
            return connectFirst(lg);
        case Stage::Reconnecting:
            return goOnReconnecting(lg);
        case Stage::LookingForNewestRow:
            return askForNewestRow(lg);
        case Stage::ReadingNewestRow:
            return readNewestRowAnswer(lg);
        case Stage::RetryingNewestRow:
            return retryNewestRow(lg);
        case Stage::Deciding:
            return decide(lg);
        case Stage::Inserting:
            return finishInsert(lg);
        case Stage::Keeping:
            return keepOrStore(lg);
        case Stage::StoringKept:
            return storeKept(lg);
        case Stage::StoringKeptCall:
            return goOnStoringKept(lg);
        case Stage::RetryingKept:
            return retryKept(lg);
        case Stage::Ending:
            return endOfStep(lg);
    }
    return false;
}

// Carries the step on as far as the servers allow now. Each stage either
// moves to the next one at once or starts a conversation and waits in the
// stage that ends it.
void goOnStepping(struct EV_Log* lg) {
    while (stepOnce(lg)) {
    }
}

// ---------------------------------------------------------------------------
// Start-up: the first walk through the list, the table's check, the mail
// server's setting. Anything that cannot work ends the program with status
// 1, as a logger that cannot store or mail is no logger.

void failStart(struct EV_Log* lg, const std::string& message, FILE* stream) {
    fprintf(stream, "%s\n", message.c_str());
    fflush(stream);
    delete_EV_Log(lg);
    exit(1);
}

// true once the start-up has ended.
bool goOnStartingUp(struct EV_Log* lg) {
    struct EV_LogState* state = lg->state;
    if (!state->startingUp) return true;
    if (!state->checkingTable) {
        if (!EV_LogWalkGoOn(&state->walker)) return false;
        const struct EV_LogWalk& walk = state->walker.outcome;
        if (walk.connection == nullptr) {
            // Each server that did not answer is told, as a single server
            // is.
            for (const std::string& error : walk.errors) printf("%s\n", error.c_str());
            fflush(stdout);
            exit(1);
        }
        lg->connection = walk.connection;
        state->walker.outcome.connection = nullptr;
        state->host = walk.host;
        note("connected");
        // A table the logger cannot write to would lose every snapshot in
        // silence: it is told now, naming the column.
        const struct EV_LogTableNeeds needs = {strlen(lg->elevator), state->list};
        EV_LogTableCheckStart(&state->tableCheck, lg->connection, needs);
        state->checkingTable = true;
    }
    if (!EV_LogTableCheckGoOn(&state->tableCheck)) return false;
    if (state->tableCheck.verdict != 0) failStart(lg, state->tableCheck.error, stdout);
    state->keys = state->tableCheck.shape.keys;
    state->checkingTable = false;

    // The alarm needs its mail server as the log needs its database: a
    // setting that cannot work is told now, not at the first emergency stop.
    struct in_addr mailServer;
    std::string error;
    if (EV_MailServerAddress(EV_GetSettings(), &mailServer, &error) != 0) failStart(lg, error, stderr);
    state->startingUp = false;
    return true;
}

std::vector<struct EV_LogWaiting> waitingOf(const struct EV_Log* lg) {
    const struct EV_LogState* state = lg->state;
    std::vector<struct EV_LogWaiting> waiting;
    if (state->startingUp) {
        waiting.push_back(state->checkingTable ? EV_LogTableCheckWaiting(&state->tableCheck)
                                               : EV_LogWalkWaiting(&state->walker));
    }
    if (state->step.stage == Stage::Reconnecting) waiting.push_back(EV_LogWalkWaiting(&state->walker));
    waiting.push_back(EV_LogCallWaiting(&state->call));
    if (state->mail != nullptr) {
        struct EV_LogWaiting mail = {-1, 0, 0.0};
        EV_MailWaiting(state->mail, &mail.socket, &mail.events, &mail.deadline);
        waiting.push_back(mail);
    }
    return waiting;
}

bool underWay(const struct EV_Log* lg) {
    const struct EV_LogState* state = lg->state;
    return state->startingUp || state->step.stage != Stage::Idle || state->mail != nullptr ||
           state->mailsOwed > 0;
}

// Everything the logger has under way, carried on as far as it goes now;
// then, after the quit letter, the task's end once nothing is left to
// store or mail. true when the task was deleted (the record is gone then).
bool goOn(struct EV_Log* lg, Thread* task) {
    struct EV_LogState* state = lg->state;
    goOnStartingUp(lg);
    goOnStepping(lg);
    goOnMailing(lg);
    if (!state->quit || state->step.stage != Stage::Idle) return false;
    if (!state->late.empty()) {
        // The ones that fell due during the last step are stored first.
        beginStep(lg, false);
        goOnStepping(lg);
        if (state->step.stage != Stage::Idle) return false;
    }
    if (state->mail != nullptr || state->mailsOwed > 0) return false;
    delete_(task);
    return true;
}

}  // namespace

void EV_LogStart(struct EV_Log* lg) {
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

    state->startingUp = true;
    EV_LogWalkStart(&state->walker, state->servers, 0, state->servers.hosts.size());
    note("connecting");
    goOnStartingUp(lg);
}

void EV_Log(struct EV_Log* lg) {
    EV_LogStart(lg);
    while (!goOnStartingUp(lg)) EV_LogWaitForAny(waitingOf(lg));
}

void OnLogRun(struct EV_Log* lg, Thread* task) {
    struct EV_LogState* state = lg->state;
    const double now = getClock();
    // After the quit letter no new snapshot is taken: the task only ends
    // what is under way.
    if (!state->quit && (!state->scheduled || now >= state->nextDue)) {
        state->scheduled = true;
        state->nextDue = now + kStepSeconds;
        if (state->step.stage == Stage::Idle) {
            beginStep(lg, true);
        } else {
            takeLateSnapshot(lg);
        }
    }
    if (goOn(lg, task)) return;
    // Back soon while something is under way; else when the next step is due.
    const int untilDueMs = std::max(1, static_cast<int>(std::ceil((state->nextDue - now) * 1000.0)));
    nextRun(task, underWay(lg) ? std::min(kLogWaitMs, untilDueMs) : untilDueMs);
}

void OnLog(struct EV_Log* lg, Thread* task) {
    if (lg->state->step.stage == Stage::Idle) {
        beginStep(lg, true);
    } else {
        takeLateSnapshot(lg);
    }
    while (!goOn(lg, task) && underWay(lg)) EV_LogWaitForAny(waitingOf(lg));
}

void delete_EV_Log(struct EV_Log* lg) {
    struct EV_LogState* state = lg->state;
    if (state != nullptr) {
        keepLateSnapshots(lg);
        if (!state->kept.empty()) {
            const std::string text = who(lg) + std::to_string(state->kept.size()) +
                                     " kept snapshots were never stored: no database server took them before the "
                                     "logger ended";
            fprintf(stderr, "%s\n", text.c_str());
            EV_Diagnose("%s", text.c_str());
        }
        EV_LogCallAbandon(&state->call);
        if (state->checkingTable) EV_LogCallAbandon(&state->tableCheck.call);
        EV_LogWalkAbandon(&state->walker);
        if (state->mail != nullptr) EV_MailAbandon(state->mail);
    }
    if (lg->connection != nullptr) mysql_close(lg->connection);
    lg->connection = nullptr;
    delete state;
    lg->state = nullptr;
}

size_t EV_LogKept(const struct EV_Log* lg) {
    return lg->state != nullptr ? lg->state->kept.size() + lg->state->late.size() : 0;
}
