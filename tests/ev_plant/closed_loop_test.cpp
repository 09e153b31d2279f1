// The elevator in a closed loop under the real kernel: operator input (keys
// through standard input), controller, pulse output and plant simulator,
// dispatched as the program dispatches them. After every run of the input,
// the controller and the plant the signal files are checked for the two
// safety rules: no hoist letter in Motor.txt while the door is not closed,
// and the basket never leaves a landing while the door is not closed.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "ev/EV_Controller.h"
#include "ev/EV_Input.h"
#include "ev/EV_Puls.h"
#include "ev/EV_Simulator.h"
#include "tests/support/plant_support.h"

namespace plant {
namespace {

constexpr double kPassesPerSecond = 1000.0;  // 1 ms of kernel time a pass

bool isHoistLetter(char letter) { return letter != 0 && std::string("uUjdDk").find(letter) != std::string::npos; }

// A breach of one of the two rules: the task whose run left it, the hoist
// letter (0 for a basket that left a landing) and what happened.
struct Breach {
    int task;
    char letter;
    std::string text;
};

// One run of the elevator in the current folder, on a fresh kernel.
class Elevator {
public:
    Elevator() : loop_([this](int task) { Check(task); }) { limit_ = "yynnyynn"; }

    // Runs the kernel until `until` or until no task is left, typing each
    // key at its time.
    void RunUntil(double until, const std::vector<Key>& keys) {
        while (getClock() < until && Thread_checkAllDelete()) {
            while (next_ < keys.size() && keys[next_].at <= getClock()) {
                typed_.push_back(keys[next_]);
                loop_.Type(std::string(1, keys[next_++].key));
            }
            zeku(kPassesPerSecond);
        }
    }

    const std::vector<Breach>& breaches() const { return breaches_; }

private:
    // The two rules, on the files as the task that just ran left them.
    // Motor.txt changes only in the runs of the input and the controller,
    // Limit.txt only in the plant's. A hoist letter with the door not closed
    // counts against the input when its run wrote it, and against the
    // controller whenever its run leaves one (once for each time it begins);
    // a basket that leaves a landing counts against the plant's step.
    void Check(int ranTask) {
        auto when = [this] { return " at " + std::to_string(getClock()) + " s after the keys " + describe(typed_); };
        if (ranTask == kSimulatorTask) {
            const std::string limit = ReadFile("Limit.txt");
            if (limit.size() < 8) return;
            const bool leftLanding = (limit_[0] == 'y' && limit[0] != 'y') || (limit_[3] == 'y' && limit[3] != 'y');
            if (leftLanding && limit[4] != 'y') {
                breaches_.push_back({ranTask, 0, "the basket left a landing: " + limit_ + " -> " + limit + when()});
            }
            limit_ = limit;
            return;
        }
        const std::string motor = ReadFile("Motor.txt");
        if (motor.size() != 1) return;
        const bool hoistWithDoorNotClosed = isHoistLetter(motor[0]) && limit_[4] != 'y';
        const bool written = motor != motorSeen_;
        motorSeen_ = motor;
        auto note = [&] {
            breaches_.push_back(
                {ranTask, motor[0], "task " + std::to_string(ranTask) + " left '" + motor + "' with " + limit_ + when()});
        };
        if (ranTask == kInputTask) {
            if (hoistWithDoorNotClosed && written) note();
        } else {
            // The controller must never leave one, whoever wrote it.
            if (hoistWithDoorNotClosed && !controllerLeftOne_) note();
            controllerLeftOne_ = hoistWithDoorNotClosed;
        }
    }

