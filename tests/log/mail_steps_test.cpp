// The alert mail advanced call by call, as a cooperative task does: against
// a peer that the test itself holds back (it answers only between the
// test's steps, from the test's own thread), every EV_MailContinue returns
// at once and the dialogue goes on when the peer answers; the bytes on the
// wire and the console are those of emergency(). A peer that stays silent
// past the (shortened) limit ends the program, in a child process, while
// its caller keeps calling.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/EV_Settings.h"
#include "log/EV_LogLink.h"
#include "log/EV_Mail.h"
#include "log_support.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kEnd[] = "\r\n.\r\n";

// A call that does only what is ready takes well under a millisecond; the
// bound leaves room for a loaded machine's scheduling and is still far below
// the peer's silences of a second and more, which a call that waits for the
// peer would last.
const double kCallBound = 0.1;

// What the test's own peer answers: the replies of SmtpPeer with a reply to
// HELO of three lines, the same map for the reference run of emergency().
const std::map<std::string, std::string> kReplies = {
    {"HELO", "250-peer.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n"}};

void useServer(int port) {
    struct EV_Settings settings;
    settings.mailServer = "127.0.0.1";
    settings.mailPort = port;
    EV_SetSettings(settings);
}

// A mail server in the test's own hands: it takes the connection, reads
// what has come when the test asks, and answers only when told to.
class HeldPeer {
public:
    explicit HeldPeer(bool narrow = false) : listener_(listenOnLoopback(1, &port_, narrow)) {}
    ~HeldPeer() {
        if (connection_ >= 0) close(connection_);
        close(listener_);
    }
    int port() const { return port_; }
    bool connected() {
        if (connection_ < 0) {
            struct pollfd waiting = {listener_, POLLIN, 0};
            if (poll(&waiting, 1, 0) > 0) {
                connection_ = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK);
                const int yes = 1;
                setsockopt(connection_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            }
        }
        return connection_ >= 0;
    }
    // Takes what has arrived; false once the client has closed.
    bool take() {
        if (!connected()) return true;
        char buffer[65536];
        for (;;) {
            const ssize_t got = read(connection_, buffer, sizeof buffer);
            if (got > 0) {
                received_.append(buffer, static_cast<size_t>(got));
            } else {
                return got < 0 && (errno == EAGAIN || errno == EINTR);
            }
        }
    }
    void answer(const std::string& text) {
        ASSERT_EQ(static_cast<ssize_t>(text.size()), send(connection_, text.data(), text.size(), MSG_NOSIGNAL));
    }
    const std::string& received() const { return received_; }

private:
    int port_ = 0;
    int listener_;
    int connection_ = -1;
    std::string received_;
};

class MailStepsTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (mail_ != nullptr) EV_MailAbandon(mail_);
        EV_SetSettings(EV_Settings());
    }

    // One step of the caller: one EV_MailContinue, timed; then the peer
    // takes what came. The record is gone once the dialogue has ended.
    void step(HeldPeer& peer) {
        ASSERT_NE(nullptr, mail_) << "the dialogue has ended already";
        const auto started = Clock::now();
        const bool goesOn = EV_MailContinue(mail_);
        const double took = std::chrono::duration<double>(Clock::now() - started).count();
        longest_ = std::max(longest_, took);
        ++calls_;
        if (!goesOn) mail_ = nullptr;
        peer.take();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a task's next run comes later
    }

    // Steps while the peer holds back: the dialogue goes on and sends
    // nothing more.
    void stepFor(HeldPeer& peer, double seconds) {
        const std::string before = peer.received();
        const auto until = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < until) {
            step(peer);
            ASSERT_NE(nullptr, mail_) << "the dialogue ended while the peer held back";
        }
        EXPECT_EQ(before, peer.received()) << "sent more before the peer answered";
    }

    // Steps until `done` holds (within a bound for a loaded machine).
    void stepUntil(HeldPeer& peer, const std::function<bool()>& done, const std::string& what) {
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (!done()) {
            ASSERT_LT(Clock::now(), until) << "never came: " << what << "; the peer got: " << peer.received();
            step(peer);
        }
    }

    void stepUntilReceived(HeldPeer& peer, const std::string& all) {
        stepUntil(peer, [&] { return peer.received().size() >= all.size(); }, all);
        EXPECT_EQ(all, peer.received());
    }

    // What emergency() sends and shows against `peer`, for the body in
    // EV_Mail.txt.
    static void reference(SmtpPeer& peer, std::string* wire, std::string* transcript) {
        useServer(peer.port());
        {
            CaptureOutput out(1);
            emergency();
            *transcript = out.text();
        }
        ASSERT_TRUE(peer.waitForSessions(1));
        wire->clear();
        const auto sessions = peer.sessions();
        for (const std::string& read : sessions[0].reads) *wire += read;
    }

    ScratchFolder folder_{"mailsteps"};
    struct EV_MailDialogue* mail_ = nullptr;
    double longest_ = 0;
    int calls_ = 0;
};

