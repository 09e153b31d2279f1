// EV_Drive: the rule the hoist drive (EV_UpDown) and the door drive
// (EV_OpenClose) share. The basket and the door move alike: off the end they
// stand at, out of that end's near zone, into the far zone, onto the far end.
// A drive direction names its four sensor values in that order of travel,
// its two flags, and its three motion letters with their traces; the drives
// keep their own records, names and letters and decide and refresh through
// these two procedures. Nothing here knows a basket or a door.
#ifndef EV_EV_DRIVE_H
#define EV_EV_DRIVE_H

#include <cstddef>

#include "ev/EV_File.h"

struct EV_DriveWay {
    int* atFrom;     // standing at the end the travel starts from
    int* nearFrom;   // inside that end's near zone
    int* nearTo;     // inside the far end's near zone
    int* atTo;       // at the far end: the travel is over
    int* fstop;
    int* fmove;
};

struct EV_DriveLetters {
    char slow;             // inside a near zone
    char fast;             // between the zones
    char start;            // off the end; also the resume letter
    const char* slowTrace;
    const char* fastTrace;
    const char* startTrace;
};

// A companion pointer of a drive's record (the p* fields) and the value it
// stands for.
struct EV_DriveCompanion {
    int** pointer;
    int* value;
};

// A drive record's wiring: each companion aimed at its value and the value
// set to 0 (the four sensors, then fstop and fmove).
void EV_DriveWire(const struct EV_DriveCompanion (&companions)[6]);

// A motor record's two files (Safety.txt and Motor.txt), made ready.
void EV_DriveMotorFiles(struct EV_File* safetyFile, struct EV_File* motorFile);

// A change log's Limit.txt reader made ready: *pLimit aimed at `limit` (the
// record's own buffer of `size` letters), nothing read yet (every letter
// '\0', so no sensor is active) and the scratch sensor value 0.
void EV_DriveChangeLog(struct EV_File* limitFile, char* limit, size_t size, char** pLimit, int* sensor);

// One decision: at most one motion letter per sensor state (fmove), one stop
// letter per arrival (fstop), and the resume acknowledgement ('Y' -> 'r').
void EV_DriveDecide(struct EV_DriveWay way, const struct EV_DriveLetters* letters, struct EV_File* safetyFile,
                    struct EV_File* motorFile, char* safety);

// One sensor refresh: aims *pLimit at `limit` (the record's own buffer),
// reads Limit.txt into it and feeds the four letters from `firstPosition` on
// through Checkfmove into `values` (in Limit.txt order).
void EV_DriveRefresh(struct EV_File* limitFile, char* limit, char** pLimit, int* sensor, int firstPosition,
                     int* const values[4], int* fmove);

#endif
