/*
 * Surrounds the logger under test with controllable neighbours: signal files, a mail peer, a
 * database server and a clock. SmtpPeer answers on its own thread and records what it reads,
 * sharing its sessions with the test thread under a mutex. ServerAdmin looks into the database
 * over a connection of its own, while StoppedServer freezes that server's process. LoggerRunner
 * replaces the logger's clock and drives its runs in real time, noting which runs took a snapshot,
 * so that a test can compare them with the stored rows.
 */
#include "log_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/TaskIds.h"
#include "kernel/Panel.h"
#include "kernel/Timer.h"

struct EV_Log testLog;

// The tests' dispatch: only task 45's removal does anything, as in the
// program.
void Init(Thread*) {}
void Run(Thread*) {}
// The log freed here is testLog, whichever log the task worked on; a test with an EV_Log of its
// own has to delete that one itself.
void Destroy(Thread* task) {
    if (task->id == kLogTask) delete_EV_Log(&testLog);
}

// ---------------------------------------------------------------------------

void writeSignals(const std::string& folder, char safety) {
    // Safety is the one signal that the caller chooses. The others get fixed values, so rows
    // written from these files differ in the Safety letter alone.
    WriteFile(folder + "/Safety.txt", std::string(1, safety));
    WriteFile(folder + "/Limit.txt", "yynnyynn");
    WriteFile(folder + "/Command.txt", "N");
    WriteFile(folder + "/PermitCommand.txt", "c");
    WriteFile(folder + "/PermitTurnOpen.txt", "N");
    WriteFile(folder + "/Motor.txt", "s");
}

// ---------------------------------------------------------------------------

std::vector<std::string> diagnosticTexts() {
    std::vector<std::string> texts;
    const std::string content = ReadFileOrEmpty("diagnostics.log");
    size_t start = 0;
    for (size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = content.substr(start, end - start);
        // Adding 2 steps over the spaces before "kernel", so the next double space is the one
        // before the text: "...  kernel 1.500  mail sent" gives "mail sent". A line without that
        // gap is returned whole.
        const size_t text = line.find("  ", line.find("  kernel ") + 2);
        texts.push_back(text == std::string::npos ? line : line.substr(text + 2));
    }
    return texts;
}

// EV_Log may end the process when it cannot start, hence the child. "went on" in its output tells
// that EV_Log returned.
ChildResult startLoggerInChild() {
    return runInChild([] {
        struct EV_Log log;
        memset(&log, 0, sizeof log);
        EV_Log(&log);
        printf("went on");
    });
}

// Binds to port 0, so the system picks a free port, which getsockname then reads back. The caller
// owns the returned descriptor and has to close it.
int listenOnLoopback(int backlog, int* port, bool narrow) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    // Set before listen so that accepted connections inherit both limits. With a tiny receive
    // buffer and small segments, a client's large send soon stalls when nobody reads.
    if (narrow) {
        const int window = 1;     // the least the system allows
        const int segment = 88;   // likewise
        setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        setsockopt(listener, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    }
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, backlog) != 0) {
        throw std::runtime_error("cannot listen");
    }
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<struct sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return listener;
}

// Connects until the listener's queue takes no more, so that a further client is left waiting in
// its connect. If the queue takes two, the third poll times out after 300 ms and three descriptors
// come back. The caller must keep them open for as long as the queue is to stay full, and close
// them afterwards.
std::vector<int> fillListenQueue(int port) {
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        const int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        struct sockaddr_in address;
        memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        // The result is not looked at: a non-blocking connect usually reports that it is in
        // progress, and the poll below tells whether it completed.
        connect(filler, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
        fillers.push_back(filler);
        struct pollfd waiting = {filler, POLLOUT, 0};
        if (poll(&waiting, 1, 300) == 0) break;  // this one was not taken: the queue is full
    }
    return fillers;
}

