// The operator input: each run takes at most one key and decides on it with
// the signal files. Cases are tables of the files before, the key and the
// files after, written "Safety Command PermitCommand PermitTurnOpen Motor
// Limit" ('-' missing, '_' empty).
#include <gtest/gtest.h>

#include "ev/EV_Input.h"
#include "kernel/Panel.h"
#include "tests/support/plant_support.h"

namespace plant {
namespace {

const char kNot1st[] = "\nA Basket isn't 1st Floor";
const char kNot2nd[] = "\nA Basket isn't 2nd Floor";

struct InputCase {
    const char* name;
    const char* before;
    char key;  // 0: no key pressed
    const char* after;
    const char* message;  // what the console shows
};

class InputTest : public PlantTest {
protected:
    // One run of a fresh task on the files `before`, with `key` waiting.
    std::string RunOnce(const std::string& before, char key) {
        if (task_ != nullptr && Thread_getThread(kInputTask) == task_) delete_(task_);
        destroyed().clear();
        context_ = {};
        SetFiles(before);
        EV_Input(&context_);
        task_ = new_Thread(kInputTask);
        if (key != 0) keys_.Type(std::string(1, key));
        testing::internal::CaptureStdout();
        OnInput(&context_, task_);
        return testing::internal::GetCapturedStdout();
    }

    // Each case of a table: files before, key -> files after, message.
    template <size_t N>
    void RunTable(const InputCase (&cases)[N]) {
        for (const InputCase& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string shown = RunOnce(c.before, c.key);
            EXPECT_EQ(Files(), c.after);
            EXPECT_EQ(shown, c.message);
            EXPECT_EQ(keys_.Drain(), "") << "the key is taken by the run";
            EXPECT_EQ(Thread_getThread(kInputTask), task_) << "only 'q' ends the task";
        }
    }

