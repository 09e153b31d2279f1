// LabFaults: the faults of the plant a teacher switches on to break the
// elevator on purpose, all off unless asked for: a Limit.txt letter stuck at
// 'y' or 'n', the hoist or the door stalled, a slow plant. They are taken
// from the settings at start (lab_stuck, lab_stall, lab_slow) and may be set
// and cleared one by one later (a page control). The faults in force are
// installed into the plant simulator's hook (EV_SetPlantFaults): with none
// standing the hook is empty and the plant steps as without the lab. Each
// fault set or cleared is marked in the trace with the kernel time, and the
// kernel time since which each stands is kept.
#ifndef LAB_LABFAULTS_H
#define LAB_LABFAULTS_H

#include <string>

#include "config/EV_Settings.h"
#include "ev/EV_Simulator.h"

// The faults one by one: the eight sensors (Limit.txt positions 0 to 7),
// then the hoist's stall, the door's, and the slow plant.
enum LabFault {
    kLabHoistStalled = 8,
    kLabDoorStalled = 9,
    kLabSlow = 10,
    kLabFaultCount = 11,
};

// The faults of the settings, installed in place of those in force (the
// ones that change are marked in the trace as set or cleared).
void LabFaults_FromSettings(const struct EV_Settings& settings);

// A sensor stuck at 'y' or 'n'; 0 clears it. A position outside 0 to 7,
// another letter, or a fault the plant never forces (the door-closed sensor
// at 'y', ev/EV_Simulator.h) changes nothing: false.
bool LabFaults_SetStuck(int position, char letter);
void LabFaults_SetHoistStalled(bool stalled);
void LabFaults_SetDoorStalled(bool stalled);
// The factor of the plant's period, 1 (cleared) to 10; false, and nothing
// changed, outside that.
bool LabFaults_SetSlow(int factor);
// Every fault cleared.
void LabFaults_ClearAll();

// The faults in force (all clear: no stuck letter, nothing stalled, factor 1).
const struct EV_PlantFaults& LabFaults_Current();
// The kernel time since which a fault stands; -1 when it does not.
double LabFaults_Since(int fault);
// What the trace and the page call a fault that stands ("sensor 3 stuck at
// n", "hoist stalled"); empty when it does not stand.
std::string LabFaults_Name(int fault);

#endif
