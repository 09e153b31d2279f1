#include "ev/EV_Puls.h"

namespace {

// The motor letters in the order of their codes: a letter's index is its
// code, 's' (stop) 0 up to 'C' (close speedy) 12.
const char kLettersByCode[] = "sjuUkdDhoOtcC";
constexpr int kCodes = sizeof(kLettersByCode) - 1;

// The address of every frame, first bit first.
constexpr int kAddress[4] = {0, 1, 1, 1};

// Who hangs on the hooks; the hooks cost one
// test when nobody does.
constexpr int kMaxLines = 4;
const struct EV_PulsLines* installed[kMaxLines] = {};

// The code of a motor letter, or -1 for a letter without one.
int codeOf(char letter) {
    for (int code = 0; code < kCodes; ++code) {
        if (kLettersByCode[code] == letter) return code;
    }
    return -1;
}

void tellBegin() {
    for (const struct EV_PulsLines* lines : installed) {
        if (lines != nullptr && lines->begin != nullptr) lines->begin();
    }
}

void tellEnd() {
    for (const struct EV_PulsLines* lines : installed) {
        if (lines != nullptr && lines->end != nullptr) lines->end();
    }
}

// One bit on the address or the data line: presented with its clock low at
// `step`, clocked one run later. 0 when it did one of the two half-steps, 1
// when `count` is at neither.
int halfStep(Thread* task, int step, int address, int data, bool isAddress) {
    if (task->count == step) {
        EV_Set(address, data, 0, 0);
    } else if (task->count == step + 1) {
        EV_Set(address, data, isAddress ? 1 : 0, isAddress ? 0 : 1);
    } else {
        return 1;
    }
    task->count += 1;
    return 0;
}

}  // namespace

void EV_Puls(struct EV_Puls* puls) {
    puls->pMotor = &puls->motor;
    puls->pCommand = &puls->command;
    EV_File(&puls->motorFile);
    EV_File(&puls->commandFile);

    tellBegin();
}

void OnPuls(struct EV_Puls* puls, Thread* task) {
    if (task->count == 0) {
        // A frame carries the letters of its start: a change during the
        // frame waits for the next one.
        Command_Read(&puls->commandFile, puls->pCommand);
        Read(&puls->motorFile, "Motor.txt", puls->pMotor);
    }
    const int code = codeOf(*puls->pMotor);
    if (code < 0) return;  // nothing to send; the next run reads again
    EV_AddressDataSet(puls, task, kAddress[0], kAddress[1], kAddress[2], kAddress[3], (code >> 3) & 1,
                      (code >> 2) & 1, (code >> 1) & 1, code & 1);
}

void EV_AddressDataSet(struct EV_Puls* puls, Thread* task, int a0, int a1, int a2, int a3, int d0, int d1, int d2,
                       int d3) {
    if (EV_AddressSet(task, 0, a0) == 0) return;
    if (EV_AddressSet(task, 2, a1) == 0) return;
    if (EV_AddressSet(task, 4, a2) == 0) return;
    if (EV_AddressSet(task, 6, a3) == 0) return;
    if (EV_DataSet(task, 8, d0) == 0) return;
    if (EV_DataSet(task, 10, d1) == 0) return;
    if (EV_DataSet(task, 12, d2) == 0) return;
    if (EV_DataSet(task, 14, d3) == 0) return;

    // count is 16: the frame is complete.
    EV_EnableSet();
    task->count = 0;
    if (*puls->pCommand == 'q') {
        tellEnd();
        delete_(task);
    }
}

int EV_AddressSet(Thread* task, int step, int bit) { return halfStep(task, step, bit, 0, true); }

int EV_DataSet(Thread* task, int step, int bit) { return halfStep(task, step, 0, bit, false); }

// The two output hooks: they hand the lines to whoever hangs on them.
void EV_Set(int address, int data, int addressClock, int dataClock) {
    for (const struct EV_PulsLines* lines : installed) {
        if (lines != nullptr) lines->set(address, data, addressClock, dataClock);
    }
}

void EV_EnableSet() {
    for (const struct EV_PulsLines* lines : installed) {
        if (lines != nullptr) lines->enable();
    }
}

int EV_AddPulsLines(const struct EV_PulsLines* lines) {
    for (const struct EV_PulsLines* place : installed) {
        if (place == lines) return 0;
    }
    for (const struct EV_PulsLines*& place : installed) {
        if (place == nullptr) {
            place = lines;
            return 0;
        }
    }
    return -1;
}

void EV_RemovePulsLines(const struct EV_PulsLines* lines) {
    for (const struct EV_PulsLines*& place : installed) {
        if (place == lines) place = nullptr;
    }
}
