#include "kernel/Timer.h"

#include <cstdlib>

#include "kernel/Panel.h"
#include "kernel/port/Port.h"

double zekuClock = 0.0;
Thread zekuThreadFirst = {0, 0.0, 0.0, 0, nullptr, &zekuThreadLast};
Thread zekuThreadLast = {0, 0.0, 0.0, 0, &zekuThreadFirst, nullptr};

// While a pass runs a task, the record the pass will visit next. delete_
// moves it on when it removes that record, so a Run may delete any task, the
// one after it included, without the pass ever reading freed memory. It is
// only kept up to date around a Run: the walk itself stays in registers.
// (A Run must not start a pass of its own: passes do not nest.)
static Thread* passSuccessor = nullptr;

void initZEKU() {
    zekuClock = 0.0;
    zekuInit();
}

void zekuInit() {
    zekuThreadFirst.prev = nullptr;
    zekuThreadFirst.next = &zekuThreadLast;
    zekuThreadLast.prev = &zekuThreadFirst;
    zekuThreadLast.next = nullptr;
}

void zeku(double rate) {
    zekuClock = zekuClock + 1.0 / rate;
    zekuRun();
}

void zeku() {
    zekuClock = Port_MillisecondsSinceStart() * 0.001;
    zekuRun();
}

static bool isStarted(const Thread* task) {
    return task->lastRun != kNotStarted && task->lastRun != kStopped;
}

void zekuRun() {
    // No Run moves the clock, so the pass reads it once. The due test comes
    // first: in most passes no task is due, and then one comparison a task is
    // all the pass costs.
    const double now = zekuClock;
    Thread* task = zekuThreadFirst.next;
    while (task->next != nullptr) {
        Thread* next = task->next;
        if (now >= task->lastRun + task->period && isStarted(task)) {
            passSuccessor = next;
            task->lastRun = now;
            Run(task);
            next = passSuccessor;
        }
        task = next;
    }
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
    Init(task);
    return task;
}

void delete_(Thread* task) {
    Destroy(task);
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
