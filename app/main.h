// main: the program's entry, the dispatch of every task's behaviour by its
// id, and the kernel demonstration that runs before the elevator.
#ifndef APP_MAIN_H
#define APP_MAIN_H

#include <cstdint>

#include "ev/EV_Controller.h"
#include "ev/EV_Input.h"
#include "ev/EV_Puls.h"
#include "ev/EV_Simulator.h"
#include "kernel/Timer.h"
#include "kernel/port/Build.h"
#if EV_HAS_LOGGER
#include "log/EV_Log.h"
#endif

// The elevator tasks' contexts: global, zero at start, outliving their tasks.
extern struct EV_Input in;
extern struct EV_Controller cntrl;
extern struct EV_Puls puls;
extern struct EV_Simulator simu;
#if EV_HAS_LOGGER
extern struct EV_Log lg;
#endif

// The demonstration's globals.
extern int32_t Cnt[8];   // cells covered by runners 1 to 8
extern int32_t i_cnt;    // the highest entry of Cnt at the last race check
extern int32_t j_cnt;    // its index; the lowest index wins a tie
extern Thread* th[8];    // the runners, kept to delete them after the race
extern Thread* th19;     // the toggle key reader

// Draws the race track: one line per runner, its marker and the goal.
void Repaint();

// The program as `main` runs it: greeting, demonstration, elevator, the
// closing screens. Returns the exit status.
int RunProgram();

#endif
