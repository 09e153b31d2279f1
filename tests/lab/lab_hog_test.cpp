// The lab's greedy task under the kernel on the wall clock, beside the
// elevator's four tasks (the program's table, on the plant tests' dispatch),
// watched through the run records: the greedy hog holds the kernel for its
// whole work and the others wait for it; the sliced hog does the same work in
// short runs and the others keep their time. Margins are wide: the machine
// may be loaded (other builds, busy loops), and load only makes runs longer
// and tasks later, so the bounds that load could break are the sliced
// form's: they take medians and quartiles, set far from the greedy values,
// and compare with a run without the hog made just before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "app/TaskIds.h"
#include "kernel/Timer.h"
#include "lab/LabHog.h"
#include "observe/RunRecords.h"
#include "tests/support/plant_support.h"

namespace {

// One Run call, as the run records tell it.
struct RunSeen {
    int taskId;
    double dueMs;  // wall milliseconds (the kernel at speed 1)
    double startWallMs;
    double endWallMs;
};

void runEnded(void* context, const RunRecord& record) {
    if (record.call != RunCall::Run || record.depth != 0) return;
    static_cast<std::vector<RunSeen>*>(context)->push_back(
        {record.taskId, record.dueSeconds * 1000.0, record.startWallMs, record.endWallMs});
}

// The value below which `share` of the values lie (nearest rank).
double quantile(std::vector<double> values, double share) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t rank = static_cast<size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
}

bool isElevatorTask(int id) { return id >= kInputTask && id <= kSimulatorTask; }

// What a stretch of the elevator's run showed, from the first moment after
// the start-up on.
struct Measured {
    std::vector<double> hogRunsMs;       // the hog's runs, each its length
    std::vector<double> latenessMs;      // the elevator's runs, each start less due
    double windowMs = 0.0;               // the stretch measured
    std::string describe() const {
        return "hog runs " + std::to_string(hogRunsMs.size()) + " (p50 " + std::to_string(quantile(hogRunsMs, 0.5)) +
               " ms, p95 " + std::to_string(quantile(hogRunsMs, 0.95)) + " ms, max " +
               std::to_string(quantile(hogRunsMs, 1.0)) + " ms); elevator runs " +
               std::to_string(latenessMs.size()) + " late p50 " + std::to_string(quantile(latenessMs, 0.5)) +
               " ms, p75 " + std::to_string(quantile(latenessMs, 0.75)) + " ms, p90 " + std::to_string(quantile(latenessMs, 0.9)) + " ms, max " +
               std::to_string(quantile(latenessMs, 1.0)) + " ms";
    }
};

constexpr double kStartUpMs = 500.0;

class LabHogTest : public plant::PlantTest {
protected:
    void TearDown() override {
        RunRecords_Unsubscribe(&listener_);
        RunRecords_SetKernelPace(0.0);
        plant::PlantTest::TearDown();
    }

    // The elevator's four tasks, and the hog when `hog` has work, on the
    // wall clock for `seconds` of wall time, sleeping while nothing is due
    // as the program does.
    Measured run(const EV_LabHogSetting& hog, double seconds) {
        std::vector<RunSeen> seen;
        listener_ = {&seen, nullptr, runEnded};
        zekuSetSpeed(1.0);
        RunRecords_SetKernelPace(1.0);
        {
            plant::ClosedLoop elevator([](int) {});
            if (hog.workMs > 0) {
                plant::behaviours()[kLabHog] = {[this](Thread* t) { LabHog_Init(&hog_, t); },
                                                [this](Thread* t) { LabHog_Run(&hog_, t); }};
                EXPECT_NE(nullptr, LabHog_Create(&hog_, kLabHog, hog));
            }
            RunRecords_Subscribe(&listener_);
            const double begin = RunRecords_WallMs();
            while (RunRecords_WallMs() < begin + seconds * 1000.0) {
                zekuIdle();
                zeku();
            }
            RunRecords_Unsubscribe(&listener_);
        }
        Measured measured;
        double from = 0.0;
        double to = 0.0;
        for (const RunSeen& run : seen) {
            if (from == 0.0) from = run.startWallMs + kStartUpMs;
            to = std::max(to, run.endWallMs);
            if (run.startWallMs < from) continue;
            if (run.taskId == kLabHog) measured.hogRunsMs.push_back(run.endWallMs - run.startWallMs);
            if (isElevatorTask(run.taskId)) measured.latenessMs.push_back(run.startWallMs - run.dueMs);
        }
        measured.windowMs = to - from;
        return measured;
    }

    struct LabHog hog_ {};
    RunListener listener_{nullptr, nullptr, nullptr};
};

constexpr int kWorkMs = 60;
constexpr int kPeriodMs = 250;
constexpr double kSeconds = 4.0;

TEST_F(LabHogTest, GreedyHogHoldsTheKernelForItsWorkAndTheOthersWaitForIt) {
    const Measured m = run({kWorkMs, kPeriodMs, false}, kSeconds);
    SCOPED_TRACE(m.describe());
    // One run per period, each the whole work.
    const double periods = m.windowMs / kPeriodMs;
    EXPECT_GE(m.hogRunsMs.size(), periods * 0.7);
    EXPECT_LE(m.hogRunsMs.size(), periods + 1.0);
    EXPECT_GE(quantile(m.hogRunsMs, 0.0), kWorkMs);
    EXPECT_LE(quantile(m.hogRunsMs, 0.5), kWorkMs + 20.0);
    // A task due while the hog works starts when it ends. With a period of
    // 250 ms the tasks of 100 and 110 ms fall due inside the hog's run in
    // every period, so a good share of their runs wait most of it.
    EXPECT_GE(quantile(m.latenessMs, 0.9), 0.6 * kWorkMs);
    EXPECT_GE(quantile(m.latenessMs, 0.75), 0.4 * kWorkMs);
}

