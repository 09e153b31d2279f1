// ElevatorTasks: the elevator's tasks 41 to 44 in one table, each with its
// id, name, period and its steps on the records it works on. The program's
// dispatch (app/main.cpp), the plant tests and the benchmarks all run the
// elevator by this table. The logger (45) and the page (46) are the
// program's alone: only its build has them, so its dispatch holds their rows.
#ifndef APP_ELEVATORTASKS_H
#define APP_ELEVATORTASKS_H

#include "app/TaskIds.h"
#include "ev/EV_Controller.h"
#include "ev/EV_Input.h"
#include "ev/EV_Puls.h"
#include "ev/EV_Simulator.h"
#include "kernel/Timer.h"

// The records the elevator's tasks step: the program's globals, or a test's
// or a benchmark's own.
struct ElevatorRecords {
    struct EV_Input* input;
    struct EV_Controller* controller;
    struct EV_Puls* puls;
    struct EV_Simulator* simulator;
};

using ElevatorStep = void (*)(const ElevatorRecords& records, Thread* task);

// One elevator task: its first step (Init) and its step per run (Run).
struct ElevatorTask {
    int id;
    const char* name;  // as the run records and the trace name the task
    int periodMs;      // milliseconds from one run to the next
    ElevatorStep init;
    ElevatorStep run;
};

inline const ElevatorTask kElevatorTasks[] = {
    {kInputTask, "input", 100,
     [](const ElevatorRecords& r, Thread*) { EV_Input(r.input); },
     [](const ElevatorRecords& r, Thread* task) { OnInput(r.input, task); }},
    {kControllerTask, "controller", 100,
     [](const ElevatorRecords& r, Thread* task) { EV_Controller(r.controller, task); },
     [](const ElevatorRecords& r, Thread* task) { OnController(r.controller, task); }},
    {kPulsTask, "pulse output", 110,
     [](const ElevatorRecords& r, Thread*) { EV_Puls(r.puls); },
     [](const ElevatorRecords& r, Thread* task) { OnPuls(r.puls, task); }},
    {kSimulatorTask, "plant", kSimulatorPeriodMs,
     [](const ElevatorRecords& r, Thread* task) { EV_Simulator(r.simulator, task); },
     [](const ElevatorRecords& r, Thread* task) { OnSimulator(r.simulator, task); }},
};

// The row of an elevator task's id; null for any other id.
inline const ElevatorTask* ElevatorTaskOf(int id) {
    for (const ElevatorTask& row : kElevatorTasks) {
        if (row.id == id) return &row;
    }
    return nullptr;
}

// The kernel's Init and Run for an elevator task: the next run is set one
// period on first and the task's step taken second, so that the step may
// change its schedule or delete its own task. False, and nothing done, for
// an id that is no elevator task's.
inline bool ElevatorTask_Init(const ElevatorRecords& records, Thread* task) {
    const ElevatorTask* row = ElevatorTaskOf(task->id);
    if (row == nullptr) return false;
    nextRun(task, row->periodMs);
    row->init(records, task);
    return true;
}

inline bool ElevatorTask_Run(const ElevatorRecords& records, Thread* task) {
    const ElevatorTask* row = ElevatorTaskOf(task->id);
    if (row == nullptr) return false;
    nextRun(task, row->periodMs);
    row->run(records, task);
    return true;
}

#endif
