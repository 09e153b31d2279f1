// Port for Linux (and other POSIX terminals).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "kernel/port/Port.h"

void Port_ClearScreen() {
    // The sequence `clear` prints for xterm-like terminals (home, erase the
    // screen, erase the scrollback). Writing it through stdout keeps it in
    // order with text still buffered there and costs microseconds instead
    // of a shell start, during which every task would stand still.
    fputs("\033[H\033[2J\033[3J", stdout);
    fflush(stdout);
}

// The terminal as kbhit leaves it between calls: its own settings and
// status flags. While a call looks at the keyboard, canonical input and echo
// are off and reads do not wait; the settings found are put back after.
struct PeekMode {
    struct termios saved;
    bool isTerminal;
    int savedFlags;
};

static PeekMode enterPeekMode() {
    PeekMode mode;
    mode.isTerminal = tcgetattr(STDIN_FILENO, &mode.saved) == 0;
    if (mode.isTerminal) {
        struct termios peek = mode.saved;
        peek.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &peek);
    }
    mode.savedFlags = fcntl(STDIN_FILENO, F_GETFL);
    fcntl(STDIN_FILENO, F_SETFL, mode.savedFlags | O_NONBLOCK);
    return mode;
}

static void leavePeekMode(const PeekMode& mode) {
    if (mode.isTerminal) tcsetattr(STDIN_FILENO, TCSANOW, &mode.saved);
    fcntl(STDIN_FILENO, F_SETFL, mode.savedFlags);
}

int Port_KeyWaiting() {
    const PeekMode mode = enterPeekMode();
    const int key = getchar();
    leavePeekMode(mode);

    if (key == EOF) {
        // A read that found nothing leaves stdin's end-of-file (or error)
        // indicator set, and a set indicator makes every later getchar give
        // EOF at once: clear it, or no key would ever be seen again.
        clearerr(stdin);
        return 0;
    }
    ungetc(key, stdin);
    return 1;
}

int Port_TakeKeys(char* keys, int most) {
    const PeekMode mode = enterPeekMode();
    int taken = 0;
    while (taken < most) {
        const int key = getchar();  // a key pushed back by kbhit comes first
        if (key == EOF) {
            clearerr(stdin);  // as in Port_KeyWaiting
            break;
        }
        keys[taken++] = static_cast<char>(key);
    }
    leavePeekMode(mode);
    return taken;
}

int Port_ReadKey() { return getchar(); }

// The terminal's settings before Port_KeepEveryKey turned its line mode
// off, put back when it is turned on again, at exit, and by a signal that
// ends the program (the shell would otherwise be left without its line mode).
// A stop (Ctrl-Z) gives the shell its line mode too, and a continue (`fg`)
// takes every key again: the shell puts its own mode on the terminal while
// the program is stopped, and does not put the program's back.
static volatile sig_atomic_t keeping = 0;
static struct termios lineMode;
static struct termios everyKeyMode;
static const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE};
static const size_t kEndingCount = sizeof kEndingSignals / sizeof kEndingSignals[0];
static struct sigaction previousActions[kEndingCount];
static const int kStopSignals[] = {SIGTSTP, SIGCONT};
static const size_t kStopCount = sizeof kStopSignals / sizeof kStopSignals[0];
static struct sigaction previousStopActions[kStopCount];
static struct sigaction stopAction;

// The terminal is set only while the program has it: one in the
// background (`bg`) would be stopped by setting it (even on its way out),
// and its turn comes with the SIGCONT of the `fg` that gives it the
// terminal; the shell that has it meanwhile keeps its own settings on it.
static bool ownsTerminal() {
    const pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground == -1 || foreground == getpgrp();
}

static void putLineModeBack() {
    if (keeping && ownsTerminal()) tcsetattr(STDIN_FILENO, TCSANOW, &lineMode);
}

static void takeEveryKeyAgain() {
    if (keeping && ownsTerminal()) tcsetattr(STDIN_FILENO, TCSANOW, &everyKeyMode);
}

extern "C" void putLineModeBackAtExit() { putLineModeBack(); }

// tcsetattr may be called in a handler; the handler is reset before it
// runs (SA_RESETHAND), so raising the signal again ends the program as it
// would have ended without us.
extern "C" void putLineModeBackAndEnd(int signalNumber) {
    if (ownsTerminal()) tcsetattr(STDIN_FILENO, TCSANOW, &lineMode);
    raise(signalNumber);
}

