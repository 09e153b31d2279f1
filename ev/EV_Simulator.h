// EV_Simulator: task 44, the plant. Every 2000 ms it applies the motor
// letter of Motor.txt to the eight sensor letters of Limit.txt (one position
// at most per step), writes them back and redraws the elevator. While
// Safety.txt holds 's' the plant stands frozen; 'q' in Command.txt ends it.
#ifndef EV_EV_SIMULATOR_H
#define EV_EV_SIMULATOR_H

#include "ev/EV_File.h"
#include "ev/EV_Time.h"
#include "kernel/Timer.h"

// Each p* field is a companion pointer: it points at the field of the same
// name in this record (pLimit at limit's first letter), set when the record
// is made ready; the steps read and write that field through it.
struct EV_Simulator {
    char motor;
    char* pMotor;
    char safety;
    char* pSafety;
    char command;
    char* pCommand;
    char limit[9];        // the simulated plant: eight sensor letters
    char* pLimit;
    struct EV_Time timer;
    struct EV_File safetyFile;
    struct EV_File commandFile;
    struct EV_File motorFile;
    struct EV_File limitFile;
};

// Faults of the plant, for a teacher to break the elevator on purpose. Each
// stuck letter is 0 (none), 'y' or 'n': Limit.txt shows that letter at that
// position whatever the plant does. A stalled drive stays where it is while
// one of its motor letters stands. slowFactor (1 to 10) multiplies the
// plant's period of 2000 ms.
struct EV_PlantFaults {
    char stuck[8];
    bool hoistStalled;
    bool doorStalled;
    int slowFactor;
};

// Limit.txt's door-closed sensor. Stuck at 'y' it would tell the
// controller that the door is closed while it stands open, and the
// controller would then drive the basket with the door open: no fault may
// defeat the door interlock, so that one is never forced.
constexpr int kDoorClosedSensor = 4;
// Whether a sensor may be stuck at `letter` ('y' or 'n'): any of the eight
// at either letter, but the door-closed sensor at 'y'.
// (Inline: the settings check it too, without the plant.)
inline bool EV_StuckSensorAllowed(int position, char letter) {
    if (position < 0 || position > 7 || (letter != 'y' && letter != 'n')) return false;
    return !(position == kDoorClosedSensor && letter == 'y');
}

// The faults the plant obeys from its next step on; the record is read at
// every step and must outlive its installation. Null (the default): none.
void EV_SetPlantFaults(const struct EV_PlantFaults* faults);
const struct EV_PlantFaults* EV_GetPlantFaults();

// The plant's own letters for `limit` as Limit.txt holds them: at each
// position that a stuck sensor forced at the last step, the letter the plant
// truly has there; elsewhere the letter given. Observers that must judge
// what the basket and the door truly do (the door interlock under a fault)
// look through it.
void EV_PlantOwnLetters(const char* limit, char own[9]);

// The plant's period in milliseconds.
constexpr int kSimulatorPeriodMs = 2000;

void EV_Simulator(struct EV_Simulator* simu, Thread* task);
void OnSimulator(struct EV_Simulator* simu, Thread* task);

#endif
