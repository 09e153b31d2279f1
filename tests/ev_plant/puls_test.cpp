// The pulse output: one line change per run, the address 0111 and the motor
// code in sixteen runs, the enable in the seventeenth. The line levels are
// read back from the Value Change Dump that the waveform recorder on the
// output's hooks writes, so every test also checks that recording.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ev/EV_Puls.h"
#include "observe/EV_PulsTrace.h"
#include "config/EV_Settings.h"
#include "tests/support/plant_support.h"

namespace plant {
namespace {

// Run n happens at n times 110 ms, so run 17, the enable, is at 1870 ms. The recorded fall of the
// enable 1 ms later is still far from run 18 at 1980 ms.
constexpr double kPeriod = 0.11;  // seconds of kernel time between runs

// A Value Change Dump read back: the header and every value change in file
// order with its time.
struct Vcd {
    struct Change {
        int64_t time;
        std::string id;
        char value;  // '0', '1' or 'x'
    };
    std::string timescale;
    std::map<std::string, std::string> names;  // id -> wire name
    std::vector<std::string> order;            // wire names as declared
    bool definitionsEnded = false;
    // Starts true and is only ever cleared, by a time stamp smaller than the one before it; equal
    // stamps pass.
    bool timesInOrder = true;
    std::vector<Change> changes;
    std::vector<int64_t> stamps;
};

// Reads the dump as words parted by white space, which is enough because a value and its wire id
// stand together in one word, such as "1!". A file that cannot be opened gives an empty Vcd and no
// error, so a test that expects no changes cannot tell the two apart.
Vcd readVcd(const std::string& path) {
    Vcd vcd;
    std::ifstream file(path);
    std::string word;
    // Below any real stamp, so that a first stamp of 0 counts as in order.
    int64_t time = -1;
    while (file >> word) {
        if (word == "$timescale") {
            std::string part;
            while (file >> part && part != "$end") vcd.timescale += (vcd.timescale.empty() ? "" : " ") + part;
        } else if (word == "$var") {
            std::string type, width, id, name, end;
            // Takes the whole declaration in one go. The id of a wire may be "#", which the loop
            // would otherwise take for a time stamp.
            file >> type >> width >> id >> name >> end;
            if (type == "wire" && width == "1" && end == "$end") {
                vcd.names[id] = name;
                vcd.order.push_back(name);
            }
        } else if (word == "$comment") {
            // The words of a comment are skipped up to its end, since one that began with '#' or a
            // digit could pass for a stamp or a change.
            while (file >> word && word != "$end") {}
        } else if (word == "$enddefinitions") {
            file >> word;
            vcd.definitionsEnded = true;
        } else if (word[0] == '#') {
            const int64_t next = std::stoll(word.substr(1));
            if (next < time) vcd.timesInOrder = false;
            time = next;
            vcd.stamps.push_back(time);
        } else if (vcd.definitionsEnded && (word[0] == '0' || word[0] == '1' || word[0] == 'x') && word.size() > 1) {
            // The change gets the time of the last stamp read; the first letter is the value and
            // the rest is the id. Changes count only after the definitions have ended.
            vcd.changes.push_back({time, word.substr(1), word[0]});
        }
    }
    return vcd;
}

// The levels of address, data, address clock and data clock, as a text of
// four digits, after each time block that set one of them; and the times at
// which the enable rose and fell.
struct Lines {
    std::vector<std::string> sets;
    std::vector<int64_t> sets_at;
    std::vector<int64_t> enableUp, enableDown;
};

// Walks the changes in blocks of equal time; both loops advance the same index. The levels are
// kept from block to block, because the dump holds changes only: after "1000", a block with just
// address_clock=1 still gives "1010".
Lines replay(const Vcd& vcd) {
    Lines lines;
    const char* wires[4] = {"address", "data", "address_clock", "data_clock"};
    std::map<std::string, char> level;
    size_t at = 0;
    while (at < vcd.changes.size()) {
        const int64_t time = vcd.changes[at].time;
        bool setsLines = false;
        for (; at < vcd.changes.size() && vcd.changes[at].time == time; ++at) {
            // An id that the header did not declare makes at() throw, which fails the test.
            const std::string& name = vcd.names.at(vcd.changes[at].id);
            const char value = vcd.changes[at].value;
            if (name == "enable") {
                if (time == vcd.changes.front().time && value == '0') continue;  // the starting level
                (value == '1' ? lines.enableUp : lines.enableDown).push_back(time);
            } else {
                // A block that sets the four lines only to 'x' is the unknown state at the start
                // of a trace and adds no entry, so the sets begin with the first real output.
                setsLines = setsLines || value != 'x';
                level[name] = value;
            }
        }
        if (setsLines) {
            std::string levels;
            for (const char* wire : wires) levels += level[wire];
            lines.sets.push_back(levels);
            lines.sets_at.push_back(time);
        }
    }
    return lines;
}

// The sixteen EV_Set calls of one frame, as address, data, address clock,
// data clock.
std::vector<std::string> frame(const char* address, const char* data) {
    // Each bit takes two calls, the line set with its clock low and then the same level with the
    // clock high. Address "0111" starts 0000, 0010, 1000, 1010; data "1011" starts 0100, 0101,
    // 0000, 0001. The lines not in use stay 0. Both texts must have at least four digits.
    std::vector<std::string> calls;
    for (int bit = 0; bit < 4; ++bit) {
        calls.push_back(std::string(1, address[bit]) + "000");
        calls.push_back(std::string(1, address[bit]) + "010");
    }
    for (int bit = 0; bit < 4; ++bit) {
        calls.push_back(std::string("0") + data[bit] + "00");
        calls.push_back(std::string("0") + data[bit] + "01");
    }
    return calls;
}

std::vector<std::string> concat(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Rounded, not cut off: the product may fall just under a whole number in floating point, and a
// cut would then lose a millisecond.
int64_t milliseconds(int run) { return static_cast<int64_t>(std::llround(run * kPeriod * 1e3)); }

// Plays the kernel's part for the pulse task alone: it sets the clock and calls the task's run
// itself, so each test decides what the files hold before any given run.
class PulsTest : public PlantTest {
protected:
    void SetUp() override {
        PlantTest::SetUp();
        // Only names the trace. The recording begins in Start, at the kernel time of that moment,
        // so a test may still change the clock or the trace's name first.
        EV_PulsTraceWatch("pulse.vcd");
    }

    void TearDown() override {
        // The watch and the settings outlive a test, so both are put back here; otherwise a trace
        // named by one test could be recorded in the next.
        EV_PulsTraceUnwatch();
        EV_SetSettings(EV_Settings());
        PlantTest::TearDown();
    }

    // Can be called again within a test. The files are written before the task is made, and the
    // command 'N' keeps the task going, while 'q' ends it after a frame that has read it.
    void Start(const char* motor, const char* command = "N") {
        // A task that ended by itself is no longer registered, and task_ is then a stale pointer:
        // it is compared here but not followed. Only a task still registered is deleted.
        if (task_ != nullptr && Thread_getThread(kPulsTask) == task_) delete_(task_);
        context_ = {};
        WriteFile("Motor.txt", motor);
        WriteFile("Command.txt", command);
        task_ = new_Thread(kPulsTask);
        EV_Puls(&context_);
    }

    // Runs number `run` (1, 2, ...) at its own kernel time.
    void RunNumber(int run) {
        // The time follows from the number alone, so numbers must grow within one trace. After the
        // run that ends the task, Start must come before the next run, as task_ is not renewed
        // here.
        zekuClock = run * kPeriod;
        OnPuls(&context_, task_);
    }

    // Both ends are included: Runs(18, 34) is one whole frame of 17 runs.
    void Runs(int from, int to) {
        for (int run = from; run <= to; ++run) RunNumber(run);
    }

    struct EV_Puls context_ {};
    Thread* task_ = nullptr;
};

TEST_F(PulsTest, CloseFrameBitForBit) {
    Start("c");
    std::vector<int> counts;
    for (int run = 1; run <= 17; ++run) {
        RunNumber(run);
        // The count stands at the number of lines sent so far, and the enable in run 17 sets it
        // back to 0, ready for the next frame.
        counts.push_back(task_->count);
    }
    EXPECT_EQ(counts, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0}));

