// A scripted elevator journey with the trace on: the program's own dispatch
// and elevator tasks (input, controller, pulse output, plant; no logger, so
// no database) under the kernel, keys fed through standard input at fixed
// kernel times, the trace written as the program writes it. The tests
// (test_trace.py, test_trace_disk.py) read the file it leaves.
//
//   trace_journey FOLDER TRACE passes|wall LIMIT_BYTES [SPEED] [OPTIONS]
//
// FOLDER becomes the working folder (the signal files are written there at
// start: basket at the 1st floor, door closed). The journey: 'u' at 1 s of
// kernel time (up; the door opens at the 2nd floor and closes by itself ten
// seconds later), 'q' at 36 s, when the door has closed again.
// On the wall clock the kernel runs SPEED kernel seconds per wall second
// (default 8) and the loop sleeps while nothing is due, as the program's does.
// Options, for the tests of a disk that stalls or fills:
//   --buffer BYTES       the trace's buffer (default: the program's)
//   --diagnostics FILE   collect the diagnostics in FILE, as the setting does
//   --hold FILE          with the trace open, wait for FILE to exist before
//                        the first pass
//   --pause-at SECONDS FILE  at that kernel time, say "paused" on standard
//                        error and wait for FILE to exist
//   --exit-at SECONDS STATUS  at that kernel time, end the process with
//                        exit(STATUS) as the logger does when its server is
//                        gone, the trace still open
// When every task has ended it says on standard error how many calls and
// keys the run records held ("recorded N calls and K keys"), then closes
// the trace.
// Exit status 0 when every task has ended, 1 when the journey did not end
// within 60 kernel seconds, 2 on bad arguments or a trace that cannot be
// opened.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/TaskIds.h"
#include "app/main.h"
#include "observe/EV_Diagnostics.h"
#include "kernel/Timer.h"
#include "app/Build.h"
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

void waitForFile(const std::string& name) {
    while (access(name.c_str(), F_OK) != 0) usleep(10000);
}

// What the run records held, counted apart from the trace: what the trace
// holds and what it says it dropped must add up to these.
unsigned long gCalls = 0;
unsigned long gKeys = 0;
void countCall(void*, const RunRecord& record) {
    ++gCalls;
    gKeys += record.keys.size();
}
const RunListener kCounter = {nullptr, nullptr, countCall};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s FOLDER TRACE passes|wall LIMIT_BYTES [SPEED] [OPTIONS]\n", argv[0]);
        return 2;
    }
    const bool wall = strcmp(argv[3], "wall") == 0;
    double speed = 8.0;
    size_t bufferBytes = kTraceBufferBytes;
    std::string diagnostics;
    std::string hold;
    double pauseAt = -1.0;
    std::string pauseUntil;
    double exitAt = -1.0;
    int exitStatus = 0;
    for (int i = 5; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--buffer" && i + 1 < argc) {
            bufferBytes = strtoull(argv[++i], nullptr, 10);
        } else if (option == "--diagnostics" && i + 1 < argc) {
            diagnostics = argv[++i];
        } else if (option == "--hold" && i + 1 < argc) {
            hold = argv[++i];
        } else if (option == "--pause-at" && i + 2 < argc) {
            pauseAt = atof(argv[++i]);
            pauseUntil = argv[++i];
        } else if (option == "--exit-at" && i + 2 < argc) {
            exitAt = atof(argv[++i]);
            exitStatus = atoi(argv[++i]);
        } else if (i == 5 && option.compare(0, 2, "--") != 0) {
            speed = atof(argv[i]);
        } else {
            fprintf(stderr, "%s: unknown option %s\n", argv[0], argv[i]);
            return 2;
        }
    }
    if (chdir(argv[1]) != 0 || !writeFile("Safety.txt", "r") || !writeFile("Limit.txt", "yynnyynn")) {
        perror(argv[1]);
        return 2;
    }
    if (!diagnostics.empty() && EV_DiagnosticsOpen(diagnostics.c_str()) != 0) {
        perror(diagnostics.c_str());
        return 2;
    }
    // Keys arrive through a pipe in place of the keyboard.
    int keys[2];
    if (pipe(keys) != 0 || dup2(keys[0], STDIN_FILENO) < 0) return 2;

    if (wall) zekuSetSpeed(speed);
    RunRecords_SetKernelPace(wall ? speed : 0.0);
    RunRecords_SetNamer(TaskName);
    RunRecords_Subscribe(&kCounter);
    if (Trace_Open(argv[2], strtoull(argv[4], nullptr, 10), bufferBytes) != 0) {
        perror(argv[2]);
        return 2;
    }
    if (!hold.empty()) waitForFile(hold);

    initZEKU();
    for (int id = kInputTask; id <= kSimulatorTask; ++id) new_Thread(id);
    size_t nextKey = 0;
    while (Thread_checkAllDelete() && getClock() < kGiveUpSeconds) {
        if (nextKey < sizeof kJourney / sizeof kJourney[0] && getClock() >= kJourney[nextKey].kernelSeconds) {
            if (write(keys[1], &kJourney[nextKey].key, 1) != 1) return 2;
            ++nextKey;
        }
        if (pauseAt >= 0.0 && getClock() >= pauseAt) {
            fprintf(stderr, "trace_journey: paused at %.3f s of kernel time\n", getClock());
            waitForFile(pauseUntil);
            pauseAt = -1.0;
        }
        if (exitAt >= 0.0 && getClock() >= exitAt) exit(exitStatus);
        if (wall) {
            Trace_Flush();
            zekuIdle();
            zeku();
        } else {
            zeku(kPassesPerSecond);
        }
    }
    RunRecords_Unsubscribe(&kCounter);
    fprintf(stderr, "trace_journey: recorded %lu calls and %lu keys\n", gCalls, gKeys);
    Trace_Close();
    EV_DiagnosticsClose();
    return Thread_checkAllDelete() ? 1 : 0;
}
