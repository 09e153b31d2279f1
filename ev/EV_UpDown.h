// EV_UpDown: the hoist drive. It knows nothing of commands: the controller
// calls Up or Down once per step for as long as it wants the basket to
// travel, and each call reads the four hoist sensors of Limit.txt, decides
// which motor letter the hoist needs now and writes it to Motor.txt, at most
// once per sensor state: a slow start off the landing, slow inside a floor
// zone, fast between the zones, stop at the landing. After an emergency stop
// it also completes the resume: with the Safety letter 'Y' it sends its slow
// start letter again and acknowledges with 'r'.
#ifndef EV_EV_UPDOWN_H
#define EV_EV_UPDOWN_H

#include "ev/EV_File.h"

// The hoist sensors (1 = active) and the drive's two flags. Each p* field
// points at the field of the same name (pfstop at fstop), set by Position();
// the drive reads and writes the values through them.
struct Position {
    int near1st;   // Limit.txt position 1: inside the 1st-floor zone
    int at1st;     // position 0: at the 1st-floor landing
    int near2nd;   // position 2: inside the 2nd-floor zone
    int at2nd;     // position 3: at the 2nd-floor landing
    int* pNear1st;
    int* pAt1st;
    int* pNear2nd;
    int* pAt2nd;
    int fstop;     // 1 once the stop letter went out for this arrival
    int* pfstop;
    int fmove;     // 1 once a motion letter went out for this sensor state
    int* pfmove;
};

struct UpMotor {
    struct EV_File safetyFile;
    struct EV_File motorFile;
};

struct DownMotor {
    struct EV_File safetyFile;
    struct EV_File motorFile;
};

// The hoist's reading of Limit.txt; pLimit points at limit's first letter.
struct WaitPositionChangeLog {
    struct EV_File limitFile;
    char limit[9];
    char* pLimit;
    int sensor;    // scratch: the 0/1 value being compared
};

// Each record's initialiser, named after its record: the companions aimed,
// every value 0, the file slots ready.
void Position(struct Position* position);
void UpMotor(struct UpMotor* motor);
void DownMotor(struct DownMotor* motor);
void WaitPositionChangeLog(struct WaitPositionChangeLog* log);

// Sensor refresh: read Limit.txt and feed positions 0 to 3 through
// Checkfmove. One procedure under three names (start, up, down): the two
// last call the first.
void OnInitWaitPositionChangeLog(struct WaitPositionChangeLog* log, struct Position* position);
void OnWaitUpPositionChangeLog(struct WaitPositionChangeLog* log, struct Position* position);
void OnWaitDownPositionChangeLog(struct WaitPositionChangeLog* log, struct Position* position);

void OnUpMotor(struct UpMotor* motor, struct Position* position, char* safety);
void OnDownMotor(struct DownMotor* motor, struct Position* position, char* safety);

// One step of travel: Up towards the 2nd floor, Down towards the 1st; each
// does nothing once the basket stands at that landing. The motor and change-log records come by value: the
// step works on copies, so what they read and the slots they fill stay out
// of the caller's records, while Position and the Safety letter change in
// place.
void Up(struct Position* position, struct UpMotor motor, struct WaitPositionChangeLog log, char* safety);
void Down(struct Position* position, struct DownMotor motor, struct WaitPositionChangeLog log, char* safety);

#endif
