// The elevator in a closed loop under the real kernel: operator input (keys
// through standard input), controller, pulse output and plant simulator,
// dispatched as the program dispatches them. After every run of the input,
// the controller and the plant the signal files are checked for the two
// safety rules: no hoist letter in Motor.txt while the door is not closed,
// and the basket never leaves a landing while the door is not closed.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "ev/EV_Controller.h"
#include "ev/EV_Input.h"
#include "ev/EV_Puls.h"
#include "ev/EV_Simulator.h"
#include "plant_support.h"

namespace plant {
namespace {

constexpr int kInputTask = 41;
constexpr int kControllerTask = 42;
constexpr int kPulsTask = 43;
constexpr int kSimulatorTask = 44;
constexpr double kPassesPerSecond = 1000.0;  // 1 ms of kernel time a pass

bool isHoistLetter(char letter) { return letter != 0 && std::string("uUjdDk").find(letter) != std::string::npos; }

struct Key {
    double at;  // kernel seconds
    char key;
};

std::string describe(const std::vector<Key>& keys) {
    std::ostringstream text;
    for (const Key& key : keys) text << key.key << "@" << key.at << "s ";
    return text.str();
}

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
    Elevator() {
        initZEKU();
        auto& table = behaviours();
        table[kInputTask] = {[this](Thread* t) {
                                 nextRun(t, 100);
                                 EV_Input(&input_);
                             },
                             [this](Thread* t) {
                                 nextRun(t, 100);
                                 OnInput(&input_, t);
                                 Check(t->id);
                             }};
        table[kControllerTask] = {[this](Thread* t) {
                                      nextRun(t, 100);
                                      EV_Controller(&controller_, t);
                                  },
                                  [this](Thread* t) {
                                      nextRun(t, 100);
                                      OnController(&controller_, t);
                                      Check(t->id);
                                  }};
        table[kPulsTask] = {[this](Thread* t) {
                                nextRun(t, 110);
                                EV_Puls(&puls_);
                            },
                            [this](Thread* t) {
                                nextRun(t, 110);
                                OnPuls(&puls_, t);
                            }};
        table[kSimulatorTask] = {[this](Thread* t) {
                                     nextRun(t, 2000);
                                     EV_Simulator(&simulator_, t);
                                 },
                                 [this](Thread* t) {
                                     nextRun(t, 2000);
                                     OnSimulator(&simulator_, t);
                                     Check(t->id);
                                 }};
        // The basket at the 1st floor, door closed; the controller writes the
        // other files when it starts.
        WriteFile("Safety.txt", "r");
        WriteFile("Limit.txt", "yynnyynn");
        limit_ = "yynnyynn";
        testing::internal::CaptureStdout();  // the pictures
        for (int id = kInputTask; id <= kSimulatorTask; ++id) new_Thread(id);
    }

    ~Elevator() {
        while (zekuThreadFirst.next != &zekuThreadLast) delete_(zekuThreadFirst.next);
        behaviours().clear();
        testing::internal::GetCapturedStdout();
    }

    // Runs the kernel until `until` or until no task is left, typing each
    // key at its time.
    void RunUntil(double until, const std::vector<Key>& keys) {
        while (getClock() < until && Thread_checkAllDelete()) {
            while (next_ < keys.size() && keys[next_].at <= getClock()) {
                typed_.push_back(keys[next_]);
                keyboard_.Type(std::string(1, keys[next_++].key));
            }
            zeku(kPassesPerSecond);
        }
    }

