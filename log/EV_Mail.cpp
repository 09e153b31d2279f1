// The alert mail: a fixed, minimal SMTP dialogue (HELO, MAIL FROM, RCPT TO,
// DATA, body, QUIT) with the mail server of the settings. Every command and
// every reply is shown on the console. No reply is examined: an alarm that
// the server refuses is still sent to its end, so a refused recipient does
// not leave the dialogue hanging.
//
// The dialogue is a machine on a non-blocking socket, one state per command
// and reply: each EV_MailContinue does what the socket allows now (connect,
// send what it takes, read what has come) and returns, so the logger's step
// never holds up the other tasks. So that a server that stops answering
// cannot hold the mail for good, connecting, every command's send and every
// reply have a time limit (EV_MailTimeLimits) that runs on the steady clock
// across calls; running out of it ends the program with status 1 as an
// unreachable server does, with a message naming what timed out.
#include "log/EV_Mail.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "observe/EV_Diagnostics.h"
#include "ev/EV_File.h"
#include "config/EV_Settings.h"
#include "kernel/Panel.h"
#include "log/EV_Log.h"
#include "log/EV_LogLink.h"

// A normal server answers within milliseconds. Servers that hold back their
// greeting on purpose (a greeting pause against spam) wait about 5 s, and a
// content filter at the end of the data a few seconds more; a minute is far
// beyond both. A connection is made within a second, or within a few when
// the first attempts are lost (Linux repeats after 1, 3 and 7 s).
struct EV_MailLimits EV_MailTimeLimits = {10, 60, 60};

// One mail under way.
struct EV_MailDialogue {
    enum Phase { kConnecting, kSending, kReading };
    Phase phase;
    int connection;
    // 0 the greeting, then the commands: 1 HELO, 2 MAIL FROM, 3 RCPT TO,
    // 4 DATA, 5 the mail text, 6 QUIT.
    int step;
    double deadline;  // steady clock: when the time limit of the phase runs out
    std::string out;  // the command being sent
    size_t sent;      // how much of it the socket has taken
    std::string reply;
    bool closed;           // the server hung up or the connection failed
    std::string refusal;   // the first command the server did not accept
    std::string accepted;  // the reply to the mail text
    // Taken from the settings when the mail begins.
    std::string name;
    std::string host;
    int port;
    std::string helo;
    std::string sender;
    std::string recipient;
};

