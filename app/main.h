// main: the program's entry and the dispatch of every task's behaviour by its
// id (the table in main.cpp). The kernel demonstration, with its globals and
// Repaint, is app/Demo.h; the elevator tasks' steps are their ev/ modules.
#ifndef APP_MAIN_H
#define APP_MAIN_H

#include <string>

#include "app/Demo.h"
#include "ev/EV_Controller.h"
#include "ev/EV_Input.h"
#include "ev/EV_Puls.h"
#include "ev/EV_Simulator.h"
#include "kernel/Timer.h"
#include "app/Build.h"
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

// The name of a task in the dispatch table ("runner 3", "plant"); empty for
// an id in no row.
std::string TaskName(int id);

// The program as `main` runs it: greeting, demonstration, elevator, the
// closing screens. Returns the exit status.
int RunProgram();

#endif
