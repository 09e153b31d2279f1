// What every elevator-core test stands on: a scratch working folder of its
// own, a fresh kernel, the tests' dispatch, the file observer, and plain
// POSIX helpers for the tests' own reads and writes of the signal files
// (which the observer does not see, so only the modules' accesses count).
#ifndef TESTS_EV_CORE_CORE_FIXTURE_H
#define TESTS_EV_CORE_CORE_FIXTURE_H

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/TaskIds.h"
#include "ev/EV_Controller.h"
#include "kernel/Timer.h"
#include "tests/ev_core/file_observer.h"
#include "tests/support/files.h"

namespace evcore {

// The tests' dispatch. Task 42 is the controller, on `controller` below;
// Init arms it with 100 ms and calls EV_Controller, Run re-arms it and calls
// OnController, as the program does. Every other id only has its runs
// counted. Destroy records the id of every task it is called for.
extern struct EV_Controller controller;
extern std::vector<int> destroyedTasks;
extern std::vector<double> otherRuns;  // kernel clock of each run of another id

// File helpers: the tests' shared ones (tests/support/files.h).
using ::ReadFileIfAny;
using ::RemoveFile;
using ::WriteFile;
void MakeFolder(const std::string& name);
int OpenDescriptors();  // entries of /proc/self/fd

// The controller's greeting after a finished command.
const std::string kHello = "Hello EV        ";
int Occurrences(const std::string& text, const std::string& word);

class CoreTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Creates task 42 through the kernel: its Init runs the initialiser.
    Thread* StartController();
    // Everything printed since the last call. Standard output is captured
    // throughout, so that the console's clearing and greeting stay out of
    // the test log; on a failure TearDown shows it all on standard error.
    std::string TakeStdout();

  private:
    std::string printed_;
    std::string home_;
    std::string scratch_;
};

}  // namespace evcore

#endif