    const Lines lines = replay(readVcd("pulse.vcd"));
    EXPECT_EQ(lines.sets, (std::vector<std::string>{"0000", "0010", "1000", "1010", "1000", "1010", "1000", "1010",
                                                    "0100", "0101", "0000", "0001", "0100", "0101", "0100",
                                                    "0101"}));
    std::vector<int64_t> runTimes;
    for (int run = 1; run <= 16; ++run) runTimes.push_back(milliseconds(run));
    EXPECT_EQ(lines.sets_at, runTimes) << "one line change per run, at the run's kernel time";
    EXPECT_EQ(lines.enableUp, (std::vector<int64_t>{milliseconds(17)}));
    // The fall is recorded 1 ms after the rise, at 1871 ms, so that the pulse has a width in the
    // trace.
    EXPECT_EQ(lines.enableDown, (std::vector<int64_t>{milliseconds(17) + 1}));
    EXPECT_NE(Thread_getThread(kPulsTask), nullptr);
}

// Every letter's code, first data bit first.
TEST_F(PulsTest, EveryMotorCode) {
    // A letter's place in this list is its code in binary: 'u' is at place 2 and sends 0010, 'c'
    // at place 11 and sends 1011. The two lists and the 13 of the loop must stay in step.
    const char* letters = "sjuUkdDhoOtcC";
    const char* codes[] = {"0000", "0001", "0010", "0011", "0100", "0101", "0110",
                           "0111", "1000", "1001", "1010", "1011", "1100"};
    Start("s");
    std::vector<std::string> expected;
    for (int code = 0; code < 13; ++code) {
        WriteFile("Motor.txt", std::string(1, letters[code]));
        // One frame for each letter, the file being changed while the count is 0: code 2 takes
        // runs 35 to 51.
        Runs(17 * code + 1, 17 * code + 17);
        expected = concat(expected, frame("0111", codes[code]));
    }
    const Lines lines = replay(readVcd("pulse.vcd"));
    EXPECT_EQ(lines.sets, expected);
    EXPECT_EQ(lines.enableUp.size(), 13u);
}

TEST_F(PulsTest, LetterChangedMidFrameWaitsForTheNextFrame) {
    Start("u");
    Runs(1, 5);
    WriteFile("Motor.txt", "s");
    // Finishes the first frame with run 17 and sends a second in runs 18 to 34. The letter is read
    // at a frame's first run, so the 's' written after run 5 shows only in the second.
    Runs(6, 34);
    const Lines lines = replay(readVcd("pulse.vcd"));
    EXPECT_EQ(lines.sets, concat(frame("0111", "0010"), frame("0111", "0000")));
    EXPECT_EQ(lines.enableUp.size(), 2u);
}

TEST_F(PulsTest, QuitMidFrameEndsAtTheEnableOfTheNextFrame) {
    Start("s");
    Runs(1, 3);
    WriteFile("Command.txt", "q");
    Runs(4, 17);
    EXPECT_EQ(Thread_getThread(kPulsTask), task_) << "the frame under way read 'N'";
    EXPECT_EQ(task_->count, 0);
    // Run 18 reads the 'q', yet the whole frame still goes out; the task ends only in run 34, with
    // the enable.
    Runs(18, 33);
    EXPECT_EQ(Thread_getThread(kPulsTask), task_);
    RunNumber(34);
    EXPECT_EQ(Thread_getThread(kPulsTask), nullptr);
    EXPECT_EQ(destroyed()[kPulsTask], 1);

    const Vcd vcd = readVcd("pulse.vcd");
    const Lines lines = replay(vcd);
    EXPECT_EQ(lines.sets, concat(frame("0111", "0000"), frame("0111", "0000")));
    EXPECT_EQ(lines.enableUp, (std::vector<int64_t>{milliseconds(17), milliseconds(34)}));
    EXPECT_EQ(vcd.stamps.back(), milliseconds(34) + 1) << "the trace is complete when the task ends";

    // The trace is closed with the task: the hooks record nothing more.
    const auto size = std::filesystem::file_size("pulse.vcd");
    // Called directly, as no task is left to call them; an unchanged file size shows that nothing
    // more was written.
    EV_Set(1, 1, 1, 1);
    EV_EnableSet();
    EXPECT_EQ(std::filesystem::file_size("pulse.vcd"), size);
}

// A letter without a code sends nothing and keeps the task waiting at the
// frame's start, reading both files at every run.
TEST_F(PulsTest, LetterWithoutCodeSendsNothing) {
    for (const char* letter : {"N", "Y", "H", "x", "", "\n"}) {
        SCOPED_TRACE(std::string("Motor.txt '") + letter + "'");
        // Every letter starts again from time 0, so that run 1 comes after the start of its new
        // trace.
        zekuClock = 0.0;
        Start(letter, "q");
        // More runs than a frame has, so a task that counted without sending would be seen.
        Runs(1, 20);
        EXPECT_EQ(task_->count, 0);
        EXPECT_EQ(Thread_getThread(kPulsTask), task_) << "'q' waits for a frame to end";
        EXPECT_TRUE(replay(readVcd("pulse.vcd")).sets.empty());

        WriteFile("Motor.txt", "s");  // as the controller writes on 'q'
        RunNumber(21);
        EXPECT_EQ(task_->count, 1);
        // The frame that began in run 21 has its enable in run 37, and the 'q' read at its start
        // takes effect there.
        Runs(22, 36);
        EXPECT_EQ(Thread_getThread(kPulsTask), task_);
        RunNumber(37);
        EXPECT_EQ(Thread_getThread(kPulsTask), nullptr);
    }
}

TEST_F(PulsTest, MissingMotorFileSendsTheLastLetterAgain) {
    Start("O");
    // A whole frame first, so that both letters have been read before their files go.
    Runs(1, 17);
    RemoveFile("Motor.txt");
    RemoveFile("Command.txt");
    Runs(18, 34);
    const Lines lines = replay(readVcd("pulse.vcd"));
    EXPECT_EQ(lines.sets, concat(frame("0111", "1001"), frame("0111", "1001")));
}

TEST_F(PulsTest, InitialiserPreparesAndReadsNothing) {
    Start("u", "q");
    // Both files already hold letters at this point, so the zeros show that the initialiser did
    // not read them.
    EXPECT_EQ(context_.motor, 0);
    EXPECT_EQ(context_.command, 0);
    // The first run reads both letters into the record, where the frame
    // takes them from.
    EXPECT_EQ(context_.motorFile.stream, nullptr);
    RunNumber(1);
    EXPECT_EQ(context_.motor, 'u');
    EXPECT_EQ(context_.command, 'q');
}

// The trace file as a viewer reads it.
TEST_F(PulsTest, TraceHeaderDeclaresTheFiveWires) {
    // A start away from zero shows that the trace uses the kernel's time and does not count from
    // its own beginning.
    zekuClock = 2.5;
    Start("s");
    const Vcd vcd = readVcd("pulse.vcd");
    EXPECT_EQ(vcd.timescale, "1 ms");
    EXPECT_EQ(vcd.order, (std::vector<std::string>{"address", "data", "address_clock", "data_clock", "enable"}));
    EXPECT_EQ(vcd.names, (std::map<std::string, std::string>{{"!", "address"},
                                                             {"\"", "data"},
                                                             {"#", "address_clock"},
                                                             {"$", "data_clock"},
                                                             {"%", "enable"}}));
    EXPECT_TRUE(vcd.definitionsEnded);
    ASSERT_EQ(vcd.changes.size(), 5u) << "the starting levels only";
    for (const Vcd::Change& change : vcd.changes) {
        EXPECT_EQ(change.time, 2500) << "at the kernel time of the start";
        EXPECT_EQ(change.value, change.id == "%" ? '0' : 'x');
    }
}

TEST_F(PulsTest, TraceIsReadableWhileTheProgramRuns) {
    Start("C");
    Runs(1, 17);
    // Still open: the enable flushed the finished frame to the file.
    const Lines lines = replay(readVcd("pulse.vcd"));
    EXPECT_EQ(lines.sets, frame("0111", "1100"));
    EXPECT_EQ(lines.enableUp.size(), 1u);
}

TEST_F(PulsTest, TraceIsOffByDefault) {
    // Undoes the watch that SetUp made, so that only the default settings decide.
    EV_PulsTraceUnwatch();
    EV_SetSettings(EV_Settings());
    EV_PulsTraceWatchSettings();
    Start("c");
    Runs(1, 17);
    EXPECT_EQ(task_->count, 0);
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        const std::string name = entry.path().filename().string();
        if (name != "Motor.txt" && name != "Command.txt") ++files;
    }
    EXPECT_EQ(files, 0) << "nothing is recorded";
}

