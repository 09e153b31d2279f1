/*
 * Holds one record of the plant faults in force and lends it to the plant simulator by pointer.
 * Each setter checks its argument where it takes a position, letter or factor, then passes its
 * assignment to `change`, which compares the fault before and after, marks the trace, updates the
 * start time and refreshes the hook. Loading the settings and clearing everything go through the
 * same setters, so they leave the same marks.
 */
#include "lab/LabFaults.h"

#include <string>

#include "kernel/Timer.h"
#include "observe/TraceFile.h"

namespace {

struct EV_PlantFaults gFaults = {{0, 0, 0, 0, 0, 0, 0, 0}, false, false, 1};
// One entry per LabFault value; an entry missing here would start at 0, which reads as standing
// since time 0 instead of -1.
double gSince[kLabFaultCount] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

// Expects an index from 0 to kLabFaultCount - 1: anything not matched above falls through to the
// slow plant.
bool standing(int fault) {
    if (fault < 8) return gFaults.stuck[fault] != 0;
    if (fault == kLabHoistStalled) return gFaults.hoistStalled;
    if (fault == kLabDoorStalled) return gFaults.doorStalled;
    return gFaults.slowFactor > 1;
}

// What the trace calls a fault.
std::string nameOf(int fault) {
    if (fault < 8) {
        return "sensor " + std::to_string(fault) + " stuck at " + std::string(1, gFaults.stuck[fault]);
    }
    if (fault == kLabHoistStalled) return "hoist stalled";
    if (fault == kLabDoorStalled) return "door stalled";
    return "plant " + std::to_string(gFaults.slowFactor) + " times as slow";
}

// The plant's hook holds the faults while any stands, else nothing.
void install() {
    bool any = false;
    for (int fault = 0; fault < kLabFaultCount; ++fault) any = any || standing(fault);
    EV_SetPlantFaults(any ? &gFaults : nullptr);
}

// Applies `change` to a fault: a fault that stood is cleared first, one
// that stands afterwards is set, each marked in the trace; a change to the
// same fault (the same letter, the same factor) marks nothing.
template <typename Change>
void change(int fault, Change apply) {
    const bool stood = standing(fault);
    // The name is taken before `apply` runs, because nameOf reads the live record and the old
    // letter or factor is lost afterwards.
    const std::string before = stood ? nameOf(fault) : std::string();
    apply();
    const bool stands = standing(fault);
    const std::string after = stands ? nameOf(fault) : std::string();
    // Going from slow 3 to slow 5 gives two different names, so it marks one cleared and one set
    // at the same time and restarts gSince; setting 3 again keeps the old start time.
    if (before != after) {
        const double now = getClock();
        if (stood) Trace_Mark(("lab: " + before + " cleared").c_str(), now);
        if (stands) Trace_Mark(("lab: " + after + " set").c_str(), now);
        gSince[fault] = stands ? now : -1.0;
    }
    install();
}

}  // namespace

void LabFaults_FromSettings(const struct EV_Settings& settings) {
    for (int position = 0; position < 8; ++position) LabFaults_SetStuck(position, settings.labStuck[position]);
    LabFaults_SetHoistStalled(settings.labStallHoist);
    LabFaults_SetDoorStalled(settings.labStallDoor);
    LabFaults_SetSlow(settings.labSlow);
}

bool LabFaults_SetStuck(int position, char letter) {
    // Letter 0 skips the sensor check, so clearing works at each position.
    if (position < 0 || position > 7 || (letter != 0 && !EV_StuckSensorAllowed(position, letter))) return false;
    change(position, [&] { gFaults.stuck[position] = letter; });
    return true;
}

void LabFaults_SetHoistStalled(bool stalled) {
    change(kLabHoistStalled, [&] { gFaults.hoistStalled = stalled; });
}

void LabFaults_SetDoorStalled(bool stalled) {
    change(kLabDoorStalled, [&] { gFaults.doorStalled = stalled; });
}

bool LabFaults_SetSlow(int factor) {
    if (factor < 1 || factor > kMaxLabSlow) return false;
    change(kLabSlow, [&] { gFaults.slowFactor = factor; });
    return true;
}

void LabFaults_ClearAll() {
    for (int position = 0; position < 8; ++position) LabFaults_SetStuck(position, 0);
    LabFaults_SetHoistStalled(false);
    LabFaults_SetDoorStalled(false);
    LabFaults_SetSlow(1);
}

const struct EV_PlantFaults& LabFaults_Current() { return gFaults; }

std::string LabFaults_Name(int fault) {
    // The range is checked first, since `standing` would index the stuck letters with a negative
    // number.
    if (fault < 0 || fault >= kLabFaultCount || !standing(fault)) return std::string();
    return nameOf(fault);
}

double LabFaults_Since(int fault) { return fault >= 0 && fault < kLabFaultCount ? gSince[fault] : -1.0; }
