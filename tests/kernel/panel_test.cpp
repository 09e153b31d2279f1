// The console panel: the output channels, the non-blocking key test on a
// real terminal (a pseudo terminal made by the test and put in place of
// standard input), and the date and time numbers at a fixed local time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "kernel/Panel.h"
#include "tests/support/terminal_support.h"

namespace {

// ---------------------------------------------------------------------------
// Output channels

struct ChannelCase {
    int channel;
    const char* text;
    const char* shown;
};

void PrintTo(const ChannelCase& c, std::ostream* os) { *os << "channel " << c.channel << " \"" << c.text << "\""; }

class PanelChannel : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(PanelChannel, PrintsExactlyTheTextOnShownChannelsOnly) {
    testing::internal::CaptureStdout();
    PrintF(GetParam().channel, GetParam().text);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PanelChannel,
    ::testing::Values(ChannelCase{0, "Hello EV        ", "Hello EV        "},
                      ChannelCase{0, "\nHello VUR", "\nHello VUR"},
                      ChannelCase{0, "NEXT            ", "NEXT            "},
                      ChannelCase{0, "100% %d %s", "100% %d %s"},  // never a format
                      ChannelCase{0, "", ""},
                      ChannelCase{2, "u: UP  \n  d: DOWN   ", "u: UP  \n  d: DOWN   "},
                      ChannelCase{3, " |  |\n |__|\n", " |  |\n |__|\n"},
                      ChannelCase{1, "STOP", ""},
                      ChannelCase{1, "\nQUIT", ""},
                      ChannelCase{1, "\n", ""},
                      ChannelCase{4, "UP", ""},
                      ChannelCase{4, "\nDOWN", ""},
                      ChannelCase{-1, "UP", ""},
                      ChannelCase{INT_MAX, "UP", ""},
                      ChannelCase{INT_MIN, "\nUP", ""}),
    [](const ::testing::TestParamInfo<ChannelCase>& info) {
        return "Case" + std::to_string(info.index) + "_Channel" +
               (info.param.channel < 0 ? "Minus" + std::to_string(-(long long)info.param.channel)
                                       : std::to_string(info.param.channel));
    });

// The hidden sink sees every channel 1 text, exactly as given, and nothing
// of the other channels; the screen shows the same as without it.
std::vector<std::string> hiddenTexts;
void collectHidden(const char* text) { hiddenTexts.emplace_back(text); }

TEST(PanelHiddenSink, ReceivesEveryChannelOneTextAndNothingElse) {
    hiddenTexts.clear();
    PrintF_SetHiddenSink(collectHidden);
    testing::internal::CaptureStdout();
    PrintF(1, "\nReading Error");
    PrintF(0, "Hello EV        ");
    PrintF(1, "STOP");
    PrintF(2, "menu");
    PrintF(3, "picture");
    PrintF(4, "UP");
    PrintF(1, "STOP");
    const std::string shown = testing::internal::GetCapturedStdout();
    PrintF_SetHiddenSink(nullptr);
    PrintF(1, "after");
    EXPECT_EQ((std::vector<std::string>{"\nReading Error", "STOP", "STOP"}), hiddenTexts);
    EXPECT_EQ("Hello EV        menupicture", shown);
}

// ---------------------------------------------------------------------------
// Standard input replaced for one test

extern "C" void onAlarm(int) {}

// Arms an alarm that interrupts a blocking read (the handler is installed
// without restart, so the read fails and getchar gives EOF): a key test that
// wrongly waits, or a key that was consumed and is read again, then fails the
// test instead of stalling it. With `every` the alarm repeats, so that no
// later read of the same test can block for good either. The previous alarm
// comes back at the end.
class AlarmIn {
public:
    explicit AlarmIn(int seconds, int every = 0) {
        struct sigaction action = {};
        action.sa_handler = onAlarm;
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, &previousAction_);
        struct itimerval alarmIn = {};
        alarmIn.it_value.tv_sec = seconds;
        alarmIn.it_interval.tv_sec = every;
        setitimer(ITIMER_REAL, &alarmIn, &previousTimer_);
    }
    ~AlarmIn() {
        setitimer(ITIMER_REAL, &previousTimer_, nullptr);
        sigaction(SIGALRM, &previousAction_, nullptr);
    }

private:
    struct sigaction previousAction_ = {};
    struct itimerval previousTimer_ = {};
};

