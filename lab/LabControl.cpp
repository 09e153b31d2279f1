/*
 * Applies a line of text to the lab's faults or its hog task while the program runs.
 * LabControl_Start must first supply a non-negative task id; until then LabControl_Apply and
 * LabControl_Hog return false. Each accepted line changes only the part its key names.
 */
#include "lab/LabControl.h"

#include "config/EV_Settings.h"
#include "kernel/Timer.h"
#include "lab/LabFaults.h"
#include "lab/LabHog.h"
#include "observe/TraceFile.h"

namespace {

int gHogTaskId = -1;

std::string hogText(const struct EV_LabHogSetting& hog) {
    return std::to_string(hog.workMs) + " every " + std::to_string(hog.periodMs) + (hog.sliced ? " sliced" : "");
}

void applyHog(const struct EV_LabHogSetting& hog) {
    const bool listed = Thread_getThread(gHogTaskId) != nullptr;
    // Work of zero or less means removal; with no hog listed it returns without writing a trace
    // mark.
    if (hog.workMs <= 0) {
        if (!listed) return;
        LabHog_Remove(gHogTaskId);
        Trace_Mark("lab: hog removed", getClock());
        return;
    }
    if (LabHog_Create(&labHog, gHogTaskId, hog) != nullptr) {
        Trace_Mark(("lab: hog " + hogText(hog) + " set").c_str(), getClock());
    }
}

}  // namespace

void LabControl_Start(int hogTaskId) { gHogTaskId = hogTaskId; }

bool LabControl_Apply(const std::string& line, std::string* reason) {
    if (gHogTaskId < 0) {
        *reason = "the lab's controls are not on";
        return false;
    }
    struct EV_Settings parsed;
    std::string problem;
    const std::string key = EV_ParseLabLine(line, &parsed, &problem);
    // An empty key means the line was refused, before any fault or the hog has been touched.
    if (key.empty()) {
        *reason = problem;
        return false;
    }
    if (key == "lab_stuck") {
        // All eight positions are overwritten, so a new line replaces the previous set instead of
        // adding to it.
        for (int position = 0; position < 8; ++position) LabFaults_SetStuck(position, parsed.labStuck[position]);
    } else if (key == "lab_stall") {
        LabFaults_SetHoistStalled(parsed.labStallHoist);
        LabFaults_SetDoorStalled(parsed.labStallDoor);
    } else if (key == "lab_slow") {
        LabFaults_SetSlow(parsed.labSlow);
    } else {
        applyHog(parsed.labHog);
    }
    return true;
}

bool LabControl_Hog(struct EV_LabHogSetting* setting) {
    // When false is returned, *setting is left unwritten.
    if (gHogTaskId < 0 || Thread_getThread(gHogTaskId) == nullptr) return false;
    *setting = labHog.setting;
    return true;
}
