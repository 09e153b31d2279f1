// The benchmarks' dispatch (bench_dispatch.cpp): idle unless a benchmark
// gives the tasks a behaviour for a while.
#ifndef BENCH_BENCH_DISPATCH_H
#define BENCH_BENCH_DISPATCH_H

#include "kernel/Timer.h"

// How often the kernel has called Run: a benchmark whose tasks must not be
// due reads it to prove that none was.
extern unsigned long benchRunCalls;

// A behaviour for Init and Run (null: nothing). A benchmark that sets them
// resets them to null before it ends.
extern void (*benchInit)(Thread* task);
extern void (*benchRun)(Thread* task);

#endif
