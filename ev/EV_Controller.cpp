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
};

// 'u' and 'd': close the door, drive the basket, open the door at the target.
Action journey(int atTarget, int closed, int opened, Action hoistStep) {
    if (atTarget) return opened ? Action::kOpenDone : Action::kOpenStep;
    return closed ? hoistStep : Action::kCloseStep;
}

// 'h' and 'H': close the door, but only at that floor.
Action floorClose(int atFloor, int closed) {
    if (!atFloor) return Action::kNothing;
    return closed ? Action::kCloseDoneForFloorClose : Action::kCloseStep;
}

// The decision on the command letter, from the sensor values the last drive
// step left in the records (Limit.txt itself is not consulted).
Action decide(const struct EV_Controller* c) {
    const int at1st = *c->pPosition->pAt1st;
    const int at2nd = *c->pPosition->pAt2nd;
    const int closed = *c->pDoor->pClosed;
    const int opened = *c->pDoor->pOpened;
    switch (*c->pCommand) {
        case 'u':
            return journey(at2nd, closed, opened, Action::kUpStep);
        case 'Y':
            // A call is held back while the basket stands at the other floor
            // with its door not closed.
            if (at1st && !closed) return Action::kNothing;
            return journey(at2nd, closed, opened, Action::kUpStep);
        case 'd':
            return journey(at1st, closed, opened, Action::kDownStep);
        case 'y':
            if (at2nd && !closed) return Action::kNothing;
            return journey(at1st, closed, opened, Action::kDownStep);
        case 'o':
            return opened ? Action::kOpenDone : Action::kOpenStep;
        case 'c':
            return closed ? Action::kCloseDoneForClose : Action::kCloseStep;
        case 'h':
            return floorClose(at1st, closed);
        case 'H':
            return floorClose(at2nd, closed);
        case 's':
            return Action::kCancelPermit;
        case 'q':
            return Action::kQuit;
        default:
            return Action::kNothing;
    }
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
            Open(c->pDoor, c->openMotor, c->waitDoor, c->pSafety);
            break;
        case Action::kCloseStep:
            restartStopwatch(c);
            Close(c->pDoor, c->closeMotor, c->waitDoor, c->pSafety);
            break;
        case Action::kUpStep:
            restartStopwatch(c);
            PermitTurnOpen_Write(&c->permitTurnOpenFile, 'N');
            Up(c->pPosition, c->upMotor, c->waitPosition, c->pSafety);
            break;
        case Action::kDownStep:
            restartStopwatch(c);
            PermitTurnOpen_Write(&c->permitTurnOpenFile, 'N');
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
        case Action::kQuit:
        case Action::kNothing:
            break;
    }
}

// After ten whole seconds of an open door with the permit raised, the
// controller orders the close itself and lets a passenger re-open meanwhile.
void applyDoorOpenTimeOut(struct EV_Controller* c) {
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
    ReadString(&c->limitFile, "Limit.txt", c->pLimit, 9);
    if (Command_Read(&c->commandFile, c->pCommand) == 1) return;
    if (PermitCommand_Read(&c->permitCommandFile, c->pPermitCommand) == 1) return;
    if (PermitTurnOpen_Read(&c->permitTurnOpenFile, c->pPermitTurnOpen) == 1) return;

    const Action action = decide(c);
    if (action == Action::kQuit) {
        // Command.txt keeps 'q' for the other tasks, which end on it too.
        Motor_Write(&c->motorFile, 's');
        delete_(task);
        return;
    }
    act(c, action);
    applyDoorOpenTimeOut(c);
}
