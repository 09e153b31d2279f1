// The task kernel: its list, its pass and its clock, and the hazards such a
// kernel is known for (deleting tasks while a pass walks the list, tasks
// added during a pass, late tasks, duplicate ids). Every call the kernel
// makes into the program is recorded by the test dispatch, so the tests read
// the run order instead of guessing it. The sanitizer build shows any touch
// of a freed task record.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include "kernel/Timer.h"
#include "tests/support/test_dispatch.h"

using kerneltest::behaviours;
using kerneltest::Call;
using kerneltest::calls;
using kerneltest::callsFor;
using kerneltest::idsOf;

namespace {

// The argument of zeku() is a rate: a pass moves the clock on by 1 / rate seconds, so zeku(4.0)
// adds 0.25. At this rate 1 ms takes 15,000 passes, while at kMsRate a pass adds 0.001 s and a 10
// ms period takes about ten.
constexpr double kRate = 15000000.0;  // passes per kernel second, as the program runs
constexpr double kMsRate = 1000.0;    // one pass per kernel millisecond: periods in passes

// The kernel's list and clock, the behaviours and the call log are global state that outlives a
// test, so the fixture resets them on both sides of it. Behaviours are looked up by task id, not
// by record, which lets a test install them before the task exists.
class Kernel : public ::testing::Test {
protected:
    void SetUp() override {
        behaviours().clear();
        calls().clear();
        initZEKU();
    }

    void TearDown() override {
        // The behaviours go first because many of them capture locals of the test body by
        // reference, and those are gone by now. The deletions that follow run Destroy, which would
        // otherwise call such a lambda or delete further tasks.
        behaviours().clear();
        while (Thread_checkAllDelete() != 0) delete_(zekuThreadFirst.next);
        // Cleared after the loop, since deleting the remaining tasks adds Destroy entries to the
        // log.
        calls().clear();
        initZEKU();
    }

    // A started task with period 0: due on every pass.
    static Thread* startedTask(int id) {
        // new_Thread runs the task's Init before it returns. Start then sets lastRun to the
        // current clock, even if that Init has already scheduled the task.
        Thread* task = new_Thread(id);
        Start(task);
        return task;
    }

    // The ids in list order; every record's back link must agree with the
    // forward walk, and the walk must end at the end sentinel.
    static std::vector<int> listed() {
        std::vector<int> ids;
        const Thread* before = &zekuThreadFirst;
        // The end sentinel is recognised by its null next, not by its address. On an empty list
        // the walk stops at once, and the check after it then asks that the end sentinel points
        // straight back to the first one.
        for (const Thread* task = zekuThreadFirst.next; task->next != nullptr; task = task->next) {
            EXPECT_EQ(task->prev, before) << "back link of task " << task->id;
            ids.push_back(task->id);
            before = task;
        }
        EXPECT_EQ(zekuThreadLast.prev, before);
        EXPECT_EQ(zekuThreadFirst.prev, nullptr);
        EXPECT_EQ(zekuThreadLast.next, nullptr);
        return ids;
    }

    // Passes until task `id` runs (1 = the very next pass), or -1 within limit.
    static long passesUntilRun(int id, double rate, long limit) {
        // The log is not cleared here. Its size is noted before a pass and the entries from there
        // on are searched, so runs of earlier passes do not count. Other tasks run as usual
        // meanwhile, and the clock stays where the last pass left it.
        for (long pass = 1; pass <= limit; ++pass) {
            const size_t before = calls().size();
            zeku(rate);
            for (size_t i = before; i < calls().size(); ++i) {
                if (calls()[i].call == Call::Run && calls()[i].id == id) return pass;
            }
        }
        return -1;
    }

