#include "kernel/Timer.h"

#include <cmath>
#include <cstdlib>

#include "kernel/Panel.h"
#include "kernel/port/Port.h"

double zekuClock = 0.0;
Thread zekuThreadFirst = {0, 0.0, 0.0, 0, nullptr, &zekuThreadLast};
Thread zekuThreadLast = {0, 0.0, 0.0, 0, &zekuThreadFirst, nullptr};

// Keeps the rare part of a pass out of the common one (see pass()) and the
// watched calls out of the plain ones.
#if defined(__GNUC__)
#define ZEKU_NOINLINE __attribute__((noinline))
#elif defined(_MSC_VER)
#define ZEKU_NOINLINE __declspec(noinline)
#else
#define ZEKU_NOINLINE
#endif

// While a pass runs a task, the record the pass will visit next. delete_
// moves it on when it removes that record, so a Run may delete any task, the
// one after it included, without the pass ever reading freed memory. It is
// only kept up to date around a Run: the walk itself stays in registers.
// (A Run must not start a pass of its own: passes do not nest.)
static Thread* passSuccessor = nullptr;

uint64_t zekuPasses = 0;

static const ZekuCallWatch* callWatch = nullptr;

void zekuSetCallWatch(const ZekuCallWatch* watch) { callWatch = watch; }

// A call into the program, told to the watcher when there is one. The
// watched form is out of line, so the unwatched call stays a plain call.
ZEKU_NOINLINE static void callWatched(void (*callback)(Thread*), Thread* task, ZekuCall call, double due);

static inline void callProgram(void (*callback)(Thread*), Thread* task, ZekuCall call, double due) {
    if (callWatch != nullptr) {
        callWatched(callback, task, call, due);
    } else {
        callback(task);
    }
}

// The watch in force at the begin also gets the end, even when the call
// changed the watch meanwhile.
static void callWatched(void (*callback)(Thread*), Thread* task, ZekuCall call, double due) {
    const ZekuCallWatch* watch = callWatch;
    watch->begin(task, call, due);
    callback(task);
    watch->end(call);
}

void initZEKU() {
    zekuClock = 0.0;
    zekuPasses = 0;
    zekuInit();
}

void zekuInit() {
    zekuThreadFirst.prev = nullptr;
    zekuThreadFirst.next = &zekuThreadLast;
    zekuThreadLast.prev = &zekuThreadFirst;
    zekuThreadLast.next = nullptr;
}

static bool isStarted(const Thread* task) {
    return task->lastRun != kNotStarted && task->lastRun != kStopped;
}

// The pass from the first task that passed the due test on: runs what is
// due and started, and walks on through the successor that delete_ keeps
// up to date.
ZEKU_NOINLINE static void passFrom(Thread* task, double now) {
    while (task->next != nullptr) {
        Thread* next = task->next;
        if (now >= task->lastRun + task->period && isStarted(task)) {
            passSuccessor = next;
            const double due = task->lastRun + task->period;
            task->lastRun = now;
            callProgram(Run, task, ZekuCall::Run, due);
            next = passSuccessor;
        }
        task = next;
    }
}

// One scheduler pass at kernel time `now` (no Run moves the clock, so it is
// read once). In most passes no task is due: then the pass is this loop
// alone, one comparison a task and no stack frame. The first task that
// passes the due test hands the rest of the pass to passFrom (a jump, not a
// call), which also makes the marker tests: a parked task passes the due
// test, its lastRun being negative, and is skipped there.
static inline void pass(double now) {
    ++zekuPasses;
    for (Thread* task = zekuThreadFirst.next; task->next != nullptr; task = task->next) {
        if (now >= task->lastRun + task->period) {
            passFrom(task, now);
            return;
        }
    }
}

void zeku(double rate) {
    const double now = zekuClock + 1.0 / rate;
    zekuClock = now;
    pass(now);
}

static double wallSpeed = 1.0;
static ZekuWallClock wallClock = {Port_MillisecondsSinceStart, Port_SleepUntil};

// Kernel time at a wall-clock moment. With speed 1 this is exactly
// milliseconds x 0.001, the Windows build's clock.
static double kernelSecondsAt(double milliseconds) { return milliseconds * 0.001 * wallSpeed; }

void zeku() {
    zekuClock = kernelSecondsAt(wallClock.millisecondsSinceStart());
    zekuRun();
}

