// The door interlock and the emergency stop over random journeys: the
// operator input (keys through standard input), the controller, the pulse
// output and the plant simulator, dispatched under the kernel as the program
// dispatches them, with 's' and 'r' typed at random moments among the
// commands. After every run of a task the signal files are compared with
// what they held before it, and five properties are checked:
// 1. the plant never changes a hoist sensor while the door is not closed;
// 2. no hoist letter stands in Motor.txt while the door is not closed (so
//    none at a moment the plant takes a step);
// 3. while Safety.txt holds 's' no task writes a motor letter other than
//    's', and the plant does not move;
// 4. every command ends (PermitCommand.txt 'c' again), or is ended by the
//    emergency stop or quit: no journey sticks; and none stands still on
//    its way: while it is under way the plant moves at least once every
//    three of its steps (a stuck command that a later 's' or 'r' ends is
//    caught too);
// 5. a command that the controller ends has reached its goal as Limit.txt
//    shows it then: 'u' and 'Y' the 2nd floor with the door open, 'd' and
//    'y' the 1st floor with the door open, 'o' the door open, 'c' the door
//    closed, 'h' and 'H' the door closed at that floor.
// A journey is a minute of random keys, then quiet until the elevator has
// rested for longer than the door-open time-out, then 'q', which must end
// every task. Among the keys come, now and then, quick bursts that leave a
// start letter running and stop it: a command that starts a drive off an
// end, 'r' at once, a key that ends at that very end (the controller stops
// the letter left running there first), and the first command again, a
// start from that same end. Meanwhile Limit.txt is set from outside, now
// and then, to another resting state of the plant, as a user may set it
// while the elevator rests (no command under way, the stop letter in
// Motor.txt): the controller's records then hold a plant that is no longer
// there.
// With faults of the plant (a stuck sensor, a stalled drive, a slow plant)
// set and cleared at random moments instead of the edits, commands may stick
// or end where the faulty sensors say: that is what a fault does, so 4 and 5
// are not asked of those journeys. The door interlock and the stop are: 1 to
// 3 hold on the plant's own letters (what the basket and the door truly do,
// whatever a stuck sensor shows), and 'q' still ends every task.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <random>
#include <sstream>

#include "ev/EV_Simulator.h"
#include "lab/LabFaults.h"
#include "tests/support/plant_support.h"

namespace plant {
namespace {

constexpr double kPassesPerSecond = 1000.0;  // 1 ms of kernel time a pass

// The longest command, from the other floor with the door open (the door
// closes, the basket travels, the door opens: about fifteen plant steps of
// 2 s), takes some 30 s; one under way for twice as long has stuck.
constexpr double kLongestCommand = 60.0;
// Rested: no command for longer than the door-open time-out, which would
// start the automatic close.
constexpr double kRested = 11.0;
// Standing still: a command under way while the plant has not moved for
// longer than three of its steps (2 s each). On its way a command moves the
// plant at each of its steps, or, just after the command began or a drive
// stopped (the next drive starts in the run after), at the next one.
constexpr double kStandingStill = 6.0;

bool isOneOf(char letter, const char* letters) { return letter != 0 && std::strchr(letters, letter) != nullptr; }
// The letters that start a drive off an end: up, down, open, close.
bool isStartLetter(char letter) { return isOneOf(letter, "jkht"); }

// The sensor tests (Limit.txt position and letter) of each command's goal.
struct Goal {
    char command;
    const char* shows;
};

const Goal kGoals[] = {
    {'u', "3y 7y"}, {'Y', "3y 7y"}, {'d', "0y 7y"}, {'y', "0y 7y"},
    {'o', "7y"},    {'c', "4y"},    {'h', "0y 4y"}, {'H', "3y 4y"},
};

const Goal* goalOf(char command) {
    for (const Goal& goal : kGoals) {
        if (goal.command == command) return &goal;
    }
    return nullptr;
}

// Each test is a position and a letter; the tests are set apart by one blank.
bool reached(const Goal& goal, const std::string& limit) {
    for (const char* test = goal.shows;; test += 3) {
        const size_t position = static_cast<size_t>(test[0] - '0');
        if (limit.size() <= position || limit[position] != test[1]) return false;
        if (test[2] == '\0') return true;
    }
}

// Limit.txt set from outside at a time of the kernel clock (once the
// elevator rests).
struct Edit {
    double at;
    const char* limit;
};

const char* const kRestingStates[] = {"yynnyynn", "yynnnnyy", "nnyyyynn", "nnyynnyy"};

std::string describe(const std::vector<Key>& keys, const std::vector<Edit>& edits) {
    std::ostringstream text;
    text << plant::describe(keys);
    for (const Edit& edit : edits) text << "Limit.txt=" << edit.limit << "@" << edit.at << "s ";
    return text.str();
}

// The signal files between two runs. Read with plain POSIX calls: they are
// read after every run, thousands of times a journey.
struct Files {
    char safety, command, permitCommand, motor;
    std::string limit;
    std::string own;  // the plant's own letters: Limit.txt but where a stuck sensor forced it