// Finds a port that refuses connections: the system assigns a free one, and closing the socket
// leaves nobody listening there. Another program could still take the port afterwards, so use it
// soon.
int closedPort() {
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    bind(probe, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(probe, reinterpret_cast<struct sockaddr*>(&address), &length);
    close(probe);
    return ntohs(address.sin_port);
}

// ---------------------------------------------------------------------------

const char SmtpPeer::kGreeting[] = "220 peer.test ESMTP ready\r\n";

SmtpPeer::SmtpPeer(std::map<std::string, std::string> replies) : replies_(std::move(replies)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0) {
        throw std::runtime_error("SmtpPeer: cannot listen");
    }
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<struct sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, when listener_ and port_ are set. A client may connect before serve() runs,
    // because the listening socket already queues connections.
    thread_ = std::thread([this] { serve(); });
}

// The thread must end before the listener is closed, or serve() could poll a descriptor that is
// closed or reused. An idle thread notices stop_ within about 50 ms; one in a conversation first
// waits for the client to close or for a read to time out.
SmtpPeer::~SmtpPeer() {
    stop_ = true;
    thread_.join();
    close(listener_);
}

// The replies given to the constructor come before the standard ones. "END" is no SMTP command but
// the key for the answer to a finished message, so a test can refuse the message after accepting
// DATA.
std::string SmtpPeer::reply(const std::string& word) const {
    const auto chosen = replies_.find(word);
    if (chosen != replies_.end()) return chosen->second;
    static const std::map<std::string, std::string> standard = {
        {"HELO", "250 peer.test\r\n"},
        {"MAIL", "250 2.1.0 Ok\r\n"},
        {"RCPT", "250 2.1.5 Ok\r\n"},
        {"DATA", "354 End data with <CR><LF>.<CR><LF>\r\n"},
        {"END", "250 2.0.0 Ok: queued\r\n"},
        {"QUIT", "221 2.0.0 Bye\r\n"},
    };
    const auto found = standard.find(word);
    return found != standard.end() ? found->second : "500 5.5.2 Error: command not recognized\r\n";
}

std::vector<SmtpPeer::Session> SmtpPeer::sessions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sessions_;
}

// A session is recorded after its connection has ended, later than the client's last exchange, so
// a test has to wait here before it reads sessions(). More sessions than asked for also count as
// success; after 10 seconds the answer is false.
bool SmtpPeer::waitForSessions(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (sessions_.size() >= count) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void SmtpPeer::serve() {
    while (!stop_) {
        struct pollfd waiting = {listener_, POLLIN, 0};
        // The short timeout brings the loop back to stop_ even when no client comes.
        if (poll(&waiting, 1, 50) <= 0) continue;
        const int connection = accept(listener_, nullptr, nullptr);
        if (connection < 0) continue;
        // Counted at accept, before the conversation, so the count can run ahead of sessions_.
        ++accepted_;
        // A client that never closes must not hang the tests.
        struct timeval limit = {5, 0};
        // The limit holds for each read, not for the whole conversation: after 5 silent seconds
        // the read fails and converse() returns.
        setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        Session session;
        converse(connection, &session);
        close(connection);
        std::lock_guard<std::mutex> lock(mutex_);
        sessions_.push_back(session);
    }
}

void SmtpPeer::converse(int connection, Session* session) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the whole test program.
    auto answer = [&](const std::string& text) { send(connection, text.data(), text.size(), MSG_NOSIGNAL); };
    answer(kGreeting);
    std::string pending;
    bool inData = false;
    bool quit = false;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(connection, buffer, sizeof buffer);
        if (got <= 0) {
            // Zero bytes mean that the client closed in order; a timeout or a reset gives -1 and
            // leaves the flag false.
            session->closedByClient = got == 0;
            return;
        }
        // One entry for each read, not for each line. A client that waits for every reply gives
        // six: HELO, MAIL, RCPT, DATA, the message and QUIT, so the message is reads[4].
        session->reads.emplace_back(buffer, static_cast<size_t>(got));
        if (quit) continue;  // anything after QUIT is recorded, not answered
        pending.append(buffer, static_cast<size_t>(got));
        if (inData) {
            const std::string end = "\r\n.\r\n";
            // The end mark is looked for in the collected text, so it is found even when it
            // arrives split over two reads.
            if (pending.size() >= end.size() && pending.compare(pending.size() - end.size(), end.size(), end) == 0) {
                inData = false;
                pending.clear();
                answer(reply("END"));
            }
            continue;
        }
        size_t lineEnd;
        // Answers several commands that arrive together one by one. After DATA the loop stops,
        // because what follows is message text and not commands.
        while (!inData && (lineEnd = pending.find("\r\n")) != std::string::npos) {
            const std::string line = pending.substr(0, lineEnd);
            pending.erase(0, lineEnd + 2);
            std::string word = line.substr(0, 4);
            for (char& c : word) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            answer(reply(word));
            if (word == "DATA") inData = true;
            if (word == "QUIT") quit = true;
        }
    }
}

