// The Windows console program's clear and idle kernel, measured where it
// runs (under Wine here; see docs/benchmarks.md for the command line). Not part of
// ev_bench: it is a console program of its own, built with MinGW-w64.
//
//   console_pace.exe clear N       N clears with "cls", then N through the
//                                  console API; the median of each in ms
//   console_pace.exe idle|busy S   S seconds of the kernel on the wall clock
//                                  with a 1 ms task (the toggle key reader's
//                                  period) and the elevator's periods, the
//                                  loop sleeping while nothing is due (idle)
//                                  or spinning from pass to pass
//                                  (busy); runs, intervals and CPU time
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/TaskIds.h"
#include "kernel/Timer.h"
#include "kernel/port/Port.h"

namespace {

double nowMs() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return counter.QuadPart * 1000.0 / frequency.QuadPart;
}

double processorMs() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto ms = [](const FILETIME& t) {
        return ((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000.0;
    };
    return ms(kernel) + ms(user);
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * (values.size() - 1))];
}

struct Periodic {
    int id;
    int periodMs;
    std::vector<double> runsAt;  // wall ms of each run
};
std::vector<Periodic> tasks = {{kToggleReader, 1, {}},  {kInputTask, 100, {}},     {kControllerTask, 100, {}},
                               {kPulsTask, 110, {}}, {kSimulatorTask, 2000, {}}};

Periodic* find(int id) {
    for (Periodic& p : tasks)
        if (p.id == id) return &p;
    return nullptr;
}

int clearing(int n) {
    std::vector<double> cls, api;
    for (int i = 0; i < n; ++i) {
        printf("clear %d\n", i);
        fflush(stdout);
        const double start = nowMs();
        system("cls");
        cls.push_back(nowMs() - start);
    }
    for (int i = 0; i < n; ++i) {
        printf("clear %d\n", i);
        const double start = nowMs();
        Port_ClearScreen();
        api.push_back(nowMs() - start);
    }
    fprintf(stderr, "cls         median %.3f ms  max %.3f ms\n", percentile(cls, 0.5), percentile(cls, 1.0));
    fprintf(stderr, "console API median %.3f ms  max %.3f ms\n", percentile(api, 0.5), percentile(api, 1.0));
    return 0;
}

int pace(bool idle, double seconds) {
    initZEKU();
    for (Periodic& p : tasks) new_Thread(p.id);
    const double cpuStart = processorMs();
    const double start = nowMs();
    long passes = 0;
    while (nowMs() - start < seconds * 1000.0) {
        if (idle) zekuIdle();
        zeku();
        ++passes;
    }
    const double wall = nowMs() - start;
    const double cpu = processorMs() - cpuStart;
    printf("%s: %.0f ms wall, %.0f ms CPU (%.1f %% of a core), %ld passes\n", idle ? "idle" : "busy", wall, cpu,
           100.0 * cpu / wall, passes);
    for (const Periodic& p : tasks) {
        std::vector<double> late;  // how much longer than the period each interval was
        for (size_t i = 1; i < p.runsAt.size(); ++i) late.push_back(p.runsAt[i] - p.runsAt[i - 1] - p.periodMs);
        printf("  %4d ms task: %6zu runs (%.0f expected), interval over the period p50 %.3f p99 %.3f max %.3f ms\n",
               p.periodMs, p.runsAt.size(), wall / p.periodMs, percentile(late, 0.5), percentile(late, 0.99),
               percentile(late, 1.0));
    }
    return 0;
}

}  // namespace

void Init(Thread* task) {
    if (Periodic* p = find(task->id)) nextRun(task, p->periodMs);
}
void Run(Thread* task) {
    if (Periodic* p = find(task->id)) {
        p->runsAt.push_back(nowMs());
        nextRun(task, p->periodMs);
    }
}
void Destroy(Thread*) {}

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "clear") == 0) return clearing(std::atoi(argv[2]));
    if (argc == 3 && (std::strcmp(argv[1], "idle") == 0 || std::strcmp(argv[1], "busy") == 0))
        return pace(std::strcmp(argv[1], "idle") == 0, std::atof(argv[2]));
    fprintf(stderr, "usage: console_pace clear N | idle SECONDS | busy SECONDS\n");
    return 2;
}