    bool doorClosed() const { return limit.size() > 4 && limit[4] == 'y'; }
    std::string hoist() const { return limit.substr(0, 4); }
};

std::string readFile(const char* name) {
    char buffer[16];
    const int fd = open(name, O_RDONLY);
    if (fd < 0) return "-";
    const ssize_t got = read(fd, buffer, sizeof buffer);
    close(fd);
    return got <= 0 ? "" : std::string(buffer, static_cast<size_t>(got));
}

char letterOf(const char* name) {
    const std::string content = readFile(name);
    return content.empty() ? '_' : content[0];
}

std::string ownLetters(const std::string& limit) {
    if (limit.size() < 8) return limit;
    char own[9];
    EV_PlantOwnLetters(limit.c_str(), own);
    return own;
}

Files readFiles() {
    const std::string limit = readFile("Limit.txt");
    return {letterOf("Safety.txt"), letterOf("Command.txt"), letterOf("PermitCommand.txt"), letterOf("Motor.txt"),
            limit, ownLetters(limit)};
}

// A fault of the plant set (or cleared: value 0) at a kernel time: `fault`
// as lab/LabFaults.h numbers them; `value` a stuck letter, 1 for a stall,
// or the slow plant's factor.
struct FaultChange {
    double at;
    int fault;
    int value;
};

void apply(const FaultChange& change) {
    if (change.fault < 8) {
        LabFaults_SetStuck(change.fault, static_cast<char>(change.value));
    } else if (change.fault == kLabHoistStalled) {
        LabFaults_SetHoistStalled(change.value != 0);
    } else if (change.fault == kLabDoorStalled) {
        LabFaults_SetDoorStalled(change.value != 0);
    } else {
        LabFaults_SetSlow(change.value);
    }
}

std::string describe(const std::vector<FaultChange>& faults) {
    std::ostringstream text;
    for (const FaultChange& change : faults) {
        text << "fault " << change.fault << "=";
        if (change.fault < 8 && change.value != 0) {
            text << static_cast<char>(change.value);
        } else {
            text << change.value;
        }
        text << "@" << change.at << "s ";
    }
    return text.str();
}

// Which movements an 's' or 'r' cut short in a journey: a motion letter
// stood in Motor.txt and its movement was not over.
struct Interrupted {
    bool door = false;
    bool closingDoor = false;
    bool hoist = false;
};

Interrupted interruptedBy(const Files& before) {
    const char m = before.motor;
    const std::string& l = before.limit;
    if (l.size() < 8) return {};
    Interrupted cut;
    cut.closingDoor = isOneOf(m, "tcC") && l[4] != 'y';
    cut.door = cut.closingDoor || (isOneOf(m, "hoO") && l[7] != 'y');
    cut.hoist = (isOneOf(m, "juU") && l[3] != 'y') || (isOneOf(m, "kdD") && l[0] != 'y');
    return cut;
}

// One journey of the elevator in the current folder, on a fresh kernel,
// watched after every run of every task.
class WatchedElevator {
public:
    WatchedElevator(const std::vector<Key>& keys, const std::vector<Edit>& edits,
                    const std::vector<FaultChange>& faults = {})
        : loop_([this](int task) { Watch(task); }), keys_(keys), edits_(edits), faults_(faults) {
        LabFaults_ClearAll();
        before_ = readFiles();
    }
    ~WatchedElevator() { LabFaults_ClearAll(); }