    // Runs one pass and returns the ids it ran, in order.
    static std::vector<int> onePass() {
        // Clearing first means that Init and Destroy entries read after this call also belong to
        // this pass alone, not to the set-up before it.
        calls().clear();
        zeku(kMsRate);
        return idsOf(Call::Run);
    }
};

// ---------------------------------------------------------------------------
// The list itself

TEST_F(Kernel, EmptyListHasNoTaskAndAPassDoesNothing) {
    EXPECT_EQ(Thread_checkAllDelete(), 0);
    EXPECT_EQ(Thread_checkStayAnother(), 0);
    EXPECT_EQ(Thread_getThread(0), nullptr);
    EXPECT_EQ(Thread_getThread(1), nullptr);

    // One pass at rate 4 brings the clock to 1 / 4 = 0.25. The value is checked after zekuRun() as
    // well, so it also shows that zekuRun() leaves the clock alone.
    zeku(4.0);
    zekuRun();
    EXPECT_TRUE(calls().empty());
    EXPECT_DOUBLE_EQ(getClock(), 0.25);
    EXPECT_EQ(zekuThreadFirst.next, &zekuThreadLast);
    EXPECT_EQ(zekuThreadLast.prev, &zekuThreadFirst);
}

TEST_F(Kernel, NewTaskIsAppendedNotStartedAndListedWhileItsInitRuns) {
    Thread* seenInInit = nullptr;
    // Init is called from inside new_Thread, when the record is already linked and holds its
    // defaults. The count of 3 therefore includes the task being created, and an Init may look
    // itself up or schedule itself.
    behaviours()[7].init = [&](Thread* task) {
        seenInInit = task;
        EXPECT_EQ(Thread_getThread(7), task);
        EXPECT_EQ(task->next, &zekuThreadLast) << "a new task goes last";
        EXPECT_EQ(task->lastRun, kNotStarted);
        EXPECT_EQ(task->period, 0.0);
        EXPECT_EQ(task->count, 0);
        EXPECT_EQ(Thread_checkStayAnother(), 3);
    };
    new_Thread(3);
    new_Thread(1);
    Thread* task = new_Thread(7);

    ASSERT_NE(task, nullptr);
    // seenInInit starts as null, so this also fails if Init was never called and the checks in the
    // lambda were skipped.
    EXPECT_EQ(seenInInit, task);
    EXPECT_EQ(task->id, 7);
    EXPECT_EQ(listed(), (std::vector<int>{3, 1, 7}));
    EXPECT_EQ(idsOf(Call::Init), (std::vector<int>{3, 1, 7}));
    EXPECT_EQ(getClock(), 0.0) << "creating a task leaves the clock";
}

TEST_F(Kernel, OneTaskCountsAndAStoppedTaskStillCounts) {
    Thread* task = startedTask(5);
    EXPECT_EQ(Thread_checkAllDelete(), 1);
    EXPECT_EQ(Thread_checkStayAnother(), 1);

    Stop(task);
    EXPECT_EQ(task->lastRun, kStopped);
    EXPECT_EQ(Thread_checkAllDelete(), 1);
    EXPECT_EQ(Thread_checkStayAnother(), 1);
    EXPECT_EQ(Thread_getThread(5), task);

    delete_(task);
    EXPECT_EQ(Thread_checkAllDelete(), 0);
    EXPECT_EQ(Thread_checkStayAnother(), 0);
    EXPECT_EQ(Thread_getThread(5), nullptr);
}

TEST_F(Kernel, IdsUsedTwiceAreFoundInCreationOrder) {
    Thread* first = new_Thread(7);
    Thread* second = new_Thread(7);
    EXPECT_EQ(Thread_getThread(7), first);

    // Both are stopped first because Thread_Start leaves a task that was never started as it is.
    // From kStopped, a change of lastRun shows which of the two records was picked.
    Stop(first);
    Stop(second);
    EXPECT_EQ(Thread_Start(7), first);
    EXPECT_NE(first->lastRun, kStopped);
    EXPECT_EQ(second->lastRun, kStopped) << "only the first task of the id is started";

    Thread_Toggle(7);  // the first is started now: it goes
    EXPECT_EQ(callsFor(Call::Destroy, first), 1);
    EXPECT_EQ(callsFor(Call::Destroy, second), 0);
    // With the first record gone, the lookup by id falls through to the second, so the next toggle
    // acts on a different record than the last one did.
    EXPECT_EQ(Thread_getThread(7), second);

    Thread_Toggle(7);  // the second is stopped: it starts
    EXPECT_EQ(Thread_getThread(7), second);
    EXPECT_NE(second->lastRun, kStopped);
    EXPECT_EQ(Thread_checkStayAnother(), 1);
}

TEST_F(Kernel, DestroyStillFindsItsTaskInTheList) {
    int destroyed = 0;
    // Destroy is called before the record is unlinked, so lookups, the count and both neighbour
    // links still include it. The count is 3 in both rounds because task 2 is created again before
    // the second deletion.
    behaviours()[2].destroy = [&](Thread* task) {
        ++destroyed;
        EXPECT_EQ(Thread_getThread(2), task);
        EXPECT_EQ(Thread_checkStayAnother(), 3);
        EXPECT_EQ(task->prev->next, task);
        EXPECT_EQ(task->next->prev, task);
    };
    // Once from outside a pass, once from another task's Run.
    startedTask(1);
    Thread* task = startedTask(2);
    startedTask(3);
    delete_(task);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(listed(), (std::vector<int>{1, 3}));

    startedTask(2);
    // The new task 2 was appended, so the list is now 1, 3, 2. Task 1 deletes it before the pass
    // gets there, which leaves 1 and 3 to run. The null check covers passes after the victim is
    // gone.
    behaviours()[1].run = [](Thread*) {
        if (Thread* victim = Thread_getThread(2)) delete_(victim);
    };
    EXPECT_EQ(onePass(), (std::vector<int>{1, 3}));
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(Thread_getThread(2), nullptr);
    EXPECT_EQ(listed(), (std::vector<int>{1, 3}));
}

// ---------------------------------------------------------------------------
// Clock and scheduling

TEST_F(Kernel, PassAdvancesTheClockBeforeItRunsTasks) {
    // Neither value can be -1 after a run, so a Run that never happens fails the test too. lastRun
    // is already updated when Run is entered, which is why a Run may overwrite it with Stop or
    // nextRun.
    double clockInRun = -1.0;
    double lastRunInRun = -1.0;
    behaviours()[1].run = [&](Thread* task) {
        clockInRun = getClock();
        lastRunInRun = task->lastRun;
    };
    startedTask(1);
    zeku(4.0);
    EXPECT_DOUBLE_EQ(clockInRun, 0.25);
    EXPECT_DOUBLE_EQ(lastRunInRun, 0.25) << "lastRun is the clock of the pass that runs the task";
}

TEST_F(Kernel, NotStartedTaskNeverRunsUntilStarted) {
    Thread* task = new_Thread(4);
    // A thousand passes are a full second on the clock. Start then stamps that later time, so the
    // check after it can tell a fresh stamp from a zero.
    for (int pass = 0; pass < 1000; ++pass) zeku(kMsRate);
    EXPECT_TRUE(idsOf(Call::Run).empty());
    EXPECT_EQ(task->lastRun, kNotStarted);

    Start(task);
    EXPECT_DOUBLE_EQ(task->lastRun, getClock());
    EXPECT_EQ(passesUntilRun(4, kMsRate, 10), 1) << "period 0: due on the next pass";
}

TEST_F(Kernel, PeriodZeroRunsOnEveryPass) {
    startedTask(1);  // started, never rescheduled
    // nextRun sets lastRun to the clock as well as the period, so calling it in Init starts the
    // task and new_Thread(2) needs no Start. Task 1 covers the other way, a period 0 that is never
    // set again.
    behaviours()[2].init = [](Thread* task) { nextRun(task, 0); };
    behaviours()[2].run = [](Thread* task) { nextRun(task, 0); };
    new_Thread(2);

    for (int pass = 0; pass < 500; ++pass) {
        ASSERT_EQ(onePass(), (std::vector<int>{1, 2})) << "pass " << pass;
    }
}

// With the program's rate, a period of ms milliseconds is ms x 15,000 passes
// after the pass that set it; the double clock may round that by one pass.
struct PeriodCase {
    int ms;
    long passes;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter in its
// messages. It has to stay in the namespace of the type.
void PrintTo(const PeriodCase& c, std::ostream* os) { *os << c.ms << " ms"; }

class KernelPeriod : public Kernel, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(KernelPeriod, RescheduledTaskIsDueAfterItsPeriodInPasses) {
    const int ms = GetParam().ms;
    behaviours()[1].run = [ms](Thread* task) { nextRun(task, ms); };
    startedTask(1);
    // The task starts with period 0, so the first pass runs it and its Run sets the period under
    // test. The counting below begins at that pass.
    ASSERT_EQ(passesUntilRun(1, kRate, 1), 1);  // the pass that reschedules it

