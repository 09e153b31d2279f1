// The record layer: one record per kernel call, what the call did attributed
// to the innermost call under way, the listeners it fans out to. Linked with
// the kernel tests' dispatch, so each test gives its task ids the behaviour
// it needs; the signal files are real files in a scratch folder, keys come
// through a pipe in place of the keyboard.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ev/EV_File.h"
#include "kernel/Panel.h"
#include "kernel/Timer.h"
#include "observe/RunRecords.h"
#include "tests/support/test_dispatch.h"

using kerneltest::behaviours;

namespace {

constexpr double kMsRate = 1000.0;  // one pass per kernel millisecond

// What a listener was told, copied (the records live only during the call).
struct Told {
    std::vector<std::string> began;   // "run 5 @0"
    std::vector<RunRecord> ended;
};

std::string brief(const RunRecord& record) {
    return std::string(RunCallName(record.call)) + " " + std::to_string(record.taskId) + " @" +
           std::to_string(record.depth);
}

void recordBegan(void* context, const RunRecord& record) { static_cast<Told*>(context)->began.push_back(brief(record)); }
void recordEnded(void* context, const RunRecord& record) { static_cast<Told*>(context)->ended.push_back(record); }

std::vector<std::string> briefs(const std::vector<RunRecord>& records) {
    std::vector<std::string> out;
    for (const RunRecord& record : records) out.push_back(brief(record));
    return out;
}

std::vector<std::string> accesses(const std::vector<RunAccess>& list) {
    std::vector<std::string> out;
    for (const RunAccess& access : list) out.push_back(access.file + "=" + access.text + "/" + std::to_string(access.result));
    return out;
}

std::string nameTask(int id) { return id == 5 ? "five" : std::string(); }

class RunRecords : public ::testing::Test {
protected:
    void SetUp() override {
        behaviours().clear();
        kerneltest::calls().clear();
        initZEKU();
        char pattern[] = "/tmp/run-records-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        previous_ = getcwd(nullptr, 0);
        ASSERT_EQ(chdir(folder_.c_str()), 0);
        RunRecords_SetNamer(nameTask);
        RunRecords_SetKernelPace(0.0);
        RunRecords_Subscribe(&listener_);
    }

    void TearDown() override {
        RunRecords_Unsubscribe(&listener_);
        behaviours().clear();
        while (Thread_checkAllDelete() != 0) delete_(zekuThreadFirst.next);
        initZEKU();
        ASSERT_EQ(chdir(previous_), 0);
        free(previous_);
        std::system(("rm -rf " + folder_).c_str());
    }

    // Passes on a clock of one pass per kernel millisecond.
    static void passes(int count) {
        for (int i = 0; i < count; ++i) zeku(kMsRate);
    }

    static struct EV_File slot() {
        struct EV_File file;
        EV_File(&file);
        return file;
    }