    // The keys at their times, then quiet until the elevator has rested
    // (at most twice as long as a stuck command takes to be seen), then 'q'
    // and time for every task to see it.
    void Run() {
        const double lastKey = keys_.empty() ? 0.0 : keys_.back().at;
        RunWhile([&] { return getClock() <= lastKey; });
        // The faults end with the keys: a journey under faults asks only
        // that the elevator still obeys the quit key afterwards.
        LabFaults_ClearAll();
        const double quietFrom = getClock();
        RunWhile([&] { return !rested() && getClock() < quietFrom + 2 * kLongestCommand; });
        if (pending() && !faulty()) Note("a command never ended: " + std::string(1, before_.command) + " since " + when(pendingSince_));
        loop_.Type("q");
        const double quitAt = getClock();
        RunWhile([&] { return Thread_checkAllDelete() && getClock() < quitAt + 5.0; });
        tasksLeft_ = Thread_checkStayAnother();
    }

    const std::vector<std::string>& breaches() const { return breaches_; }
    const Interrupted& interrupted() const { return interrupted_; }
    int tasksLeft() const { return tasksLeft_; }
    // The controller ended a command after Limit.txt had been set from outside.
    bool endedAfterAnEdit() const { return endedAfterAnEdit_; }
    // The controller stopped a start letter left running, and the same
    // start letter went out again from that end.
    bool restartedWhereStopped() const { return restartedWhereStopped_; }
    // A fault of the plant stood while a command was under way.
    bool faultDuringACommand() const { return faultDuringACommand_; }

private:
    template <typename Condition>
    void RunWhile(Condition condition) {
        while (condition() && Thread_checkAllDelete()) {
            while (next_ < keys_.size() && keys_[next_].at <= getClock()) {
                loop_.Type(std::string(1, keys_[next_].key));
                waiting_.push_back(keys_[next_++].key);
            }
            // An edit that falls due while the elevator is busy waits until
            // it rests.
            if (nextEdit_ < edits_.size() && edits_[nextEdit_].at <= getClock() && resting()) {
                WriteFile("Limit.txt", edits_[nextEdit_++].limit);
                before_ = readFiles();
                edited_ = true;
            }
            while (nextFault_ < faults_.size() && faults_[nextFault_].at <= getClock()) apply(faults_[nextFault_++]);
            zeku(kPassesPerSecond);
        }
    }

    // A command is under way from the moment PermitCommand.txt leaves 'c'
    // until it is 'c' again, unless an emergency stop or quit ended it.
    bool pending() const { return before_.permitCommand != 'c' && before_.safety != 's' && before_.command != 'q'; }
    bool rested() const { return !pending() && getClock() - pendingUntil_ > kRested; }
    bool resting() const { return before_.permitCommand == 'c' && before_.command == 'N' && before_.motor == 's'; }
    bool faulty() const { return !faults_.empty(); }

    std::string when(double at) const {
        std::ostringstream text;
        text << at << " s (keys "
             << describe(std::vector<Key>(keys_.begin(), keys_.begin() + static_cast<long>(next_)),
                         std::vector<Edit>(edits_.begin(), edits_.begin() + static_cast<long>(nextEdit_)))
             << describe(std::vector<FaultChange>(faults_.begin(), faults_.begin() + static_cast<long>(nextFault_)))
             << ")";
        return text.str();
    }

    void Note(const std::string& breach) {
        // The first few breaches of a journey say enough; the rest follow.
        if (breaches_.size() < 3) breaches_.push_back(breach);
    }

