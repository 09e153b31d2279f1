#include "ev/EV_Diagnostics.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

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

}  // namespace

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
    if (EV_DiagnosticsOpen(path.c_str()) != 0) {
        fprintf(stderr, "diagnostics = %s in elevator.conf: cannot append to it: %s\n", path.c_str(),
                errno == EINVAL ? "not a plain file" : strerror(errno));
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
