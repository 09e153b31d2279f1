// The alert mail under faults, against peers of the tests' own: replies in
// one-byte pieces, a greeting of several lines, a server that says nothing
// (at the greeting, after a command, on connecting), a reply without end,
// and a body file that is no plain file or far too large. The limits are
// shortened to one second here; every wait of a test is bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "observe/EV_Diagnostics.h"
#include "config/EV_Settings.h"
#include "kernel/Panel.h"
#include "log_support.h"

namespace {

const char kEnd[] = "\r\n.\r\n";

// The child's first line on standard error: its message. (A sanitizer
// may add a remark of its own after it.)
std::string message(const ChildResult& child) { return child.err.substr(0, child.err.find('\n') + 1); }

void fixedClock(int32_t* date, int32_t* time) {
    *date = 20240314;
    *time = 90507;
}

// A mail server that plays one dialogue by a script: each reply goes out in
// pieces of `piece` bytes with a pause between them, and after `answers`
// replies (the greeting counts) it says nothing more. It is strict about
// order: a byte from the client that arrives while a reply is still being
// sent is counted in `early`, as a server that enforces command order would
// refuse the mail for it. It serves from a process of its own, so that the
// client may run in a child of runInChild.
class ScriptedPeer {
public:
    struct Script {
        std::string greeting = "220 peer.test ESMTP ready\r\n";
        size_t piece = 0;  // 0: each reply in one piece
        int answers = 1000;
        std::string helo = "250 peer.test\r\n";
    };

    explicit ScriptedPeer(Script script) : script_(std::move(script)), listener_(listenOnLoopback(1, &port_)) {
        close(listener_);  // the peer process has its own copy
    }
    int port() const { return port_; }
    // Valid once the client has gone (emergency returned or its child ended).
    const std::string& received() {
        collect();
        return received_;
    }
    int early() {
        collect();
        return early_;
    }
    static std::string reply(const std::string& word) {
        if (word == "HELO") return "250 peer.test\r\n";
        if (word == "MAIL") return "250 2.1.0 Ok\r\n";
        if (word == "RCPT") return "250 2.1.5 Ok\r\n";
        if (word == "DATA") return "354 End data with <CR><LF>.<CR><LF>\r\n";
        if (word == "END") return "250 2.0.0 Ok: queued\r\n";
        return "221 2.0.0 Bye\r\n";
    }

private:
    // The peer process reports `early`, a line end, then every byte it got.
    std::string serveAndReport() {
        serve();
        return std::to_string(early_) + "\n" + received_;
    }

    void collect() {
        if (collected_) return;
        collected_ = true;
        const std::string& report = peer_.wait();
        const size_t line = report.find('\n');
        if (line == std::string::npos) {
            early_ = -1;
            received_.clear();
            return;  // the failed peer is already a test failure
        }
        early_ = std::stoi(report.substr(0, line));
        received_ = report.substr(line + 1);
    }

    void answer(int connection, const std::string& text) {
        if (answered_++ >= script_.answers) return;
        const size_t piece = script_.piece == 0 ? text.size() : script_.piece;
        for (size_t at = 0; at < text.size(); at += piece) {
            if (at > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                struct pollfd waiting = {connection, POLLIN, 0};
                if (poll(&waiting, 1, 0) > 0) ++early_;
            }
            send(connection, text.data() + at, std::min(piece, text.size() - at), MSG_NOSIGNAL);
        }
    }

    void serve() {
        struct pollfd waiting = {listener_, POLLIN, 0};
        if (poll(&waiting, 1, 10000) <= 0) return;
        const int connection = accept(listener_, nullptr, nullptr);
        const int yes = 1;
        setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        struct timeval limit = {10, 0};
        setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        answer(connection, script_.greeting);
        std::string pending;
        bool inData = false;
        char buffer[65536];
        ssize_t got;
        while ((got = read(connection, buffer, sizeof buffer)) > 0) {
            received_.append(buffer, static_cast<size_t>(got));
            pending.append(buffer, static_cast<size_t>(got));
            size_t end;
            while ((end = pending.find(inData ? kEnd : "\r\n")) != std::string::npos) {
                const std::string word = inData ? "END" : pending.substr(0, 4);
                pending.erase(0, end + (inData ? 5 : 2));
                answer(connection, word == "HELO" ? script_.helo : reply(word));
                inData = word == "DATA";
            }
        }
        close(connection);
    }

