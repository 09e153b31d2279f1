/*
 * Plays a scripted demonstration in which `count` is a task's step number: countUpNextRun moves it
 * on and nextRun leaves it, so a step that polls uses nextRun and adds 1 itself once its condition
 * holds. RunSequencer creates the other demonstration tasks, then watches them through shared
 * state: Cnt, which the runners write and raceCheck reads, or the number of tasks still listed. It
 * ends by creating the elevator's tasks and deleting itself.
 */
#include "app/Demo.h"

#include <cstdio>
#include <cstdlib>

#include "app/TaskIds.h"
#include "config/EV_Settings.h"
#include "ev/EV_File.h"
#include "kernel/Panel.h"
#include "lab/LabHog.h"
#include "app/Build.h"

int32_t Cnt[8];
int32_t i_cnt;
int32_t j_cnt;
Thread* th[8];
Thread* th19;

// Plain formatted output that a screen shows must reach the terminal now.
static void printNow(const char* text) {
    printf("%s", text);
    fflush(stdout);
}

static void show(const char* text) { PrintF(0, text); }

// ---------------------------------------------------------------------------
// Race runners (tasks 1 to 8). Runners 1 and 2 move on the keys r and l,
// the others on their own. Each redraws first and moves second.

void Repaint() {
    Clear();
    // A runner with 5 cells covered gets 5 blanks, its marker and 8 more blanks before the goal
    // bar. Past 13 the second loop runs zero times, so the bar moves right with the marker.
    for (int runner = 1; runner <= 8; ++runner) {
        const int covered = Cnt[runner - 1];
        for (int cell = 0; cell < covered; ++cell) printf(" ");
        printf("<%d>", runner);
        for (int cell = 0; cell < 13 - covered; ++cell) printf(" ");
        printf("|\n");
    }
    fflush(stdout);
}

void InitRunner(Thread* task) {
    Cnt[task->id - 1] = 0;
    // rand() % 9 gives 0 to 8, so the key runners first run after 300 to 540 ms, the others after
    // 2000 to 3600 ms.
    if (task->id <= 2) {
        nextRun(task, rand() % 9 * 30 + 300);
    } else {
        nextRun(task, rand() % 9 * 200 + 2000);
    }
}

static void runKeyRunner(Thread* task, int moveKey) {
    Repaint();
    // At most one key counts per run, so holding a key gains at most one cell every 150 to 270 ms.
    // A key that is not this runner's is consumed without a move.
    if (kbhit()) {
        if (ReadKey() == moveKey) Cnt[task->id - 1] += 1;
    }
    nextRun(task, rand() % 9 * 15 + 150);
    // Whatever else was typed meanwhile is thrown away, so a key meant for
    // the other runner can be lost: the two share one keyboard.
    while (kbhit()) ReadKey();
}

void RunRunner(Thread* task) {
    if (task->id == 1) {
        runKeyRunner(task, 'r');
    } else if (task->id == 2) {
        runKeyRunner(task, 'l');
    } else {
        Repaint();
        Cnt[task->id - 1] += 1;
        nextRun(task, rand() % 9 * 40 + 400);
    }
}

// ---------------------------------------------------------------------------
// Count-up tasks (11 to 14): they stop, restart and remove one another.

void InitCountUp(Thread* task) {
    // Counting up here takes count from 0 to 1, so a task's first run lands in case 1.
    switch (task->id) {
        case 11: show("<1>Init"); countUpNextRun(task, 1500); break;
        case 12: show("<2>Init  "); countUpNextRun(task, 3000); break;
        case 13: show("\n"); show("<3>Init"); countUpNextRun(task, 4500); break;
        case 14: show("<4>Init  "); countUpNextRun(task, 6000); break;
    }
}

static void stopAndDelete(Thread* task) {
    Stop(task);
    delete_(task);
}

// Runs about 1500 and 3400 ms after creation, then stops with count still 2. Task 14's second
// step, at about 12000 ms, restarts it with countUpNextRun, which makes count 3; with nextRun it
// would only repeat its stop step. It runs at about 13500 and 15000 ms and stops again.
static void runCountUp11(Thread* task) {
    switch (task->count) {
        case 1: Clear(); show("<1>1st          "); countUpNextRun(task, 1900); break;
        case 2: Clear(); show("<1>2nd"); show("<1>Stop   "); Stop(task); break;
        case 3: Clear(); show("<1>3rd          "); countUpNextRun(task, 1500); break;
        case 4: Clear(); show("<1>Stop         "); Stop(task); break;
        default: break;
    }
}

