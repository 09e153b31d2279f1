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
#include <cstddef>

#include "bench/bench_dispatch.h"
#include "bench/idle_mix.h"
#include "kernel/Timer.h"
#include "app/Build.h"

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

using benchmix::barePass;
using benchmix::IdleTasks;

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

// ---------------------------------------------------------------------------
// The elevator phase on the wall clock, with the idle kernel.
//
// The real elevator tasks (input, controller, pulse output, plant; the
// logger needs a database and has a benchmark of its own, BM_LogStep) run
// in a scratch folder for ten seconds of wall time, dispatched as the
// program dispatches them, under the program's loop on the wall clock:
// sleep while nothing is due, then a pass. A command 'u' stands in
// Command.txt at the start, so the basket travels during the measurement.
// Standard output (the drawing) goes to /dev/null, standard input comes from
// it (no key).
//
// Counters: cpu_percent = processor time (user and system) per wall time, in
// percent of one core (the goal: at most 2); late_p50_ms, late_p99_ms,
// late_max_ms = how long after its due moment each task run started (the
// goal: p99 at most 1 ms; BM_WakeUpLateness shows what the machine itself
// allows); runs = task runs; passes = scheduler passes (fewer than the runs:
// tasks due together share a pass).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "app/ElevatorTasks.h"
#include "ev/EV_Controller.h"
#include "ev/EV_File.h"
#include "ev/EV_Input.h"
#include "ev/EV_Puls.h"
#include "config/EV_Settings.h"
#include "ev/EV_Simulator.h"
#include "kernel/port/Port.h"
#include "observe/TraceFile.h"

