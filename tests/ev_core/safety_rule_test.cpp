// The elevator's one safety rule: no hoist letter (u U j d D k) is written
// to Motor.txt while the door is not closed.
//
// Random journeys drive the controller in a closed loop with the test plant
// and a test operator who presses keys at random moments the way the
// operator-input task takes them (commands only when PermitCommand.txt
// allows, re-opening while the door closes, emergency stops and
// recoveries). The rule holds for the controller's own decisions. It is
// broken when the operator's 'r' or 's' replaces a command while a motion
// letter is out: the controller refreshes its door sensors only in door
// steps, so after such an interruption it can go on believing the door
// closed while the plant has moved it. That finding is pinned below with
// its shortest sequences; the random test checks that every breach it meets
// is of that kind and reports the shortest one it can shrink to.
#include <cstdlib>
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

struct KeyPress {
    long tick;
    char key;
};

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
    size_t next = 0;
    for (long tick = 1; tick <= journey.ticks; ++tick) {
        char key = 0;
        if (next < journey.keys.size() && journey.keys[next].tick == tick) key = journey.keys[next++].key;
        loop.Tick(key);
    }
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

// The first breach of a journey written by `by` ('c' or 'o'), if any.
const MotorWrite* firstBy(const Outcome& outcome, char by) {
    for (const MotorWrite& breach : outcome.breaches) {
        if (breach.by == by) return &breach;
    }
    return nullptr;
}

// Ends the journey at its first breach by `by`, then leaves out every key
// press that such a breach does not need.
Journey shrink(Journey journey, char by) {
    journey.ticks = firstBy(replay(journey), by)->tick;
    for (size_t i = journey.keys.size(); i-- > 0;) {
        if (journey.keys[i].tick > journey.ticks) {
            journey.keys.erase(journey.keys.begin() + static_cast<long>(i));
            continue;
        }
        Journey fewer = journey;
        fewer.keys.erase(fewer.keys.begin() + static_cast<long>(i));
        if (firstBy(replay(fewer), by) != nullptr) journey = fewer;
    }
    return journey;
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
    std::mt19937 random(getenv("EV_SEED") ? std::strtoul(getenv("EV_SEED"), nullptr, 10) : 20240611u);
    int hoistLetters = 0;
    std::map<char, int> breaches;          // by the controller, by the operator
    std::map<char, Journey> firstBreach;   // the first journey with such a breach
    for (int n = 0; n < 50; ++n) {
        const Journey journey = randomJourney(random);
        const Outcome outcome = replay(journey);
        hoistLetters += outcome.hoistLetters;
        for (const MotorWrite& breach : outcome.breaches) {
            SCOPED_TRACE(describe(journey, breach));
            // The controller only starts the hoist on a door its records say
            // is closed; a breach needs a movement interrupted by 'r' or 's'
            // before it.
            if (breach.by == 'c') {
                EXPECT_EQ(breach.doorRecordClosed, 1);
            }
            EXPECT_TRUE(breach.afterInterruption);
            if (++breaches[breach.by] == 1) firstBreach[breach.by] = journey;
        }
    }
    // The journeys did drive the basket, so the rule was put to the test.
    RecordProperty("controller_hoist_letters", hoistLetters);
    EXPECT_GT(hoistLetters, 100);

    for (const auto& [by, journey] : firstBreach) {
        const Journey shortest = shrink(journey, by);
        const std::string finding = describe(shortest, *firstBy(replay(shortest), by));
        RecordProperty(by == 'c' ? "shortest_controller_breach" : "shortest_operator_breach", finding);
        std::cerr << "finding: " << breaches[by] << " hoist letters written by the "
                  << (by == 'c' ? "controller" : "operator") << " with the door not closed, all after an "
                  << "interrupted movement; shortest: " << finding << "\n";
    }
}

// The finding, in its two shortest forms. The door starts opening ('o');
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
        size_t next = 0;
        while (loop.tick() < 200) {
            char key = 0;
            if (next < c.keys.size() && c.keys[next].tick == loop.tick() + 1) key = c.keys[next++].key;
            loop.Tick(key);
        }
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

}  // namespace
}  // namespace evcore
