// Timer: a small cooperative task kernel.
//
// Tasks are `Thread` records in one doubly linked list between two sentinel
// records. A scheduler pass walks the list in order and runs every task whose
// period has elapsed on the kernel clock; a task runs until its behaviour
// returns and is never interrupted. The kernel knows nothing of what a task
// does: it calls back into the program through Init (at creation), Run (when
// due) and Destroy (just before removal), which select a behaviour by `id`.
//
// What it will not do: preempt, sleep, lock, or catch up on missed runs. A
// behaviour that waits holds up every other task (and, in the Linux build,
// the kernel clock itself, which counts passes).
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

extern double zekuClock;
extern Thread zekuThreadFirst;
extern Thread zekuThreadLast;

void initZEKU();
void zekuInit();
// Virtual clock: advances the clock by 1/rate seconds, then runs one pass.
void zeku(double rate);
// Wall clock: sets the clock to the seconds since the program started, then
// runs one pass. Used by the Windows console build.
void zeku();
void zekuRun();
double getClock();

// Creates, appends and initialises a task; null (after a message on
// channel 0) when memory runs out.
Thread* new_Thread(int id);
// Calls Destroy while the task is still listed, then unlinks and frees it.
// Safe from inside a pass, also for the task being run or the one after it.
void delete_(Thread* task);
void Start(Thread* task);
void Stop(Thread* task);
void nextRun(Thread* task, int ms);
void countUpNextRun(Thread* task, int ms);

Thread* Thread_getThread(int id);
Thread* Thread_Start(int id);
void Thread_Toggle(int id);
int Thread_checkAllDelete();
int Thread_checkStayAnother();

// Busy wait by counting: ms x 100,000 additions; reads no clock.
void SleepMSec(int ms);

#endif
