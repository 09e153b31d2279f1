#include "ev/EV_UpDown.h"

// The basket moves by the drives' shared rule, with its own sensors and letters.
#include "ev/EV_Drive.h"

namespace {

const struct EV_DriveLetters kUpLetters = {'u', 'U', 'j', "UP", "UP Speedy", "UP Start"};
const struct EV_DriveLetters kDownLetters = {'d', 'D', 'k', "DOWN", "DOWN Speedy", "DOWN Start"};

}  // namespace

void Position(struct Position* position) {
    EV_DriveWire({{&position->pNear1st, &position->near1st},
                  {&position->pAt1st, &position->at1st},
                  {&position->pNear2nd, &position->near2nd},
                  {&position->pAt2nd, &position->at2nd},
                  {&position->pfstop, &position->fstop},
                  {&position->pfmove, &position->fmove}});
}

void UpMotor(struct UpMotor* motor) { EV_DriveMotorFiles(&motor->safetyFile, &motor->motorFile); }

void DownMotor(struct DownMotor* motor) { EV_DriveMotorFiles(&motor->safetyFile, &motor->motorFile); }

void WaitPositionChangeLog(struct WaitPositionChangeLog* log) {
    EV_DriveChangeLog(&log->limitFile, log->limit, sizeof log->limit, &log->pLimit, &log->sensor);
}

// Limit.txt positions 0 to 3 are, in order: at the 1st-floor landing, inside
// the 1st-floor zone, inside the 2nd-floor zone, at the 2nd-floor landing.
void OnInitWaitPositionChangeLog(struct WaitPositionChangeLog* log, struct Position* position) {
    int* const values[4] = {position->pAt1st, position->pNear1st, position->pNear2nd, position->pAt2nd};
    EV_DriveRefresh(&log->limitFile, log->limit, &log->pLimit, &log->sensor, 0, values, position->pfmove);
}

void OnWaitUpPositionChangeLog(struct WaitPositionChangeLog* log, struct Position* position) {
    OnInitWaitPositionChangeLog(log, position);
}

void OnWaitDownPositionChangeLog(struct WaitPositionChangeLog* log, struct Position* position) {
    OnInitWaitPositionChangeLog(log, position);
}

void OnUpMotor(struct UpMotor* motor, struct Position* position, char* safety) {
    const struct EV_DriveWay way = {position->pAt1st, position->pNear1st, position->pNear2nd,
                                    position->pAt2nd,  position->pfstop,   position->pfmove};
    EV_DriveDecide(way, &kUpLetters, &motor->safetyFile, &motor->motorFile, safety);
}

void OnDownMotor(struct DownMotor* motor, struct Position* position, char* safety) {
    const struct EV_DriveWay way = {position->pAt2nd, position->pNear2nd, position->pNear1st,
                                    position->pAt1st,  position->pfstop,   position->pfmove};
    EV_DriveDecide(way, &kDownLetters, &motor->safetyFile, &motor->motorFile, safety);
}

// The guard looks at Position as the previous step left it: the step in
// which the basket arrives still writes the stop letter, the steps after it
// touch nothing. The second refresh leaves Position showing the sensors as
// they are after the decision, for the controller to read between steps.
void Up(struct Position* position, struct UpMotor motor, struct WaitPositionChangeLog log, char* safety) {
    if (*position->pAt2nd != 0) return;
    OnWaitUpPositionChangeLog(&log, position);
    OnUpMotor(&motor, position, safety);
    OnWaitUpPositionChangeLog(&log, position);
}

void Down(struct Position* position, struct DownMotor motor, struct WaitPositionChangeLog log, char* safety) {
    if (*position->pAt1st != 0) return;
    OnWaitDownPositionChangeLog(&log, position);
    OnDownMotor(&motor, position, safety);
    OnWaitDownPositionChangeLog(&log, position);
}
