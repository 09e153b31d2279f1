// TaskIds: the number of every task the program creates. The dispatch
// (app/main.cpp) selects each task's behaviour by these; the demonstration's
// sequencer (app/Demo.cpp) creates the tasks by them. An id in no range here
// gets no behaviour.
#ifndef APP_TASKIDS_H
#define APP_TASKIDS_H

enum TaskId {
    kFirstRunner = 1,      // race runners 1 to 8
    kLastRunner = 8,
    kFirstCountUp = 11,    // count-up tasks 11 to 14
    kLastCountUp = 14,
    kToggleReader = 19,
    kFirstDigit = 20,      // digit tasks 20 to 29, digit = id - 20
    kLastDigit = 29,
    kIdle = 30,
    kSequencer = 31,
    kInputTask = 41,       // the elevator tasks, 41 to 45
    kControllerTask = 42,
    kPulsTask = 43,
    kSimulatorTask = 44,
    kLogTask = 45,
    kWebTask = 46,         // the page's task: only with web_port set
    kLabHog = 50,          // the lab's greedy task (lab/LabHog.h): only with lab_hog set or the page asking
};

#endif
