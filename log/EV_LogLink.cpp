/*
 * Talks to the database servers without blocking, through the client library's start and continue
 * calls. Three machines are built on one another: a call runs one statement, a walk tries the
 * listed servers until one is reached and prepared, and a table check compares the columns and
 * unique key of s_log with what the logger needs. Each is set up by its start function and then
 * driven by repeated calls of its go-on function, which returns false while a socket has nothing
 * to offer and true once the machine has ended. The waiting functions report the socket, events
 * and deadline to wait for, so that a caller that may block can hand them to EV_LogWaitForAny. A
 * walk or call dropped early has to go through its abandon function, which first brings the
 * suspended library call to its end.
 */
#include "log/EV_LogLink.h"

#include <errmsg.h>
#include <mysqld_error.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include "log/EV_Log.h"

// Deadlines and elapsed times are measured on the steady clock, so setting the system's date or
// time neither cuts a wait short nor stretches it.
double EV_LogSteadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The factor 0.9 leaves a margin, so that a wait ending slightly short of the limit still counts.
// With databaseSeconds at 5, a failure after 4.5 s or more ran out of time, while a refusal after
// 0.1 s did not. The start must come from EV_LogSteadySeconds.
bool EV_LogRanOutOfTime(double started) {
    return EV_LogSteadySeconds() - started >= 0.9 * static_cast<double>(EV_LogTimeLimits.databaseSeconds);
}

namespace {

// Socket -1 marks the entry as empty; EV_LogWaitForAny skips such entries, so machines that have
// ended can be passed along with running ones.
const struct EV_LogWaiting kWaitingForNothing = {-1, 0, 0.0};

// The library's wait flags as poll events, and back.
short pollEvents(int waitingFor) {
    short events = 0;
    if ((waitingFor & MYSQL_WAIT_READ) != 0) events |= POLLIN;
    if ((waitingFor & MYSQL_WAIT_WRITE) != 0) events |= POLLOUT;
    if ((waitingFor & MYSQL_WAIT_EXCEPT) != 0) events |= POLLPRI;
    return events;
}

// Errors and hang-ups are reported by poll even when not asked for. Turning them into both read
// and write readiness resumes the library whichever of the two it waits for; returning 0 instead
// would leave the caller waiting until the deadline.
int waitFlags(short revents) {
    int flags = 0;
    if ((revents & POLLIN) != 0) flags |= MYSQL_WAIT_READ;
    if ((revents & POLLOUT) != 0) flags |= MYSQL_WAIT_WRITE;
    if ((revents & POLLPRI) != 0) flags |= MYSQL_WAIT_EXCEPT;
    // A closed or failed socket: the library's read or write will tell.
    if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) flags |= MYSQL_WAIT_READ | MYSQL_WAIT_WRITE;
    return flags;
}

// When the library's time limit for what it waits for runs out (0: none).
double deadlineOf(MYSQL* connection, int waitingFor) {
    if ((waitingFor & MYSQL_WAIT_TIMEOUT) == 0) return 0.0;
    return EV_LogSteadySeconds() + mysql_get_timeout_value_ms(connection) / 1000.0;
}

// What has happened of what the library waits for, looked at without
// waiting: the socket's events, or the time limit run out. 0: nothing yet.
int happenedNow(MYSQL* connection, int waitingFor, double deadline) {
    struct pollfd socketState = {static_cast<int>(mysql_get_socket(connection)), pollEvents(waitingFor), 0};
    int happened = 0;
    if (socketState.fd >= 0 && poll(&socketState, 1, 0) > 0) happened = waitFlags(socketState.revents);
    if (happened == 0 && (waitingFor & MYSQL_WAIT_TIMEOUT) != 0 && EV_LogSteadySeconds() >= deadline) {
        happened = MYSQL_WAIT_TIMEOUT;
    }
    return happened;
}

// A waitingFor of 0 means that the library call has finished, so there is nothing to poll for even
// though the connection is open.
struct EV_LogWaiting waitingOf(MYSQL* connection, int waitingFor, double deadline) {
    if (connection == nullptr || waitingFor == 0) return kWaitingForNothing;
    return {static_cast<int>(mysql_get_socket(connection)), pollEvents(waitingFor), deadline};
}

