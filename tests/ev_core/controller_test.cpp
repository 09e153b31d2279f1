// The controller, task 42: its initialiser, its decision table, the
// door-open time-out, the cancel and quit letters, and what it does when a
// signal file cannot be read.
#include <unistd.h>

#include <string>
#include <vector>

#include "ev/EV_Controller.h"
#include "tests/ev_core/core_fixture.h"

namespace evcore {
namespace {

const char* const kFirstOpen = "yynnnnyy";
const char* const kFirstClosed = "yynnyynn";
const char* const kFirstAjar = "yynnnnnn";
const char* const kSecondOpen = "nnyynnyy";
const char* const kSecondClosed = "nnyyyynn";
const char* const kSecondAjar = "nnyynnnn";
const char* const kBetweenClosed = "nnnnyynn";

// The writes among some accesses, as "File.txt x"; "File.txt !" when the
// file could not be opened.
std::vector<std::string> writesOf(const std::vector<FileAccess>& accesses) {
    std::vector<std::string> writes;
    for (const FileAccess& access : accesses) {
        if (access.mode == 'w') writes.push_back(access.name + " " + (access.opened ? access.written : "!"));
    }
    return writes;
}

std::vector<std::string> readsOf(const std::vector<FileAccess>& accesses) {
    std::vector<std::string> reads;
    for (const FileAccess& access : accesses) {
        if (access.mode == 'r') reads.push_back(access.name + (access.opened ? "" : " !"));
    }
    return reads;
}

class ControllerTest : public CoreTest {
  protected:
    // The start files, then task 42 created at `clock`: its initialiser runs.
    void Start(const std::string& limit, double clock = 100.0) {
        if (task_ != nullptr) delete_(task_);
        WriteFile("Limit.txt", limit);
        WriteFile("Safety.txt", "r");
        zekuClock = clock;
        task_ = StartController();
        TakeFileAccesses();
        TakeStdout();
    }

    // A command as the operator-input task leaves it.
    void Post(char command) {
        WriteFile("Command.txt", std::string(1, command));
        WriteFile("PermitCommand.txt", "N");
    }

    // One run of task 42 at `clock`; the accesses it made.
    std::vector<FileAccess> RunAt(double clock) {
        zekuClock = clock;
        TakeFileAccesses();
        OnController(&controller, task_);
        return TakeFileAccesses();
    }

