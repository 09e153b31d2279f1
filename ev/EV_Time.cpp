/*
 * Keeps a start time, a 0-or-1 permit and an owning task in one record. EV_Time must run before
 * the waits, because WaitSecond and Wait_ms hand nextRun the owner it stores.
 */
#include "ev/EV_Time.h"

void EV_Time(struct EV_Time* timer, Thread* owner) {
    timer->startTime = 0.0;
    timer->pStartTime = &timer->startTime;
    SetCurrentTime(timer);
    timer->pPermit = &timer->permit;
    timer->permit = 0;
    timer->owner = owner;
}

void SetCurrentTime(struct EV_Time* timer) {
    timer->pStartTime = &timer->startTime;
    *timer->pStartTime = getClock();
}

int GetCurrentTime(struct EV_Time* timer) {
    timer->pStartTime = &timer->startTime;
    // The cast drops the fraction: a start at 10.0 and a clock at 12.9 give 2.
    return static_cast<int>(getClock() - *timer->pStartTime);
}

void WaitSecond(struct EV_Time* timer, int seconds) { nextRun(timer->owner, seconds * 1000); }

void Wait_ms(struct EV_Time* timer, int ms) { nextRun(timer->owner, ms); }

void SetPermit(struct EV_Time* timer, int value) {
    timer->pPermit = &timer->permit;
    if (value == 1 || value == 0) *timer->pPermit = value;
}

int GetPermit(struct EV_Time* timer) {
    timer->pPermit = &timer->permit;
    return *timer->pPermit;
}

void Checkfmove(int* sensor, int* flag, int newValue) {
    // An equal value leaves the flag standing, so a flag the caller has set lasts until the sensor
    // next changes.
    if (*sensor != newValue) {
        *flag = 0;
        *sensor = newValue;
    }
}