enum CallPhase { kCallEnded, kCallQuery, kCallStore };

}  // namespace

// Starts one statement on a connection that must have no other call under way. The call must stay
// at its address until it has ended, because the library works on the text held in it. Whether the
// statement succeeded is known once EV_LogCallGoOn returns true.
void EV_LogCallStart(struct EV_LogCall* call, MYSQL* connection, const std::string& statement, bool storeResult) {
    call->connection = connection;
    call->statement = statement;
    call->storeResult = storeResult;
    call->status = 0;
    // Clears what an earlier statement left here. The readers of a result free it without
    // resetting this pointer, so a stale value would be freed a second time by EV_LogCallAbandon.
    call->result = nullptr;
    call->started = EV_LogSteadySeconds();
    call->phase = kCallQuery;
    call->waitingFor = mysql_real_query_start(&call->status, connection, call->statement.data(),
                                              static_cast<unsigned long>(call->statement.size()));
    call->deadline = deadlineOf(connection, call->waitingFor);
}

// Goes through as many moves as the socket allows at once, and returns false at the first wait
// where nothing has happened. After true, a nonzero status means the statement failed. A failed
// fetch of the result shows differently: status stays 0 and result is null.
bool EV_LogCallGoOn(struct EV_LogCall* call) {
    for (;;) {
        if (call->phase == kCallEnded) return true;
        if (call->waitingFor != 0) {
            const int happened = happenedNow(call->connection, call->waitingFor, call->deadline);
            if (happened == 0) return false;
            // The continue call must belong to the start call that is suspended, and the phase
            // tells which one that is.
            call->waitingFor = call->phase == kCallQuery
                                   ? mysql_real_query_cont(&call->status, call->connection, happened)
                                   : mysql_store_result_cont(&call->result, call->connection, happened);
            call->deadline = deadlineOf(call->connection, call->waitingFor);
            // The library may need several waits for one call, for instance when an answer arrives
            // in pieces, so the socket is looked at again before the phase moves on.
            if (call->waitingFor != 0) continue;
        }
        // What the phase waited for is done.
        if (call->phase == kCallQuery && call->status == 0 && call->storeResult) {
            call->phase = kCallStore;
            call->waitingFor = mysql_store_result_start(&call->result, call->connection);
            call->deadline = deadlineOf(call->connection, call->waitingFor);
        } else {
            call->phase = kCallEnded;
        }
    }
}

struct EV_LogWaiting EV_LogCallWaiting(const struct EV_LogCall* call) {
    if (call->phase == kCallEnded) return kWaitingForNothing;
    return waitingOf(call->connection, call->waitingFor, call->deadline);
}

// ---------------------------------------------------------------------------
// The walk through the list.