// Runs `call` under a two-second alarm; returns the seconds it took.
template <typename Call>
double timed(Call call) {
    AlarmIn alarm(2);
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What kbhit must leave as it found it: the terminal's settings and the
// descriptor's status flags.
struct InputMode {
    struct termios term;
    int flags;
};

InputMode inputMode() {
    InputMode mode = {};
    tcgetattr(STDIN_FILENO, &mode.term);
    mode.flags = fcntl(STDIN_FILENO, F_GETFL);
    return mode;
}

void expectSameMode(const InputMode& before, const InputMode& after) {
    EXPECT_EQ(after.term.c_lflag, before.term.c_lflag) << "local flags (ICANON, ECHO)";
    EXPECT_EQ(after.term.c_iflag, before.term.c_iflag);
    EXPECT_EQ(after.term.c_oflag, before.term.c_oflag);
    EXPECT_EQ(after.term.c_cflag, before.term.c_cflag);
    EXPECT_EQ(0, memcmp(after.term.c_cc, before.term.c_cc, sizeof before.term.c_cc)) << "control characters";
    EXPECT_EQ(after.flags, before.flags) << "status flags (O_NONBLOCK)";
}

// ---------------------------------------------------------------------------
// Keys on a real terminal

class PanelKeys : public ::testing::Test {
protected:
    void SetUp() override {
        std::string failed;
        ASSERT_TRUE(openPseudoTerminal(&master_, &terminal_, &failed)) << failed << " failed";
        stdin_ = new StdinReplaced(terminal_);
        ASSERT_TRUE(stdin_->ok());
        alarm_ = new AlarmIn(3, 1);

        // A fresh terminal is in line mode with echo, as the operator's is.
        const InputMode mode = inputMode();
        ASSERT_TRUE(mode.term.c_lflag & ICANON);
        ASSERT_TRUE(mode.term.c_lflag & ECHO);
    }

    void TearDown() override {
        delete alarm_;
        delete stdin_;
        if (terminal_ >= 0) close(terminal_);
        if (master_ >= 0) close(master_);
    }

    // Types keys on the terminal and waits for their echo: once the terminal
    // has echoed them, they are in its input queue.
    void type(const std::string& keys) {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
        std::string echoed;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (echoed.size() < keys.size()) {
            struct pollfd ready = {master_, POLLIN, 0};
            int polled;
            do {
                polled = poll(&ready, 1, 100);
            } while (polled <= 0 && std::chrono::steady_clock::now() < deadline);  // EINTR: the fixture's alarm
            ASSERT_EQ(polled, 1) << "no echo of \"" << keys << "\"";
            char buffer[64];
            const ssize_t got = read(master_, buffer, sizeof buffer);
            ASSERT_GT(got, 0);
            echoed.append(buffer, static_cast<size_t>(got));
        }
        ASSERT_EQ(echoed, keys);
    }

    int master_ = -1;
    int terminal_ = -1;
    StdinReplaced* stdin_ = nullptr;
    AlarmIn* alarm_ = nullptr;
};

TEST_F(PanelKeys, NoKeyReturnsZeroAtOnceAndLeavesTheTerminalAsItWas) {
    const InputMode before = inputMode();
    int result = -1;
    const double seconds = timed([&] { result = kbhit(); });
    EXPECT_EQ(result, 0);
    EXPECT_LT(seconds, 1.0);
    expectSameMode(before, inputMode());
    EXPECT_FALSE(inputMode().flags & O_NONBLOCK);
}

// The mode before the call is the one restored, whatever it was; and a key
// typed after a call that found none is still seen (with VMIN 0 the empty
// read looks like end of input to stdio, which must not stick).
struct ModeCase {
    const char* name;
    tcflag_t cleared;  // local flags switched off beforehand
    bool nonBlocking;  // O_NONBLOCK set beforehand
    bool minZero;      // VMIN 0: an empty read returns nothing, as at end of input
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class PanelKeysInMode : public PanelKeys, public ::testing::WithParamInterface<ModeCase> {
protected:
    void SetUp() override {
        PanelKeys::SetUp();
        if (HasFatalFailure()) return;
        struct termios term;
        ASSERT_EQ(tcgetattr(STDIN_FILENO, &term), 0);
        term.c_lflag &= ~GetParam().cleared;
        if (GetParam().minZero) term.c_cc[VMIN] = 0;
        ASSERT_EQ(tcsetattr(STDIN_FILENO, TCSANOW, &term), 0);
        if (GetParam().nonBlocking) {
            ASSERT_EQ(fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK), 0);
        }
    }
};

TEST_P(PanelKeysInMode, KbhitRestoresTheModeItFound) {
    const InputMode before = inputMode();
    EXPECT_EQ(kbhit(), 0);
    expectSameMode(before, inputMode());

    // Typed without echo the key does not come back: write it straight in.
    ASSERT_EQ(write(master_, "k", 1), 1);
    int result = 0;
    for (int attempt = 0; attempt < 200 && result == 0; ++attempt) {
        result = kbhit();
        expectSameMode(before, inputMode());
        if (result == 0) usleep(5000);
    }
    ASSERT_EQ(result, 1);
    EXPECT_EQ(ReadKey(), 'k');
}

INSTANTIATE_TEST_SUITE_P(Table, PanelKeysInMode,
                         ::testing::Values(ModeCase{"LineModeWithEcho", 0, false, false},
                                           ModeCase{"NoEcho", ECHO, false, false},
                                           ModeCase{"Raw", ICANON | ECHO, false, false},
                                           ModeCase{"AlreadyNonBlocking", 0, true, false},
                                           ModeCase{"EmptyReadIsEndOfInput", 0, false, true},
                                           ModeCase{"RawEmptyReadIsEndOfInput", ICANON | ECHO, false, true}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

TEST_F(PanelKeys, WaitingKeyIsReportedAndLeftToRead) {
    type("u");
    const InputMode before = inputMode();
    EXPECT_EQ(kbhit(), 1);
    expectSameMode(before, inputMode());
    EXPECT_EQ(getchar(), 'u');
    EXPECT_EQ(kbhit(), 0) << "the key was read once";
}

TEST_F(PanelKeys, TwoCallsBeforeReadingKeepTheKeysInOrder) {
    type("ab");
    EXPECT_EQ(kbhit(), 1);
    type("c");  // typed between the two calls
    EXPECT_EQ(kbhit(), 1);
    EXPECT_EQ(ReadKey(), 'a');
    EXPECT_EQ(GetChar('N'), 'b');
    EXPECT_EQ(GetChar('N'), 'c');
    EXPECT_EQ(GetChar('N'), 'N');
}

TEST_F(PanelKeys, KeyTypedAfterANoKeyCallIsSeen) {
    EXPECT_EQ(kbhit(), 0);
    EXPECT_EQ(kbhit(), 0);
    type("q");
    EXPECT_EQ(kbhit(), 1) << "an empty read must not leave stdin at end of input";
    EXPECT_EQ(getchar(), 'q');
}

TEST_F(PanelKeys, GetCharGivesTheKeyOrTheDefaultWithoutWaiting) {
    char got = 0;
    EXPECT_LT(timed([&] { got = GetChar('N'); }), 1.0);
    EXPECT_EQ(got, 'N');
    EXPECT_EQ(GetChar(0), 0);

    type("s");
    EXPECT_EQ(GetChar('N'), 's');
    EXPECT_EQ(GetChar('N'), 'N');
}

// ---------------------------------------------------------------------------
// Keys when standard input is no terminal

TEST(PanelInput, AtEndOfInputThereIsNeverAKey) {
    const int devNull = aboveStdio(open("/dev/null", O_RDONLY));
    ASSERT_GE(devNull, 0);
    {
        StdinReplaced input(devNull);
        ASSERT_TRUE(input.ok());
        for (int call = 0; call < 3; ++call) {
            EXPECT_EQ(kbhit(), 0) << call;
            EXPECT_EQ(GetChar('x'), 'x') << call;
        }
    }
    close(devNull);
}

TEST(PanelInput, PipeReportsWhetherAByteCanBeRead) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    pipeFds[0] = aboveStdio(pipeFds[0]);
    pipeFds[1] = aboveStdio(pipeFds[1]);
    ASSERT_GE(pipeFds[0], 0);
    ASSERT_GE(pipeFds[1], 0);
    {
        StdinReplaced input(pipeFds[0]);
        ASSERT_TRUE(input.ok());
        AlarmIn alarm(3, 1);  // a read that blocks fails the test, not the run
        const int flags = fcntl(STDIN_FILENO, F_GETFL);

        int result = -1;
        EXPECT_LT(timed([&] { result = kbhit(); }), 1.0);
        EXPECT_EQ(result, 0) << "empty pipe, writer open";
        EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFL), flags);

        ASSERT_EQ(write(pipeFds[1], "du", 2), 2);
        EXPECT_EQ(kbhit(), 1);
        EXPECT_EQ(kbhit(), 1);
        EXPECT_EQ(GetChar('N'), 'd');
        EXPECT_EQ(GetChar('N'), 'u');
        EXPECT_EQ(GetChar('N'), 'N');
        EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFL), flags);

        close(pipeFds[1]);
        pipeFds[1] = -1;
        EXPECT_EQ(kbhit(), 0) << "writer gone: end of input";
        EXPECT_EQ(kbhit(), 0);
    }
    close(pipeFds[0]);
    if (pipeFds[1] >= 0) close(pipeFds[1]);
}

