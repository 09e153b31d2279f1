// EV_PulsTrace: records the pulse output's line changes as a Value Change
// Dump (VCD), the plain-text waveform format that viewers such as GTKWave
// and PulseView open. It lets a learner see the frames that the pulse output
// sends: the address 0111 and the 4-bit motor code, each bit presented with
// its clock low and then clocked, and the enable pulse that ends the frame.
//
// Five one-bit wires, in this order and with these identifiers:
//   !  address        "  data        #  address_clock
//   $  data_clock     %  enable
// Times are kernel time (getClock) in milliseconds ($timescale 1 ms), fine
// enough for runs 110 ms apart and light for a viewer that samples the
// file at its time unit. Only changes are written; a call that changes no
// line writes nothing. The enable is drawn as a pulse one millisecond wide
// at the time it is given.
// Times never go back in the file: an earlier time is written as the last.
//
// The file is flushed at every enable, so a viewer that reloads it while the
// program runs sees every finished frame.
//
// The recorder hangs on the pulse output's hooks (EV_AddPulsLines): each
// start of the output task starts a new recording, and its end on 'q' closes
// it.
#ifndef OBSERVE_EV_PULSTRACE_H
#define OBSERVE_EV_PULSTRACE_H

struct EV_PulsTrace;

// Creates (or truncates) the file and writes the header and the starting
// levels at the kernel time `clock` (seconds): 'x' (not known yet) for the
// four lines, 0 for the enable. Null, after one message on standard error,
// when the file cannot be opened.
struct EV_PulsTrace* EV_PulsTraceOpen(const char* path, double clock);

// The four lines as EV_Set gives them, at kernel time `clock`.
void EV_PulsTraceSet(struct EV_PulsTrace* trace, double clock, int address, int data, int addressClock,
                     int dataClock);

// The enable as EV_EnableSet gives it, at kernel time `clock`; flushes.
void EV_PulsTraceEnable(struct EV_PulsTrace* trace, double clock);

// Marks the end time `clock`, closes the file and frees the record. A null
// trace is allowed.
void EV_PulsTraceClose(struct EV_PulsTrace* trace, double clock);

// Hangs the recorder on the pulse output's hooks, recording into `path`
// from the output task's next start on. Replaces an earlier path.
void EV_PulsTraceWatch(const char* path);

// Does so when the settings name a file (`pulse_trace`); nothing otherwise.
void EV_PulsTraceWatchSettings();

// Closes the recording under way, if any, and leaves the hooks.
void EV_PulsTraceUnwatch();

#endif
