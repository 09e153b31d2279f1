// The plant simulator: one sensor position at most per step by the motor
// letter, Limit.txt written back, the elevator redrawn; frozen while
// Safety.txt holds 's'; ended by 'q'.
#include <gtest/gtest.h>

#include "ev/EV_Display.h"
#include "ev/EV_Simulator.h"
#include "kernel/Panel.h"
#include "tests/support/plant_support.h"

namespace plant {
namespace {

const char kClosedRow[] = "\n    00000000    ";

std::string picture(char motor, const char* limit) {
    testing::internal::CaptureStdout();
    Disp(motor, limit);
    return testing::internal::GetCapturedStdout();
}

class SimulatorTest : public PlantTest {
protected:
    void Start(const std::string& files) {
        if (task_ != nullptr && Thread_getThread(kSimulatorTask) == task_) delete_(task_);
        context_ = {};
        SetFiles(files);
        task_ = new_Thread(kSimulatorTask);
        testing::internal::CaptureStdout();
        EV_Simulator(&context_, task_);
        firstPicture_ = testing::internal::GetCapturedStdout();
    }

    // One step; what it printed.
    std::string Step() {
        testing::internal::CaptureStdout();
        OnSimulator(&context_, task_);
        return testing::internal::GetCapturedStdout();
    }