    Thread* task_ = nullptr;
};

TEST_F(ControllerTest, InitialiserWritesTheIdleStateAndLoadsTheSensors) {
    WriteFile("Safety.txt", "hX");
    WriteFile("Motor.txt", "u");
    WriteFile("Command.txt", "u");
    WriteFile("PermitCommand.txt", "N");
    WriteFile("PermitTurnOpen.txt", "o");
    WriteFile("Limit.txt", kSecondOpen);
    zekuClock = 7.5;
    Thread* task = StartController();

    const std::vector<FileAccess> accesses = TakeFileAccesses();
    std::vector<std::string> order;
    for (const FileAccess& access : accesses) order.push_back(access.mode + (" " + access.name));
    EXPECT_EQ(order, (std::vector<std::string>{"w Motor.txt", "r Limit.txt", "r Limit.txt", "r Limit.txt",
                                               "w Command.txt", "w PermitCommand.txt", "w PermitTurnOpen.txt"}));
    EXPECT_EQ(ReadFileIfAny("Motor.txt"), "s");
    EXPECT_EQ(ReadFileIfAny("Command.txt"), "N");
    EXPECT_EQ(ReadFileIfAny("PermitCommand.txt"), "c");
    EXPECT_EQ(ReadFileIfAny("PermitTurnOpen.txt"), "N");
    EXPECT_EQ(ReadFileIfAny("Safety.txt"), "hX");

    const struct EV_Controller& c = controller;
    EXPECT_EQ((std::vector<int>{c.position.at1st, c.position.near1st, c.position.near2nd, c.position.at2nd}),
              (std::vector<int>{0, 0, 1, 1}));
    EXPECT_EQ((std::vector<int>{c.door.closed, c.door.nearClosed, c.door.nearOpen, c.door.opened}),
              (std::vector<int>{0, 0, 1, 1}));
    EXPECT_EQ(std::string(c.limit), kSecondOpen);
    EXPECT_EQ(c.timer.owner, task);
    EXPECT_EQ(c.timer.startTime, 7.5);
    EXPECT_EQ(c.timer.permit, 0);
    EXPECT_EQ(task->period, 0.1);

    // The steps read the files through the companions: what the next run
    // reads is what they show.
    WriteFile("Limit.txt", kFirstClosed);
    RunAt(7.6);
    EXPECT_EQ(std::string(c.pLimit), kFirstClosed);
    EXPECT_EQ(*c.pSafety, 'h');
}

TEST_F(ControllerTest, InitialiserStopsItsChainAtAFailedWrite) {
    struct Case {
        const char* unwritable;
        std::vector<std::string> writes;
    };
    const Case cases[] = {
        {"Command.txt", {"Motor.txt s", "Command.txt !"}},
        {"PermitCommand.txt", {"Motor.txt s", "Command.txt N", "PermitCommand.txt !"}},
        {"PermitTurnOpen.txt", {"Motor.txt s", "Command.txt N", "PermitCommand.txt c", "PermitTurnOpen.txt !"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unwritable);
        for (const char* name : {"Command.txt", "PermitCommand.txt", "PermitTurnOpen.txt"}) {
            rmdir(name);
            WriteFile(name, "x");
        }
        RemoveFile(c.unwritable);
        MakeFolder(c.unwritable);
        WriteFile("Limit.txt", kFirstClosed);
        if (task_ != nullptr) delete_(task_);
        TakeFileAccesses();
        task_ = StartController();
        EXPECT_EQ(writesOf(TakeFileAccesses()), c.writes);
        // A file after the failed one keeps what it held.
        if (c.writes.size() < 4) {
            EXPECT_EQ(ReadFileIfAny("PermitTurnOpen.txt"), "x");
        }
    }
    for (const char* name : {"Command.txt", "PermitCommand.txt", "PermitTurnOpen.txt"}) rmdir(name);
}

// What one run does, by kind of action.
struct Outcome {
    std::vector<std::string> writes;
    int permit;      // the permit was 1 before the run
    bool restarted;  // the stopwatch restarted in the run
    bool hello;      // "Hello EV        " shown
};

Outcome nothing() { return {{}, 1, false, false}; }
Outcome openDone() { return {{"PermitCommand.txt c", "Command.txt N"}, 1, false, true}; }
Outcome doorStep(char motor) { return {{std::string("Motor.txt ") + motor}, 0, true, false}; }
Outcome hoistStep(char motor) { return {{"PermitTurnOpen.txt N", std::string("Motor.txt ") + motor}, 0, true, false}; }
Outcome closeDoneForClose() {
    return {{"PermitTurnOpen.txt N", "Command.txt N", "PermitCommand.txt c"}, 0, true, true};
}
Outcome closeDoneForFloorClose() {
    return {{"Command.txt N", "PermitTurnOpen.txt N", "PermitCommand.txt c"}, 0, true, true};
}
Outcome cancelPermit() { return {{}, 0, false, false}; }

struct DecisionCase {
    std::string command;  // the content of Command.txt
    const char* limit;    // the plant when the controller started
    Outcome outcome;
};

TEST_F(ControllerTest, DecisionTable) {
    const DecisionCase cases[] = {
        {"u", kSecondOpen, openDone()},
        {"u", kSecondClosed, doorStep('h')},
        {"u", kSecondAjar, doorStep('O')},
        {"u", kFirstClosed, hoistStep('j')},
        {"u", kBetweenClosed, hoistStep('U')},
        {"u", kFirstOpen, doorStep('t')},
        {"u", kFirstAjar, doorStep('C')},
        {"Y", kFirstOpen, nothing()},
        {"Y", kFirstAjar, nothing()},
        {"Y", kFirstClosed, hoistStep('j')},
        {"Y", kBetweenClosed, hoistStep('U')},
        {"Y", kSecondClosed, doorStep('h')},
        {"Y", kSecondOpen, openDone()},
        {"d", kFirstOpen, openDone()},
        {"d", kFirstClosed, doorStep('h')},
        {"d", kFirstAjar, doorStep('O')},
        {"d", kSecondClosed, hoistStep('k')},
        {"d", kBetweenClosed, hoistStep('D')},
        {"d", kSecondOpen, doorStep('t')},
        {"y", kSecondOpen, nothing()},
        {"y", kSecondAjar, nothing()},
        {"y", kSecondClosed, hoistStep('k')},
        {"y", kBetweenClosed, hoistStep('D')},
        {"y", kFirstClosed, doorStep('h')},
        {"y", kFirstOpen, openDone()},
        {"o", kFirstOpen, openDone()},
        {"o", kSecondOpen, openDone()},
        {"o", kFirstClosed, doorStep('h')},
        {"o", kBetweenClosed, doorStep('h')},
        {"c", kFirstClosed, closeDoneForClose()},
        {"c", kBetweenClosed, closeDoneForClose()},
        {"c", kSecondOpen, doorStep('t')},
        {"h", kFirstClosed, closeDoneForFloorClose()},
        {"h", kFirstOpen, doorStep('t')},
        {"h", kSecondClosed, nothing()},
        {"h", kBetweenClosed, nothing()},
        {"H", kSecondClosed, closeDoneForFloorClose()},
        {"H", kSecondAjar, doorStep('C')},
        {"H", kFirstClosed, nothing()},
        {"s", kFirstOpen, cancelPermit()},
        {"s", kBetweenClosed, cancelPermit()},
        {"N", kFirstOpen, nothing()},
        {"", kFirstOpen, nothing()},
        {"x", kFirstClosed, nothing()},
        {"U", kFirstClosed, nothing()},
        {"r", kFirstClosed, nothing()},
    };
    for (const DecisionCase& c : cases) {
        SCOPED_TRACE("'" + c.command + "' with " + c.limit);
        Start(c.limit, 100.0);
        WriteFile("Command.txt", c.command);
        WriteFile("PermitCommand.txt", "N");
        WriteFile("PermitTurnOpen.txt", "o");
        SetPermit(&controller.timer, 1);

        EXPECT_EQ(writesOf(RunAt(103.0)), c.outcome.writes);
        EXPECT_EQ(controller.timer.permit, c.outcome.permit);
        EXPECT_EQ(controller.timer.startTime, c.outcome.restarted ? 103.0 : 100.0);
        const std::string shown = TakeStdout();
        EXPECT_EQ(Occurrences(shown, kHello), c.outcome.hello ? 1 : 0) << shown;
        if (c.outcome.hello) {
            EXPECT_EQ(shown.substr(shown.size() - kHello.size()), kHello);
        }
        if (c.outcome.writes.empty()) {
            EXPECT_EQ(ReadFileIfAny("Command.txt"), c.command);
        }
    }
}

// The automatic close comes after ten whole seconds of an open door with the
// permit raised; the three conditions are needed together.
TEST_F(ControllerTest, DoorOpenTimeOut) {
    struct Case {
        double elapsed;
        const char* limit;
        int permit;
        bool closes;
    };
    const Case cases[] = {
        {9.99, kFirstOpen, 1, false}, {10.0, kFirstOpen, 1, true},  {10.0, kSecondOpen, 1, true},
        {55.5, kFirstOpen, 1, true},  {10.0, kFirstAjar, 1, false}, {10.0, kFirstOpen, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.elapsed) + " s, " + c.limit + ", permit " + std::to_string(c.permit));
        Start(c.limit, 100.0);
        SetPermit(&controller.timer, c.permit);
        const std::vector<std::string> writes = writesOf(RunAt(100.0 + c.elapsed));
        if (c.closes) {
            EXPECT_EQ(writes, (std::vector<std::string>{"PermitTurnOpen.txt o", "PermitCommand.txt N", "Command.txt c"}));
            EXPECT_EQ(controller.timer.permit, 0);
            EXPECT_EQ(controller.timer.startTime, 100.0 + c.elapsed);
        } else {
            EXPECT_TRUE(writes.empty());
            EXPECT_EQ(controller.timer.permit, c.permit);
        }
    }
}

// While an emergency stop holds (Safety.txt 's', as the input's 's' leaves
// the files) the dwell's time-out does not fire: the frozen plant would keep
// the close letter and carry it out after the recovery with no command
// pending. Once the operator has recovered, the overdue close is ordered.
TEST_F(ControllerTest, NoAutomaticCloseWhileTheEmergencyStopHolds) {
    Start(kFirstOpen, 100.0);
    Post('o');
    RunAt(101.0);
    ASSERT_EQ(controller.timer.permit, 1);
    WriteFile("Safety.txt", "s");
    WriteFile("Command.txt", "N");
    WriteFile("PermitCommand.txt", "N");
    for (double clock : {110.0, 111.0, 160.0}) EXPECT_TRUE(writesOf(RunAt(clock)).empty()) << clock;
    EXPECT_EQ(controller.timer.permit, 1);

    WriteFile("Safety.txt", "h");
    WriteFile("PermitCommand.txt", "c");
    EXPECT_EQ(writesOf(RunAt(160.125)),
              (std::vector<std::string>{"PermitTurnOpen.txt o", "PermitCommand.txt N", "Command.txt c"}));
    EXPECT_EQ(writesOf(RunAt(160.25)), (std::vector<std::string>{"Motor.txt t"}));
}

// The basket moves only with the door closed as Limit.txt shows it. The
// door record is refreshed only in door steps: here it says closed (from
// the start) while the plant has moved the door since, under a letter that
// no command watched (a recovery had ended the command). A trip then closes
// the door first; once it is closed the hoist starts.
TEST_F(ControllerTest, HoistStepOnlyWithTheDoorClosedInLimitTxt) {
    struct Case {
        char command;
        const char* recorded;  // Limit.txt when the controller started
        const char* now;       // Limit.txt when the command is carried out
        char closeLetter;
        char hoistLetter;
    };
    const Case cases[] = {
        {'u', kFirstClosed, "yynnnynn", 'c', 'j'}, {'u', kFirstClosed, kFirstOpen, 't', 'j'},
        {'u', kBetweenClosed, "nnnnnnyy", 't', 'U'}, {'Y', kFirstClosed, kFirstAjar, 'C', 'j'},
        {'d', kSecondClosed, "nnyynnyn", 'c', 'k'}, {'y', kSecondClosed, "nnyynynn", 'c', 'k'},
        {'d', kSecondClosed, "nnyyxynn", 'c', 'k'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.command) + " recorded " + c.recorded + ", now " + c.now);
        Start(c.recorded, 100.0);
        ASSERT_EQ(controller.door.closed, 1);
        WriteFile("Limit.txt", c.now);
        Post(c.command);
        EXPECT_EQ(writesOf(RunAt(100.125)), (std::vector<std::string>{std::string("Motor.txt ") + c.closeLetter}));
        EXPECT_EQ(controller.door.closed, 0);
        // The plant closes the door: the close step stops it, then the trip.
        std::string closedNow = c.recorded;
        WriteFile("Limit.txt", closedNow);
        EXPECT_EQ(writesOf(RunAt(100.25)), (std::vector<std::string>{"Motor.txt s"}));
        EXPECT_EQ(writesOf(RunAt(100.375)),
                  (std::vector<std::string>{"PermitTurnOpen.txt N", std::string("Motor.txt ") + c.hoistLetter}));
    }
}

// Commands that a stale record would hold back for ever. After a recovery
// ended a command while the plant moved, the letter left running may have
// brought the plant to an end with no drive step watching: Limit.txt shows
// it there (as the input saw it when it took the key), the records do not.
// - A call at the other floor: the door closed since. The close step finds
//   it closed (stop letter), then the trip starts.
// - A floor's close key: the basket reached the landing since. Close done.
TEST_F(ControllerTest, CommandsGoOnWhenThePlantMovedUnwatched) {
    struct Case {
        char key;
        const char* recorded;  // Limit.txt when the controller started
        const char* now;
        std::vector<std::vector<std::string>> runs;  // the writes of each run
    };
    const Case cases[] = {
        {'y', "nnyynynn", kSecondClosed, {{"Motor.txt s"}, {"PermitTurnOpen.txt N", "Motor.txt k"}}},
        {'Y', "yynnnynn", kFirstClosed, {{"Motor.txt s"}, {"PermitTurnOpen.txt N", "Motor.txt j"}}},
        {'H', "nnynyynn", kSecondClosed, {closeDoneForFloorClose().writes}},
        {'h', "nynnyynn", kFirstClosed, {closeDoneForFloorClose().writes}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.key) + " recorded " + c.recorded + ", now " + c.now);
        Start(c.recorded, 100.0);
        WriteFile("Limit.txt", c.now);
        Post(c.key);
        double clock = 100.0;
        for (const std::vector<std::string>& writes : c.runs) EXPECT_EQ(writesOf(RunAt(clock += 0.125)), writes);
    }
}

