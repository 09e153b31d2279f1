// Faults of the plant (a stuck sensor, a stalled drive, a slow plant) during
// a trip of the elevator in its closed loop: the real tasks under the
// kernel, keys through standard input. What the command does is what the
// drives and the controller make of the sensors they see: a drive waits for
// a sensor change that never comes (no rule times it out; the controller's
// only time-out needs the door open), so the command stays under way with
// its motor letter standing, and nothing moves against the door interlock
// (the safety properties 1 and 2 of the plant support). Once the fault is cleared the
// command ends at its target, and the next command runs as without it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ev/EV_Simulator.h"
#include "tests/support/plant_support.h"

namespace plant {
namespace {

constexpr double kPassesPerSecond = 1000.0;  // 1 ms of kernel time a pass
// A fault that holds a command holds it this long before it is cleared:
// longer than the longest trip and the door-open time-out together.
constexpr double kHeldUntil = 50.0;
// ... and the plant has then stood still for at least this long.
constexpr double kStoodStill = 20.0;

bool isCommandLetter(char letter) { return letter != 0 && std::strchr("udoycYhH", letter) != nullptr; }

EV_PlantFaults stuck(int position, char letter) {
    EV_PlantFaults faults{};
    faults.stuck[position] = letter;
    faults.slowFactor = 1;
    return faults;
}

EV_PlantFaults stalled(bool hoist, bool door) {
    EV_PlantFaults faults{};
    faults.hoistStalled = hoist;
    faults.doorStalled = door;
    faults.slowFactor = 1;
    return faults;
}

EV_PlantFaults slow(int factor) {
    EV_PlantFaults faults{};
    faults.slowFactor = factor;
    return faults;
}

struct FaultCase {
    const char* name;  // also the folder it runs in
    const char* start;
    EV_PlantFaults faults;
    char command;
    // While the fault holds the command: the motor letter that stands and
    // Limit.txt; null when the command ends under the fault.
    const char* heldMotor;
    const char* heldLimit;
    char next;                       // the command after the fault is cleared
    std::vector<std::string> ends;   // "letter Limit.txt" as the controller ends each
};

const FaultCase kCases[] = {
    // The 2nd-floor landing sensor stuck at 'n': the basket arrives, the
    // drive never sees it there and keeps the slow letter.
    {"landing_sensor_stuck", "yynnyynn", stuck(3, 'n'), 'u', "u", "nnynyynn", 'd',
     {"u nnyynnyy", "d yynnnnyy"}},
    // The door-closed sensor stuck at 'n': the door closes, the closing
    // drive never sees it closed, and the basket does not start.
    {"door_closed_sensor_stuck", "yynnnnyy", stuck(4, 'n'), 'u', "c", "yynnnynn", 'd',
     {"u nnyynnyy", "d yynnnnyy"}},
    // The hoist stalled: the start letter stands, nothing moves.
    {"hoist_stalled", "yynnyynn", stalled(true, false), 'u', "j", "yynnyynn", 'd',
     {"u nnyynnyy", "d yynnnnyy"}},
    // The door stalled: the opening start letter stands, nothing moves.
    {"door_stalled", "yynnyynn", stalled(false, true), 'o', "h", "yynnyynn", 'c',
     {"o yynnnnyy", "c yynnyynn"}},
    // A plant three times as slow: the trip is the same, every step of the
    // plant 6 s after the one before.
    {"slow_plant", "yynnyynn", slow(3), 'u', nullptr, nullptr, 'd', {"u nnyynnyy", "d yynnnnyy"}},
};

// The elevator with the faults of a case set before its first step; the
// ends of the commands, the moments of the plant's steps and the breaches
// of the safety rules noted after every run.
class FaultyElevator {
public:
    FaultyElevator(const char* start, const EV_PlantFaults& faults)
        : faults_(faults), loop_([this](int task) { Watch(task); }, start) {
        EV_SetPlantFaults(&faults_);
        command_ = ReadFile("Command.txt");
        limit_ = ReadFile("Limit.txt");
    }
    ~FaultyElevator() { EV_SetPlantFaults(nullptr); }

    void Type(char key) { loop_.Type(std::string(1, key)); }
    void Clear() {
        EV_SetPlantFaults(nullptr);
        clearedAt_ = getClock();
    }
    template <typename Condition>
    void RunWhile(double until, Condition condition) {
        while (getClock() < until && condition() && Thread_checkAllDelete()) zeku(kPassesPerSecond);
    }