    Script script_;
    int port_ = 0;
    int listener_ = -1;
    int answered_ = 0;
    int early_ = 0;
    std::string received_;
    bool collected_ = false;
    PeerProcess peer_{[this] { return serveAndReport(); }};  // last: it forks with everything above set
};

const char kDialogue[] = "HELO pi\r\nMAIL FROM:pi\r\nRCPT TO:pi@[127.0.0.1]\r\nDATA\r\nstop\r\n.\r\nQUIT\r\n";

class MailFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        EV_LogClock = fixedClock;
        saved_ = EV_MailTimeLimits;
        EV_MailTimeLimits = {1, 1, 1};
        WriteFile("EV_Mail.txt", "stop");
    }
    void TearDown() override {
        EV_LogClock = myDateTime;
        EV_MailTimeLimits = saved_;
        EV_SetSettings(EV_Settings());
        EV_DiagnosticsClose();
    }
    static void useServer(int port, const std::string& elevator = "") {
        struct EV_Settings settings;
        settings.mailServer = "127.0.0.1";
        settings.mailPort = port;
        settings.elevatorName = elevator;
        EV_SetSettings(settings);
    }
    static std::string transcriptOf(const std::string& greeting, const std::string& helo) {
        CaptureOutput out(1);
        Clear();
        const std::string cleared = out.text();
        return cleared + "2\r\n" + greeting + "\r\nHELO pi\r\n" + helo + "MAIL FROM:pi\r\n" +
               ScriptedPeer::reply("MAIL") + "RCPT TO:pi@[127.0.0.1]\r\n" + ScriptedPeer::reply("RCPT") + "DATA\r\n" +
               ScriptedPeer::reply("DATA") + "stop\r\n.\r\n" + ScriptedPeer::reply("END") + "QUIT\r\n" +
               ScriptedPeer::reply("QUIT");
    }

    ScratchFolder folder_{"mailfault"};
    struct EV_MailLimits saved_;
};

// Each reply whole before the next command, however it is cut up: the bytes
// sent and the console are those of a reply in one piece.
struct PiecesCase {
    const char* name;
    ScriptedPeer::Script script;
};

ScriptedPeer::Script pieces(size_t piece, const std::string& greeting, const std::string& helo) {
    ScriptedPeer::Script script;
    script.piece = piece;
    script.greeting = greeting;
    script.helo = helo;
    return script;
}

const PiecesCase kPieces[] = {
    {"one piece", pieces(0, "220 peer.test ESMTP ready\r\n", "250 peer.test\r\n")},
    {"one byte pieces", pieces(1, "220 peer.test ESMTP ready\r\n", "250 peer.test\r\n")},
    {"multi line greeting", pieces(0, "220-peer.test ESMTP\r\n220-no spam here\r\n220 ready\r\n", "250 peer.test\r\n")},
    {"multi line greeting in one byte pieces",
     pieces(1, "220-peer.test ESMTP\r\n220-no spam here\r\n220 ready\r\n", "250 peer.test\r\n")},
    {"multi line reply to HELO in three byte pieces",
     pieces(3, "220 peer.test ESMTP ready\r\n", "250-peer.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n")},
    {"a bare line feed ends a line too", pieces(1, "220-peer.test\n220 ready\n", "250 peer.test\n")},
};

class MailPiecesTest : public MailFaultTest, public ::testing::WithParamInterface<PiecesCase> {};

TEST_P(MailPiecesTest, EachReplyIsReadToItsLastLineBeforeTheNextCommand) {
    ScriptedPeer peer(GetParam().script);
    useServer(peer.port());
    std::string transcript;
    {
        CaptureOutput out(1);
        emergency();
        transcript = out.text();
    }
    EXPECT_EQ(kDialogue, peer.received());
    EXPECT_EQ(0, peer.early()) << "a command was sent before the reply to the one before had ended";
    EXPECT_EQ(transcriptOf(GetParam().script.greeting, GetParam().script.helo), transcript);
}

INSTANTIATE_TEST_SUITE_P(Replies, MailPiecesTest, ::testing::ValuesIn(kPieces),
                         [](const ::testing::TestParamInfo<PiecesCase>& info) { return caseName(info.param.name); });

// A server that stops answering ends the program as one that cannot be
// reached does (status 1), within the limit, naming what it waited for.
struct SilenceCase {
    const char* name;
    int answers;          // replies given before the silence
    const char* message;  // on standard error
    const char* received; // what the server got before the client gave up
};

const SilenceCase kSilences[] = {
    {"no greeting", 0, "client: no reply to the connection (the greeting) within 1 s\n", ""},
    {"no reply to HELO", 1, "client: no reply to HELO within 1 s\n", "HELO pi\r\n"},
    {"no reply to the data", 5, "client: no reply to the mail text within 1 s\n",
     "HELO pi\r\nMAIL FROM:pi\r\nRCPT TO:pi@[127.0.0.1]\r\nDATA\r\nstop\r\n.\r\n"},
};