    struct EV_Simulator context_ {};
    Thread* task_ = nullptr;
    std::string firstPicture_;
};

struct MotionCase {
    char motor;
    const char* before;
    const char* after;
};

const MotionCase kMotionCases[] = {
    // Up, start: the whole way, one position a step.
    {'j', "yynnyynn", "nynnyynn"}, {'j', "nynnyynn", "nnnnyynn"}, {'j', "nnnnyynn", "nnynyynn"},
    {'j', "nnynyynn", "nnyyyynn"}, {'j', "nnyyyynn", "nnyyyynn"},
    {'j', "yyyyyyyy", "nyyyyyyy"},  // one position at most, whatever the text
    {'j', "xxxxyynn", "xxxxyynn"},  // "is" tests: a third character never passes
    // Up, fast: only into the 2nd-floor zone, only once both 1st-floor sensors are off.
    {'U', "nnnnyynn", "nnynyynn"}, {'U', "nynnyynn", "nynnyynn"}, {'U', "yynnyynn", "yynnyynn"},
    {'U', "nnynyynn", "nnynyynn"},
    {'U', "xxnnyynn", "xxynyynn"},  // "is not 'y'" passes a third character
    // Up, slow: off the zone, or onto the landing from inside the far zone.
    {'u', "yynnyynn", "yynnyynn"}, {'u', "nynnyynn", "nnnnyynn"}, {'u', "nnnnyynn", "nnnnyynn"},
    {'u', "nnynyynn", "nnyyyynn"}, {'u', "nnyyyynn", "nnyyyynn"},
    {'u', "nnxnyynn", "nnxyyynn"},  // "is not 'n'" passes a third character
    {'u', "yxnnyynn", "yxnnyynn"},
    // Down: the mirror image.
    {'k', "nnyyyynn", "nnynyynn"}, {'k', "nnynyynn", "nnnnyynn"}, {'k', "nnnnyynn", "nynnyynn"},
    {'k', "nynnyynn", "yynnyynn"}, {'k', "yynnyynn", "yynnyynn"},
    {'D', "nnnnyynn", "nynnyynn"}, {'D', "nnynyynn", "nnynyynn"}, {'D', "nnyyyynn", "nnyyyynn"},
    {'D', "nnxxyynn", "nyxxyynn"},
    {'d', "nnyyyynn", "nnyyyynn"}, {'d', "nnynyynn", "nnnnyynn"}, {'d', "nnnnyynn", "nnnnyynn"},
    {'d', "nynnyynn", "yynnyynn"}, {'d', "yynnyynn", "yynnyynn"},
    {'d', "nxnnyynn", "yxnnyynn"},
    // Door open.
    {'h', "yynnyynn", "yynnnynn"}, {'h', "yynnnynn", "yynnnnnn"}, {'h', "yynnnnnn", "yynnnnyn"},
    {'h', "yynnnnyn", "yynnnnyy"}, {'h', "yynnnnyy", "yynnnnyy"},
    {'h', "nnnnyynn", "nnnnnynn"},  // the plant has no interlock of its own
    {'O', "yynnnnnn", "yynnnnyn"}, {'O', "yynnnynn", "yynnnynn"}, {'O', "yynnyynn", "yynnyynn"},
    {'O', "yynnxxnn", "yynnxxyn"},
    {'o', "yynnyynn", "yynnyynn"}, {'o', "yynnnynn", "yynnnnnn"}, {'o', "yynnnnnn", "yynnnnnn"},
    {'o', "yynnnnyn", "yynnnnyy"}, {'o', "yynnnnxn", "yynnnnxy"},
    // Door close.
    {'t', "yynnnnyy", "yynnnnyn"}, {'t', "yynnnnyn", "yynnnnnn"}, {'t', "yynnnnnn", "yynnnynn"},
    {'t', "yynnnynn", "yynnyynn"}, {'t', "yynnyynn", "yynnyynn"},
    {'C', "yynnnnnn", "yynnnynn"}, {'C', "yynnnnyn", "yynnnnyn"}, {'C', "yynnnnyy", "yynnnnyy"},
    {'C', "yynnnnxx", "yynnnyxx"},
    {'c', "yynnnnyy", "yynnnnyy"}, {'c', "yynnnnyn", "yynnnnnn"}, {'c', "yynnnnnn", "yynnnnnn"},
    {'c', "yynnnynn", "yynnyynn"}, {'c', "yynnnxnn", "yynnyxnn"},
    // Stop, no value and letters without a rule change nothing.
    {'s', "nynnnnyn", "nynnnnyn"}, {'N', "nynnnnyn", "nynnnnyn"}, {'x', "nynnnnyn", "nynnnnyn"},
    {'Y', "nynnnnyn", "nynnnnyn"},
};
TEST_F(SimulatorTest, MotionRules) {
    for (const MotionCase& c : kMotionCases) {
        SCOPED_TRACE(std::string("'") + c.motor + "' on " + c.before);
        Start(std::string("r N c N ") + c.motor + " " + c.before);
        const std::string shown = Step();
        EXPECT_EQ(ReadFile("Limit.txt"), c.after);
        EXPECT_EQ(shown, picture(c.motor, c.after));
        EXPECT_EQ(ReadFile("Command.txt"), "N");
        EXPECT_EQ(ReadFile("Motor.txt"), std::string(1, c.motor)) << "the plant only reads the motor";
    }
}

// Trips and door movements, the letter written before each step as the
// drives would write it.
struct Movement {
    const char* name;
    const char* start;
    const char* letters;
    const char* after[5];
};

const Movement kMovements[] = {
    {"TripUp", "yynnyynn", "juUus", {"nynnyynn", "nnnnyynn", "nnynyynn", "nnyyyynn", "nnyyyynn"}},
    {"TripDown", "nnyyyynn", "kdDds", {"nnynyynn", "nnnnyynn", "nynnyynn", "yynnyynn", "yynnyynn"}},
    {"DoorOpening", "yynnyynn", "hoOos", {"yynnnynn", "yynnnnnn", "yynnnnyn", "yynnnnyy", "yynnnnyy"}},
    {"DoorClosing", "yynnnnyy", "tcCcs", {"yynnnnyn", "yynnnnnn", "yynnnynn", "yynnyynn", "yynnyynn"}},
};

TEST_F(SimulatorTest, Movements) {
    for (const Movement& movement : kMovements) {
        Start(std::string("r N c N s ") + movement.start);
        for (int step = 0; step < 5; ++step) {
            WriteFile("Motor.txt", std::string(1, movement.letters[step]));
            const std::string shown = Step();
            EXPECT_EQ(ReadFile("Limit.txt"), movement.after[step]) << movement.name << " step " << step + 1;
            EXPECT_EQ(shown, picture(movement.letters[step], movement.after[step]));
            if (movement.name[0] == 'T') {
                EXPECT_NE(shown.find(kClosedRow), std::string::npos) << "a trip draws the closed basket";
            }
        }
    }
}

// While Safety.txt holds 's' the plant stands still whatever the motor
// says, no command may start, and the elevator is still drawn.
TEST_F(SimulatorTest, EmergencyFreezesThePlant) {
    Start("s u N N j nynnyynn\\n");
    for (int step = 0; step < 3; ++step) {
        const std::string shown = Step();
        EXPECT_EQ(ReadFile("Limit.txt"), "nynnyynn\n") << "not even rewritten";
        EXPECT_EQ(ReadFile("Command.txt"), "N");
        EXPECT_EQ(shown, picture('j', "nynnyynn"));
        EXPECT_NE(shown.find(kClosedRow), std::string::npos);
        WriteFile("Command.txt", "u");
    }
    WriteFile("Safety.txt", "r");
    Step();
    EXPECT_EQ(ReadFile("Limit.txt"), "nnnnyynn") << "moves again once the stop is over";
}

// 's' written into Safety.txt from outside in the middle of a movement
// leaves the motion letter in Motor.txt (the emergency key writes the stop
// letter as well). The frozen plant is drawn with that letter and the
// sensors where the drive wrote it. The drawing places a moving basket or
// door where the plant's step under its letter takes it; no rule covers a
// motion letter on the sensors it was written on, so the screen shows the
// menu and no elevator until the plant moves again (after 'r'). With the
// stop letter the frozen plant is drawn where it stands.
TEST_F(SimulatorTest, StopWrittenFromOutsideMidMovementDrawsOnlyTheMenu) {
    struct Case {
        char letter;
        const char* limit;  // where the drive wrote the letter
        const char* next;   // after the plant's step under it
    };
    const Case cases[] = {
        {'U', "nnnnyynn", "nnynyynn"}, {'u', "nynnyynn", "nnnnyynn"}, {'u', "nnynyynn", "nnyyyynn"},
        {'j', "yynnyynn", "nynnyynn"}, {'D', "nnnnyynn", "nynnyynn"}, {'d', "nnynyynn", "nnnnyynn"},
        {'k', "nnyyyynn", "nnynyynn"}, {'h', "yynnyynn", "yynnnynn"}, {'O', "yynnnnnn", "yynnnnyn"},
    };
    const std::string menuOnly = ClearSequence() + kMenu;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.letter + "' on " + c.limit);
        Start(std::string("s N N N ") + c.letter + " " + c.limit);
        EXPECT_EQ(Step(), menuOnly);
        EXPECT_EQ(ReadFile("Limit.txt"), c.limit);

