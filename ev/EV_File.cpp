#include "ev/EV_File.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "kernel/Panel.h"

namespace {
const char kNoValue = 'N';
const char kEmptyFileByte = static_cast<char>(0xFF);  // the low byte of EOF
}  // namespace

void EV_File(struct EV_File* slot) { slot->stream = nullptr; }

static EV_FileWatch fileWatch = nullptr;

void EV_SetFileWatch(EV_FileWatch watch) { fileWatch = watch; }

static int told(EV_Access access, const char* fileName, const char* text, size_t length, int result) {
    if (fileWatch != nullptr) fileWatch(access, fileName, text, length, result);
    return result;
}

static bool isPlainFile(FILE* stream) {
#ifndef _WIN32
    struct stat status;
    return fstat(fileno(stream), &status) == 0 && S_ISREG(status.st_mode);
#else
    struct _stat status;
    return _fstat(_fileno(stream), &status) == 0 && (status.st_mode & _S_IFMT) == _S_IFREG;
#endif
}

// A signal file is a plain file; anything else is a file that cannot be
// opened. A FIFO would hold the open until its other end appears (every
// task standing still) and a device such as /dev/zero is no signal, so the
// name is looked at before the open; a folder is refused after it. (A name
// swapped for a FIFO in the microseconds between the look and the open is
// not caught: the signal files keep their plain fopen. The mail body and the
// diagnostics file, opened once each, use EV_OpenRegular, which has no such
// gap.)
static FILE* openSignalFile(const char* fileName, const char* mode) {
    struct stat status;
    if (stat(fileName, &status) == 0 && (status.st_mode & S_IFMT) != S_IFREG && (status.st_mode & S_IFMT) != S_IFDIR) {
        return nullptr;
    }
    FILE* stream = fopen(fileName, mode);
    if (stream != nullptr && !isPlainFile(stream)) {
        fclose(stream);
        return nullptr;
    }
    return stream;
}

#ifndef _WIN32
// O_NONBLOCK only for the open itself: a FIFO then opens (or fails) at once
// instead of waiting for a writer or reader, and is refused after the look
// at what was opened. A plain file is not touched by the flag; it is
// cleared again before any transfer.
FILE* EV_OpenRegular(const char* name, const char* mode) {
    int flags = O_RDONLY;
    if (mode[0] == 'w') flags = O_WRONLY | O_CREAT | O_TRUNC;
    if (mode[0] == 'a') flags = O_WRONLY | O_CREAT | O_APPEND;
    const int fd = open(name, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        if (errno == ENXIO) errno = EINVAL;  // a FIFO with no reader: no plain file either
        return nullptr;
    }
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE* stream = fdopen(fd, mode);
    if (stream == nullptr) close(fd);
    return stream;
}
#else
// Windows has no FIFO that a plain name in the working folder could open;
// a device name (NUL, CON) is still refused after the open.
FILE* EV_OpenRegular(const char* name, const char* mode) {
    FILE* stream = fopen(name, mode);
    if (stream == nullptr) return nullptr;
    if (!isPlainFile(stream)) {
        fclose(stream);
        errno = EINVAL;
        return nullptr;
    }
    return stream;
}
#endif

static int writeLetter(struct EV_File* slot, const char* fileName, char letter) {
    slot->stream = openSignalFile(fileName, "w");
    if (slot->stream == nullptr) return 1;
    const bool put = fputc(static_cast<unsigned char>(letter), slot->stream) != EOF;
    const bool closed = fclose(slot->stream) == 0;
    slot->stream = nullptr;
    return put && closed ? 0 : 1;
}

int Write(struct EV_File* slot, const char* fileName, char letter) {
    return told(EV_Access::Write, fileName, &letter, 1, writeLetter(slot, fileName, letter));
}

static int writeText(struct EV_File* slot, const char* fileName, const char* text) {
    slot->stream = openSignalFile(fileName, "w");
    if (slot->stream == nullptr) return 1;
    const bool put = fputs(text, slot->stream) != EOF;
    const bool closed = fclose(slot->stream) == 0;
    slot->stream = nullptr;
    return put && closed ? 0 : 1;
}