class MailSilenceTest : public MailFaultTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(MailSilenceTest, SilenceEndsTheProgramAfterTheLimit) {
    ScriptedPeer::Script script;
    script.answers = GetParam().answers;
    ScriptedPeer peer(script);
    useServer(peer.port());
    ASSERT_EQ(0, EV_DiagnosticsOpen("diagnostics.log"));
    const auto started = std::chrono::steady_clock::now();
    const ChildResult child = runInChild([] { emergency(); });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(1, child.status);
    EXPECT_EQ(GetParam().message, message(child));
    EXPECT_GE(seconds, 0.9);
    EXPECT_LT(seconds, 5.0);
    EXPECT_EQ(GetParam().received, peer.received());
    const std::string line = ReadFileOrEmpty("diagnostics.log");
    EXPECT_NE(std::string::npos, line.find(std::string("  mail failed: ") + (GetParam().message + 8)))
        << line;  // the message after "client: "
}

INSTANTIATE_TEST_SUITE_P(Silences, MailSilenceTest, ::testing::ValuesIn(kSilences),
                         [](const ::testing::TestParamInfo<SilenceCase>& info) { return caseName(info.param.name); });

// A server whose queue of connections is full drops the connection request:
// connecting has a limit too.
TEST_F(MailFaultTest, ServerThatNeverTakesTheConnectionEndsTheProgramAfterTheLimit) {
    int port = 0;
    const int listener = listenOnLoopback(0, &port);
    const std::vector<int> fillers = fillListenQueue(port);
    useServer(port);
    const auto started = std::chrono::steady_clock::now();
    const ChildResult child = runInChild([] { emergency(); });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (int filler : fillers) close(filler);
    close(listener);
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(1, child.status);
    EXPECT_EQ("client: connect: no answer from 127.0.0.1 port " + std::to_string(port) + " within 1 s\n", message(child));
    EXPECT_LT(seconds, 5.0);
}

// A reply that never ends (continuation lines without a last one) is not
// collected without bound.
TEST_F(MailFaultTest, EndlessReplyIsCutOffAndEndsTheProgram) {
    int port = 0;
    const int listener = listenOnLoopback(1, &port);
    PeerProcess flood([listener] {
        const int connection = accept(listener, nullptr, nullptr);
        const std::string line = "220-and more and more and more and more and more and more\r\n";
        std::string block;
        while (block.size() < 16384) block += line;
        for (int i = 0; i < 64; ++i) {
            if (send(connection, block.data(), block.size(), MSG_NOSIGNAL) <= 0) break;
        }
        close(connection);
        return std::string();
    });
    useServer(port);
    const ChildResult child = runInChild([] { emergency(); });
    flood.wait();
    close(listener);
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(1, child.status);
    EXPECT_EQ("client: the reply to the connection (the greeting) is longer than 65536 bytes\n", message(child));
}

// A body file that is no plain file, or far larger than any alarm text, is
// never read whole or waited for: the mail goes out with the short text.
struct BodyFileCase {
    const char* name;
    std::function<void()> make;
    const char* message;
};

const BodyFileCase kBodyFiles[] = {
    {"a link to dev zero", [] { remove("EV_Mail.txt"); symlink("/dev/zero", "EV_Mail.txt"); },
     "EV_Mail.txt is not a plain file: the alarm goes out with a short text of its own\n"},
    {"a FIFO", [] { remove("EV_Mail.txt"); mkfifo("EV_Mail.txt", 0600); },
     "EV_Mail.txt is not a plain file: the alarm goes out with a short text of its own\n"},
    {"a folder", [] { remove("EV_Mail.txt"); mkdir("EV_Mail.txt", 0700); },
     "EV_Mail.txt is not a plain file: the alarm goes out with a short text of its own\n"},
    {"one byte over the bound", [] { WriteFile("EV_Mail.txt", std::string(65537, 'x')); },
     "EV_Mail.txt is larger than 65536 bytes: the alarm goes out with a short text of its own\n"},
};

class MailBodyFileTest : public MailFaultTest, public ::testing::WithParamInterface<BodyFileCase> {};

TEST_P(MailBodyFileTest, UnusableBodyFileSendsTheShortText) {
    GetParam().make();
    ScriptedPeer peer(ScriptedPeer::Script{});
    useServer(peer.port());
    const ChildResult child = runInChild([] { emergency(); });
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(0, child.status);
    EXPECT_EQ(GetParam().message, message(child));
    EXPECT_NE(std::string::npos,
              peer.received().find("DATA\r\nSubject: Elevator emergency stop\r\n\r\nThe emergency stop of the elevator "
                                   "was ordered on 2024-03-14 at 09:05:07 (local time).\r\n\r\n.\r\nQUIT\r\n"))
        << peer.received();
}