// ---------------------------------------------------------------------------
// Date and time at a fixed local time

// Sets a time zone for one test and puts the old one back.
class ZoneSet {
public:
    explicit ZoneSet(const char* zone) {
        const char* old = getenv("TZ");
        hadZone_ = old != nullptr;
        if (hadZone_) oldZone_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneSet() {
        if (hadZone_) {
            setenv("TZ", oldZone_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool hadZone_;
    std::string oldZone_;
};

time_t utc(int year, int month, int day, int hour, int minute, int second) {
    struct tm fields = {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return timegm(&fields);
}

std::string printedAt(time_t moment) {
    testing::internal::CaptureStdout();
    PrintTimeAt(moment);
    return testing::internal::GetCapturedStdout();
}

struct DateCase {
    const char* name;
    const char* zone;  // POSIX form: "EVT-5" is five hours east of UTC
    time_t moment;
    int32_t date;
    int32_t time;
    const char* printed;
};

void PrintTo(const DateCase& c, std::ostream* os) { *os << c.name; }

class PanelDateTime : public ::testing::TestWithParam<DateCase> {};

TEST_P(PanelDateTime, LocalTimeAsNumbersAndAsText) {
    const DateCase& c = GetParam();
    ZoneSet zone(c.zone);
    int32_t date = -1;
    int32_t time = -1;
    myDateTimeAt(c.moment, &date, &time);
    EXPECT_EQ(date, c.date);
    EXPECT_EQ(time, c.time);
    EXPECT_EQ(printedAt(c.moment), c.printed);
}

// Each zone is chosen so that the local time differs from UTC in its day or
// hour: a breakdown in UTC instead of local time shows.
INSTANTIATE_TEST_SUITE_P(
    Table, PanelDateTime,
    ::testing::Values(
        DateCase{"SecondJanuaryEast", "EVT-5", utc(2026, 1, 2, 4, 5, 7), 20260102, 90507, "20260102 090507"},
        DateCase{"SecondJanuaryWest", "EVT+10", utc(2026, 1, 2, 19, 5, 7), 20260102, 90507, "20260102 090507"},
        DateCase{"SecondJanuaryFarEast", "EVT-12", utc(2026, 1, 1, 21, 5, 7), 20260102, 90507, "20260102 090507"},
        DateCase{"TwoDigitFields", "EVT-1", utc(2031, 11, 12, 9, 10, 11), 20311112, 101011, "20311112 101011"},
        DateCase{"LastSecondOfTheYear", "EVT-3", utc(2025, 12, 31, 20, 59, 59), 20251231, 235959,
                 "20251231 235959"},
        DateCase{"Midnight", "EVT+2", utc(2026, 1, 1, 2, 0, 0), 20260101, 0, "20260101 000000"},
        DateCase{"LeapDay", "EVT-0", utc(2028, 2, 29, 8, 9, 0), 20280229, 80900, "20280229 080900"}),
    [](const ::testing::TestParamInfo<DateCase>& info) { return std::string(info.param.name); });

TEST(PanelNow, PublicFunctionsUseTheCurrentLocalTime) {
    ZoneSet zone("EVT-5");
    for (int attempt = 0; attempt < 3; ++attempt) {
        const time_t before = std::time(nullptr);
        int32_t date = -1;
        int32_t time = -1;
        myDateTime(&date, &time);
        testing::internal::CaptureStdout();
        PrintCurrentTime();
        const std::string printed = testing::internal::GetCapturedStdout();
        if (std::time(nullptr) != before) continue;  // a second ticked: try again

        int32_t expectedDate = 0;
        int32_t expectedTime = 0;
        myDateTimeAt(before, &expectedDate, &expectedTime);
        EXPECT_EQ(date, expectedDate);
        EXPECT_EQ(time, expectedTime);
        EXPECT_EQ(printed, printedAt(before));
        return;
    }
    FAIL() << "the clock ticked during every attempt";
}

}  // namespace
