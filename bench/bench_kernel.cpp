// The scheduler pass against the least a pass can do.
//
// The program calls zeku(15000000.0) in a tight loop, and in the Linux build
// the speed of that loop is the pace of kernel time. Here the list holds six
// started tasks of which none is due (the program's idle mix: every period
// far longer than the benchmark), once walked by the kernel's pass and once
// by a bare loop written below that walks the same records and makes the same
// due test inline. The difference is what the kernel's own bookkeeping
// (keeping a pass safe against deletions) costs. Nothing may be allocated per
// pass: every heap allocation of the process is counted around the timed
// loops.
//
// Counters: items_per_second = passes per wall second; kernel_s_per_wall_s =
// kernel seconds per wall second (passes per second / 15,000,000); allocs =
// heap allocations during the timed loop (must be 0); runs = tasks run
// (must be 0: nothing is due). On a shared machine the speed drifts between
// two benchmarks, so BM_KernelOverBare also times both passes in alternate
// blocks within one run and reports kernel_over_bare, the ratio of their
// times (the goal: at most 1.1).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>

#include "bench/bench_dispatch.h"
#include "kernel/Timer.h"
#include "kernel/port/Build.h"

// ---------------------------------------------------------------------------
// Every allocation of the process, counted. glibc's own allocator stays in
// charge (free is not replaced); operator new comes through malloc.

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

static std::atomic<unsigned long> allocationCount{0};

static void counted() { allocationCount.fetch_add(1, std::memory_order_relaxed); }

extern "C" void* malloc(size_t size) {
    counted();
    return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size) {
    counted();
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* block, size_t size) {
    counted();
    return __libc_realloc(block, size);
}

extern "C" void* memalign(size_t alignment, size_t size) {
    counted();
    return __libc_memalign(alignment, size);
}

extern "C" void* aligned_alloc(size_t alignment, size_t size) {
    counted();
    return __libc_memalign(alignment, size);
}

extern "C" int posix_memalign(void** block, size_t alignment, size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    counted();
    void* got = __libc_memalign(alignment, size);
    if (got == nullptr) return ENOMEM;
    *block = got;
    return 0;
}

static unsigned long allocations() { return allocationCount.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------

namespace {

constexpr int kIdleTaskIds[] = {30, 41, 42, 43, 44, 45};

// The six idle tasks, started and due only after INT_MAX ms (about 25 days
// of kernel time, weeks of wall time at any speed this machine reaches).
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
};

// The least a pass can do: step the clock as zeku does, walk the same
// records, note the successor, make the same due test. Only the due test is
// inline; what a due task needs (the marker test, the run) is out of line, as
// it is rare: inlined, it costs every pass a stack frame and registers, and
// GCC then also moves the marker tests ahead of the clock comparison. The
// clock is read again after that call, so that nothing has to be kept across
// it and the walk keeps the clock in a register.
__attribute__((noinline)) void runIfStarted(Thread* task) {
    if (task->lastRun != kNotStarted && task->lastRun != kStopped) {
        task->lastRun = zekuClock;
        Run(task);
    }
}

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

void report(benchmark::State& state, unsigned long allocs, unsigned long runs) {
    state.SetItemsProcessed(state.iterations());
    state.counters["kernel_s_per_wall_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / kPassesPerSecond, benchmark::Counter::kIsRate);
    state.counters["allocs"] = static_cast<double>(allocs);
    state.counters["runs"] = static_cast<double>(runs);
}

void BM_KernelPass(benchmark::State& state) {
    IdleTasks tasks;
    const unsigned long runsBefore = benchRunCalls;
    const unsigned long allocsBefore = allocations();
    for (auto _ : state) {
        zeku(kPassesPerSecond);
    }
    report(state, allocations() - allocsBefore, benchRunCalls - runsBefore);
}
BENCHMARK(BM_KernelPass);

void BM_BareLoop(benchmark::State& state) {
    IdleTasks tasks;
    // A run-time value, as the kernel gets it. (Not DoNotOptimize: with GCC
    // 12 and this library's "+m,r" constraint the store of the value was
    // dropped and the loop divided by whatever lay on the stack.)
    volatile double rateSource = kPassesPerSecond;
    const double rate = rateSource;
    const unsigned long runsBefore = benchRunCalls;
    const unsigned long allocsBefore = allocations();
    for (auto _ : state) {
        barePass(rate);
        benchmark::ClobberMemory();  // the records are memory, as for the kernel
    }
    report(state, allocations() - allocsBefore, benchRunCalls - runsBefore);
}
BENCHMARK(BM_BareLoop);

void BM_KernelOverBare(benchmark::State& state) {
    constexpr int kBlock = 10000;  // passes per block: about 50 us
    IdleTasks tasks;
    volatile double rateSource = kPassesPerSecond;
    const double rate = rateSource;
    using Clock = std::chrono::steady_clock;
    Clock::duration kernelTime{};
    Clock::duration bareTime{};
    const unsigned long runsBefore = benchRunCalls;
    const unsigned long allocsBefore = allocations();
    bool kernelFirst = true;
    for (auto _ : state) {
        for (int turn = 0; turn < 2; ++turn) {
            const auto start = Clock::now();
            if ((turn == 0) == kernelFirst) {
                for (int pass = 0; pass < kBlock; ++pass) zeku(kPassesPerSecond);
                kernelTime += Clock::now() - start;
            } else {
                for (int pass = 0; pass < kBlock; ++pass) {
                    barePass(rate);
                    benchmark::ClobberMemory();
                }
                bareTime += Clock::now() - start;
            }
        }
        kernelFirst = !kernelFirst;
    }
    const unsigned long allocs = allocations() - allocsBefore;  // before the counters: they allocate
    const unsigned long runs = benchRunCalls - runsBefore;
    const double ratio = bareTime.count() > 0 ? static_cast<double>(kernelTime.count()) / bareTime.count() : 0.0;
    state.counters["kernel_over_bare"] = ratio;
    state.counters["allocs"] = static_cast<double>(allocs);
    state.counters["runs"] = static_cast<double>(runs);
}
BENCHMARK(BM_KernelOverBare);

}  // namespace