    Told told_;
    const RunListener listener_ = {&told_, recordBegan, recordEnded};
    std::string folder_;
    char* previous_ = nullptr;
};

TEST_F(RunRecords, AnInitCalledInsideARunIsARecordOfItsOwnThatEndsFirst) {
    uint64_t ranInPass = 0;
    double ranAt = -1.0;
    behaviours()[5].init = [](Thread* t) { nextRun(t, 3); };
    behaviours()[5].run = [&](Thread* t) {
        ranInPass = zekuPasses;
        ranAt = getClock();
        nextRun(t, 1000);
        new_Thread(6);
    };
    new_Thread(5);
    passes(4);
    EXPECT_EQ(told_.began, (std::vector<std::string>{"init 5 @0", "run 5 @0", "init 6 @1"}));
    ASSERT_EQ(briefs(told_.ended), (std::vector<std::string>{"init 5 @0", "init 6 @1", "run 5 @0"}));

    const RunRecord& run = told_.ended[2];
    EXPECT_EQ(run.name, "five");
    EXPECT_EQ(told_.ended[1].name, "task 6");  // the namer knows no name for 6
    EXPECT_EQ(run.pass, ranInPass);
    EXPECT_GE(run.pass, 3u);                    // due after 3 ms: not before the third pass
    EXPECT_DOUBLE_EQ(run.dueSeconds, 0.003);
    EXPECT_DOUBLE_EQ(run.startSeconds, ranAt);
    EXPECT_EQ(told_.ended[1].pass, ranInPass);
    EXPECT_DOUBLE_EQ(run.endSeconds, run.startSeconds);  // the pass clock stands still in a call
    EXPECT_LE(run.startWallMs, told_.ended[1].startWallMs);
    EXPECT_GE(run.endWallMs, told_.ended[1].endWallMs);
    EXPECT_EQ(told_.ended[0].pass, 0u);
}

TEST_F(RunRecords, EveryAccessKeyAndHiddenTextGoesToTheInnermostCallUnderWay) {
    behaviours()[6].init = [](Thread*) {
        struct EV_File file = slot();
        char letter = 0;
        Read(&file, "A.txt", &letter);
        PrintF(1, "inner");
        GetChar('N');
    };
    behaviours()[5].run = [](Thread* t) {
        Stop(t);
        struct EV_File file = slot();
        Write(&file, "A.txt", 'x');
        new_Thread(6);
        char limit[9] = "";
        ReadString(&file, "Missing.txt", limit, 9);
        WriteString(&file, "Limit.txt", "yynnyynn");
        PrintF(1, "\nReading Error");
        PrintF(0, "shown");
        GetChar('N');
    };
    // Outside every call: not recorded.
    struct EV_File file = slot();
    Write(&file, "Outside.txt", 'o');

    int keys[2];
    ASSERT_EQ(pipe(keys), 0);
    const int savedStdin = dup(STDIN_FILENO);
    dup2(keys[0], STDIN_FILENO);
    clearerr(stdin);
    ASSERT_EQ(write(keys[1], "uq", 2), 2);

    Start(new_Thread(5));
    passes(1);

    dup2(savedStdin, STDIN_FILENO);
    close(savedStdin);
    close(keys[0]);
    close(keys[1]);
    clearerr(stdin);

    ASSERT_EQ(briefs(told_.ended), (std::vector<std::string>{"init 5 @0", "init 6 @1", "run 5 @0"}));
    const RunRecord& inner = told_.ended[1];
    const RunRecord& outer = told_.ended[2];
    EXPECT_TRUE(told_.ended[0].reads.empty() && told_.ended[0].writes.empty());
    EXPECT_EQ(accesses(inner.reads), (std::vector<std::string>{"A.txt=x/0"}));
    EXPECT_TRUE(inner.writes.empty());
    EXPECT_EQ(inner.said, (std::vector<std::string>{"inner"}));
    ASSERT_EQ(inner.keys.size(), 1u);
    EXPECT_EQ(inner.keys[0].key, 'u');

    EXPECT_EQ(accesses(outer.writes), (std::vector<std::string>{"A.txt=x/0", "Limit.txt=yynnyynn/0"}));
    EXPECT_EQ(accesses(outer.reads), (std::vector<std::string>{"Missing.txt=/1"}));
    EXPECT_EQ(outer.said, (std::vector<std::string>{"\nReading Error"}));  // channel 1 only
    ASSERT_EQ(outer.keys.size(), 1u);
    EXPECT_EQ(outer.keys[0].key, 'q');
    EXPECT_GE(outer.keys[0].wallMs, outer.startWallMs);
    EXPECT_LE(outer.keys[0].wallMs, outer.endWallMs);
}

TEST_F(RunRecords, AKeyFromElsewhereIsTakenByTheCallUnderWay) {
    // The page's keys reach the keyboard's backlog in the web task's run.
    behaviours()[5].run = [](Thread* t) {
        Stop(t);
        RunRecords_NoteKey('u');
        RunRecords_NoteKey('s');
    };
    RunRecords_NoteKey('d');  // outside every call: nobody took it
    Start(new_Thread(5));
    passes(1);
    ASSERT_EQ(briefs(told_.ended), (std::vector<std::string>{"init 5 @0", "run 5 @0"}));
    const std::vector<RunKey>& keys = told_.ended[1].keys;
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].key, 'u');
    EXPECT_EQ(keys[1].key, 's');
    EXPECT_TRUE(told_.ended[0].keys.empty());
}