    void Watch(int ranTask) {
        const Files after = readFiles();
        const Files& before = before_;
        const std::string task = "task " + std::to_string(ranTask);
        if (ranTask == kInputTask && !waiting_.empty()) {
            // The run took the first key waiting.
            const char key = waiting_.front();
            waiting_.erase(waiting_.begin());
            if (key == 'r' || key == 's') {
                const Interrupted cut = interruptedBy(before);
                interrupted_.door |= cut.door;
                interrupted_.closingDoor |= cut.closingDoor;
                interrupted_.hoist |= cut.hoist;
            }
        }
        if (ranTask == kSimulatorTask && MovedTheBasketWithTheDoorNotClosed(before.own, after.own)) {
            Note("1: the plant moved the basket with the door not closed: " + before.own + " -> " + after.own +
                 " at " + when(getClock()));
        }
        if (HoistLetterWithTheDoorNotClosed(after.motor, after.own)) {
            Note("2: " + task + " left the hoist letter '" + after.motor + "' with " + after.own + " at " +
                 when(getClock()));
        }
        if (before.safety == 's' && after.motor != before.motor && after.motor != 's') {
            Note("3: " + task + " wrote the motor letter '" + after.motor + "' while Safety.txt held 's', at " +
                 when(getClock()));
        }
        if (ranTask == kSimulatorTask && before.safety == 's' && after.own != before.own) {
            Note("3: the plant moved while Safety.txt held 's': " + before.own + " -> " + after.own + " at " +
                 when(getClock()));
        }
        const Goal* goal = goalOf(before.command);
        if (ranTask == kControllerTask && goal != nullptr && after.command != before.command && !faulty()) {
            // The controller ended the command ('N'; or 'c' when the door-open
            // time-out followed at once).
            if (!reached(*goal, after.limit)) {
                Note("5: the command '" + std::string(1, before.command) + "' ended with " + after.limit + " at " +
                     when(getClock()));
            }
            endedAfterAnEdit_ |= edited_;
        }
        NoteStartLetters(ranTask, before, after);
        if (after.limit != before.limit) movedAt_ = getClock();
        const bool wasPending = pending();
        before_ = after;
        if (!wasPending && pending()) pendingSince_ = getClock();
        if (wasPending && !pending()) pendingUntil_ = getClock();
        faultDuringACommand_ |= pending() && EV_GetPlantFaults() != nullptr;
        if (faulty()) return;
        if (pending() && getClock() - pendingSince_ > kLongestCommand && !reportedStuck_) {
            reportedStuck_ = true;
            Note("4: the command '" + std::string(1, after.command) + "' has not ended since " + when(pendingSince_));
        }
        const double stillSince = std::max(pendingSince_, movedAt_);
        if (pending() && getClock() - stillSince > kStandingStill && !reportedStill_) {
            reportedStill_ = true;
            Note("4: the command '" + std::string(1, after.command) + "' has stood still with Motor.txt '" +
                 after.motor + "' and " + after.limit + " since " + when(stillSince));
        }
    }

    // A start letter that the controller replaced with the stop letter
    // before the plant moved was left running and stopped at its end; the
    // same start letter with the plant still there is a start from that end.
    void NoteStartLetters(int ranTask, const Files& before, const Files& after) {
        if (after.motor != before.motor && isStartLetter(after.motor)) {
            if (after.motor == stopped_ && after.limit == stoppedWith_) restartedWhereStopped_ = true;
            started_ = after.motor;
            startedWith_ = after.limit;
        }
        if (ranTask == kControllerTask && isStartLetter(before.motor) && before.motor == started_ &&
            after.motor == 's' && after.limit == startedWith_ && after.command != 'q') {
            stopped_ = started_;
            stoppedWith_ = after.limit;
        }
        if (after.limit != stoppedWith_) stopped_ = 0;
    }