// ---------------------------------------------------------------------------

std::string servicesFolder() { return EV_LOG_SERVICES_DIR; }

struct EV_Settings serviceSettings() {
    struct EV_Settings settings;
    std::string error;
    const std::string path = servicesFolder() + "/elevator.conf";
    // A failure is recorded but does not stop the test, and the settings are returned as the
    // parser left them.
    if (EV_ParseSettingsFile(path.c_str(), &settings, &error) != 0) ADD_FAILURE() << error;
    return settings;
}

// The servers keep the ports that the fixture gave them (its settings file).
int services(const std::string& action, const std::string& tail) {
    const struct EV_Settings settings = serviceSettings();
    // The tail follows the quoted folder without quotes, so the shell interprets it and it can
    // hold a redirection. The result is the raw status from system(), 0 on success.
    const std::string command = "EV_DB_PORT=" + std::to_string(settings.dbPort) +
                                " EV_MAIL_PORT=" + std::to_string(settings.mailPort) + " bash '" +
                                EV_LOG_SERVICES_SCRIPT + "' " + action + " '" + servicesFolder() + "'" + tail;
    return system(command.c_str());
}

// The extra text lands inside the parentheses, right after the last key, so it must begin with a
// comma. The binary collation keeps letters such as 'y' and 'Y' distinct in comparisons.
std::string oldShapeTable(const std::string& extra) {
    return "create table s_log (lg_ymd INT NOT NULL, lg_hms INT NOT NULL, lg_safety VARCHAR(1) NOT NULL, "
           "lg_limit VARCHAR(8) NOT NULL, lg_command VARCHAR(1) NOT NULL, lg_permitcommand VARCHAR(1) NOT NULL, "
           "lg_permitturnopen VARCHAR(1) NOT NULL, lg_motor VARCHAR(1) NOT NULL, "
           "id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, PRIMARY KEY (id), KEY s_log_newest (lg_ymd, lg_hms, id)" +
           extra + ") ENGINE = InnoDB DEFAULT CHARSET = latin1 COLLATE = latin1_bin";
}

std::vector<std::vector<std::string>> storedRows(MYSQL* connection) {
    std::vector<std::vector<std::string>> all;
    MYSQL_RES* result = mysql_store_result(connection);
    // A statement that yields no result set, such as an insert, ends here with an empty list, as
    // does a failed fetch.
    if (result == nullptr) return all;
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
        const unsigned long* lengths = mysql_fetch_lengths(result);
        std::vector<std::string> values;
        for (unsigned i = 0; i < mysql_num_fields(result); ++i) {
            // The stored length keeps values whole that contain a zero byte. SQL NULL becomes the
            // word "NULL" and looks the same as a stored text "NULL".
            values.emplace_back(row[i] != nullptr ? std::string(row[i], lengths[i]) : "NULL");
        }
        all.push_back(values);
    }
    mysql_free_result(result);
    return all;
}

