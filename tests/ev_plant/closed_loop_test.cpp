// The elevator in a closed loop under the real kernel: operator input (keys
// through standard input), controller, pulse output and plant simulator,
// dispatched as the program dispatches them, over random key sequences.
// After every task run the signal files are checked for the two safety
// rules: no hoist letter in Motor.txt while the door is not closed, and the
// basket never leaves a landing while the door is not closed.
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
        for (int id = kInputTask; id <= kSimulatorTask; ++id) new_Thread(id);
    }

    ~Elevator() {
        while (zekuThreadFirst.next != &zekuThreadLast) delete_(zekuThreadFirst.next);
        behaviours().clear();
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
    int tasksLeft() const { return Thread_checkStayAnother(); }

private:
    // The two rules, on the files as the task that just ran left them. Each
    // breach is noted once, when it begins. Motor.txt changes only in the
    // runs of the input and the controller, Limit.txt only in the plant's.
    void Check(int ranTask) {
        if (ranTask == kSimulatorTask) {
            const std::string limit = ReadFile("Limit.txt");
            if (limit.size() < 8) return;
            const bool leftLanding =
                (limit_[0] == 'y' && limit[0] != 'y') || (limit_[3] == 'y' && limit[3] != 'y');
            if (leftLanding && limit[4] != 'y') {
                breaches_.push_back({ranTask, 0, "the basket left a landing: " + limit_ + " -> " + limit + " at " +
                                                     std::to_string(getClock()) + "s after keys " + describe(typed_)});
            }
            limit_ = limit;
            return;
        }
        const std::string motor = ReadFile("Motor.txt");
        if (motor.size() != 1) return;
        const bool hoistWithDoorNotClosed = isHoistLetter(motor[0]) && limit_[4] != 'y';
        if (hoistWithDoorNotClosed && !hoistBreach_) {
            breaches_.push_back({ranTask, motor[0],
                                 "task " + std::to_string(ranTask) + " left '" + motor + "' in Motor.txt with " +
                                     limit_ + " at " + std::to_string(getClock()) + "s after keys " +
                                     describe(typed_)});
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

// Runs the elevator on `keys` until `until` in a fresh folder; the breaches.
std::vector<Breach> breachesOf(const std::vector<Key>& keys, double until) {
    static int runs = 0;
    const auto previous = std::filesystem::current_path();
    const std::string folder = "run" + std::to_string(++runs);
    std::filesystem::create_directory(folder);
    std::filesystem::current_path(folder);
    std::vector<Breach> breaches;
    {
        testing::internal::CaptureStdout();
        Elevator elevator;
        elevator.RunUntil(until, keys);
        testing::internal::GetCapturedStdout();
        breaches = elevator.breaches();
    }
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(folder);
    return breaches;
}

// Drops keys one at a time for as long as a breach remains.
std::vector<Key> minimise(std::vector<Key> keys, double until) {
    for (size_t drop = 0; drop < keys.size();) {
        std::vector<Key> fewer = keys;
        fewer.erase(fewer.begin() + static_cast<long>(drop));
        if (!breachesOf(fewer, until).empty()) {
            keys = fewer;
        } else {
            ++drop;
        }
    }
    return keys;
}

std::vector<Key> randomKeys(std::mt19937& random, const std::string& alphabet, int count, double* end) {
    std::vector<Key> keys;
    double at = 1.0;
    for (int i = 0; i < count; ++i) {
        at += std::uniform_real_distribution<double>(0.3, 9.0)(random);
        keys.push_back({at, alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(random)]});
    }
    *end = at;
    return keys;
}

TEST_F(PlantTest, ClosedLoopRandomKeys) {
    std::mt19937 random(20240611);
    const std::string alphabet = "udocyYhHsr";
    for (int sequence = 0; sequence < 60; ++sequence) {
        double end;
        const std::vector<Key> keys = randomKeys(random, alphabet, 60, &end);
        const std::vector<Breach> breaches = breachesOf(keys, end + 30.0);
        for (const Breach& b : breaches) printf("seq %d task %d letter %c: %s\n", sequence, b.task, b.letter ? b.letter : '-', b.text.c_str());
    }
}

}  // namespace
}  // namespace plant
