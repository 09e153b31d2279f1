// EV_LogLink: the logger's way to a database server. db_host may name one
// server or a list of them (the nodes of a Galera cluster, say); a
// connection is made to the first of the list that answers, and when it
// breaks the logger connects again through the list, starting after the
// server that failed. (The client library's own reconnection keeps to one
// server, and its own host list is not walked again on a reconnection, so
// the list is walked here.)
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

#include "ev/EV_Settings.h"

// Where the logger's database is, and who it is there.
struct EV_LogServers {
    std::vector<struct EV_DbHost> hosts;
    std::string user;
    std::string password;
    std::string database;
};

// The outcome of a walk through the list.
struct EV_LogWalk {
    MYSQL* connection;                // nullptr when no server answered
    size_t host;                      // the index of the server it reached
    std::vector<std::string> errors;  // one text for each server that failed
    bool silent;                      // a server let the connection attempt run out of time
};

// Tries `count` servers of the list, from index `first` on (around the end
// to the start), and stops at the first that answers. Every connection has
// the logger's options (the latin1 character set; the time limits of
// EV_LogTimeLimits for connecting, reading and writing) and, on a Galera
// node, reads that wait until the node has applied every write the cluster
// had committed before (wsrep_sync_wait), so this elevator's newest row is
// found from whichever node the connection reached.
struct EV_LogWalk EV_LogConnect(const struct EV_LogServers& servers, size_t first, size_t count);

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

// Checks table s_log of the connection's database. 0, or 1 with a message
// that names the column (or the key) at fault.
int EV_LogCheckTable(MYSQL* connection, const struct EV_LogTableNeeds& needs, struct EV_LogTableShape* shape,
                     std::string* error);

#endif
