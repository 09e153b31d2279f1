// TraceFile: the run records as a Chrome trace-event file, the JSON Array
// Format that Chromium's DevTools (Performance panel) and the program's own
// replay (scripts/replay.py) open.
//
// With `trace = FILE` in elevator.conf every task call becomes one complete
// event ("ph":"X") on the task's lane ("pid":1, "tid" = task id, a
// thread_name event per lane with the task's name). "ts" and "dur" are the
// call's start and length on the wall clock, in microseconds since the
// program started: the kernel runs one call at a time, and so no two calls
// made by the kernel's loop overlap on the time axis, whatever the kernel
// clock did meanwhile. A call made inside another (an Init from a Run, a
// task's Destroy from its own Run) lies inside that call. "args":
//   call     "init", "run" or "destroy"
//   pass     the kernel's pass count
//   runs     how many runs the event stands for: the back-to-back runs of a
//            task that runs on every pass (period 0, such as the idle task)
//            and does nothing the records see, with no other call between
//            them, are one event; otherwise 1
//   depth    0 for a call of the kernel's loop, +1 per call around it
//   due, start  kernel seconds: when a run was due (its first, for several
//            runs), and when it started (the pass's clock)
//   wall_us  the same as ts
//   wall_dur_us  the call's length on the wall clock (for several runs:
//            their lengths added up, without the time between them)
//   late_us  start minus due, microseconds of kernel time (0 for init and
//            destroy); a task's first run is measured from its due moment,
//            which is no earlier than the kernel's first pass
//   read, wrote  the signal-file accesses as "Limit.txt=yynnyynn"; a
//            result 1 (cannot open, or a failed write) as "Safety.txt!"
//            followed by the text
//   took     the keys taken; said  the channel 1 texts; shown  the channel 0
//            texts (what the screen shows, such as a refused key's reason)
// Every key taken is also an instant event ("ph":"i", "args":{"key":"u"})
// on the lane of the task that took it, at the start of that call and
// written before it.
//
// A process_labels event at the head holds "started YYYY-MM-DD
// HH:MM:SS.mmm", the local date and time at which wall_us is 0.
//
// The file is written while the program runs, at least every 100 ms of wall
// time (the array format allows the missing "]", so it opens mid-run), by a
// writer thread of its own: the kernel's thread only puts each call's events,
// whole, into a bounded buffer and never waits for the disk. A call that
// finds the buffer full (a disk that stalls) is dropped and counted; the
// first events that reach the file again are preceded by an instant event
// "trace events dropped: N ...", and the close adds one with the count in
// all. Every event is whole in the file or not there. A write that fails (a
// full disk) cuts the file back to its last whole event and stops the
// recording; it is said once, on standard error and in the diagnostics
// file, and the program goes on. Trace_Close ends the file as complete JSON
// where the disk allows. It is bounded: before an event would take it past
// the size limit, one last instant event saying so is written and recording
// stops.
//
// The writer runs from Trace_Open to Trace_Close: a process that forks
// closes the trace first.
#ifndef OBSERVE_TRACEFILE_H
#define OBSERVE_TRACEFILE_H

#include <cstddef>
#include <cstdint>

// The room for events on their way to the file: 4 MiB, some minutes of the
// elevator's events.
constexpr size_t kTraceBufferBytes = 4u * 1024 * 1024;

// Opens the file of the `trace` setting, if one is set, with the limit of
// `trace_limit_mb`. 0 when there is none or it is open; 1 after a message on
// standard error naming the setting and the file, when it cannot be written
// (a name that is not a plain file included).
int Trace_Start();

// The same for a given file and limit (tests, and Trace_Start): truncates
// the file, starts the writer with a buffer of `bufferBytes`, writes the
// opening and starts recording. 1 when it cannot be opened or the writer
// cannot start (errno tells why). A trace open before is closed first.
int Trace_Open(const char* path, uint64_t limitBytes, size_t bufferBytes = kTraceBufferBytes);

// Every 100 ms: asks the writer for what waits in the buffer, with the runs
// still being merged into one event; never waits for the disk. The program
// calls it before it sleeps, so that what the last runs did reaches the file
// within 100 ms of wall time or the next sleep after it, also while no task
// runs. Says a failed write, if one has stopped the recording.
void Trace_Flush();

// Stops recording, waits for the writer to write what is waiting and the
// closing "]" and to close the file, and ends the writer. The program calls
// it at its end, after the kernel's loop.
void Trace_Close();

// An instant event on lane 0 (the recording's own lane) named `text`, at
// the wall-clock moment of the call, with the kernel time in its args
// ("kernel_s"): for what happens to the program as a whole rather than in
// one task's call, such as a fault of the lab set or cleared. Nothing while
// no trace is recording.
void Trace_Mark(const char* text, double kernelSeconds);

// True once the size limit has stopped the recording.
bool Trace_LimitReached();

#endif
