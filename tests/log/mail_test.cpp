// The alert mail against a recording peer of the tests' own: the bytes on
// the wire (one read on the peer per command, since the client waits for
// each reply), the console transcript, and the paths that end the program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "config/EV_Settings.h"
#include "kernel/Panel.h"
#include "log_support.h"

namespace {

// Drives emergency() from outside and judges it by what the peer read, what the console showed and
// how the process ended. The settings and the clock are process-wide, so a test sets them before
// the call and puts them back afterwards. Tests built on MailTest get this from SetUp and
// TearDown, and their send() ties one call to the one session the peer recorded. The plain tests
// after them set their own server and clear the settings by hand; where emergency() may end the
// process, it runs in a child whose status and output are checked.
const char kEnd[] = "\r\n.\r\n";

// Packs the date as yyyymmdd and the time as hhmmss in plain integers, so 90507 is 09:05:07 with
// its leading zero gone. The alarm text expected when the body file is missing depends on these
// two values.
void fixedClock(int32_t* date, int32_t* time) {
    *date = 20240314;
    *time = 90507;
}

class MailTest : public ::testing::Test {
protected:
    void SetUp() override {
        EV_LogClock = fixedClock;
        useServer("127.0.0.1", peer_.port());
    }
    void TearDown() override {
        EV_LogClock = myDateTime;
        EV_SetSettings(EV_Settings());
    }

    // Starts from default settings, so the sender, recipient and HELO names fall back to the
    // defaults the tests expect, such as "HELO pi".
    void useServer(const std::string& host, int port) {
        struct EV_Settings settings;
        settings.mailServer = host;
        settings.mailPort = port;
        EV_SetSettings(settings);
    }

    // Sends one mail; returns the console transcript after the screen was
    // cleared, and the one session the peer saw.
    std::string send(SmtpPeer& peer, SmtpPeer::Session* session) {
        CaptureOutput out(1);
        emergency();
        const std::string transcript = out.text();
        // Wait before copying the sessions: emergency() returning does not by itself mean that the
        // peer has finished recording.
        EXPECT_TRUE(peer.waitForSessions(1));
        const auto sessions = peer.sessions();
        EXPECT_EQ(1u, sessions.size());
        // EXPECT_EQ lets the test run on, so an empty list must not be indexed; the caller's
        // session then stays empty and its own checks fail.
        if (!sessions.empty()) *session = sessions[0];
        return transcript;
    }

    // Captures what Clear() writes, so the expected transcript needs no hard-coded screen codes.
    static std::string clearText() {
        CaptureOutput out(1);
        Clear();
        return out.text();
    }

