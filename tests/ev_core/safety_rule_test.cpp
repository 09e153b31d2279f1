// The elevator's one safety rule: no hoist letter (u U j d D k) is written
// to Motor.txt while the door is not closed.
//
// Random journeys drive the controller in a closed loop with the test plant
// and a test operator who presses keys at random moments the way the
// operator-input task takes them (commands only when PermitCommand.txt
// allows, re-opening while the door closes, emergency stops and
// recoveries). The rule holds for the controller's decisions on what its
// records show. It is broken after the operator's 'r' or 's' has replaced a
// command while a motion letter was out:
// - the controller refreshes its door sensors only in door steps, so after
//   such an interruption it can go on believing the door closed while the
//   plant has moved it, and start the hoist with the door ajar;
// - a basket stopped between the floors may have its door opened there, and
//   the resume rule of the input task then sends a hoist start letter with
//   the door open.
// Both findings are pinned below with their shortest sequences; the random
// test checks that every breach it meets came after such an interruption.
#include <iostream>
#include <map>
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
};

Outcome replay(const Journey& journey) {
    Outcome outcome;
    ClosedLoop loop(journey.start, 'r');
    loop.Play(journey.keys, journey.ticks);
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

TEST_F(SafetyRuleTest, HoldsForTheControllersDecisionsOverRandomJourneys) {
    // A fixed seed keeps the runs repeatable; with this one the journeys meet
    // both kinds of breach described at the top.
    std::mt19937 random(4u);
    int hoistLetters = 0;
    std::map<char, int> breaches;  // by the controller ('c'), by the operator ('o')
    std::map<char, std::string> firstBreach;
    for (int n = 0; n < 40; ++n) {
        const Journey journey = randomJourney(random);
        const Outcome outcome = replay(journey);
        hoistLetters += outcome.hoistLetters;
        for (const MotorWrite& breach : outcome.breaches) {
            Journey upToBreach = journey;
            while (!upToBreach.keys.empty() && upToBreach.keys.back().tick > breach.tick) upToBreach.keys.pop_back();
            const std::string sequence = describe(upToBreach, breach);
            SCOPED_TRACE(sequence);
            // The controller only starts the hoist on a door its records say
            // is closed; a breach needs a movement interrupted by 'r' or 's'
            // before it.
            if (breach.by == 'c') {
                EXPECT_EQ(breach.doorRecordClosed, 1);
            }
            EXPECT_TRUE(breach.afterInterruption);
            if (++breaches[breach.by] == 1) firstBreach[breach.by] = sequence;
        }
    }
    // The journeys did drive the basket, so the rule was put to the test.
    RecordProperty("controller_hoist_letters", hoistLetters);
    EXPECT_GT(hoistLetters, 60);

    for (const auto& [by, sequence] : firstBreach) {
        const std::string who = by == 'c' ? "controller" : "operator";
        RecordProperty("first_" + who + "_breach", sequence);
        std::cerr << "finding: " << breaches[by] << " hoist letters written by the " << who
                  << " with the door not closed, all after an interrupted movement; the first: " << sequence << "\n";
    }
}

// The first finding, in its two shortest forms. The door starts opening ('o');
// before the controller's next door step can see it move, the operator's
// key replaces the command: RECOVERY at once, or EMERGENCY right after the
// plant's step and then RECOVERY. The next UP is accepted and the
// controller, whose Door record still says closed, starts the hoist: the
// basket travels with the door ajar. This pins what the decision rules do
// today; once they are corrected, the expectations turn round.
TEST_F(SafetyRuleTest, FindingInterruptedDoorMovementLetsTheHoistRunWithTheDoorAjar) {
    struct Case {
        const char* name;
        std::vector<KeyPress> keys;
        long breachTick;
        std::string operatorLetters;  // stop and resume letters of the operator
    };
    const Case cases[] = {
        {"recovery while the door starts", {{1, 'o'}, {2, 'r'}, {17, 'u'}}, 17, ""},
        {"emergency after the plant's step", {{1, 'o'}, {17, 's'}, {18, 'r'}, {19, 'u'}}, 19, "st"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClosedLoop loop("yynnyynn", 'r');
        loop.Play(c.keys, 200);
        std::string operatorLetters;
        std::vector<MotorWrite> hoist;
        for (const MotorWrite& write : loop.motorWrites()) {
            if (write.by == 'o') operatorLetters += write.letter;
            if (write.by == 'c' && IsHoistLetter(write.letter)) hoist.push_back(write);
        }
        EXPECT_EQ(operatorLetters, c.operatorLetters);
        // The door started to open, then the whole trip up ran with it ajar
        // (in the near-closed zone), and the door opened at the 2nd floor.
        EXPECT_EQ(loop.ControllerLetters(), "h" "juUus" "oOos");
        ASSERT_EQ(hoist.size(), 4u);
        EXPECT_EQ(hoist.front().tick, c.breachTick);
        for (const MotorWrite& write : hoist) {
            EXPECT_EQ(write.limit.substr(4), "nynn") << "tick " << write.tick;
            EXPECT_EQ(write.doorRecordClosed, 1) << "tick " << write.tick;
        }
        EXPECT_EQ(loop.limit(), "nnyynnyy");
    }
}

// The second finding. UP starts the hoist; RECOVERY cancels the command
// while the basket leaves the landing; OPEN then stops the hoist in the
// 1st-floor zone and opens the door there. After the next RECOVERY an UP is
// accepted with the motor standing: the resume rule of the operator-input
// task (as the test operator applies it) sends the hoist start letter 'j'
// with the door fully open. The controller overwrites it with the close
// start letter in the same pass, before the plant's next step.
TEST_F(SafetyRuleTest, FindingResumeLetterStartsTheHoistWithTheDoorOpenBetweenTheFloors) {
    ClosedLoop loop("yynnyynn", 'r');
    loop.Play({{1, 'u'}, {2, 'r'}, {20, 'o'}, {90, 'r'}, {91, 'u'}}, 91);
    std::vector<std::string> at91;
    for (const MotorWrite& write : loop.motorWrites()) {
        if (write.tick == 91) at91.push_back(std::string(1, write.by) + write.letter + " " + write.limit);
    }
    EXPECT_EQ(loop.ControllerLetters(), "j" "h" "oOos" "t");
    EXPECT_EQ(at91, (std::vector<std::string>{"oj nynnnnyy", "ct nynnnnyy"}));
}

}  // namespace
}  // namespace evcore