// A command ends, takes its floor for reached, or a call waits, only on ends
// that Limit.txt shows. The records still hold the plant as the controller
// started on it; the plant has since moved with no drive step watching
// (Limit.txt set from outside, a letter left running after a recovery, a
// re-open key in the pass after the plant's step). The record that claims
// an end the plant has left is refreshed, and the first run acts on the
// plant as it is.
TEST_F(ControllerTest, CommandsAreJudgedOnTheEndsLimitTxtShows) {
    struct Case {
        char command;
        const char* recorded;  // Limit.txt when the controller started
        const char* now;
        std::vector<std::string> writes;  // of the first run
    };
    const Case cases[] = {
        // Trips: the basket is not at the floor the hoist record holds.
        {'u', kSecondClosed, kFirstClosed, hoistStep('j').writes},
        {'u', kSecondOpen, kFirstClosed, hoistStep('j').writes},
        {'u', kSecondClosed, kBetweenClosed, hoistStep('U').writes},
        {'d', kFirstClosed, kSecondClosed, hoistStep('k').writes},
        {'Y', kSecondClosed, kFirstClosed, hoistStep('j').writes},
        {'y', kFirstOpen, kSecondClosed, hoistStep('k').writes},
        // A call held back on the record (at the other floor, door not
        // closed) while the basket stands at the calling floor. (With the
        // door record not open, the door step sees the door open and sends
        // its stop letter; open done follows.)
        {'Y', kFirstOpen, kSecondOpen, openDone().writes},
        {'y', kSecondAjar, kFirstOpen, doorStep('s').writes},
        // The door has left open, or closed.
        {'o', kFirstOpen, "yynnnnyn", doorStep('o').writes},
        {'u', kSecondOpen, "nnyynnyn", doorStep('o').writes},
        {'y', kFirstOpen, "yynnnnyn", doorStep('o').writes},
        {'c', kFirstClosed, "yynnnynn", doorStep('c').writes},
        {'c', kSecondClosed, kSecondOpen, doorStep('t').writes},
        {'h', kFirstClosed, kFirstOpen, doorStep('t').writes},
        {'H', kSecondClosed, "nnyynynn", doorStep('c').writes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.command) + " recorded " + c.recorded + ", now " + c.now);
        Start(c.recorded, 100.0);
        WriteFile("Limit.txt", c.now);
        Post(c.command);
        EXPECT_EQ(writesOf(RunAt(100.125)), c.writes);
    }
}

