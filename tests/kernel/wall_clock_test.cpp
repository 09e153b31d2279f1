// The wall-clock form of the kernel and the idle kernel: kernel time from an
// injected wall clock and a speed, the sleep the idle kernel asks for, and a
// whole run of the elevator's task periods on a simulated clock that moves
// only when the kernel sleeps (so a busy loop would stand still, and every
// run's lateness is exact). One test uses the platform's own clock and sleep.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "kernel/Timer.h"
#include "tests/support/test_dispatch.h"

using kerneltest::behaviours;
using kerneltest::Call;
using kerneltest::calls;
using kerneltest::idsOf;

namespace {

// The simulated wall clock: milliseconds since start, moved by the test or
// by the kernel's sleep, which it records.
double simulatedNow = 0.0;
std::vector<double> sleepRequests;

double simulatedMilliseconds() { return simulatedNow; }

void simulatedSleepUntil(double moment) {
    sleepRequests.push_back(moment);
    if (moment > simulatedNow) simulatedNow = moment;
}

class WallClock : public ::testing::Test {
protected:
    void SetUp() override {
        behaviours().clear();
        calls().clear();
        simulatedNow = 0.0;
        sleepRequests.clear();
        zekuSetWallClock({simulatedMilliseconds, simulatedSleepUntil});
        zekuSetSpeed(1.0);
        initZEKU();
    }

    void TearDown() override {
        behaviours().clear();
        while (Thread_checkAllDelete() != 0) delete_(zekuThreadFirst.next);
        calls().clear();
        zekuSetWallClock(zekuPlatformWallClock());
        zekuSetSpeed(1.0);
        initZEKU();
    }

    // A task that reschedules itself every ms milliseconds from its Init on.
    static Thread* periodicTask(int id, int ms) {
        behaviours()[id].init = [ms](Thread* task) { nextRun(task, ms); };
        behaviours()[id].run = [ms](Thread* task) { nextRun(task, ms); };
        return new_Thread(id);
    }

    // Moments in ms, equal but for the rounding of the double clock.
    static void expectMoments(const std::vector<double>& actual, const std::vector<double>& expected) {
        ASSERT_EQ(actual.size(), expected.size());
        for (size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-9) << "sleep " << i;
    }

    // The sleeps asked for since the last call, as moments in ms.
    static std::vector<double> takeSleeps() {
        std::vector<double> taken;
        taken.swap(sleepRequests);
        return taken;
    }
};

// ---------------------------------------------------------------------------
// Kernel time

struct PaceCase {
    double speed;
    double wallMs;
    double kernelSeconds;
};

void PrintTo(const PaceCase& c, std::ostream* os) { *os << "speed " << c.speed << " at " << c.wallMs << " ms"; }

class WallClockPace : public WallClock, public ::testing::WithParamInterface<PaceCase> {};

TEST_P(WallClockPace, KernelTimeIsWallTimeTimesTheSpeed) {
    zekuSetSpeed(GetParam().speed);
    simulatedNow = GetParam().wallMs;
    zeku();
    EXPECT_NEAR(getClock(), GetParam().kernelSeconds, 1e-12);
    EXPECT_TRUE(takeSleeps().empty()) << "a pass never sleeps";
}

INSTANTIATE_TEST_SUITE_P(Table, WallClockPace,
                         ::testing::Values(PaceCase{1.0, 0.0, 0.0}, PaceCase{1.0, 2500.0, 2.5},
                                           PaceCase{0.5, 4000.0, 2.0}, PaceCase{4.0, 250.0, 1.0},
                                           PaceCase{100.0, 10.0, 1.0}, PaceCase{0.01, 100000.0, 1.0}));

TEST_F(WallClock, SpeedOneIsExactlyTheMillisecondCounter) {
    // The Windows build's clock: milliseconds x 0.001.
    for (double ms : {1.0, 7.0, 110.0, 123456.0, 1e9 + 1.0}) {
        simulatedNow = ms;
        zeku();
        EXPECT_EQ(getClock(), ms * 0.001) << ms;
    }
}

TEST_F(WallClock, ThePassCountingClockIgnoresTheWallClockAndTheSpeed) {
    zekuSetSpeed(4.0);
    simulatedNow = 5000.0;
    zeku(1000.0);
    zeku(1000.0);
    EXPECT_DOUBLE_EQ(getClock(), 0.002);
}

TEST_F(WallClock, TaskRunsWhenTheScaledClockReachesItsDueTime) {
    // 100 ms of kernel time at half speed are 200 ms of wall time.
    zekuSetSpeed(0.5);
    periodicTask(1, 100);
    for (double ms : {0.0, 100.0, 199.0, 199.9}) {
        simulatedNow = ms;
        zeku();
    }
    EXPECT_TRUE(idsOf(Call::Run).empty()) << "ran before its time";
    simulatedNow = 200.0;
    zeku();
    EXPECT_EQ(idsOf(Call::Run), (std::vector<int>{1}));
}

// ---------------------------------------------------------------------------
// The sleep the idle kernel asks for

struct IdleCase {
    const char* name;
    double speed;
    std::vector<int> periods;  // started tasks, rescheduled at wall time 0
    double wakeAtMs;           // the moment the idle kernel sleeps until
    size_t dueThen;            // how many tasks are due at that moment
};

void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }

class WallClockIdle : public WallClock, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(WallClockIdle, SleepsUntilTheEarliestDueTask) {
    const IdleCase& c = GetParam();
    zekuSetSpeed(c.speed);
    int id = 1;
    for (int ms : c.periods) periodicTask(id++, ms);
    simulatedNow = 3.0;  // some wall time has gone by since
    zeku();

    zekuIdle();
    const std::vector<double> sleeps = takeSleeps();
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_NEAR(sleeps[0], c.wakeAtMs, 1e-9);
    double due = 0.0;
    ASSERT_TRUE(zekuEarliestDue(&due));
    zeku();
    EXPECT_GE(getClock(), due) << "woken before the task is due";
    EXPECT_EQ(idsOf(Call::Run).size(), c.dueThen) << "the earliest tasks run on the first pass after the sleep";
}

INSTANTIATE_TEST_SUITE_P(
    Table, WallClockIdle,
    ::testing::Values(IdleCase{"ElevatorMix", 1.0, {2000, 100, 110, 100, 2000}, 100.0, 2},
                      IdleCase{"EarliestLast", 1.0, {110, 2000, 7}, 7.0, 1},
                      IdleCase{"HalfSpeed", 0.5, {110, 2000, 100}, 200.0, 1},
                      IdleCase{"FourTimesSpeed", 4.0, {100, 110}, 25.0, 1},
                      IdleCase{"OddSpeed", 0.3, {110, 100}, 100.0 / 0.3, 1}),
    [](const ::testing::TestParamInfo<IdleCase>& info) { return std::string(info.param.name); });

TEST_F(WallClock, ParkedTasksAreNotWaitedFor) {
    Thread* stopped = periodicTask(1, 5);
    Stop(stopped);
    new_Thread(2);  // never started
    double due = 0.0;
    EXPECT_FALSE(zekuEarliestDue(&due)) << "no started task: nothing can become due";

    // With nothing to wait for the idle kernel pauses a little and looks
    // again, rather than spinning or sleeping for ever.
    simulatedNow = 40.0;
    zekuIdle();
    expectMoments(takeSleeps(), {40.0 + kIdlePauseMs});

    // One started task among them: its due time alone counts.
    zeku();
    periodicTask(3, 300);
    zekuIdle();
    expectMoments(takeSleeps(), {50.0 + 300.0});
}

TEST_F(WallClock, NoSleepWhileATaskIsDue) {
    // A late task, and a task with period 0 (due on every pass).
    periodicTask(1, 100);
    simulatedNow = 250.0;
    zekuIdle();
    EXPECT_TRUE(takeSleeps().empty()) << "a late task is run, not slept over";

    zeku();
    behaviours()[2].init = [](Thread* task) { Start(task); };
    new_Thread(2);
    zekuIdle();
    EXPECT_TRUE(takeSleeps().empty()) << "a task with period 0 is always due";
}

TEST_F(WallClock, ATaskCreatedOrStartedInsideAPassIsSeenByTheNextSleep) {
    periodicTask(1, 100);
    Thread* parked = periodicTask(2, 1000);
    Stop(parked);
    periodicTask(3, 2000);
    // At its first run task 1 creates task 4, due 5 ms later; at its second
    // it starts the parked task 2, whose period of 1 s then counts from there
    // (later than task 1's next run); at its third it shortens task 3's.
    int runs = 0;
    behaviours()[1].run = [&runs, parked](Thread* task) {
        nextRun(task, 100);
        ++runs;
        if (runs == 1) behaviours()[4].init = [](Thread* created) { nextRun(created, 5); };
        if (runs == 1) new_Thread(4);
        if (runs == 2) Start(parked);
        if (runs == 3) nextRun(Thread_getThread(3), 30);
    };
    behaviours()[4].run = [](Thread* task) { Stop(task); };

    zekuIdle();
    zeku();  // the first run of task 1, at 100 ms
    ASSERT_EQ(runs, 1);
    zekuIdle();
    expectMoments(takeSleeps(), {100.0, 105.0});

    zeku();  // task 4 runs and parks itself
    zekuIdle();
    zeku();  // the second run of task 1, at 200 ms: task 2 starts
    ASSERT_EQ(runs, 2);
    zekuIdle();
    zeku();  // the third run, at 300 ms: task 3 is due at 330 ms now
    ASSERT_EQ(runs, 3);
    zekuIdle();
    expectMoments(takeSleeps(), {200.0, 300.0, 330.0});
}

