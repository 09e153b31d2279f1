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

void EV_Simulator(struct EV_Simulator* simu, Thread* task);
void OnSimulator(struct EV_Simulator* simu, Thread* task);

#endif