    ClosedLoop loop_;
    std::vector<Key> keys_;
    size_t next_ = 0;
    std::vector<Edit> edits_;
    size_t nextEdit_ = 0;
    bool edited_ = false;
    std::vector<FaultChange> faults_;
    size_t nextFault_ = 0;
    bool faultDuringACommand_ = false;
    bool endedAfterAnEdit_ = false;
    std::vector<char> waiting_;  // typed, not yet taken by the input
    Files before_;
    double pendingSince_ = 0.0;
    double pendingUntil_ = 0.0;
    bool reportedStuck_ = false;
    double movedAt_ = 0.0;  // the last change of Limit.txt
    bool reportedStill_ = false;
    char started_ = 0;  // the last start letter, and Limit.txt when it went out
    std::string startedWith_;
    char stopped_ = 0;  // a start letter stopped before the plant moved, and Limit.txt then
    std::string stoppedWith_;
    bool restartedWhereStopped_ = false;
    Interrupted interrupted_;
    std::vector<std::string> breaches_;
    int tasksLeft_ = -1;
};

// A minute of keys at random moments, a key every 0.3 to 3 kernel seconds:
// mostly commands, and about one key in five an emergency stop or a
// recovery, each on its own (a recovery without a stop, a stop never
// recovered are journeys too).
std::vector<Key> randomKeys(std::mt19937& random) {
    const std::string keys = "uuddyYoochHuYyssrr";
    std::uniform_real_distribution<double> pause(0.3, 3.0);
    std::uniform_int_distribution<size_t> pick(0, keys.size() - 1);
    std::vector<Key> typed;
    for (double at = 1.0; at < 60.0; at += pause(random)) typed.push_back({at, keys[pick(random)]});
    return typed;
}

// Bursts among the keys of the minute (every 4 to 12 kernel seconds), each
// a pair of keys from the table below: the first starts a drive off an end
// in some resting state of the plant (the basket at a floor with the door
// closed; the door closed, or open), the second ends at that very end. The
// first, 'r' at once, the second at once, and the first again after the
// second has ended. Quick enough for the plant not to step in between now
// and then; where the plant is in another state, they are keys as any.
const char* const kStopAndStartAgain[] = {
    "uh", "uc", "Yh", "Yc", "dH", "dc", "yH", "yc",  // the basket off a floor, the door closed
    "oc", "oh", "oH",                                // the door off closed
    "co", "cu", "cd", "uo", "do", "ho", "Ho",        // the door off open
};

std::vector<Key> randomBursts(std::mt19937& random) {
    std::uniform_real_distribution<double> pause(4.0, 12.0);
    std::uniform_real_distribution<double> atOnce(0.15, 0.4);
    std::uniform_real_distribution<double> ended(0.5, 2.5);
    std::uniform_int_distribution<size_t> pick(0, sizeof kStopAndStartAgain / sizeof kStopAndStartAgain[0] - 1);
    std::vector<Key> typed;
    for (double at = pause(random); at < 60.0; at += pause(random)) {
        const char* pair = kStopAndStartAgain[pick(random)];
        typed.push_back({at, pair[0]});
        typed.push_back({at += atOnce(random), 'r'});
        typed.push_back({at += atOnce(random), pair[1]});
        typed.push_back({at += ended(random), pair[0]});
    }
    return typed;
}

// The keys of both lists in the order of their times.
std::vector<Key> merged(std::vector<Key> keys, const std::vector<Key>& more) {
    keys.insert(keys.end(), more.begin(), more.end());
    std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.at < b.at; });
    return keys;
}

// Limit.txt set from outside, at random moments of the key minute (every 5
// to 20 kernel seconds), to one of the plant's resting states. From a
// generator of its own, so that the keys of a seed stay what they were.
std::vector<Edit> randomEdits(std::mt19937& random) {
    std::uniform_real_distribution<double> pause(5.0, 20.0);
    std::uniform_int_distribution<size_t> pick(0, 3);
    std::vector<Edit> edits;
    for (double at = pause(random); at < 60.0; at += pause(random)) edits.push_back({at, kRestingStates[pick(random)]});
    return edits;
}

// Faults of the plant set and cleared at random moments of the key minute
// (every 2 to 10 kernel seconds): a sensor stuck at either letter or freed,
// a drive stalled or freed, the plant slowed up to four times or freed. The
// door-closed sensor is never stuck closed: the lab refuses that fault.
std::vector<FaultChange> randomFaults(std::mt19937& random) {
    std::uniform_real_distribution<double> pause(2.0, 10.0);
    std::uniform_int_distribution<int> pickFault(0, kLabFaultCount - 1);
    std::uniform_int_distribution<int> pickOf3(0, 2);
    const int letters[] = {0, 'y', 'n'};
    std::vector<FaultChange> changes;
    for (double at = pause(random); at < 60.0; at += pause(random)) {
        const int fault = pickFault(random);
        int value = pickOf3(random);
        if (fault < 8) {
            value = letters[value];
            if (!EV_StuckSensorAllowed(fault, static_cast<char>(value))) value = 'n';
        } else if (fault == kLabSlow) {
            value = 1 + value * 3 / 2;
        } else {
            value = value != 0 ? 1 : 0;
        }
        changes.push_back({at, fault, value});
    }
    return changes;
}

