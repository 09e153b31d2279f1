// RunRecords: what every task call did, for the observers that show the
// scheduler at work (the trace file, a live page).
//
// While started, every Init, Run and Destroy call the kernel makes becomes
// one record: the task, the call, its name, when it was due, when it started
// and ended (kernel time and wall time), the pass that made it, and what it
// did: the signal files it read and wrote, the keys it took and the texts it
// printed on channel 1 (the ones the screen never shows) and on channel 0
// (the messages it shows, such as a refused key's reason). The record layer
// gets these from the hooks of the kernel (zekuSetCallWatch), the signal
// files (EV_SetFileWatch) and the console (Panel_SetWatch); nothing below
// knows of it.
//
// Contract for a listener:
// - Every call ends as one `callEnded(record)`, in the order the calls end:
//   a call made inside another (an Init from a Run, the Destroy of the
//   running task) ends first, as a record of its own with `depth` one more
//   than the call around it. `callBegan` is told at the start of the call,
//   with the fields known then (the lists empty, the end times equal to the
//   start times).
// - A file access, key or text belongs to the innermost call under way;
//   one made outside every call is not recorded.
// - The record and the strings it holds are valid only during the callback:
//   copy what you keep. Callbacks run on the kernel's one thread, inside
//   the task's call, so they must be quick and must not call into the
//   kernel (no task creation, no pass).
// - A listener may unsubscribe itself from inside its own callback.
// Listeners are told in the order they subscribed. Null callbacks are fine.
#ifndef OBSERVE_RUNRECORDS_H
#define OBSERVE_RUNRECORDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/Timer.h"

// The kernel's own kinds of call, as its call watch tells them.
using RunCall = ZekuCall;

// "init", "run" or "destroy".
const char* RunCallName(RunCall call);

// One signal-file access: the file's name, the text read or written, and
// the result (readers 0 a value, 1 the file cannot be opened, 2 no value;
// writers 0 written, 1 failed).
struct RunAccess {
    std::string file;
    std::string text;
    int result;
};

// One key taken, and the wall-clock moment it was taken.
struct RunKey {
    int key;
    double wallMs;
};

struct RunRecord {
    int taskId;
    RunCall call;
    std::string name;       // the task's name from the program's dispatch ("plant", "runner 3")
    uint64_t pass;          // the kernel's pass count at the call (zekuPasses)
    int depth;              // 0 for a call made by the kernel's own loop or main; +1 per call around it
    double dueSeconds;      // kernel time at which a Run was due (lastRun + period, but not before the
                            // kernel's first pass: the program's start-up is no task's lateness); Init,
                            // Destroy: the start
    double startSeconds;    // kernel time at the start of the call (see RunRecords_SetKernelPace)
    double endSeconds;      // kernel time at its end
    double startWallMs;     // wall-clock milliseconds since the program started
    double endWallMs;
    std::vector<RunAccess> reads;
    std::vector<RunAccess> writes;
    std::vector<RunKey> keys;
    std::vector<std::string> said;  // channel 1 texts, as printed, and the task's notes (RunRecords_Note)
    std::vector<std::string> shown; // channel 0 texts (messages the screen shows, refusals among them)
};

struct RunListener {
    void* context;
    void (*callBegan)(void* context, const RunRecord& record);
    void (*callEnded)(void* context, const RunRecord& record);
};

// The name the program gives a task id; set by the program before
// RunRecords_Start (app/ knows the dispatch table). Without one, tasks are
// called "task N".
using RunTaskNamer = std::string (*)(int taskId);
void RunRecords_SetNamer(RunTaskNamer namer);

// How kernel time moves while a call runs, in kernel seconds per wall
// second: 0 for the clock that counts passes (it stands still while a task
// runs; the default), the speed for the wall clock. A call's start is the
// pass's clock (what the task itself reads with getClock), a call made
// inside another starts that much after the enclosing call's start as wall
// time has passed in it, and a call ends that much after its start: so on
// the wall clock the calls of one task never overlap, and on the clock that
// counts passes every call takes no kernel time.
void RunRecords_SetKernelPace(double kernelSecondsPerWallSecond);

// Adds a listener (the pointer is kept: it must outlive its subscription).
// Recording runs while at least one listener is subscribed: the first
// subscription sets the hooks, the last unsubscription takes them away, so
// with no listener the kernel, the files and the console run as if there
// were no record layer. Subscribing the same listener twice does nothing.
void RunRecords_Subscribe(const RunListener* listener);
void RunRecords_Unsubscribe(const RunListener* listener);

// How many listeners are subscribed.
int RunRecords_Listeners();

// A note of what the call under way did, kept with its channel 1 texts: for
// a module that tells its moves through a hook of its own (the logger's
// EV_LogWatchMoves) rather than on a channel that a diagnostics file
// would also take. Outside every call, or with no listener, it is dropped.
void RunRecords_Note(const char* text);

// A key the call under way took from somewhere other than the console (the
// page's keys, which the web task hands to the keyboard's backlog): kept
// with the keys the console watch reports. Outside every call, or with no
// listener, it is dropped.
void RunRecords_NoteKey(int key);

// Wall-clock milliseconds since the program started, the clock of the
// records' wall times.
double RunRecords_WallMs();

#endif