TEST_F(WallClock, WakeUpMomentIsNeverShortOfTheDueTime) {
    // At odd speeds the division from kernel time back to wall time may
    // round down; waking there would find nothing due.
    for (double speed : {0.01, 0.07, 0.3, 1.0, 3.0, 7.3, 100.0}) {
        zekuSetSpeed(speed);
        for (double due : {0.001, 0.1, 0.11, 2.0, 12.345, 1234.5678}) {
            const double wake = zekuWallMillisecondsAt(due);
            simulatedNow = wake;
            zeku();
            EXPECT_GE(getClock(), due) << "speed " << speed << " due " << due;
            EXPECT_NEAR(wake, due / speed * 1000.0, 1e-6 * wake) << "speed " << speed << " due " << due;
        }
    }
}

// ---------------------------------------------------------------------------
// A whole run: the loop of the program on the wall clock

struct LoopCase {
    double speed;
    double wallSeconds;
};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << "speed " << c.speed; }

class WallClockLoop : public WallClock, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(WallClockLoop, EveryTaskRunsOnTimeAndThePassesAreNoMoreThanTheRuns) {
    // The elevator's periods (the logger's first step 1 ms after creation).
    // Time moves only when the kernel sleeps: a loop that spun instead
    // would never get a task due again, and each run's lateness is exact.
    zekuSetSpeed(GetParam().speed);
    struct Schedule {
        int id;
        int firstMs;
        int periodMs;
    };
    const Schedule schedules[] = {{41, 100, 100}, {42, 100, 100}, {43, 110, 110}, {44, 2000, 2000}, {45, 1, 2000}};
    std::vector<double> dueAt(50, 0.0);  // kernel seconds, by id
    long runs = 0;
    double worstLateness = 0.0;
    for (const Schedule& s : schedules) {
        behaviours()[s.id].init = [s, &dueAt](Thread* task) {
            nextRun(task, s.firstMs);
            dueAt[s.id] = getClock() + s.firstMs / 1000.0;
        };
        behaviours()[s.id].run = [s, &dueAt, &runs, &worstLateness](Thread* task) {
            worstLateness = std::max(worstLateness, getClock() - dueAt[s.id]);
            ++runs;
            nextRun(task, s.periodMs);
            dueAt[s.id] = getClock() + s.periodMs / 1000.0;
        };
        new_Thread(s.id);
    }

    long passes = 0;
    const double endMs = GetParam().wallSeconds * 1000.0;
    while (simulatedNow < endMs) {
        zekuIdle();
        zeku();
        ++passes;
        ASSERT_LT(passes, 100000) << "the loop does not advance";
    }
    const double kernelSeconds = GetParam().wallSeconds * GetParam().speed;
    const double expectedRuns = kernelSeconds * (10 + 10 + 1 / 0.11 + 0.5 + 0.5);
    EXPECT_NEAR(runs, expectedRuns, 6.0);
    EXPECT_LT(worstLateness, 1e-9) << "a task ran after its due time";
    EXPECT_LE(passes, runs + 1) << "passes in which nothing was due";
}

INSTANTIATE_TEST_SUITE_P(Speeds, WallClockLoop,
                         ::testing::Values(LoopCase{1.0, 20.0}, LoopCase{0.5, 20.0}, LoopCase{4.0, 5.0},
                                           LoopCase{0.3, 30.0}),
                         [](const ::testing::TestParamInfo<LoopCase>& info) {
                             return "Speed" + std::to_string(static_cast<int>(info.param.speed * 100)) + "Percent";
                         });

// ---------------------------------------------------------------------------
// The platform's clock and sleep

double processorSeconds() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST_F(WallClock, OnThePlatformClockTheIdleKernelSleepsUntilTheTaskIsDue) {
    zekuSetWallClock(zekuPlatformWallClock());
    zeku();
    periodicTask(1, 300);
    double due = 0.0;
    ASSERT_TRUE(zekuEarliestDue(&due));

    const double cpuBefore = processorSeconds();
    zekuIdle();
    const double cpu = processorSeconds() - cpuBefore;
    zeku();
    EXPECT_GE(getClock(), due) << "woke before the task was due";
    EXPECT_EQ(idsOf(Call::Run), (std::vector<int>{1}));
    // Loose bounds for a busy machine: the wait is a sleep, not a spin.
    EXPECT_LT(getClock() - due, 0.25) << "woke far too late";
    EXPECT_LT(cpu, 0.1) << "the wait used the processor for " << cpu << " s";
}

}  // namespace
