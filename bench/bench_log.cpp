// One step of the database logger against a running MariaDB server: the
// newest-row query, the six signal-file reads and the insert (no mail: the
// Safety letter stays 'r'). Every other task waits while a step runs, so
// this is how long the logger holds up the elevator every 2000 ms.
//
// The server is named by a settings file in EV_BENCH_CONF, for example the
// elevator.conf that `scripts/services.sh start DIR` writes into DIR:
//   EV_BENCH_CONF=DIR/elevator.conf ev_bench --benchmark_filter=LogStep
//       --benchmark_repetitions=9 --benchmark_report_aggregates_only
// Without it (or when the server does not answer) the benchmark is skipped.
// Each iteration adds one row to s_log.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "app/TaskIds.h"
#include "bench_server.h"
#include "config/EV_Settings.h"
#include "log/EV_Log.h"

namespace {

void BM_LogStep(benchmark::State& state) {
    struct EV_Settings settings;
    std::string problem;
    if (!benchServerSettings(&settings, &problem)) {
        state.SkipWithError(problem.c_str());
        return;
    }
    EV_SetSettings(settings);
    BenchSignalFolder folder;
    if (!folder.ready()) {
        state.SkipWithError("no scratch folder");
        return;
    }

    static struct EV_Log log;
    memset(&log, 0, sizeof log);
    EV_Log(&log);
    Thread task;
    memset(&task, 0, sizeof task);
    task.id = kLogTask;
    for (auto _ : state) OnLog(&log, &task);
    delete_EV_Log(&log);
}

}  // namespace

BENCHMARK(BM_LogStep)->Unit(benchmark::kMicrosecond);
