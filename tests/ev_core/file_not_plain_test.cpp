// Signal files that are not plain files: a FIFO (whose open would wait for
// its other end), a link to /dev/zero or /dev/null, a folder. Each is a file
// that cannot be opened, for every reader and writer: result 1, the
// destination untouched, nothing written through, and no wait.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "ev/EV_File.h"
#include "tests/ev_core/core_fixture.h"

namespace evcore {
namespace {

using NotPlainFileTest = CoreTest;

struct NotPlainKind {
    const char* name;
    std::function<void(const char*)> make;
};

const NotPlainKind kKinds[] = {
    {"a FIFO", [](const char* file) { mkfifo(file, 0600); }},
    {"a link to /dev/zero", [](const char* file) { symlink("/dev/zero", file); }},
    {"a link to /dev/null", [](const char* file) { symlink("/dev/null", file); }},
    {"a folder", [](const char* file) { MakeFolder(file); }},
};

// One access under test: the file it touches and the call, which returns
// the result (Motor_Read: 1 when it gave the null character).
struct Access {
    const char* name;
    const char* file;
    std::function<int(struct EV_File*)> call;
};

char letter;
char limit[9];

const Access kAccesses[] = {
    {"Read", "Safety.txt", [](struct EV_File* s) { return Read(s, "Safety.txt", &letter); }},
    {"ReadString", "Limit.txt", [](struct EV_File* s) { return ReadString(s, "Limit.txt", limit, 9); }},
    {"Write", "Safety.txt", [](struct EV_File* s) { return Write(s, "Safety.txt", 's'); }},
    {"WriteString", "Limit.txt", [](struct EV_File* s) { return WriteString(s, "Limit.txt", "yynnyynn"); }},
    {"Command_Read", "Command.txt", [](struct EV_File* s) { return Command_Read(s, &letter); }},
    {"Command_Write", "Command.txt", [](struct EV_File* s) { return Command_Write(s, 'u'); }},
    {"PermitCommand_Read", "PermitCommand.txt", [](struct EV_File* s) { return PermitCommand_Read(s, &letter); }},
    {"PermitTurnOpen_Write", "PermitTurnOpen.txt", [](struct EV_File* s) { return PermitTurnOpen_Write(s, 'o'); }},
    {"Motor_Read", "Motor.txt", [](struct EV_File* s) { return Motor_Read(s) == '\0' ? 1 : 0; }},
};

TEST_F(NotPlainFileTest, EveryAccessTreatsItAsAFileThatCannotBeOpened) {
    for (const NotPlainKind& kind : kKinds) {
        for (const Access& access : kAccesses) {
            SCOPED_TRACE(std::string(access.name) + " of " + kind.name);
            RemoveFile(access.file);
            rmdir(access.file);
            kind.make(access.file);
            letter = '#';
            memset(limit, '#', sizeof limit);
            struct EV_File slot;
            EV_File(&slot);
            alarm(10);  // a wait in the open ends the run here rather than hanging it
            EXPECT_EQ(access.call(&slot), 1);
            alarm(0);
            EXPECT_EQ(slot.stream, nullptr);
            EXPECT_EQ(letter, '#') << "the destination stays as it was";
            EXPECT_EQ(std::string(limit, sizeof limit), std::string(sizeof limit, '#'));
            struct stat status;
            ASSERT_EQ(lstat(access.file, &status), 0);
            EXPECT_FALSE(S_ISREG(status.st_mode)) << "no plain file put in its place";
            RemoveFile(access.file);
            rmdir(access.file);
        }
    }
    EXPECT_EQ(OpenStreams(), 0);
}

TEST_F(NotPlainFileTest, MissingStartFileReportDoesNotWaitOnAFifo) {
    mkfifo("Safety.txt", 0600);
    WriteFile("Limit.txt", "yynnyynn");
    testing::internal::CaptureStderr();
    alarm(10);
    EV_ReportMissingStartFiles();
    alarm(0);
    const std::string told = testing::internal::GetCapturedStderr();
    EXPECT_NE(told.find("Safety.txt is not a plain file in the working folder"), std::string::npos) << told;
    EXPECT_EQ(told.find("Limit.txt"), std::string::npos) << told;
}

}  // namespace
}  // namespace evcore
