// What recording a task call costs: one task due on every pass, run by the
// kernel's pass as the program runs it, with no listener and with the
// trace written to a file (in /dev/shm where there is one, so that the disk
// is not what is measured).
//
//   BM_RecordedCall/0  no listener: the pass and the call alone
//   BM_RecordedCall/1  traced, runs that do nothing the records see: runs in
//                      consecutive passes become one event (the idle task)
//   BM_RecordedCall/2  traced, every run prints a channel 1 text: one event
//                      a run, written out
//
// The cost per recorded call is the time of /1 or /2 less that of /0.
// bytes_per_call is the trace's size per call. The run count is fixed so
// that the trace stays under its size limit (checked: a trace that stopped
// at the limit is an error).
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "app/TaskIds.h"
#include "bench/bench_dispatch.h"
#include "kernel/Panel.h"
#include "kernel/Timer.h"
#include "app/Build.h"
#include "observe/TraceFile.h"

namespace {

void sayOne(Thread*) { PrintF(1, "x"); }

std::string traceFolder() {
    struct stat status;
    return stat("/dev/shm", &status) == 0 && S_ISDIR(status.st_mode) ? "/dev/shm" : "/tmp";
}

void BM_RecordedCall(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    const std::string path = traceFolder() + "/ev_bench_trace." + std::to_string(getpid()) + ".json";
    initZEKU();
    Thread* task = new_Thread(kInputTask);
    Start(task);  // period 0: due on every pass
    if (mode > 0 && Trace_Open(path.c_str(), 1ull << 30) != 0) {
        state.SkipWithError("cannot write the trace");
        return;
    }
    benchRun = mode == 2 ? sayOne : nullptr;
    const unsigned long runsBefore = benchRunCalls;
    for (auto _ : state) zeku(kPassesPerSecond);
    const unsigned long runs = benchRunCalls - runsBefore;
    benchRun = nullptr;
    const bool stoppedAtLimit = Trace_LimitReached();
    Trace_Close();
    delete_(task);

    struct stat status;
    const double bytes = mode > 0 && stat(path.c_str(), &status) == 0 ? static_cast<double>(status.st_size) : 0.0;
    unlink(path.c_str());
    if (stoppedAtLimit) state.SkipWithError("the trace reached its size limit: fewer iterations");
    state.counters["bytes_per_call"] = runs > 0 ? bytes / static_cast<double>(runs) : 0.0;
    state.counters["runs"] = static_cast<double>(runs);
}
BENCHMARK(BM_RecordedCall)->Arg(0)->Arg(1)->Arg(2)->Iterations(200000);

}  // namespace
