#include "ev/EV_Input.h"

#include "ev/EV_Display.h"
#include "kernel/Panel.h"

namespace {

const char kNot1st[] = "\nA Basket isn't 1st Floor";
const char kNot2nd[] = "\nA Basket isn't 2nd Floor";

// A start letter of the resume rule and the sensor tests under which the
// key's drive would start with it (tests as in EV_LimitMatches).
struct StartLetter {
    char letter;
    const char* when;
};

// A command key taken while PermitCommand.txt holds 'c'.
struct CommandKey {
    char key;
    const char* refusedWhen;     // null: never refused
    const char* refusal;
    const char* grantsTurnOpen;  // 'o' to PermitTurnOpen.txt when these hold; null: never
    StartLetter starts[3];       // the first that holds is sent; unused entries are null
};

// Calls are refused while the basket is away from the calling floor with its
// door not closed, a floor's close key while the basket is not at that
// floor. A command taken while the door is not closed lets a passenger turn
// the door back open while it closes. A trip away from the target starts
// with the door's close letter whenever the door is not closed, wherever the
// basket stands (also between the floors, where an emergency stop and an
// OPEN may have left it): the hoist never starts with the door open.
const CommandKey kCommandKeys[] = {
    {'u', nullptr, nullptr, "4!y", {{'t', "3!y 4!y"}, {'j', "3n"}, {'h', "3y 7n"}}},
    {'d', nullptr, nullptr, "4!y", {{'t', "0!y 4!y"}, {'k', "0n"}, {'h', "0y 7n"}}},
    {'o', nullptr, nullptr, "4!y", {{'h', "7n"}}},
    {'c', nullptr, nullptr, "4!y", {{'t', "4n"}}},
    {'y', "0!y 4!y", kNot1st, nullptr, {{'k', "0n"}, {'h', "0y 7n"}}},
    {'Y', "3!y 4!y", kNot2nd, nullptr, {{'j', "3n"}, {'h', "3y 7n"}}},
    {'h', "0!y", kNot1st, "4!y", {{'t', "4n"}}},
    {'H', "3!y", kNot2nd, "4!y", {{'t', "4n"}}},
};

// While the door closes (PermitCommand.txt not 'c', PermitTurnOpen.txt 'o'),
// the keys that open it again at the floor where the basket stands. The
// first plant state that holds decides; its keys all start the door with 'h'
// on a resume.
struct TurnBack {
    const char* where;
    const char* keys;
};

const TurnBack kTurnBacks[] = {
    {"0y 7!y", "doy"},
    {"3y 7!y", "You"},
};

const StartLetter kTurnBackStarts[] = {{'h', "7n"}};

// The keys given and not yet taken (see EV_Input.h). One keyboard, one
// backlog: a module record, like the keyboard it stands for.
struct KeyBacklog {
    char keys[kKeyBacklog + 1];  // oldest first; the last place for an 'r' only
    int count;
    bool stop;               // an 's' waits
    bool quit;               // a 'q' waits
};

struct KeyBacklog backlog;

// Whether some state of the elevator acts on the key, besides 's' and 'q'
// (which wait apart): 'r' and the command keys (the re-open keys are among
// them). Every other key ('U', 'D', a line end, ...) does nothing in any
// state, so it never takes a place in the backlog.
bool someStateActsOn(char key) {
    if (key == 'r') return true;
    for (const CommandKey& row : kCommandKeys) {
        if (row.key == key) return true;
    }
    return false;
}

// The key of this run: a waiting 's', else a waiting 'q', else the oldest
// other key, else `fallback`.
char nextKey(char fallback) {
    if (backlog.stop) {
        backlog.stop = false;
        return 's';
    }
    if (backlog.quit) {
        backlog.quit = false;
        return 'q';
    }
    if (backlog.count == 0) return fallback;
    const char key = backlog.keys[0];
    backlog.count -= 1;
    for (int i = 0; i < backlog.count; ++i) backlog.keys[i] = backlog.keys[i + 1];
    return key;
}

// Everything waiting on the keyboard into the backlog, in the order typed.
void takeWaitingKeys() {
    char chunk[256];
    const int chunkSize = static_cast<int>(sizeof chunk);
    long taken = 0;
    int got;
    do {
        got = TakeKeys(chunk, chunkSize);
        for (int i = 0; i < got; ++i) EV_InputQueueKey(chunk[i]);
        taken += got;
    } while (got == chunkSize && taken < kMostKeysReadPerRun);
}

bool isOneOf(char key, const char* keys) {
    for (const char* k = keys; *k != '\0'; ++k) {
        if (*k == key) return true;
    }
    return false;
}

// After a recovery ('h' in Safety.txt) the first accepted command resumes:
// 'Y' tells the drives to restart, and a stopped motor gets the start letter
// of the drive that the command will call first.
void resume(struct EV_Input* in, const StartLetter* starts, int count) {
    if (*in->pSafety != 'h') return;
    *in->pSafety = 'Y';
    Write(&in->safetyFile, "Safety.txt", 'Y');
    if (*in->pMotor != 's') return;
    for (int i = 0; i < count; ++i) {
        if (starts[i].when != nullptr && EV_LimitMatches(in->pLimit, starts[i].when)) {
            Motor_Write(&in->motorFile, starts[i].letter);
            return;
        }
    }
}

// The keys honoured whatever the permissions (recovery, emergency stop,
// quit). True when the key was one.
bool takeEveryStateKey(struct EV_Input* in, Thread* task) {
    switch (in->key) {
        case 'r':
            Write(&in->safetyFile, "Safety.txt", 'h');
            in->key = 'N';
            Command_Write(&in->commandFile, 'N');
            PermitCommand_Write(&in->permitCommandFile, 'c');
            return true;
        case 's':
            Write(&in->safetyFile, "Safety.txt", 's');
            Motor_Write(&in->motorFile, 's');
            in->key = 'N';
            Command_Write(&in->commandFile, 'N');
            PermitCommand_Write(&in->permitCommandFile, 'N');
            return true;
        case 'q':
            Command_Write(&in->commandFile, 'q');
            PrintF(1, "QUIT");
            KeepEveryKey(false);
            delete_(task);
            return true;
        default:
            return false;
    }
}

// A command key while the controller takes commands (kCommandKeys: what
// each key is refused for, where it grants turning the door back, which
// motor letter it starts with).
void takeCommand(struct EV_Input* in) {
    for (const CommandKey& row : kCommandKeys) {
        if (row.key != in->key) continue;
        if (row.refusedWhen != nullptr && EV_LimitMatches(in->pLimit, row.refusedWhen)) {
            PrintF(0, row.refusal);
            return;
        }
        if (row.grantsTurnOpen != nullptr && EV_LimitMatches(in->pLimit, row.grantsTurnOpen)) {
            PermitTurnOpen_Write(&in->permitTurnOpenFile, 'o');
        }
        resume(in, row.starts, 3);
        Command_Write(&in->commandFile, in->key);
        PermitCommand_Write(&in->permitCommandFile, 'N');
        return;
    }
}

// A key that turns a closing door back at the floor (kTurnBacks: where the
// basket is, and which keys do it there).
void takeTurnBack(struct EV_Input* in) {
    for (const TurnBack& row : kTurnBacks) {
        if (!EV_LimitMatches(in->pLimit, row.where)) continue;
        if (!isOneOf(in->key, row.keys)) return;
        resume(in, kTurnBackStarts, 1);
        Command_Write(&in->commandFile, in->key);
        PermitTurnOpen_Write(&in->permitTurnOpenFile, 'N');
        return;
    }
}

}  // namespace