INSTANTIATE_TEST_SUITE_P(BodyFiles, MailBodyFileTest, ::testing::ValuesIn(kBodyFiles),
                         [](const ::testing::TestParamInfo<BodyFileCase>& info) { return caseName(info.param.name); });

TEST_F(MailFaultTest, BodyAtTheBoundIsSentWhole) {
    const std::string body(65536, 'x');
    WriteFile("EV_Mail.txt", body);
    ScriptedPeer peer(ScriptedPeer::Script{});
    useServer(peer.port());
    CaptureOutput out(1);
    emergency();
    EXPECT_NE(std::string::npos, peer.received().find("DATA\r\n" + body + kEnd));
}

// A named elevator: the subject says which one stopped; the rest of the
// file goes as it stands.
struct SubjectCase {
    const char* name;
    std::string file;
    std::string data;  // what goes on the wire after DATA, before the end
};

const SubjectCase kSubjects[] = {
    {"the file's subject gets the name", "From: pi\r\nSubject: Emergency stop\r\n\r\nStopped.\r\n",
     "From: pi\r\nSubject: [lift 3] Emergency stop\r\n\r\nStopped.\r\n"},
    {"any case of the field name", "subject:stop\nTo: ops\n\nbody\n", "subject:[lift 3] stop\nTo: ops\n\nbody\n"},
    {"headers without a subject get one",
     "From: pi\r\nTo: ops\r\n\r\nStopped.\r\n",
     "Subject: Elevator lift 3: emergency stop\r\nFrom: pi\r\nTo: ops\r\n\r\nStopped.\r\n"},
    {"a subject in the text is not a header", "From: pi\r\n\r\nSubject: none\r\n",
     "Subject: Elevator lift 3: emergency stop\r\nFrom: pi\r\n\r\nSubject: none\r\n"},
    {"no headers at all", "The elevator stopped.\r\n",
     "Subject: Elevator lift 3: emergency stop\r\n\r\nThe elevator stopped.\r\n"},
    {"empty file", "", "Subject: Elevator lift 3: emergency stop\r\n\r\n"},
    {"no file", "", "Subject: Elevator lift 3: emergency stop\r\n\r\n"
                    "The emergency stop of the elevator lift 3 was ordered on 2024-03-14 at 09:05:07 (local time).\r\n"},
};

class MailSubjectTest : public MailFaultTest, public ::testing::WithParamInterface<SubjectCase> {};

TEST_P(MailSubjectTest, NamedElevatorIsInTheSubject) {
    if (std::string(GetParam().name) == "no file") {
        remove("EV_Mail.txt");
    } else {
        WriteFile("EV_Mail.txt", GetParam().file);
    }
    ScriptedPeer peer(ScriptedPeer::Script{});
    useServer(peer.port(), "lift 3");
    {
        CaptureOutput out(1);
        emergency();
    }
    EXPECT_NE(std::string::npos, peer.received().find("DATA\r\n" + GetParam().data + kEnd + "QUIT\r\n"))
        << peer.received();
}

INSTANTIATE_TEST_SUITE_P(Subjects, MailSubjectTest, ::testing::ValuesIn(kSubjects),
                         [](const ::testing::TestParamInfo<SubjectCase>& info) { return caseName(info.param.name); });

// The diagnostics file tells whether the mail went out, and if not, where
// the dialogue failed.
TEST_F(MailFaultTest, DiagnosticsTellMailSentOrRefused) {
    ASSERT_EQ(0, EV_DiagnosticsOpen("diagnostics.log"));
    {
        ScriptedPeer peer(ScriptedPeer::Script{});
        useServer(peer.port());
        CaptureOutput out(1);
        emergency();
    }
    {
        ScriptedPeer::Script refusing;
        refusing.helo = "550 go away\r\n";
        ScriptedPeer peer(refusing);
        useServer(peer.port(), "lift 3");
        CaptureOutput out(1);
        emergency();
    }
    const std::string log = ReadFileOrEmpty("diagnostics.log");
    const size_t first = log.find('\n');
    ASSERT_NE(std::string::npos, first);
    const std::string sent = log.substr(0, first);
    const std::string refused = log.substr(first + 1);
    EXPECT_NE(std::string::npos, sent.find("  mail sent to pi@[127.0.0.1] through 127.0.0.1:")) << sent;
    EXPECT_EQ(": 250 2.0.0 Ok: queued", sent.substr(sent.size() - 22)) << sent;
    EXPECT_NE(std::string::npos,
              refused.find("  mail failed for lift 3 to pi@[127.0.0.1] through 127.0.0.1:"))
        << refused;
    EXPECT_NE(std::string::npos, refused.find(": HELO answered \"550 go away\"\n")) << refused;
    EXPECT_EQ(2, std::count(log.begin(), log.end(), '\n')) << log;
}

}  // namespace
