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
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ev/EV_Settings.h"
#include "log/EV_Log.h"

namespace {

bool writeSignal(const char* name, const char* content) {
    FILE* file = fopen(name, "w");
    if (file == nullptr) return false;
    fputs(content, file);
    return fclose(file) == 0;
}

// EV_Log ends the program when it cannot connect; ask first, so that an
// absent server skips the benchmark instead.
bool serverAnswers(const struct EV_Settings& s, std::string* why) {
    MYSQL* probe = mysql_init(nullptr);
    const bool connected = mysql_real_connect(probe, s.dbHost.c_str(), s.dbUser.c_str(), s.dbPassword.c_str(),
                                              s.dbName.c_str(), static_cast<unsigned>(s.dbPort), nullptr, 0) != nullptr;
    if (!connected) *why = mysql_error(probe);
    mysql_close(probe);
    return connected;
}

void BM_LogStep(benchmark::State& state) {
    const char* conf = getenv("EV_BENCH_CONF");
    if (conf == nullptr || *conf == '\0') {
        state.SkipWithError("EV_BENCH_CONF is not set (see bench_log.cpp)");
        return;
    }
    struct EV_Settings settings;
    std::string problem;
    if (EV_ParseSettingsFile(conf, &settings, &problem) != 0 || !serverAnswers(settings, &problem)) {
        state.SkipWithError(problem.c_str());
        return;
    }
    EV_SetSettings(settings);

    char folder[] = "/tmp/ev_bench_log.XXXXXX";
    char previous[4096];
    if (mkdtemp(folder) == nullptr || getcwd(previous, sizeof previous) == nullptr || chdir(folder) != 0) {
        state.SkipWithError("no scratch folder");
        return;
    }
    const char* files[][2] = {{"Safety.txt", "r"},        {"Limit.txt", "yynnyynn"},     {"Command.txt", "N"},
                              {"PermitCommand.txt", "c"}, {"PermitTurnOpen.txt", "N"}, {"Motor.txt", "s"}};
    for (const auto& file : files) writeSignal(file[0], file[1]);

    static struct EV_Log log;
    memset(&log, 0, sizeof log);
    EV_Log(&log);
    Thread task;
    memset(&task, 0, sizeof task);
    task.id = 45;
    for (auto _ : state) OnLog(&log, &task);
    delete_EV_Log(&log);

    for (const auto& file : files) remove(file[0]);
    if (chdir(previous) != 0) perror("chdir");
    rmdir(folder);
}

}  // namespace

BENCHMARK(BM_LogStep)->Unit(benchmark::kMicrosecond);