TEST_F(MailStepsTest, HeldBackPeerNeverHoldsACallAndTheDialogueIsThatOfEmergency) {
    WriteFile("EV_Mail.txt", "Subject: stop\r\n\r\nEmergency stop.\r\n");
    SmtpPeer replies(kReplies);
    std::string wire;
    std::string expected;
    reference(replies, &wire, &expected);

    HeldPeer peer;
    useServer(peer.port());
    std::string transcript;
    {
        CaptureOutput out(1);
        mail_ = EV_MailBegin("");
        ASSERT_NE(nullptr, mail_);
        stepUntil(peer, [&] { return peer.connected(); }, "the connection");

        // No greeting for a while: every call returns at once, and the
        // dialogue waits for the greeting.
        stepFor(peer, 1.5);
        int socket = -1;
        short events = 0;
        double deadline = 0;
        EV_MailWaiting(mail_, &socket, &events, &deadline);
        EXPECT_LE(0, socket);
        EXPECT_EQ(POLLIN, events);
        EXPECT_GT(deadline, EV_LogSteadySeconds());
        EXPECT_LE(deadline, EV_LogSteadySeconds() + EV_MailTimeLimits.replySeconds);

        peer.answer(SmtpPeer::kGreeting);
        stepUntilReceived(peer, "HELO pi\r\n");

        // The reply to HELO in pieces across many calls: nothing more is
        // sent before its last line.
        const std::string helo = replies.reply("HELO");
        const size_t cut = helo.find("PIPE") + 4;
        peer.answer(helo.substr(0, cut));
        stepFor(peer, 0.5);
        peer.answer(helo.substr(cut, 5));
        stepFor(peer, 0.5);
        peer.answer(helo.substr(cut + 5));

        std::string sent = "HELO pi\r\nMAIL FROM:pi\r\n";
        stepUntilReceived(peer, sent);
        for (const auto& next : {std::make_pair("MAIL", "RCPT TO:pi@[127.0.0.1]\r\n"), std::make_pair("RCPT", "DATA\r\n"),
                                 std::make_pair("DATA", "Subject: stop\r\n\r\nEmergency stop.\r\n\r\n.\r\n"),
                                 std::make_pair("END", "QUIT\r\n")}) {
            stepFor(peer, 0.2);
            peer.answer(replies.reply(next.first));
            sent += next.second;
            stepUntilReceived(peer, sent);
        }
        EXPECT_NE(nullptr, mail_) << "ended before the reply to QUIT";
        peer.answer(replies.reply("QUIT"));
        stepUntil(peer, [&] { return mail_ == nullptr; }, "the end of the dialogue");
        transcript = out.text();
    }
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (peer.take() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(peer.take()) << "the connection is not closed after the dialogue";
    EXPECT_EQ(wire, peer.received());
    EXPECT_EQ(expected, transcript);
    EXPECT_LT(longest_, kCallBound) << "the longest of " << calls_ << " calls, in seconds";
}

// A body far larger than the socket takes at once while the peer does not
// read: each call sends what the socket takes and returns, and the rest
// goes out call after call once the peer reads again.
TEST_F(MailStepsTest, LargeBodyGoesOutOverManyCallsWhileThePeerDoesNotRead) {
    std::string body;
    for (int line = 0; body.size() < 65000; ++line) body += "line " + std::to_string(line) + " of the alarm\r\n";
    WriteFile("EV_Mail.txt", body);
    HeldPeer peer(true);
    useServer(peer.port());
    const SmtpPeer replies;  // only for its replies: nobody connects to it
    CaptureOutput out(1);
    mail_ = EV_MailBegin("");
    stepUntil(peer, [&] { return peer.connected(); }, "the connection");
    peer.answer(SmtpPeer::kGreeting);
    std::string sent;
    for (const auto& next : {std::make_pair("HELO", "HELO pi\r\n"), std::make_pair("MAIL", "MAIL FROM:pi\r\n"),
                             std::make_pair("RCPT", "RCPT TO:pi@[127.0.0.1]\r\n"), std::make_pair("DATA", "DATA\r\n")}) {
        sent += next.second;
        stepUntilReceived(peer, sent);
        peer.answer(replies.reply(next.first));
    }

    // The peer stops reading: the body fills the socket, and the calls go
    // on returning at once with the rest still to send.
    const auto until = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < until) {
        const auto started = Clock::now();
        ASSERT_TRUE(EV_MailContinue(mail_));
        longest_ = std::max(longest_, std::chrono::duration<double>(Clock::now() - started).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int socket = -1;
    short events = 0;
    double deadline = 0;
    EV_MailWaiting(mail_, &socket, &events, &deadline);
    EXPECT_EQ(POLLOUT, events) << "the body should not fit into the socket at once";
    EXPECT_LE(deadline, EV_LogSteadySeconds() + EV_MailTimeLimits.sendSeconds);

    sent += body + kEnd;
    stepUntilReceived(peer, sent);
    peer.answer(replies.reply("END"));
    sent += "QUIT\r\n";
    stepUntilReceived(peer, sent);
    peer.answer(replies.reply("QUIT"));
    stepUntil(peer, [&] { return mail_ == nullptr; }, "the end of the dialogue");
    EXPECT_LT(longest_, kCallBound) << "the longest call, in seconds";
}

// The program is ending: the dialogue under way is dropped at once and its
// connection closed.
TEST_F(MailStepsTest, AbandonClosesTheConnectionAtOnce) {
    WriteFile("EV_Mail.txt", "stop");
    HeldPeer peer;
    useServer(peer.port());
    CaptureOutput out(1);
    mail_ = EV_MailBegin("");
    stepUntil(peer, [&] { return peer.connected(); }, "the connection");
    peer.answer(SmtpPeer::kGreeting);
    stepUntilReceived(peer, "HELO pi\r\n");
    EV_MailAbandon(mail_);
    mail_ = nullptr;
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (peer.take() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(peer.take()) << "the connection is still open";
    EXPECT_EQ("HELO pi\r\n", peer.received());
}

// A peer that goes silent, or stops taking the body, past the limit of one
// second: the program ends with status 1 and the message of emergency(),
// although every call returns at once; so the limit runs across calls.
struct SilentCase {
    const char* name;
    int answers;          // replies before the silence (the greeting counts)
    bool reads;           // whether the peer goes on reading in its silence
    size_t body;          // bytes of EV_Mail.txt
    const char* message;  // the first line on standard error
};

const SilentCase kSilent[] = {
    {"no greeting", 0, true, 4, "client: no reply to the connection (the greeting) within 1 s\n"},
    {"no reply to HELO", 1, true, 4, "client: no reply to HELO within 1 s\n"},
    {"a reply that stops halfway", -1, true, 4, "client: no complete reply to HELO within 1 s\n"},
    {"the body is never taken", 5, false, 65000, "client: the server took no more of the mail text within 1 s\n"},
};

// In the child: when the dialogue began and when a call last came back
// with the dialogue going on; told on standard output as the program ends.
double childBegan = 0;
double childLastReturn = 0;
void tellLastReturn() { printf("\ncalls returned until %.3f s\n", childLastReturn - childBegan); }

// The child's caller: begins the mail and calls on, a millisecond apart,
// until the dialogue ends or the program does; a call that takes too long,
// or calls that go on past any limit, end it with status 3.
void callUntilTheEnd() {
    childBegan = EV_LogSteadySeconds();
    childLastReturn = childBegan;
    atexit(tellLastReturn);
    struct EV_MailDialogue* mail = EV_MailBegin("");
    const double giveUp = EV_LogSteadySeconds() + 20;
    for (bool goesOn = true; goesOn;) {
        const double before = EV_LogSteadySeconds();
        goesOn = EV_MailContinue(mail);
        childLastReturn = EV_LogSteadySeconds();
        if (childLastReturn - before >= kCallBound) {
            fprintf(stderr, "a call took %.3f s\n", childLastReturn - before);
            _exit(3);
        }
        if (childLastReturn > giveUp) {
            fprintf(stderr, "the limit never ran out\n");
            _exit(3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fprintf(stderr, "the dialogue ended normally\n");
}

// How long the calls came back with the dialogue going on, as the child
// told it; -1 when it did not.
double callsReturnedUntil(const ChildResult& child) {
    const size_t told = child.out.find("calls returned until ");
    return told == std::string::npos ? -1 : std::stod(child.out.substr(told + 21));
}

class MailSilentTest : public ::testing::TestWithParam<SilentCase> {
protected:
    void SetUp() override {
        saved_ = EV_MailTimeLimits;
        EV_MailTimeLimits = {1, 1, 1};
    }
    void TearDown() override {
        EV_MailTimeLimits = saved_;
        EV_SetSettings(EV_Settings());
    }
    ScratchFolder folder_{"mailsilent"};
    struct EV_MailLimits saved_;
};

TEST_P(MailSilentTest, SilencePastTheLimitEndsTheProgramThoughNoCallWaits) {
    const SilentCase c = GetParam();
    WriteFile("EV_Mail.txt", std::string(c.body, 'x'));
    int port = 0;
    const int listener = listenOnLoopback(1, &port, true);
    int release[2];
    ASSERT_EQ(0, pipe(release));
    // The peer answers its share, then holds back until the test releases
    // it, and reports what it received.
    PeerProcess peer([&] {
        close(release[1]);
        const int connection = accept(listener, nullptr, nullptr);
        auto answer = [&](const std::string& text) { send(connection, text.data(), text.size(), MSG_NOSIGNAL); };
        const std::string replies[] = {SmtpPeer::kGreeting, "250 peer.test\r\n", "250 2.1.0 Ok\r\n", "250 2.1.5 Ok\r\n",
                                       "354 End data with <CR><LF>.<CR><LF>\r\n"};
        std::string received;
        const int answers = c.answers < 0 ? 1 : c.answers;
        if (answers > 0) answer(replies[0]);
        char buffer[65536];
        for (int given = 1; given < answers;) {
            const ssize_t got = read(connection, buffer, sizeof buffer);
            if (got <= 0) break;
            received.append(buffer, static_cast<size_t>(got));
            if (received.back() == '\n') answer(replies[given++]);
        }
        if (c.answers < 0) {  // the first line of a reply of two
            while (received.find("HELO") == std::string::npos) {
                const ssize_t got = read(connection, buffer, sizeof buffer);
                if (got <= 0) break;
                received.append(buffer, static_cast<size_t>(got));
            }
            answer("250-peer.test\r\n");
        }
        struct pollfd released = {release[0], POLLIN, 0};
        poll(&released, 1, 20000);
        if (c.reads) {
            fcntl(connection, F_SETFL, O_NONBLOCK);
            ssize_t got;
            while ((got = read(connection, buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<size_t>(got));
        }
        close(connection);
        return received;
    });
    close(release[0]);
    useServer(port);

    const auto started = Clock::now();
    const ChildResult child = runInChild(callUntilTheEnd);
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    close(release[1]);
    const std::string received = peer.wait();
    close(listener);

    ASSERT_TRUE(child.exited);
    EXPECT_EQ(1, child.status) << child.err;
    EXPECT_EQ(c.message, child.err.substr(0, child.err.find('\n') + 1));
    EXPECT_GE(seconds, 0.9);
    // The calls came back all through the silence, until the limit ran out.
    EXPECT_GE(callsReturnedUntil(child), 0.5) << "a call waited for the peer: " << child.out;
    if (c.answers == 1 || c.answers < 0) {
        EXPECT_EQ("HELO pi\r\n", received);
    } else if (c.answers == 0) {
        EXPECT_EQ("", received);
    } else {
        EXPECT_EQ("HELO pi\r\nMAIL FROM:pi\r\nRCPT TO:pi@[127.0.0.1]\r\nDATA\r\n", received);
    }
}

INSTANTIATE_TEST_SUITE_P(Silences, MailSilentTest, ::testing::ValuesIn(kSilent),
                         [](const ::testing::TestParamInfo<SilentCase>& info) { return caseName(info.param.name); });

}  // namespace

namespace {

// A server whose queue of connections is full drops the connection request:
// the calls go on returning while the connection is under way, until its
// limit ends the program.
TEST_F(MailSilentTest, ConnectionNeverTakenEndsTheProgramThoughNoCallWaits) {
    int port = 0;
    const int listener = listenOnLoopback(0, &port);
    const std::vector<int> fillers = fillListenQueue(port);
    useServer(port);
    const ChildResult child = runInChild(callUntilTheEnd);
    for (int filler : fillers) close(filler);
    close(listener);
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(1, child.status) << child.err;
    EXPECT_EQ("client: connect: no answer from 127.0.0.1 port " + std::to_string(port) + " within 1 s\n",
              child.err.substr(0, child.err.find('\n') + 1));
    EXPECT_GE(callsReturnedUntil(child), 0.5) << "a call waited for the connection: " << child.out;
}

}  // namespace
