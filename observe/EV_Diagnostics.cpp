#include "observe/EV_Diagnostics.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>
#ifdef _WIN32
#include <cctype>
#include <cstdlib>
#endif

#include "ev/EV_File.h"
#include "config/EV_Settings.h"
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
    std::vector<std::string> names = {kSettingsFileName};
    names.insert(names.end(), std::begin(kSignalFileNames), std::end(kSignalFileNames));
    names.push_back("EV_Mail.txt");
    if (!EV_GetSettings().pulseTrace.empty()) names.push_back(EV_GetSettings().pulseTrace);
    return names;
}

#ifndef _WIN32
// Compared as files, not as names: ./Limit.txt, a link to it or a path
// through another folder is the same file. False when either is missing.
bool sameFile(const char* a, const char* b) {
    struct stat first;
    struct stat second;
    return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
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

bool sameFile(const char* a, const char* b) { return fullPath(a) == fullPath(b); }
#endif

// An own file, and whether it was there before the setting's file was
// opened: one that the open has just made is removed again when the file is
// refused.
struct OwnFile {
    std::string name;
    bool existed;
};

std::vector<OwnFile> lookAtOwnFiles(const std::string& otherOwn) {
    std::vector<std::string> names = ownFiles();
    if (!otherOwn.empty()) names.push_back(otherOwn);
    std::vector<OwnFile> files;
    for (const std::string& name : names) {
        struct stat status;
        files.push_back({name, stat(name.c_str(), &status) == 0});
    }
    return files;
}

// Null: `path` reaches none of them.
const OwnFile* ownFileReachedBy(const char* path, const std::vector<OwnFile>& owns) {
    for (const OwnFile& own : owns) {
        if (sameFile(path, own.name.c_str())) return &own;
    }
    return nullptr;
}

}  // namespace

int EV_StartSettingFile(const char* path, const EV_SettingFile& file) {
    const std::vector<OwnFile> owns = lookAtOwnFiles(file.otherOwn);
    const OwnFile* own = file.openTruncates ? ownFileReachedBy(path, owns) : nullptr;
    if (own == nullptr) {
        if (file.open(path) != 0) {
            fprintf(stderr, "%s = %s in %s: cannot %s it: %s\n", file.setting, path, kSettingsFileName, file.cannot,
                    errno == EINVAL ? "not a plain file" : strerror(errno));
            return 1;
        }
        // Looked at after the open too, so that what is compared is the file
        // that is written: the open may have made a missing own file.
        own = ownFileReachedBy(path, owns);
        if (own == nullptr) return 0;
        file.close();
        if (!own->existed) remove(own->name.c_str());
    }
    fprintf(stderr, "%s = %s in %s: cannot %s it: it is %s, which the program itself uses\n", file.setting, path,
            kSettingsFileName, file.cannot, own->name.c_str());
    return 1;
}

int EV_DiagnosticsOpen(const char* path) {
    EV_DiagnosticsClose();
    gFile = EV_OpenRegular(path, "a");
    if (gFile == nullptr) return 1;
    PrintF_SetHiddenSink(fromChannelOne);
    return 0;
}

// Appending harms no file, so an own file that cannot be opened for
// appending is told as such, not looked at before the open.
int EV_DiagnosticsStart() {
    const EV_Settings& settings = EV_GetSettings();
    if (settings.diagnostics.empty()) return 0;
    return EV_StartSettingFile(settings.diagnostics.c_str(), {"diagnostics", "append to", false, settings.trace,
                                                              EV_DiagnosticsOpen, EV_DiagnosticsClose});
}

void EV_DiagnosticsClose() {
    PrintF_SetHiddenSink(nullptr);
    if (gFile != nullptr) fclose(gFile);
    gFile = nullptr;
}

std::string EV_LocalTimeText(std::chrono::system_clock::time_point when) {
    const time_t seconds = std::chrono::system_clock::to_time_t(when);
    const long milliseconds = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000);
    char wall[32] = "";
    if (const struct tm* local = localtime(&seconds)) strftime(wall, sizeof wall, "%Y-%m-%d %H:%M:%S", local);
    char withMilliseconds[48];
    snprintf(withMilliseconds, sizeof withMilliseconds, "%s.%03ld", wall, milliseconds);
    return withMilliseconds;
}

void EV_Diagnose(const char* format, ...) {
    if (gFile == nullptr) return;
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);

    fprintf(gFile, "%s  kernel %.3f  %s\n", EV_LocalTimeText(std::chrono::system_clock::now()).c_str(), getClock(),
            oneLine(text).c_str());
    fflush(gFile);
}
