// EV_Puls: task 43, the output stage for the motor letter. It sends the
// letter of Motor.txt as a 4-bit code, after the fixed address 0111, bit by
// bit over a clocked address/data line interface: one line change per run,
// sixteen runs for the eight bits and a seventeenth for the enable. The step
// counter is the task's own `count`.
#ifndef EV_EV_PULS_H
#define EV_EV_PULS_H

#include "ev/EV_File.h"
#include "kernel/Timer.h"

// Each p* field is a companion pointer: it points at the field of the same
// name in this record (pLimit at limit's first letter), set when the record
// is made ready; the steps read and write that field through it.
struct EV_Puls {
    char motor;           // the Motor.txt letter of the frame under way
    char* pMotor;
    char command;         // the Command.txt letter read at the frame's start
    char* pCommand;
    struct EV_File commandFile;
    struct EV_File motorFile;
};

void EV_Puls(struct EV_Puls* puls);
void OnPuls(struct EV_Puls* puls, Thread* task);
void EV_AddressDataSet(struct EV_Puls* puls, Thread* task, int a0, int a1, int a2, int a3, int d0, int d1, int d2,
                       int d3);
int EV_AddressSet(Thread* task, int step, int bit);
int EV_DataSet(Thread* task, int step, int bit);

// The output hooks: the levels of the four lines, and the enable.
void EV_Set(int address, int data, int addressClock, int dataClock);
void EV_EnableSet();

// Who hangs on the hooks: output modules (the GPIO lines of a board) and
// observers (the waveform recorder) add themselves at start. A record must
// outlive its installation; `begin` (the output task starts) and `end` (it
// ends on 'q') may be null. With none installed the lines go nowhere.
struct EV_PulsLines {
    void (*set)(int address, int data, int addressClock, int dataClock);
    void (*enable)();
    void (*begin)();
    void (*end)();
};
// 0 when added (or already there), -1 when the few places are taken.
int EV_AddPulsLines(const struct EV_PulsLines* lines);
void EV_RemovePulsLines(const struct EV_PulsLines* lines);

#endif