// SIGTSTP: line mode for the shell, then the stop itself (the default
// action, taken as soon as the signal is unblocked); on continuing, every
// key again and the handler back in place. Every call here is
// async-signal-safe.
extern "C" void putLineModeBackAndStop(int) {
    const int savedErrno = errno;
    if (ownsTerminal()) tcsetattr(STDIN_FILENO, TCSANOW, &lineMode);
    struct sigaction stop = {};
    stop.sa_handler = SIG_DFL;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTSTP, &stop, nullptr);
    raise(SIGTSTP);
    sigset_t tstp;
    sigemptyset(&tstp);
    sigaddset(&tstp, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &tstp, nullptr);   // stopped here until SIGCONT
    // Also when the stop was not taken (a process group without a shell
    // drops it): the terminal is the program's again.
    sigaction(SIGTSTP, &stopAction, nullptr);
    takeEveryKeyAgain();
    errno = savedErrno;
}

// SIGCONT: also after a SIGSTOP, which no handler sees.
extern "C" void takeEveryKeyOnContinue(int) {
    const int savedErrno = errno;
    takeEveryKeyAgain();
    errno = savedErrno;
}

static void catchSignals() {
    struct sigaction action = {};
    action.sa_handler = putLineModeBackAndEnd;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kEndingCount; ++i) {
        sigaction(kEndingSignals[i], nullptr, &previousActions[i]);
        // An ignored signal (nohup) stays ignored, and a handler of someone
        // else's (the sanitizers', say) stays theirs.
        if (previousActions[i].sa_handler == SIG_DFL) sigaction(kEndingSignals[i], &action, nullptr);
    }
    stopAction = {};
    sigemptyset(&stopAction.sa_mask);
    stopAction.sa_flags = SA_RESTART;
    for (size_t i = 0; i < kStopCount; ++i) {
        stopAction.sa_handler = kStopSignals[i] == SIGTSTP ? putLineModeBackAndStop : takeEveryKeyOnContinue;
        sigaction(kStopSignals[i], nullptr, &previousStopActions[i]);
        if (previousStopActions[i].sa_handler == SIG_DFL) sigaction(kStopSignals[i], &stopAction, nullptr);
    }
    stopAction.sa_handler = putLineModeBackAndStop;
}

static void releaseSignals() {
    for (size_t i = 0; i < kEndingCount; ++i) {
        if (previousActions[i].sa_handler == SIG_DFL) sigaction(kEndingSignals[i], &previousActions[i], nullptr);
    }
    for (size_t i = 0; i < kStopCount; ++i) {
        if (previousStopActions[i].sa_handler == SIG_DFL) sigaction(kStopSignals[i], &previousStopActions[i], nullptr);
    }
}

void Port_KeepEveryKey(bool on) {
    if (on == (keeping != 0)) return;
    if (!on) {
        putLineModeBack();
        keeping = 0;
        releaseSignals();
        return;
    }
    if (tcgetattr(STDIN_FILENO, &lineMode) != 0) return;  // no terminal: nothing is dropped
    static bool registered = false;
    if (!registered) registered = atexit(putLineModeBackAtExit) == 0;
    everyKeyMode = lineMode;
    everyKeyMode.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    everyKeyMode.c_cc[VMIN] = 1;
    everyKeyMode.c_cc[VTIME] = 0;
    catchSignals();
    keeping = 1;
    tcsetattr(STDIN_FILENO, TCSANOW, &everyKeyMode);
}

static double monotonicMilliseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000.0 + now.tv_nsec / 1.0e6;
}

// clock() counts processor time here, not wall time, so the wall clock is
// the monotonic clock measured from its first use.
static double startMilliseconds() {
    static const double start = monotonicMilliseconds();
    return start;
}

double Port_MillisecondsSinceStart() {
    const double start = startMilliseconds();
    return monotonicMilliseconds() - start;
}

void Port_SleepUntil(double millisecondsSinceStart) {
    // An absolute deadline: however long the caller took to get here, the
    // wake-up is not pushed later. The nanoseconds are rounded up, so the
    // clock read after waking has reached the moment.
    const double target = startMilliseconds() + millisecondsSinceStart;
    const double seconds = std::floor(target / 1000.0);
    struct timespec at;
    at.tv_sec = static_cast<time_t>(seconds);
    at.tv_nsec = static_cast<long>(std::ceil((target - seconds * 1000.0) * 1.0e6));
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
}
