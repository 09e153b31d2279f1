// LabControl: the lab's controls as the page sends them, taken on the
// kernel's thread. A control is one line of a lab key in the settings file's
// own form, read by its rules ("lab_stuck = 3n 7y", "lab_stall = door",
// "lab_slow = 3", "lab_hog = 80 every 500 sliced"); lab_stuck, lab_stall and
// lab_hog with nothing after '=' clear what they set, and "lab_slow = 1" is
// the plant at its own pace. A line
// replaces everything its key sets: "lab_stuck = 3n" frees every other
// sensor. The greedy task a control asks for is created, re-set or removed
// at once.
#ifndef LAB_LABCONTROL_H
#define LAB_LABCONTROL_H

#include <string>

#include "config/EV_Settings.h"

// The task id the page's greedy task gets (the program's dispatch runs it).
void LabControl_Start(int hogTaskId);

// Takes one control: true when it is in force; false, with nothing changed
// and the reason in `reason`, for a line the settings file would refuse or
// before LabControl_Start.
bool LabControl_Apply(const std::string& line, std::string* reason);

// The greedy task's setting while one is listed: false when there is none.
bool LabControl_Hog(struct EV_LabHogSetting* setting);

#endif
