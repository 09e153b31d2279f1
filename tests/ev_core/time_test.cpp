// The stopwatch and permit on the kernel clock, the re-timing of the owner,
// and the change detector of the drives.
#include <vector>

#include "ev/EV_Time.h"
#include "tests/ev_core/core_fixture.h"

namespace evcore {
namespace {

using TimeTest = CoreTest;

TEST_F(TimeTest, StartsNowWithThePermitDown) {
    zekuClock = 42.5;
    Thread owner{};
    struct EV_Time timer;
    timer.permit = 1;
    EV_Time(&timer, &owner);
    EXPECT_EQ(timer.startTime, 42.5);
    EXPECT_EQ(timer.owner, &owner);
    EXPECT_EQ(GetPermit(&timer), 0);
    EXPECT_EQ(GetCurrentTime(&timer), 0);
}

TEST_F(TimeTest, ElapsedTimeCountsWholeSecondsCutTowardZero) {
    struct Case {
        double elapsed;
        int seconds;
    };
    const Case cases[] = {{0.0, 0}, {0.999, 0}, {1.0, 1}, {9.5, 9}, {9.99, 9}, {10.0, 10}, {10.5, 10}, {125.75, 125}};
    Thread owner{};
    struct EV_Time timer;
    zekuClock = 3.0;
    EV_Time(&timer, &owner);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elapsed);
        zekuClock = 100.0;
        SetCurrentTime(&timer);
        zekuClock = 100.0 + c.elapsed;
        EXPECT_EQ(GetCurrentTime(&timer), c.seconds);
    }
}

TEST_F(TimeTest, OnlyOneAndZeroChangeThePermit) {
    struct Case {
        std::vector<int> values;
        int permit;
    };
    const Case cases[] = {
        {{1}, 1}, {{1, 2}, 1}, {{1, -1}, 1}, {{2}, 0}, {{-1}, 0}, {{1, 0}, 0}, {{0, 1}, 1}, {{1, 0, 7}, 0},
    };
    Thread owner{};
    for (const Case& c : cases) {
        struct EV_Time timer;
        EV_Time(&timer, &owner);
        for (int value : c.values) SetPermit(&timer, value);
        EXPECT_EQ(GetPermit(&timer), c.permit) << ::testing::PrintToString(c.values);
    }
}

// The drives and the controller hand records around by value; a copy must
// keep working on its own fields, not on those of the record it came from.
TEST_F(TimeTest, ACopyWorksOnItsOwnFields) {
    Thread owner{};
    struct EV_Time original;
    zekuClock = 5.0;
    EV_Time(&original, &owner);
    struct EV_Time copy = original;
    zekuClock = 20.0;
    SetPermit(&copy, 1);
    SetCurrentTime(&copy);
    EXPECT_EQ(GetPermit(&copy), 1);
    EXPECT_EQ(copy.startTime, 20.0);
    EXPECT_EQ(original.permit, 0);
    EXPECT_EQ(original.startTime, 5.0);
    EXPECT_EQ(GetCurrentTime(&original), 15);
}

TEST_F(TimeTest, WaitSecondAndWaitMsReTimeTheOwnerForGood) {
    struct Case {
        bool seconds;  // WaitSecond, else Wait_ms
        int amount;
        std::vector<double> expectedRuns;
    };
    // Called at 5.0 s on a task of period 100 ms.
    const Case cases[] = {
        {true, 3, {8.0, 11.0, 14.0}},
        {false, 2500, {7.5, 10.0, 12.5, 15.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.amount);
        initZEKU();
        otherRuns.clear();
        Thread* task = new_Thread(7);  // a task of the tests' dispatch that only counts its runs
        zekuClock = 4.9;
        nextRun(task, 100);
        struct EV_Time timer;
        EV_Time(&timer, task);
        zekuClock = 5.0;
        if (c.seconds) {
            WaitSecond(&timer, c.amount);
        } else {
            Wait_ms(&timer, c.amount);
        }
        // Passes every 1/64 s: exact clock readings, finer than the periods.
        for (int pass = 5 * 64 + 1; pass <= 15 * 64; ++pass) {
            zekuClock = pass / 64.0;
            zekuRun();
        }
        EXPECT_EQ(otherRuns, std::vector<double>(c.expectedRuns.begin(), c.expectedRuns.end()));
        delete_(task);
    }
}

TEST_F(TimeTest, CheckfmoveClearsTheFlagOnlyWhenTheSensorChanges) {
    struct Case {
        int sensor, flag, newValue;
        int sensorAfter, flagAfter;
    };
    const Case cases[] = {
        {0, 1, 0, 0, 1}, {1, 1, 1, 1, 1}, {0, 0, 0, 0, 0},  // equal: nothing changes
        {0, 1, 1, 1, 0}, {1, 1, 0, 0, 0}, {1, 0, 0, 0, 0},  // different: stored, flag cleared
    };
    for (const Case& c : cases) {
        int sensor = c.sensor;
        int flag = c.flag;
        Checkfmove(&sensor, &flag, c.newValue);
        EXPECT_EQ(sensor, c.sensorAfter) << c.sensor << c.flag << c.newValue;
        EXPECT_EQ(flag, c.flagAfter) << c.sensor << c.flag << c.newValue;
    }
}

}  // namespace
}  // namespace evcore