static void runCountUp12(Thread* task) {
    switch (task->count) {
        case 1: Clear(); show("<2>1st          "); countUpNextRun(task, 3400); break;
        case 2: Clear(); show("<2>2nd          "); countUpNextRun(task, 3400); break;
        case 3: Clear(); show("<2>3rd          "); countUpNextRun(task, 3400); break;
        default: Clear(); show("<2>Stop"); stopAndDelete(task); break;
    }
}

static void runCountUp13(Thread* task) {
    switch (task->count) {
        case 1: Clear(); show("<3>1st          "); countUpNextRun(task, 5100); break;
        case 2: Clear(); show("<3>2nd          "); countUpNextRun(task, 5100); break;
        case 3: Clear(); show("<3>3rd          "); countUpNextRun(task, 5100); break;
        default: Clear(); show("<3>Stop"); stopAndDelete(task); break;
    }
}

static void restartCountUp11() {
    show("<1>Start  ");
    Thread* task11 = Thread_Start(11);
    if (task11 != nullptr) countUpNextRun(task11, 1500);
}

static void runCountUp14(Thread* task) {
    switch (task->count) {
        case 1: Clear(); show("<4>1st          "); countUpNextRun(task, 6000); break;
        case 2: Clear(); show("<4>2nd"); countUpNextRun(task, 6000); restartCountUp11(); break;
        case 3: Clear(); show("<4>3rd          "); countUpNextRun(task, 6000); break;
        case 4: {
            // Task 11 has stopped but not deleted itself, and no other count-up task removes it.
            // Left in the list, it would keep the sequencer's step 8 waiting.
            Thread* task11 = Thread_getThread(11);
            if (task11 != nullptr) delete_(task11);
            show("<4>Sto");
            stopAndDelete(task);
            break;
        }
        default: break;
    }
}

void RunCountUp(Thread* task) {
    switch (task->id) {
        case 11: runCountUp11(task); break;
        case 12: runCountUp12(task); break;
        case 13: runCountUp13(task); break;
        case 14: runCountUp14(task); break;
    }
}

void DestroyCountUp(Thread* task) {
    switch (task->id) {
        case 11: Clear(); show("<1>Destroy"); break;
        case 12: show("<2>Destro"); break;
        case 13: show("<3>Destro"); break;
        case 14: show("\n"); show("<4>Destroy      "); break;
    }
}

// ---------------------------------------------------------------------------
// Toggle demonstration: the key reader (19) turns digit tasks (20 to 29)
// on and off.

void RunToggleReader(Thread* task) {
    nextRun(task, kToggleReaderPeriodMs);
    const char key = GetChar(0);
    // The distance from '0' selects the task: '3' gives id 23. Other characters change nothing.
    if (key >= '0' && key <= '9') Thread_Toggle(kFirstDigit + (key - '0'));
}

// Digits 0 to 3 clear the screen and show padded texts; 4 to 9 print plain
// ones. The texts are the demonstration's own, blanks included.
static const char* const kDigitInitTexts[4] = {"<0>Init         ", "<1>Init         ",
                                               "<2>Init         ", "<3>Init         "};
static const char* const kDigitDestroyTexts[4] = {"<0>Destroy      ", "<1>Destroy      ",
                                                  "<2>Destroy       ", "<3>Destroy       "};
static const char* const kDigitTexts[4] = {"0", "1", "2", "3"};

// Also the bounds check for the three text tables, which have entries 0 to 3 only: showing another
// digit this way needs a new entry in each.
static bool isShownDigit(int digit) { return digit <= 3; }

void InitDigit(Thread* task) {
    const int digit = task->id - kFirstDigit;
    if (isShownDigit(digit)) {
        Clear();
        show(kDigitInitTexts[digit]);
        show("\n");
        countUpNextRun(task, 2000);
    } else {
        printf("\n<%d>Init\n", digit);
        fflush(stdout);
        nextRun(task, 2000);
    }
}

void RunDigit(Thread* task) {
    const int digit = task->id - kFirstDigit;
    if (isShownDigit(digit)) {
        show(kDigitTexts[digit]);
        countUpNextRun(task, 2000);
    } else {
        printf("%d", digit);
        fflush(stdout);
        nextRun(task, 2000);
    }
}

void DestroyDigit(Thread* task) {
    const int digit = task->id - kFirstDigit;
    if (isShownDigit(digit)) {
        Clear();
        show(kDigitDestroyTexts[digit]);
        show("\n");
    } else {
        printf("\n<%d>Destroy\n", digit);
        fflush(stdout);
    }
}

// ---------------------------------------------------------------------------
// The sequencer (31): one step of the script per run; its step number is its
// own `count`.

