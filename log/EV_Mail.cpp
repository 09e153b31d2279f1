// The alert mail: a fixed, minimal SMTP dialogue (HELO, MAIL FROM, RCPT TO,
// DATA, body, QUIT) with the mail server of the settings. Every command and
// every reply is shown on the console. No reply is examined: an alarm that
// the server refuses is still sent to its end, so a refused recipient does
// not leave the dialogue hanging.
//
// Runs inside the logger's step and blocks every task until the server has
// answered the last command. So that a server that stops answering cannot
// hold the elevator for good, connecting, every write and every reply have
// a time limit (EV_MailTimeLimits); running out of it ends the program with
// status 1 as an unreachable server does, with a message naming what timed
// out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ev/EV_Diagnostics.h"
#include "ev/EV_File.h"
#include "ev/EV_Settings.h"
#include "kernel/Panel.h"
#include "log/EV_Mail.h"
#include "log/EV_Log.h"

// A normal server answers within milliseconds. Servers that hold back their
// greeting on purpose (a greeting pause against spam) wait about 5 s, and a
// content filter at the end of the data a few seconds more; a minute is far
// beyond both. A connection is made within a second, or within a few when
// the first attempts are lost (Linux repeats after 1, 3 and 7 s).
struct EV_MailLimits EV_MailTimeLimits = {10, 60, 60};

namespace {

using Clock = std::chrono::steady_clock;

const char kBodyFile[] = "./EV_Mail.txt";
const char kEndOfData[] = "\r\n.\r\n";
// Far more than any alarm text needs; a larger file (or /dev/zero behind
// the name) is not read into memory.
const size_t kBodyLimit = 64 * 1024;
// A reply of many lines still ends long before this; a server that sends
// more is not a mail server.
const size_t kReplyLimit = 64 * 1024;

// One mail's connection, and what went wrong with the dialogue, if anything.
struct Dialogue {
    int connection = -1;
    bool closed = false;      // the server hung up or the connection failed
    std::string refusal;      // the first command the server did not accept
};

Clock::time_point after(int seconds) { return Clock::now() + std::chrono::seconds(seconds); }

// Waits until the connection is ready for `events` or the deadline passes.
// false when it passed.
bool waitFor(int connection, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        struct pollfd waiting = {connection, events, 0};
        const int ready = poll(&waiting, 1, static_cast<int>(left));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return true;  // the read or write will tell
    }
}

// Silence past a limit, or a reply without end: the same outcome as a
// server that cannot be reached.
[[noreturn]] void giveUp(Dialogue* dialogue, const std::string& what) {
    fprintf(stderr, "client: %s\n", what.c_str());
    EV_Diagnose("mail failed: %s", what.c_str());
    close(dialogue->connection);
    exit(1);
}

// A command is shown exactly as sent; a reply up to a NUL byte, as "%s"
// prints it.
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

// Reads one whole reply, however many pieces it comes in. A hang-up or a
// broken connection ends it with what came so far (the dialogue then runs
// out with empty replies, as it always did); silence past the limit ends
// the program.
std::string readReply(Dialogue* dialogue, const char* answering) {
    std::string reply;
    const Clock::time_point deadline = after(EV_MailTimeLimits.replySeconds);
    while (!dialogue->closed && !complete(reply)) {
        if (!waitFor(dialogue->connection, POLLIN, deadline)) {
            giveUp(dialogue, std::string("no ") + (reply.empty() ? "" : "complete ") + "reply to " + answering +
                                   " within " + std::to_string(EV_MailTimeLimits.replySeconds) + " s");
        }
        char piece[1024];
        const ssize_t got = read(dialogue->connection, piece, sizeof piece);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            dialogue->closed = true;
            break;
        }
        reply.append(piece, static_cast<size_t>(got));
        if (reply.size() > kReplyLimit) {
            giveUp(dialogue, std::string("the reply to ") + answering + " is longer than " +
                                   std::to_string(kReplyLimit) + " bytes");
        }
    }
    return reply;
}

// Sends one command in one write (more only if the connection takes less).
// MSG_NOSIGNAL: a server that has hung up must not kill the whole elevator
// with SIGPIPE; the dialogue then just runs out with empty replies.
void sendAll(Dialogue* dialogue, const std::string& data, const char* what) {
    const Clock::time_point deadline = after(EV_MailTimeLimits.sendSeconds);
    size_t sent = 0;
    while (sent < data.size() && !dialogue->closed) {
        const ssize_t written =
            send(dialogue->connection, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written > 0) {
            sent += static_cast<size_t>(written);
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!waitFor(dialogue->connection, POLLOUT, deadline)) {
                giveUp(dialogue, std::string("the server took no more of ") + what + " within " +
                                       std::to_string(EV_MailTimeLimits.sendSeconds) + " s");
            }
        } else {
            dialogue->closed = true;
        }
    }
}

std::string firstLine(const std::string& reply) {
    std::string line = reply.substr(0, reply.find_first_of("\r\n"));
    return line.c_str();
}

