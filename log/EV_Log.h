// EV_Log: task 45 (Linux build). Every 2000 ms it stores a snapshot of the
// six signal files, stamped with the local date and time, as one row of the
// table s_log; when the newest stored Safety letter was 'r' and the one read
// now is 's' (an emergency stop during normal running) it sends the alert
// mail.
//
// The task never waits. A step (look up the newest row, store the snapshot,
// mail on a stop) is a small state machine carried on over several runs of
// the task: each run looks at the sockets with a zero-timeout poll, does
// what the server's answer allows and returns, and while a step is under
// way the task comes back every kLogWaitMs of kernel time. The snapshot is
// taken when the step falls due; one that falls due while the step before
// is still under way (a slow or silent server) is kept and stored after it,
// in its order. The time limits are those of the client library, measured
// on the wall clock across the runs: a server that stops answering costs a
// kept snapshot (or, for the mail, ends the program), never a frozen
// elevator.
//
// Several elevators may share one table: a record made while the setting
// elevator_name is set keeps that name, stores it with every row (column
// lg_elevator) and compares only with its own rows. Unnamed, the statements
// never mention that column, so a table without it keeps working.
//
// No snapshot is lost while the database is away: a step that cannot store
// its snapshot keeps it in memory (up to EV_LogQueueBound snapshots, the
// oldest dropped past that), and the kept ones are stored in their order,
// before the new one, as soon as a server answers. db_host may list several
// servers (a Galera cluster's nodes); the logger then moves to the next one
// that answers. A row that may have to be sent again carries the run's id
// and the snapshot's number (lg_run, lg_seq) and goes in with INSERT IGNORE,
// so a repeat after an unknown outcome stores nothing twice. With one host
// and nothing failing, the statements are exactly those of a logger without
// these columns.
#ifndef LOG_EV_LOG_H
#define LOG_EV_LOG_H

#include <mysql.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ev/EV_File.h"
#include "kernel/Timer.h"
#include "log/EV_Mail.h"

struct EV_Settings;

// Each p* field is a companion pointer: it points at the field of the same
// name in this record (pLimit at limit's first letter), set when the record
// is made ready; the steps read and write that field through it.
struct EV_Log {
    MYSQL* connection;
    MYSQL_RES* result;
    MYSQL_ROW row;
    char selectQuery[512];  // room for an elevator name of 64 characters, escaped
    char insertQuery[512];
    int32_t ymd;
    int32_t hms;
    char safety;
    int lastSafety;
    char limit[9];
    char command;
    char permitCommand;
    char permitTurnOpen;
    char motor;
    char* pSafety;
    char* pLimit;
    char* pCommand;
    char* pPermitCommand;
    char* pPermitTurnOpen;
    char* pMotor;
    struct EV_File safetyFile;
    struct EV_File limitFile;
    struct EV_File commandFile;
    struct EV_File permitCommandFile;
    struct EV_File permitTurnOpenFile;
    struct EV_File motorFile;
    // The elevator_name in force when the record was made ("" unnamed).
    char elevator[65];
    // After a step in which the server did not answer in time, the steps
    // leave it alone until this moment (steady clock, seconds; 0: none).
    double restUntil;
    // What survives from step to step beyond the fields above: the list of
    // servers, the run, the kept snapshots (made by EV_Log, freed by
    // delete_EV_Log).
    struct EV_LogState* state;
};

// Takes the database, mail and elevator_name settings in force now: to run
// several loggers in one process, set the settings (EV_SetSettings) with
// each one's name before making its record. Ends the program with status 1
// when the database cannot be reached or the mail server is not set or
// cannot be found.
//
// Task 45 of the program: EV_LogStart in its Init begins connecting (the
// first runs carry the connection on); OnLogRun on every run does what is
// ready and sets the task's next run itself.
void EV_LogStart(struct EV_Log* lg);
void OnLogRun(struct EV_Log* lg, Thread* task);
// The same machine for a caller that may wait (the tests, a tool): EV_Log
// connects before it returns; OnLog is one whole step, the mail included,
// waiting for the servers between the machine's moves.
void EV_Log(struct EV_Log* lg);
void OnLog(struct EV_Log* lg, Thread* task);
void delete_EV_Log(struct EV_Log* lg);

// Tells `watch` every move of the machine as it is made ("newest-row query
// sent", "row stored", ...), for an observer that shows what each run of
// the task did (null: nobody is told).
void EV_LogWatchMoves(void (*watch)(const char* text));

// While a step or a mail is under way, task 45 runs again this many
// milliseconds of kernel time later to carry it on.
constexpr int kLogWaitMs = 10;

// Time limits, in seconds. The database: connecting (up to the server's
// greeting), and every read and every write of a statement; then how long
// the logger leaves a server alone that did not answer in time. Tests
// shorten them.
struct EV_LogLimits {
    unsigned databaseSeconds;
    unsigned restSeconds;
};
extern struct EV_LogLimits EV_LogTimeLimits;

// How many snapshots the record keeps now, not yet stored.
size_t EV_LogKept(const struct EV_Log* lg);

// How many snapshots the logger keeps while no server takes them: 1800,
// one hour of a snapshot every two seconds. Tests make it smaller.
extern size_t EV_LogQueueBound;

// The clock that stamps each snapshot (and the fallback mail body): date as
// YYYYMMDD, time as HHMMSS. myDateTime unless a test puts in a fixed one.
extern void (*EV_LogClock)(int32_t* date, int32_t* time);

#endif