namespace {

// Ends the socket of a conversation under way so that the library's next
// step fails at once: a reset (no lingering close, so no TIME-WAIT keeps
// the port), then a shut-down that the library's read sees as the end.
void cutSocket(MYSQL* connection) {
    const int socket = static_cast<int>(mysql_get_socket(connection));
    if (socket < 0) return;
    const struct linger reset = {1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    // The socket is shut down but not closed, because the descriptor still belongs to the library,
    // which closes it in mysql_close.
    shutdown(socket, SHUT_RDWR);
}

}  // namespace

// Ends a call at any point and frees a result nobody has taken. With the socket cut, the poll
// reports a hang-up at once and the library runs into its error path; the bound of 100 tries keeps
// this from looping without end. The connection is unusable afterwards and is left for the caller
// to close.
void EV_LogCallAbandon(struct EV_LogCall* call) {
    if (call->phase != kCallEnded) {
        cutSocket(call->connection);
        for (int tries = 0; tries < 100 && !EV_LogCallGoOn(call); ++tries) {
        }
    }
    if (call->result != nullptr) mysql_free_result(call->result);
    call->result = nullptr;
    call->phase = kCallEnded;
}

namespace {

// The usual path is next server, connecting, asking wsrep, ended, with the sync-wait phase put in
// for a Galera node. A server that is given up leads back to the next-server phase.
enum WalkPhase { kWalkNextServer, kWalkConnecting, kWalkAskingWsrep, kWalkSettingSyncWait, kWalkEnded };

// Returns a handle with its options set but not yet connected, or null when memory runs out. The
// options have to be set before the connect starts, and without the nonblocking one the start and
// continue calls cannot be used.
MYSQL* newHandle() {
    MYSQL* connection = mysql_init(nullptr);
    if (connection == nullptr) return nullptr;
    mysql_options(connection, MYSQL_OPT_NONBLOCK, nullptr);
    // Signal files may hold any byte (an empty one reads as 0xFF); a
    // single-byte character set stores each of them as it is.
    mysql_options(connection, MYSQL_SET_CHARSET_NAME, "latin1");
    // A server that has stopped answering ends the conversation: the
    // connection (to the server's greeting), every read and every write.
    const unsigned int limit = EV_LogTimeLimits.databaseSeconds;
    mysql_options(connection, MYSQL_OPT_CONNECT_TIMEOUT, &limit);
    mysql_options(connection, MYSQL_OPT_READ_TIMEOUT, &limit);
    mysql_options(connection, MYSQL_OPT_WRITE_TIMEOUT, &limit);
    return connection;
}

// The first value of a stored result, or "" when there is none.
std::string firstValue(MYSQL_RES* result) {
    std::string value;
    if (result == nullptr) return value;
    MYSQL_ROW row = mysql_fetch_row(result);
    if (row != nullptr && row[0] != nullptr) value = row[0];
    mysql_free_result(result);
    return value;
}

// Lets the library end the connect it is in (after cutSocket it fails at
// once), so that the handle is closed with no call suspended in it.
void endConnect(struct EV_LogWalker* walker) {
    // Passing all three flags resumes the connect whatever it was waiting for, and the bound stops
    // the loop if it keeps asking for more.
    for (int tries = 0; walker->waitingFor != 0 && tries < 100; ++tries) {
        walker->waitingFor = mysql_real_connect_cont(&walker->connected, walker->handle,
                                                     MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_TIMEOUT);
    }
}

// Closes the handle and moves on to the next server. The error text must already be a string of
// its own, as it is here by the conversion to std::string, since closing the handle destroys the
// library's buffer. The time is counted from the start of the connect and includes the wsrep
// statements, so a server that connects quickly and then falls silent is marked as silent too.
void giveServerUp(struct EV_LogWalker* walker, const std::string& error) {
    walker->outcome.errors.push_back(error);
    if (EV_LogRanOutOfTime(walker->started)) walker->outcome.silent = true;
    mysql_close(walker->handle);
    walker->handle = nullptr;
    walker->tried += 1;
    walker->phase = kWalkNextServer;
}

// Hands the open connection over to the outcome. Clearing the handle leaves it with one owner, so
// EV_LogWalkAbandon closes it once. The host is an index into the list: with 3 hosts, first 2 and
// tried 1, it is (2 + 1) % 3 = 0.
void reachServer(struct EV_LogWalker* walker) {
    walker->outcome.connection = walker->handle;
    walker->outcome.host = (walker->first + walker->tried) % walker->servers->hosts.size();
    walker->handle = nullptr;
    walker->phase = kWalkEnded;
}

std::string selfConnectedText(const struct EV_DbHost& server) {
    return "Can't connect to server on '" + server.host + "' (port " + std::to_string(server.port) +
           " met itself: no server listens there, and the port lies in the system's range of local ports)";
}

// One step of the connect; false while it waits.
bool goOnConnecting(struct EV_LogWalker* walker, const struct EV_DbHost& server) {
    bool metItself = false;
    while (walker->waitingFor != 0) {
        // Looked at before every wait, because a socket connected to itself would otherwise sit
        // waiting for a greeting until the connect limit ran out. As long as the socket has no
        // remote end, the test is false and the connect goes on.
        if (EV_LogSelfConnected(static_cast<int>(mysql_get_socket(walker->handle)))) {
            metItself = true;
            cutSocket(walker->handle);
            endConnect(walker);
            break;
        }
        const int happened = happenedNow(walker->handle, walker->waitingFor, walker->deadline);
        if (happened == 0) return false;
        walker->waitingFor = mysql_real_connect_cont(&walker->connected, walker->handle, happened);
        walker->deadline = deadlineOf(walker->handle, walker->waitingFor);
    }
    if (metItself) {
        giveServerUp(walker, selfConnectedText(server));
    } else if (walker->connected == nullptr) {
        giveServerUp(walker, mysql_error(walker->handle));
    } else {
        // On a Galera node, reads are to see every commit; a server without
        // Galera has no wsrep_on (or has it off), and nothing is set.
        EV_LogCallStart(&walker->call, walker->handle, "select @@wsrep_on", true);
        walker->phase = kWalkAskingWsrep;
    }
    return true;
}

}  // namespace

// Begins a walk of at most `count` servers from index `first`. The list is kept by pointer, so it
// must outlive the walk and stay unchanged. Limiting the count to the list's size means no entry
// is tried twice, and an empty list ends the walk at once. Nothing from an earlier walk is closed
// here: its connection must have been taken over or abandoned before.
void EV_LogWalkStart(struct EV_LogWalker* walker, const struct EV_LogServers& servers, size_t first, size_t count) {
    walker->servers = &servers;
    walker->first = first;
    walker->count = std::min(count, servers.hosts.size());
    walker->tried = 0;
    walker->phase = kWalkNextServer;
    walker->handle = nullptr;
    walker->connected = nullptr;
    walker->waitingFor = 0;
    walker->outcome = {nullptr, 0, {}, false};
}

// Returns true when the walk has ended, with or without success: outcome.connection is null when
// no server was reached, and outcome.errors then holds one text per failed attempt. Within one
// call it can pass several servers, for instance when the first ones refuse immediately.
bool EV_LogWalkGoOn(struct EV_LogWalker* walker) {
    const std::vector<struct EV_DbHost>& hosts = walker->servers->hosts;
    for (;;) {
        switch (walker->phase) {
            case kWalkNextServer: {
                if (walker->tried >= walker->count) {
                    walker->phase = kWalkEnded;
                    break;
                }
                walker->handle = newHandle();
                // Lack of memory is no fault of one server, so the whole walk ends instead of
                // going on to the next.
                if (walker->handle == nullptr) {
                    walker->outcome.errors.push_back("mysql_init: out of memory");
                    walker->phase = kWalkEnded;
                    break;
                }
                // The list is taken as a ring: with 3 hosts and first 1, the order is 1, 2, 0.
                const struct EV_DbHost& server = hosts[(walker->first + walker->tried) % hosts.size()];
                // Set anew for each server, so that time lost on one does not make the next one
                // count as silent.
                walker->started = EV_LogSteadySeconds();
                walker->connected = nullptr;
                walker->waitingFor = mysql_real_connect_start(
                    &walker->connected, walker->handle, server.host.c_str(), walker->servers->user.c_str(),
                    walker->servers->password.c_str(), walker->servers->database.c_str(),
                    static_cast<unsigned int>(server.port), nullptr, 0);
                walker->deadline = deadlineOf(walker->handle, walker->waitingFor);
                walker->phase = kWalkConnecting;
                break;
            }
            case kWalkConnecting:
                if (!goOnConnecting(walker, hosts[(walker->first + walker->tried) % hosts.size()])) return false;
                break;
            case kWalkAskingWsrep:
                if (!EV_LogCallGoOn(&walker->call)) return false;
                // A server that does not know the variable fails the query, which yields "", and
                // one with Galera switched off answers "0". Both are ready as they are.
                if (firstValue(walker->call.result) != "1") {
                    reachServer(walker);
                } else {
                    EV_LogCallStart(&walker->call, walker->handle, "set session wsrep_sync_wait = 1", false);
                    walker->phase = kWalkSettingSyncWait;
                }
                break;
            case kWalkSettingSyncWait:
                if (!EV_LogCallGoOn(&walker->call)) return false;
                if (walker->call.status == 0) {
                    reachServer(walker);
                } else {
                    // Without the setting, this node could answer the newest-row query from a
                    // state that lags behind the cluster, so it is passed over.
                    giveServerUp(walker, mysql_error(walker->handle));
                }
                break;
            case kWalkEnded:
            default:
                return true;
        }
    }
}

struct EV_LogWaiting EV_LogWalkWaiting(const struct EV_LogWalker* walker) {
    switch (walker->phase) {
        case kWalkConnecting:
            return waitingOf(walker->handle, walker->waitingFor, walker->deadline);
        case kWalkAskingWsrep:
        case kWalkSettingSyncWait:
            return EV_LogCallWaiting(&walker->call);
        default:
            return kWaitingForNothing;
    }
}

// Ends the walk from any phase. The order matters: the socket is cut, the suspended library call
// is run to its end, and then the handle is closed. A connection already reached is closed as
// well, so a caller that keeps it must take it out of the outcome first.
void EV_LogWalkAbandon(struct EV_LogWalker* walker) {
    if (walker->handle != nullptr) {
        cutSocket(walker->handle);
        if (walker->phase == kWalkConnecting) {
            endConnect(walker);
        } else if (walker->phase == kWalkAskingWsrep || walker->phase == kWalkSettingSyncWait) {
            EV_LogCallAbandon(&walker->call);
        }
        mysql_close(walker->handle);
        walker->handle = nullptr;
    }
    if (walker->outcome.connection != nullptr) mysql_close(walker->outcome.connection);
    walker->outcome.connection = nullptr;
    walker->phase = kWalkEnded;
}

// Detects a TCP socket joined to itself. When a program connects to a port on its own machine
// where nobody listens, say 40000, the system may pick 40000 as the local port too, and the
// connect then succeeds with both ends the same. Equal address and equal port at both ends are the
// sign of it.
bool EV_LogSelfConnected(int socket) {
    if (socket < 0) return false;
    struct sockaddr_storage local;
    struct sockaddr_storage remote;
    socklen_t localLength = sizeof local;
    socklen_t remoteLength = sizeof remote;
    memset(&local, 0, sizeof local);
    memset(&remote, 0, sizeof remote);
    if (getsockname(socket, reinterpret_cast<struct sockaddr*>(&local), &localLength) != 0) return false;
    // Not connected (yet): no remote end.
    if (getpeername(socket, reinterpret_cast<struct sockaddr*>(&remote), &remoteLength) != 0) return false;
    if (local.ss_family != remote.ss_family || localLength != remoteLength) return false;
    if (local.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const struct sockaddr_in*>(&local);
        const auto* b = reinterpret_cast<const struct sockaddr_in*>(&remote);
        return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
    }
    if (local.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const struct sockaddr_in6*>(&local);
        const auto* b = reinterpret_cast<const struct sockaddr_in6*>(&remote);
        return a->sin6_port == b->sin6_port && memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
    }
    return false;
}

// Tells a lost connection from a statement the server merely refused: after a refusal, such as an
// unknown column, the connection can still be used. It reads the error of the handle's latest
// call, so it must be asked before anything else is done on that connection.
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

// Blocks until one of the sockets has an event or the earliest deadline is reached. It does not
// pass on what happened, since the go-on functions poll for themselves. Entries without a socket
// are skipped, and if none is left it returns at once.
void EV_LogWaitForAny(const std::vector<struct EV_LogWaiting>& waiting) {
    std::vector<struct pollfd> sockets;
    double deadline = 0.0;
    for (const struct EV_LogWaiting& w : waiting) {
        if (w.socket < 0) continue;
        sockets.push_back({w.socket, w.events, 0});
        if (w.deadline > 0.0 && (deadline == 0.0 || w.deadline < deadline)) deadline = w.deadline;
    }
    if (sockets.empty()) return;
    // Without a deadline, poll waits without limit. With one, the rest is rounded up: 0.4 ms left
    // becomes 1 ms, where 0 would make the caller spin until the deadline. A deadline already past
    // gives 0.
    int timeoutMs = -1;
    if (deadline > 0.0) {
        timeoutMs = static_cast<int>(std::ceil(std::max(0.0, deadline - EV_LogSteadySeconds()) * 1000.0));
    }
    poll(sockets.data(), sockets.size(), timeoutMs);
}

// ---------------------------------------------------------------------------
// The table's shape.

namespace {

enum CheckPhase { kCheckColumns, kCheckKey, kCheckEnded };

struct Column {
    std::string type;  // data_type: int, varchar, ...
    std::string shown; // column_type: int(11), varchar(8), ...
    // Stays 0 for columns that are not text, for which the server reports no character length.
    unsigned long length = 0;
    // Counted from 1, as ordinal_position is, which leaves 0 free to mean "anywhere" among the
    // needs.
    int position = 0;
};

bool isText(const Column& column) { return column.type == "char" || column.type == "varchar"; }
// Smaller integer types are refused: a date such as 20240131 exceeds even an unsigned mediumint,
// which ends at 16777215.
bool isWholeNumber(const Column& column) { return column.type == "int" || column.type == "bigint"; }

std::string tableName(MYSQL* connection) {
    // The database name can be null when none is selected, and a std::string must not be built
    // from null.
    return "s_log in database " + std::string(connection->db != nullptr ? connection->db : "");
}

// Reads the rows in the order in which EV_LogTableCheckStart selects the fields, so the two must
// be changed together. It frees the result. A null result gives an empty map. The names are
// compared with regard to case in the later look-ups.
std::map<std::string, Column> columnsOf(MYSQL_RES* result) {
    std::map<std::string, Column> columns;
    if (result == nullptr) return columns;
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
        Column column;
        column.type = row[1] != nullptr ? row[1] : "";
        column.shown = row[2] != nullptr ? row[2] : "";
        column.length = row[3] != nullptr ? strtoul(row[3], nullptr, 10) : 0;
        column.position = row[4] != nullptr ? atoi(row[4]) : 0;
        columns[row[0] != nullptr ? row[0] : ""] = column;
    }
    mysql_free_result(result);
    return columns;
}

// The columns the logger writes, each in its place and with room for its
// value. "" when they are all there, else the message naming the first
// that is not.
std::string signalColumnsFault(const std::string& table, const std::map<std::string, Column>& columns,
                               const struct EV_LogTableNeeds& needs) {
    if (columns.empty()) return table + " does not exist (or the user may not see it); db/schema.sql makes it";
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
    // A logger without a name has a nameLength of 0 and accepts a table that lacks this column.
    if (needs.nameLength > 0) need.push_back({"lg_elevator", 0, true, needs.nameLength});
    for (const Need& n : need) {
        const auto found = columns.find(n.name);
        const std::string what = n.text ? "text of up to " + std::to_string(n.length) + " characters"
                                        : std::string("a whole number");
        if (found == columns.end()) {
            return table + " has no column " + n.name + ", where the logger stores " + what +
                   "; db/schema.sql adds it";
        }
        const Column& column = found->second;
        // Larger columns pass, smaller ones do not: lg_limit as varchar(4) is refused, since 4 is
        // less than the 8 needed, while varchar(20) is accepted.
        if ((n.text && (!isText(column) || column.length < n.length)) || (!n.text && !isWholeNumber(column))) {
            return table + ": column " + n.name + " is " + column.shown + ", too small or of the wrong kind for " +
                   what + "; db/schema.sql makes the table as the logger needs it";
        }
        if (n.position != 0 && column.position != n.position) {
            return table + ": column " + n.name + " is column " + std::to_string(column.position) + ", not " +
                   std::to_string(n.position) + " (the logger reads the newest row by the columns' order)";
        }
    }
    return "";
}

// What keeps lg_run and lg_seq from being the run's key, as far as the
// columns tell ("" nothing: their unique key is still to be looked for).
std::string keyColumnsFault(const std::map<std::string, Column>& columns) {
    const auto run = columns.find("lg_run");
    const auto seq = columns.find("lg_seq");
    if (run == columns.end()) return "has no column lg_run";
    if (!isText(run->second) || run->second.length < 16) {
        return "has column lg_run as " + run->second.shown + ", not text of at least 16 characters";
    }
    if (seq == columns.end()) return "has no column lg_seq";
    if (seq->second.type != "bigint") return "has column lg_seq as " + seq->second.shown + ", not a BIGINT";
    return "";
}

void endCheck(struct EV_LogTableCheck* check, int verdict, const std::string& error) {
    check->verdict = verdict;
    check->error = error;
    check->phase = kCheckEnded;
}

// The run and the sequence number, with the unique key that makes a
// repeated row a no-op: needed only by a logger with a list of hosts.
void endWithKeys(struct EV_LogTableCheck* check) {
    check->shape.keys = check->keysFault.empty();
    if (check->needs.keys && !check->shape.keys) {
        endCheck(check, 1,
                 tableName(check->connection) + " " + check->keysFault +
                     ", which a logger with a list of hosts needs so that no row is stored twice; db/schema.sql "
                     "adds them");
    } else {
        endCheck(check, 0, "");
    }
}

}  // namespace

