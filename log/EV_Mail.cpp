// The alert mail: a fixed, minimal SMTP dialogue (HELO, MAIL FROM, RCPT TO,
// DATA, body, QUIT) with the mail server of the settings. Every command and
// every reply is shown on the console. No reply is examined: an alarm that
// the server refuses is still sent to its end, so a refused recipient does
// not leave the dialogue hanging.
//
// Runs inside the logger's step and blocks every task until the server has
// answered the last command.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ev/EV_Settings.h"
#include "kernel/Panel.h"
#include "log/EV_Log.h"

namespace {

const char kBodyFile[] = "./EV_Mail.txt";
const char kEndOfData[] = "\r\n.\r\n";

// One reply: a single read of what the server has sent. The last byte stays
// zero so the reply can be printed as text whatever arrives.
struct Reply {
    char text[1024];
};

void show(const char* text, size_t length) {
    fwrite(text, 1, length, stdout);
    fflush(stdout);
}

void readReply(int connection, Reply* reply) {
    memset(reply->text, 0, sizeof reply->text);
    const ssize_t got = read(connection, reply->text, sizeof reply->text - 1);
    (void)got;  // an error or a closed connection leaves an empty reply
}

// Sends one command in one write. MSG_NOSIGNAL: a server that has hung up
// must not kill the whole elevator with SIGPIPE; the dialogue then just runs
// out with empty replies.
void sendAll(int connection, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t written = send(connection, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (written <= 0) return;
        sent += static_cast<size_t>(written);
    }
}

void command(int connection, const std::string& text, Reply* reply) {
    show(text.data(), text.size());
    sendAll(connection, text);
    readReply(connection, reply);
    show(reply->text, strlen(reply->text));
}

// The body as it goes on the wire: the file's bytes up to the end or the
// first byte 0xFF, with a period at the start of a line doubled so that the
// server cannot take a line of the text for the end of the mail.
bool readBody(std::string* body) {
    FILE* file = fopen(kBodyFile, "r");
    if (file == nullptr) return false;
    bool lineStart = true;
    int c;
    while ((c = fgetc(file)) != EOF && c != 0xFF) {
        if (lineStart && c == '.') body->push_back('.');
        body->push_back(static_cast<char>(c));
        lineStart = c == '\n';
    }
    fclose(file);
    return true;
}

// Without EV_Mail.txt the alarm still goes out, with a short text that says
// what happened and when.
std::string fallbackBody() {
    int32_t ymd = 0;
    int32_t hms = 0;
    EV_LogClock(&ymd, &hms);
    char text[200];
    snprintf(text, sizeof text,
             "Subject: Elevator emergency stop\r\n"
             "\r\n"
             "The emergency stop of the elevator was ordered on %04d-%02d-%02d at %02d:%02d:%02d (local time).\r\n",
             static_cast<int>(ymd / 10000), static_cast<int>(ymd / 100 % 100), static_cast<int>(ymd % 100),
             static_cast<int>(hms / 10000), static_cast<int>(hms / 100 % 100), static_cast<int>(hms % 100));
    return text;
}

void fail(int connection, const char* prefix) {
    perror(prefix);
    if (connection >= 0) close(connection);
    exit(1);
}

}  // namespace

void emergency() {
    const struct EV_Settings& settings = EV_GetSettings();

    Clear();

    const int connection = socket(AF_INET, SOCK_STREAM, 0);
    if (connection < 0) fail(connection, "client: socket");

    struct sockaddr_in server;
    memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(settings.mailPort));
    printf("%d\r\n", server.sin_family);
    fflush(stdout);

    const char* host = settings.mailServer.c_str();
    if (settings.mailServer.empty()) {
        fprintf(stderr, "client: no mail server is set (mail_server in elevator.conf)\n");
        close(connection);
        exit(1);
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    const int lookup = getaddrinfo(host, nullptr, &hints, &found);
    if (lookup != 0 || found == nullptr) {
        fprintf(stderr, "client: cannot find the mail server \"%s\": %s\n", host, gai_strerror(lookup));
        close(connection);
        exit(1);
    }
    server.sin_addr = reinterpret_cast<struct sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);

    if (connect(connection, reinterpret_cast<struct sockaddr*>(&server), sizeof server) < 0) {
        fail(connection, "client: connect");
    }

    Reply reply;
    readReply(connection, &reply);
    printf("%s\r\n", reply.text);
    fflush(stdout);

    command(connection, "HELO " + EV_MailHeloName(settings) + "\r\n", &reply);
    command(connection, "MAIL FROM:" + EV_MailSender(settings) + "\r\n", &reply);
    command(connection, "RCPT TO:" + EV_MailRecipient(settings) + "\r\n", &reply);
    command(connection, "DATA\r\n", &reply);

    std::string body;
    if (!readBody(&body)) body = fallbackBody();
    body += kEndOfData;
    command(connection, body, &reply);

    command(connection, "QUIT\r\n", &reply);
    close(connection);
}
