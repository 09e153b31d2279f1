#include "ev/EV_Controller.h"

#include "kernel/Panel.h"

namespace {

// The greeting after a finished command: the words padded to 16 characters.
const char* const kHello = "Hello EV        ";

enum class Action {
    kNothing,
    kOpenDone,
    kOpenStep,
    kCloseStep,
    kUpStep,
    kDownStep,
    kCloseDoneForClose,       // 'c'
    kCloseDoneForFloorClose,  // 'h' and 'H'
    kCancelPermit,            // 's'
    kQuit,
    kStopLeftRunning,         // before an end: see stopWhatWasLeftRunning
};

// 'u' and 'd': close the door, drive the basket, open the door at the target.
Action journey(int atTarget, int closed, int opened, Action hoistStep) {
    if (atTarget) return opened ? Action::kOpenDone : Action::kOpenStep;
    return closed ? hoistStep : Action::kCloseStep;
}

// 'h' and 'H': close the door, but only at that floor. The floor is taken
// from Limit.txt as well as from the hoist record: after 'r' ended a trip,
// the letter left running may have brought the basket to the floor with no
// hoist step watching, and the key (taken because Limit.txt shows the
// basket there) would otherwise wait for ever.
Action floorClose(int atFloor, int closed) {
    if (!atFloor) return Action::kNothing;
    return closed ? Action::kCloseDoneForFloorClose : Action::kCloseStep;
}

// A call is held back while the basket stands at the other floor with its
// door not closed. The door record may be stale there, after 'r' ended a
// command while the door moved: when Limit.txt shows the door closed (the
// letter left running has closed it), or while the door interlock below is
// closing it for this very call, the call goes on; otherwise it would wait
// for a door step that never comes.
bool callHeldBack(const struct EV_Controller* c, int atOtherFloor, int closed) {
    return atOtherFloor && !closed && c->pLimit[4] != 'y' && !c->doorInterlock;
}

// The decision on the command letter, from the sensor values the last drive
// step left in the records; Limit.txt also where a stale record would
// otherwise hold a command back for ever (the calls, the floors' close
// keys). The ends it takes as reached are then checked against Limit.txt
// (judgeOnTheSensors), and the door interlock checks the hoist steps.
Action decide(const struct EV_Controller* c) {
    const int at1st = *c->pPosition->pAt1st;
    const int at2nd = *c->pPosition->pAt2nd;
    const int closed = *c->pDoor->pClosed;
    const int opened = *c->pDoor->pOpened;
    switch (*c->pCommand) {
        case 'u':
            return journey(at2nd, closed, opened, Action::kUpStep);
        case 'Y':
            if (callHeldBack(c, at1st, closed)) return Action::kNothing;
            return journey(at2nd, closed, opened, Action::kUpStep);
        case 'd':
            return journey(at1st, closed, opened, Action::kDownStep);
        case 'y':
            if (callHeldBack(c, at2nd, closed)) return Action::kNothing;
            return journey(at1st, closed, opened, Action::kDownStep);
        case 'o':
            return opened ? Action::kOpenDone : Action::kOpenStep;
        case 'c':
            return closed ? Action::kCloseDoneForClose : Action::kCloseStep;
        case 'h':
            return floorClose(at1st || c->pLimit[0] == 'y', closed);
        case 'H':
            return floorClose(at2nd || c->pLimit[3] == 'y', closed);
        case 's':
            return Action::kCancelPermit;
        case 'q':
            return Action::kQuit;
        default:
            return Action::kNothing;
    }
}

bool limitShows(const struct EV_Controller* c, int position) { return c->pLimit[position] == 'y'; }

// The Limit.txt position of a trip's or a call's floor (3: the 2nd-floor
// landing, 0: the 1st), and of the floor a call is held back at; -1 when
// the command has none.
int targetLanding(char command) {
    if (command == 'u' || command == 'Y') return 3;
    if (command == 'd' || command == 'y') return 0;
    return -1;
}

int holdingLanding(char command) {
    if (command == 'Y') return 0;
    if (command == 'y') return 3;
    return -1;
}

// The hoist record claims the basket at that landing; Limit.txt does not.
bool landingGone(const struct EV_Controller* c, int position) {
    if (position < 0) return false;
    const int* at = position == 0 ? c->pPosition->pAt1st : c->pPosition->pAt2nd;
    return *at && !limitShows(c, position);
}

// The records an action rests on where they claim an end (a landing, the
// door open, the door closed) that Limit.txt does not show.
struct StaleRecords {
    bool hoist;
    bool door;
};

StaleRecords staleClaimsOf(const struct EV_Controller* c, Action action) {
    const char command = *c->pCommand;
    switch (action) {
        case Action::kOpenDone:
            return {landingGone(c, targetLanding(command)), *c->pDoor->pOpened && !limitShows(c, 7)};
        case Action::kOpenStep:
            return {landingGone(c, targetLanding(command)), false};
        case Action::kNothing:
            return {landingGone(c, holdingLanding(command)), false};
        case Action::kCloseDoneForClose:
        case Action::kCloseDoneForFloorClose:
            return {false, *c->pDoor->pClosed && !limitShows(c, 4)};
        default:
            return {false, false};
    }
}

// The door record brought up to date with Limit.txt by the door drive's own
// refresh, run on a copy of the drive's change-log record, which is left as
// it was.
void refreshDoorRecord(struct EV_Controller* c) {
    struct WaitDoorChangeLog log = c->waitDoor;
    OnWaitCloseDoorChangeLog(&log, c->pDoor);
}

// A command ends, takes its floor for reached, or a call waits, only on
// ends that Limit.txt, as read at the start of this run, shows. A record
// that claims an end the plant has left was left behind: the plant moved
// under a letter that no drive step watched (a command ended by 'r' leaves
// its letter running; a stop right after the plant's step hides the step;
// Limit.txt set from outside), or a re-open key replaced the command in the
// very pass after the plant's step. Such a record is brought up to date by
// the drive's own refresh (on a copy of its change-log record, as the door
// interlock does), and the command is decided again. Only the claims of a
// reached end are checked: a record that has not yet seen the plant arrive
// is left to the drive step, which sees it and sends its stop letter, so
// every journey whose records agree with the plant keeps its letters.
// (Each refresh makes its record agree with Limit.txt, so two rounds are
// enough; the bound holds should the file change between the reads.)
Action judgeOnTheSensors(struct EV_Controller* c, Action action) {
    for (int round = 0; round < 2; ++round) {
        const StaleRecords stale = staleClaimsOf(c, action);
        if (!stale.hoist && !stale.door) break;
        if (stale.hoist) {
            struct WaitPositionChangeLog log = c->waitPosition;
            OnWaitUpPositionChangeLog(&log, c->pPosition);
        }
        if (stale.door) refreshDoorRecord(c);
        action = decide(c);
    }
    return action;
}

// Both drives write the one Motor.txt, each at most once per sensor state
// of its own (fmove). A letter that takes the place of a drive's motion
// letter there makes the drive's record of that letter void: the drive would
// otherwise wait for a sensor change that the lost letter can no longer
// bring, and its next command would never end. Such a letter is a step of
// the other drive (act: a trip ended by 'r', then a command for the other
// drive), the emergency stop (forgetStartLettersAtTheEnds) and the stop of
// a start letter left running (stopLeftRunning). In a journey without such
// an interruption the flag is already clear there (the drive's last sensor
// change came after its last letter).
void forgetLetterOf(struct Position* hoist) { *hoist->pfmove = 0; }
void forgetLetterOf(struct Door* door) { *door->pfmove = 0; }

// A drive record that stands at an end with a motion letter sent and no
// stop since: the drive's start letter off that end went out, and the
// plant has not moved yet.
bool startLetterOut(const struct Position* hoist, const int* atEnd) {
    return *atEnd && *hoist->pfmove && !*hoist->pfstop;
}
bool startLetterOut(const struct Door* door, const int* atEnd) { return *atEnd && *door->pfmove && !*door->pfstop; }

// A command ends with the plant at rest at its goal. A command ended by 'r'
// before the plant's step leaves the start letter it had sent standing in
// Motor.txt; a command given then finds the plant still at its goal, and
// would end while the letter takes the plant away (the door opens fully,
// the basket leaves, with no command pending). So before an end, a drive
// whose start letter is still out at an end sends its stop letter there
// (its own decision at that end), and the command ends in the next run. In
// a journey without such an interruption every drive has stopped, or never
// started, where a command ends, and nothing changes.
Action stopWhatWasLeftRunning(const struct EV_Controller* c, Action action) {
    if (action != Action::kOpenDone && action != Action::kCloseDoneForClose &&
        action != Action::kCloseDoneForFloorClose) {
        return action;
    }
    const struct Position* hoist = c->pPosition;
    const struct Door* door = c->pDoor;
    const bool leftRunning = startLetterOut(hoist, hoist->pAt1st) || startLetterOut(hoist, hoist->pAt2nd) ||
                             startLetterOut(door, door->pClosed) || startLetterOut(door, door->pOpened);
    return leftRunning ? Action::kStopLeftRunning : action;
}

// The stop letter of the drive whose start letter is out: the decision of
// the direction that ends at that end (up at the 2nd floor, down at the
// 1st, close at closed, open at open) stops there. The records stay in
// place; the motor records go as copies, as in a drive step. The stop
// letter takes the start letter's place, so the drive forgets it: its
// record then stands as after any arrival at that end (the stop sent, no
// motion letter out), and the next start from that end sends its start
// letter again.
void stopLeftRunning(struct EV_Controller* c) {
    struct Position* hoist = c->pPosition;
    struct Door* door = c->pDoor;
    if (startLetterOut(hoist, hoist->pAt2nd)) {
        struct UpMotor motor = c->upMotor;
        OnUpMotor(&motor, hoist, c->pSafety);
        forgetLetterOf(hoist);
    } else if (startLetterOut(hoist, hoist->pAt1st)) {
        struct DownMotor motor = c->downMotor;
        OnDownMotor(&motor, hoist, c->pSafety);
        forgetLetterOf(hoist);
    }
    if (startLetterOut(door, door->pClosed)) {
        struct CloseMotor motor = c->closeMotor;
        OnCloseMotor(&motor, door, c->pSafety);
        forgetLetterOf(door);
    } else if (startLetterOut(door, door->pOpened)) {
        struct OpenMotor motor = c->openMotor;
        OnOpenMotor(&motor, door, c->pSafety);
        forgetLetterOf(door);
    }
}

// The basket moves only with the door closed, as Limit.txt shows it now.
// The door record is refreshed only in door steps, so after a command was
// ended while the door moved ('r', or 's' and 'r') it may still say closed
// while the plant has moved the door on. Then the record is brought up to
// date and the door is closed first; the next runs take the hoist step once
// the door is closed. In a journey without such an interruption the door is
// closed here and nothing changes. The interlock holds through the close
// steps that follow, and ends with any other action.
Action interlockDoor(struct EV_Controller* c, Action action) {
    if (action != Action::kCloseStep) c->doorInterlock = 0;
    if (action != Action::kUpStep && action != Action::kDownStep) return action;
    if (c->pLimit[4] == 'y') return action;
    refreshDoorRecord(c);
    c->doorInterlock = 1;
    return Action::kCloseStep;
}

void greet() {
    Clear();
    PrintF(0, kHello);
}

// Every drive step restarts the door-open stopwatch and drops the permit.
void restartStopwatch(struct EV_Controller* c) {
    SetPermit(&c->timer, 0);
    SetCurrentTime(&c->timer);
}

// The emergency stop writes 's' over the motor letter. A drive that had
// sent its start letter at an end position, and saw the plant not move yet,
// would wait for a sensor change that can no longer come: while the stop
// holds, such a drive forgets its letter, and sends it again when it next
// steps. (Inside a movement the resume of the drives re-sends it.)
void forgetStartLettersAtTheEnds(struct EV_Controller* c) {
    const struct Position* hoist = c->pPosition;
    if (*hoist->pAt1st || *hoist->pAt2nd) forgetLetterOf(c->pPosition);
    const struct Door* door = c->pDoor;
    if (*door->pClosed || *door->pOpened) forgetLetterOf(c->pDoor);
}

void act(struct EV_Controller* c, Action action) {
    switch (action) {
        case Action::kOpenDone:
            // The stopwatch keeps running from the last drive step: the door
            // has been open since then.
            PermitCommand_Write(&c->permitCommandFile, 'c');
            SetPermit(&c->timer, 1);
            Command_Write(&c->commandFile, 'N');
            greet();
            break;
        case Action::kOpenStep:
            restartStopwatch(c);
            forgetLetterOf(c->pPosition);
            Open(c->pDoor, c->openMotor, c->waitDoor, c->pSafety);
            break;
        case Action::kCloseStep:
            restartStopwatch(c);
            forgetLetterOf(c->pPosition);
            Close(c->pDoor, c->closeMotor, c->waitDoor, c->pSafety);
            break;
        case Action::kUpStep:
            restartStopwatch(c);
            PermitTurnOpen_Write(&c->permitTurnOpenFile, 'N');
            forgetLetterOf(c->pDoor);
            Up(c->pPosition, c->upMotor, c->waitPosition, c->pSafety);
            break;
        case Action::kDownStep:
            restartStopwatch(c);
            PermitTurnOpen_Write(&c->permitTurnOpenFile, 'N');
            forgetLetterOf(c->pDoor);
            Down(c->pPosition, c->downMotor, c->waitPosition, c->pSafety);
            break;
        case Action::kCloseDoneForClose:
            restartStopwatch(c);
            PermitTurnOpen_Write(&c->permitTurnOpenFile, 'N');
            Command_Write(&c->commandFile, 'N');
            PermitCommand_Write(&c->permitCommandFile, 'c');
            greet();
            break;
        case Action::kCloseDoneForFloorClose:
            restartStopwatch(c);
            Command_Write(&c->commandFile, 'N');
            PermitTurnOpen_Write(&c->permitTurnOpenFile, 'N');
            PermitCommand_Write(&c->permitCommandFile, 'c');
            greet();
            break;
        case Action::kCancelPermit:
            SetPermit(&c->timer, 0);
            break;
        case Action::kStopLeftRunning:
            restartStopwatch(c);
            stopLeftRunning(c);
            break;
        case Action::kQuit:
        case Action::kNothing:
            break;
    }
}

// After ten whole seconds of an open door with the permit raised, the
// controller orders the close itself and lets a passenger re-open meanwhile.
// Not while an emergency stop holds: the frozen plant would keep the close
// letter and carry it out after the recovery with no command pending.
void applyDoorOpenTimeOut(struct EV_Controller* c) {
    if (*c->pSafety == 's') return;
    if (GetCurrentTime(&c->timer) > 9 && *c->pDoor->pOpened && GetPermit(&c->timer) == 1) {
        SetPermit(&c->timer, 0);
        SetCurrentTime(&c->timer);
        PermitTurnOpen_Write(&c->permitTurnOpenFile, 'o');
        PermitCommand_Write(&c->permitCommandFile, 'N');
        Command_Write(&c->commandFile, 'c');
    }
}

}  // namespace