TEST_F(RunRecords, WhatAFileHeldIsWhatTheRecordSays) {
    // The reader's result and the text it took, for the cases a task meets.
    struct Case {
        const char* content;  // null: no file
        std::string text;
        int result;
    };
    const Case cases[] = {{"u", "u", 0}, {"N", "N", 2}, {"", "", 2}, {"\n", "\n", 2}, {"uvw", "u", 0}, {nullptr, "", 1}};
    behaviours()[5].run = [](Thread* t) {
        Stop(t);
        struct EV_File file = slot();
        char letter = 0;
        Read(&file, "Command.txt", &letter);
    };
    Thread* task = new_Thread(5);
    for (const Case& c : cases) {
        std::remove("Command.txt");
        if (c.content != nullptr) {
            FILE* f = fopen("Command.txt", "w");
            fputs(c.content, f);
            fclose(f);
        }
        told_.ended.clear();
        Start(task);
        passes(1);
        ASSERT_EQ(told_.ended.size(), 1u);
        ASSERT_EQ(told_.ended[0].reads.size(), 1u);
        EXPECT_EQ(told_.ended[0].reads[0].text, c.text) << (c.content ? c.content : "(no file)");
        EXPECT_EQ(told_.ended[0].reads[0].result, c.result) << (c.content ? c.content : "(no file)");
    }
}

TEST_F(RunRecords, ARunThatDeletesItsOwnTaskEndsAfterItsDestroy) {
    behaviours()[5].run = [](Thread* t) {
        PrintF(1, "bye");
        delete_(t);
    };
    behaviours()[5].destroy = [](Thread*) {
        struct EV_File file = slot();
        Write(&file, "Motor.txt", 's');
    };
    Start(new_Thread(5));
    passes(2);
    ASSERT_EQ(briefs(told_.ended), (std::vector<std::string>{"init 5 @0", "destroy 5 @1", "run 5 @0"}));
    EXPECT_EQ(accesses(told_.ended[1].writes), (std::vector<std::string>{"Motor.txt=s/0"}));
    EXPECT_EQ(told_.ended[2].said, (std::vector<std::string>{"bye"}));
    EXPECT_TRUE(told_.ended[2].writes.empty());
}

TEST_F(RunRecords, OnTheWallClockANestedCallLiesInsideTheCallAroundIt) {
    RunRecords_SetKernelPace(2.0);
    behaviours()[6].init = [](Thread*) {
        const timespec pause = {0, 2000000};
        nanosleep(&pause, nullptr);
    };
    behaviours()[5].run = [](Thread* t) {
        Stop(t);
        const timespec pause = {0, 2000000};
        nanosleep(&pause, nullptr);
        new_Thread(6);
        nanosleep(&pause, nullptr);
    };
    Start(new_Thread(5));
    passes(1);
    ASSERT_EQ(briefs(told_.ended), (std::vector<std::string>{"init 5 @0", "init 6 @1", "run 5 @0"}));
    const RunRecord& inner = told_.ended[1];
    const RunRecord& outer = told_.ended[2];
    // Kernel time moves at twice the wall clock while the calls run.
    EXPECT_NEAR(outer.endSeconds - outer.startSeconds, (outer.endWallMs - outer.startWallMs) * 0.002, 1e-9);
    EXPECT_NEAR(inner.startSeconds - outer.startSeconds, (inner.startWallMs - outer.startWallMs) * 0.002, 1e-9);
    EXPECT_GE(inner.startSeconds - outer.startSeconds, 0.004);
    EXPECT_GE(inner.endSeconds - inner.startSeconds, 0.004);
    EXPECT_GE(outer.endSeconds - inner.endSeconds, 0.004);
}

