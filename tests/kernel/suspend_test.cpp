// The terminal of a program that keeps every key (KeepEveryKey), stopped
// with SIGTSTP and continued with SIGCONT the way a shell's Ctrl-Z and `fg`
// do it, on a pseudo terminal of the test's own.
//
// The test plays the shell: a session of its own with the terminal as its
// controlling terminal, the program in a process group of its own in the
// foreground. While the program is stopped the shell takes the terminal
// back in its own mode (line mode, as bash does), and gives it to the
// program again with SIGCONT. The program must then have its own mode back
// (no line mode), so that a paste longer than a line, ended by 's', still
// brings the 's' to the program. In line mode the terminal would keep only
// 4095 bytes of the unfinished line, and nothing of it would be readable.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "kernel/Panel.h"
#include "tests/support/terminal_support.h"

namespace {

const int kPasteKeys = 5000;

// Waits up to `ms` for a byte on `fd`; the byte, or -1.
int byteWithin(int fd, int ms) {
    pollfd one = {fd, POLLIN, 0};
    if (poll(&one, 1, ms) != 1) return -1;
    char byte;
    return read(fd, &byte, 1) == 1 ? byte : -1;
}

bool lineModeOn(int terminal) {
    termios mode;
    return tcgetattr(terminal, &mode) == 0 && (mode.c_lflag & ICANON) != 0;
}

void writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written <= 0) return;
        done += static_cast<size_t>(written);
    }
}

// The program: takes keys as the input task does until an 's' comes, and
// says so on `report`; says 'R' once it keeps every key.
[[noreturn]] void runProgram(int terminal, int ready, int report) {
    setpgid(0, 0);
    dup2(terminal, STDIN_FILENO);
    signal(SIGTTOU, SIG_IGN);
    tcsetpgrp(STDIN_FILENO, getpgrp());
    signal(SIGTTOU, SIG_DFL);
    KeepEveryKey(true);
    writeAll(ready, "R");
    char keys[256];
    for (int idle = 0; idle < 120000; ++idle) {   // two minutes without an 's' at most
        const int count = TakeKeys(keys, static_cast<int>(sizeof keys));
        if (memchr(keys, 's', static_cast<size_t>(count)) != nullptr) {
            writeAll(report, "S");
            _exit(0);
        }
        if (count == 0) usleep(1000);
    }
    _exit(1);
}

// The shell: starts the program, stops it, takes the terminal back in line
// mode, gives it back with SIGCONT and pastes. Writes what it saw as words
// to `out`.
[[noreturn]] void runShell(int master, int terminal, int out) {
    setsid();
    ioctl(terminal, TIOCSCTTY, 0);
    termios shellMode;
    tcgetattr(terminal, &shellMode);
    int ready[2];
    int report[2];
    if (pipe(ready) != 0 || pipe(report) != 0) _exit(2);
    const pid_t program = fork();
    if (program == 0) runProgram(terminal, ready[1], report[1]);
    setpgid(program, program);
    signal(SIGTTOU, SIG_IGN);   // a shell takes its terminal back from the background
    std::string seen;
    if (byteWithin(ready[0], 60000) == 'R') seen += "keeps-every-key ";
    if (!lineModeOn(terminal)) seen += "no-line-mode ";

    kill(program, SIGTSTP);
    int status = 0;
    if (waitpid(program, &status, WUNTRACED) == program && WIFSTOPPED(status)) seen += "stopped ";
    tcsetpgrp(terminal, getpgrp());
    tcsetattr(terminal, TCSANOW, &shellMode);

    tcsetpgrp(terminal, program);   // fg
    kill(program, SIGCONT);
    bool back = false;
    for (int waited = 0; waited < 10000 && !back; waited += 5) {
        back = !lineModeOn(terminal);
        if (!back) usleep(5000);
    }
    if (back) seen += "no-line-mode-after-fg ";

    writeAll(master, std::string(kPasteKeys, 'u') + "s");
    if (byteWithin(report[0], 30000) == 'S') seen += "stop-taken ";
    kill(program, SIGKILL);
    waitpid(program, &status, 0);
    writeAll(out, seen);
    _exit(0);
}

TEST(TerminalAfterSuspend, FgGivesTheProgramItsModeAndALongPasteStillEndsInAStop) {
    int master = -1;
    int terminal = -1;
    std::string failed;
    ASSERT_TRUE(openPseudoTerminal(&master, &terminal, &failed)) << failed;
    // The shell's mode: line mode, no echo (nobody reads the echo here).
    termios mode;
    ASSERT_EQ(tcgetattr(terminal, &mode), 0);
    mode.c_lflag |= ICANON;
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ASSERT_EQ(tcsetattr(terminal, TCSANOW, &mode), 0);
    int words[2];
    ASSERT_EQ(pipe(words), 0);

    const pid_t shell = fork();
    ASSERT_GE(shell, 0);
    if (shell == 0) {
        close(words[0]);
        runShell(master, terminal, words[1]);
    }
    close(words[1]);
    std::string seen;
    char chunk[256];
    ssize_t got;
    while ((got = read(words[0], chunk, sizeof chunk)) > 0) seen.append(chunk, static_cast<size_t>(got));
    close(words[0]);
    int status = 0;
    waitpid(shell, &status, 0);
    close(master);
    close(terminal);

    EXPECT_EQ(seen, "keeps-every-key no-line-mode stopped no-line-mode-after-fg stop-taken ");
}

}  // namespace
