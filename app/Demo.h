// Demo: the kernel demonstration that runs before the elevator. A sequencer
// (task 31) walks a fixed script: an introduction, a race of eight runners
// (1 and 2 moved by the keys r and l), then, where the build has them, a
// count-up of four tasks that stop, restart and remove one another and a
// toggle of digit tasks by the keys 0 to 9; its last step starts the
// elevator tasks and removes itself and the idle task.
//
// Each function below is the behaviour of one kind of task for one of the
// kernel's callbacks; the dispatch in app/main.cpp says which id gets which.
// None of them waits: each shows or moves, sets its next run and returns.
#ifndef APP_DEMO_H
#define APP_DEMO_H

#include <cstdint>

#include "kernel/Timer.h"

// The demonstration's globals.
extern int32_t Cnt[8];   // cells covered by runners 1 to 8
extern int32_t i_cnt;    // the highest entry of Cnt at the last race check
extern int32_t j_cnt;    // its index; the lowest index wins a tie
extern Thread* th[8];    // the runners, kept to delete them after the race
extern Thread* th19;     // the toggle key reader

// Draws the race track: one line per runner, its marker and the goal.
void Repaint();

// Race runners (1 to 8): each redraws first and moves second.
void InitRunner(Thread* task);
void RunRunner(Thread* task);

// Count-up tasks (11 to 14): their step is their own count.
void InitCountUp(Thread* task);
void RunCountUp(Thread* task);
void DestroyCountUp(Thread* task);

// The toggle key reader (19): a digit key creates or removes its digit task.
void RunToggleReader(Thread* task);

// Digit tasks (20 to 29): print their digit until toggled off.
void InitDigit(Thread* task);
void RunDigit(Thread* task);
void DestroyDigit(Thread* task);

// The sequencer (31): one step of the script per run.
void RunSequencer(Thread* task);

// Sets a sequencer that has not run yet to its last screen, "Hello EV",
// from which it starts the elevator: the start without the
// demonstration (`demo = off`).
void SkipDemonstration(Thread* sequencer);

#endif
