// A command that the controller ends has reached its goal as Limit.txt shows
// it at that moment: 'u' and 'Y' the 2nd floor with the door open, 'd' and
// 'y' the 1st floor with the door open, 'o' the door open, 'c' the door
// closed, 'h' and 'H' the door closed at that floor.
//
// The controller decides on the sensor records its drive steps keep. Each
// sequence below once ended a command on a record that the plant had left
// behind: the plant had moved under a letter that no drive step watched (a
// command ended by 'r' leaves its letter running; a stop right after the
// plant's step hides the step from the records), a re-open key was taken in
// the very pass after the plant's step, or Limit.txt had been set from
// outside, as a user may set it; or it ended on the plant at its goal while
// a start letter left running by 'r' was about to take the plant away. They
// run on the real tasks under the kernel: keys through standard input, the
// plant simulator stepping every two seconds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/plant_support.h"

namespace plant {
namespace {

constexpr double kPassesPerSecond = 1000.0;  // 1 ms of kernel time a pass

const char kFirstClosed[] = "yynnyynn";
const char kFirstOpen[] = "yynnnnyy";
const char kSecondClosed[] = "nnyyyynn";
const char kSecondOpen[] = "nnyynnyy";

// Something done from outside: a key typed, or (key 0) Limit.txt written.
// It happens at `at` kernel seconds, or, when `afterPlantStep`, right after
// the plant's first step from `at` on, so that the input takes the key in
// the pass that follows the step, before any drive step has seen it.
struct Event {
    double at;
    char key;
    const char* limit;
    bool afterPlantStep;
};

Event key(double at, char k) { return {at, k, nullptr, false}; }
Event keyAfterPlantStep(double at, char k) { return {at, k, nullptr, true}; }
Event limitSetTo(double at, const char* limit) { return {at, 0, limit, false}; }

bool isCommandLetter(char letter) { return letter != 0 && std::strchr("udoycYhH", letter) != nullptr; }

// The elevator from `start`, with every command the controller ends noted
// as "letter Limit.txt" at the moment it ends it.
class Journey {
public:
    explicit Journey(const char* start) : loop_([this](int task) { Watch(task); }, start) {
        command_ = ReadFile("Command.txt");
    }

    void Play(const std::vector<Event>& events, double until) {
        events_ = events;
        while (getClock() < until && Thread_checkAllDelete()) {
            while (next_ < events_.size() && !events_[next_].afterPlantStep && events_[next_].at <= getClock()) {
                Happen(events_[next_++]);
            }
            zeku(kPassesPerSecond);
        }
    }

    const std::vector<std::string>& ends() const { return ends_; }

private:
    void Happen(const Event& event) {
        if (event.key != 0) {
            loop_.Type(std::string(1, event.key));
        } else {
            WriteFile("Limit.txt", event.limit);
        }
    }

    void Watch(int task) {
        if (task == kSimulatorTask) {
            while (next_ < events_.size() && events_[next_].afterPlantStep && events_[next_].at <= getClock()) {
                Happen(events_[next_++]);
            }
        }
        const std::string command = ReadFile("Command.txt");
        // The controller's run changed the command letter: it ended the
        // command ('N'; or 'c' when the door-open time-out followed at once).
        if (task == kControllerTask && command_.size() == 1 && isCommandLetter(command_[0]) && command != command_) {
            ends_.push_back(command_ + " " + ReadFile("Limit.txt"));
        }
        command_ = command;
    }

