// Test support for the settings, the logger and the alert mail: scratch
// folders, capturing the console, running a call in a child process (for the
// paths that end the program), a recording SMTP peer, and a small dispatch
// of the tests' own so that task 45's deletion closes the logger's
// connection as the program's dispatch does.
#ifndef TESTS_LOG_LOG_SUPPORT_H
#define TESTS_LOG_LOG_SUPPORT_H

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/EV_Settings.h"
#include "log/EV_Log.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

// The context the tests' dispatch closes when task 45 is deleted.
extern struct EV_Log testLog;

// The six signal files of a resting elevator in `folder`, with this Safety
// letter: Limit "yynnyynn", Command "N", PermitCommand "c", PermitTurnOpen
// "N", Motor "s".
void writeSignals(const std::string& folder, char safety);

// The lines of the diagnostics file "diagnostics.log" in the working folder,
// each without its two time stamps.
std::vector<std::string> diagnosticTexts();

// Makes a logger record (EV_Log) with the settings in force, in a child
// process: how it ended and what it printed ("went on" when it returned).
ChildResult startLoggerInChild();

// A port on 127.0.0.1 where nothing listens (bound and released again).
int closedPort();

// A listening socket on 127.0.0.1, on a free port (in *port), with this
// backlog. `narrow`: a small receive window and small segments, so that a
// large body does not fit into the sockets at once while the peer does not
// read (the client's send buffer grows with its segments; an accepted
// socket takes both settings from the listener). Throws when it cannot.
int listenOnLoopback(int backlog, int* port, bool narrow = false);

// Connections to the listener on `port` that nobody accepts, until its
// queue is full: a further connection request is then dropped, and a
// connect waits for good. The caller closes them.
std::vector<int> fillListenQueue(int port);

// A mail server of the tests' own: it greets, answers every command line
// with a fixed reply (or one the test chose for the command word), takes
// the data up to the end-of-data sequence, and records every read exactly
// as it came, one entry per read. It serves from a thread of the test
// process, so it is for code under test that runs in the test process
// itself, never with runInChild.
class SmtpPeer {
public:
    struct Session {
        std::vector<std::string> reads;
        bool closedByClient = false;  // the client closed the connection
    };

    static const char kGreeting[];

    // `replies`: command word ("HELO", "MAIL", "RCPT", "DATA", "QUIT",
    // "END" for the end of data) to the reply sent for it.
    explicit SmtpPeer(std::map<std::string, std::string> replies = {});
    ~SmtpPeer();
    int port() const { return port_; }
    std::string reply(const std::string& word) const;
    std::vector<Session> sessions();
    // Waits (a few seconds at most) until `count` sessions have ended.
    bool waitForSessions(size_t count);
    // Connections accepted so far: exact as soon as a client has had its
    // greeting, so a mail that should not have been sent is seen at once.
    int connections() const { return accepted_; }

private:
    void serve();
    void converse(int connection, Session* session);

    std::map<std::string, std::string> replies_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<Session> sessions_;
    std::thread thread_;
};

// The folder of the private servers that the test fixture started (its
// elevator.conf points at them, db.sock is the database's socket).
std::string servicesFolder();
// The settings that the fixture's elevator.conf gives (the private servers);
// a file that does not parse fails the test that asked.
struct EV_Settings serviceSettings();
// Runs scripts/services.sh with `action` (for example "db-stop") on that
// folder and the tests' ports, `tail` added to the command line as it is
// (a redirection, say); the shell's status.
int services(const std::string& action, const std::string& tail = "");

// The statement that makes s_log as the schema made it before elevators had
// names (the eight signal columns and id), with `extra` (", column ..." or
// ", KEY ...") added to its definitions: what an installation of that time
// still has.
std::string oldShapeTable(const std::string& extra = "");

// The rows of the result that `connection` has just produced, each value
// as its bytes ("NULL" for a null); none when there is no result.
std::vector<std::vector<std::string>> storedRows(MYSQL* connection);

// The private server's database as root over its socket, in the table's
// character set: what the tests look at and change.
class ServerAdmin {
public:
    ServerAdmin() { open(); }
    ~ServerAdmin() { mysql_close(connection_); }
    ServerAdmin(const ServerAdmin&) = delete;
    ServerAdmin& operator=(const ServerAdmin&) = delete;

    // Runs a statement; after a server restart the connection is made anew.
    bool run(const std::string& statement);
    std::vector<std::vector<std::string>> rows(const std::string& query);
    // The first value of the first row, "" when there is none.
    std::string value(const std::string& query);

private:
    void open();

    MYSQL* connection_ = nullptr;
};

// Sends SIGSTOP to the database server while it lives, SIGCONT when done,
// whatever happens to the test.
class StoppedServer {
public:
    StoppedServer();
    ~StoppedServer() { resume(); }
    StoppedServer(const StoppedServer&) = delete;
    StoppedServer& operator=(const StoppedServer&) = delete;
    void resume();

private:
    pid_t pid_ = 0;
};

// Task 45 run as the program's kernel runs it: EV_LogStart, then OnLogRun
// whenever the task is due, its kernel time following the wall clock from
// the runner's start, so a server's silence of a few seconds spans several
// steps. The runner stamps each snapshot with a time of its own (it sets
// EV_LogClock while it lives: the date 20261216, the times from 120000 on
// in steps of 2), and keeps the stamp and Safety letter of each snapshot
// taken, and the longest call into the logger.
class LoggerRunner {
public:
    // The signal files are those of the working folder.
    LoggerRunner(struct EV_Log* log, Thread* task);
    ~LoggerRunner();
    LoggerRunner(const LoggerRunner&) = delete;
    LoggerRunner& operator=(const LoggerRunner&) = delete;
    void start();
    // Runs the task whenever it is due for `seconds` of wall time, or until
    // it is deleted; before each run Safety.txt gets the letter `safety`
    // gives for the number of snapshots taken so far.
    void runFor(double seconds, const std::function<char(size_t)>& safety = [](size_t) { return 'r'; });
    // "hms letter" of every snapshot taken, in order.
    const std::vector<std::string>& taken() const { return taken_; }
    double longestCall() const { return longest_; }  // seconds
    int runs() const { return runs_; }

private:
    struct EV_Log* log_;
    Thread* task_;
    double started_;
    double longest_ = 0;
    int runs_ = 0;
    std::vector<std::string> taken_;
};

#endif
