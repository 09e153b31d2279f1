#include "ev/EV_Simulator.h"

#include "ev/EV_Display.h"
#include "kernel/Panel.h"

namespace {

constexpr int kNoChange = -1;

const struct EV_PlantFaults* gFaults = nullptr;

// Under a stuck sensor: the plant's own letters (the ones Limit.txt would
// show without the fault) and which positions the last write forced, so
// that the plant goes on from where it truly is. Kept here, beside the
// faults, so that the task's record stays as the plant needs it.
struct StuckSensors {
    char ownLimit[9];
    bool forced[8];
};
StuckSensors gStuck = {};

// One test of a motion rule: when the sensor tests hold (as in
// EV_LimitMatches), `position` becomes `letter`, or nothing changes.
struct Move {
    const char* when;
    int position;
    char letter;
};

// The tests of a Motor letter, tried in order; the first that holds ends the
// rule. Unused entries are null.
struct MotionRule {
    char motor;
    Move moves[4];
};

// The three letters of a movement share one pattern. The start letter walks
// the whole way, one position a step: off the landing, out of the near zone,
// into the far zone, onto the far landing. The fast letter only enters the
// far zone, and only once both near sensors are off. The slow letter leaves
// the near zone or, inside the far zone, reaches the far landing; it cannot
// move off the near landing or across the middle. Hoist letters touch
// positions 0 to 3, door letters 4 to 7; the plant has no interlock between
// door and hoist of its own.
const MotionRule kMotionRules[] = {
    {'j', {{"0y", 0, 'n'}, {"1y", 1, 'n'}, {"2n", 2, 'y'}, {"3n", 3, 'y'}}},
    {'U', {{"0!y 1!y 2n", 2, 'y'}}},
    {'u', {{"0y", kNoChange, 0}, {"1y", 1, 'n'}, {"2!n 3n", 3, 'y'}}},
    {'k', {{"3y", 3, 'n'}, {"2y", 2, 'n'}, {"1n", 1, 'y'}, {"0n", 0, 'y'}}},
    {'D', {{"3!y 2!y 1n", 1, 'y'}}},
    {'d', {{"3y", kNoChange, 0}, {"2y", 2, 'n'}, {"1!n 0n", 0, 'y'}}},
    {'h', {{"4y", 4, 'n'}, {"5y", 5, 'n'}, {"6n", 6, 'y'}, {"7n", 7, 'y'}}},
    {'O', {{"4!y 5!y 6n", 6, 'y'}}},
    {'o', {{"4y", kNoChange, 0}, {"5y", 5, 'n'}, {"6!n 7n", 7, 'y'}}},
    {'t', {{"7y", 7, 'n'}, {"6y", 6, 'n'}, {"5n", 5, 'y'}, {"4n", 4, 'y'}}},
    {'C', {{"7!y 6!y 5n", 5, 'y'}}},
    {'c', {{"7y", kNoChange, 0}, {"6y", 6, 'n'}, {"5!n 4n", 4, 'y'}}},
};

// Applies the Motor letter's rule to the sensor letters: one position at
// most. The stop letter and every letter without a rule change nothing.
void move(char motor, char* limit) {
    for (const MotionRule& rule : kMotionRules) {
        if (rule.motor != motor) continue;
        for (const Move& step : rule.moves) {
            if (step.when == nullptr) return;
            if (!EV_LimitMatches(limit, step.when)) continue;
            if (step.position != kNoChange) limit[step.position] = step.letter;
            return;
        }
        return;
    }
}

bool isOneOf(char letter, const char* letters) {
    for (const char* each = letters; *each != '\0'; ++each) {
        if (*each == letter) return true;
    }
    return false;
}

// A stalled drive skips the motion rule of its letters.
bool stalled(char motor) {
    if (gFaults == nullptr) return false;
    return (gFaults->hoistStalled && isOneOf(motor, "jUukDd")) || (gFaults->doorStalled && isOneOf(motor, "hOotCc"));
}

// Limit.txt as read holds, at each position forced by the last write, the
// forced letter: the plant's own letter from then takes its place.
void takeOwnLetters(struct EV_Simulator* simu) {
    for (int i = 0; i < 8; ++i) {
        if (gStuck.forced[i]) simu->pLimit[i] = gStuck.ownLimit[i];
    }
}

// Keeps the plant's own letters and puts the stuck letters in their place.
void forceStuckLetters(struct EV_Simulator* simu) {
    for (int i = 0; i < 8; ++i) {
        gStuck.ownLimit[i] = simu->pLimit[i];
        char stuck = gFaults == nullptr ? 0 : gFaults->stuck[i];
        if (stuck != 0 && !EV_StuckSensorAllowed(i, stuck)) stuck = 0;
        gStuck.forced[i] = stuck != 0;
        if (stuck != 0) simu->pLimit[i] = stuck;
    }
    gStuck.ownLimit[8] = '\0';
}

}  // namespace

void EV_SetPlantFaults(const struct EV_PlantFaults* faults) { gFaults = faults; }

const struct EV_PlantFaults* EV_GetPlantFaults() { return gFaults; }

void EV_PlantOwnLetters(const char* limit, char own[9]) {
    for (int i = 0; i < 8; ++i) own[i] = gStuck.forced[i] ? gStuck.ownLimit[i] : limit[i];
    own[8] = '\0';
}

void EV_Simulator(struct EV_Simulator* simu, Thread* task) {
    EV_Time(&simu->timer, task);
    SetCurrentTime(&simu->timer);
    simu->pMotor = &simu->motor;
    simu->pSafety = &simu->safety;
    simu->pCommand = &simu->command;
    simu->pLimit = simu->limit;
    simu->limit[8] = '\0';
    gStuck = StuckSensors{};
    EV_File(&simu->safetyFile);
    EV_File(&simu->commandFile);
    EV_File(&simu->motorFile);
    EV_File(&simu->limitFile);

    // The first picture, when there is a plant to draw.
    if (Read(&simu->motorFile, "Motor.txt", simu->pMotor) == 1) return;
    if (ReadString(&simu->limitFile, "Limit.txt", simu->pLimit, 9) == 1) return;
    Disp(*simu->pMotor, simu->pLimit);
}

void OnSimulator(struct EV_Simulator* simu, Thread* task) {
    Read(&simu->commandFile, "Command.txt", simu->pCommand);
    if (*simu->pCommand == 'q') {
        Clear();
        delete_(task);
        return;
    }
    if (gFaults != nullptr && gFaults->slowFactor > 1) Wait_ms(&simu->timer, kSimulatorPeriodMs * gFaults->slowFactor);

    // Limit.txt is the plant: it is read afresh at every step, so a change
    // made to it from outside is taken up. A file that cannot be opened
    // leaves the letters of the last step.
    Read(&simu->motorFile, "Motor.txt", simu->pMotor);
    ReadString(&simu->limitFile, "Limit.txt", simu->pLimit, 9);
    Read(&simu->safetyFile, "Safety.txt", simu->pSafety);

    if (*simu->pSafety == 's') {
        // Emergency: the plant stands where it is, and no command may start
        // while the stop lasts.
        Write(&simu->commandFile, "Command.txt", 'N');
        Disp(*simu->pMotor, simu->pLimit);
        return;
    }

    takeOwnLetters(simu);
    if (!stalled(*simu->pMotor)) move(*simu->pMotor, simu->pLimit);
    forceStuckLetters(simu);
    WriteString(&simu->limitFile, "Limit.txt", simu->pLimit);
    Disp(*simu->pMotor, simu->pLimit);
}