// A command ended by 'r' before the plant's step leaves the start letter
// it had sent in Motor.txt. The next command finds the plant at its goal:
// the drive at that end sends its stop letter first (as on an arrival),
// and the command ends in the run after. The drive's record then stands as
// after an arrival at that end: the first command again starts it off that
// end with the very writes of its first start.
TEST_F(ControllerTest, AStartLetterLeftRunningIsStoppedBeforeTheEnd) {
    struct Case {
        const char* plant;
        char first;   // sends the start letter, then is ended by 'r'
        char second;  // finds the plant at its goal
        char start;
        std::vector<std::string> end;
    };
    const Case cases[] = {
        {kFirstClosed, 'o', 'c', 'h', closeDoneForClose().writes},
        {kSecondOpen, 'c', 'o', 't', openDone().writes},
        {kSecondClosed, 'd', 'H', 'k', closeDoneForFloorClose().writes},
        {kFirstClosed, 'u', 'h', 'j', closeDoneForFloorClose().writes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.first) + " then " + c.second + " on " + c.plant);
        Start(c.plant, 100.0);
        Post(c.first);
        const std::vector<std::string> started = writesOf(RunAt(100.125));
        ASSERT_FALSE(started.empty());
        EXPECT_EQ(started.back(), std::string("Motor.txt ") + c.start);
        Post(c.second);
        EXPECT_EQ(writesOf(RunAt(100.25)), (std::vector<std::string>{"Motor.txt s"}));
        EXPECT_EQ(writesOf(RunAt(100.375)), c.end);
        Post(c.first);
        EXPECT_EQ(writesOf(RunAt(100.5)), started) << "the start from the end where the letter was stopped";
    }
}

