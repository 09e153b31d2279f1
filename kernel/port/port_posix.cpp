// Port for Linux (and other POSIX terminals).
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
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
