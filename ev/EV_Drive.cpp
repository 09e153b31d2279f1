#include "ev/EV_Drive.h"

#include "ev/EV_Time.h"
#include "kernel/Panel.h"

namespace {

// The resume after an emergency stop is complete once a drive has seen 'Y':
// it answers 'r' in the caller's letter and in Safety.txt. A failed write is
// not looked at: the caller's letter is 'r' all the same.
void acknowledgeResume(struct EV_File* safetyFile, char* safety) {
    *safety = 'r';
    Write(safetyFile, "Safety.txt", 'r');
}

// The three moving rows that end the step once a letter went out.
void moveOnce(struct EV_DriveWay way, char letter, const char* trace, char resumeLetter, struct EV_File* safetyFile,
              struct EV_File* motorFile, char* safety) {
    *way.fstop = 0;
    if (*way.fmove == 0) {
        *way.fmove = 1;
        Motor_Write(motorFile, letter);
        PrintF(1, trace);
        return;
    }
    if (*safety == 'Y') {
        Motor_Write(motorFile, resumeLetter);
        acknowledgeResume(safetyFile, safety);
    }
}

}  // namespace

void EV_DriveWire(const struct EV_DriveCompanion (&companions)[6]) {
    for (const struct EV_DriveCompanion& companion : companions) {
        *companion.pointer = companion.value;
        **companion.pointer = 0;
    }
}

void EV_DriveMotorFiles(struct EV_File* safetyFile, struct EV_File* motorFile) {
    EV_File(safetyFile);
    EV_File(motorFile);
}

void EV_DriveChangeLog(struct EV_File* limitFile, char* limit, size_t size, char** pLimit, int* sensor) {
    EV_File(limitFile);
    *pLimit = limit;
    for (size_t i = 0; i < size; ++i) (*pLimit)[i] = '\0';
    *sensor = 0;
}

void EV_DriveDecide(struct EV_DriveWay way, const struct EV_DriveLetters* letters, struct EV_File* safetyFile,
                    struct EV_File* motorFile, char* safety) {
    if (*way.atTo == 1) {
        if (*way.fstop == 0) {
            *way.fstop = 1;
            Motor_Write(motorFile, 's');
            PrintF(1, "STOP");
        }
        if (*safety == 'Y') acknowledgeResume(safetyFile, safety);
    } else if (*way.nearTo == 1) {
        moveOnce(way, letters->slow, letters->slowTrace, letters->start, safetyFile, motorFile, safety);
    } else if (*way.nearFrom == 0) {
        moveOnce(way, letters->fast, letters->fastTrace, letters->start, safetyFile, motorFile, safety);
    } else if (*way.atFrom == 1) {
        // Standing at the end: the start letter does not end the step, so a
        // resume seen here is acknowledged at once.
        *way.fstop = 0;
        if (*way.fmove == 0) {
            *way.fmove = 1;
            Motor_Write(motorFile, letters->start);
            PrintF(1, letters->startTrace);
        }
        if (*safety == 'Y') acknowledgeResume(safetyFile, safety);
    } else {
        moveOnce(way, letters->slow, letters->slowTrace, letters->start, safetyFile, motorFile, safety);
    }
}

void EV_DriveRefresh(struct EV_File* limitFile, char* limit, char** pLimit, int* sensor, int firstPosition,
                     int* const values[4], int* fmove) {
    *pLimit = limit;
    Limit_Read(limitFile, *pLimit);
    for (int i = 0; i < 4; ++i) {
        *sensor = (*pLimit)[firstPosition + i] == 'y' ? 1 : 0;
        Checkfmove(values[i], fmove, *sensor);
    }
}