TEST_F(ControllerTest, OpenDoneAndTheTimeOutInTheSameRun) {
    Start(kFirstOpen, 100.0);
    Post('o');
    // 9.99 s after the last restart: open done only, the dwell begins.
    EXPECT_EQ(writesOf(RunAt(109.99)), (std::vector<std::string>{"PermitCommand.txt c", "Command.txt N"}));
    EXPECT_EQ(controller.timer.permit, 1);
    EXPECT_EQ(writesOf(RunAt(110.0)),
              (std::vector<std::string>{"PermitTurnOpen.txt o", "PermitCommand.txt N", "Command.txt c"}));

    // 10 s or more since the last restart: the close is ordered in the very run.
    Start(kFirstOpen, 100.0);
    Post('o');
    EXPECT_EQ(writesOf(RunAt(110.0)), (std::vector<std::string>{"PermitCommand.txt c", "Command.txt N",
                                                                "PermitTurnOpen.txt o", "PermitCommand.txt N",
                                                                "Command.txt c"}));
    EXPECT_EQ(Occurrences(TakeStdout(), kHello), 1);
    // And the runs after it close the door.
    EXPECT_EQ(writesOf(RunAt(110.125)), (std::vector<std::string>{"Motor.txt t"}));
}

TEST_F(ControllerTest, StopLetterCancelsThePendingClose) {
    Start(kFirstOpen, 100.0);
    Post('o');
    RunAt(101.0);
    ASSERT_EQ(controller.timer.permit, 1);
    WriteFile("Command.txt", "s");
    EXPECT_TRUE(writesOf(RunAt(105.0)).empty());
    EXPECT_EQ(controller.timer.permit, 0);
    for (double clock : {110.0, 112.0, 130.0}) EXPECT_TRUE(writesOf(RunAt(clock)).empty()) << clock;
    EXPECT_EQ(ReadFileIfAny("Command.txt"), "s");
    EXPECT_EQ(controller.door.opened, 1);
}

