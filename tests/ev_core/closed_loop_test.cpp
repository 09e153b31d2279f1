// Whole journeys of the controller with the test plant, no keyboard: the
// command as the operator-input task posts it, every letter the controller
// writes to Motor.txt, the greeting, and the automatic close.
#include <string>

#include "tests/ev_core/closed_loop.h"
#include "tests/ev_core/core_fixture.h"
#include "tests/ev_core/test_plant.h"

namespace evcore {
namespace {

using ClosedLoopTest = CoreTest;

// The test plant itself, against the trip the plant's rules describe.
TEST_F(ClosedLoopTest, TestPlantFollowsTheMotionRules) {
    struct Case {
        const char* before;
        char motor;
        const char* after;
    };
    const Case cases[] = {
        {"yynnyynn", 'j', "nynnyynn"}, {"nynnyynn", 'u', "nnnnyynn"}, {"nnnnyynn", 'U', "nnynyynn"},
        {"nnynyynn", 'u', "nnyyyynn"}, {"nnyyyynn", 's', "nnyyyynn"}, {"yynnyynn", 'u', "yynnyynn"},
        {"nynnyynn", 'U', "nynnyynn"}, {"nnnnyynn", 'u', "nnnnyynn"}, {"nnyyyynn", 'j', "nnyyyynn"},
        {"nnynyynn", 'j', "nnyyyynn"}, {"nnyyyynn", 'k', "nnynyynn"}, {"nnnnyynn", 'D', "nynnyynn"},
        {"nynnyynn", 'd', "yynnyynn"}, {"yynnyynn", 'h', "yynnnynn"}, {"yynnnnnn", 'O', "yynnnnyn"},
        {"yynnnnyn", 'o', "yynnnnyy"}, {"yynnnnyy", 't', "yynnnnyn"}, {"yynnnnnn", 'C', "yynnnynn"},
        {"yynnnynn", 'c', "yynnyynn"}, {"yynnyynn", 'o', "yynnyynn"}, {"yyyyyyyy", 'j', "nyyyyyyy"},
        {"yynnyynn", 'N', "yynnyynn"},
    };
    for (const Case& c : cases) EXPECT_EQ(Move(c.before, c.motor), c.after) << c.before << " '" << c.motor << "'";
}

TEST_F(ClosedLoopTest, UpFromTheFirstFloorWithTheDoorOpen) {
    ClosedLoop loop("yynnnnyy", 'r');
    TakeStdout();
    loop.Tick('u');
    EXPECT_EQ(ReadFileIfAny("PermitTurnOpen.txt"), "o");  // the door may be re-opened while it closes
    while (ReadFileIfAny("Command.txt") != "N" && loop.tick() < 2000) loop.Tick();

    EXPECT_EQ(loop.ControllerLetters(), "tcCcs" "juUus" "hoOos");
    EXPECT_EQ(loop.limit(), "nnyynnyy");
    EXPECT_EQ(ReadFileIfAny("PermitCommand.txt"), "c");
    EXPECT_EQ(ReadFileIfAny("PermitTurnOpen.txt"), "N");
    // Shown once, as the last thing of the journey.
    const std::string shown = TakeStdout();
    EXPECT_EQ(Occurrences(shown, kHello), 1) << shown;
    EXPECT_EQ(shown.substr(shown.size() - kHello.size()), kHello);

    // The run that wrote the stop letter was the last drive step: it
    // restarted the stopwatch. Ten kernel seconds later the close is ordered.
    const long lastDriveStep = loop.motorWrites().back().tick;
    const long timeOut = lastDriveStep + static_cast<long>(10.0 / ClosedLoop::kTickSeconds);
    while (loop.tick() < timeOut - 1) {
        loop.Tick();
        ASSERT_EQ(ReadFileIfAny("Command.txt"), "N") << "tick " << loop.tick();
    }
    loop.Tick();
    EXPECT_EQ(ReadFileIfAny("Command.txt"), "c");
    EXPECT_EQ(ReadFileIfAny("PermitCommand.txt"), "N");
    EXPECT_EQ(ReadFileIfAny("PermitTurnOpen.txt"), "o");
    loop.Tick();
    EXPECT_EQ(loop.ControllerLetters().back(), 't');

    // The door closes at the 2nd floor and the controller greets again.
    while (ReadFileIfAny("Command.txt") != "N" && loop.tick() < timeOut + 2000) loop.Tick();
    EXPECT_EQ(loop.ControllerLetters(), "tcCcs" "juUus" "hoOos" "tcCcs");
    EXPECT_EQ(loop.limit(), "nnyyyynn");
    EXPECT_EQ(Occurrences(TakeStdout(), kHello), 1);
}

TEST_F(ClosedLoopTest, CallsAndFloorClose) {
    struct Case {
        const char* start;
        char key;
        const char* letters;
        const char* end;
    };
    const Case cases[] = {
        {"nnyynnyy", 'd', "tcCcskdDdshoOos", "yynnnnyy"},
        {"nnyyyynn", 'y', "kdDdshoOos", "yynnnnyy"},
        {"yynnyynn", 'Y', "juUushoOos", "nnyynnyy"},
        {"yynnnnyy", 'h', "tcCcs", "yynnyynn"},
        {"nnyynnyy", 'H', "tcCcs", "nnyyyynn"},
        {"yynnyynn", 'o', "hoOos", "yynnnnyy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.start) + " '" + c.key + "'");
        ClosedLoop loop(c.start, 'r');
        loop.Tick(c.key);
        while (ReadFileIfAny("Command.txt") != "N" && loop.tick() < 2000) loop.Tick();
        EXPECT_EQ(loop.ControllerLetters(), c.letters);
        EXPECT_EQ(loop.limit(), c.end);
        EXPECT_EQ(ReadFileIfAny("PermitCommand.txt"), "c");
    }
}

// A command after a movement cut short still ends. Both drives write the
// one Motor.txt, each at most once per sensor state; when the letter a
// drive sent is replaced before the plant moved (by the other drive's
// step, or by the emergency stop), the drive must send it again instead of
// waiting for a sensor change that cannot come.
TEST_F(ClosedLoopTest, CommandsAfterAnInterruptedStartStillEnd) {
    struct Case {
        const char* name;
        std::vector<KeyPress> keys;
        const char* letters;  // the controller's
        const char* end;
    };
    const Case cases[] = {
        // UP sends 'j'; RECOVERY and OPEN before the plant's step: the door
        // step replaces 'j'. The next UP starts the hoist again.
        {"hoist start replaced by the door", {{1, 'u'}, {2, 'r'}, {3, 'o'}, {100, 'u'}},
         "j" "hoOos" "tcCcs" "juUus" "hoOos", "nnyynnyy"},
        // OPEN sends 'h'; EMERGENCY before the plant's step, RECOVERY, CLOSE
        // (the door is closed: done at once). The next OPEN opens the door.
        {"door start replaced by the stop", {{1, 'o'}, {2, 's'}, {3, 'r'}, {4, 'c'}, {5, 'o'}},
         "h" "h" "oOos", "yynnnnyy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClosedLoop loop("yynnyynn", 'r');
        loop.Play(c.keys, c.keys.back().tick);
        while (ReadFileIfAny("Command.txt") != "N" && loop.tick() < 2000) loop.Tick();
        EXPECT_EQ(loop.ControllerLetters(), c.letters);
        EXPECT_EQ(loop.limit(), c.end);
        EXPECT_EQ(ReadFileIfAny("PermitCommand.txt"), "c");
    }
}

}  // namespace
}  // namespace evcore
