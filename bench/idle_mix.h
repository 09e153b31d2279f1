// The program's idle mix and the least a pass over it can do, shared by the
// timed benchmarks (bench_kernel.cpp) and the instruction count
// (pass_cost.cpp).
#ifndef BENCH_IDLE_MIX_H
#define BENCH_IDLE_MIX_H

#include <climits>

#include "app/TaskIds.h"
#include "kernel/Timer.h"

namespace benchmix {

// The elevator's tasks and the idle task: six started tasks, due only after
// INT_MAX ms (about 25 days of kernel time, weeks of wall time at any speed
// this machine reaches).
constexpr int kIdleTaskIds[] = {kIdle, kInputTask, kControllerTask, kPulsTask, kSimulatorTask, kLogTask};

class IdleTasks {
public:
    IdleTasks() {
        initZEKU();
        for (int id : kIdleTaskIds) {
            Thread* task = new_Thread(id);
            if (task != nullptr) nextRun(task, INT_MAX);
        }
    }
    ~IdleTasks() {
        while (Thread_checkAllDelete() != 0) delete_(zekuThreadFirst.next);
    }
    IdleTasks(const IdleTasks&) = delete;
    IdleTasks& operator=(const IdleTasks&) = delete;
};

// What a due task needs (the marker test, the run) is out of line, as it is
// rare: inlined, it costs every pass a stack frame and registers, and GCC
// then also moves the marker tests ahead of the clock comparison.
__attribute__((noinline)) inline void runIfStarted(Thread* task) {
    if (task->lastRun != kNotStarted && task->lastRun != kStopped) {
        task->lastRun = zekuClock;
        Run(task);
    }
}

// The least a pass can do: step the clock as zeku does, walk the same
// records, make the same due test inline. The clock is read again after a
// run, so that nothing has to be kept across the call and the walk keeps the
// clock in a register.
inline void barePass(double rate) {
    zekuClock = zekuClock + 1.0 / rate;
    double now = zekuClock;
    Thread* task = zekuThreadFirst.next;
    while (task->next != nullptr) {
        Thread* const next = task->next;
        if (now >= task->lastRun + task->period) {
            runIfStarted(task);
            now = zekuClock;
        }
        task = next;
    }
}

}  // namespace benchmix

#endif