// Resets everything an earlier check may have left and sends the first query. The connection must
// be idle and stay free for the check until it has ended, because the check runs up to two
// statements on it.
void EV_LogTableCheckStart(struct EV_LogTableCheck* check, MYSQL* connection, const struct EV_LogTableNeeds& needs) {
    check->connection = connection;
    check->needs = needs;
    check->shape.keys = false;
    check->keysFault.clear();
    check->verdict = 0;
    check->error.clear();
    check->phase = kCheckColumns;
    EV_LogCallStart(&check->call, connection,
                    "select column_name, data_type, column_type, character_maximum_length, ordinal_position "
                    "from information_schema.columns where table_schema = database() and table_name = 's_log'",
                    true);
}

// Returns true when the check has ended: verdict 0 means the table will do, 1 that it will not,
// with the reason in error. The signal columns are judged first, then the two key columns, and the
// unique key is queried only if both of these are in order.
bool EV_LogTableCheckGoOn(struct EV_LogTableCheck* check) {
    for (;;) {
        switch (check->phase) {
            case kCheckColumns: {
                if (!EV_LogCallGoOn(&check->call)) return false;
                const std::string table = tableName(check->connection);
                if (check->call.status != 0) {
                    endCheck(check, 1, table + ": its columns cannot be read: " + mysql_error(check->connection));
                    break;
                }
                const std::map<std::string, Column> columns = columnsOf(check->call.result);
                const std::string fault = signalColumnsFault(table, columns, check->needs);
                if (!fault.empty()) {
                    endCheck(check, 1, fault);
                    break;
                }
                check->keysFault = keyColumnsFault(columns);
                if (!check->keysFault.empty()) {
                    endWithKeys(check);
                    break;
                }
                // The list must match in full and in order. A unique key on (lg_seq, lg_run), on
                // lg_run alone or on these two plus a third column does not count; with a third
                // column, two rows with the same run and number could both be stored.
                EV_LogCallStart(&check->call, check->connection,
                                "select index_name from information_schema.statistics where table_schema = "
                                "database() and table_name = 's_log' and non_unique = 0 group by index_name having "
                                "group_concat(column_name order by seq_in_index) = 'lg_run,lg_seq'",
                                true);
                check->phase = kCheckKey;
                break;
            }
            case kCheckKey:
                if (!EV_LogCallGoOn(&check->call)) return false;
                if (firstValue(check->call.result).empty()) check->keysFault = "has no unique key on (lg_run, lg_seq)";
                endWithKeys(check);
                break;
            case kCheckEnded:
            default:
                return true;
        }
    }
}

struct EV_LogWaiting EV_LogTableCheckWaiting(const struct EV_LogTableCheck* check) {
    return check->phase == kCheckEnded ? kWaitingForNothing : EV_LogCallWaiting(&check->call);
}