// A clock the test moves by hand, for the wall-clock form of the kernel.
double gFakeWallMs = 0.0;
double fakeWallMs() { return gFakeWallMs; }
void fakeSleepUntil(double) {}

TEST_F(RunRecords, TheStartUpBeforeTheFirstPassIsNoTasksLateness) {
    // Tasks created before the kernel's loop see a clock that has not moved
    // yet; the program then takes a while to start (2.17 s here) before the
    // first pass. Their first runs were not late: nothing could run before.
    zekuSetWallClock({fakeWallMs, fakeSleepUntil});
    gFakeWallMs = 0.0;
    behaviours()[5].init = [](Thread* t) { nextRun(t, 50); };
    behaviours()[5].run = [](Thread* t) { nextRun(t, 50); };
    new_Thread(5);
    gFakeWallMs = 2170.0;
    zeku();
    gFakeWallMs = 2223.0;  // due at 2.220, started 3 ms after
    zeku();
    zekuSetWallClock(zekuPlatformWallClock());
    ASSERT_EQ(briefs(told_.ended), (std::vector<std::string>{"init 5 @0", "run 5 @0", "run 5 @0"}));
    const RunRecord& first = told_.ended[1];
    const RunRecord& second = told_.ended[2];
    EXPECT_DOUBLE_EQ(first.startSeconds, 2.17);
    EXPECT_DOUBLE_EQ(first.dueSeconds, 2.17);
    EXPECT_NEAR(second.dueSeconds, 2.22, 1e-12);
    EXPECT_NEAR(second.startSeconds - second.dueSeconds, 0.003, 1e-12);
}

TEST_F(RunRecords, EveryListenerIsToldAndMayLeaveFromItsOwnCallback) {
    struct Leaver {
        const RunListener* self;
        int told = 0;
    } leaver;
    const RunListener leaving = {&leaver, nullptr, [](void* context, const RunRecord&) {
                                     Leaver* l = static_cast<Leaver*>(context);
                                     l->told += 1;
                                     RunRecords_Unsubscribe(l->self);
                                 }};
    leaver.self = &leaving;
    Told second;
    const RunListener secondListener = {&second, nullptr, recordEnded};
    RunRecords_Subscribe(&leaving);
    RunRecords_Subscribe(&secondListener);
    RunRecords_Subscribe(&secondListener);  // twice: still told once
    EXPECT_EQ(RunRecords_Listeners(), 3);

    new_Thread(7);
    new_Thread(8);
    EXPECT_EQ(leaver.told, 1);
    EXPECT_EQ(RunRecords_Listeners(), 2);
    EXPECT_EQ(briefs(second.ended), (std::vector<std::string>{"init 7 @0", "init 8 @0"}));
    EXPECT_EQ(briefs(told_.ended), briefs(second.ended));

    // With no listener left nothing is recorded, and a listener that comes
    // later sees only what comes after it.
    RunRecords_Unsubscribe(&secondListener);
    RunRecords_Unsubscribe(&listener_);
    EXPECT_EQ(RunRecords_Listeners(), 0);
    new_Thread(9);
    RunRecords_Subscribe(&listener_);
    new_Thread(10);
    EXPECT_EQ(briefs(told_.ended), (std::vector<std::string>{"init 7 @0", "init 8 @0", "init 10 @0"}));
}

TEST_F(RunRecords, RecordingThatStopsInsideACallLeavesTheKernelSound) {
    // The last listener leaves while a Run is under way: the Run's end is
    // not reported, and the next recording starts clean.
    behaviours()[5].run = [this](Thread* t) {
        Stop(t);
        RunRecords_Unsubscribe(&listener_);
    };
    Start(new_Thread(5));
    passes(1);
    EXPECT_EQ(briefs(told_.ended), (std::vector<std::string>{"init 5 @0"}));
    RunRecords_Subscribe(&listener_);
    new_Thread(6);
    EXPECT_EQ(briefs(told_.ended), (std::vector<std::string>{"init 5 @0", "init 6 @0"}));
}

}  // namespace