// Any failure brings a new connection and a second attempt, so a faulty statement is sent twice
// before it is reported. Session state, such as counters or variables, is lost on the way.
bool ServerAdmin::run(const std::string& statement) {
    if (mysql_query(connection_, statement.c_str()) == 0) return true;
    mysql_close(connection_);  // gone after a restart: once more on a new one
    open();
    if (mysql_query(connection_, statement.c_str()) == 0) return true;
    ADD_FAILURE() << statement << ": " << mysql_error(connection_);
    return false;
}

std::vector<std::vector<std::string>> ServerAdmin::rows(const std::string& query) {
    if (!run(query)) return {};
    return storedRows(connection_);
}

// An empty answer can mean a failed query, no row or an empty stored value.
std::string ServerAdmin::value(const std::string& query) {
    const auto found = rows(query);
    return found.empty() || found[0].empty() ? "" : found[0][0];
}

void ServerAdmin::open() {
    connection_ = mysql_init(nullptr);
    const std::string socket = servicesFolder() + "/db.sock";
    if (mysql_real_connect(connection_, "localhost", "root", "", "ev001", 0, socket.c_str(), 0) == nullptr) {
        ADD_FAILURE() << mysql_error(connection_);
    }
    // Belongs to the connection, so it is set again on every reopening. It matches the table's
    // latin1, so the bytes arrive unconverted.
    mysql_set_character_set(connection_, "latin1");
}

StoppedServer::StoppedServer() {
    pid_ = std::stoi(ReadFileOrEmpty(servicesFolder() + "/db.pid"));
    // A stopped process keeps its sockets open, so clients meet silence instead of a refused or
    // closed connection.
    kill(pid_, SIGSTOP);
}

void StoppedServer::resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
    // Zero marks the server as resumed, which makes a second call harmless. The check above
    // matters, as kill with pid 0 would signal the caller's whole process group.
    pid_ = 0;
}

// ---------------------------------------------------------------------------

namespace {

// Shared by all runners, because the clock function is handed nothing that tells them apart; use
// one runner at a time.
int32_t runnerTime;

void runnerClock(int32_t* date, int32_t* time) {
    *date = 20261216;
    *time = runnerTime;
}

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

LoggerRunner::LoggerRunner(struct EV_Log* log, Thread* task)
    : log_(log), task_(task), started_(steadySeconds()) {
    runnerTime = 120000;
    EV_LogClock = runnerClock;
}

LoggerRunner::~LoggerRunner() { EV_LogClock = myDateTime; }

void LoggerRunner::start() {
    // Kernel time is counted from the runner's construction and set before the task is scheduled,
    // so the schedule starts from the present time.
    zekuClock = steadySeconds() - started_;
    nextRun(task_, 1);
    const double before = steadySeconds();
    EV_LogStart(log_);
    longest_ = std::max(longest_, steadySeconds() - before);
}

// Works through real time until the seconds are over or the log's state is null. Until the task's
// period has passed since its last run, it sleeps briefly and looks again.
void LoggerRunner::runFor(double seconds, const std::function<char(size_t)>& safety) {
    const double until = steadySeconds() + seconds;
    while (steadySeconds() < until && log_->state != nullptr) {
        zekuClock = steadySeconds() - started_;
        if (zekuClock < task_->lastRun + task_->period) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        // The argument is the index of the next snapshot, not of the run: a run that takes none
        // leads to another call with the same index.
        const char letter = safety(taken_.size());
        WriteFile("Safety.txt", std::string(1, letter));
        const int32_t stamp = runnerTime;
        const double before = steadySeconds();
        {
            CaptureOutput out(1);
            OnLogRun(log_, task_);
        }
        longest_ = std::max(longest_, steadySeconds() - before);
        runs_ += 1;
        // The clock moves on after a snapshot only, so a matching hms cannot stem from an earlier
        // one. A first snapshot with 'r' is noted as "120000 r", and the next run sees 120002.
        if (log_->hms == stamp) {  // this run took a snapshot
            taken_.push_back(std::to_string(stamp) + " " + letter);
            runnerTime += 2;
        }
    }
}