void EV_Controller(struct EV_Controller* c, Thread* task) {
    c->pPosition = &c->position;
    Position(c->pPosition);
    UpMotor(&c->upMotor);
    DownMotor(&c->downMotor);
    WaitPositionChangeLog(&c->waitPosition);

    c->pDoor = &c->door;
    Door(c->pDoor);
    OpenMotor(&c->openMotor);
    CloseMotor(&c->closeMotor);
    WaitDoorChangeLog(&c->waitDoor);

    EV_Time(&c->timer, task);

    EV_File(&c->safetyFile);
    EV_File(&c->limitFile);
    EV_File(&c->commandFile);
    EV_File(&c->permitCommandFile);
    EV_File(&c->permitTurnOpenFile);
    EV_File(&c->motorFile);

    c->pSafety = &c->safety;
    c->pLimit = c->limit;
    c->pCommand = &c->command;
    c->pPermitCommand = &c->permitCommand;
    c->pPermitTurnOpen = &c->permitTurnOpen;
    c->doorInterlock = 0;

    Motor_Write(&c->motorFile, 's');

    OnInitWaitPositionChangeLog(&c->waitPosition, c->pPosition);
    OnInitWaitDoorChangeLog(&c->waitDoor, c->pDoor);
    ReadString(&c->limitFile, "Limit.txt", c->pLimit, 9);

    // Idle: no command, commands welcome, no turning back. A write that
    // fails ends the chain, so no later file claims a state the earlier one
    // does not show.
    if (Command_Write(&c->commandFile, 'N') == 1) return;
    if (PermitCommand_Write(&c->permitCommandFile, 'c') == 1) return;
    PermitTurnOpen_Write(&c->permitTurnOpenFile, 'N');
}

void OnController(struct EV_Controller* c, Thread* task) {
    if (Read(&c->safetyFile, "Safety.txt", c->pSafety) == 1) return;
    const bool limitRead = ReadString(&c->limitFile, "Limit.txt", c->pLimit, 9) == 0;
    if (Command_Read(&c->commandFile, c->pCommand) == 1) return;
    if (PermitCommand_Read(&c->permitCommandFile, c->pPermitCommand) == 1) return;
    if (PermitTurnOpen_Read(&c->permitTurnOpenFile, c->pPermitTurnOpen) == 1) return;

    if (*c->pSafety == 's') forgetStartLettersAtTheEnds(c);
    Action action = decide(c);
    // A Limit.txt that could not be read this run leaves the records as
    // they are.
    if (limitRead) action = judgeOnTheSensors(c, action);
    action = stopWhatWasLeftRunning(c, action);
    if (action == Action::kQuit) {
        // Command.txt keeps 'q' for the other tasks, which end on it too.
        Motor_Write(&c->motorFile, 's');
        delete_(task);
        return;
    }
    act(c, interlockDoor(c, action));
    applyDoorOpenTimeOut(c);
}
