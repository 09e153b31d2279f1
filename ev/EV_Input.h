// EV_Input: task 41, the operator's keyboard. Each run takes at most one
// key, checks it against the plant (Limit.txt), the emergency state
// (Safety.txt), the motor letter and the two permission files, and posts an
// accepted command into Command.txt for the controller. It handles the
// emergency stop 's', the recovery 'r' and the quit key 'q' itself, and
// refuses calls and close keys that do not fit the basket's position.
#ifndef EV_EV_INPUT_H
#define EV_EV_INPUT_H

#include "ev/EV_File.h"
#include "kernel/Timer.h"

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

void EV_Input(struct EV_Input* in);
// One run; on 'q' it deletes `task`.
void OnInput(struct EV_Input* in, Thread* task);
// Gives a key to the input task as if it had been typed, for another source
// of operator keys (a web page, say): each run takes the oldest such key
// before looking at the keyboard, and the rules decide on it as on a typed
// key. At most kQueuedKeys wait; more are dropped. Call it from the kernel's
// thread, as every task runs. EV_Input empties the queue.
void EV_InputQueueKey(char key);
constexpr int kQueuedKeys = 8;
// The operator menu, printed under every elevator picture.
void DispInput();

#endif