TEST_F(ControllerTest, QuitStopsTheMotorAndEndsTheTask) {
    Start(kFirstOpen, 100.0);
    Post('o');
    RunAt(101.0);
    ASSERT_EQ(controller.timer.permit, 1);
    WriteFile("Motor.txt", "U");  // the plant still moves
    WriteFile("Command.txt", "q");
    const std::vector<FileAccess> accesses = RunAt(115.0);
    task_ = nullptr;  // deleted by the run
    EXPECT_EQ(writesOf(accesses), (std::vector<std::string>{"Motor.txt s"}));
    EXPECT_EQ(destroyedTasks, (std::vector<int>{kControllerTask}));
    EXPECT_EQ(Thread_getThread(kControllerTask), nullptr);
    EXPECT_EQ(ReadFileIfAny("Command.txt"), "q");
    EXPECT_EQ(ReadFileIfAny("PermitCommand.txt"), "c");
    EXPECT_EQ(ReadFileIfAny("PermitTurnOpen.txt"), "N");
}

// A signal file that cannot be opened ends the run where it is read, before
// any decision and before the time-out; the next run tries again.
TEST_F(ControllerTest, AnUnreadableSignalFileFreezesTheRun) {
    struct Case {
        const char* missing;
        std::vector<std::string> reads;
    };
    const Case cases[] = {
        {"Safety.txt", {"Safety.txt !"}},
        {"Command.txt", {"Safety.txt", "Limit.txt", "Command.txt !"}},
        {"PermitCommand.txt", {"Safety.txt", "Limit.txt", "Command.txt", "PermitCommand.txt !"}},
        {"PermitTurnOpen.txt",
         {"Safety.txt", "Limit.txt", "Command.txt", "PermitCommand.txt", "PermitTurnOpen.txt !"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing);
        Start(kFirstOpen, 100.0);
        Post('o');
        RunAt(101.0);  // open done: the permit is up
        Post('u');     // and a command is pending
        const std::string kept = ReadFileIfAny(c.missing).value_or("");
        RemoveFile(c.missing);
        for (double clock : {111.0, 120.0, 200.0}) {
            const std::vector<FileAccess> accesses = RunAt(clock);
            EXPECT_EQ(readsOf(accesses), c.reads) << clock;
            EXPECT_TRUE(writesOf(accesses).empty()) << clock;
        }
        EXPECT_EQ(controller.timer.permit, 1);
        WriteFile(c.missing, kept);
        EXPECT_EQ(writesOf(RunAt(200.125)), (std::vector<std::string>{"Motor.txt t"}));
    }
}

// The drive steps work on copies of the change-log records: Limit.txt gone
// in the middle of a trip, the step falls back on the letters the
// controller's own record holds from its start, not on the last ones read.
TEST_F(ControllerTest, LimitFileMissingInTheMiddleOfATrip) {
    Start(kFirstClosed, 100.0);
    Post('u');
    std::string letters;
    double clock = 100.0;
    for (const char* plant : {kFirstClosed, "nynnyynn", "nnnnyynn"}) {
        WriteFile("Limit.txt", plant);
        for (int run = 0; run < 3; ++run) letters += LettersWritten(RunAt(clock += 0.125), "Motor.txt");
    }
    EXPECT_EQ(letters, "juU");
    EXPECT_EQ(std::string(controller.waitPosition.limit), kFirstClosed);
    EXPECT_EQ(std::string(controller.limit), "nnnnyynn");

    RemoveFile("Limit.txt");
    const std::vector<FileAccess> accesses = RunAt(clock += 0.125);
    EXPECT_EQ(writesOf(accesses), (std::vector<std::string>{"PermitTurnOpen.txt N", "Motor.txt j"}));
    EXPECT_EQ(controller.position.at1st, 1);
    EXPECT_EQ(controller.position.near1st, 1);
    EXPECT_EQ(std::string(controller.limit), "nnnnyynn");  // the run's own read found nothing
}

}  // namespace
}  // namespace evcore