static void raceCheck(Thread* task) {
    i_cnt = Cnt[0];
    j_cnt = 0;
    // With 13 in Cnt[1] and Cnt[4] and less elsewhere, the strict comparison leaves j_cnt at 1, so
    // raceResult names runner 2.
    for (int runner = 1; runner < 8; ++runner) {
        if (Cnt[runner] > i_cnt) {
            i_cnt = Cnt[runner];
            j_cnt = runner;
        }
    }
    // The goal is 13 cells, where Repaint puts the marker against the bar. Until then count stays
    // 3 and the check comes back after 1 ms.
    if (i_cnt > 12) task->count += 1;
    nextRun(task, 1);
}

static void raceResult(Thread* task) {
    Clear();
    const int winner = j_cnt + 1;
    if (winner == 1) {
        show("GOAL!<1>WON     ");
    } else if (winner == 2) {
        show("GOAL!<2>WON     ");
    } else {
        printf("GOAL!\n<%d>WON", winner);
        fflush(stdout);
    }
    // Deleting the runners also ends their repaints, which would clear the screens that follow.
    for (Thread* runner : th) {
        if (runner != nullptr) delete_(runner);
    }
    // Assigned rather than counted up, because the script branches here: 5 goes on through the
    // count-up and toggle, 15 skips steps 5 to 14.
    task->count = kStepAfterRaceResult;
    nextRun(task, 2000);
}

static void startElevator(Thread* sequencer) {
    EV_ReportMissingStartFiles();
    // Runs to 44, or to 45 with the logger, so these ids must stay contiguous in TaskIds.h.
    for (int id = kInputTask; id <= kLastElevatorTaskId; ++id) new_Thread(id);
    // The lab's greedy task, beside the elevator's, when the settings ask for it.
    if (EV_GetSettings().labHog.workMs > 0) LabHog_Create(&labHog, kLabHog, EV_GetSettings().labHog);
    delete_(sequencer);
    // RunProgram created the idle task, so it is looked up by id. Left in the list, it would keep
    // the lab's greedy task from ending, since othersListed counts it.
    Thread* idle = Thread_getThread(kIdle);
    if (idle != nullptr) delete_(idle);
}

static void clearAndShow(Thread* task, const char* text) {
    Clear();
    show(text);
    countUpNextRun(task, 2000);
}

// The sequencer's last screen: "Hello EV", then the elevator.
constexpr int kHelloEvStep = 16;

// The sequencer has no Init, so this value stands until its first run, which takes step 16; the
// next takes 17 and starts the elevator.
void SkipDemonstration(Thread* sequencer) { sequencer->count = kHelloEvStep; }

void RunSequencer(Thread* task) {
    switch (task->count) {
        case 0:
            printNow("\nThread Ready GO! There are 8 cources on a race.");
            printNow("\nThere are 14 cells to a GOAL.");
            printNow("\nFor the <1> cource, You click a 'R' button.");
            printNow("\nFor the <2> cource, You click a 'L' button.");
            countUpNextRun(task, 5000);
            break;
        case 1:
            show("\n");
            show("Thread Ready GO!");
            countUpNextRun(task, 2000);
            break;
        case 2:
            for (int runner = 0; runner < 8; ++runner) th[runner] = new_Thread(kFirstRunner + runner);
            countUpNextRun(task, 1);
            break;
        case 3: raceCheck(task); break;
        case 4: raceResult(task); break;
        case 5: clearAndShow(task, "NEXT            "); break;
        case 6: clearAndShow(task, "CountUp         "); break;
        case 7:
            Clear();
            for (int id = kFirstCountUp; id <= kLastCountUp; ++id) new_Thread(id);
            countUpNextRun(task, 1);
            break;
        case 8:
            // Two remain when the four count-up tasks are gone: the idle task and this one. Until
            // then nextRun keeps count at 8.
            if (Thread_checkStayAnother() == 2) task->count += 1;
            nextRun(task, 1);
            break;
        case 9: countUpNextRun(task, 2000); break;
        case 10: clearAndShow(task, "NEXT            "); break;
        case 11: clearAndShow(task, "Toggle          "); break;
        case 12: {
            th19 = new_Thread(kToggleReader);
            // The reader has no Init to set its first run, so it must be started here.
            if (th19 != nullptr) Start(th19);
            Thread* digitZero = new_Thread(kFirstDigit);
            if (digitZero != nullptr) Start(digitZero);
            countUpNextRun(task, 1);
            break;
        }
        case 13:
            // Three remain once the digit tasks are toggled off: idle, sequencer and reader. The
            // reader goes last because it takes the keys that remove the digits.
            if (Thread_checkStayAnother() == 3) {
                if (th19 != nullptr) delete_(th19);
                task->count += 1;
            }
            nextRun(task, 1);
            break;
        case 14: countUpNextRun(task, 2000); break;
        case 15: clearAndShow(task, "NEXT            "); break;
        case kHelloEvStep: clearAndShow(task, "Hello EV        "); break;
        case 17: startElevator(task); break;
        default: break;
    }
}
