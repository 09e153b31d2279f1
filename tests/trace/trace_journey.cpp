// A scripted elevator journey with the trace on: the program's own dispatch
// and elevator tasks (input, controller, pulse output, plant; no logger, so
// no database) under the kernel, keys fed through standard input at fixed
// kernel times, the trace written as the program writes it. The tests
// (test_trace.py) read the file it leaves.
//
//   trace_journey FOLDER TRACE passes|wall LIMIT_BYTES [SPEED]
//
// FOLDER becomes the working folder (the signal files are written there at
// start: basket at the 1st floor, door closed). The journey: 'u' at 1 s of
// kernel time (up; the door opens at the 2nd floor and closes by itself ten
// seconds later), 'q' at 36 s, when the door has closed again.
// On the wall clock the kernel runs SPEED kernel seconds per wall second
// (default 8) and the loop sleeps while nothing is due, as the program's does.
// Exit status 0 when every task has ended, 1 when the journey did not end
// within 60 kernel seconds, 2 on bad arguments or a trace that cannot be
// opened.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/TaskIds.h"
#include "app/main.h"
#include "kernel/Timer.h"
#include "kernel/port/Build.h"
#include "observe/RunRecords.h"
#include "observe/TraceFile.h"

namespace {

struct KeyAt {
    double kernelSeconds;
    char key;
};
const KeyAt kJourney[] = {{1.0, 'u'}, {36.0, 'q'}};
constexpr double kGiveUpSeconds = 60.0;

bool writeFile(const char* name, const char* text) {
    FILE* file = fopen(name, "w");
    if (file == nullptr) return false;
    fputs(text, file);
    return fclose(file) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s FOLDER TRACE passes|wall LIMIT_BYTES [SPEED]\n", argv[0]);
        return 2;
    }
    const bool wall = strcmp(argv[3], "wall") == 0;
    const double speed = argc > 5 ? atof(argv[5]) : 8.0;
    if (chdir(argv[1]) != 0 || !writeFile("Safety.txt", "r") || !writeFile("Limit.txt", "yynnyynn")) {
        perror(argv[1]);
        return 2;
    }
    // Keys arrive through a pipe in place of the keyboard.
    int keys[2];
    if (pipe(keys) != 0 || dup2(keys[0], STDIN_FILENO) < 0) return 2;

    if (wall) zekuSetSpeed(speed);
    RunRecords_SetKernelPace(wall ? speed : 0.0);
    RunRecords_SetNamer(TaskName);
    if (Trace_Open(argv[2], strtoull(argv[4], nullptr, 10)) != 0) {
        perror(argv[2]);
        return 2;
    }

    initZEKU();
    for (int id = kInputTask; id <= kSimulatorTask; ++id) new_Thread(id);
    size_t nextKey = 0;
    while (Thread_checkAllDelete() && getClock() < kGiveUpSeconds) {
        if (nextKey < sizeof kJourney / sizeof kJourney[0] && getClock() >= kJourney[nextKey].kernelSeconds) {
            if (write(keys[1], &kJourney[nextKey].key, 1) != 1) return 2;
            ++nextKey;
        }
        if (wall) {
            Trace_Flush();
            zekuIdle();
            zeku();
        } else {
            zeku(kPassesPerSecond);
        }
    }
    Trace_Close();
    return Thread_checkAllDelete() ? 1 : 0;
}
