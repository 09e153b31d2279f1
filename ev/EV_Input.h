// EV_Input: task 41, the operator's keyboard. Each run takes at most one
// key, checks it against the plant (Limit.txt), the emergency state
// (Safety.txt), the motor letter and the two permission files, and posts an
// accepted command into Command.txt for the controller. It handles the
// emergency stop 's', the recovery 'r' and the quit key 'q' itself, and
// refuses calls and close keys that do not fit the basket's position.
//
// Keys come faster than one a run when a key is held or a burst is pasted.
// Each run therefore takes every key waiting on the keyboard into a short
// backlog and decides on one of them:
//   - 's' overtakes everything: it is the key of the very next run, and the
//     keys given before it are dropped (an 'r' or a command typed before the
//     stop must not run after it);
//   - 'q' comes next, before the backlog (the program is to end: the keys
//     before it would only delay that);
//   - every other key that some state acts on ('r' and the command keys)
//     waits its turn in the order typed, at most kKeyBacklog of them, so
//     that no key waits longer than kKeyBacklog runs. A key that finds
//     kKeyBacklog keys waiting is dropped: the newest gives way, never a key
//     typed before it, so the keys that wait are served in order as they
//     would be one a run (a command typed before a burst is not lost behind
//     it). 'r' keeps its place because it makes the plant move again: moved
//     ahead, it would give the commands typed before it (ignored during a
//     stop) a meaning they did not have. But it is never lost: past a full
//     backlog it finds one place more, so a recovery typed after a burst
//     is served within kKeyBacklog + 1 runs (a second 'r' right behind it
//     gives way: it would do again what the first does);
//   - a key that no state acts on ('U', 'D', a line end, ...) never takes a
//     place: it would do nothing at its turn, and a held one would crowd
//     out the keys typed after it.
// So every key of a burst that some state acts on gets its turn, in the
// order typed, as one key a run gave it one, unless kKeyBacklog such keys
// already wait when it comes (or an 's' after it drops it): only command
// keys past the first kKeyBacklog are lost, never an 's', an 'r' or a 'q'.
// With one key a run, as a person types, every key is taken at the run that
// finds it. From the
// initialiser to 'q' the terminal keeps every key for the task
// (KeepEveryKey): in its line mode it would drop what goes beyond 4095
// bytes, an 's' at the end of a long paste included.
#ifndef EV_EV_INPUT_H
#define EV_EV_INPUT_H

#include "ev/EV_File.h"
#include "kernel/Timer.h"

// Each p* field is a companion pointer: it points at the field of the same
// name in this record (pLimit at limit's first letter), set when the record
// is made ready; the steps read and write that field through it.
struct EV_Input {
    char safety;
    char* pSafety;
    char key;             // the command letter under consideration this run
    char permitCommand;
    char* pPermitCommand;
    char permitTurnOpen;
    char* pPermitTurnOpen;
    char motor;
    char* pMotor;
    char limit[9];
    char* pLimit;
    struct EV_File safetyFile;
    struct EV_File commandFile;
    struct EV_File permitCommandFile;
    struct EV_File permitTurnOpenFile;
    struct EV_File limitFile;
    struct EV_File motorFile;
};

// The most keys that wait for their turn (besides an 's', a 'q' and an 'r'
// past them).
constexpr int kKeyBacklog = 8;
// The most keys one run reads from the keyboard: more than a terminal holds
// (its 4 KiB line and 64 KiB in flight) and a pipe's buffer, so that an 's'
// at the end of any burst is found by the run after it.
constexpr long kMostKeysReadPerRun = 128 * 1024;

// Also empties the backlog (keys given before the elevator started mean
// nothing to it) and has the terminal keep every key.
void EV_Input(struct EV_Input* in);
// One run; on 'q' it deletes `task`.
void OnInput(struct EV_Input* in, Thread* task);
// Gives a key to the input task by the rules above, as if it had been typed:
// for another source of operator keys (a web page, say). Call it from the
// kernel's thread, as every task runs.
void EV_InputQueueKey(char key);
// The operator menu, printed under every elevator picture.
void DispInput();

#endif
