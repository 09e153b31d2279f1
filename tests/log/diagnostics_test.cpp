// The diagnostics file: one line per event with the wall-clock time and the
// kernel time, every channel 1 text, appended and flushed at once; a file
// that cannot be used is refused at start without waiting.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <functional>

#include "ev/EV_Diagnostics.h"
#include "ev/EV_Settings.h"
#include "kernel/Panel.h"
#include "kernel/Timer.h"
#include "log_support.h"

namespace {

// The diagnostics file, the settings and zekuClock outlive a test object, so TearDown puts them
// back before the next test. It runs before folder_ is destroyed, so the file is closed while its
// folder object still exists.
class DiagnosticsTest : public ::testing::Test {
protected:
    void TearDown() override {
        EV_DiagnosticsClose();
        EV_SetSettings(EV_Settings());
        zekuClock = 0;
    }
    ScratchFolder folder_{"diagnostics"};
};

TEST_F(DiagnosticsTest, OneLineWithWallClockAndKernelTimeFlushedAtOnce) {
    writeFile("diag.log", "from an earlier run\n");
    ASSERT_EQ(0, EV_DiagnosticsOpen("diag.log"));
    // Four decimals show that the kernel time is rounded and not cut: 123.4567 must appear as
    // 123.457, where cutting would give 123.456.
    zekuClock = 123.4567;
    const time_t before = time(nullptr);
    EV_Diagnose("snapshot lost: %s", "server away");
    const time_t after = time(nullptr);

    const std::string content = readFile("diag.log");  // the file is still open
    const std::string head = "from an earlier run\n";
    ASSERT_EQ(0u, content.find(head)) << content;
    const std::string line = content.substr(head.size());
    // '#' stands for a digit.
    const std::string shape = "####-##-## ##:##:##.###  kernel 123.457  snapshot lost: server away\n";
    // Equal lengths keep line[i] in range in the loop below and, as the shape ends in a newline,
    // leave no room for a second line.
    ASSERT_EQ(shape.size(), line.size()) << line;
    for (size_t i = 0; i < shape.size(); ++i) {
        ASSERT_TRUE(shape[i] == '#' ? isdigit(static_cast<unsigned char>(line[i])) != 0 : shape[i] == line[i])
            << line << " at " << i;
    }
    struct tm local = {};
    // The first 19 characters are the date and time down to the second. The milliseconds are left
    // out because time() gives whole seconds.
    ASSERT_NE(nullptr, strptime(line.substr(0, 19).c_str(), "%Y-%m-%d %H:%M:%S", &local));
    // strptime does not fill in daylight saving; -1 makes mktime work it out. The 0 from the
    // initializer would put the stamp an hour off in summer.
    local.tm_isdst = -1;
    const time_t stamped = mktime(&local);
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
}

TEST_F(DiagnosticsTest, EveryChannelOneTextIsALineAndNothingElse) {
    ASSERT_EQ(0, EV_DiagnosticsOpen("diag.log"));
    {
        CaptureOutput out(1);
        PrintF(1, "\nReading Error");
        PrintF(0, "Hello EV        ");
        PrintF(1, "STOP");
        PrintF(2, "menu");
        PrintF(1, "\nWriting Error");
        // Control characters inside a text must not split its line: tab, return and newline come
        // back as spaces, and the closing newline adds no empty entry.
        PrintF(1, "a\ttab\rand\nbreak\n");
        EXPECT_EQ("Hello EV        menu", out.text()) << "the screen shows what it showed before";
    }
    std::vector<std::string> texts;
    const std::string content = readFile("diag.log");
    size_t start = 0;
    for (size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = content.substr(start, end - start);
        // Two spaces also stand before "kernel", so the search for the gap before the text starts
        // at that word.
        const size_t text = line.find("  ", line.find("kernel "));
        ASSERT_NE(std::string::npos, text) << line;
        texts.push_back(line.substr(text + 2));
    }
    EXPECT_EQ(content.size(), start) << "the file ends with a whole line";
    EXPECT_EQ((std::vector<std::string>{"Reading Error", "STOP", "Writing Error", "a tab and break"}), texts);
}

TEST_F(DiagnosticsTest, WithoutTheSettingNothingIsWritten) {
    // With default settings the start still succeeds, and the texts that follow reach neither the
    // screen nor a file.
    ASSERT_EQ(0, EV_DiagnosticsStart());
    CaptureOutput out(1);
    PrintF(1, "\nReading Error");
    EV_Diagnose("mail sent");
    EXPECT_EQ("", out.text());
    EXPECT_EQ(0, system("test -z \"$(ls -A)\"")) << "no file made";
}

// A name that is no plain file, or a folder that does not exist: refused
// at start with the setting named, and never waited for.
struct RefusedCase {
    const char* name;
    std::function<void()> make;
    const char* path;
    const char* message;
};

// Opening a FIFO for writing can block until a reader comes, and /dev/zero would accept every
// write, so both must be refused by file type. The missing folder gets the system's own error text
// instead.
const RefusedCase kRefused[] = {
    {"FIFO", [] { mkfifo("fifo", 0600); }, "fifo",
     "diagnostics = fifo in elevator.conf: cannot append to it: not a plain file\n"},
    {"device", [] {}, "/dev/zero", "diagnostics = /dev/zero in elevator.conf: cannot append to it: not a plain file\n"},
    {"folder missing", [] {}, "no/such/folder.log",
     "diagnostics = no/such/folder.log in elevator.conf: cannot append to it: No such file or directory\n"},
};

class DiagnosticsRefusedTest : public DiagnosticsTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(DiagnosticsRefusedTest, UnusableFileIsRefusedAtStart) {
    GetParam().make();
    struct EV_Settings settings;
    settings.diagnostics = GetParam().path;
    EV_SetSettings(settings);
    // The child's exit status carries the result of the start, and a start that exits by itself
    // does not end the test program.
    const ChildResult child = runInChild([] { exit(EV_DiagnosticsStart()); });
    ASSERT_TRUE(child.exited) << "it must not hang on a FIFO";
    EXPECT_EQ(1, child.status);
    EXPECT_EQ(GetParam().message, child.err);
}

INSTANTIATE_TEST_SUITE_P(Files, DiagnosticsRefusedTest, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return caseName(info.param.name); });

}  // namespace
