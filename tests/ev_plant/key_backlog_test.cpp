// The operator input when keys come faster than one a run: a held key, a
// pasted burst, keys from another source. An emergency stop is taken at the
// first run that finds it, whatever waits before it; the other keys keep
// their order in a short backlog, where a key that no state acts on takes
// no place and a key that finds it full gives way: a key that one key a run
// served is served.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ev/EV_Input.h"
#include "kernel/Panel.h"
#include "tests/support/plant_support.h"
#include "tests/support/terminal_support.h"

namespace plant {
namespace {

const char kReady[] = "r N c N s yynnyynn";  // at the 1st floor, door closed, ready
const char kStopped[] = "s N N N s yynnyynn";

class KeyBacklogTest : public PlantTest {
protected:
    void Start(const std::string& files) {
        SetFiles(files);
        EV_Input(&context_);
        task_ = new_Thread(kInputTask);
    }

    // One run; false once the task has ended ('q').
    bool Run() {
        if (Thread_getThread(kInputTask) != task_) return false;
        testing::internal::CaptureStdout();
        OnInput(&context_, task_);
        testing::internal::GetCapturedStdout();
        return true;
    }

    struct EV_Input context_ {};
    Thread* task_ = nullptr;
};

// Keys typed in one go, then one run after another: the files after each.
struct BurstCase {
    const char* name;
    std::string typed;
    std::vector<std::string> afterRun;
};

void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }

class KeyBurstTest : public KeyBacklogTest, public ::testing::WithParamInterface<BurstCase> {
protected:
    KeyFeeder keys_;
};

TEST_P(KeyBurstTest, RunByRun) {
    Start(kReady);
    keys_.Type(GetParam().typed);
    for (size_t run = 0; run < GetParam().afterRun.size(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        Run();
        EXPECT_EQ(Files(), GetParam().afterRun[run]);
    }
    EXPECT_EQ(keys_.Drain(), "") << "every key is taken from the keyboard at the first run";
}

const BurstCase kBursts[] = {
    // The stop comes first; the command typed before it is dropped, so the
    // recovery typed before it cannot undo it either.
    {"StopOvertakesTheKeysBeforeIt", "urs", {kStopped, kStopped, kStopped}},
    // Keys typed after the stop follow it in their order: recovery, then up
    // (the resume: Safety 'Y', the motor restarts with 'j').
    {"KeysAfterTheStopKeepTheirOrder", "sru", {kStopped, "h N c N s yynnyynn", "Y u N N j yynnyynn"}},
    // Quit overtakes the commands waiting before it.
    {"QuitOvertakesTheBacklog", "uodq", {"r q c N s yynnyynn"}},
    // A stop typed after the quit still comes first; the quit follows.
    {"StopBeforeQuit", "qs", {kStopped, "s q N N s yynnyynn"}},
    // The same with one key a run, as ever: the up is taken at once, the
    // others while the controller is busy are refused.
    {"CommandsInOrderWithoutAStop", "ud", {"r u N N s yynnyynn", "r u N N s yynnyynn"}},
    // UP, then eight CLOSE typed together: UP is taken first, as one key a
    // run took it, and the closes come while it is under way.
    {"CommandBeforeAFullBacklogIsServed",
     "ucccccccc",
     {"r u N N s yynnyynn", "r u N N s yynnyynn", "r u N N s yynnyynn", "r u N N s yynnyynn",
      "r u N N s yynnyynn", "r u N N s yynnyynn", "r u N N s yynnyynn", "r u N N s yynnyynn",
      "r u N N s yynnyynn"}},
    // Eight keys wait: the ninth, a recovery, finds a place past them all the
    // same; the tenth, a command, is dropped (were it kept, it would resume
    // after the recovery).
    {"AFullBacklogDropsTheNewestCommandNeverARecovery",
     "uuuuuuuurd",
     {"r u N N s yynnyynn", "r u N N s yynnyynn", "r u N N s yynnyynn", "r u N N s yynnyynn",
      "r u N N s yynnyynn", "r u N N s yynnyynn", "r u N N s yynnyynn", "r u N N s yynnyynn",
      "h N c N s yynnyynn", "h N c N s yynnyynn"}},
    // During a stop, a flood of commands (ignored in this state) and then the
    // recovery: it is taken behind the backlog's worth of them.
    {"RecoveryAfterAFloodDuringAStop",
     "s" + std::string(5000, 'u') + "r",
     {kStopped, kStopped, kStopped, kStopped, kStopped, kStopped, kStopped, kStopped, kStopped,
      "h N c N s yynnyynn"}},
    // Keys that no state acts on take no place: the recovery after a full
    // backlog's worth of them comes next.
    {"KeysThatDoNothingTakeNoPlace", "uUDxN\n\r\t 0r", {"r u N N s yynnyynn", "h N c N s yynnyynn"}},
};

INSTANTIATE_TEST_SUITE_P(Table, KeyBurstTest, ::testing::ValuesIn(kBursts),
                         [](const ::testing::TestParamInfo<BurstCase>& info) { return std::string(info.param.name); });

// A held key that no state acts on, then a command: the repeats take no
// place, and the command is taken at the first run.
TEST_F(KeyBacklogTest, CommandAfterAHeldKeyThatDoesNothingIsTakenAtOnce) {
    KeyFeeder keys;
    Start(kReady);
    keys.Type(std::string(500, 'x') + "u");
    Run();
    EXPECT_EQ(Files(), "r u N N s yynnyynn");
}

// Another source of keys puts them where typed keys go, by the same rules:
// they join the typed keys in the order the task receives them (keys typed
// since the last run are taken at the run, after the keys given meanwhile).
TEST_F(KeyBacklogTest, QueuedKeysGoWhereTypedKeysGo) {
    KeyFeeder keys;
    Start(kReady);
    EV_InputQueueKey('u');
    Run();
    EXPECT_EQ(Files(), "r u N N s yynnyynn");

    EV_InputQueueKey('r');
    EV_InputQueueKey('d');
    keys.Type("s");
    Run();
    EXPECT_EQ(Files(), kStopped);
    Run();
    EXPECT_EQ(Files(), kStopped) << "the recovery given before the stop is dropped";
    EV_InputQueueKey('r');
    Run();
    EXPECT_EQ(Files(), "h N c N s yynnyynn");
}

// Keys from another source by the same rules: one that no state acts on
// takes no place, and a full backlog drops the newest, never a recovery.
TEST_F(KeyBacklogTest, QueuedKeysKeepTheBacklogsRules) {
    KeyFeeder keys;
    Start(kReady);
    for (int i = 0; i < 3 * kKeyBacklog; ++i) EV_InputQueueKey('x');
    EV_InputQueueKey('u');
    Run();
    EXPECT_EQ(Files(), "r u N N s yynnyynn");

    for (int i = 0; i < kKeyBacklog; ++i) EV_InputQueueKey('d');
    EV_InputQueueKey('r');  // the ninth: a recovery finds a place all the same
    EV_InputQueueKey('d');  // the tenth: dropped
    for (int run = 0; run < kKeyBacklog + 1; ++run) Run();
    EXPECT_EQ(Files(), "h N c N s yynnyynn");
    Run();
    EXPECT_EQ(Files(), "h N c N s yynnyynn") << "the command after the full backlog is dropped";
    // Room again: the next key is taken.
    EV_InputQueueKey('u');
    Run();
    EXPECT_EQ(Files(), "Y u N N j yynnyynn");
}

TEST_F(KeyBacklogTest, TheInitialiserForgetsEarlierKeys) {
    EV_InputQueueKey('u');
    EV_InputQueueKey('q');
    Start(kReady);
    Run();
    EXPECT_EQ(Files(), kReady);
    EXPECT_EQ(Thread_getThread(kInputTask), task_);
}

// ---------------------------------------------------------------------------
// On a real terminal (a pseudo terminal in place of standard input), in the
// line mode with echo that the operator's terminal is in.

class TerminalKeys {
public:
    TerminalKeys() {
        std::string failed;
        if (!openPseudoTerminal(&master_, &terminal_, &failed)) std::abort();
        stdin_.reset(new StdinReplaced(terminal_));
        if (!stdin_->ok()) std::abort();
    }
    ~TerminalKeys() {
        KeepEveryKey(false);  // the input task's hold on this terminal ends with it
        stdin_.reset();
        close(terminal_);
        close(master_);
    }

    // Types the keys and waits until the terminal has echoed them, or, for
    // a burst longer than the terminal echoes at once, until the echo stops:
    // then the keys are with the terminal.
    void Type(const std::string& keys) {
        size_t sent = 0;
        while (sent < keys.size()) {
            const ssize_t put = write(master_, keys.data() + sent, keys.size() - sent);
            if (put <= 0) std::abort();
            sent += static_cast<size_t>(put);
        }
        size_t echoed = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (echoed < keys.size() && std::chrono::steady_clock::now() < deadline) {
            struct pollfd ready = {master_, POLLIN, 0};
            if (poll(&ready, 1, 250) != 1) {
                if (echoed > 0) return;  // the echo has stopped
                continue;
            }
            char buffer[4096];
            const ssize_t got = read(master_, buffer, sizeof buffer);
            if (got > 0) echoed += static_cast<size_t>(got);
        }
        EXPECT_GT(echoed, 0u) << "the terminal echoed nothing";
    }

private:
    int master_ = -1;
    int terminal_ = -1;
    std::unique_ptr<StdinReplaced> stdin_;
};

// 10,000 keys in one burst, then 's': the stop reaches Safety.txt at the
// very next run, and the terminal is clear for the next key at once.
TEST_F(KeyBacklogTest, StopAfterATenThousandKeyBurstOnATerminal) {
    TerminalKeys terminal;
    Start(kReady);
    terminal.Type(std::string(10000, 'x') + "s");
    Run();
    EXPECT_EQ(ReadFile("Safety.txt"), "s");
    EXPECT_EQ(Files(), kStopped);

    terminal.Type("r");
    Run();
    EXPECT_EQ(Files(), "h N c N s yynnyynn") << "the recovery typed after the burst is the next key";
}

// A key held down repeats about twice per input period (21 a second against
// ten runs); after 300 repeats the stop is still taken at the next run.
TEST_F(KeyBacklogTest, StopAfterAHeldKeyOnATerminal) {
    TerminalKeys terminal;
    Start(kReady);
    for (int run = 0; run < 150; ++run) {
        terminal.Type("xx");
        Run();
    }
    EXPECT_EQ(Files(), kReady);
    terminal.Type("s");
    Run();
    EXPECT_EQ(Files(), kStopped);
}

}  // namespace
}  // namespace plant