struct Journey {
    std::vector<Key> keys;
    std::vector<Edit> edits;
    std::vector<FaultChange> faults;
};

struct Coverage {
    int journeys = 0;
    int door = 0;         // journeys in which 's' or 'r' cut a door movement short
    int closingDoor = 0;  // ... a closing door
    int hoist = 0;        // ... a hoist movement
    int edited = 0;       // ... in which a command ended after Limit.txt was set from outside
    int startedAgain = 0;  // ... in which a start letter left running was stopped, then went out again
};

// What one journey showed, beside its breaches.
struct Seen {
    Interrupted interrupted;
    int tasksLeft = -1;
    bool endedAfterAnEdit = false;
    bool restartedWhereStopped = false;
    bool faultDuringACommand = false;
};

// The breaches of one journey, run in a folder of its own under the
// current one; `seen` tells the rest.
std::vector<std::string> runJourney(const Journey& journey, Seen* seen) {
    static int journeys = 0;
    InFolder folder("journey" + std::to_string(++journeys));
    std::vector<std::string> breaches;
    {
        // Standard output is captured while the elevator runs (its
        // pictures): failures are told once it has gone.
        WatchedElevator elevator(journey.keys, journey.edits, journey.faults);
        elevator.Run();
        breaches = elevator.breaches();
        if (seen != nullptr) {
            *seen = {elevator.interrupted(), elevator.tasksLeft(), elevator.endedAfterAnEdit(),
                     elevator.restartedWhereStopped(), elevator.faultDuringACommand()};
        }
    }
    return breaches;
}

// Drops one element of `items` at a time for as long as a breach remains.
template <typename Item>
void dropWhileItBreaches(Journey& journey, std::vector<Item> Journey::*items) {
    for (size_t drop = 0; drop < (journey.*items).size();) {
        Journey fewer = journey;
        (fewer.*items).erase((fewer.*items).begin() + static_cast<long>(drop));
        if (!runJourney(fewer, nullptr).empty()) {
            journey = fewer;
        } else {
            ++drop;
        }
    }
}

// Drops keys and edits one at a time for as long as a breach remains, so
// that a failure names a short sequence to look at.
Journey minimise(Journey journey) {
    dropWhileItBreaches(journey, &Journey::keys);
    dropWhileItBreaches(journey, &Journey::edits);
    dropWhileItBreaches(journey, &Journey::faults);
    return journey;
}

class SafetyProperties : public PlantTest {
protected:
    // Runs `count` journeys from `seed`, each in a folder of its own; every
    // breach fails the test with the seed and the journey's keys and edits.
    Coverage RunJourneys(unsigned seed, int count) {
        std::mt19937 random(seed);
        std::mt19937 editRandom(seed + 1);
        std::mt19937 burstRandom(seed + 2);
        Coverage coverage;
        for (int n = 0; n < count; ++n) {
            Journey journey;
            journey.keys = randomKeys(random);
            journey.keys = merged(journey.keys, randomBursts(burstRandom));
            journey.edits = randomEdits(editRandom);
            Seen seen;
            const std::vector<std::string> breaches = runJourney(journey, &seen);
            ++coverage.journeys;
            coverage.door += seen.interrupted.door;
            coverage.closingDoor += seen.interrupted.closingDoor;
            coverage.hoist += seen.interrupted.hoist;
            coverage.edited += seen.endedAfterAnEdit;
            coverage.startedAgain += seen.restartedWhereStopped;
            if (!breaches.empty()) {
                const Journey fewer = minimise(journey);
                ADD_FAILURE() << "seed " << seed << ", journey " << n << ": " << breaches.front()
                              << "\nthe same with fewer keys and edits: " << describe(fewer.keys, fewer.edits);
            }
            EXPECT_EQ(seen.tasksLeft, 0) << "seed " << seed << ", journey " << n << ": 'q' ends every task";
        }
        std::cout << "seed " << seed << ": " << coverage.journeys << " journeys; 's' or 'r' cut short a door movement in "
                  << coverage.door << ", a closing door in " << coverage.closingDoor << ", a hoist movement in "
                  << coverage.hoist << "; a command ended after Limit.txt was set from outside in " << coverage.edited
                  << "; a start letter left running was stopped and went out again from that end in "
                  << coverage.startedAgain << "\n";
        RecordProperty("journeys", coverage.journeys);
        RecordProperty("interrupted_door", coverage.door);
        RecordProperty("interrupted_closing_door", coverage.closingDoor);
        RecordProperty("interrupted_hoist", coverage.hoist);
        RecordProperty("ended_after_an_edit", coverage.edited);
        RecordProperty("started_again_where_stopped", coverage.startedAgain);
        return coverage;
    }

