/*
 * Writes the levels of five pulse lines as a value change dump (VCD) text, in millisecond ticks of
 * the kernel clock. EV_PulsTraceWatch stores a path and registers hooks: the begin hook opens a
 * recording, the set and enable hooks add changes to it, and closing stamps the end time. The
 * hooks share one current recording, null while none is open.
 */
#include "observe/EV_PulsTrace.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/EV_Settings.h"
#include "ev/EV_Puls.h"
#include "kernel/Timer.h"

namespace {

// The enable stays last before the count, so loops up to kEnable cover just the four lines that
// EV_PulsTraceSet receives. kIds, kNames and the array built there follow this order.
enum Wire { kAddress, kData, kAddressClock, kDataClock, kEnable, kWires };

const char* const kIds[kWires] = {"!", "\"", "#", "$", "%"};
const char* const kNames[kWires] = {"address", "data", "address_clock", "data_clock", "enable"};

constexpr double kTicksPerSecond = 1.0e3;  // $timescale 1 ms
// Differs from both 0 and 1, so the first EV_PulsTraceSet writes all four lines.
constexpr int kUnknown = -1;               // a level not set yet ('x')

}  // namespace

struct EV_PulsTrace {
    FILE* file;
    int64_t writtenTime;  // the last time stamp in the file
    int levels[kWires];
};

namespace {

// Rounds to the nearest tick: 1.0006 s becomes 1001, not 1000.
int64_t ticks(double clock) { return static_cast<int64_t>(std::llround(clock * kTicksPerSecond)); }

// Starts the time block of `time`, unless the file is already in it; a time
// before the last one is written as the last, so the file stays ordered.
void stamp(struct EV_PulsTrace* trace, int64_t time) {
    // An equal time returns too, so changes of one tick share a single stamp.
    if (time <= trace->writtenTime) return;
    fprintf(trace->file, "#%" PRId64 "\n", time);
    trace->writtenTime = time;
}

void change(struct EV_PulsTrace* trace, int wire, int level) {
    trace->levels[wire] = level;
    fprintf(trace->file, "%d%s\n", level, kIds[wire]);
}

}  // namespace

struct EV_PulsTrace* EV_PulsTraceOpen(const char* path, double clock) {
    FILE* file = fopen(path, "w");
    if (file == nullptr) {
        fprintf(stderr, "\nThe pulse trace file %s cannot be opened (%s); the pulse output runs without a trace.\n",
                path, strerror(errno));
        return nullptr;
    }
    struct EV_PulsTrace* trace = static_cast<struct EV_PulsTrace*>(calloc(1, sizeof(struct EV_PulsTrace)));
    if (trace == nullptr) {
        fclose(file);
        fprintf(stderr, "\nNo memory for the pulse trace; the pulse output runs without a trace.\n");
        return nullptr;
    }
    trace->file = file;
    fprintf(file,
            "$comment\n"
            "  Pulse output of the elevator: each frame sends the address 0111, then the\n"
            "  4-bit motor code, first bit first. Each bit is set with its clock low and\n"
            "  clocked one run later; the enable ends the frame. Kernel time.\n"
            "$end\n"
            "$version elevator pulse trace $end\n"
            "$timescale 1 ms $end\n"
            "$scope module pulse $end\n");
    for (int wire = 0; wire < kWires; ++wire) fprintf(file, "$var wire 1 %s %s $end\n", kIds[wire], kNames[wire]);
    fprintf(file, "$upscope $end\n$enddefinitions $end\n");

    // The four lines hold no known level until the first frame sets them;
    // the enable is a pulse and rests at 0.
    const int64_t start = ticks(clock);
    // Written directly because stamp() would skip a start at tick 0: calloc leaves writtenTime at
    // 0.
    fprintf(file, "#%" PRId64 "\n$dumpvars\n", start);
    trace->writtenTime = start;
    for (int wire = 0; wire < kEnable; ++wire) {
        trace->levels[wire] = kUnknown;
        fprintf(file, "x%s\n", kIds[wire]);
    }
    change(trace, kEnable, 0);
    fprintf(file, "$end\n");
    fflush(file);
    return trace;
}

void EV_PulsTraceSet(struct EV_PulsTrace* trace, double clock, int address, int data, int addressClock,
                     int dataClock) {
    // Any nonzero argument becomes 1, to compare with the stored level and print as one digit.
    const int levels[kEnable] = {address != 0, data != 0, addressClock != 0, dataClock != 0};
    const int64_t time = ticks(clock);
    for (int wire = 0; wire < kEnable; ++wire) {
        if (levels[wire] == trace->levels[wire]) continue;
        stamp(trace, time);
        change(trace, wire, levels[wire]);
    }
}

void EV_PulsTraceEnable(struct EV_PulsTrace* trace, double clock) {
    // Starting no earlier than the last stamp keeps the pulse one tick wide. With 2001 already
    // written and the clock at 2.000 s, it rises at 2001 and falls at 2002; starting from 2000,
    // both changes would land under 2001.
    const int64_t time = ticks(clock) > trace->writtenTime ? ticks(clock) : trace->writtenTime;
    stamp(trace, time);
    change(trace, kEnable, 1);
    stamp(trace, time + 1);
    change(trace, kEnable, 0);
    // Set changes stay buffered until this flush or the close.
    fflush(trace->file);
}

void EV_PulsTraceClose(struct EV_PulsTrace* trace, double clock) {
    if (trace == nullptr) return;
    // A last stamp without changes shows how long the final levels lasted.
    stamp(trace, ticks(clock));
    fclose(trace->file);
    free(trace);
}

// The recorder on the pulse output's hooks: one recording at a time, at
// kernel time.
namespace {

std::string gWatchedPath;
struct EV_PulsTrace* gRecording = nullptr;

// Can be called repeatedly: the pointer is cleared, and closing null does nothing.
void closeRecording() {
    EV_PulsTraceClose(gRecording, getClock());
    gRecording = nullptr;
}

void onBegin() {
    closeRecording();
    // Each begin overwrites the previous recording, as the path is the same. If opening fails, the
    // null result makes onSet and onEnable skip their work.
    gRecording = EV_PulsTraceOpen(gWatchedPath.c_str(), getClock());
}

void onSet(int address, int data, int addressClock, int dataClock) {
    if (gRecording != nullptr) EV_PulsTraceSet(gRecording, getClock(), address, data, addressClock, dataClock);
}

void onEnable() {
    if (gRecording != nullptr) EV_PulsTraceEnable(gRecording, getClock());
}

const struct EV_PulsLines kRecorder = {onSet, onEnable, onBegin, closeRecording};

}  // namespace

void EV_PulsTraceWatch(const char* path) {
    gWatchedPath = path;
    EV_AddPulsLines(&kRecorder);
}

void EV_PulsTraceWatchSettings() {
    const std::string& path = EV_GetSettings().pulseTrace;
    if (!path.empty()) EV_PulsTraceWatch(path.c_str());
}

// Also ends a recording under way, so its final stamp is written and its memory freed.
void EV_PulsTraceUnwatch() {
    closeRecording();
    EV_RemovePulsLines(&kRecorder);
}