int WriteString(struct EV_File* slot, const char* fileName, const char* text) {
    return told(EV_Access::Write, fileName, text, strlen(text), writeText(slot, fileName, text));
}

static bool meansNoValue(char first) { return first == kEmptyFileByte || first == '\n' || first == kNoValue; }

int Read(struct EV_File* slot, const char* fileName, char* letter) {
    slot->stream = openSignalFile(fileName, "r");
    if (slot->stream == nullptr) return told(EV_Access::Read, fileName, "", 0, 1);
    const int got = fgetc(slot->stream);
    *letter = static_cast<char>(got);
    fclose(slot->stream);
    slot->stream = nullptr;
    return told(EV_Access::Read, fileName, letter, got == EOF ? 0 : 1, meansNoValue(*letter) ? 2 : 0);
}

int ReadString(struct EV_File* slot, const char* fileName, char* buffer, int size) {
    slot->stream = openSignalFile(fileName, "r");
    if (slot->stream == nullptr) return told(EV_Access::Read, fileName, "", 0, 1);
    const bool gotLine = fgets(buffer, size, slot->stream) != nullptr;
    fclose(slot->stream);
    slot->stream = nullptr;
    if (!gotLine) return told(EV_Access::Read, fileName, "", 0, 2);
    return told(EV_Access::Read, fileName, buffer, strlen(buffer), buffer[0] == '\n' || buffer[0] == kNoValue ? 2 : 0);
}

static int readNamed(struct EV_File* slot, const char* fileName, char* letter) {
    const int result = Read(slot, fileName, letter);
    if (result == 1) PrintF(1, "\nReading Error");
    return result;
}

static int writeNamed(struct EV_File* slot, const char* fileName, char letter) {
    const int result = Write(slot, fileName, letter);
    if (result == 1) PrintF(1, "\nWriting Error");
    return result;
}

int PermitCommand_Read(struct EV_File* slot, char* letter) { return readNamed(slot, "PermitCommand.txt", letter); }
int PermitCommand_Write(struct EV_File* slot, char letter) { return writeNamed(slot, "PermitCommand.txt", letter); }
int Command_Read(struct EV_File* slot, char* letter) { return readNamed(slot, "Command.txt", letter); }
int Command_Write(struct EV_File* slot, char letter) { return writeNamed(slot, "Command.txt", letter); }
int PermitTurnOpen_Read(struct EV_File* slot, char* letter) { return readNamed(slot, "PermitTurnOpen.txt", letter); }
int PermitTurnOpen_Write(struct EV_File* slot, char letter) { return writeNamed(slot, "PermitTurnOpen.txt", letter); }

void Motor_Write(struct EV_File* slot, char letter) { writeNamed(slot, "Motor.txt", letter); }

char Motor_Read(struct EV_File* slot) {
    char letter = '\0';
    return Read(slot, "Motor.txt", &letter) == 0 ? letter : '\0';
}

void Limit_Read(struct EV_File* slot, char* limit) {
    if (ReadString(slot, "Limit.txt", limit, 9) == 1) PrintF(1, "\nReading Error");
}

// Null when the file can be read; otherwise what is wrong with it, worded
// to follow its name.
static const char* startFileProblem(const char* fileName) {
    FILE* file = openSignalFile(fileName, "r");
    if (file != nullptr) {
        fclose(file);
        return nullptr;
    }
    struct stat status;
    return stat(fileName, &status) == 0 ? "is not a plain file in" : "is missing from";
}

void EV_ReportMissingStartFiles() {
    if (const char* problem = startFileProblem("Safety.txt")) {
        fprintf(stderr,
                "\nSafety.txt %s the working folder: the elevator will not move.\n"
                "Create it with the single letter r (running normally), no line end.\n",
                problem);
    }
    if (const char* problem = startFileProblem("Limit.txt")) {
        fprintf(stderr,
                "\nLimit.txt %s the working folder: the elevator will not move.\n"
                "Create it with the eight sensor letters, for example yynnyynn (basket at the\n"
                "1st floor, door closed), no line end.\n",
                problem);
    }
}
