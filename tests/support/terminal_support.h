// Test support for keys on a real terminal: a pseudo terminal made by the
// test and put in place of standard input. Header only, for the kernel's
// panel tests and the plant's key tests alike.
#ifndef TESTS_KERNEL_TERMINAL_SUPPORT_H
#define TESTS_KERNEL_TERMINAL_SUPPORT_H

#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// A descriptor of the test's own, kept clear of 0, 1 and 2: when the run has
// no standard input, a new descriptor would otherwise become descriptor 0 and
// be replaced by the very descriptor the test puts there.
inline int aboveStdio(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int moved = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

// Opens a pseudo terminal, both ends clear of 0, 1 and 2: `master` is the
// keyboard's and the screen's side, `terminal` the one a program reads. On
// a failed step: false, the step in `failed`, and nothing left open.
inline bool openPseudoTerminal(int* master, int* terminal, std::string* failed) {
    *master = aboveStdio(posix_openpt(O_RDWR | O_NOCTTY));
    *terminal = -1;
    if (*master < 0) {
        *failed = "posix_openpt";
    } else if (grantpt(*master) != 0) {
        *failed = "grantpt";
    } else if (unlockpt(*master) != 0) {
        *failed = "unlockpt";
    } else if (const char* name = ptsname(*master)) {
        *terminal = aboveStdio(open(name, O_RDWR | O_NOCTTY));
        if (*terminal >= 0) return true;
        *failed = std::string("open ") + name;
    } else {
        *failed = "ptsname";
    }
    if (*master >= 0) close(*master);
    *master = -1;
    return false;
}

// Puts `fd` in place of descriptor 0 and gives the old one back at the end,
// with stdin's buffer and indicators emptied both times so that nothing
// crosses from one test to the next.
class StdinReplaced {
public:
    explicit StdinReplaced(int fd) : saved_(dup(STDIN_FILENO)) {
        __fpurge(stdin);
        clearerr(stdin);
        replaced_ = dup2(fd, STDIN_FILENO) == STDIN_FILENO;
    }
    ~StdinReplaced() {
        __fpurge(stdin);
        clearerr(stdin);
        if (saved_ >= 0) {
            dup2(saved_, STDIN_FILENO);
            close(saved_);
        } else {
            close(STDIN_FILENO);  // there was no standard input before
        }
    }
    StdinReplaced(const StdinReplaced&) = delete;
    StdinReplaced& operator=(const StdinReplaced&) = delete;
    bool ok() const { return replaced_; }

private:
    int saved_;
    bool replaced_ = false;
};

#endif