namespace {

const char kBodyFile[] = "./EV_Mail.txt";
const char kEndOfData[] = "\r\n.\r\n";
// Far more than any alarm text needs; a larger file (or /dev/zero behind
// the name) is not read into memory.
const size_t kBodyLimit = 64 * 1024;
// A reply of many lines still ends long before this; a server that sends
// more is not a mail server.
const size_t kReplyLimit = 64 * 1024;

const int kLastStep = 6;
// What each step waits for, as the messages name it.
const char* const kWhat[kLastStep + 1] = {"the connection (the greeting)", "HELO", "MAIL FROM", "RCPT TO",
                                          "DATA", "the mail text", "QUIT"};

// Silence past a limit, or a reply without end: the same outcome as a
// server that cannot be reached.
[[noreturn]] void giveUp(struct EV_MailDialogue* mail, const std::string& what) {
    fprintf(stderr, "client: %s\n", what.c_str());
    EV_Diagnose("mail failed: %s", what.c_str());
    close(mail->connection);
    delete mail;
    exit(1);
}

[[noreturn]] void fail(struct EV_MailDialogue* mail, int connection, const char* prefix) {
    const int error = errno;
    perror(prefix);
    EV_Diagnose("mail failed: %s: %s", prefix, strerror(error));
    if (connection >= 0) close(connection);
    delete mail;
    exit(1);
}

// Whether the socket is ready for `events` now. A failing poll counts as
// ready: the read or write will tell what is wrong.
bool ready(int connection, short events) {
    struct pollfd waiting = {connection, events, 0};
    const int result = poll(&waiting, 1, 0);
    return result > 0 || (result < 0 && errno != EINTR);
}

bool ranOut(const struct EV_MailDialogue* mail) { return EV_LogSteadySeconds() >= mail->deadline; }

// A command is shown exactly as sent; a reply up to a NUL byte, as "%s"
// prints it. Each at once, so the console follows the dialogue.
void show(const std::string& text, size_t length) {
    fwrite(text.data(), 1, length, stdout);
    fflush(stdout);
}
void showCommand(const std::string& text) { show(text, text.size()); }
void showReply(const std::string& text) { show(text, strlen(text.c_str())); }

// A reply is complete when its last line is: the text ends in a line feed
// and its last line is not a continuation line ("250-..." goes on,
// "250 ..." ends it).
bool complete(const std::string& reply) {
    if (reply.empty() || reply.back() != '\n') return false;
    const size_t previous = reply.size() >= 2 ? reply.rfind('\n', reply.size() - 2) : std::string::npos;
    const size_t start = previous == std::string::npos ? 0 : previous + 1;
    return reply.size() - start < 4 || reply[start + 3] != '-';
}

std::string firstLine(const std::string& reply) {
    std::string line = reply.substr(0, reply.find_first_of("\r\n"));
    return line.c_str();
}

// A header line "Name: value" (RFC 5322 field name: printable, no colon).
bool isHeaderLine(const std::string& body, size_t start) {
    size_t i = start;
    while (i < body.size() && body[i] > ' ' && body[i] < 0x7F && body[i] != ':') ++i;
    return i > start && i < body.size() && body[i] == ':';
}

// With an elevator name the subject says which elevator stopped: the
// file's own Subject gets the name in brackets in front, and a file without
// one gets a Subject line (and, when it has no header lines at all, the
// empty line that ends the headers).
std::string subjectLine(const std::string& name) {
    return "Subject: Elevator" + (name.empty() ? std::string() : " " + name + ":") + " emergency stop\r\n";
}

std::string namedInSubject(const std::string& body, const std::string& name) {
    const std::string subject = subjectLine(name);
    size_t start = 0;
    while (start < body.size() && isHeaderLine(body, start)) {
        if (strncasecmp(body.c_str() + start, "Subject:", 8) == 0) {
            size_t value = start + 8;
            while (value < body.size() && (body[value] == ' ' || body[value] == '\t')) ++value;
            return body.substr(0, value) + "[" + name + "] " + body.substr(value);
        }
        // The next line that does not continue this field.
        size_t end = body.find('\n', start);
        while (end != std::string::npos && end + 1 < body.size() && (body[end + 1] == ' ' || body[end + 1] == '\t')) {
            end = body.find('\n', end + 1);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return start > 0 ? subject + body : subject + "\r\n" + body;
}

// The file's bytes up to the end or the first byte 0xFF. false with a reason
// when there is no usable file: missing (reason empty), not a plain file, or
// larger than the bound.
bool readBodyFile(std::string* body, std::string* reason) {
    FILE* file = EV_OpenRegular(kBodyFile, "r");
    if (file == nullptr) {
        if (errno == EINVAL) *reason = "EV_Mail.txt is not a plain file";
        return false;
    }
    int c;
    while ((c = fgetc(file)) != EOF && c != 0xFF && body->size() <= kBodyLimit) body->push_back(static_cast<char>(c));
    fclose(file);
    if (body->size() > kBodyLimit) {
        *reason = "EV_Mail.txt is larger than " + std::to_string(kBodyLimit) + " bytes";
        body->clear();
        return false;
    }
    return true;
}

// A period at the start of a line is doubled so that the server cannot
// take a line of the text for the end of the mail.
std::string onTheWire(const std::string& body) {
    std::string wire;
    bool lineStart = true;
    for (char c : body) {
        if (lineStart && c == '.') wire.push_back('.');
        wire.push_back(c);
        lineStart = c == '\n';
    }
    return wire;
}

// Without a usable EV_Mail.txt the alarm still goes out, with a short text
// that says what happened and when.
std::string fallbackBody(const std::string& name) {
    int32_t ymd = 0;
    int32_t hms = 0;
    EV_LogClock(&ymd, &hms);
    const std::string which = name.empty() ? "" : " " + name;
    char text[200];
    snprintf(text, sizeof text,
             "The emergency stop of the elevator%s was ordered on %04d-%02d-%02d at %02d:%02d:%02d (local time).\r\n",
             which.c_str(), static_cast<int>(ymd / 10000),
             static_cast<int>(ymd / 100 % 100), static_cast<int>(ymd % 100), static_cast<int>(hms / 10000),
             static_cast<int>(hms / 100 % 100), static_cast<int>(hms % 100));
    return subjectLine(name) + "\r\n" + text;
}

std::string mailBody(const std::string& name) {
    std::string body;
    std::string reason;
    if (!readBodyFile(&body, &reason)) {
        if (!reason.empty()) {
            fprintf(stderr, "%s: the alarm goes out with a short text of its own\n", reason.c_str());
            EV_Diagnose("%s: the alarm goes out with a short text of its own", reason.c_str());
        }
        return fallbackBody(name);
    }
    return name.empty() ? body : namedInSubject(body, name);
}


// The dialogue's states. Each begin... sets the phase and its deadline.

void beginReply(struct EV_MailDialogue* mail) {
    mail->reply.clear();
    mail->phase = EV_MailDialogue::kReading;
    mail->deadline = EV_LogSteadySeconds() + EV_MailTimeLimits.replySeconds;
}

// Shows the command of the step and begins to send it. The mail text is
// made only now, after DATA, as the file stands then.
void beginCommand(struct EV_MailDialogue* mail) {
    switch (mail->step) {
        case 1: mail->out = "HELO " + mail->helo + "\r\n"; break;
        case 2: mail->out = "MAIL FROM:" + mail->sender + "\r\n"; break;
        case 3: mail->out = "RCPT TO:" + mail->recipient + "\r\n"; break;
        case 4: mail->out = "DATA\r\n"; break;
        case 5: mail->out = onTheWire(mailBody(mail->name)) + kEndOfData; break;
        default: mail->out = "QUIT\r\n"; break;
    }
    showCommand(mail->out);
    mail->sent = 0;
    mail->phase = EV_MailDialogue::kSending;
    mail->deadline = EV_LogSteadySeconds() + EV_MailTimeLimits.sendSeconds;
}

// The whole reply of the step has come (or the connection ended it): shows
// it, keeps the first command that was not accepted (no reply, or a code
// other than 2xx or 3xx) for the diagnostics, and goes on with the next
// command. false after the reply to QUIT.
bool endReply(struct EV_MailDialogue* mail) {
    const std::string& reply = mail->reply;
    showReply(reply);
    if (mail->step == 0) {
        showCommand("\r\n");
        if (reply.empty() || reply[0] != '2') {
            mail->refusal = reply.empty() ? "no greeting" : "greeting \"" + firstLine(reply) + "\"";
        }
    } else if (mail->refusal.empty() && (reply.empty() || (reply[0] != '2' && reply[0] != '3'))) {
        const char* word = kWhat[mail->step];
        mail->refusal = reply.empty() ? std::string("no reply to ") + word
                                      : std::string(word) + " answered \"" + firstLine(reply) + "\"";
    }
    if (mail->step == 5) mail->accepted = reply;
    if (mail->step == kLastStep) return false;
    ++mail->step;
    beginCommand(mail);
    return true;
}

// After the reply to QUIT: closes the connection, tells the diagnostics
// whether the mail went out, frees the record.
void finish(struct EV_MailDialogue* mail) {
    close(mail->connection);
    const std::string peer = mail->host + ":" + std::to_string(mail->port);
    const std::string which = mail->name.empty() ? "" : " for " + mail->name;
    if (mail->refusal.empty()) {
        EV_Diagnose("mail sent%s to %s through %s: %s", which.c_str(), mail->recipient.c_str(), peer.c_str(),
                    firstLine(mail->accepted).c_str());
    } else {
        EV_Diagnose("mail failed%s to %s through %s: %s", which.c_str(), mail->recipient.c_str(), peer.c_str(),
                    mail->refusal.c_str());
    }
    delete mail;
}

// Connecting: on with the greeting once the connection is made.
bool whileConnecting(struct EV_MailDialogue* mail) {
    if (!ready(mail->connection, POLLOUT)) {
        if (ranOut(mail)) {
            giveUp(mail, "connect: no answer from " + mail->host + " port " + std::to_string(mail->port) + " within " +
                             std::to_string(EV_MailTimeLimits.connectSeconds) + " s");
        }
        return false;
    }
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(mail->connection, SOL_SOCKET, SO_ERROR, &error, &length);
    // A reset means the server took the connection and hung up at once:
    // that is a dialogue that runs out, not a server that cannot be reached.
    if (error != 0 && error != ECONNRESET && error != EPIPE) {
        errno = error;
        fail(mail, mail->connection, "client: connect");
    }
    beginReply(mail);
    return true;
}

// Sending: as much of the command as the socket takes; the reply is awaited
// once all of it is sent. MSG_NOSIGNAL: a server that has hung up must not
// kill the whole elevator with SIGPIPE; the dialogue then just runs out with
// empty replies.
bool whileSending(struct EV_MailDialogue* mail) {
    while (mail->sent < mail->out.size() && !mail->closed) {
        if (!ready(mail->connection, POLLOUT)) break;
        const ssize_t written = send(mail->connection, mail->out.data() + mail->sent, mail->out.size() - mail->sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written > 0) {
            mail->sent += static_cast<size_t>(written);
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            break;
        } else {
            mail->closed = true;
        }
    }
    if (mail->sent < mail->out.size() && !mail->closed) {
        if (ranOut(mail)) {
            giveUp(mail, std::string("the server took no more of ") + kWhat[mail->step] + " within " +
                             std::to_string(EV_MailTimeLimits.sendSeconds) + " s");
        }
        return false;
    }
    beginReply(mail);
    return true;
}

// Reading: what has come of the reply, however many pieces it comes in. A
// hang-up or a broken connection ends it with what came so far (the
// dialogue then runs out with empty replies).
bool whileReading(struct EV_MailDialogue* mail) {
    while (!mail->closed && !complete(mail->reply)) {
        if (!ready(mail->connection, POLLIN)) break;
        char piece[1024];
        const ssize_t got = read(mail->connection, piece, sizeof piece);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (got <= 0) {
            mail->closed = true;
            break;
        }
        mail->reply.append(piece, static_cast<size_t>(got));
        if (mail->reply.size() > kReplyLimit) {
            giveUp(mail, std::string("the reply to ") + kWhat[mail->step] + " is longer than " +
                             std::to_string(kReplyLimit) + " bytes");
        }
    }
    if (!mail->closed && !complete(mail->reply)) {
        if (ranOut(mail)) {
            giveUp(mail, std::string("no ") + (mail->reply.empty() ? "" : "complete ") + "reply to " +
                             kWhat[mail->step] + " within " + std::to_string(EV_MailTimeLimits.replySeconds) + " s");
        }
        return false;
    }
    return true;
}

}  // namespace

int EV_MailServerAddress(const struct EV_Settings& settings, struct in_addr* address, std::string* error) {
    if (settings.mailServer.empty()) {
        *error = "client: no mail server is set (mail_server in elevator.conf)";
        return 1;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    const int lookup = getaddrinfo(settings.mailServer.c_str(), nullptr, &hints, &found);
    if (lookup != 0 || found == nullptr) {
        *error = "client: cannot find the mail server \"" + settings.mailServer + "\": " + gai_strerror(lookup) +
                 " (mail_server in elevator.conf)";
        return 1;
    }
    *address = reinterpret_cast<struct sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return 0;
}

struct EV_MailDialogue* EV_MailBegin(const char* elevatorName) {
    const struct EV_Settings& settings = EV_GetSettings();

    Clear();

    const int connection = socket(AF_INET, SOCK_STREAM, 0);
    if (connection < 0) fail(nullptr, connection, "client: socket");

    struct sockaddr_in server;
    memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(settings.mailPort));
    printf("%d\r\n", server.sin_family);
    fflush(stdout);

    std::string error;
    if (EV_MailServerAddress(settings, &server.sin_addr, &error) != 0) {
        fprintf(stderr, "%s\n", error.c_str());
        EV_Diagnose("mail failed: %s", error.c_str());
        close(connection);
        exit(1);
    }

    struct EV_MailDialogue* mail = new EV_MailDialogue();
    mail->connection = connection;
    mail->step = 0;
    mail->sent = 0;
    mail->closed = false;
    mail->name = elevatorName;
    mail->host = settings.mailServer;
    mail->port = settings.mailPort;
    mail->helo = EV_MailHeloName(settings);
    mail->sender = EV_MailSender(settings);
    mail->recipient = EV_MailRecipient(settings);

    fcntl(connection, F_SETFL, fcntl(connection, F_GETFL) | O_NONBLOCK);
    if (connect(connection, reinterpret_cast<const struct sockaddr*>(&server), sizeof server) == 0) {
        beginReply(mail);
    } else if (errno == EINPROGRESS) {
        mail->phase = EV_MailDialogue::kConnecting;
        mail->deadline = EV_LogSteadySeconds() + EV_MailTimeLimits.connectSeconds;
    } else {
        fail(mail, connection, "client: connect");
    }
    return mail;
}

bool EV_MailContinue(struct EV_MailDialogue* mail) {
    // Every state that is done goes straight on to the next, so a call does
    // all that is ready now; a state that has to wait returns.
    for (;;) {
        bool goOn = false;
        switch (mail->phase) {
            case EV_MailDialogue::kConnecting: goOn = whileConnecting(mail); break;
            case EV_MailDialogue::kSending: goOn = whileSending(mail); break;
            case EV_MailDialogue::kReading:
                goOn = whileReading(mail);
                if (goOn && !endReply(mail)) {
                    finish(mail);
                    return false;
                }
                break;
        }
        if (!goOn) return true;
    }
}

void EV_MailWaiting(const struct EV_MailDialogue* mail, int* socket, short* events, double* deadline) {
    *socket = mail->connection;
    *events = mail->phase == EV_MailDialogue::kReading ? POLLIN : POLLOUT;
    *deadline = mail->deadline;
}

void EV_MailAbandon(struct EV_MailDialogue* mail) {
    close(mail->connection);
    delete mail;
}

void emergency() { emergency(EV_GetSettings().elevatorName.c_str()); }

// The same machine, for a caller that may wait: between the steps it waits
// on the socket until it is ready or the time limit of the state runs out.
void emergency(const char* elevatorName) {
    struct EV_MailDialogue* mail = EV_MailBegin(elevatorName);
    while (EV_MailContinue(mail)) {
        int connection = -1;
        short events = 0;
        double deadline = 0;
        EV_MailWaiting(mail, &connection, &events, &deadline);
        const double left = deadline - EV_LogSteadySeconds();
        struct pollfd waiting = {connection, events, 0};
        poll(&waiting, 1, left <= 0 ? 0 : static_cast<int>(std::ceil(left * 1000)));
    }
}
