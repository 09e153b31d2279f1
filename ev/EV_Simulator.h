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

// The faults the plant obeys from its next step on; the record is read at
// every step and must outlive its installation. Null (the default): none.
void EV_SetPlantFaults(const struct EV_PlantFaults* faults);
const struct EV_PlantFaults* EV_GetPlantFaults();

// The plant's period in milliseconds.
constexpr int kSimulatorPeriodMs = 2000;

void EV_Simulator(struct EV_Simulator* simu, Thread* task);
void OnSimulator(struct EV_Simulator* simu, Thread* task);

#endif