void zekuRun() { pass(zekuClock); }

void zekuSetSpeed(double speed) { wallSpeed = speed; }

void zekuSetWallClock(const ZekuWallClock& clock) { wallClock = clock; }

ZekuWallClock zekuPlatformWallClock() { return {Port_MillisecondsSinceStart, Port_SleepUntil}; }

bool zekuEarliestDue(double* kernelSeconds) {
    bool found = false;
    double earliest = 0.0;
    for (const Thread* task = zekuThreadFirst.next; task->next != nullptr; task = task->next) {
        if (!isStarted(task)) continue;
        const double due = task->lastRun + task->period;
        if (!found || due < earliest) earliest = due;
        found = true;
    }
    if (found) *kernelSeconds = earliest;
    return found;
}

double zekuWallMillisecondsAt(double kernelSeconds) {
    // The division may land a rounding step short of the moment; waking
    // there would find nothing due and sleep again for nothing.
    double milliseconds = kernelSeconds / wallSpeed / 0.001;
    for (int step = 0; step < 8 && kernelSecondsAt(milliseconds) < kernelSeconds; ++step) {
        milliseconds = std::nextafter(milliseconds, HUGE_VAL);
    }
    return milliseconds;
}

void zekuIdle() {
    const double now = wallClock.millisecondsSinceStart();
    double due = 0.0;
    if (!zekuEarliestDue(&due)) {
        wallClock.sleepUntil(now + kIdlePauseMs);
        return;
    }
    const double wakeAt = zekuWallMillisecondsAt(due);
    if (wakeAt > now) wallClock.sleepUntil(wakeAt);
}

double getClock() { return zekuClock; }

Thread* new_Thread(int id) {
    Thread* task = static_cast<Thread*>(calloc(1, sizeof(Thread)));
    if (task == nullptr) {
        PrintF(0, "\n");
        PrintF(0, "calloc failed");
        return nullptr;
    }
    Thread* last = zekuThreadLast.prev;
    task->prev = last;
    task->next = &zekuThreadLast;
    last->next = task;
    zekuThreadLast.prev = task;

    task->lastRun = kNotStarted;
    task->period = 0.0;
    task->id = id;
    task->count = 0;
    callProgram(Init, task, ZekuCall::Init, zekuClock);
    return task;
}

void delete_(Thread* task) {
    callProgram(Destroy, task, ZekuCall::Destroy, zekuClock);
    if (passSuccessor == task) passSuccessor = task->next;
    task->prev->next = task->next;
    task->next->prev = task->prev;
    free(task);
}

void Start(Thread* task) { task->lastRun = zekuClock; }

void Stop(Thread* task) { task->lastRun = kStopped; }

void nextRun(Thread* task, int ms) {
    task->lastRun = getClock();
    task->period = ms / 1000.0;
}

void countUpNextRun(Thread* task, int ms) {
    nextRun(task, ms);
    task->count += 1;
}

Thread* Thread_getThread(int id) {
    for (Thread* task = zekuThreadFirst.next; task->next != nullptr; task = task->next) {
        if (task->id == id) return task;
    }
    return nullptr;
}

Thread* Thread_Start(int id) {
    Thread* task = Thread_getThread(id);
    if (task == nullptr) {
        task = new_Thread(id);
        if (task != nullptr) Start(task);
    } else if (task->lastRun == kStopped) {
        Start(task);
    }
    return task;
}

void Thread_Toggle(int id) {
    Thread* task = Thread_getThread(id);
    // A running (or never started) task goes; a missing or stopped one is
    // started just as Thread_Start would.
    if (task != nullptr && task->lastRun != kStopped) {
        delete_(task);
    } else {
        Thread_Start(id);
    }
}

int Thread_checkAllDelete() { return zekuThreadFirst.next->next != nullptr ? 1 : 0; }

int Thread_checkStayAnother() {
    int tasks = 0;
    for (Thread* task = zekuThreadFirst.next; task->next != nullptr; task = task->next) ++tasks;
    return tasks;
}

void SleepMSec(int ms) {
    // volatile keeps the optimiser from folding the loop away: the wait is
    // the counting itself.
    volatile double accumulated = 0.0;
    const double limit = ms / 1000.0;
    while (limit > accumulated) accumulated = accumulated + 1e-8;
}
