#include "app/main.h"

#include <cstdio>
#include <cstdlib>

#include "app/ElevatorTasks.h"
#include "app/TaskIds.h"
#include "config/EV_Settings.h"
#include "lab/LabControl.h"
#include "lab/LabFaults.h"
#include "ev/EV_File.h"
#include "kernel/Panel.h"
#include "lab/LabHog.h"
#include "observe/EV_Diagnostics.h"
#include "observe/EV_PulsTrace.h"
#if EV_HAS_GPIO
#include "gpio/EV_Gpio.h"
#endif
#include "observe/RunRecords.h"
#include "observe/TraceFile.h"
#if EV_HAS_WEB
#include "web/Web.h"
#endif

struct EV_Input in;
struct EV_Controller cntrl;
struct EV_Puls puls;
struct EV_Simulator simu;
#if EV_HAS_LOGGER
struct EV_Log lg;
#endif

// Plain formatted output that a screen shows must reach the terminal now.
static void printNow(const char* text) {
    printf("%s", text);
    fflush(stdout);
}

// ---------------------------------------------------------------------------
// The elevator tasks 41 to 44 step the program's records, by the table of
// app/ElevatorTasks.h.

static const ElevatorRecords kProgramRecords{&in, &cntrl, &puls, &simu};

static void initElevator(Thread* task) { ElevatorTask_Init(kProgramRecords, task); }
static void runElevator(Thread* task) { ElevatorTask_Run(kProgramRecords, task); }

#if EV_HAS_LOGGER
// The first snapshot 1 ms after creation, then one every 2 s. The logger
// never waits on its servers: it sets its own next run, sooner while a
// conversation with a server or the mail server is under way.
static void initLog(Thread* task) { nextRun(task, 1); EV_LogStart(&lg); }
static void runLog(Thread* task) { OnLogRun(&lg, task); }
static void destroyLog(Thread*) { delete_EV_Log(&lg); }
#endif

#if EV_HAS_WEB
static void initWeb(Thread* task) { EV_Web(task); }
static void runWeb(Thread* task) { OnWeb(task); }

// The race as the page draws it: the cells each runner covered, while any
// runner is still in the list.
static bool raceNow(int32_t cells[8]) {
    bool racing = false;
    for (int runner = 0; runner < 8; ++runner) {
        racing = racing || Thread_getThread(kFirstRunner + runner) != nullptr;
        cells[runner] = Cnt[runner];
    }
    return racing;
}
#endif

// The lab's greedy task works on the program's hog record. It ends with the
// program: once no task but the page's is listed beside it, the elevator has
// ended, and the page ends when it is alone.
static bool othersListed(const Thread* hog) {
    for (const Thread* task = zekuThreadFirst.next; task != &zekuThreadLast; task = task->next) {
        if (task != hog && task->id != kWebTask) return true;
    }
    return false;
}

static void initLabHog(Thread* task) { LabHog_Init(&labHog, task); }
static void runLabHog(Thread* task) {
    if (!othersListed(task)) {
        delete_(task);
        return;
    }
    LabHog_Run(&labHog, task);
}

// ---------------------------------------------------------------------------
// Dispatch: which id runs what. The kernel's three callbacks look the task's
// id up here; an empty entry, or an id in no row, does nothing. The
// demonstration's behaviours live in app/Demo.cpp, the elevator tasks' steps
// in their ev/ and log/ modules.

namespace {

using Callback = void (*)(Thread*);

// A row's tasks are called `name`, followed for a row of several ids by a
// number: `firstNumber` for the first id, counting up (no number: -1). The
// elevator tasks' row has no name: each of them has its own in the table of
// app/ElevatorTasks.h.
struct TaskRow {
    int firstId;
    int lastId;
    const char* name;
    int firstNumber;
    Callback init;
    Callback run;
    Callback destroy;
};

// The toggle key reader, the idle task and the sequencer set no time in Init:
// they wait until something starts them (the sequencer, or main).
const TaskRow kTaskTable[] = {
    //          ids                                 name             number  Init            Run              Destroy
    /*  1-8  */ {kFirstRunner, kLastRunner,         "runner",        1,      InitRunner,     RunRunner,       nullptr},
    /* 11-14 */ {kFirstCountUp, kLastCountUp,       "count-up",      11,     InitCountUp,    RunCountUp,      DestroyCountUp},
    /* 19    */ {kToggleReader, kToggleReader,      "toggle reader", -1,     nullptr,        RunToggleReader, nullptr},
    /* 20-29 */ {kFirstDigit, kLastDigit,           "digit",         0,      InitDigit,      RunDigit,        DestroyDigit},
    /* 30    */ {kIdle, kIdle,                      "idle",          -1,     nullptr,        nullptr,         nullptr},
    /* 31    */ {kSequencer, kSequencer,            "sequencer",     -1,     nullptr,        RunSequencer,    nullptr},
    /* 41-44 */ {kInputTask, kSimulatorTask,        nullptr,         -1,     initElevator,   runElevator,     nullptr},
#if EV_HAS_LOGGER
    /* 45    */ {kLogTask, kLogTask,                "logger",        -1,     initLog,        runLog,          destroyLog},
#endif
#if EV_HAS_WEB
    /* 46    */ {kWebTask, kWebTask,                "web page",      -1,     initWeb,        runWeb,          nullptr},
#endif
    /* 50    */ {kLabHog, kLabHog,                  "lab hog",       -1,     initLabHog,     runLabHog,       nullptr},
};

const TaskRow* rowOf(int id) {
    for (const TaskRow& row : kTaskTable) {
        if (id >= row.firstId && id <= row.lastId) return &row;
    }
    return nullptr;
}

}  // namespace

