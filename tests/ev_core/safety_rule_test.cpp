// The elevator's one safety rule: no hoist letter (u U j d D k) is written
// to Motor.txt while the door is not closed.
//
// Random journeys drive the controller in a closed loop with the test plant
// and a test operator who presses keys at random moments the way the
// operator-input task takes them (commands only when PermitCommand.txt
// allows, re-opening while the door closes, emergency stops and
// recoveries). The rule must hold also after the operator's 'r' or 's' has
// replaced a command while a motion letter was out: the plant may then have
// moved the door with no command watching it (the controller looks at the
// door-closed sensor of Limit.txt before a hoist step and closes the door
// first), or an emergency stop and an OPEN may have left the basket between
// the floors with its door open (the resume rule then gives the close start
// letter). The shortest sequences of both are pinned below.
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/ev_core/closed_loop.h"
#include "tests/ev_core/core_fixture.h"

namespace evcore {
namespace {

using SafetyRuleTest = CoreTest;

struct Journey {
    std::string start;  // Limit.txt at the start; Safety.txt holds 'r'
    std::vector<KeyPress> keys;
    long ticks;
};

bool doorClosed(const std::string& limit) { return limit.size() > 4 && limit[4] == 'y'; }

struct Outcome {
    std::vector<MotorWrite> breaches;  // hoist letters written with the door not closed
    int hoistLetters = 0;              // hoist letters written by the controller
    bool interrupted = false;          // 'r' or 's' came while a motion letter was out
};

Outcome replay(const Journey& journey) {
    Outcome outcome;
    ClosedLoop loop(journey.start, 'r');
    loop.Play(journey.keys, journey.ticks);
    outcome.interrupted = loop.movementInterrupted();
    for (const MotorWrite& write : loop.motorWrites()) {
        if (!IsHoistLetter(write.letter)) continue;
        if (write.by == 'c') ++outcome.hoistLetters;
        if (!doorClosed(write.limit)) outcome.breaches.push_back(write);
    }
    return outcome;
}

std::string describe(const Journey& journey, const MotorWrite& breach) {
    std::ostringstream text;
    text << "start " << journey.start << ", Safety.txt r;";
    for (const KeyPress& press : journey.keys) text << " tick " << press.tick << " '" << press.key << "';";
    text << " tick " << breach.tick << ": " << (breach.by == 'c' ? "controller" : "operator") << " writes '"
         << breach.letter << "' with Limit.txt " << breach.limit;
    return text.str();
}

// Journeys of 60 kernel seconds from each resting state of the plant.
Journey randomJourney(std::mt19937& random) {
    static const char* const kStarts[] = {"yynnyynn", "yynnnnyy", "nnyyyynn", "nnyynnyy"};
    // Commands are pressed far more often than the emergency and recovery keys.
    static const std::string kKeys = "uuddooccyYhHuYysrr";
    Journey journey;
    journey.start = kStarts[random() % 4];
    journey.ticks = static_cast<long>(60.0 / ClosedLoop::kTickSeconds);
    for (long tick = 1; tick <= journey.ticks; ++tick) {
        if (random() % 8 == 0) journey.keys.push_back({tick, kKeys[random() % kKeys.size()]});
    }
    return journey;
}

TEST_F(SafetyRuleTest, HoldsOverRandomJourneys) {
    // A fixed seed keeps the runs repeatable; with this one the journeys
    // interrupt door and hoist movements many times.
    std::mt19937 random(4u);
    int hoistLetters = 0;
    int interrupted = 0;
    for (int n = 0; n < 40; ++n) {
        const Journey journey = randomJourney(random);
        const Outcome outcome = replay(journey);
        hoistLetters += outcome.hoistLetters;
        interrupted += outcome.interrupted;
        for (const MotorWrite& breach : outcome.breaches) {
            Journey upToBreach = journey;
            while (!upToBreach.keys.empty() && upToBreach.keys.back().tick > breach.tick) upToBreach.keys.pop_back();
            ADD_FAILURE() << describe(upToBreach, breach);
        }
    }
    // The journeys did drive the basket and did cut movements short, so the
    // rule was put to the test.
    RecordProperty("controller_hoist_letters", hoistLetters);
    RecordProperty("journeys_with_an_interrupted_movement", interrupted);
    EXPECT_GT(hoistLetters, 60);
    EXPECT_GT(interrupted, 10);
}

// Plays the keys, then ticks on until the last command has ended.
void playUntilTheCommandEnds(ClosedLoop& loop, const std::vector<KeyPress>& keys) {
    loop.Play(keys, keys.back().tick);
    while (ReadFileIfAny("Command.txt") != "N" && loop.tick() < 2000) loop.Tick();
}

// A door movement cut short, in its two shortest forms. The door starts
// opening ('o'); before the controller's next door step can see it move,
// the operator's key replaces the command: RECOVERY at once, or EMERGENCY
// right after the plant's step and then RECOVERY. The door has left closed
// while the controller's Door record still says closed. The next UP closes
// the door first (the controller looks at Limit.txt before a hoist step),
// then the trip runs with the door closed and the door opens at the 2nd
// floor.
TEST_F(SafetyRuleTest, InterruptedDoorMovementIsClosedBeforeTheHoistStarts) {
    struct Case {
        const char* name;
        std::vector<KeyPress> keys;
        std::string operatorLetters;  // stop and resume letters of the operator
        std::string controllerLetters;
    };
    const Case cases[] = {
        {"recovery while the door starts", {{1, 'o'}, {2, 'r'}, {17, 'u'}}, "", "h" "cts" "juUus" "hoOos"},
        {"emergency after the plant's step", {{1, 'o'}, {17, 's'}, {18, 'r'}, {19, 'u'}}, "st", "h" "cts" "juUus" "hoOos"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClosedLoop loop("yynnyynn", 'r');
        playUntilTheCommandEnds(loop, c.keys);
        std::string operatorLetters;
        int hoistLetters = 0;
        for (const MotorWrite& write : loop.motorWrites()) {
            if (write.by == 'o') operatorLetters += write.letter;
            if (!IsHoistLetter(write.letter)) continue;
            ++hoistLetters;
            EXPECT_TRUE(doorClosed(write.limit)) << "tick " << write.tick << " '" << write.letter << "' with " << write.limit;
        }
        EXPECT_EQ(operatorLetters, c.operatorLetters);
        EXPECT_EQ(loop.ControllerLetters(), c.controllerLetters);
        EXPECT_EQ(hoistLetters, 4);
        EXPECT_EQ(loop.limit(), "nnyynnyy");
        EXPECT_EQ(ReadFileIfAny("PermitCommand.txt"), "c");
    }
}

// UP starts the hoist; RECOVERY cancels the command while the basket
// leaves the landing; OPEN then stops the hoist in the 1st-floor zone and
// opens the door there. After the next RECOVERY an UP is accepted with the
// motor standing: the resume rule of the operator-input task (as the test
// operator applies it) gives the close start letter, as the controller
// does in the same pass, and the trip goes on with the door closed.
TEST_F(SafetyRuleTest, ResumeBetweenTheFloorsWithTheDoorOpenClosesItFirst) {
    ClosedLoop loop("yynnyynn", 'r');
    playUntilTheCommandEnds(loop, {{1, 'u'}, {2, 'r'}, {20, 'o'}, {90, 'r'}, {91, 'u'}});
    std::vector<std::string> at91;
    for (const MotorWrite& write : loop.motorWrites()) {
        if (write.tick == 91) at91.push_back(std::string(1, write.by) + write.letter + " " + write.limit);
        if (IsHoistLetter(write.letter)) {
            EXPECT_TRUE(doorClosed(write.limit)) << "tick " << write.tick << " '" << write.letter << "' with " << write.limit;
        }
    }
    EXPECT_EQ(at91, (std::vector<std::string>{"ot nynnnnyy", "ct nynnnnyy"}));
    EXPECT_EQ(loop.ControllerLetters(), "j" "h" "oOos" "t" "cCcs" "uUus" "hoOos");
    EXPECT_EQ(loop.limit(), "nnyynnyy");
    EXPECT_EQ(ReadFileIfAny("PermitCommand.txt"), "c");
}

}  // namespace
}  // namespace evcore