        WriteFile("Motor.txt", "s");
        const std::string stopped = Step();
        EXPECT_NE(stopped, menuOnly);
        EXPECT_EQ(stopped, picture('s', c.limit));

        WriteFile("Motor.txt", std::string(1, c.letter));
        WriteFile("Safety.txt", "h");
        const std::string moving = Step();
        EXPECT_EQ(ReadFile("Limit.txt"), c.next);
        EXPECT_NE(moving, menuOnly);
        EXPECT_EQ(moving, picture(c.letter, c.next));
    }
}

TEST_F(SimulatorTest, QuitClearsAndEndsWithoutWritingOrDrawing) {
    Start("s q N N j nynnyynn\\n");
    EXPECT_EQ(Step(), ClearSequence());
    EXPECT_EQ(Files(), "s q N N j nynnyynn\\n");
    EXPECT_EQ(Thread_getThread(kSimulatorTask), nullptr);
    EXPECT_EQ(destroyed()[kSimulatorTask], 1);
}

TEST_F(SimulatorTest, LimitWithLineEndIsWrittenBackAsEightLetters) {
    Start("r N c N j yynnyynn\\n");
    Step();
    EXPECT_EQ(ReadFile("Limit.txt"), "nynnyynn");
    WriteFile("Limit.txt", "nnnnyynn\n");
    WriteFile("Motor.txt", "s");
    Step();
    EXPECT_EQ(ReadFile("Limit.txt"), "nnnnyynn") << "a stop rewrites the letters unchanged";
}

TEST_F(SimulatorTest, MissingLimitFileFromTheStartIsCreatedEmpty) {
    Start("r N c N j -");
    EXPECT_EQ(firstPicture_, "") << "no first picture without a plant";
    EXPECT_EQ(Step(), ClearSequence() + kMenu);
    EXPECT_TRUE(FileExists("Limit.txt"));
    EXPECT_EQ(ReadFile("Limit.txt"), "");
}

TEST_F(SimulatorTest, MissingLimitFileLaterKeepsTheLastPlant) {
    Start("r N c N j yynnyynn");
    Step();
    RemoveFile("Limit.txt");
    Step();
    EXPECT_EQ(ReadFile("Limit.txt"), "nnnnyynn");
}

TEST_F(SimulatorTest, MissingMotorFileRepeatsTheLastLetter) {
    Start("r N c N h yynnyynn");
    Step();
    RemoveFile("Motor.txt");
    Step();
    EXPECT_EQ(ReadFile("Limit.txt"), "yynnnnnn");
}

TEST_F(SimulatorTest, ChangesMadeFromOutsideAreTakenUp) {
    Start("r N c N j yynnyynn");
    Step();
    WriteFile("Limit.txt", "nnyyyynn");
    WriteFile("Motor.txt", "k");
    Step();
    EXPECT_EQ(ReadFile("Limit.txt"), "nnynyynn");
}

TEST_F(SimulatorTest, InitialiserDrawsOnceAndWritesNothing) {
    Start("r N c N s nnyynnyy");
    EXPECT_EQ(firstPicture_, picture('s', "nnyynnyy"));
    EXPECT_EQ(Files(), "r N c N s nnyynnyy");
    EXPECT_EQ(context_.timer.owner, task_);
    EXPECT_STREQ(context_.pLimit, "nnyynnyy");
    EXPECT_EQ(context_.limit[8], '\0');
}

TEST_F(SimulatorTest, InitialiserWithoutMotorDrawsNothing) {
    Start("r N c N - nnyynnyy");
    EXPECT_EQ(firstPicture_, "");
    EXPECT_EQ(Files(), "r N c N - nnyynnyy");
}

TEST_F(SimulatorTest, RunsEveryTwoSecondsUnderTheKernel) {
    // The program's dispatch re-arms task 44 with 2000 ms before each step.
    behaviours()[kSimulatorTask].run = [this](Thread* task) {
        nextRun(task, 2000);
        OnSimulator(&context_, task);
    };
    Start("r N c N j yynnyynn");
    nextRun(task_, 2000);
    testing::internal::CaptureStdout();
    for (int pass = 0; pass < 5500; ++pass) zeku(1000.0);  // 1 ms of kernel time a pass
    const std::string twoSteps = ReadFile("Limit.txt");
    for (int pass = 0; pass < 1000; ++pass) zeku(1000.0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(twoSteps, "nnnnyynn") << "steps at 2 s and 4 s";
    EXPECT_EQ(ReadFile("Limit.txt"), "nnynyynn") << "and at 6 s";
}

}  // namespace
}  // namespace plant
