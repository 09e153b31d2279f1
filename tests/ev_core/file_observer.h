// Sees every signal-file access the elevator modules make.
//
// The test program is linked with fopen and fclose wrapped (see
// CMakeLists.txt), so each open and close made through EV_File passes
// through here first. That lets a test say exactly which files a step read
// and wrote, in which order and with which content, including a letter
// written twice in a row, and whether a stream was left open. The tests' own
// file work goes through POSIX calls (core_fixture.h) and is not seen.
#ifndef TESTS_EV_CORE_FILE_OBSERVER_H
#define TESTS_EV_CORE_FILE_OBSERVER_H

#include <string>
#include <vector>

namespace evcore {

struct FileAccess {
    std::string name;
    char mode;            // 'r' or 'w', the first letter of the fopen mode
    bool opened;          // false when fopen failed
    std::string written;  // writes only: the file's whole content after the close
};

// Starts recording afresh; accesses made before are forgotten.
void ObserveFiles();
void StopObservingFiles();
// The accesses recorded since the last call (or since ObserveFiles).
std::vector<FileAccess> TakeFileAccesses();
// Streams opened through fopen and not yet closed, whether recording or not.
int OpenStreams();

// The letters written to one file, in order, among some accesses.
std::string LettersWritten(const std::vector<FileAccess>& accesses, const std::string& name);

}  // namespace evcore

#endif
