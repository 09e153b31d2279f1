#include "tests/ev_core/core_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/ElevatorTasks.h"

namespace evcore {

struct EV_Controller controller;
std::vector<int> destroyedTasks;
std::vector<double> otherRuns;

void MakeFolder(const std::string& name) { ASSERT_EQ(mkdir(name.c_str(), 0755), 0) << name; }

int OpenDescriptors() {
    int count = 0;
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) return -1;
    while (readdir(folder) != nullptr) ++count;
    closedir(folder);
    return count;
}

int Occurrences(const std::string& text, const std::string& word) {
    int count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
    return count;
}

void CoreTest::SetUp() {
    char here[PATH_MAX];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    home_ = here;
    // The closed loops rewrite the signal files thousands of times: on a
    // memory file system that costs microseconds instead of a disk's
    // truncating writes.
    std::error_code error;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", error) && access("/dev/shm", W_OK) == 0
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "ev_core.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    ASSERT_EQ(chdir(scratch_.c_str()), 0);

    initZEKU();
    const struct EV_Controller zero {};
    controller = zero;
    destroyedTasks.clear();
    otherRuns.clear();
    ::testing::internal::CaptureStdout();
    ObserveFiles();
}

void CoreTest::TearDown() {
    StopObservingFiles();
    // Whatever the test left in the task list goes, as at the program's end.
    while (zekuThreadFirst.next != &zekuThreadLast) delete_(zekuThreadFirst.next);
    TakeStdout();
    ::testing::internal::GetCapturedStdout();
    // The capture also took GoogleTest's own failure messages: show them
    // again, with the console's escape sequences made visible.
    if (HasFailure()) {
        std::string shown;
        for (char letter : printed_) shown += letter == '\033' ? std::string("\\e") : std::string(1, letter);
        std::fputs(shown.c_str(), stderr);
    }
    EXPECT_EQ(OpenStreams(), 0) << "a signal-file stream was left open";
    ASSERT_EQ(chdir(home_.c_str()), 0);
    std::filesystem::remove_all(scratch_);
}

Thread* CoreTest::StartController() { return new_Thread(kControllerTask); }

std::string CoreTest::TakeStdout() {
    std::string printed = ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    printed_ += printed;
    return printed;
}

}  // namespace evcore

// The kernel's three callbacks, for these tests: the controller's steps as
// the program's table has them, on this file's record.
static const ElevatorRecords kControllerRecord{nullptr, &evcore::controller, nullptr, nullptr};

void Init(Thread* task) {
    if (task->id == kControllerTask) ElevatorTask_Init(kControllerRecord, task);
}

void Run(Thread* task) {
    if (task->id == kControllerTask) {
        ElevatorTask_Run(kControllerRecord, task);
    } else {
        evcore::otherRuns.push_back(getClock());
    }
}

void Destroy(Thread* task) { evcore::destroyedTasks.push_back(task->id); }
