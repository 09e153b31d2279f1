// Instructions per scheduler pass, the kernel's against the least a pass can
// do, counted by callgrind (bench/pass-cost.sh runs this under it and prints
// the figures). The kernel's pass is called as the program's main loop calls
// it: zeku(15000000.0) in the kernel's own translation unit, from here; the
// bare loop is written out inline in this loop. Both walk the same six idle
// records, none of them due. Each loop is counted alone: the counters are
// zeroed before it and dumped after it.
//
// Run outside callgrind it only says how to run it.
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>

#include "bench/bench_dispatch.h"
#include "bench/idle_mix.h"
#include "kernel/Timer.h"
#include "app/Build.h"

int main(int argc, char** argv) {
    const long passes = argc > 1 ? std::atol(argv[1]) : 1000000;
    if (!RUNNING_ON_VALGRIND) {
        std::fprintf(stderr, "run me under callgrind: bench/pass-cost.sh %s\n", argv[0]);
        return 2;
    }
    benchmix::IdleTasks tasks;
    // A run-time rate, as the kernel gets it from its caller.
    volatile double rateSource = kPassesPerSecond;
    const double rate = rateSource;

    CALLGRIND_ZERO_STATS;
    for (long pass = 0; pass < passes; ++pass) zeku(kPassesPerSecond);
    CALLGRIND_DUMP_STATS_AT("kernel");
    for (long pass = 0; pass < passes; ++pass) {
        benchmix::barePass(rate);
        __asm__ volatile("" ::: "memory");  // the records are memory, as for the kernel
    }
    CALLGRIND_DUMP_STATS_AT("bare");

    // Nothing may have been due.
    std::printf("passes %ld runs %lu\n", passes, benchRunCalls);
    return benchRunCalls == 0 ? 0 : 1;
}
