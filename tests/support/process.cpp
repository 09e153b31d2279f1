/*
 * Gives tests a temporary working folder, captured output, and forked children whose results come
 * back to the test process. runInChild carries output through temporary files and the ending
 * through the wait status, while PeerProcess carries one returned string through a pipe. Both ask
 * mayFork first and fork only with a single thread running. Buffered output is flushed before each
 * redirection or fork, since stdio buffers know nothing of either.
 */
#include "tests/support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/files.h"

static std::string scratchRoot() { return EV_TEST_SCRATCH; }

ScratchFolder::ScratchFolder(const std::string& name) {
    // The result is ignored because the root may already exist; if it is really missing, mkdtemp
    // below fails and throws.
    mkdir(scratchRoot().c_str(), 0700);
    std::string pattern = scratchRoot() + "/" + name + ".XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
    path_ = buffer.data();
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) throw std::runtime_error("getcwd");
    previous_ = cwd;
    if (chdir(path_.c_str()) != 0) throw std::runtime_error("chdir " + path_);
}

ScratchFolder::~ScratchFolder() {
    // Leaves the folder before removing it, so the process does not stay in a deleted working
    // folder.
    if (chdir(previous_.c_str()) != 0) perror("chdir back");
    const std::string command = "rm -rf '" + path_ + "'";
    if (system(command.c_str()) != 0) perror("rm");
}

CaptureOutput::CaptureOutput(int fd) : fd_(fd) {
    char name[] = "/tmp/ev_log_capture.XXXXXX";
    const int file = mkstemp(name);
    if (file < 0) throw std::runtime_error("mkstemp");
    file_ = name;
    // Text buffered earlier must reach the old destination, not the capture file.
    fflush(stdout);
    fflush(stderr);
    saved_ = dup(fd_);
    dup2(file, fd_);
    close(file);
}

CaptureOutput::~CaptureOutput() {
    // Puts the descriptor back if the test never called text(); the file is read by name, so it is
    // unlinked only afterwards.
    text();
    unlink(file_.c_str());
}

std::string CaptureOutput::text() {
    // The first call ends the capture and later ones only read the file again. Closing saved_
    // twice could close an unrelated descriptor that had since received its number.
    if (!restored_) {
        fflush(stdout);
        fflush(stderr);
        dup2(saved_, fd_);
        close(saved_);
        restored_ = true;
    }
    return ReadFileOrEmpty(file_);
}

// The threads of this process as the kernel lists them.
static int threadsRunning() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    int count = 0;
    while (const struct dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(tasks);
    return count;
}

// A forked child gets every lock as it stood at the fork, and one that
// another thread held stays held for ever; so fork only with one thread.
// A thread that was just joined may still be listed for a moment.
static bool mayFork(const char* who) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int threads = threadsRunning();
    // A count of -1, when the list could not be opened, is retried too and ends as a failure at
    // the deadline.
    while (threads != 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        threads = threadsRunning();
    }
    if (threads == 1) return true;
    ADD_FAILURE() << who << ": " << threads
                  << " threads are running, and a forked child of a threaded process may deadlock; "
                     "serve the peer from a PeerProcess";
    return false;
}

ChildResult runInChild(const std::function<void()>& body) {
    if (!mayFork("runInChild")) return ChildResult();
    char outName[] = "/tmp/ev_log_child_out.XXXXXX";
    char errName[] = "/tmp/ev_log_child_err.XXXXXX";
    const int out = mkstemp(outName);
    const int err = mkstemp(errName);
    // The child inherits a copy of unflushed text and would print it a second time, into the
    // captured output.
    fflush(stdout);
    fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
        dup2(out, 1);
        dup2(err, 2);
        body();
        // _exit does not flush stdio, so without this the last buffered output of the body would
        // be lost.
        fflush(stdout);
        fflush(stderr);
        _exit(0);
    }
    close(out);
    close(err);
    ChildResult result;
    int status = 0;
    // A body that calls exit(3) gives exited true and status 3; a child killed by a signal keeps
    // exited false and status -1.
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
        result.exited = true;
        result.status = WEXITSTATUS(status);
    }
    result.out = ReadFileOrEmpty(outName);
    result.err = ReadFileOrEmpty(errName);
    unlink(outName);
    unlink(errName);
    return result;
}

PeerProcess::PeerProcess(const std::function<std::string()>& serve) {
    if (!mayFork("PeerProcess")) {
        // Makes wait() return the empty result at once, as there is no peer or pipe to wait for.
        ended_ = true;
        return;
    }
    int ends[2];
    if (pipe(ends) != 0) throw std::runtime_error("PeerProcess: pipe");
    fflush(stdout);
    fflush(stderr);
    pid_ = fork();
    if (pid_ == 0) {
        close(ends[0]);
        int status = 1;
        try {
            const std::string result = serve();
            status = 0;
            // write may take only part of the string, so `at` advances by what was taken and the
            // rest is sent again.
            for (size_t at = 0; at < result.size() && status == 0;) {
                const ssize_t wrote = write(ends[1], result.data() + at, result.size() - at);
                if (wrote > 0) {
                    at += static_cast<size_t>(wrote);
                } else if (errno != EINTR) {
                    status = 1;
                }
            }
        } catch (...) {
            // status 1: the test process sees a peer that failed
        }
        _exit(status);
    }
    // While this process held the write end open, the read in wait() would never see the end of
    // the pipe.
    close(ends[1]);
    if (pid_ < 0) {
        close(ends[0]);
        throw std::runtime_error("PeerProcess: fork");
    }
    results_ = ends[0];
}

PeerProcess::~PeerProcess() { wait(); }

// Reads to the end of the pipe before waiting for the process: a peer with a result larger than
// the pipe holds blocks in write until someone reads.
const std::string& PeerProcess::wait() {
    if (ended_) return result_;
    ended_ = true;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(results_, buffer, sizeof buffer);
        if (got > 0) {
            result_.append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            break;
        }
    }
    close(results_);
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid_, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid_ || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the peer process did not end normally (wait status " << status << ")";
        // Drops a partial result, so that a failed peer is not taken for one with a short answer.
        result_.clear();
    }
    return result_;
}

std::string caseName(const char* description) {
    std::string name;
    // The cast is needed because isalnum is undefined for negative char values. "a b-1" becomes
    // "a_b_1", and so would "a-b 1", so descriptions must differ in more than punctuation.
    for (const char* p = description; *p; ++p) name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