std::string TaskName(int id) {
    const TaskRow* row = rowOf(id);
    if (row == nullptr) return std::string();
    if (row->name == nullptr) return ElevatorTaskOf(id)->name;
    if (row->firstNumber < 0) return row->name;
    return std::string(row->name) + " " + std::to_string(row->firstNumber + id - row->firstId);
}

void Init(Thread* task) {
    const TaskRow* row = rowOf(task->id);
    if (row != nullptr && row->init != nullptr) row->init(task);
}

void Run(Thread* task) {
    const TaskRow* row = rowOf(task->id);
    if (row != nullptr && row->run != nullptr) row->run(task);
}

void Destroy(Thread* task) {
    const TaskRow* row = rowOf(task->id);
    if (row != nullptr && row->destroy != nullptr) row->destroy(task);
}

// ---------------------------------------------------------------------------

// One turn of the main loop. The clock that counts passes is the Linux
// program's default; the wall clock is the Windows program's, and the one
// `kernel_clock = wall` chooses, scaled by kernel_speed. sleepWhenIdle:
// sleep first while no task is due, instead of spinning through passes that
// find nothing to run.
static void runOnePass(bool wallClock, bool sleepWhenIdle) {
    if (sleepWhenIdle) {
        Trace_Flush();  // nothing waits in the trace's buffer while the program sleeps
        zekuIdle();
    }
    if (wallClock) {
        zeku();
    } else {
        zeku(kPassesPerSecond);
    }
}

// The GPIO lines of the pulse output, when the settings name them: requested
// before anything is shown, so that a wrong line stops the program at once.
// The waveform recorder, when the settings name its file, hangs on the same
// hooks.
static int startOutputLines() {
    const struct EV_Settings& settings = EV_GetSettings();
#if EV_HAS_GPIO
    std::string error;
    if (EV_GpioStart(settings, &error) != 0) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
#else
    if (!settings.gpioChip.empty()) {
        fprintf(stderr, "gpio_chip: this program drives no GPIO lines; the Linux program does\n");
        return 1;
    }
#endif
    EV_PulsTraceWatchSettings();
    return 0;
}

static void stopOutputLines() {
    EV_PulsTraceUnwatch();
#if EV_HAS_GPIO
    EV_GpioStop();
#endif
}

int RunProgram() {
    if (EV_LoadSettings() != 0 || EV_DiagnosticsStart() != 0 || startOutputLines() != 0) return 1;
    const bool wallChosen = EV_GetSettings().kernelClock == EV_KernelClock::Wall;
    if (wallChosen) zekuSetSpeed(EV_GetSettings().kernelSpeed);
    const bool wallClock = kWallClockKernel || wallChosen;
    const bool sleepWhenIdle = wallChosen;
    RunRecords_SetKernelPace(wallClock ? (wallChosen ? EV_GetSettings().kernelSpeed : 1.0) : 0.0);
    RunRecords_SetNamer(TaskName);
#if EV_HAS_LOGGER
    EV_LogWatchMoves(RunRecords_Note);  // each run of the logger says what it did
#endif
    // A start refused here releases what the starts before it took.
    if (Trace_Start() != 0) {
        stopOutputLines();
        return 1;
    }
#if EV_HAS_WEB
    if (Web_Start(WebProgramView{raceNow, &in.key, kInputTask, &cntrl.timer, kControllerTask}) != 0) {
        Trace_Close();
        stopOutputLines();
        return 1;
    }
#endif

    printNow("\nHello VUR");
    initZEKU();
    LabFaults_FromSettings(EV_GetSettings());  // none unless the settings ask for them
    LabControl_Start(kLabHog);
    SleepMSec(2000);
    Thread* idle = new_Thread(kIdle);
    Thread* sequencer = new_Thread(kSequencer);
    if (sequencer != nullptr && !EV_GetSettings().demo) SkipDemonstration(sequencer);
    if (idle != nullptr) Start(idle);
    if (sequencer != nullptr) Start(sequencer);
#if EV_HAS_WEB
    // Only with web_port set; it ends itself when it is the last task.
    if (Web_IsOn()) new_Thread(kWebTask);
#endif

    do {
        runOnePass(wallClock, sleepWhenIdle);
    } while (Thread_checkAllDelete());
    stopOutputLines();
#if EV_HAS_WEB
    Web_Stop();
#endif
    Trace_Close();

    Clear();
    PrintF(0, "NEXT            ");
    SleepMSec(2000);
    Clear();
    printNow("END");
    SleepMSec(5000);
    return 0;
}
