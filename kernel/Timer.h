// Timer: a small cooperative task kernel.
//
// Tasks are `Thread` records in one doubly linked list between two sentinel
// records. A scheduler pass walks the list in order and runs every task whose
// period has elapsed on the kernel clock; a task runs until its behaviour
// returns and is never interrupted. The kernel knows nothing of what a task
// does: it calls back into the program through Init (at creation), Run (when
// due) and Destroy (just before removal), which select a behaviour by `id`.
//
// What it will not do: preempt, lock, or catch up on missed runs. A
// behaviour that waits holds up every other task (and, on the clock that
// counts passes, the kernel clock itself). It sleeps only when asked to
// (zekuIdle, on the wall clock) and only while no task is due.
#ifndef KERNEL_TIMER_H
#define KERNEL_TIMER_H

#include <cstdint>

struct Thread {
    int32_t id;        // selects the behaviour; need not be unique
    double lastRun;    // kernel seconds of the last start or run; -1.0 not started, -2.0 stopped
    double period;     // seconds from lastRun until the task is due again
    int32_t count;     // step counter owned by the behaviour
    Thread* prev;
    Thread* next;
};

// Markers kept in `lastRun`.
constexpr double kNotStarted = -1.0;
constexpr double kStopped = -2.0;

// The three callbacks the program supplies (see app/main.h).
void Init(Thread* task);
void Run(Thread* task);
void Destroy(Thread* task);

// "zeku" is the kernel's name: its clock, list and pass carry it.
// The kernel clock in seconds: what every period and lastRun is measured on.
extern double zekuClock;
// The list's two sentinels: the tasks lie between them, in creation order.
extern Thread zekuThreadFirst;
extern Thread zekuThreadLast;

// Starts the kernel afresh: the clock and the pass count at 0, the list empty.
void initZEKU();
// Empties the list (links the two sentinels to each other); frees nothing and
// leaves the clock as it is.
void zekuInit();
// Virtual clock: advances the clock by 1/rate seconds, then runs one pass.
void zeku(double rate);
// Wall clock: sets the clock to the wall-clock seconds since the program
// started times the speed (1 unless zekuSetSpeed chose another), then runs
// one pass. The Windows console build always runs on it; the Linux build
// when the settings ask for it.
void zeku();
// One pass at the clock as it stands.
void zekuRun();
// The kernel clock (zekuClock).
double getClock();

// ---------------------------------------------------------------------------
// The wall-clock form's pace and the idle kernel.
//
// On the wall clock a pass in which nothing is due does nothing at all, so
// the loop may sleep between passes instead of spinning: zekuIdle waits
// until the earliest moment at which a started task is due, and never past
// it, so no task runs later than it would have in a busy loop. It looks at
// the list when it is called, so a task created, started or rescheduled by
// the pass before is waited for as well. Keys are not watched: a key waits
// for the next run of the task that reads keys (the elevator's every 100 ms).

// Kernel seconds per wall second of the wall-clock form; must be positive.
void zekuSetSpeed(double speed);

// Where the wall-clock form reads the time and how the idle kernel waits:
// the platform's monotonic clock unless a test injects its own.
struct ZekuWallClock {
    // Wall-clock milliseconds since the program started; never decreases.
    double (*millisecondsSinceStart)();
    // Returns at the given moment (milliseconds since start), or earlier
    // when interrupted; at once when the moment has passed.
    void (*sleepUntil)(double millisecondsSinceStart);
};
void zekuSetWallClock(const ZekuWallClock& clock);
ZekuWallClock zekuPlatformWallClock();

// The kernel time at which the earliest started task is due (lastRun +
// period); false when no task is started, and nothing can then become due.
bool zekuEarliestDue(double* kernelSeconds);

// The wall-clock moment (milliseconds since start) at which the wall-clock
// form's kernel time first reaches kernelSeconds.
double zekuWallMillisecondsAt(double kernelSeconds);

// Sleeps until the earliest due task is due; returns at once when one is due
// already. With no started task it sleeps kIdlePauseMs and returns, so that
// a list of parked tasks costs next to nothing and is still looked at.
void zekuIdle();
constexpr double kIdlePauseMs = 10.0;

// ---------------------------------------------------------------------------
// Watching the calls into the program.
//
// One watcher may see every Init, Run and Destroy call: `begin` just before
// the call, `end` just after it returns. Calls nest (an Init made inside a
// Run, a Destroy of the running task), and every `end` closes the latest
// `begin` not yet closed. `end` gets no task, because a Run or Destroy may
// have freed it by then. The kernel keeps nothing of the watcher but the
// pointer: null (the default) costs one predictable branch per call and
// nothing in a pass that runs no task.
enum class ZekuCall { Init, Run, Destroy };

struct ZekuCallWatch {
    // `due`: for a Run, the kernel time at which the task became due
    // (lastRun + period as the pass found them); for Init and Destroy, the
    // clock.
    void (*begin)(const Thread* task, ZekuCall call, double due);
    void (*end)(ZekuCall call);
};
// The watch must outlive its use; null stops watching.
void zekuSetCallWatch(const ZekuCallWatch* watch);

// Passes run since initZEKU (zeku and zekuRun count one each).
extern uint64_t zekuPasses;

// Creates, appends and initialises a task; null (after a message on
// channel 0) when memory runs out.
Thread* new_Thread(int id);
// Calls Destroy while the task is still listed, then unlinks and frees it.
// Safe from inside a pass, also for the task being run or the one after it.
void delete_(Thread* task);
// Makes the task due one period from now (lastRun = the clock).
void Start(Thread* task);
// Parks the task (lastRun = kStopped): it stays listed but never runs.
void Stop(Thread* task);
// The task due `ms` milliseconds from now, and every `ms` after that.
void nextRun(Thread* task, int ms);
// nextRun, and the task's step counter one up.
void countUpNextRun(Thread* task, int ms);

// The first listed task with this id; null when there is none.
Thread* Thread_getThread(int id);
// The task with this id, started: created first when missing, started when
// stopped, left as it is when it runs already. Null when memory runs out.
Thread* Thread_Start(int id);
// Deletes the task with this id when it is listed and not stopped; else
// starts it as Thread_Start does.
void Thread_Toggle(int id);
// 1 while any task remains in the list, 0 once all are deleted: the main
// loop runs passes while it is 1.
int Thread_checkAllDelete();
// The number of tasks in the list.
int Thread_checkStayAnother();

// Busy wait by counting: ms x 100,000 additions; reads no clock.
void SleepMSec(int ms);

#endif
