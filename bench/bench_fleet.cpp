// A fleet of elevators logging into one MariaDB server: K loggers at once,
// each with its own connection and elevator name, each doing the real logger
// step (newest-row query of its own rows, six signal-file reads, insert) in
// a loop, for K = 1, 8, 32 and 128. A real elevator steps once every two
// seconds; here every logger steps as fast as the server lets it, so the
// figures are what one server carries at most:
//
//   rows_per_s      rows stored per second by the whole fleet
//   step_p50_ms     a step's time, median over every step of every logger
//   step_p99_ms     ... and its 99th percentile (how long one elevator's
//                   tasks stand still while its logger waits for the server)
//   own_row_found   the share of checks in which a logger's newest-row query
//                   found the row that logger stored last (1: always)
//   rows_lost       steps that stored no row (a server that did not answer
//                   within the logger's time limit)
//
// The server is named by a settings file in EV_BENCH_CONF, as for
// BM_LogStep (bench_log.cpp):
//   EV_BENCH_CONF=DIR/elevator.conf ev_bench --benchmark_filter=Fleet
// Without it (or when the server does not answer) the benchmark is skipped.
// Every step adds a row to s_log; the names carry the process id, so runs
// do not see each other's rows.
//
// The loggers are threads of this one process (the real fleet is one
// process per elevator), so the snapshot's local time is taken with
// localtime_r here: the program's clock uses the process's one localtime
// buffer, which a single logger owns alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/TaskIds.h"
#include "bench_server.h"
#include "config/EV_Settings.h"
#include "log/EV_Log.h"

namespace {

// Steps each logger does in one measured round.
const int kStepsPerRound = 10;

void threadSafeClock(int32_t* date, int32_t* time) {
    const std::time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    *date = ((local.tm_year + 1900) * 100 + (local.tm_mon + 1)) * 100 + local.tm_mday;
    *time = (local.tm_hour * 100 + local.tm_min) * 100 + local.tm_sec;
}

// One elevator of the fleet: its logger and what its steps measured.
struct Member {
    struct EV_Log log;
    Thread task;
    std::vector<double> stepSeconds;
    unsigned long long lastRow = 0;  // id of the row its last step stored
    long lostRows = 0;               // steps that stored no row
};

// Runs the logger's own newest-row query on its own connection and tells
// whether it found the row that logger stored last.
bool findsOwnRow(Member* m) {
    if (mysql_query(m->log.connection, m->log.selectQuery) != 0) return false;
    MYSQL_RES* result = mysql_store_result(m->log.connection);
    if (result == nullptr) return false;
    bool found = false;
    if (MYSQL_ROW row = mysql_fetch_row(result)) {
        // id is the ninth column (index 8).
        found = mysql_num_fields(result) > 8 && row[8] != nullptr && std::stoull(row[8]) == m->lastRow;
    }
    mysql_free_result(result);
    return found;
}

// Every member does kStepsPerRound steps, all at once; the result is the
// round's wall time, from the start signal to the last member's end.
double runRound(std::vector<std::unique_ptr<Member>>& fleet) {
    std::mutex mutex;
    std::condition_variable start;
    bool go = false;
    std::vector<std::thread> threads;
    for (auto& member : fleet) {
        Member* m = member.get();
        threads.emplace_back([m, &mutex, &start, &go] {
            {
                std::unique_lock<std::mutex> lock(mutex);
                start.wait(lock, [&go] { return go; });
            }
            for (int k = 0; k < kStepsPerRound; ++k) {
                const auto before = std::chrono::steady_clock::now();
                OnLog(&m->log, &m->task);
                const auto after = std::chrono::steady_clock::now();
                m->stepSeconds.push_back(std::chrono::duration<double>(after - before).count());
                // A step that stored nothing (the server did not answer in
                // time) leaves the connection's last insert id as it was.
                const unsigned long long row = mysql_insert_id(m->log.connection);
                if (row == 0 || row == m->lastRow) ++m->lostRows;
                m->lastRow = row;
            }
            mysql_thread_end();
        });
    }
    const auto begin = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex);
        go = true;
    }
    start.notify_all();
    for (auto& thread : threads) thread.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(share * static_cast<double>(values.size())));
    return values[index];
}

void BM_FleetLogStep(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    struct EV_Settings settings;
    std::string problem;
    if (!benchServerSettings(&settings, &problem)) {
        state.SkipWithError(problem.c_str());
        return;
    }
    BenchSignalFolder folder;
    if (!folder.ready()) {
        state.SkipWithError("no scratch folder");
        return;
    }

    void (*programClock)(int32_t*, int32_t*) = EV_LogClock;
    EV_LogClock = threadSafeClock;

    // Each logger takes its name from the settings in force when it starts.
    std::vector<std::unique_ptr<Member>> fleet;
    for (int i = 0; i < size; ++i) {
        auto member = std::make_unique<Member>();
        memset(&member->log, 0, sizeof member->log);
        memset(&member->task, 0, sizeof member->task);
        member->task.id = kLogTask;
        settings.elevatorName = "bench-" + std::to_string(getpid()) + "-" + std::to_string(size) + "-" + std::to_string(i);
        EV_SetSettings(settings);
        EV_Log(&member->log);
        fleet.push_back(std::move(member));
    }

    double seconds = 0.0;
    long checks = 0, found = 0;
    for (auto _ : state) {
        const double roundSeconds = runRound(fleet);
        state.SetIterationTime(roundSeconds);
        seconds += roundSeconds;
        for (auto& member : fleet) {
            ++checks;
            if (findsOwnRow(member.get())) ++found;
        }
    }

    std::vector<double> steps;
    long lost = 0;
    for (auto& member : fleet) {
        steps.insert(steps.end(), member->stepSeconds.begin(), member->stepSeconds.end());
        lost += member->lostRows;
        delete_EV_Log(&member->log);
    }
    state.counters["loggers"] = size;
    state.counters["rows_per_s"] = seconds > 0.0 ? static_cast<double>(steps.size()) / seconds : 0.0;
    state.counters["step_p50_ms"] = percentile(steps, 0.50) * 1e3;
    state.counters["step_p99_ms"] = percentile(steps, 0.99) * 1e3;
    state.counters["rows_lost"] = static_cast<double>(lost);
    state.counters["own_row_found"] = checks > 0 ? static_cast<double>(found) / static_cast<double>(checks) : 0.0;

    EV_LogClock = programClock;
    EV_SetSettings(EV_Settings());
}

}  // namespace

// One iteration is one round: every logger steps kStepsPerRound times.
BENCHMARK(BM_FleetLogStep)->Arg(1)->Arg(8)->Arg(32)->Arg(128)->UseManualTime()->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
