// The signal files: what every reader leaves and returns for each kind of
// content, what every writer leaves on disk, and that no access keeps a
// stream open.
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "ev/EV_File.h"
#include "tests/ev_core/core_fixture.h"

namespace evcore {
namespace {

using FileTest = CoreTest;

// No content in the tables holds this letter, so finding it after a call shows that the
// destination was not written.
const char kUntouched = '#';
// The end-of-file value -1 cut down to a char. The letter readers are expected to leave it for an
// empty file, while the writers must treat it as an ordinary letter.
const char kEndOfFileByte = static_cast<char>(0xFF);

// A one-letter reader under test: the file it reads, and the call.
struct LetterReader {
    const char* name;
    const char* file;
    std::function<int(struct EV_File*, char*)> read;
};

// Read takes the file name as an argument, so a lambda fixes it; the other readers already have
// the signature of the field.
const LetterReader kLetterReaders[] = {
    {"Read", "Safety.txt", [](struct EV_File* s, char* l) { return Read(s, "Safety.txt", l); }},
    {"Command_Read", "Command.txt", Command_Read},
    {"PermitCommand_Read", "PermitCommand.txt", PermitCommand_Read},
    {"PermitTurnOpen_Read", "PermitTurnOpen.txt", PermitTurnOpen_Read},
};

struct LetterCase {
    std::optional<std::string> content;  // nothing: the file is missing
    int result;
    char letter;       // what the destination holds afterwards
    char motorRead;    // what Motor_Read returns for the same content
};

// The first byte alone decides. A missing file gives 1 and leaves the destination; an empty file,
// a newline or 'N' gives 2 but is still stored; another letter gives 0. So "Nu" gives 2 with 'N',
// and "uNx\n" gives 0 with 'u'.
const LetterCase kLetterCases[] = {
    {std::nullopt, 1, kUntouched, '\0'},
    {"", 2, kEndOfFileByte, '\0'},
    {"\n", 2, '\n', '\0'},
    {"N", 2, 'N', '\0'},
    {"Nu", 2, 'N', '\0'},
    {"u", 0, 'u', 'u'},
    {"uNx\n", 0, 'u', 'u'},
    {"s", 0, 's', 's'},
};

TEST_F(FileTest, LetterReadersOverEveryKindOfContent) {
    for (const LetterReader& reader : kLetterReaders) {
        for (const LetterCase& c : kLetterCases) {
            SCOPED_TRACE(std::string(reader.name) + " of " + (c.content ? "\"" + *c.content + "\"" : "a missing file"));
            // Clears what the case before left, so that a case without content really meets a
            // missing file.
            RemoveFile(reader.file);
            if (c.content) WriteFile(reader.file, *c.content);
            struct EV_File slot;
            EV_File(&slot);
            char letter = kUntouched;
            EXPECT_EQ(reader.read(&slot, &letter), c.result);
            EXPECT_EQ(letter, c.letter);
            EXPECT_EQ(slot.stream, nullptr);
        }
    }
}

// Motor_Read has no separate result, so the null character has to stand for results 1 and 2 alike:
// missing, empty, newline and 'N' cannot be told apart by its caller.
TEST_F(FileTest, MotorReadGivesTheLetterOrTheNullCharacter) {
    for (const LetterCase& c : kLetterCases) {
        SCOPED_TRACE(c.content ? "\"" + *c.content + "\"" : "a missing file");
        RemoveFile("Motor.txt");
        if (c.content) WriteFile("Motor.txt", *c.content);
        struct EV_File slot;
        EV_File(&slot);
        EXPECT_EQ(Motor_Read(&slot), c.motorRead);
        EXPECT_EQ(slot.stream, nullptr);
    }
}

// ReadString and Limit_Read into a buffer that holds "ABCDEFGH" before the
// call: the positions the file does not reach keep their letters.
struct StringCase {
    std::optional<std::string> content;
    int size;
    int result;
    std::string buffer;  // all nine places afterwards
};

// The length is given so that the ninth place, the null character, belongs to the string; built
// from the literal alone it would hold eight letters.
const std::string kBefore("ABCDEFGH\0", 9);

// Reading stops after a newline, which is kept, or after size minus one letters, and a null
// character follows. "yyn" thus fills places 0 to 3 and leaves "EFGH" behind it. The result again
// depends on the first letter only: "Nyynnyyn" gives 2 though all of it is stored, while
// "yNnnyynn" gives 0. Unlike the letter readers, an empty file leaves the destination as it was.
const StringCase kStringCases[] = {
    {std::nullopt, 9, 1, kBefore},
    {"", 9, 2, kBefore},
    {"yynnyynn", 9, 0, std::string("yynnyynn\0", 9)},
    {"yynnyynn\n", 9, 0, std::string("yynnyynn\0", 9)},
    {"nnyynnyyXYZ", 9, 0, std::string("nnyynnyy\0", 9)},
    {"yyn", 9, 0, std::string("yyn\0EFGH\0", 9)},
    {"yy\nnnyy", 9, 0, std::string("yy\n\0EFGH\0", 9)},
    {"\nyynnyynn", 9, 2, std::string("\n\0CDEFGH\0", 9)},
    {"Nyynnyyn", 9, 2, std::string("Nyynnyyn\0", 9)},
    {"yNnnyynn", 9, 0, std::string("yNnnyynn\0", 9)},
    // Bounded by the size given: at most size minus one letters.
    {"yynnyynn", 4, 0, std::string("yyn\0EFGH\0", 9)},
};

TEST_F(FileTest, ReadStringAndLimitReadUpdateOnlyThePositionsPresent) {
    for (const StringCase& c : kStringCases) {
        SCOPED_TRACE((c.content ? "\"" + *c.content + "\"" : std::string("a missing file")) + " size " +
                     std::to_string(c.size));
        RemoveFile("Limit.txt");
        if (c.content) WriteFile("Limit.txt", *c.content);

        char buffer[9];
        // copy adds no terminator of its own; the ninth place comes from kBefore.
        kBefore.copy(buffer, 9);
        struct EV_File slot;
        EV_File(&slot);
        EXPECT_EQ(ReadString(&slot, "Limit.txt", buffer, c.size), c.result);
        // The explicit length makes the comparison go on past the first null character, where the
        // untouched letters are.
        EXPECT_EQ(std::string(buffer, 9), c.buffer);
        EXPECT_EQ(slot.stream, nullptr);

        // Limit_Read is given no size, so only the cases for the full nine places apply to it. The
        // buffer is filled again because ReadString has just changed it.
        if (c.size == 9) {
            kBefore.copy(buffer, 9);
            Limit_Read(&slot, buffer);
            EXPECT_EQ(std::string(buffer, 9), c.buffer) << "Limit_Read";
            EXPECT_EQ(slot.stream, nullptr);
        }
    }
}

// A one-letter writer under test: the file it writes and the call; the
// result is -1 for Motor_Write, which has none.
struct LetterWriter {
    const char* name;
    const char* file;
    std::function<int(struct EV_File*, char)> write;
};

const LetterWriter kLetterWriters[] = {
    {"Write", "Safety.txt", [](struct EV_File* s, char l) { return Write(s, "Safety.txt", l); }},
    {"Command_Write", "Command.txt", Command_Write},
    {"PermitCommand_Write", "PermitCommand.txt", PermitCommand_Write},
    {"PermitTurnOpen_Write", "PermitTurnOpen.txt", PermitTurnOpen_Write},
    {"Motor_Write", "Motor.txt", [](struct EV_File* s, char l) { Motor_Write(s, l); return -1; }},
};

// Each write starts from known content, so a writer that appended, kept the tail of a longer file
// or added a newline would fail the comparison of the whole file.
TEST_F(FileTest, WritersLeaveExactlyTheOneLetter) {
    struct Case {
        std::optional<std::string> before;
        char letter;
    };
    const Case cases[] = {
        {std::nullopt, 'u'},              // created
        {"yynnyynn\nmore", 'N'},          // truncated
        {"c", 'c'},                       // same letter again
        {"x", kEndOfFileByte},            // any byte goes unchanged
        {"", '\n'},
    };
    for (const LetterWriter& writer : kLetterWriters) {
        for (const Case& c : cases) {
            // The letter is traced as a number because a newline or the byte 0xFF would not show;
            // going through unsigned char makes the latter 255, not -1 where char is signed.
            SCOPED_TRACE(std::string(writer.name) + " of letter " + std::to_string(static_cast<unsigned char>(c.letter)));
            RemoveFile(writer.file);
            if (c.before) WriteFile(writer.file, *c.before);
            struct EV_File slot;
            EV_File(&slot);
            const int result = writer.write(&slot, c.letter);
            if (result != -1) {
                EXPECT_EQ(result, 0);
            }
            EXPECT_EQ(ReadFileIfAny(writer.file), std::string(1, c.letter));
            EXPECT_EQ(slot.stream, nullptr);
        }
    }
}

TEST_F(FileTest, WritersReportAFileThatCannotBeOpened) {
    for (const LetterWriter& writer : kLetterWriters) {
        SCOPED_TRACE(writer.name);
        // A plain file left under this name would keep the folder from being made.
        RemoveFile(writer.file);
        MakeFolder(writer.file);  // a folder of that name cannot be opened for writing
        struct EV_File slot;
        EV_File(&slot);
        const int result = writer.write(&slot, 'u');
        // For Motor_Write, which returns nothing, the check of the stream below is the only one
        // that applies.
        if (result != -1) {
            EXPECT_EQ(result, 1);
        }
        EXPECT_EQ(slot.stream, nullptr);
        rmdir(writer.file);
    }
}

// Covers a shorter text over a longer file, which must leave no tail, and an empty text, which
// must still create the file and count as success.
TEST_F(FileTest, WriteStringWritesTheTextAloneAndReportsFailure) {
    struct EV_File slot;
    EV_File(&slot);
    WriteFile("Limit.txt", "yynnyynn\nlonger than before");
    EXPECT_EQ(WriteString(&slot, "Limit.txt", "nnyynnyy"), 0);
    EXPECT_EQ(ReadFileIfAny("Limit.txt"), "nnyynnyy");
    EXPECT_EQ(WriteString(&slot, "Fresh.txt", ""), 0);
    EXPECT_EQ(ReadFileIfAny("Fresh.txt"), "");
    EXPECT_EQ(slot.stream, nullptr);

    MakeFolder("Folder.txt");
    EXPECT_EQ(WriteString(&slot, "Folder.txt", "yynnyynn"), 1);
    EXPECT_EQ(slot.stream, nullptr);
}

// Two counts back each other up: OpenStreams knows the streams that came from fopen, while the
// descriptor count also notices a file opened in another way. Running three rounds on one slot
// shows that each call leaves it ready for the next.
TEST_F(FileTest, EveryAccessOpensAndClosesItsFileWithinTheCall) {
    WriteFile("Safety.txt", "r");
    WriteFile("Limit.txt", "yynnyynn");
    struct EV_File slot;
    EV_File(&slot);
    EXPECT_EQ(slot.stream, nullptr);
    char letter = 0;
    char buffer[9] = {};
    const int before = OpenDescriptors();
    for (int round = 0; round < 3; ++round) {
        Read(&slot, "Safety.txt", &letter);
        // A failed open has to leave nothing behind either, so one missing file is part of each
        // round.
        Read(&slot, "Missing.txt", &letter);
        ReadString(&slot, "Limit.txt", buffer, 9);
        Limit_Read(&slot, buffer);
        Write(&slot, "Command.txt", 'u');
        WriteString(&slot, "Other.txt", "text");
        Command_Read(&slot, &letter);
        Command_Write(&slot, 'N');
        PermitCommand_Write(&slot, 'c');
        PermitCommand_Read(&slot, &letter);
        PermitTurnOpen_Write(&slot, 'N');
        PermitTurnOpen_Read(&slot, &letter);
        Motor_Write(&slot, 's');
        Motor_Read(&slot);
        EXPECT_EQ(OpenStreams(), 0);
    }
    EXPECT_EQ(OpenDescriptors(), before);
    // And the names are the plain names in the working folder.
    const std::vector<FileAccess> accesses = TakeFileAccesses();
    // With no accesses recorded the loop below would pass without checking a single name.
    ASSERT_FALSE(accesses.empty());
    for (const FileAccess& access : accesses) EXPECT_EQ(access.name.find('/'), std::string::npos) << access.name;
}

}  // namespace
}  // namespace evcore