TEST_F(PulsTest, TraceNamedInTheSettingsFile) {
    EV_PulsTraceUnwatch();
    WriteFile("elevator.conf", "pulse_trace = lines.vcd\n");
    ASSERT_EQ(EV_LoadSettings(), 0);
    // Has to come after the settings are loaded and before Start, which opens the trace under the
    // name known by then.
    EV_PulsTraceWatchSettings();
    Start("c");
    Runs(1, 17);
    EXPECT_EQ(replay(readVcd("lines.vcd")).sets, frame("0111", "1011"));
}

TEST_F(PulsTest, TraceThatCannotBeOpenedIsReportedOnceAndSkipped) {
    EV_PulsTraceWatch("no-such-folder/pulse.vcd");
    testing::internal::CaptureStderr();
    Start("c");
    // Two frames, so that a message repeated at a later run or enable would be caught by the
    // second search below.
    Runs(1, 34);
    const std::string message = testing::internal::GetCapturedStderr();
    const size_t named = message.find("no-such-folder/pulse.vcd");
    // Must stop the test here: the search below starts at named + 1, which would wrap round to 0
    // if nothing had been found.
    ASSERT_NE(named, std::string::npos) << message;
    EXPECT_EQ(message.find("no-such-folder/pulse.vcd", named + 1), std::string::npos) << "one message: " << message;
    EXPECT_EQ(task_->count, 0) << "the output runs all the same";
    EXPECT_FALSE(FileExists("no-such-folder"));
}