    const std::vector<Breach>& breaches() const { return breaches_; }

private:
    // The two rules, on the files as the task that just ran left them. Each
    // breach is noted once, when it begins. Motor.txt changes only in the
    // runs of the input and the controller, Limit.txt only in the plant's.
    void Check(int ranTask) {
        const std::string when = " at " + std::to_string(getClock()) + " s after the keys " + describe(typed_);
        if (ranTask == kSimulatorTask) {
            const std::string limit = ReadFile("Limit.txt");
            if (limit.size() < 8) return;
            const bool leftLanding = (limit_[0] == 'y' && limit[0] != 'y') || (limit_[3] == 'y' && limit[3] != 'y');
            if (leftLanding && limit[4] != 'y') {
                breaches_.push_back({ranTask, 0, "the basket left a landing: " + limit_ + " -> " + limit + when});
            }
            limit_ = limit;
            return;
        }
        const std::string motor = ReadFile("Motor.txt");
        if (motor.size() != 1) return;
        const bool hoistWithDoorNotClosed = isHoistLetter(motor[0]) && limit_[4] != 'y';
        if (hoistWithDoorNotClosed && !hoistBreach_) {
            breaches_.push_back({ranTask, motor[0],
                                 "task " + std::to_string(ranTask) + " wrote '" + motor + "' with " + limit_ + when});
        }
        hoistBreach_ = hoistWithDoorNotClosed;
    }

    struct EV_Input input_ {};
    struct EV_Controller controller_ {};
    struct EV_Puls puls_ {};
    struct EV_Simulator simulator_ {};
    KeyFeeder keyboard_;
    std::vector<Key> typed_;
    size_t next_ = 0;
    std::string limit_;
    bool hoistBreach_ = false;
    std::vector<Breach> breaches_;
};

// Runs the elevator on `keys` until `until`, in a fresh folder.
std::vector<Breach> breachesOf(const std::vector<Key>& keys, double until) {
    static int runs = 0;
    const auto previous = std::filesystem::current_path();
    const std::string folder = "run" + std::to_string(++runs);
    std::filesystem::create_directory(folder);
    std::filesystem::current_path(folder);
    std::vector<Breach> breaches;
    {
        Elevator elevator;
        elevator.RunUntil(until, keys);
        breaches = elevator.breaches();
    }
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(folder);
    return breaches;
}

// Drops keys one at a time for as long as `kept` holds for the breaches, so
// that a failure names a short sequence to look at.
template <typename Kept>
std::vector<Key> minimise(std::vector<Key> keys, double until, Kept kept) {
    for (size_t drop = 0; drop < keys.size();) {
        std::vector<Key> fewer = keys;
        fewer.erase(fewer.begin() + static_cast<long>(drop));
        if (kept(breachesOf(fewer, until))) {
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
// stop is the case documented below.)
std::vector<Key> operatorKeys(std::mt19937& random, double length) {
    const std::string commands = "udocyYhHs";
    std::vector<Key> keys;
    int keysUntilRecovery = -1;
    for (double at = 1.0 + std::uniform_real_distribution<double>(0.3, 4.0)(random); at < length;
         at += std::uniform_real_distribution<double>(0.3, 4.0)(random)) {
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

TEST_F(ClosedLoop, OperatorKeysKeepTheDoorClosedWhileTheBasketMoves) {
    std::mt19937 random(20240611);
    const int sequences = getenv("LOOP_N") ? atoi(getenv("LOOP_N")) : 8;
    const double length = getenv("LOOP_LEN") ? atof(getenv("LOOP_LEN")) : 40.0;
    int inputOnly = 0;
    for (int sequence = 0; sequence < sequences; ++sequence) {
        const std::vector<Key> keys = operatorKeys(random, length);
        const std::vector<Breach> breaches = breachesOf(keys, length + 10.0);
        bool serious = false;
        for (const Breach& b : breaches) {
            if (b.task == kInputTask) { ++inputOnly; printf("INPUT seq %d: %s\n", sequence, b.text.c_str()); }
            else serious = true;
        }
        if (serious) {
            ADD_FAILURE() << "sequence " << sequence << ": " << breaches.front().text << "\nminimal: "
                          << describe(minimise(keys, length + 10.0, [](const std::vector<Breach>& found) {
                                 for (const Breach& b : found) if (b.task != kInputTask) return true;
                                 return false;
                             }));
        }
    }
    printf("input-only breaches: %d\n", inputOnly);
}

}  // namespace
}  // namespace plant
