// EV_LogLink: the logger's way to a database server, without waiting.
//
// The logger is a task of a cooperative kernel: a run that waited for a
// server would hold up every other task (an emergency stop included). So
// every conversation with a server here is begun by one call and carried
// on by later ones, each of which looks at the socket with a zero-timeout
// poll, does what the server's answer allows and returns: the client
// library's non-blocking calls (mysql_real_connect_start / _cont,
// mysql_real_query_start / _cont, mysql_store_result_start / _cont). The
// library keeps its own time limits (EV_LogTimeLimits) across the calls: a
// silent server ends a conversation with the library's "lost connection"
// error after the limit, as a waiting call would.
//
// db_host may name one server or a list of them (the nodes of a Galera
// cluster, say); a connection is made to the first of the list that
// answers, and when it breaks the logger connects again through the list,
// starting after the server that failed. (The client library's own
// reconnection keeps to one server, and its own host list is not walked
// again on a reconnection, so the list is walked here.)
//
// It also checks, once at start, that the table has the columns the logger
// writes, each with room for what goes into it: a table of another shape
// would otherwise refuse every row in silence.
#ifndef LOG_EV_LOG_LINK_H
#define LOG_EV_LOG_LINK_H

#include <mysql.h>

#include <cstddef>
#include <string>
#include <vector>

#include "config/EV_Settings.h"

// Where the logger's database is, and who it is there.
struct EV_LogServers {
    std::vector<struct EV_DbHost> hosts;
    std::string user;
    std::string password;
    std::string database;
};

// What a conversation waits for: the socket, the poll events, and the
// steady-clock moment (EV_LogSteadySeconds) at which the library's time
// limit runs out (0: none). socket -1: it waits for nothing.
struct EV_LogWaiting {
    int socket;
    short events;
    double deadline;
};

// One statement on a connection, and its stored result when asked for.
struct EV_LogCall {
    MYSQL* connection;
    std::string statement;  // kept until the library has sent it
    bool storeResult;
    int phase;              // where the call stands (EV_LogLink.cpp)
    int waitingFor;         // the library's MYSQL_WAIT_* flags, 0 when not waiting
    double deadline;        // when the library's time limit runs out
    double started;         // steady seconds at the start (EV_LogRanOutOfTime)
    int status;             // once ended: 0 the statement went through, else it failed
    MYSQL_RES* result;      // once ended: the stored result, or nullptr
};

// Begins a statement; the call may end at once (EV_LogCallGoOn tells).
void EV_LogCallStart(struct EV_LogCall* call, MYSQL* connection, const std::string& statement, bool storeResult);
// Carries the call on as far as the server's answer allows now. true once
// it has ended: `status` and `result` (the caller frees it) are set.
bool EV_LogCallGoOn(struct EV_LogCall* call);
struct EV_LogWaiting EV_LogCallWaiting(const struct EV_LogCall* call);
// Ends a call under way at once (its connection is being dropped): the
// socket is cut, so the library's next step fails without waiting.
void EV_LogCallAbandon(struct EV_LogCall* call);

// The outcome of a walk through the list.
struct EV_LogWalk {
    MYSQL* connection;                // nullptr when no server answered
    size_t host;                      // the index of the server it reached
    std::vector<std::string> errors;  // one text for each server that failed
    bool silent;                      // a server let the connection attempt run out of time
};

// A walk through `count` servers of the list, from index `first` on
// (around the end to the start), that stops at the first that answers.
// Every connection has the logger's options (non-blocking; the latin1
// character set; the time limits of EV_LogTimeLimits for connecting,
// reading and writing) and, on a Galera node, reads that wait until the
// node has applied every write the cluster had committed before
// (wsrep_sync_wait), so this elevator's newest row is found from whichever
// node the connection reached. A connection whose two ends are the same
// address and port (a connect to a port in the system's ephemeral range
// where no server listens can meet itself) is a failure, never a server.
struct EV_LogWalker {
    const struct EV_LogServers* servers;
    size_t first;
    size_t count;
    size_t tried;           // servers given up so far
    int phase;              // where the walk stands (EV_LogLink.cpp)
    MYSQL* handle;          // the connection being made
    MYSQL* connected;       // mysql_real_connect's result
    int waitingFor;
    double deadline;
    double started;
    struct EV_LogCall call; // the Galera questions after connecting
    struct EV_LogWalk outcome;
};

void EV_LogWalkStart(struct EV_LogWalker* walker, const struct EV_LogServers& servers, size_t first, size_t count);
// Carries the walk on; true once it has ended (see `outcome`).
bool EV_LogWalkGoOn(struct EV_LogWalker* walker);
struct EV_LogWaiting EV_LogWalkWaiting(const struct EV_LogWalker* walker);
// Gives the walk up at once (the logger is ending): closes what it opened.
void EV_LogWalkAbandon(struct EV_LogWalker* walker);

// Whether a connected socket's local end is its remote end.
bool EV_LogSelfConnected(int socket);

// The steady clock, in seconds: for time limits, unmoved by changes of the
// wall clock.
double EV_LogSteadySeconds();

// Whether a call begun at `started` (EV_LogSteadySeconds) failed because the
// server said nothing: the library gives up exactly at the limit, so a call
// that failed after nearly that long ran out of time.
bool EV_LogRanOutOfTime(double started);

// Whether the error of the last call on `connection` leaves the connection
// useless: lost, gone, out of time, the server going down, a Galera node no
// longer in the cluster's primary part.
bool EV_LogConnectionBroken(MYSQL* connection);

// What the logger writes, to check the table against.
struct EV_LogTableNeeds {
    size_t nameLength;  // the elevator name (0: unnamed, lg_elevator is not written)
    bool keys;          // lg_run and lg_seq with their unique key are needed
};

// What the check found beyond the needs.
struct EV_LogTableShape {
    bool keys;  // lg_run and lg_seq with their unique key are there (and fit)
};

// The check of table s_log of the connection's database: two questions to
// the server (its columns, then, when lg_run and lg_seq fit, their key).
struct EV_LogTableCheck {
    MYSQL* connection;
    struct EV_LogTableNeeds needs;
    int phase;
    std::string keysFault;  // why the run's key is not usable ("" usable)
    struct EV_LogCall call;
    struct EV_LogTableShape shape;
    int verdict;            // once ended: 0 usable, 1 not (see `error`)
    std::string error;      // the message that names the column (or the key) at fault
};

void EV_LogTableCheckStart(struct EV_LogTableCheck* check, MYSQL* connection, const struct EV_LogTableNeeds& needs);
// true once it has ended: `verdict`, `error` and `shape` are set.
bool EV_LogTableCheckGoOn(struct EV_LogTableCheck* check);
struct EV_LogWaiting EV_LogTableCheckWaiting(const struct EV_LogTableCheck* check);

// Waits until one of the conversations can go on or its time runs out, for
// a caller that may wait (the logger's initialiser and whole step that the
// tests call). A socket of -1 is passed over.
void EV_LogWaitForAny(const std::vector<struct EV_LogWaiting>& waiting);

#endif