TEST_F(PulsTest, NewTaskStartsANewTrace) {
    Start("c");
    Runs(1, 17);
    Start("s");
    Runs(18, 34);
    // One frame only: the second Start deleted the first task, and its trace replaced the file
    // instead of adding to it.
    EXPECT_EQ(replay(readVcd("pulse.vcd")).sets, frame("0111", "0000"));
}

// The trace writer on its own.
TEST_F(PlantTest, TraceWriterRecordsChangesOnly) {
    struct EV_PulsTrace* trace = EV_PulsTraceOpen("direct.vcd", 1.0);
    ASSERT_NE(trace, nullptr);
    EV_PulsTraceSet(trace, 1.25, 1, 0, 0, 0);
    EV_PulsTraceSet(trace, 1.5, 1, 0, 0, 0);  // no change: nothing written
    EV_PulsTraceSet(trace, 1.75, 1, 0, 1, 0);
    // Writes the rise at 2000 and the fall at 2001, so 2001 is now the last time. The three sets
    // that follow ask for 2000, 1900 and 2000 ms and are all recorded at 2001.
    EV_PulsTraceEnable(trace, 2.0);
    EV_PulsTraceSet(trace, 2.0, 0, 1, 0, 1);   // the same run as the enable
    EV_PulsTraceSet(trace, 1.9, 0, 0, 0, 1);   // a time before the last is written as the last
    EV_PulsTraceSet(trace, 2.0004, 0, 1, 0, 1);  // rounds to the same millisecond
    EV_PulsTraceClose(trace, 3.0);

    const Vcd vcd = readVcd("direct.vcd");
    EXPECT_TRUE(vcd.timesInOrder);
    // No 1500, since that call changed nothing, and 2001 only once although several calls wrote
    // there. The 3000 comes from the close, which stamps the end without a change.
    EXPECT_EQ(vcd.stamps, (std::vector<int64_t>{1000, 1250, 1750, 2000, 2001, 3000}));
    std::vector<std::string> changes;
    for (const Vcd::Change& change : vcd.changes) {
        changes.push_back(std::to_string(change.time) + " " + vcd.names.at(change.id) + "=" + change.value);
    }
    EXPECT_EQ(changes, (std::vector<std::string>{
                           "1000 address=x", "1000 data=x", "1000 address_clock=x", "1000 data_clock=x",
                           "1000 enable=0",
                           "1250 address=1", "1250 data=0", "1250 address_clock=0", "1250 data_clock=0",
                           "1750 address_clock=1",
                           "2000 enable=1",
                           "2001 enable=0", "2001 address=0", "2001 data=1", "2001 address_clock=0",
                           "2001 data_clock=1",
                           "2001 data=0",
                           "2001 data=1"}));
}

TEST_F(PlantTest, TraceWriterOpenFailure) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(EV_PulsTraceOpen("missing-folder/x.vcd", 0.0), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("missing-folder/x.vcd"), std::string::npos);
    EV_PulsTraceClose(nullptr, 0.0);  // allowed
}

}  // namespace
}  // namespace plant
