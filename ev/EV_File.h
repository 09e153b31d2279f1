// EV_File: the signal files through which the elevator tasks talk.
//
// The tasks never call one another; every signal is a tiny text file in the
// working directory: Safety.txt, Command.txt, PermitCommand.txt,
// PermitTurnOpen.txt and Motor.txt hold one letter ('N' = no value),
// Limit.txt the eight sensor letters. Every access opens the file by its
// plain name, transfers the content and closes the file before it returns,
// so a reader always sees the last complete write and the files may be
// looked at or edited from outside while the program runs.
//
// Results: readers 0 = a value, 1 = the file cannot be opened, 2 = no value
// (empty, a line end, 'N'); writers 0 = written, 1 = failed. Diagnostics go
// to channel 1, which shows nothing.
//
// A name that is not a plain file (a FIFO, a device such as /dev/zero, a
// folder) is a file that cannot be opened: the name is looked at before the
// open, so an access does not wait for a FIFO's other end or read a device.
#ifndef EV_EV_FILE_H
#define EV_EV_FILE_H

#include <cstddef>
#include <cstdio>

// The names of the six signal files, in the order the page and the tests
// list them.
inline constexpr const char* kSignalFileNames[] = {"Safety.txt",         "Command.txt", "PermitCommand.txt",
                                                   "PermitTurnOpen.txt", "Motor.txt",   "Limit.txt"};
inline constexpr int kSignalFileCount = sizeof kSignalFileNames / sizeof kSignalFileNames[0];

// The handle slot of one access: holds the stream from the opening of the
// file to its closing.
struct EV_File {
    FILE* stream;
};

// Makes the slot ready: no stream.
void EV_File(struct EV_File* slot);

// fopen for a plain file only: null (errno EINVAL) when `name` is anything
// else, without ever blocking in the open. `mode` is "r", "w" or "a" (with
// "b" if wanted); "w" and "a" create a missing file.
FILE* EV_OpenRegular(const char* name, const char* mode);

// Replaces the file's content with the one letter.
int Write(struct EV_File* slot, const char* fileName, char letter);
// Replaces the file's content with the text.
int WriteString(struct EV_File* slot, const char* fileName, const char* text);
// The file's first byte into *letter (an empty file gives 0xFF, the low byte of EOF).
int Read(struct EV_File* slot, const char* fileName, char* letter);
// The file's first line (fgets: at most size - 1 bytes, the line end kept)
// into `buffer`.
int ReadString(struct EV_File* slot, const char* fileName, char* buffer, int size);

// Read and Write on one signal file each; a file that cannot be opened or
// written also puts "Reading Error" or "Writing Error" on channel 1.
int PermitCommand_Read(struct EV_File* slot, char* letter);
int PermitCommand_Write(struct EV_File* slot, char letter);
int Command_Read(struct EV_File* slot, char* letter);
int Command_Write(struct EV_File* slot, char letter);
int PermitTurnOpen_Read(struct EV_File* slot, char* letter);
int PermitTurnOpen_Write(struct EV_File* slot, char letter);
void Motor_Write(struct EV_File* slot, char letter);
// The letter of Motor.txt, or '\0' when it cannot be read or holds no value.
char Motor_Read(struct EV_File* slot);
// Reads Limit.txt into a buffer with room for nine characters.
void Limit_Read(struct EV_File* slot, char* limit);

// Watching the signal files, for observers that record what the tasks did:
// after every access by Write, WriteString, Read or ReadString (and so by
// every named accessor), the file's name, the text and the result. A write
// gives the text it was asked to write, whatever the result; a read gives
// what it took from the file (empty when the file could not be opened or
// held nothing). `text` is not NUL-terminated: `length` bytes. Null (the
// default) watches nothing; the elevator modules know nothing of watchers.
enum class EV_Access { Read, Write };
using EV_FileWatch = void (*)(EV_Access access, const char* fileName, const char* text, size_t length, int result);
void EV_SetFileWatch(EV_FileWatch watch);

// Tells the operator once, on standard error, which of the two files that
// no task creates (Safety.txt, Limit.txt) is missing: without them the
// elevator silently never moves.
void EV_ReportMissingStartFiles();

#endif