void EV_InputQueueKey(char key) {
    if (key == 's') {
        backlog.stop = true;
        backlog.count = 0;
        return;
    }
    if (key == 'q') {
        backlog.quit = true;
        return;
    }
    if (!someStateActsOn(key)) return;
    // Full: the newest key gives way, so the keys before it are served as
    // they would be one a run. A recovery finds one place more; only a second
    // one right behind it gives way, and it would do again what that one does.
    const int room = key == 'r' ? kKeyBacklog + 1 : kKeyBacklog;
    if (backlog.count >= room) return;
    backlog.keys[backlog.count++] = key;
}

void EV_Input(struct EV_Input* in) {
    backlog = KeyBacklog();
    KeepEveryKey(true);
    in->key = 0;
    in->pMotor = &in->motor;
    in->pLimit = in->limit;
    in->limit[8] = 0;
    in->pSafety = &in->safety;
    in->pPermitCommand = &in->permitCommand;
    in->pPermitTurnOpen = &in->permitTurnOpen;
    EV_File(&in->safetyFile);
    EV_File(&in->commandFile);
    EV_File(&in->permitCommandFile);
    EV_File(&in->permitTurnOpenFile);
    EV_File(&in->limitFile);
    EV_File(&in->motorFile);

    if (Read(&in->safetyFile, "Safety.txt", in->pSafety) == 1) return;
    if (PermitCommand_Read(&in->permitCommandFile, in->pPermitCommand) == 1) return;
    if (PermitTurnOpen_Read(&in->permitTurnOpenFile, in->pPermitTurnOpen) == 1) return;
    if (Read(&in->motorFile, "Motor.txt", in->pMotor) == 1) return;
    ReadString(&in->limitFile, "Limit.txt", in->pLimit, 9);
}

void OnInput(struct EV_Input* in, Thread* task) {
    // The letter of Command.txt is under consideration when no key waits, so
    // the command under way is checked again at every run.
    if (Command_Read(&in->commandFile, &in->key) == 1) return;
    takeWaitingKeys();
    in->key = nextKey(in->key);

    if (Read(&in->safetyFile, "Safety.txt", in->pSafety) == 1) return;
    if (PermitCommand_Read(&in->permitCommandFile, in->pPermitCommand) == 1) return;
    if (PermitTurnOpen_Read(&in->permitTurnOpenFile, in->pPermitTurnOpen) == 1) return;
    if (Read(&in->motorFile, "Motor.txt", in->pMotor) == 1) return;
    // A missing Limit.txt leaves the letters of the last good read.
    ReadString(&in->limitFile, "Limit.txt", in->pLimit, 9);

    if (takeEveryStateKey(in, task)) return;
    // During an emergency stop only 'r', 's' and 'q' count: a re-open key
    // taken now would leave a door letter for the frozen plant to carry out
    // after the recovery, with no command watching it.
    if (*in->pSafety == 's') return;
    if (*in->pPermitCommand == 'c') {
        takeCommand(in);
    } else if (*in->pPermitTurnOpen == 'o') {
        takeTurnBack(in);
    }
}

void DispInput() {
    PrintF(2, "\nUP = 'u', DOWN = 'd', OPEN = 'o', CLOSE = 'c'");
    PrintF(2, "\nEMERGENCY = 's', RECOVERY = 'r'");
    PrintF(2, "\n1st Floor CALL = 'y', 2nd Floor CALL = 'Y'");
    PrintF(2, "\n1st Floor CLOSE = 'h', 2nd Floor CLOSE = 'H'");
    PrintF(2, "\nQUIT = 'q'");
    PrintF(2, "\nCOMMAND>");
}