    const std::vector<std::string>& ends() const { return ends_; }
    const std::vector<std::string>& breaches() const { return breaches_; }
    double limitChangedAt() const { return limitChangedAt_; }
    // The gaps between the plant's steps, with the fault and after its
    // clearing (the first step after the clearing was timed under the fault).
    const std::vector<double>& gapsWithFault() const { return gapsWithFault_; }
    const std::vector<double>& gapsWithout() const { return gapsWithout_; }

private:
    void Watch(int task) {
        const std::string limit = ReadFile("Limit.txt");
        const std::string motor = ReadFile("Motor.txt");
        const std::string command = ReadFile("Command.txt");
        const std::string when = " at " + std::to_string(getClock()) + " s";
        if (task == kSimulatorTask && MovedTheBasketWithTheDoorNotClosed(limit_, limit)) {
            breaches_.push_back("the basket moved with the door not closed: " + limit_ + " -> " + limit + when);
        }
        if (motor.size() == 1 && HoistLetterWithTheDoorNotClosed(motor[0], limit)) {
            breaches_.push_back("task " + std::to_string(task) + " left '" + motor + "' with " + limit + when);
        }
        if (task == kSimulatorTask) {
            if (lastStep_ >= 0.0) {
                (lastStep_ > clearedAt_ ? gapsWithout_ : gapsWithFault_).push_back(getClock() - lastStep_);
            }
            lastStep_ = getClock();
        }
        if (limit != limit_) limitChangedAt_ = getClock();
        if (task == kControllerTask && command_.size() == 1 && isCommandLetter(command_[0]) && command != command_) {
            ends_.push_back(command_ + " " + limit);
        }
        command_ = command;
        limit_ = limit;
    }

    EV_PlantFaults faults_;
    ClosedLoop loop_;
    std::string command_;
    std::string limit_;
    double limitChangedAt_ = 0.0;
    double lastStep_ = -1.0;
    double clearedAt_ = 1e9;
    std::vector<double> gapsWithFault_;
    std::vector<double> gapsWithout_;
    std::vector<std::string> ends_;
    std::vector<std::string> breaches_;
};

// What a case's run showed; taken while the elevator runs (its standard
// output is captured meanwhile), looked at afterwards.
struct Outcome {
    std::string heldFiles;  // Command PermitCommand Motor Limit, as the fault held them
    double limitChangedAt = 0.0;
    std::vector<std::string> endsWhileHeld;
    std::vector<std::string> ends;
    std::vector<std::string> breaches;
    std::vector<double> gapsWithFault;
    std::vector<double> gapsWithout;
};

Outcome run(const FaultCase& c) {
    Outcome outcome;
    InFolder folder(c.name);
    FaultyElevator elevator(c.start, c.faults);
    elevator.RunWhile(1.0, [] { return true; });
    elevator.Type(c.command);
    if (c.heldMotor != nullptr) {
        elevator.RunWhile(kHeldUntil, [] { return true; });
        outcome.heldFiles = ReadFile("Command.txt") + " " + ReadFile("PermitCommand.txt") + " " +
                            ReadFile("Motor.txt") + " " + ReadFile("Limit.txt");
        outcome.limitChangedAt = elevator.limitChangedAt();
        outcome.endsWhileHeld = elevator.ends();
    } else {
        elevator.RunWhile(kHeldUntil * 3, [&] { return elevator.ends().empty(); });
    }
    elevator.Clear();
    elevator.RunWhile(getClock() + 60.0, [&] { return elevator.ends().empty(); });
    elevator.Type(c.next);
    elevator.RunWhile(getClock() + 60.0, [&] { return elevator.ends().size() < 2; });
    outcome.ends = elevator.ends();
    outcome.breaches = elevator.breaches();
    outcome.gapsWithFault = elevator.gapsWithFault();
    outcome.gapsWithout = elevator.gapsWithout();
    return outcome;
}

class PlantFaults : public PlantTest {};

TEST_F(PlantFaults, ATripObeysTheFaultAndEndsOnceItIsCleared) {
    for (const FaultCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = run(c);
        if (c.heldMotor != nullptr) {
            // The command under way (PermitCommand.txt 'N'), its motor letter
            // standing, the plant where the fault holds it.
            EXPECT_EQ(std::string(1, c.command) + " N " + c.heldMotor + " " + c.heldLimit, outcome.heldFiles);
            EXPECT_LE(outcome.limitChangedAt, kHeldUntil - kStoodStill) << "the plant stands still";
            EXPECT_EQ(std::vector<std::string>(), outcome.endsWhileHeld);
        }
        EXPECT_EQ(c.ends, outcome.ends);
        EXPECT_EQ(std::vector<std::string>(), outcome.breaches);
        const double period = 2.0 * c.faults.slowFactor;
        ASSERT_FALSE(outcome.gapsWithFault.empty());
        for (double gap : outcome.gapsWithFault) EXPECT_NEAR(period, gap, 0.01);
        ASSERT_FALSE(outcome.gapsWithout.empty());
        for (double gap : outcome.gapsWithout) EXPECT_NEAR(2.0, gap, 0.01);
    }
}

}  // namespace
}  // namespace plant
