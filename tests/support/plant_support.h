// Support for the plant tests (operator input, display, simulator, pulse
// output): a test dispatch for the kernel, a scratch working folder per test,
// the signal files in one line of text, and keys fed through standard input.
#ifndef TESTS_EV_PLANT_PLANT_SUPPORT_H
#define TESTS_EV_PLANT_PLANT_SUPPORT_H

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/TaskIds.h"
#include "ev/EV_Controller.h"
#include "ev/EV_Input.h"
#include "ev/EV_Puls.h"
#include "ev/EV_Simulator.h"
#include "kernel/Timer.h"
#include "tests/support/files.h"

namespace plant {

// What the kernel's Init, Run and Destroy do for a task id; an id without an
// entry does nothing. Every Destroy is counted by id.
struct Behaviour {
    std::function<void(Thread*)> init;
    std::function<void(Thread*)> run;
};
std::map<int, Behaviour>& behaviours();
std::map<int, int>& destroyed();

// The signal files as one line: Safety Command PermitCommand PermitTurnOpen
// Motor Limit, separated by blanks, e.g. "r N c N s yynnyynn". A file that
// is missing is written '-', an empty one '_'. Other bytes stand as they are
// (a line end as "\n").
void SetFiles(const std::string& files);
std::string Files();

using ::FileExists;
using ::RemoveFile;
using ::WriteFile;
// The content, or "-" when the file is missing (as Files() writes it).
std::string ReadFile(const std::string& name);

// What Clear prints, and the operator menu, as the console shows them.
std::string ClearSequence();
extern const char kMenu[];

// The tests' common ground: a scratch working folder of their own (removed
// afterwards; in /dev/shm where there is one, else in the build tree), a
// fresh kernel, and no task or behaviour left over.
class PlantTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string folder_;

private:
    std::string previous_;
};

// A key typed into the elevator's closed loop at a time of the kernel clock,
// and a list of them as "u@1.5s s@3s ".
struct Key {
    double at;  // kernel seconds
    char key;
};
std::string describe(const std::vector<Key>& keys);

// The door interlock as the signal files show it between two runs (the
// safety properties 1 and 2): the plant's step changed a hoist sensor
// (Limit.txt positions 0 to 3) while the door was not closed before or
// after it; a hoist letter stands in Motor.txt while Limit.txt says the
// door is not closed.
bool IsHoistLetter(char letter);
bool MovedTheBasketWithTheDoorNotClosed(const std::string& limitBefore, const std::string& limitAfter);
bool HoistLetterWithTheDoorNotClosed(char motor, const std::string& limit);

// The elevator in its closed loop: the contexts of the operator input (41),
// the controller (42), the pulse output (43) and the plant simulator (44).
struct ElevatorContexts {
    struct EV_Input input {};
    struct EV_Controller controller {};
    struct EV_Puls puls {};
    struct EV_Simulator simulator {};
};

// On a fresh kernel, with the plant at `start` (by default the basket at
// the 1st floor and the door closed) and Safety.txt 'r' (the controller
// writes the other files when it starts), creates the four tasks of the
// program's table (app/ElevatorTasks.h) with their steps on `contexts`.
// `watch(id)` is called after every run of 41, 42 and 44 (the pulse output
// writes no signal file). Standard output is not captured here.
void StartElevator(ElevatorContexts& contexts, std::function<void(int)> watch, const char* start = "yynnyynn");

// Standard input replaced by a pipe for the life of the object, so keys go
// through the real key test and read of the console panel.
class KeyFeeder {
public:
    KeyFeeder();
    ~KeyFeeder();
    void Type(const std::string& keys);
    // Keys still waiting on standard input (read and thrown away).
    std::string Drain();

private:
    int savedStdin_;
    int writeEnd_;
};

// The elevator of StartElevator, keys through standard input (a KeyFeeder),
// for the life of the object: standard output (the pictures) is captured
// meanwhile, and at the end every task is deleted and no behaviour is left.
// `watch` as for StartElevator.
class ClosedLoop {
public:
    explicit ClosedLoop(std::function<void(int)> watch, const char* start = "yynnyynn");
    ~ClosedLoop();
    ClosedLoop(const ClosedLoop&) = delete;
    ClosedLoop& operator=(const ClosedLoop&) = delete;
    void Type(const std::string& keys) { keyboard_.Type(keys); }

private:
    ElevatorContexts contexts_;
    KeyFeeder keyboard_;
};

// A folder `name` made in the working folder, which is the working folder
// for the life of the object; then the one before again, and the folder and
// all in it removed.
class InFolder {
public:
    explicit InFolder(const std::string& name);
    ~InFolder();
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    std::string name_;
    std::filesystem::path home_;
};

}  // namespace plant

#endif
