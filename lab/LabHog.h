// LabHog: the lab's greedy task. A cooperative task must never wait: while
// one runs, no other can, so whatever it holds the kernel for is added to the
// lateness of every task that falls due meanwhile. The hog shows it on
// purpose: every P ms of kernel time it works M ms of wall time (a busy wait
// on the monotonic clock).
//
// Greedy, it does the M ms in one run. Sliced (the cure), it does the same
// work in slices of at most kLabHogSliceMs, one slice per run, asking to run
// again at once (period 0) until the M ms are done, and then waits for the
// next period; the other tasks run between its slices.
//
// The period counts from the start of a period's work, in both forms. On the
// wall clock (kernel_clock = wall) the other tasks' lateness shows the work;
// on the clock that counts passes the kernel clock stands still while the
// hog works, so it shows only in wall time.
#ifndef LAB_LABHOG_H
#define LAB_LABHOG_H

#include "config/EV_Settings.h"
#include "kernel/Timer.h"

// The longest run of the sliced form, in milliseconds of wall time.
constexpr double kLabHogSliceMs = 1.0;

// One hog: its setting and where its sliced work stands.
struct LabHog {
    struct EV_LabHogSetting setting;
    double workDoneMs;   // sliced: wall milliseconds of the current period's work done
    double periodStart;  // kernel seconds at which the current period's work began
};

// The program's hog, the one its dispatch runs.
extern struct LabHog labHog;

// The kernel's Init: the first period's work one period after creation.
void LabHog_Init(struct LabHog* hog, Thread* task);
// The kernel's Run: the whole work (greedy) or one slice of it (sliced).
void LabHog_Run(struct LabHog* hog, Thread* task);

// Switches the hog on: task `taskId` working by `setting` on `hog`, created
// when none is listed (the dispatch's Init then calls LabHog_Init on `hog`);
// one already listed takes the setting and starts a fresh period. A setting
// with no work removes the task instead. The task, or null when there is
// none (no work, or memory ran out).
Thread* LabHog_Create(struct LabHog* hog, int taskId, const struct EV_LabHogSetting& setting);
// Switches the hog off: deletes task `taskId` when it is listed.
void LabHog_Remove(int taskId);

#endif
