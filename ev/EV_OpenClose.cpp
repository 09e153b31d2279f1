/*
 * Binds the door to the shared drive rule: the functions here pick sensors, letters and flags, and
 * the EV_Drive calls work on them. Each Open or Close step refreshes the sensors in the Door
 * record, decides on them, then refreshes again. Both directions share that record and its two
 * flags, so the initialisers must run before the first step.
 */
#include "ev/EV_OpenClose.h"

// The door moves by the drives' shared rule, with its own sensors and letters.
#include "ev/EV_Drive.h"

namespace {

// The third letter is the slow start: 'h' leaves the closed end, 't' the open end.
const struct EV_DriveLetters kOpenLetters = {'o', 'O', 'h', "OPEN", "OPEN Speedy", "OPEN Start"};
const struct EV_DriveLetters kCloseLetters = {'c', 'C', 't', "CLOSE", "CLOSE Speedy", "CLOSE Start"};

}  // namespace

void Door(struct Door* door) {
    EV_DriveWire({{&door->pNearClosed, &door->nearClosed},
                  {&door->pClosed, &door->closed},
                  {&door->pNearOpen, &door->nearOpen},
                  {&door->pOpened, &door->opened},
                  {&door->pfstop, &door->fstop},
                  {&door->pfmove, &door->fmove}});
}

void OpenMotor(struct OpenMotor* motor) { EV_DriveMotorFiles(&motor->safetyFile, &motor->motorFile); }

void CloseMotor(struct CloseMotor* motor) { EV_DriveMotorFiles(&motor->safetyFile, &motor->motorFile); }

void WaitDoorChangeLog(struct WaitDoorChangeLog* log) {
    EV_DriveChangeLog(&log->limitFile, log->limit, sizeof log->limit, &log->pLimit, &log->sensor);
}

// Limit.txt positions 4 to 7 are, in order: closed, inside the near-closed
// zone, inside the near-open zone, open.
void OnInitWaitDoorChangeLog(struct WaitDoorChangeLog* log, struct Door* door) {
    // Must follow the letter order from position 4 on, not Door's field order, which puts
    // nearClosed first.
    int* const values[4] = {door->pClosed, door->pNearClosed, door->pNearOpen, door->pOpened};
    EV_DriveRefresh(&log->limitFile, log->limit, &log->pLimit, &log->sensor, 4, values, door->pfmove);
}

void OnWaitOpenDoorChangeLog(struct WaitDoorChangeLog* log, struct Door* door) { OnInitWaitDoorChangeLog(log, door); }

void OnWaitCloseDoorChangeLog(struct WaitDoorChangeLog* log, struct Door* door) { OnInitWaitDoorChangeLog(log, door); }

void OnOpenMotor(struct OpenMotor* motor, struct Door* door, char* safety) {
    const struct EV_DriveWay way = {door->pClosed, door->pNearClosed, door->pNearOpen,
                                    door->pOpened, door->pfstop,      door->pfmove};
    EV_DriveDecide(way, &kOpenLetters, &motor->safetyFile, &motor->motorFile, safety);
}

void OnCloseMotor(struct CloseMotor* motor, struct Door* door, char* safety) {
    // OnOpenMotor's sensors in reverse: the end being left comes first, the target last.
    const struct EV_DriveWay way = {door->pOpened, door->pNearOpen, door->pNearClosed,
                                    door->pClosed, door->pfstop,    door->pfmove};
    EV_DriveDecide(way, &kCloseLetters, &motor->safetyFile, &motor->motorFile, safety);
}

// As Up and Down: guard on the state the previous step left, refresh,
// decide, refresh again for the controller.
void Open(struct Door* door, struct OpenMotor motor, struct WaitDoorChangeLog log, char* safety) {
    // Door() leaves opened at 0, so a first step passes even with the door open and learns the
    // real state from the refresh.
    if (*door->pOpened != 0) return;
    OnWaitOpenDoorChangeLog(&log, door);
    OnOpenMotor(&motor, door, safety);
    OnWaitOpenDoorChangeLog(&log, door);
}

// The motor and log copies end with the call; sensor values and flags last between steps because
// door is a pointer.
void Close(struct Door* door, struct CloseMotor motor, struct WaitDoorChangeLog log, char* safety) {
    if (*door->pClosed != 0) return;
    OnWaitCloseDoorChangeLog(&log, door);
    OnCloseMotor(&motor, door, safety);
    OnWaitCloseDoorChangeLog(&log, door);
}
