// The benchmarks' dispatch: every task is idle. The kernel calls these three
// for every task it creates, runs and deletes; here they do nothing but count
// the runs, so a benchmark measures the kernel (or the module it drives
// itself) alone.
#include "bench/bench_dispatch.h"

#include "kernel/Timer.h"

unsigned long benchRunCalls = 0;

void Init(Thread*) {}
void Run(Thread*) { ++benchRunCalls; }
void Destroy(Thread*) {}
