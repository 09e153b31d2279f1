#include "ev/EV_Diagnostics.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <sys/stat.h>
#ifdef _WIN32
#include <cctype>
#include <cstdlib>
#endif

#include "ev/EV_File.h"
#include "ev/EV_Settings.h"
#include "kernel/Panel.h"
#include "kernel/Timer.h"

namespace {

FILE* gFile = nullptr;

// Channel 1 texts carry their own line breaks ("\nReading Error").
void fromChannelOne(const char* text) { EV_Diagnose("%s", text); }

std::string oneLine(const char* text) {
    std::string line(text);
    const size_t first = line.find_first_not_of("\r\n");
    const size_t last = line.find_last_not_of("\r\n");
    line = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
    for (char& c : line) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) c = ' ';
    }
    return line;
}

// The files that the program itself reads or writes as a whole, in the
// working folder: lines appended to one of them would corrupt it (the next
// start refuses the settings, a task misreads a signal, the alert mail
// carries the log). The mail's body is log/EV_Mail.cpp's.
std::vector<std::string> ownFiles() {
    std::vector<std::string> names = {kSettingsFileName, "Safety.txt",         "Limit.txt", "Command.txt",
                                      "PermitCommand.txt", "PermitTurnOpen.txt", "Motor.txt", "EV_Mail.txt"};
    if (!EV_GetSettings().pulseTrace.empty()) names.push_back(EV_GetSettings().pulseTrace);
    return names;
}

// An own file, and whether it was there before the diagnostics file was
// opened: one that the open has just made (through a link to a missing
// EV_Mail.txt, say) is removed again when the file is refused.
struct Existing {
    std::string name;
    bool existed;
};

std::vector<Existing> lookAtOwnFiles() {
    std::vector<Existing> files;
    std::vector<std::string> names = ownFiles();
    if (!EV_GetSettings().trace.empty()) names.push_back(EV_GetSettings().trace);
    for (const std::string& name : names) {
        struct stat status;
        files.push_back({name, stat(name.c_str(), &status) == 0});
    }
    return files;
}

#ifndef _WIN32
// Compared as files, not as names: ./Limit.txt, a link to it or a path
// through another folder is the same file. Looked at after the open, so that
// what is compared is the file the lines would go to. Null: none of them.
const Existing* ownFileOpened(FILE* opened, const std::vector<Existing>& before) {
    struct stat file;
    if (fstat(fileno(opened), &file) != 0) return nullptr;
    for (const Existing& own : before) {
        struct stat status;
        if (stat(own.name.c_str(), &status) == 0 && status.st_dev == file.st_dev && status.st_ino == file.st_ino) {
            return &own;
        }
    }
    return nullptr;
}
#else
// Windows: the full paths compared without regard to case (links are rare
// there and need rights to make).
std::string fullPath(const std::string& name) {
    char full[_MAX_PATH];
    if (_fullpath(full, name.c_str(), sizeof full) == nullptr) return name;
    std::string path(full);
    for (char& c : path) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return path;
}

const Existing* ownFileOpened(FILE*, const std::vector<Existing>& before) {
    const std::string diagnostics = fullPath(EV_GetSettings().diagnostics);
    for (const Existing& own : before) {
        if (fullPath(own.name) == diagnostics) return &own;
    }
    return nullptr;
}
#endif

#ifndef _WIN32
bool sameFile(const char* a, const char* b) {
    struct stat first;
    struct stat second;
    return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}
#else
bool sameFile(const char* a, const char* b) { return fullPath(a) == fullPath(b); }
#endif

}  // namespace

std::string EV_OwnFileReachedBy(const char* path) {
    std::vector<std::string> owns = ownFiles();
    if (!EV_GetSettings().diagnostics.empty()) owns.push_back(EV_GetSettings().diagnostics);
    for (const std::string& own : owns) {
        if (sameFile(path, own.c_str())) return own;
    }
    return std::string();
}

int EV_DiagnosticsOpen(const char* path) {
    EV_DiagnosticsClose();
    gFile = EV_OpenRegular(path, "a");
    if (gFile == nullptr) return 1;
    PrintF_SetHiddenSink(fromChannelOne);
    return 0;
}

int EV_DiagnosticsStart() {
    const std::string& path = EV_GetSettings().diagnostics;
    if (path.empty()) return 0;
    const std::vector<Existing> before = lookAtOwnFiles();
    if (EV_DiagnosticsOpen(path.c_str()) != 0) {
        fprintf(stderr, "diagnostics = %s in %s: cannot append to it: %s\n", path.c_str(), kSettingsFileName,
                errno == EINVAL ? "not a plain file" : strerror(errno));
        return 1;
    }
    if (const Existing* own = ownFileOpened(gFile, before)) {
        EV_DiagnosticsClose();
        if (!own->existed) remove(own->name.c_str());
        fprintf(stderr, "diagnostics = %s in %s: cannot append to it: it is %s, which the program itself uses\n",
                path.c_str(), kSettingsFileName, own->name.c_str());
        return 1;
    }
    return 0;
}

void EV_DiagnosticsClose() {
    PrintF_SetHiddenSink(nullptr);
    if (gFile != nullptr) fclose(gFile);
    gFile = nullptr;
}

void EV_Diagnose(const char* format, ...) {
    if (gFile == nullptr) return;
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);

    const auto now = std::chrono::system_clock::now();
    const time_t seconds = std::chrono::system_clock::to_time_t(now);
    const long milliseconds = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    char wall[32] = "";
    if (const struct tm* local = localtime(&seconds)) strftime(wall, sizeof wall, "%Y-%m-%d %H:%M:%S", local);
    fprintf(gFile, "%s.%03ld  kernel %.3f  %s\n", wall, milliseconds, getClock(), oneLine(text).c_str());
    fflush(gFile);
}