TEST_F(LabHogTest, SlicedHogDoesTheSameWorkInShortRunsAndTheOthersKeepTheirTime) {
    const Measured alone = run({}, kSeconds);
    const Measured m = run({kWorkMs, kPeriodMs, true}, kSeconds);
    SCOPED_TRACE("without the hog: " + alone.describe());
    SCOPED_TRACE("with the sliced hog: " + m.describe());
    // Slices of 1 ms. The machine's load stretches some of them (a slice
    // the system cuts into lasts until the 1 ms of wall time has passed),
    // but not the middle one.
    EXPECT_LE(quantile(m.hogRunsMs, 0.5), kLabHogSliceMs + 0.5);
    // The same work: M slices in every period, then a wait. Load stretches
    // the periods, so fewer of them fit into the stretch measured.
    const double periods = m.windowMs / kPeriodMs;
    EXPECT_GE(m.hogRunsMs.size(), 0.5 * kWorkMs * (periods - 1.0));
    EXPECT_LE(m.hogRunsMs.size(), kWorkMs * (periods + 1.0));
    // The others keep their time: their middle lateness near what it is
    // without the hog, and three runs in four far from the greedy hog's
    // lateness, which a quarter of the runs reach or pass.
    EXPECT_LT(quantile(m.latenessMs, 0.5), quantile(alone.latenessMs, 0.5) + 0.1 * kWorkMs);
    EXPECT_LT(quantile(m.latenessMs, 0.75), 0.4 * kWorkMs);
}

// Switching the hog on and off: one task at most, a new setting taken by the
// task that is listed, no work for no task.
TEST_F(LabHogTest, CreatingTwiceKeepsOneTaskAndNoWorkOrRemoveDeletesIt) {
    struct LabHog hog {};
    plant::behaviours()[kLabHog] = {[&hog](Thread* t) { LabHog_Init(&hog, t); }, nullptr};
    Thread* first = LabHog_Create(&hog, kLabHog, {5, 100, false});
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(1, Thread_checkStayAnother());
    EXPECT_DOUBLE_EQ(0.1, first->period);
    EXPECT_EQ(first, LabHog_Create(&hog, kLabHog, {3, 50, true}));
    EXPECT_EQ(1, Thread_checkStayAnother());
    EXPECT_TRUE(hog.setting.sliced);
    EXPECT_DOUBLE_EQ(0.05, first->period);
    EXPECT_EQ(nullptr, LabHog_Create(&hog, kLabHog, {}));
    EXPECT_EQ(nullptr, Thread_getThread(kLabHog));
    ASSERT_NE(nullptr, LabHog_Create(&hog, kLabHog, {5, 100, false}));
    LabHog_Remove(kLabHog);
    EXPECT_EQ(0, Thread_checkStayAnother());
    LabHog_Remove(kLabHog);
    EXPECT_EQ(2, plant::destroyed()[kLabHog]) << "two tasks removed, each once";
}

// When the hog runs, on a kernel clock stepped 1 ms per pass: greedy once a
// period; sliced once per pass until its M slices are done, the next period
// counting from the first slice.
struct ScheduleCase {
    const char* name;
    EV_LabHogSetting setting;
    std::vector<double> runsMs;  // kernel milliseconds of the runs in the first 160 ms
};

const ScheduleCase kSchedules[] = {
    {"greedy", {3, 50, false}, {50, 100, 150}},
    {"sliced", {3, 50, true}, {50, 51, 52, 100, 101, 102, 150, 151, 152}},
    {"sliced, work near the period", {9, 10, true}, {10, 11, 12, 13, 14, 15, 16, 17, 18, 20, 21, 22, 23, 24, 25, 26,
                                                      27, 28, 30}},
};

class LabHogScheduleTest : public plant::PlantTest, public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(LabHogScheduleTest, RunsWhenItsFormSays) {
    const ScheduleCase& c = GetParam();
    struct LabHog hog {};
    std::vector<double> runsMs;
    plant::behaviours()[kLabHog] = {[&hog](Thread* t) { LabHog_Init(&hog, t); },
                                    [&hog, &runsMs](Thread* t) {
                                        runsMs.push_back(getClock() * 1000.0);
                                        LabHog_Run(&hog, t);
                                    }};
    ASSERT_NE(nullptr, LabHog_Create(&hog, kLabHog, c.setting));
    const double lastMs = c.runsMs.back();
    for (int ms = 1; ms <= lastMs + 5; ++ms) {
        zekuClock = ms / 1000.0;
        zekuRun();
    }
    std::vector<double> expected = c.runsMs;
    while (runsMs.size() > expected.size()) runsMs.pop_back();
    ASSERT_EQ(expected.size(), runsMs.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(expected[i], runsMs[i], 1.0) << "run " << i;
}

INSTANTIATE_TEST_SUITE_P(Forms, LabHogScheduleTest, ::testing::ValuesIn(kSchedules),
                         [](const ::testing::TestParamInfo<ScheduleCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p) {
                                 if (isalnum(static_cast<unsigned char>(*p))) name += *p;
                             }
                             return name;
                         });

}  // namespace