    struct EV_Input context_ {};
    Thread* task_ = nullptr;
    KeyFeeder keys_;
};

// Command keys: the controller is ready (PermitCommand.txt 'c').
const InputCase kCommandCases[] = {
    // name                        before                 key   after                  message
    {"UpAt1stDoorOpen",            "r N c N s yynnnnyy", 'u', "r u N o s yynnnnyy", ""},
    {"UpAt1stDoorClosed",          "r N c N s yynnyynn", 'u', "r u N N s yynnyynn", ""},
    {"DownAt2ndDoorOpen",          "r N c N s nnyynnyy", 'd', "r d N o s nnyynnyy", ""},
    {"DownAt2ndDoorClosed",        "r N c N s nnyyyynn", 'd', "r d N N s nnyyyynn", ""},
    {"OpenDoorClosed",             "r N c N s yynnyynn", 'o', "r o N N s yynnyynn", ""},
    {"OpenDoorHalfOpen",           "r N c N s yynnnnyn", 'o', "r o N o s yynnnnyn", ""},
    {"CloseDoorOpen",              "r N c N s nnyynnyy", 'c', "r c N o s nnyynnyy", ""},
    {"CloseDoorClosed",            "r N c N s nnyyyynn", 'c', "r c N N s nnyyyynn", ""},
    {"Call1stFrom2ndDoorOpen",     "r N c N s nnyynnyy", 'y', "r N c N s nnyynnyy", kNot1st},
    {"Call1stFrom2ndDoorClosed",   "r N c N s nnyyyynn", 'y', "r y N N s nnyyyynn", ""},
    {"Call1stMidwayDoorOpen",      "r N c N s nnnnnnyy", 'y', "r N c N s nnnnnnyy", kNot1st},
    {"Call1stAt1stDoorOpen",       "r N c N s yynnnnyy", 'y', "r y N N s yynnnnyy", ""},
    {"Call2ndFrom1stDoorOpen",     "r N c N s yynnnnyy", 'Y', "r N c N s yynnnnyy", kNot2nd},
    {"Call2ndFrom1stDoorClosed",   "r N c N s yynnyynn", 'Y', "r Y N N s yynnyynn", ""},
    {"Call2ndAt2ndDoorOpen",       "r N c N s nnyynnyy", 'Y', "r Y N N s nnyynnyy", ""},
    {"Close1stAt2ndDoorClosed",    "r N c N s nnyyyynn", 'h', "r N c N s nnyyyynn", kNot1st},
    {"Close1stAt1stDoorOpen",      "r N c N s yynnnnyy", 'h', "r h N o s yynnnnyy", ""},
    {"Close1stAt1stDoorClosed",    "r N c N s yynnyynn", 'h', "r h N N s yynnyynn", ""},
    {"Close2ndAt1stDoorClosed",    "r N c N s yynnyynn", 'H', "r N c N s yynnyynn", kNot2nd},
    {"Close2ndAt2ndDoorOpen",      "r N c N s nnyynnyy", 'H', "r H N o s nnyynnyy", ""},
    // A third character is not 'y': the door counts as not closed.
    {"UpDoorSensorUnreadable",     "r N c N s yynnxnyy", 'u', "r u N o s yynnxnyy", ""},
    {"Call1stDoorSensorUnreadable","r N c N s nnyyxnyy", 'y', "r N c N s nnyyxnyy", kNot1st},
    // With no key the letter of Command.txt is under consideration.
    {"NoKeyNoCommand",             "r N c N s yynnyynn", 0,   "r N c N s yynnyynn", ""},
    {"NoKeyCommandLetterTaken",    "r u c N s yynnnnyy", 0,   "r u N o s yynnnnyy", ""},
    {"EmptyCommandFileNoKey",      "r _ c N s yynnyynn", 0,   "r _ c N s yynnyynn", ""},
    // Commands are refused while one is under way and the door may not be
    // turned back.
    {"BusyUp",                     "r u N N u nnnnyynn", 'd', "r u N N u nnnnyynn", ""},
    {"BusyOpen",                   "r u N N u yynnyynn", 'o', "r u N N u yynnyynn", ""},
};
TEST_F(InputTest, CommandsWhenReady) { RunTable(kCommandCases); }

// The resume rule: after a recovery ('h'), the first accepted command turns
// Safety.txt to 'Y' and gives a stopped motor the start letter of the drive
// the controller will call first.
const InputCase kResumeCases[] = {
    {"UpAt1stDoorOpenClosesFirst", "h N c N s yynnnnyy", 'u', "Y u N o t yynnnnyy", ""},
    {"UpMidwayHoistStart",         "h N c N s nnnnyynn", 'u', "Y u N N j nnnnyynn", ""},
    {"UpAt2ndDoorClosedOpens",     "h N c N s nnyyyynn", 'u', "Y u N N h nnyyyynn", ""},
    {"UpAt2ndDoorOpenNoLetter",    "h N c N s nnyynnyy", 'u', "Y u N o s nnyynnyy", ""},
    {"DownAt2ndDoorOpenClosesFirst","h N c N s nnyynnyy", 'd', "Y d N o t nnyynnyy", ""},
    {"DownMidwayHoistStart",       "h N c N s nnnnyynn", 'd', "Y d N N k nnnnyynn", ""},
    {"DownAt1stDoorClosedOpens",   "h N c N s yynnyynn", 'd', "Y d N N h yynnyynn", ""},
    {"DownAt1stDoorOpenNoLetter",  "h N c N s yynnnnyy", 'd', "Y d N o s yynnnnyy", ""},
    {"OpenDoorClosed",             "h N c N s yynnyynn", 'o', "Y o N N h yynnyynn", ""},
    {"OpenDoorOpenNoLetter",       "h N c N s yynnnnyy", 'o', "Y o N o s yynnnnyy", ""},
    {"CloseDoorOpen",              "h N c N s yynnnnyy", 'c', "Y c N o t yynnnnyy", ""},
    {"CloseDoorClosedNoLetter",    "h N c N s yynnyynn", 'c', "Y c N N s yynnyynn", ""},
    {"Call1stFrom2nd",             "h N c N s nnyyyynn", 'y', "Y y N N k nnyyyynn", ""},
    {"Call1stAt1stOpens",          "h N c N s yynnyynn", 'y', "Y y N N h yynnyynn", ""},
    {"Call2ndFrom1st",             "h N c N s yynnyynn", 'Y', "Y Y N N j yynnyynn", ""},
    {"Call2ndAt2ndOpens",          "h N c N s nnyyyynn", 'Y', "Y Y N N h nnyyyynn", ""},
    {"Close1stDoorOpen",           "h N c N s yynnnnyy", 'h', "Y h N o t yynnnnyy", ""},
    {"Close2ndDoorOpen",           "h N c N s nnyynnyy", 'H', "Y H N o t nnyynnyy", ""},
    // Only a stopped motor gets a start letter; Safety.txt turns 'Y' all
    // the same.
    {"MotorRunningNoLetter",       "h N c N u yynnnnyy", 'u', "Y u N o u yynnnnyy", ""},
    // A refused key resumes nothing.
    {"RefusedKeyNoResume",         "h N c N s nnyynnyy", 'y', "h N c N s nnyynnyy", kNot1st},
    // During the emergency itself only 'r', 's' and 'q' count.
    {"EmergencyIgnoresCommands",   "s N N N s yynnnnyy", 'u', "s N N N s yynnnnyy", ""},
};
TEST_F(InputTest, ResumeAfterRecovery) { RunTable(kResumeCases); }

// The resume rule never starts the hoist with the door not closed: a trip
// away from the target begins with the close start letter, also between the
// floors, where an emergency stop and an OPEN can leave the basket with its
// door open.
const InputCase kResumeDoorFirstCases[] = {
    {"UpMidwayDoorOpen",           "h N c N s nnnnnnyy", 'u', "Y u N o t nnnnnnyy", ""},
    {"UpIn1stZoneDoorHalfOpen",    "h N c N s nynnnnnn", 'u', "Y u N o t nynnnnnn", ""},
    {"UpIn2ndZoneDoorAjar",        "h N c N s nnynnynn", 'u', "Y u N o t nnynnynn", ""},
    {"DownMidwayDoorOpen",         "h N c N s nnnnnnyy", 'd', "Y d N o t nnnnnnyy", ""},
    {"DownIn2ndZoneDoorHalfOpen",  "h N c N s nnynnnnn", 'd', "Y d N o t nnynnnnn", ""},
    // A door sensor that reads neither 'y' nor 'n' is not a closed door.
    {"UpDoorSensorUnreadable",     "h N c N s yynnxnyy", 'u', "Y u N o t yynnxnyy", ""},
    {"DownDoorSensorUnreadable",   "h N c N s nnnnxynn", 'd', "Y d N o t nnnnxynn", ""},
    // At the target the door is the controller's to open.
    {"UpAt2ndDoorHalfOpenOpens",   "h N c N s nnyynnyn", 'u', "Y u N o h nnyynnyn", ""},
};
TEST_F(InputTest, ResumeNeverStartsTheHoistWithTheDoorOpen) { RunTable(kResumeDoorFirstCases); }

// Turning back: the door is closing (PermitCommand.txt not 'c',
// PermitTurnOpen.txt 'o') and may be turned back at the floor.
const InputCase kTurnBackCases[] = {
    {"Call1stAt1st",               "r c N o c yynnnnyn", 'y', "r y N N c yynnnnyn", ""},
    {"DownAt1st",                  "r c N o c yynnnnyn", 'd', "r d N N c yynnnnyn", ""},
    {"OpenAt1st",                  "r c N o c yynnnynn", 'o', "r o N N c yynnnynn", ""},
    {"UpAt1stIgnored",             "r c N o c yynnnnyn", 'u', "r c N o c yynnnnyn", ""},
    {"Call2ndAt1stIgnored",        "r c N o c yynnnnyn", 'Y', "r c N o c yynnnnyn", ""},
    {"CloseAt1stIgnored",          "r c N o c yynnnnyn", 'c', "r c N o c yynnnnyn", ""},
    {"DoorFullyOpenAt1st",         "r c N o s yynnnnyy", 'o', "r c N o s yynnnnyy", ""},
    {"Call2ndAt2nd",               "r c N o c nnyynnyn", 'Y', "r Y N N c nnyynnyn", ""},
    {"UpAt2nd",                    "r c N o c nnyynnyn", 'u', "r u N N c nnyynnyn", ""},
    {"OpenAt2nd",                  "r c N o c nnyyynnn", 'o', "r o N N c nnyyynnn", ""},
    {"DownAt2ndIgnored",           "r c N o c nnyynnyn", 'd', "r c N o c nnyynnyn", ""},
    {"Call1stAt2ndIgnored",        "r c N o c nnyynnyn", 'y', "r c N o c nnyynnyn", ""},
    {"MidwayIgnored",              "r c N o c nnnnnnyn", 'o', "r c N o c nnnnnnyn", ""},
    {"NoKeyCloseGoesOn",           "r c N o c yynnnnyn", 0,   "r c N o c yynnnnyn", ""},
    {"NoTurnBackPermit",           "r c N N c yynnnnyn", 'o', "r c N N c yynnnnyn", ""},
    {"ResumeOpens",                "h c N o s yynnnnyn", 'o', "Y o N N h yynnnnyn", ""},
    // A third character in position 7 is not 'y' (taken) and not 'n' (no
    // start letter).
    {"ResumeDoorSensorUnreadable", "h c N o s yynnnnyx", 'o', "Y o N N s yynnnnyx", ""},
};
TEST_F(InputTest, TurnBackWhileClosing) { RunTable(kTurnBackCases); }

// Keys of every state: recovery and emergency stop, whatever the permissions; also as
// letters left in Command.txt.
const InputCase kEveryStateCases[] = {
    {"RecoveryAfterEmergency",     "s N N N s nnnnyynn", 'r', "h N c N s nnnnyynn", ""},
    {"RecoveryDuringCommand",      "r u N o u nnnnyynn", 'r', "h N c o u nnnnyynn", ""},
    {"EmergencyDuringTrip",        "r u N N U nnnnyynn", 's', "s N N N s nnnnyynn", ""},
    {"EmergencyWhenReady",         "r N c N s yynnyynn", 's', "s N N N s yynnyynn", ""},
    {"EmergencyDuringClose",       "r c N o c yynnnnyn", 's', "s N N o s yynnnnyn", ""},
    {"EmergencyLetterInCommand",   "r s c N u nnnnyynn", 0,   "s N N N s nnnnyynn", ""},
    {"RecoveryLetterInCommand",    "s r N N s nnnnyynn", 0,   "h N c N s nnnnyynn", ""},
};
TEST_F(InputTest, RecoveryAndEmergencyInEveryState) { RunTable(kEveryStateCases); }

// An emergency stop holds until the recovery: while Safety.txt holds 's'
// no key but 'r', 's' and 'q' is taken, also when the stop came while the
// door was closing and PermitTurnOpen.txt still holds 'o'. (A re-open key
// taken here would leave a door letter for the frozen plant, carried out
// after the recovery with no command watching it.)
const InputCase kEmergencyHoldsCases[] = {
    {"ReopenAt1stDoorClosing",     "s N N o s yynnnnyn", 'o', "s N N o s yynnnnyn", ""},
    {"DownAt1stDoorClosing",       "s N N o s yynnnynn", 'd', "s N N o s yynnnynn", ""},
    {"Call1stAt1stDoorClosing",    "s N N o s yynnnnyn", 'y', "s N N o s yynnnnyn", ""},
    {"ReopenAt2ndDoorClosing",     "s N N o s nnyynnyn", 'o', "s N N o s nnyynnyn", ""},
    {"UpAt2ndDoorClosing",         "s N N o s nnyynnyn", 'u', "s N N o s nnyynnyn", ""},
    // Even with PermitCommand.txt 'c' (written from outside).
    {"CommandWithPermit",          "s N c N s yynnyynn", 'u', "s N c N s yynnyynn", ""},
    {"RecoveryStillTaken",         "s N N o s yynnnnyn", 'r', "h N c o s yynnnnyn", ""},
    // After the recovery the re-open key is taken again, and resumes.
    {"ReopenAfterRecovery",        "h N N o s yynnnnyn", 'o', "Y o N N h yynnnnyn", ""},
};
TEST_F(InputTest, EmergencyStopHoldsUntilRecovery) { RunTable(kEmergencyHoldsCases); }

// Keys without a meaning change nothing in any state.
TEST_F(InputTest, MeaninglessKeysChangeNothing) {
    const char keys[] = {'U', 'D', '\n', 'x', 'N', '0', 'C', static_cast<char>(0xFF)};
    const char* const states[] = {"r N c N s yynnyynn",   // ready
                                  "r u N o u nnnnyynn",   // under way
                                  "r c N o c yynnnnyn",   // closing
                                  "s N N N s nnnnyynn",   // emergency
                                  "h N c N s nnyyyynn"};  // recovered
    for (const char key : keys) {
        for (const char* state : states) {
            SCOPED_TRACE(std::string("key ") + std::to_string(static_cast<unsigned char>(key)) + " in " + state);
            EXPECT_EQ(RunOnce(state, key), "");
            EXPECT_EQ(Files(), state);
            EXPECT_EQ(keys_.Drain(), "");
        }
    }
}

// 'q' is honoured in every state: Command.txt 'q', nothing else written,
// and the task ends.
TEST_F(InputTest, QuitInEveryState) {
    const char* const states[] = {"r N c N s yynnyynn",  // ready
                                  "r u N o u nnnnyynn",  // under way
                                  "r c N o c yynnnnyn",  // closing
                                  "s N N N s nnnnyynn",  // emergency
                                  "h N c N s nnyyyynn",  // recovered
                                  "r N c N s -"};        // no plant
    for (const char* state : states) {
        SCOPED_TRACE(state);
        EXPECT_EQ(RunOnce(state, 'q'), "") << "the quit trace goes to a channel that shows nothing";
        std::string after = state;
        after[2] = 'q';
        EXPECT_EQ(Files(), after);
        EXPECT_EQ(Thread_getThread(kInputTask), nullptr);
        EXPECT_EQ(destroyed()[kInputTask], 1);
    }
}

TEST_F(InputTest, EmptyCommandFileLeavesTheEndOfFileByte) {
    RunOnce("r _ c N s yynnyynn", 0);
    EXPECT_EQ(context_.key, static_cast<char>(0xFF));
    EXPECT_EQ(Files(), "r _ c N s yynnyynn");
}

TEST_F(InputTest, OneKeyPerRun) {
    SetFiles("r N c N s yynnyynn");
    EV_Input(&context_);
    task_ = new_Thread(kInputTask);
    keys_.Type("sr");
    OnInput(&context_, task_);
    EXPECT_EQ(Files(), "s N N N s yynnyynn");
    OnInput(&context_, task_);
    EXPECT_EQ(Files(), "h N c N s yynnyynn");
    EXPECT_EQ(keys_.Drain(), "");
}

TEST_F(InputTest, CommandFileMissingLeavesTheKeyWaiting) {
    EXPECT_EQ(RunOnce("r - c N s yynnyynn", 'u'), "");
    EXPECT_EQ(Files(), "r - c N s yynnyynn");
    EXPECT_EQ(keys_.Drain(), "u");
}

// Once the key has been taken, a signal file that cannot be opened ends the
// run and the key is lost, even 's' and 'q'.
TEST_F(InputTest, UnreadableFileLosesTheKey) {
    const char* const states[] = {"- N c N u yynnyynn", "r N - N u yynnyynn", "r N c - u yynnyynn",
                                  "r N c N - yynnyynn"};
    for (const char* state : states) {
        for (const char key : {'s', 'q', 'u'}) {
            SCOPED_TRACE(std::string(1, key) + " with " + state);
            EXPECT_EQ(RunOnce(state, key), "");
            EXPECT_EQ(Files(), state);
            EXPECT_EQ(keys_.Drain(), "");
            EXPECT_EQ(Thread_getThread(kInputTask), task_);
        }
    }
}

TEST_F(InputTest, MissingLimitFileKeepsTheLettersOfTheLastRead) {
    SetFiles("r N c N s nnyynnyy");  // the basket at the 2nd floor, door open
    EV_Input(&context_);
    task_ = new_Thread(kInputTask);
    RemoveFile("Limit.txt");
    keys_.Type("y");
    testing::internal::CaptureStdout();
    OnInput(&context_, task_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kNot1st);
    EXPECT_EQ(Files(), "r N c N s -");
}

TEST_F(InputTest, InitialiserReadsButWritesNothing) {
    SetFiles("h u c o k nnynyynn");
    EV_Input(&context_);
    EXPECT_EQ(context_.key, 0);
    EXPECT_EQ(context_.safety, 'h');
    EXPECT_EQ(context_.permitCommand, 'c');
    EXPECT_EQ(context_.permitTurnOpen, 'o');
    EXPECT_EQ(context_.motor, 'k');
    EXPECT_STREQ(context_.limit, "nnynyynn");
    // The steps read the files through the companions: they show the same.
    EXPECT_STREQ(context_.pLimit, "nnynyynn");
    EXPECT_EQ(*context_.pSafety, 'h');
    EXPECT_EQ(Files(), "h u c o k nnynyynn");
}

TEST_F(InputTest, InitialiserStopsAtTheFirstMissingFile) {
    SetFiles("r N c N k -");
    RemoveFile("PermitCommand.txt");
    WriteFile("Limit.txt", "yynnyynn");
    EV_Input(&context_);
    EXPECT_EQ(context_.safety, 'r');
    EXPECT_EQ(context_.permitTurnOpen, 0) << "not read after the missing PermitCommand.txt";
    EXPECT_EQ(context_.motor, 0);
    EXPECT_STREQ(context_.limit, "");
}

TEST_F(InputTest, MenuIsSixTextsOnTheMenuChannel) {
    testing::internal::CaptureStdout();
    DispInput();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kMenu);
}

}  // namespace
}  // namespace plant