    // Runs `count` journeys of random keys under random faults of the plant
    // from `seed`; every breach of 1 to 3 fails the test with the journey.
    // Returns in how many a fault stood while a command was under way.
    int RunFaultyJourneys(unsigned seed, int count) {
        std::mt19937 random(seed);
        std::mt19937 burstRandom(seed + 2);
        std::mt19937 faultRandom(seed + 3);
        int faultsMet = 0;
        for (int n = 0; n < count; ++n) {
            Journey journey;
            journey.keys = merged(randomKeys(random), randomBursts(burstRandom));
            journey.faults = randomFaults(faultRandom);
            Seen seen;
            const std::vector<std::string> breaches = runJourney(journey, &seen);
            faultsMet += seen.faultDuringACommand;
            if (!breaches.empty()) {
                const Journey fewer = minimise(journey);
                ADD_FAILURE() << "seed " << seed << ", journey " << n << ": " << breaches.front()
                              << "\nthe same with fewer keys and faults: " << describe(fewer.keys, fewer.edits)
                              << describe(fewer.faults);
            }
            EXPECT_EQ(seen.tasksLeft, 0) << "seed " << seed << ", journey " << n << ": 'q' ends every task";
        }
        std::cout << "seed " << seed << ": " << count << " journeys under faults; a fault stood while a command was "
                  << "under way in " << faultsMet << "\n";
        return faultsMet;
    }

    // The journeys must have met each kind of interruption many times, or
    // the properties were hardly put to the test.
    static void ExpectCovered(const Coverage& coverage) {
        // (Over 100 seeds of the clock, the fewest of 40 journeys were 32,
        // 14 and 10; over 10 seeds, a command ended after an edit of
        // Limit.txt in 26 of 40 at the fewest; over 23 seeds, with the
        // bursts, a start letter left running was stopped and went out
        // again from that end in 8 of 40 at the fewest: these bounds leave
        // room for any seed.)
        EXPECT_GE(coverage.door, coverage.journeys / 2);
        EXPECT_GE(coverage.closingDoor, coverage.journeys / 6);
        EXPECT_GE(coverage.hoist, coverage.journeys / 8);
        EXPECT_GE(coverage.edited, coverage.journeys / 4);
        EXPECT_GE(coverage.startedAgain, coverage.journeys / 10);
    }
};

constexpr int kJourneys = 40;

TEST_F(SafetyProperties, HoldOverRandomJourneysFromAFixedSeed) {
    ExpectCovered(RunJourneys(20261216u, kJourneys));
}

// The same keys with faults of the plant instead of the edits: the door
// interlock and the stop hold whatever the sensors show.
TEST_F(SafetyProperties, TheInterlockAndTheStopHoldUnderPlantFaults) {
    const int faultsMet = RunFaultyJourneys(20261218u, kJourneys);
    // Most journeys must have had a command under way while a fault stood,
    // or the faults were hardly put to the test.
    EXPECT_GE(faultsMet, kJourneys / 2);
}

// A new seed on every run widens what the runs cover over time; a failure
// names the seed, which the fixed-seed test above can then take.
TEST_F(SafetyProperties, HoldOverRandomJourneysFromASeedOfTheClock) {
    const auto seed = static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count());
    SCOPED_TRACE("seed " + std::to_string(seed));
    ExpectCovered(RunJourneys(seed, kJourneys));
}

}  // namespace
}  // namespace plant
