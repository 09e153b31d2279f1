// EV_Time: a stopwatch on the kernel clock with a one-bit permit, and a way
// to re-time the task that owns it; plus Checkfmove, the change detector by
// which the hoist and door drives learn that a sensor changed.
//
// Every value has a companion pointer that the operations aim at the
// record's own field before use, so a copied record works on its own fields.
#ifndef EV_EV_TIME_H
#define EV_EV_TIME_H

#include "kernel/Timer.h"

// Each p* field is a companion pointer: it points at the field of the same
// name in this record (pLimit at limit's first letter), set when the record
// is made ready; the steps read and write that field through it.
struct EV_Time {
    double startTime;     // kernel seconds at the last SetCurrentTime
    double* pStartTime;
    int permit;           // 0 or 1
    int* pPermit;
    Thread* owner;        // the target of WaitSecond and Wait_ms
};

void EV_Time(struct EV_Time* timer, Thread* owner);
void SetCurrentTime(struct EV_Time* timer);
// Whole seconds since the last SetCurrentTime, truncated toward zero.
int GetCurrentTime(struct EV_Time* timer);
// Re-time the owner for good: it runs next (and then every) so long from now.
void WaitSecond(struct EV_Time* timer, int seconds);
void Wait_ms(struct EV_Time* timer, int ms);
// 1 and 0 set the permit; any other value leaves it as it is.
void SetPermit(struct EV_Time* timer, int value);
int GetPermit(struct EV_Time* timer);

// When the sensor differs from the new value: store it and clear the flag.
void Checkfmove(int* sensor, int* flag, int newValue);

#endif