namespace {

struct ElevatorPhase {
    struct EV_Input input;
    struct EV_Controller controller;
    struct EV_Puls puls;
    struct EV_Simulator simulator;
    std::map<const Thread*, double> dueAt;  // kernel seconds
    std::vector<double> lateness;           // ms
    std::vector<double> startMs;            // when each of those runs started, wall ms
};
ElevatorPhase* phase = nullptr;

void noteDue(Thread* task) { phase->dueAt[task] = task->lastRun + task->period; }

// The elevator's tasks as the program's table has them, on the phase's
// records, with each run's lateness noted.
ElevatorRecords records() { return {&phase->input, &phase->controller, &phase->puls, &phase->simulator}; }

void elevatorInit(Thread* task) {
    if (ElevatorTask_Init(records(), task)) noteDue(task);
}

void elevatorRun(Thread* task) {
    const double now = Port_MillisecondsSinceStart();
    const auto due = phase->dueAt.find(task);
    if (due != phase->dueAt.end()) {
        phase->lateness.push_back(now - zekuWallMillisecondsAt(due->second));
        phase->startMs.push_back(now);
    }
    if (ElevatorTask_Run(records(), task)) noteDue(task);
}

double processorSeconds() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void writeFile(const char* name, const char* text) {
    FILE* file = std::fopen(name, "w");
    if (file == nullptr) return;
    std::fputs(text, file);
    std::fclose(file);
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

// Runs the body in a scratch folder with standard input and output on
// /dev/null; everything is put back afterwards.
template <typename Body>
bool inScratchFolder(Body body) {
    char folder[] = "/tmp/ev_bench_phase.XXXXXX";
    if (mkdtemp(folder) == nullptr) return false;
    const std::string previous = [] {
        char here[4096];
        return std::string(getcwd(here, sizeof here) != nullptr ? here : "/");
    }();
    if (chdir(folder) != 0) return false;
    std::fflush(stdout);
    const int savedOut = dup(STDOUT_FILENO);
    const int savedIn = dup(STDIN_FILENO);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDIN_FILENO);
    close(null);

    body();

    std::fflush(stdout);
    clearerr(stdin);
    dup2(savedOut, STDOUT_FILENO);
    dup2(savedIn, STDIN_FILENO);
    close(savedOut);
    close(savedIn);
    const bool back = chdir(previous.c_str()) == 0;
    for (const char* name : kSignalFileNames) {
        unlink((std::string(folder) + "/" + name).c_str());
    }
    rmdir(folder);
    return back;
}

// The signal files at the 1st floor with an UP waiting, the wall clock at
// speed 1 and the elevator's dispatch, for a phase in the scratch folder.
void prepareElevatorPhase() {
    writeFile("Safety.txt", "r");
    writeFile("Limit.txt", "yynnyynn");
    writeFile("Command.txt", "u");
    writeFile("PermitCommand.txt", "N");
    writeFile("PermitTurnOpen.txt", "o");
    writeFile("Motor.txt", "s");
    zekuSetWallClock(zekuPlatformWallClock());
    zekuSetSpeed(1.0);
    benchInit = elevatorInit;
    benchRun = elevatorRun;
    initZEKU();
    // The clock at now, as inside the program's pass that creates the
    // tasks: a second run in one process would otherwise start its tasks at
    // kernel time 0, seconds in the past.
    zeku();
}

// The dispatch taken away and every task removed.
void endElevatorPhase() {
    benchInit = nullptr;
    benchRun = nullptr;
    while (Thread_checkAllDelete() != 0) delete_(zekuThreadFirst.next);
}

// traced: with the trace written as the program writes it (trace = FILE in
// the scratch folder, flushed before every sleep), for what the recording
// costs the tasks' lateness; trace_bytes_per_min is the file's size per
// minute of the phase.
void elevatorPhase(benchmark::State& state, bool traced) {
    constexpr double kWallSeconds = 10.0;
    ElevatorPhase elevator;
    phase = &elevator;
    double wallMs = 0.0;
    double cpuSeconds = 0.0;
    long passes = 0;
    double traceBytes = 0.0;
    for (auto _ : state) {
        const bool ok = inScratchFolder([&] {
            prepareElevatorPhase();
            if (traced && Trace_Open("trace.json", kDefaultTraceLimitBytes) != 0) state.SkipWithError("no trace file");
            for (const ElevatorTask& row : kElevatorTasks) new_Thread(row.id);

            const double cpuStart = processorSeconds();
            const double start = Port_MillisecondsSinceStart();
            while (Port_MillisecondsSinceStart() - start < kWallSeconds * 1000.0) {
                if (traced) Trace_Flush();
                zekuIdle();
                zeku();
                ++passes;
            }
            wallMs = Port_MillisecondsSinceStart() - start;
            cpuSeconds = processorSeconds() - cpuStart;

            endElevatorPhase();
            if (traced) {
                Trace_Close();
                struct stat status;
                if (stat("trace.json", &status) == 0) traceBytes = static_cast<double>(status.st_size);
                unlink("trace.json");
            }
        });
        if (!ok) state.SkipWithError("no scratch folder");
    }
    phase = nullptr;
    state.counters["cpu_percent"] = wallMs > 0 ? 100.0 * cpuSeconds * 1000.0 / wallMs : 0.0;
    state.counters["late_p50_ms"] = percentile(elevator.lateness, 0.50);
    state.counters["late_p99_ms"] = percentile(elevator.lateness, 0.99);
    state.counters["late_max_ms"] = percentile(elevator.lateness, 1.0);
    state.counters["runs"] = static_cast<double>(elevator.lateness.size());
    state.counters["passes"] = static_cast<double>(passes);
    if (traced) state.counters["trace_bytes_per_min"] = wallMs > 0 ? traceBytes * 60000.0 / wallMs : 0.0;
}

void BM_ElevatorPhaseOnTheWallClock(benchmark::State& state) { elevatorPhase(state, false); }
void BM_ElevatorPhaseOnTheWallClockTraced(benchmark::State& state) { elevatorPhase(state, true); }
BENCHMARK(BM_ElevatorPhaseOnTheWallClock)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ElevatorPhaseOnTheWallClockTraced)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The trace's cost in one run, side by side: the elevator phase runs on for
// a minute on the wall clock, in windows of 5 s that are traced and untraced
// by turns, so that whatever else the machine does weighs on both alike.
// Only the runs due from 0.3 s into a window count, so that opening and
// closing the file between windows is in neither figure; processor time is
// the whole process's (the trace's writer thread included) inside the
// windows.
void BM_ElevatorPhaseTraceOnAndOff(benchmark::State& state) {
    constexpr int kWindows = 12;
    constexpr double kWindowMs = 5000.0;
    constexpr double kSettleMs = 300.0;
    ElevatorPhase elevator;
    phase = &elevator;
    std::vector<double> lateness[2];
    double cpuSeconds[2] = {0.0, 0.0};
    double wallMs[2] = {0.0, 0.0};
    for (auto _ : state) {
        const bool ok = inScratchFolder([&] {
            prepareElevatorPhase();
            for (const ElevatorTask& row : kElevatorTasks) new_Thread(row.id);
            for (int window = 0; window < kWindows; ++window) {
                const int traced = window % 2;
                if (traced && Trace_Open("trace.json", kDefaultTraceLimitBytes) != 0) state.SkipWithError("no trace");
                const size_t before = elevator.lateness.size();
                const double cpuStart = processorSeconds();
                const double start = Port_MillisecondsSinceStart();
                while (Port_MillisecondsSinceStart() - start < kWindowMs) {
                    if (traced) Trace_Flush();
                    zekuIdle();
                    zeku();
                }
                wallMs[traced] += Port_MillisecondsSinceStart() - start;
                cpuSeconds[traced] += processorSeconds() - cpuStart;
                if (traced) Trace_Close();
                // The runs of this window, less those of its first moments.
                const double settledMs = start + kSettleMs;
                for (size_t i = before; i < elevator.lateness.size(); ++i) {
                    if (elevator.startMs[i] >= settledMs) lateness[traced].push_back(elevator.lateness[i]);
                }
            }
            endElevatorPhase();
            unlink("trace.json");
        });
        if (!ok) state.SkipWithError("no scratch folder");
    }
    phase = nullptr;
    const char* const names[2] = {"off", "on"};
    for (int traced = 0; traced < 2; ++traced) {
        const std::string name = names[traced];
        state.counters[name + "_cpu_percent"] =
            wallMs[traced] > 0 ? 100.0 * cpuSeconds[traced] * 1000.0 / wallMs[traced] : 0.0;
        state.counters[name + "_late_p50_ms"] = percentile(lateness[traced], 0.50);
        state.counters[name + "_late_p99_ms"] = percentile(lateness[traced], 0.99);
        state.counters[name + "_runs"] = static_cast<double>(lateness[traced].size());
    }
}
BENCHMARK(BM_ElevatorPhaseTraceOnAndOff)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The floor under late_*: how late this machine wakes a program that sleeps
// until a given moment (the same call the idle kernel makes), with nothing
// else to do. 300 sleeps of 30 ms.
void BM_WakeUpLateness(benchmark::State& state) {
    std::vector<double> lateness;
    for (auto _ : state) {
        for (int sleep = 0; sleep < 300; ++sleep) {
            const double moment = Port_MillisecondsSinceStart() + 30.0;
            Port_SleepUntil(moment);
            lateness.push_back(Port_MillisecondsSinceStart() - moment);
        }
    }
    state.counters["late_p50_ms"] = percentile(lateness, 0.50);
    state.counters["late_p99_ms"] = percentile(lateness, 0.99);
    state.counters["late_max_ms"] = percentile(lateness, 1.0);
}
BENCHMARK(BM_WakeUpLateness)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