    ScratchFolder folder_{"mail"};
    SmtpPeer peer_;
};

TEST_F(MailTest, DialogueByteForByteAndItsTranscript) {
    WriteFile("EV_Mail.txt", "0123456789");
    SmtpPeer::Session session;
    const std::string transcript = send(peer_, &session);

    const std::vector<std::string> commands = {
        "HELO pi\r\n", "MAIL FROM:pi\r\n", "RCPT TO:pi@[127.0.0.1]\r\n", "DATA\r\n", std::string("0123456789") + kEnd,
        "QUIT\r\n",
    };
    EXPECT_EQ(commands, session.reads) << "each command in one piece, in order, nothing else";
    EXPECT_TRUE(session.closedByClient) << "the connection is closed after QUIT";

    // Keys of the peer's replies, index for index with commands; "END" stands for the reply to the
    // finished body.
    const std::vector<std::string> words = {"HELO", "MAIL", "RCPT", "DATA", "END", "QUIT"};
    std::string expected = clearText() + "2\r\n" + SmtpPeer::kGreeting + "\r\n";
    for (size_t i = 0; i < commands.size(); ++i) expected += commands[i] + peer_.reply(words[i]);
    EXPECT_EQ(expected, transcript);
}

TEST_F(MailTest, NamesFromTheSettings) {
    // Changes a copy of the current settings, which keeps the server and port from SetUp.
    struct EV_Settings settings = EV_GetSettings();
    settings.mailHelo = "ev7.plant";
    settings.mailFrom = "alarm@plant";
    settings.mailTo = "ops@plant";
    EV_SetSettings(settings);
    WriteFile("EV_Mail.txt", "x");
    SmtpPeer::Session session;
    send(peer_, &session);
    // ASSERT, because the indexing below needs all six reads: HELO, MAIL, RCPT, DATA, the body
    // with its end, QUIT.
    ASSERT_EQ(6u, session.reads.size());
    EXPECT_EQ("HELO ev7.plant\r\n", session.reads[0]);
    EXPECT_EQ("MAIL FROM:alarm@plant\r\n", session.reads[1]);
    EXPECT_EQ("RCPT TO:ops@plant\r\n", session.reads[2]);
}

struct BodyCase {
    const char* name;
    std::string file;  // content of EV_Mail.txt
    std::string data;  // what must go on the wire after DATA
};

// Whole lines are added until 5000 bytes are reached: 10 lines of 29 bytes, 90 of 30 and 65 of 31
// make 5005.
std::string longBody() {
    std::string body;
    for (int line = 0; body.size() < 5000; ++line) body += "line " + std::to_string(line) + " of a long alarm text\r\n";
    return body;
}

// Bodies holding a NUL or 0xFF give their length (11 and 12), as a NUL would otherwise cut the
// string short. The literal is split after \xFF because the "af" of "after" would be read as more
// hex digits. In the period case a bare line feed also starts a line, so "\n.x" becomes "\n..x",
// while "mid.dle" stays as it is.
const BodyCase kBodies[] = {
    {"ten bytes", "Subject: x", std::string("Subject: x") + kEnd},
    {"bare line feeds are left alone", "a\nb\n", std::string("a\nb\n") + kEnd},
    {"0xFF ends the body", std::string("before\xFF" "after", 12), std::string("before") + kEnd},
    {"empty body", "", kEnd},
    {"a period at a line start is doubled", ".first\r\nmid.dle\r\n..two\r\n.\r\nlast\n.x",
     std::string("..first\r\nmid.dle\r\n...two\r\n..\r\nlast\n..x") + kEnd},
    {"a body longer than the dialogue buffer goes whole", longBody(), longBody() + kEnd},
    {"bytes as they are", std::string("nul\0tab\tcr\r", 11), std::string("nul\0tab\tcr\r", 11) + kEnd},
};

class MailBodyTest : public MailTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(MailBodyTest, BodyThenEndOfDataInOneWrite) {
    WriteFile("EV_Mail.txt", GetParam().file);
    SmtpPeer::Session session;
    const std::string transcript = send(peer_, &session);
    ASSERT_EQ(6u, session.reads.size());
    EXPECT_EQ("DATA\r\n", session.reads[3]);
    EXPECT_EQ(GetParam().data, session.reads[4]);
    EXPECT_EQ("QUIT\r\n", session.reads[5]);
    EXPECT_NE(std::string::npos, transcript.find(GetParam().data + peer_.reply("END") + "QUIT\r\n"))
        << "the console shows the data exactly as sent";
}

// gtest accepts only letters, digits and underscores in these names, so the free-text case names
// go through caseName.
INSTANTIATE_TEST_SUITE_P(Bodies, MailBodyTest, ::testing::ValuesIn(kBodies),
                         [](const ::testing::TestParamInfo<BodyCase>& info) { return caseName(info.param.name); });

// No EV_Mail.txt is written here. That differs from the empty file among the body cases, which
// sends the end sequence alone.
TEST_F(MailTest, MissingBodyFileStillSendsAShortAlarmAndEndsTheDialogue) {
    SmtpPeer::Session session;
    send(peer_, &session);
    ASSERT_EQ(6u, session.reads.size());
    EXPECT_EQ("DATA\r\n", session.reads[3]);
    EXPECT_EQ(std::string("Subject: Elevator emergency stop\r\n\r\n"
                          "The emergency stop of the elevator was ordered on 2024-03-14 at 09:05:07 (local time).\r\n") +
                  kEnd,
              session.reads[4]);
    EXPECT_EQ("QUIT\r\n", session.reads[5]);
    EXPECT_TRUE(session.closedByClient);
}

TEST(MailRefusal, RefusedRecipientIsFollowedByDataBodyAndQuit) {
    ScratchFolder folder("mail");
    SmtpPeer peer({{"RCPT", "550 5.1.1 <pi@[127.0.0.1]>: Recipient address rejected\r\n"},
                   {"DATA", "554 5.5.1 Error: no valid recipients\r\n"}});
    struct EV_Settings settings;
    settings.mailServer = "127.0.0.1";
    settings.mailPort = peer.port();
    EV_SetSettings(settings);
    WriteFile("EV_Mail.txt", "stop");
    {
        CaptureOutput out(1);
        emergency();
        EXPECT_NE(std::string::npos, out.text().find("RCPT TO:pi@[127.0.0.1]\r\n550 5.1.1"));
    }
    ASSERT_TRUE(peer.waitForSessions(1));
    const auto session = peer.sessions()[0];
    const std::vector<std::string> expected = {"HELO pi\r\n", "MAIL FROM:pi\r\n", "RCPT TO:pi@[127.0.0.1]\r\n", "DATA\r\n",
                                               std::string("stop") + kEnd, "QUIT\r\n"};
    // The 550 and 554 replies change nothing in what the client sends: the body still follows
    // DATA, and QUIT ends the session.
    EXPECT_EQ(expected, session.reads);
    EV_SetSettings(EV_Settings());
}

// The paths that end the program run in a child process.
TEST(MailFailure, ConnectionRefusedEndsTheProgramWithStatusOne) {
    struct EV_Settings settings;
    settings.mailServer = "127.0.0.1";
    settings.mailPort = closedPort();
    EV_SetSettings(settings);
    // The settings are made before the child starts, so emergency() finds them there.
    const ChildResult child = runInChild([] { emergency(); });
    EV_SetSettings(EV_Settings());
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(1, child.status);
    EXPECT_EQ("client: connect: Connection refused\n", child.err);
    EXPECT_NE(std::string::npos, child.out.find("2\r\n"));
}

TEST(MailFailure, UnknownHostEndsTheProgramWithStatusOneAndNamesIt) {
    struct EV_Settings settings;
    // Not a valid host name, so the lookup fails here without asking any
    // name server.
    settings.mailServer = "no such mail host";
    settings.mailPort = 25;
    EV_SetSettings(settings);
    const ChildResult child = runInChild([] { emergency(); });
    EV_SetSettings(EV_Settings());
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(1, child.status);
    // Only the start of the message is compared, since the reason after the colon is the system's
    // own wording.
    EXPECT_EQ(0u, child.err.find("client: cannot find the mail server \"no such mail host\": ")) << child.err;
}

TEST(MailFailure, NoMailServerSetEndsTheProgramWithStatusOne) {
    EV_SetSettings(EV_Settings());
    const ChildResult child = runInChild([] { emergency(); });
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(1, child.status);
    EXPECT_EQ("client: no mail server is set (mail_server in elevator.conf)\n", child.err);
}

// A server that hangs up at once must not kill the program (no SIGPIPE):
// the dialogue runs out and the step goes on.
TEST(MailFailure, ServerThatHangsUpDoesNotKillTheProgram) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<struct sockaddr*>(&address), sizeof address));
    // Listening begins before the peer process and the client start, so a connection made before
    // accept() waits in the queue.
    ASSERT_EQ(0, listen(listener, 1));
    socklen_t length = sizeof address;
    // Binding to port 0 let the system choose a port; this reads it back for the settings below.
    getsockname(listener, reinterpret_cast<struct sockaddr*>(&address), &length);
    PeerProcess hangUp([listener] {
        const int connection = accept(listener, nullptr, nullptr);
        const char greeting[] = "421 closing\r\n";
        send(connection, greeting, sizeof greeting - 1, MSG_NOSIGNAL);
        // Reset rather than a plain close, so the client's writes fail.
        struct linger reset = {1, 0};
        setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(connection);
        return std::string();
    });
    struct EV_Settings settings;
    settings.mailServer = "127.0.0.1";
    settings.mailPort = ntohs(address.sin_port);
    EV_SetSettings(settings);
    ScratchFolder folder("mail");
    WriteFile("EV_Mail.txt", "stop");
    const ChildResult child = runInChild([] {
        emergency();
        // Reached only if emergency() returns, so the word in the output tells a return from an
        // exit inside it.
        printf("returned");
    });
    hangUp.wait();
    close(listener);
    EV_SetSettings(EV_Settings());
    ASSERT_TRUE(child.exited) << "killed by a signal";
    EXPECT_EQ(0, child.status) << child.err;
    EXPECT_NE(std::string::npos, child.out.find("returned"));
}

}  // namespace
