// LabHog: the greedy lab task and its sliced form.
#include "lab/LabHog.h"

#include <algorithm>
#include <chrono>

struct LabHog labHog;

namespace {

// Works `ms` milliseconds of wall time without letting go of the kernel.
void busyFor(double ms) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
    while (Clock::now() < until) {
    }
}

// The next period's work is due one period after the start of this one's.
void waitForNextPeriod(struct LabHog* hog, Thread* task) {
    nextRun(task, hog->setting.periodMs);
    task->lastRun = hog->periodStart;
}

void startPeriod(struct LabHog* hog) {
    hog->workDoneMs = 0.0;
    hog->periodStart = getClock();
}

}  // namespace

void LabHog_Init(struct LabHog* hog, Thread* task) {
    startPeriod(hog);
    nextRun(task, hog->setting.periodMs);
}

void LabHog_Run(struct LabHog* hog, Thread* task) {
    const struct EV_LabHogSetting& setting = hog->setting;
    if (!setting.sliced) {
        startPeriod(hog);
        waitForNextPeriod(hog, task);
        busyFor(setting.workMs);
        return;
    }
    if (hog->workDoneMs <= 0.0) startPeriod(hog);
    const double slice = std::min(kLabHogSliceMs, setting.workMs - hog->workDoneMs);
    busyFor(slice);
    hog->workDoneMs += slice;
    if (hog->workDoneMs < setting.workMs) {
        nextRun(task, 0);
        return;
    }
    waitForNextPeriod(hog, task);
    hog->workDoneMs = 0.0;
}

Thread* LabHog_Create(struct LabHog* hog, int taskId, const struct EV_LabHogSetting& setting) {
    if (setting.workMs <= 0) {
        LabHog_Remove(taskId);
        return nullptr;
    }
    hog->setting = setting;
    Thread* task = Thread_getThread(taskId);
    if (task == nullptr) return new_Thread(taskId);
    LabHog_Init(hog, task);
    return task;
}

void LabHog_Remove(int taskId) {
    Thread* task = Thread_getThread(taskId);
    if (task != nullptr) delete_(task);
}