// Shows the command, sends it, shows the reply. The first command that is
// not accepted (no reply, or a code other than 2xx or 3xx) is kept for the
// diagnostics.
std::string command(Dialogue* dialogue, const std::string& text, const char* word) {
    showCommand(text);
    sendAll(dialogue, text, word);
    const std::string reply = readReply(dialogue, word);
    showReply(reply);
    if (dialogue->refusal.empty() && (reply.empty() || (reply[0] != '2' && reply[0] != '3'))) {
        dialogue->refusal = reply.empty() ? std::string("no reply to ") + word
                                          : std::string(word) + " answered \"" + firstLine(reply) + "\"";
    }
    return reply;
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

[[noreturn]] void fail(int connection, const char* prefix) {
    const int error = errno;
    perror(prefix);
    EV_Diagnose("mail failed: %s: %s", prefix, strerror(error));
    if (connection >= 0) close(connection);
    exit(1);
}

// Connects within the limit; the socket stays non-blocking afterwards (every
// read and write waits with a deadline of its own).
void connectWithin(int connection, const struct sockaddr_in& server, const char* host, int port) {
    fcntl(connection, F_SETFL, fcntl(connection, F_GETFL) | O_NONBLOCK);
    if (connect(connection, reinterpret_cast<const struct sockaddr*>(&server), sizeof server) == 0) return;
    if (errno != EINPROGRESS) fail(connection, "client: connect");
    if (!waitFor(connection, POLLOUT, after(EV_MailTimeLimits.connectSeconds))) {
        Dialogue dialogue;
        dialogue.connection = connection;
        giveUp(&dialogue, std::string("connect: no answer from ") + host + " port " + std::to_string(port) +
                                " within " + std::to_string(EV_MailTimeLimits.connectSeconds) + " s");
    }
    int error = 0;
    socklen_t length = sizeof error;
    getsockopt(connection, SOL_SOCKET, SO_ERROR, &error, &length);
    // A reset means the server took the connection and hung up at once:
    // that is a dialogue that runs out, not a server that cannot be reached.
    if (error != 0 && error != ECONNRESET && error != EPIPE) {
        errno = error;
        fail(connection, "client: connect");
    }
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

void emergency() { emergency(EV_GetSettings().elevatorName.c_str()); }

void emergency(const char* elevatorName) {
    const struct EV_Settings& settings = EV_GetSettings();
    const std::string name = elevatorName;

    Clear();

    const int connection = socket(AF_INET, SOCK_STREAM, 0);
    if (connection < 0) fail(connection, "client: socket");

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
    connectWithin(connection, server, settings.mailServer.c_str(), settings.mailPort);

    Dialogue dialogue;
    dialogue.connection = connection;
    const std::string greeting = readReply(&dialogue, "the connection (the greeting)");
    showReply(greeting);
    showCommand("\r\n");
    if (greeting.empty() || greeting[0] != '2') {
        dialogue.refusal = greeting.empty() ? "no greeting" : "greeting \"" + firstLine(greeting) + "\"";
    }

    const std::string recipient = EV_MailRecipient(settings);
    command(&dialogue, "HELO " + EV_MailHeloName(settings) + "\r\n", "HELO");
    command(&dialogue, "MAIL FROM:" + EV_MailSender(settings) + "\r\n", "MAIL FROM");
    command(&dialogue, "RCPT TO:" + recipient + "\r\n", "RCPT TO");
    command(&dialogue, "DATA\r\n", "DATA");
    const std::string accepted = command(&dialogue, onTheWire(mailBody(name)) + kEndOfData, "the mail text");
    command(&dialogue, "QUIT\r\n", "QUIT");
    close(connection);

    const std::string peer = settings.mailServer + ":" + std::to_string(settings.mailPort);
    const std::string which = name.empty() ? "" : " for " + name;
    if (dialogue.refusal.empty()) {
        EV_Diagnose("mail sent%s to %s through %s: %s", which.c_str(), recipient.c_str(), peer.c_str(),
                    firstLine(accepted).c_str());
    } else {
        EV_Diagnose("mail failed%s to %s through %s: %s", which.c_str(), recipient.c_str(), peer.c_str(),
                    dialogue.refusal.c_str());
    }
}

// The dialogue as steps, for now one step that runs it whole.
struct EV_MailDialogue {
    std::string name;
};

struct EV_MailDialogue* EV_MailBegin(const char* elevatorName) { return new EV_MailDialogue{elevatorName}; }

bool EV_MailContinue(struct EV_MailDialogue* mail) {
    emergency(mail->name.c_str());
    delete mail;
    return false;
}

void EV_MailWaiting(const struct EV_MailDialogue*, int* socket, short* events, double* deadline) {
    *socket = -1;
    *events = 0;
    *deadline = 0;
}

void EV_MailAbandon(struct EV_MailDialogue* mail) { delete mail; }