    // The margin ends the loop for a task that is far too late. passesUntilRun then returns -1,
    // which fails the lower bound. For 100 ms the limit is 1,500,010 passes and 1,499,999 to
    // 1,500,001 are accepted.
    const long limit = GetParam().passes + 10;
    for (int interval = 0; interval < 2; ++interval) {
        const long passes = passesUntilRun(1, kRate, limit);
        EXPECT_GE(passes, GetParam().passes - 1) << "interval " << interval << " ran early";
        EXPECT_LE(passes, GetParam().passes + 1) << "interval " << interval;
    }
}

INSTANTIATE_TEST_SUITE_P(ProgramRate, KernelPeriod,
                         ::testing::Values(PeriodCase{1, 15000}, PeriodCase{100, 1500000},
                                           PeriodCase{110, 1650000}),
                         [](const ::testing::TestParamInfo<PeriodCase>& info) {
                             return std::to_string(info.param.ms) + "ms";
                         });

TEST_F(Kernel, RunThatDoesNotRescheduleKeepsItsPeriod) {
    // The period is given in milliseconds and kept in seconds, so 10 becomes 0.010. No Run
    // behaviour is set, so the five intervals rest on the kernel's own update of lastRun, with one
    // pass of rounding allowed either way.
    behaviours()[1].init = [](Thread* task) { nextRun(task, 10); };
    Thread* task = new_Thread(1);
    for (int interval = 0; interval < 5; ++interval) {
        const long passes = passesUntilRun(1, kMsRate, 50);
        EXPECT_GE(passes, 9) << "interval " << interval;
        EXPECT_LE(passes, 11) << "interval " << interval;
    }
    EXPECT_DOUBLE_EQ(task->period, 0.010);
}

TEST_F(Kernel, LateTaskRunsOnceAndIsNotCaughtUp) {
    behaviours()[1].init = [](Thread* task) { nextRun(task, 10); };
    new_Thread(1);
    ASSERT_GT(passesUntilRun(1, kMsRate, 50), 0);

    // Half a second in one pass: fifty periods late.
    calls().clear();
    // At rate 2 the pass adds 0.5 s, which is fifty periods of 0.010 s. The log must still hold a
    // single Run.
    zeku(2.0);
    EXPECT_EQ(idsOf(Call::Run), (std::vector<int>{1}));

    // The next run is one period after the late pass, not at once.
    const long passes = passesUntilRun(1, kMsRate, 50);
    EXPECT_GE(passes, 9);
    EXPECT_LE(passes, 11);
}

TEST_F(Kernel, StopInsideItsOwnRunKeepsItOutUntilStartedWithItsPeriod) {
    int runs = 0;
    behaviours()[1].init = [](Thread* task) { nextRun(task, 10); };
    behaviours()[1].run = [&](Thread* task) {
        // The stop comes in the second run, so the task has already been through one normal
        // interval. The kernel updates lastRun before it calls Run, so the kStopped written here
        // is not overwritten afterwards.
        if (++runs == 2) Stop(task);
    };
    Thread* task = new_Thread(1);
    ASSERT_GT(passesUntilRun(1, kMsRate, 50), 0);
    ASSERT_GT(passesUntilRun(1, kMsRate, 50), 0);
    ASSERT_EQ(runs, 2);

    // A thousand passes are one second, a hundred of the task's periods, so a task that was merely
    // delayed would show up.
    EXPECT_EQ(passesUntilRun(1, kMsRate, 1000), -1);
    EXPECT_EQ(task->lastRun, kStopped);
    EXPECT_EQ(Thread_getThread(1), task);

    // Start stamps the current clock and keeps the period of 0.010 s, so the task waits one period
    // again and is not due at once.
    Start(task);
    EXPECT_DOUBLE_EQ(task->period, 0.010);
    const long passes = passesUntilRun(1, kMsRate, 50);
    EXPECT_GE(passes, 9);
    EXPECT_LE(passes, 11);
}

TEST_F(Kernel, NextRunAndCountUpNextRunScheduleFromNow) {
    struct Step {
        bool countUp;
        int ms;
        int count;  // the count afterwards
    };
    // Only the countUp steps raise the count: 1, then 1 again after a plain nextRun, then 2, 3 and
    // 3. The period of 0 ms shows that the count goes up whatever the delay is.
    const Step steps[] = {{true, 1500, 1}, {false, 110, 1}, {true, 0, 2}, {true, 6000, 3}, {false, 1, 3}};

    Thread* task = new_Thread(1);
    // Starting from kStopped shows that both calls bring a stopped task back without Start, since
    // they write the clock into lastRun.
    Stop(task);
    for (const Step& step : steps) {
        // The clock has to move between the steps, or a lastRun left over from the step before
        // would pass for a new one.
        zeku(kMsRate);
        if (step.countUp) {
            countUpNextRun(task, step.ms);
        } else {
            nextRun(task, step.ms);
        }
        EXPECT_EQ(task->lastRun, getClock()) << step.ms;
        EXPECT_EQ(task->period, step.ms / 1000.0) << step.ms;
        EXPECT_EQ(task->count, step.count) << step.ms;
    }
    Start(task);
    Stop(task);
    EXPECT_EQ(task->count, 3) << "Start and Stop leave the count";
}

TEST_F(Kernel, CountUpNextRunInInitCountsFromZero) {
    behaviours()[11].init = [](Thread* task) { countUpNextRun(task, 1500); };
    Thread* task = new_Thread(11);
    // A new record has count 0, so a single call gives 1. lastRun is 0.0 because the fixture has
    // reset the clock and no pass has run yet.
    EXPECT_EQ(task->count, 1);
    EXPECT_EQ(task->period, 1.5);
    EXPECT_EQ(task->lastRun, 0.0);
}

// ---------------------------------------------------------------------------
// Start, Stop, Thread_Start and Thread_Toggle across the task states

enum class State { Missing, NotStarted, Started, Stopped, Deleted };
// Start and Stop take the record itself, so they cannot be paired with State::Missing. ThreadStart
// and ThreadToggle take an id and can create the task.
enum class Op { Start, Stop, ThreadStart, ThreadToggle };

const char* name(State state) {
    switch (state) {
        case State::Missing: return "Missing";
        case State::NotStarted: return "NotStarted";
        case State::Started: return "Started";
        case State::Stopped: return "Stopped";
        case State::Deleted: return "Deleted";
    }
    // Reached only for a value outside the enumerators, as the switch returns for each of them.
    // The names also become part of the test names, where GoogleTest accepts just letters, digits
    // and underscores.
    return "?";
}

const char* name(Op op) {
    switch (op) {
        case Op::Start: return "Start";
        case Op::Stop: return "Stop";
        case Op::ThreadStart: return "ThreadStart";
        case Op::ThreadToggle: return "ThreadToggle";
    }
    return "?";
}

struct StateCase {
    State from;
    Op op;
    State to;
    // Tells a restart from a task left alone, which end in the same state. Start on a started task
    // sets lastRun again (true), while Thread_Start on it changes nothing (false).
    bool startsNow;  // lastRun becomes the current clock
};

// Declared ahead of the fixture and the table so that GoogleTest's printing code can find it; the
// body follows the table.
void PrintTo(const StateCase& c, std::ostream* os);

class KernelStates : public Kernel, public ::testing::WithParamInterface<StateCase> {};

TEST_P(KernelStates, OperationMovesTheTaskToItsState) {
    const StateCase& c = GetParam();
    constexpr int id = 7;
    constexpr double oldPeriod = 0.25;
    constexpr int oldCount = 3;

    Thread* before = nullptr;
    if (c.from != State::Missing) {
        before = new_Thread(id);
        // Written straight into the record. Both values differ from the defaults of 0, so an
        // operation that reset them would be noticed.
        before->period = oldPeriod;
        before->count = oldCount;
        if (c.from != State::NotStarted) Start(before);  // lastRun 0.0
        if (c.from == State::Stopped) Stop(before);
    }
    // The clock goes to about 0.005 s, well short of the 0.25 s period, so a started task does not
    // run here and its lastRun stays 0.0. A stamp made by the operation is then distinct from the
    // old one.
    for (int pass = 0; pass < 5; ++pass) zeku(kMsRate);
    const double now = getClock();
    ASSERT_GT(now, 0.0);
    calls().clear();

    switch (c.op) {
        case Op::Start: Start(before); break;
        case Op::Stop: Stop(before); break;
        case Op::ThreadStart: {
            Thread* returned = Thread_Start(id);
            ASSERT_NE(returned, nullptr);
            EXPECT_EQ(returned, Thread_getThread(id));
            if (before != nullptr) {
                EXPECT_EQ(returned, before);
            }
            break;
        }
        case Op::ThreadToggle: Thread_Toggle(id); break;
    }

    EXPECT_EQ(getClock(), now) << "no operation moves the clock";
    Thread* after = Thread_getThread(id);
    // A task that can no longer be found counts as deleted. The other states are read from
    // lastRun, where kNotStarted and kStopped are markers and any other value means started.
    State state = State::Deleted;
    if (after != nullptr) {
        state = after->lastRun == kNotStarted ? State::NotStarted
                : after->lastRun == kStopped  ? State::Stopped
                                              : State::Started;
    }
    // Compared as names so that a failure shows words instead of raw enumerator values.
    EXPECT_EQ(name(state), std::string(name(c.to)));
    EXPECT_EQ(idsOf(Call::Init).size(), c.from == State::Missing ? 1u : 0u);
    EXPECT_EQ(idsOf(Call::Destroy).size(), c.to == State::Deleted ? 1u : 0u);

    if (after != nullptr) {
        if (c.from == State::Missing) {
            EXPECT_EQ(after->period, 0.0);
            EXPECT_EQ(after->count, 0);
        } else {
            EXPECT_EQ(after, before);
            EXPECT_EQ(after->period, oldPeriod) << "the period stays";
            EXPECT_EQ(after->count, oldCount) << "the count stays";
        }
        if (c.startsNow) {
            EXPECT_EQ(after->lastRun, now);
        } else if (c.to == State::Started) {
            EXPECT_EQ(after->lastRun, 0.0) << "a started task is left as it was";
        }
    }

    // Only a started task runs, and it does within its period.
    calls().clear();
    // 300 passes add 0.3 s. A task started at 0.0 is due at 0.25 s and one restarted at 0.005 s at
    // 0.255 s, both before the clock ends near 0.305 s. A task created by the operation has period
    // 0 and runs at once.
    for (int pass = 0; pass < 300; ++pass) zeku(kMsRate);
    EXPECT_EQ(!idsOf(Call::Run).empty(), c.to == State::Started);
}

// Four starting states times four operations, less Start and Stop on a missing task, give 14
// cases. The least obvious are those of a task never started: Thread_Start leaves it as it is, and
// Thread_Toggle deletes it, since toggling starts a present task only if it is stopped.
INSTANTIATE_TEST_SUITE_P(
    Table, KernelStates,
    ::testing::Values(StateCase{State::Missing, Op::ThreadStart, State::Started, true},
                      StateCase{State::Missing, Op::ThreadToggle, State::Started, true},
                      StateCase{State::NotStarted, Op::Start, State::Started, true},
                      StateCase{State::NotStarted, Op::Stop, State::Stopped, false},
                      StateCase{State::NotStarted, Op::ThreadStart, State::NotStarted, false},
                      StateCase{State::NotStarted, Op::ThreadToggle, State::Deleted, false},
                      StateCase{State::Started, Op::Start, State::Started, true},
                      StateCase{State::Started, Op::Stop, State::Stopped, false},
                      StateCase{State::Started, Op::ThreadStart, State::Started, false},
                      StateCase{State::Started, Op::ThreadToggle, State::Deleted, false},
                      StateCase{State::Stopped, Op::Start, State::Started, true},
                      StateCase{State::Stopped, Op::Stop, State::Stopped, false},
                      StateCase{State::Stopped, Op::ThreadStart, State::Started, true},
                      StateCase{State::Stopped, Op::ThreadToggle, State::Started, true}),
    [](const ::testing::TestParamInfo<StateCase>& info) {
        return std::string(name(info.param.from)) + "_" + name(info.param.op);
    });

void PrintTo(const StateCase& c, std::ostream* os) { *os << name(c.op) << " on " << name(c.from); }

// ---------------------------------------------------------------------------
// Deleting tasks while a pass walks the list

struct DeleteCase {
    const char* name;
    int deleter;               // the task whose Run deletes
    std::vector<int> victims;  // the ids it deletes, in this order
    bool byToggle;             // with Thread_Toggle instead of delete_
    std::vector<int> ran;      // what the pass runs
    std::vector<int> left;     // what the list holds afterwards
};

void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }

class KernelDeleteInPass : public Kernel, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(KernelDeleteInPass, PassRunsEveryRemainingTaskOnce) {
    const DeleteCase& c = GetParam();
    bool deleted = false;
    // A deleter that survives runs again in the later passes, when its victims can no longer be
    // looked up, so the flag limits the deletion to its first run. The lambda ignores its Thread
    // argument because the victims may include that very record, and the loop has to go on after
    // it is freed.
    behaviours()[c.deleter].run = [&](Thread*) {
        if (deleted) return;
        deleted = true;
        for (int victim : c.victims) {
            if (c.byToggle) {
                Thread_Toggle(victim);
            } else {
                // Looked up just before the deletion, so no pointer is held across the deletions
                // before it.
                delete_(Thread_getThread(victim));
            }
        }
    };
    for (int id = 1; id <= 5; ++id) startedTask(id);

