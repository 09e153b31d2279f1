// What the tests do around the code under test: a scratch working folder,
// capturing what a process prints, running code in a child process (or a
// peer of the tests' own in one), and test names from case descriptions.
#ifndef TESTS_SUPPORT_PROCESS_H
#define TESTS_SUPPORT_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <string>

// A fresh folder under the build tree that is the working folder while the
// object lives.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& name);
    ~ScratchFolder();
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string previous_;
};


// Everything written to standard output (or error) between construction
// and text().
class CaptureOutput {
public:
    explicit CaptureOutput(int fd);
    ~CaptureOutput();
    std::string text();

private:
    int fd_;
    int saved_;
    std::string file_;
    bool restored_ = false;
};

struct ChildResult {
    bool exited = false;
    int status = -1;  // exit status when exited
    std::string out;
    std::string err;
};

// Runs `body` in a child process and returns how it ended and what it
// printed. A body that returns ends the child with status 0.
// The test process must have no other thread running: a forked child of a
// threaded process may deadlock on a lock that another thread held at the
// fork (the leak checker's stop-the-world at exit did). A peer that serves
// while the child runs lives in a PeerProcess; with a thread running the
// test fails at once instead of forking.
ChildResult runInChild(const std::function<void()>& body);

// A peer of the tests' own (a mail server, say) in a process of its own,
// forked at construction while the test process has no other thread, so
// that the code under test can then run in a child of runInChild. `serve`
// runs in the peer process; what it returns comes back to wait(). The
// peer ends with _exit, so it never runs the test process's exit handlers.
class PeerProcess {
public:
    explicit PeerProcess(const std::function<std::string()>& serve);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    // Waits until the peer has ended (the destructor does too); what
    // `serve` returned, or "" and a test failure when it did not end
    // normally.
    const std::string& wait();

private:
    pid_t pid_ = -1;
    int results_ = -1;  // read end of the pipe from the peer
    bool ended_ = false;
    std::string result_;
};

// A test name made from a case's description: letters and digits kept,
// everything else '_'.
std::string caseName(const char* description);

#endif
