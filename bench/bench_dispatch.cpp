// The benchmarks' dispatch: every task is idle unless a benchmark has set a
// behaviour. The kernel calls these three for every task it creates, runs
// and deletes; here they count the runs, so a benchmark measures the kernel
// (or the module it drives itself) alone.
#include "bench/bench_dispatch.h"

unsigned long benchRunCalls = 0;
void (*benchInit)(Thread* task) = nullptr;
void (*benchRun)(Thread* task) = nullptr;

void Init(Thread* task) {
    if (benchInit != nullptr) benchInit(task);
}
void Run(Thread* task) {
    ++benchRunCalls;
    if (benchRun != nullptr) benchRun(task);
}
void Destroy(Thread*) {}