    ClosedLoop loop_;
    std::vector<Event> events_;
    size_t next_ = 0;
    std::string command_;
    std::vector<std::string> ends_;
};

struct Case {
    std::string name;  // also the folder it runs in
    const char* start;
    std::vector<Event> events;
    double until;
    std::vector<std::string> ends;  // as the controller ended them, in order
};

// The sensor letters of an end as noted.
std::string limitOf(const std::string& end) { return end.substr(2); }

class CommandGoal : public PlantTest {
protected:
    void RunCases(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<std::string> ends;
            std::string rests;
            {
                InFolder folder(c.name);
                Journey journey(c.start);
                journey.Play(c.events, c.until);
                ends = journey.ends();
                rests = ReadFile("Limit.txt");
            }
            EXPECT_EQ(ends, c.ends);
            // Nothing moves the plant after the last command ended.
            if (!c.ends.empty()) {
                EXPECT_EQ(rests, limitOf(c.ends.back()));
            }
        }
    }
};

// UP and DOWN go to their floor and open the door there, wherever the
// hoist record last saw the basket.
TEST_F(CommandGoal, TripsReachTheirFloorAfterThePlantMovedUnwatched) {
    RunCases({
        // At the 2nd floor, Limit.txt set to the 1st floor (door closed),
        // then UP.
        {"up_after_limit_set_to_the_1st_floor",
         kSecondClosed,
         {limitSetTo(1.0, kFirstClosed), key(1.5, 'u')},
         21.0,
         {"u nnyynnyy"}},
        // DOWN at the 2nd floor, RECOVERY at once: the down start letter left
        // running carries the basket to the 1st floor. Then UP.
        {"up_after_a_recovery_left_the_basket_going_down",
         kSecondClosed,
         {key(1.0, 'd'), key(1.3, 'r'), key(10.0, 'u')},
         31.0,
         {"u nnyynnyy"}},
        // The mirror image: at the 1st floor, Limit.txt set to the 2nd, DOWN.
        {"down_after_limit_set_to_the_2nd_floor",
         kFirstClosed,
         {limitSetTo(1.0, kSecondClosed), key(1.5, 'd')},
         21.0,
         {"d yynnnnyy"}},
        // A 2nd-floor call while the records still hold the 2nd floor with
        // the door open, Limit.txt the 1st floor with the door closed.
        {"call_after_limit_set_to_the_other_floor",
         kSecondOpen,
         {limitSetTo(1.0, kFirstClosed), key(1.5, 'Y')},
         21.0,
         {"Y nnyynnyy"}},
    });
}

// OPEN ends only with the door open, CLOSE only with the door closed, as
// Limit.txt shows it.
TEST_F(CommandGoal, DoorCommandsEndOnTheDoorAsLimitTxtShowsIt) {
    RunCases({
        // OPEN, RECOVERY at once: the open start letter left running moves
        // the door at the plant's step; then CLOSE.
        {"close_after_a_recovery_left_the_door_opening",
         kFirstClosed,
         {key(1.0, 'o'), key(1.3, 'r'), key(3.0, 'c')},
         9.0,
         {"c yynnyynn"}},
        // OPEN, EMERGENCY right after the plant's step (the door has left
        // closed; no door step saw it), RECOVERY, CLOSE.
        {"close_after_a_stop_right_after_the_plants_step",
         kFirstClosed,
         {key(1.0, 'o'), keyAfterPlantStep(1.5, 's'), key(3.0, 'r'), key(3.5, 'c')},
         9.0,
         {"c yynnyynn"}},
        // CLOSE of an open door, RECOVERY at once, OPEN after the plant's
        // step.
        {"open_after_a_recovery_left_the_door_closing",
         kFirstOpen,
         {key(1.0, 'c'), key(1.3, 'r'), key(3.0, 'o')},
         9.0,
         {"o yynnnnyy"}},
        // At the 1st floor with the door closed, Limit.txt set to the door
        // open there: CLOSE closes it.
        {"close_after_limit_set_to_the_door_open",
         kFirstClosed,
         {limitSetTo(1.0, kFirstOpen), key(1.5, 'c')},
         13.0,
         {"c yynnyynn"}},
        // And a floor's close key likewise.
        {"floor_close_after_limit_set_to_the_door_open",
         kSecondClosed,
         {limitSetTo(1.0, kSecondOpen), key(1.5, 'H')},
         13.0,
         {"H nnyyyynn"}},
    });
}

// A command given at once after a recovery, before the plant's step, finds
// the plant at its goal while the start letter of the interrupted movement
// still stands in Motor.txt and would take it away: the drive at that end
// sends its stop letter first, and the plant rests where the command ended.
TEST_F(CommandGoal, EndsBeforeThePlantsStepStopTheLetterLeftRunning) {
    RunCases({
        {"close_while_the_door_is_about_to_open",
         kFirstClosed,
         {key(1.0, 'o'), key(1.2, 'r'), key(1.4, 'c')},
         7.0,
         {"c yynnyynn"}},
        {"open_while_the_door_is_about_to_close",
         kSecondOpen,
         {key(1.0, 'c'), key(1.2, 'r'), key(1.4, 'o')},
         7.0,
         {"o nnyynnyy"}},
        {"floor_close_while_the_basket_is_about_to_go_down",
         kSecondClosed,
         {key(1.0, 'd'), key(1.2, 'r'), key(1.4, 'H')},
         7.0,
         {"H nnyyyynn"}},
        {"floor_close_while_the_basket_is_about_to_go_up",
         kFirstClosed,
         {key(1.0, 'u'), key(1.2, 'r'), key(1.4, 'h')},
         7.0,
         {"h yynnyynn"}},
    });
}

// Per drive: a start letter left running by 'r'
// is stopped at its end before a command ends there (above), and then a
// start from that very end, which must send its start letter again: the
// drive's record stands as after any arrival at that end.
TEST_F(CommandGoal, AStartFromTheEndWhereALeftRunningLetterWasStopped) {
    RunCases({
        // UP, RECOVERY 0.2 s later, the 1st floor's CLOSE 0.2 s after that
        // (it stops the 'j' left running, and ends), then UP once it has
        // ended.
        {"up_after_the_left_running_up_start_was_stopped",
         kFirstClosed,
         {key(1.0, 'u'), key(1.2, 'r'), key(1.4, 'h'), key(2.5, 'u')},
         25.0,
         {"h yynnyynn", "u nnyynnyy"}},
        // The mirror image at the 2nd floor.
        {"down_after_the_left_running_down_start_was_stopped",
         kSecondClosed,
         {key(1.0, 'd'), key(1.2, 'r'), key(1.4, 'H'), key(2.5, 'd')},
         25.0,
         {"H nnyyyynn", "d yynnnnyy"}},
        // OPEN; CLOSE once it has ended; RECOVERY 0.2 s later, OPEN 0.2 s
        // after that (it stops the 't' left running, and ends); the
        // automatic close ten seconds later.
        {"automatic_close_after_the_left_running_close_start_was_stopped",
         kFirstClosed,
         {key(1.0, 'o'), key(10.5, 'c'), key(10.7, 'r'), key(10.9, 'o')},
         35.0,
         {"o yynnnnyy", "o yynnnnyy", "c yynnyynn"}},
        // OPEN, RECOVERY, CLOSE (it stops the 'h' left running, and ends),
        // then OPEN from the closed door.
        {"open_after_the_left_running_open_start_was_stopped",
         kFirstClosed,
         {key(1.0, 'o'), key(1.2, 'r'), key(1.4, 'c'), key(2.5, 'o')},
         15.0,
         {"c yynnyynn", "o yynnnnyy"}},
    });
}

// While the door closes, a key that opens it again at that floor, taken in
// the pass right after the plant's step moved the door off open (before any
// close step saw it): the door opens again, and the command ends open.
TEST_F(CommandGoal, ReOpenKeyInThePassAfterThePlantsStep) {
    std::vector<Case> cases;
    for (const char* keys : {"1oyd", "2oYu"}) {
        const bool first = keys[0] == '1';
        for (const char* k = keys + 1; *k != '\0'; ++k) {
            const char* open = first ? kFirstOpen : kSecondOpen;
            cases.push_back({std::string("reopen_at_floor_") + keys[0] + "_with_" + *k,
                             open,
                             {key(1.0, 'c'), keyAfterPlantStep(1.5, *k)},
                             9.0,
                             {std::string(1, *k) + " " + open}});
        }
    }
    RunCases(cases);
}

}  // namespace
}  // namespace plant
