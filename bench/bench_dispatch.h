// The benchmarks' idle dispatch (bench_dispatch.cpp).
#ifndef BENCH_BENCH_DISPATCH_H
#define BENCH_BENCH_DISPATCH_H

// How often the kernel has called Run: a benchmark whose tasks must not be
// due reads it to prove that none was.
extern unsigned long benchRunCalls;

#endif