    ClosedLoop loop_;
    std::vector<Key> typed_;
    size_t next_ = 0;
    std::string limit_;
    std::string motorSeen_;
    bool controllerLeftOne_ = false;
    std::vector<Breach> breaches_;
};

struct Outcome {
    std::vector<Breach> breaches;
    int tasksLeft;
};

// Limit.txt as the last run left it.
std::string& lastLimit() {
    static std::string limit;
    return limit;
}

// Runs the elevator on `keys` until `until`, in a fresh folder.
Outcome run(const std::vector<Key>& keys, double until) {
    static int runs = 0;
    InFolder folder("run" + std::to_string(++runs));
    Outcome outcome;
    {
        Elevator elevator;
        elevator.RunUntil(until, keys);
        outcome = {elevator.breaches(), Thread_checkStayAnother()};
    }
    lastLimit() = ReadFile("Limit.txt");
    return outcome;
}

bool anyBeyondTheInput(const std::vector<Breach>& breaches) {
    for (const Breach& breach : breaches) {
        if (breach.task != kInputTask) return true;
    }
    return false;
}

// Drops keys one at a time for as long as a breach beyond the input's
// remains, so that a failure names a short sequence to look at.
std::vector<Key> minimise(std::vector<Key> keys, double until) {
    for (size_t drop = 0; drop < keys.size();) {
        std::vector<Key> fewer = keys;
        fewer.erase(fewer.begin() + static_cast<long>(drop));
        if (anyBeyondTheInput(run(fewer, until).breaches)) {
            keys = fewer;
        } else {
            ++drop;
        }
    }
    return keys;
}

// Keys as an operator who keeps to the manual types them, at random
// moments: the commands, and the emergency stop, each stop followed, after
// up to two other keys, by its recovery. (A recovery without an emergency
// stop is tested below.)
std::vector<Key> operatorKeys(std::mt19937& random, double length) {
    const std::string commands = "uuddyYYocsHh";  // trips weigh more than door keys
    std::vector<Key> keys;
    int keysUntilRecovery = -1;
    std::uniform_real_distribution<double> pause(0.3, 6.0);
    for (double at = 1.0 + pause(random); at < length; at += pause(random)) {
        char key;
        if (keysUntilRecovery == 0) {
            key = 'r';
        } else {
            key = commands[std::uniform_int_distribution<size_t>(0, commands.size() - 1)(random)];
            if (keysUntilRecovery < 0 && key == 's') keysUntilRecovery = std::uniform_int_distribution<int>(1, 3)(random);
        }
        if (keysUntilRecovery >= 0) --keysUntilRecovery;
        keys.push_back({at, key});
    }
    return keys;
}

class ClosedLoop : public PlantTest {};

// After every run of the controller and every step of the plant the two
// rules hold. The check lets the input leave a hoist start letter for the
// length of one scheduler pass, which the controller replaces in that same
// pass; the resume rule gives none while the door is not closed,
// and safety_properties_test.cpp checks every run strictly. Every sequence
// ends with 'q', which ends all four tasks.
TEST_F(ClosedLoop, OperatorKeysKeepTheDoorClosedWhileTheBasketMoves) {
    std::mt19937 random(20240611);
    const double length = 60.0;
    for (int sequence = 0; sequence < 8; ++sequence) {
        std::vector<Key> keys = operatorKeys(random, length);
        keys.push_back({length, 'q'});
        const Outcome outcome = run(keys, length + 6.0);
        for (const Breach& breach : outcome.breaches) {
            if (breach.task == kInputTask) {
                EXPECT_TRUE(breach.letter == 'j' || breach.letter == 'k') << breach.text;
            }
        }
        if (anyBeyondTheInput(outcome.breaches)) {
            ADD_FAILURE() << "sequence " << sequence << ": " << outcome.breaches.front().text
                          << "\nthe same with fewer keys: " << describe(minimise(keys, length + 6.0));
        }
        EXPECT_EQ(outcome.tasksLeft, 0) << "sequence " << sequence << ": 'q' ends every task";
    }
}

// The recovery key is honoured in every state, also while no emergency
// stop is in force: it ends the command but leaves the motor letter
// running, so the door opens on to its end under 'h' with no command
// watching it, while the controller's door record still says closed. The
// next UP closes the door first (the controller looks at Limit.txt before
// a hoist step); the basket leaves the landing only with the door closed,
// the trip ends at the 2nd floor, and the automatic close shuts the door
// there.
TEST_F(ClosedLoop, RecoveryWithoutEmergencyClosesTheDoorBeforeTheTrip) {
    // At the 1st floor, door closed: OPEN, then RECOVERY before the plant's
    // first step (at 2 s), then UP.
    const Outcome outcome = run({{1.0, 'o'}, {1.5, 'r'}, {10.0, 'u'}, {80.0, 'q'}}, 70.0);
    for (const Breach& breach : outcome.breaches) ADD_FAILURE() << breach.text;
    EXPECT_EQ(lastLimit(), "nnyyyynn");
}

// After an emergency stop in the middle of the shaft, a recovery and OPEN
// open the door there; a second stop while it opens, a recovery and UP: the
// resume rule gives the close start letter (the door is not closed), not
// the hoist's, the trip goes on with the door closed to the 2nd floor, and
// the automatic close shuts the door there.
TEST_F(ClosedLoop, ResumeBetweenTheFloorsWithTheDoorOpenClosesItFirst) {
    const std::vector<Key> keys = {{1.0, 'Y'}, {5.0, 's'}, {6.0, 'r'}, {7.0, 'o'},
                                   {11.0, 's'}, {12.0, 'r'}, {13.0, 'u'}};
    const Outcome outcome = run(keys, 70.0);
    for (const Breach& breach : outcome.breaches) ADD_FAILURE() << breach.text;
    EXPECT_EQ(lastLimit(), "nnyyyynn");
}

}  // namespace
}  // namespace plant
