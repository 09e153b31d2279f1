// EV_OpenClose: the door drive, the hoist drive's twin. The controller calls
// Open or Close once per step for as long as it wants the door to move; each
// call reads the four door sensors of Limit.txt and writes the motor letter
// the door needs now, at most once per sensor state: a slow start off the end
// position, slow near an end, fast in between, stop at the end. With the
// Safety letter 'Y' it re-sends its slow start letter and acknowledges 'r'.
#ifndef EV_EV_OPENCLOSE_H
#define EV_EV_OPENCLOSE_H

#include "ev/EV_File.h"

// The door sensors (1 = active) and the drive's two flags. Each p* field
// points at the field of the same name (pfstop at fstop), set by Door(); the
// drive reads and writes the values through them.
struct Door {
    int nearClosed;  // Limit.txt position 5: inside the near-closed zone
    int closed;      // position 4: closed
    int nearOpen;    // position 6: inside the near-open zone
    int opened;      // position 7: open
    int* pNearClosed;
    int* pClosed;
    int* pNearOpen;
    int* pOpened;
    int fstop;       // 1 once the stop letter went out for this end position
    int* pfstop;
    int fmove;       // 1 once a motion letter went out for this sensor state
    int* pfmove;
};

struct OpenMotor {
    struct EV_File safetyFile;
    struct EV_File motorFile;
};

struct CloseMotor {
    struct EV_File safetyFile;
    struct EV_File motorFile;
};

// The door's reading of Limit.txt (all eight letters; it uses 4 to 7);
// pLimit points at limit's first letter.
struct WaitDoorChangeLog {
    struct EV_File limitFile;
    char limit[9];
    char* pLimit;
    int sensor;
};

// Each record's initialiser, named after its record: Door() aims the
// companions and sets every value 0; the others make their file slots ready.
void Door(struct Door* door);
void OpenMotor(struct OpenMotor* motor);
void CloseMotor(struct CloseMotor* motor);
void WaitDoorChangeLog(struct WaitDoorChangeLog* log);

// Sensor refresh: read Limit.txt and feed positions 4 to 7 through
// Checkfmove. One procedure under three names (start, open, close): the two
// last call the first.
void OnInitWaitDoorChangeLog(struct WaitDoorChangeLog* log, struct Door* door);
void OnWaitOpenDoorChangeLog(struct WaitDoorChangeLog* log, struct Door* door);
void OnWaitCloseDoorChangeLog(struct WaitDoorChangeLog* log, struct Door* door);

void OnOpenMotor(struct OpenMotor* motor, struct Door* door, char* safety);
void OnCloseMotor(struct CloseMotor* motor, struct Door* door, char* safety);

// One step of the door: Open towards open, Close towards closed; each does
// nothing once the door stands at that end. Records by value as in the
// hoist drive.
void Open(struct Door* door, struct OpenMotor motor, struct WaitDoorChangeLog log, char* safety);
void Close(struct Door* door, struct CloseMotor motor, struct WaitDoorChangeLog log, char* safety);

#endif
