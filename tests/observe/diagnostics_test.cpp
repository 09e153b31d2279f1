// The diagnostics file: one line per event with the wall-clock time and the
// kernel time, every channel 1 text, appended and flushed at once; a file
// that cannot be used is refused at start without waiting.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "observe/EV_Diagnostics.h"
#include "config/EV_Settings.h"
#include "kernel/Panel.h"
#include "kernel/Timer.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

// Every name in the working folder with its content (a link as its target).
std::string listing() {
    std::set<std::string> lines;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        const std::string name = entry.path().filename().string();
        if (entry.is_symlink()) {
            lines.insert(name + " -> " + std::filesystem::read_symlink(entry.path()).string());
        } else if (entry.is_regular_file()) {
            lines.insert(name + ": " + ReadFileOrEmpty(name));
        } else {
            lines.insert(name + "/");
        }
    }
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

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
    WriteFile("diag.log", "from an earlier run\n");
    ASSERT_EQ(0, EV_DiagnosticsOpen("diag.log"));
    zekuClock = 123.4567;
    const time_t before = time(nullptr);
    EV_Diagnose("snapshot lost: %s", "server away");
    const time_t after = time(nullptr);

    const std::string content = ReadFileOrEmpty("diag.log");  // the file is still open
    const std::string head = "from an earlier run\n";
    ASSERT_EQ(0u, content.find(head)) << content;
    const std::string line = content.substr(head.size());
    // '#' stands for a digit.
    const std::string shape = "####-##-## ##:##:##.###  kernel 123.457  snapshot lost: server away\n";
    ASSERT_EQ(shape.size(), line.size()) << line;
    for (size_t i = 0; i < shape.size(); ++i) {
        ASSERT_TRUE(shape[i] == '#' ? isdigit(static_cast<unsigned char>(line[i])) != 0 : shape[i] == line[i])
            << line << " at " << i;
    }
    struct tm local = {};
    ASSERT_NE(nullptr, strptime(line.substr(0, 19).c_str(), "%Y-%m-%d %H:%M:%S", &local));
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
        PrintF(1, "a\ttab\rand\nbreak\n");
        EXPECT_EQ("Hello EV        menu", out.text()) << "the screen shows what it showed before";
    }
    std::vector<std::string> texts;
    const std::string content = ReadFileOrEmpty("diag.log");
    size_t start = 0;
    for (size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = content.substr(start, end - start);
        const size_t text = line.find("  ", line.find("kernel "));
        ASSERT_NE(std::string::npos, text) << line;
        texts.push_back(line.substr(text + 2));
    }
    EXPECT_EQ(content.size(), start) << "the file ends with a whole line";
    EXPECT_EQ((std::vector<std::string>{"Reading Error", "STOP", "Writing Error", "a tab and break"}), texts);
}

TEST_F(DiagnosticsTest, WithoutTheSettingNothingIsWritten) {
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
    const ChildResult child = runInChild([] { exit(EV_DiagnosticsStart()); });
    ASSERT_TRUE(child.exited) << "it must not hang on a FIFO";
    EXPECT_EQ(1, child.status);
    EXPECT_EQ(GetParam().message, child.err);
}

INSTANTIATE_TEST_SUITE_P(Files, DiagnosticsRefusedTest, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return caseName(info.param.name); });

// The program's own files are refused as the diagnostics file, by whatever
// name they are reached: the lines would land in the settings, a signal or
// the alert mail. Refused without a line written, and without leaving behind
// a file that the open made.
struct OwnFileCase {
    const char* name;
    std::function<void()> make;
    const char* path;
    const char* own;  // the own file it is, as the message names it
};

const OwnFileCase kOwnFiles[] = {
    {"settings file", [] {}, "elevator.conf", "elevator.conf"},
    {"mail body", [] {}, "EV_Mail.txt", "EV_Mail.txt"},
    {"signal file through the working folder", [] {}, "./Limit.txt", "Limit.txt"},
    {"signal file through another folder", [] { mkdir("sub", 0700); }, "sub/../PermitCommand.txt",
     "PermitCommand.txt"},
    {"link to a signal file", [] { symlink("Safety.txt", "diag.log"); }, "diag.log", "Safety.txt"},
    {"second name of a signal file", [] { link("Motor.txt", "motor.log"); }, "motor.log", "Motor.txt"},
    {"signal file not made yet", [] { unlink("Command.txt"); }, "Command.txt", "Command.txt"},
    {"link to a missing mail body", [] { unlink("EV_Mail.txt"); symlink("EV_Mail.txt", "mail.log"); }, "mail.log",
     "EV_Mail.txt"},
    {"pulse trace", [] { WriteFile("pulse.vcd", "$date\n"); }, "pulse.vcd", "pulse.vcd"},
};

class DiagnosticsOwnFileTest : public DiagnosticsTest, public ::testing::WithParamInterface<OwnFileCase> {};

TEST_P(DiagnosticsOwnFileTest, IsRefusedAndLeftAsItWas) {
    const char* const own[] = {"elevator.conf", "Safety.txt", "Limit.txt", "Command.txt", "PermitCommand.txt",
                               "PermitTurnOpen.txt", "Motor.txt", "EV_Mail.txt"};
    for (const char* name : own) WriteFile(name, std::string("content of ") + name);
    GetParam().make();
    const std::string before = listing();

    struct EV_Settings settings;
    settings.diagnostics = GetParam().path;
    settings.pulseTrace = "pulse.vcd";
    EV_SetSettings(settings);
    CaptureOutput err(2);
    EXPECT_EQ(1, EV_DiagnosticsStart());
    EXPECT_EQ(std::string("diagnostics = ") + GetParam().path + " in elevator.conf: cannot append to it: it is " +
                  GetParam().own + ", which the program itself uses\n",
              err.text());
    PrintF(1, "\nReading Error");  // no file takes it after the refusal
    EXPECT_EQ(before, listing()) << "every file as it was, none made";
}

INSTANTIATE_TEST_SUITE_P(Files, DiagnosticsOwnFileTest, ::testing::ValuesIn(kOwnFiles),
                         [](const ::testing::TestParamInfo<OwnFileCase>& info) { return caseName(info.param.name); });

// A file beside them, even one named like them, is taken.
TEST_F(DiagnosticsTest, AFileBesideTheOwnFilesIsTaken) {
    WriteFile("Limit.txt", "yynnyynn");
    struct EV_Settings settings;
    settings.diagnostics = "Limit.txt.log";
    EV_SetSettings(settings);
    ASSERT_EQ(0, EV_DiagnosticsStart());
    PrintF(1, "STOP");
    EV_DiagnosticsClose();
    EXPECT_EQ("yynnyynn", ReadFileOrEmpty("Limit.txt"));
    EXPECT_NE(std::string::npos, ReadFileOrEmpty("Limit.txt.log").find("STOP\n"));
}

}  // namespace