    EXPECT_EQ(onePass(), c.ran);
    EXPECT_EQ(idsOf(Call::Destroy), c.victims);
    EXPECT_EQ(listed(), c.left);
    EXPECT_EQ(Thread_checkStayAnother(), static_cast<int>(c.left.size()));

    // The tasks that are left go on, each once a pass.
    EXPECT_EQ(onePass(), c.left);
    EXPECT_EQ(onePass(), c.left);
}

// In ItselfThenTheNext task 2 deletes itself and then 3, so the walk must go on at 4 although both
// the runner and its successor are gone: 1, 2, 4, 5 run and 1, 4, 5 stay. In EveryTask, tasks 1
// and 2 have run before 3 empties the list, so the pass ends with 1, 2, 3.
INSTANTIATE_TEST_SUITE_P(
    Table, KernelDeleteInPass,
    ::testing::Values(
        DeleteCase{"Itself", 3, {3}, false, {1, 2, 3, 4, 5}, {1, 2, 4, 5}},
        DeleteCase{"FirstItself", 1, {1}, false, {1, 2, 3, 4, 5}, {2, 3, 4, 5}},
        DeleteCase{"LastItself", 5, {5}, false, {1, 2, 3, 4, 5}, {1, 2, 3, 4}},
        DeleteCase{"TheNext", 2, {3}, false, {1, 2, 4, 5}, {1, 2, 4, 5}},
        DeleteCase{"TheNextByToggle", 2, {3}, true, {1, 2, 4, 5}, {1, 2, 4, 5}},
        DeleteCase{"OneAfterTheNext", 2, {4}, false, {1, 2, 3, 5}, {1, 2, 3, 5}},
        DeleteCase{"SeveralAfter", 2, {3, 4}, false, {1, 2, 5}, {1, 2, 5}},
        DeleteCase{"AllAfter", 1, {2, 3, 4, 5}, false, {1}, {1}},
        DeleteCase{"AllAfterFromTheEnd", 1, {5, 4, 3, 2}, false, {1}, {1}},
        DeleteCase{"TheOneBefore", 3, {2}, false, {1, 2, 3, 4, 5}, {1, 3, 4, 5}},
        DeleteCase{"TheFirst", 4, {1}, false, {1, 2, 3, 4, 5}, {2, 3, 4, 5}},
        DeleteCase{"ItselfThenTheNext", 2, {2, 3}, false, {1, 2, 4, 5}, {1, 4, 5}},
        DeleteCase{"TheNextThenItself", 2, {3, 2}, false, {1, 2, 4, 5}, {1, 4, 5}},
        DeleteCase{"EveryTask", 3, {1, 2, 3, 4, 5}, false, {1, 2, 3}, {}},
        DeleteCase{"EveryTaskFromTheLast", 5, {1, 2, 3, 4, 5}, false, {1, 2, 3, 4, 5}, {}}),
    [](const ::testing::TestParamInfo<DeleteCase>& info) { return std::string(info.param.name); });

TEST_F(Kernel, DestroyThatDeletesTheFollowingTaskDuringAPass) {
    // Task 2 deletes task 3, whose Destroy deletes task 4: the pass must skip
    // both, not only the one it was told about first.
    behaviours()[2].run = [](Thread*) {
        if (Thread* victim = Thread_getThread(3)) delete_(victim);
    };
    behaviours()[3].destroy = [](Thread*) {
        if (Thread* victim = Thread_getThread(4)) delete_(victim);
    };
    for (int id = 1; id <= 5; ++id) startedTask(id);

    EXPECT_EQ(onePass(), (std::vector<int>{1, 2, 5}));
    // Task 4 is deleted while the Destroy of task 3 is still under way, yet 3 comes first: the log
    // entry is made before the behaviour is called.
    EXPECT_EQ(idsOf(Call::Destroy), (std::vector<int>{3, 4}));
    EXPECT_EQ(listed(), (std::vector<int>{1, 2, 5}));
}

TEST_F(Kernel, DeleteOutsideAPassRelinksTheNeighbours) {
    Thread* tasks[4];
    for (int id = 1; id <= 4; ++id) tasks[id - 1] = startedTask(id);
    // The three deletions take a task from the middle, the head and the tail in turn. listed()
    // checks the back links after each of them, including those next to the sentinels.
    delete_(tasks[1]);
    EXPECT_EQ(listed(), (std::vector<int>{1, 3, 4}));
    delete_(tasks[0]);
    EXPECT_EQ(listed(), (std::vector<int>{3, 4}));
    delete_(tasks[3]);
    EXPECT_EQ(listed(), (std::vector<int>{3}));
    EXPECT_EQ(onePass(), (std::vector<int>{3}));
}

// ---------------------------------------------------------------------------
// Tasks created while a pass runs

struct AppendCase {
    const char* name;
    int tasks;                    // tasks 1..tasks exist before the pass
    int appender;                 // the task whose Run creates task 9
    std::vector<int> firstPass;   // what the pass that creates task 9 runs
    std::vector<int> secondPass;  // and the pass after it
};

void PrintTo(const AppendCase& c, std::ostream* os) { *os << c.name; }

class KernelAppendInPass : public Kernel, public ::testing::WithParamInterface<AppendCase> {};

TEST_P(KernelAppendInPass, NewTaskIsVisitedInTheSamePassOnlyWhenTheRunnerWasNotLast) {
    const AppendCase& c = GetParam();
    // Started in its Init, the new task is due as soon as a pass reaches it, so its absence from a
    // pass means it was not visited.
    behaviours()[9].init = [](Thread* task) { Start(task); };
    behaviours()[c.appender].run = [](Thread*) {
        // The appender runs in both passes; without this check the second one would add another
        // task 9.
        if (Thread_getThread(9) == nullptr) new_Thread(9);
    };
    for (int id = 1; id <= c.tasks; ++id) startedTask(id);

    EXPECT_EQ(onePass(), c.firstPass);
    EXPECT_EQ(onePass(), c.secondPass);
    // With period 0 throughout, the second pass runs the whole list, so one expected vector serves
    // for both.
    EXPECT_EQ(listed(), c.secondPass);
}

// In RunnerNotLast task 2 appends 9 behind 3, which is still to be visited, so the walk gets to 9
// as well. In RunnerLast task 3 is the end of the walk when it appends 9, and 9 has its first run
// in the next pass.
INSTANTIATE_TEST_SUITE_P(
    Table, KernelAppendInPass,
    ::testing::Values(AppendCase{"RunnerNotLast", 3, 2, {1, 2, 3, 9}, {1, 2, 3, 9}},
                      AppendCase{"RunnerFirstOfTwo", 2, 1, {1, 2, 9}, {1, 2, 9}},
                      AppendCase{"RunnerLast", 3, 3, {1, 2, 3}, {1, 2, 3, 9}},
                      AppendCase{"RunnerAlone", 1, 1, {1}, {1, 9}}),
    [](const ::testing::TestParamInfo<AppendCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The busy wait and the wall clock

TEST_F(Kernel, SleepWithNoTimeReturnsAtOnceAndLeavesTheClock) {
    // The task is due on any pass, so if a wait made a pass of its own, the log would show a Run.
    startedTask(1);
    zeku(kMsRate);
    const double now = getClock();
    calls().clear();

    // INT_MIN is in the list because it has no positive counterpart in an int, so negating or
    // scaling it would overflow.
    for (int ms : {0, -1, -2000, INT_MIN}) {
        const auto start = std::chrono::steady_clock::now();
        SleepMSec(ms);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 0.05) << ms;
        EXPECT_EQ(getClock(), now) << ms;
    }
    SleepMSec(5);
    EXPECT_EQ(getClock(), now) << "a real wait leaves the clock too";
    EXPECT_TRUE(calls().empty()) << "a wait runs no task";
}

TEST_F(Kernel, WallClockPassSetsTheClockFromElapsedTime) {
    startedTask(1);
    double previous = 0.0;
    for (int pass = 0; pass < 1000; ++pass) {
        zeku();
        // Equality is allowed because two passes in quick succession may read the same time. The
        // task still runs in both, as period 0 needs no progress of the clock.
        ASSERT_GE(getClock(), previous) << "pass " << pass;
        previous = getClock();
    }
    EXPECT_EQ(idsOf(Call::Run).size(), 1000u) << "each call is a pass";

    // Sleeping uses no processor time: a clock that counted it would stand.
    const double before = getClock();
    // 60 million nanoseconds are 60 ms. The lower bound of 0.055 s leaves a little room for
    // rounding, and the upper one is wide so that a busy machine does not fail the test.
    const struct timespec pause = {0, 60 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    // getClock() gives the time of the last pass, so a pass is needed after the pause before the
    // difference can be seen.
    zeku();
    EXPECT_GE(getClock() - before, 0.055);
    EXPECT_LT(getClock() - before, 5.0);
}

}  // namespace
