#include "observe/TraceFile.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ev/EV_File.h"
#include "ev/EV_Diagnostics.h"
#include "ev/EV_Settings.h"
#include "observe/RunRecords.h"

namespace {

constexpr double kFlushEveryMs = 100.0;
// Room kept free below the limit for the last instant event and the "]".
constexpr uint64_t kClosingRoom = 512;

// Runs of one lane on every pass (a task with period 0, such as the idle
// task) that did nothing to see, not yet written: one event for them all.
struct Streak {
    int taskId = 0;
    std::string name;
    double tsUs = 0.0;       // the first run's
    double wallUs = 0.0;
    double wallDurUs = 0.0;  // all runs together
    double lateUs = 0.0;
    uint64_t firstPass = 0;
    uint64_t lastPass = 0;
    double lastTsUs = 0.0;   // the last run's start and length
    double lastDurUs = 0.0;
    double lastStartSeconds = 0.0;
    long runs = 0;
};

struct Trace {
    FILE* file = nullptr;
    uint64_t limitBytes = 0;
    uint64_t bytes = 0;
    bool anyEvent = false;
    bool limitReached = false;
    bool unflushed = false;
    double lastFlushMs = 0.0;
    std::unordered_set<int> lanes;
    std::unordered_map<int, Streak> streaks;
    double lastTsUs = 0.0;        // of the latest event, for the notice at the limit
    std::string event;            // the event being put together, reused
};

Trace gTrace;

// JSON string content: quotes, backslashes and control bytes escaped; a
// byte above 0x7F (a signal file edited by hand) as the character of that
// number, so the file stays valid UTF-8 whatever the files held.
void appendEscaped(std::string& out, const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte < 0x20 || byte >= 0x7F) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += static_cast<char>(byte);
        }
    }
}

void appendString(std::string& out, const std::string& text) {
    out += '"';
    appendEscaped(out, text.data(), text.size());
    out += '"';
}

void appendInteger(std::string& out, unsigned long long value) {
    char digits[24];
    int length = 0;
    do {
        digits[length++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (length > 0) out += digits[--length];
}

// A number with a fixed count of decimals (1 or 3), as printf's "%.3f"
// would write it; written by hand because printf's conversion of a double
// was most of what an event cost.
void appendFixed(std::string& out, double value, int decimals) {
    const long long scale = decimals == 1 ? 10 : 1000;
    if (!(value > -9.0e15 && value < 9.0e15)) value = 0.0;  // no time of this program is that far
    long long scaled = std::llround(value * static_cast<double>(scale));
    if (scaled < 0) {
        out += '-';
        scaled = -scaled;
    }
    appendInteger(out, static_cast<unsigned long long>(scaled / scale));
    out += '.';
    const long long fraction = scaled % scale;
    if (decimals == 3 && fraction < 100) out += '0';
    if (decimals == 3 && fraction < 10) out += '0';
    appendInteger(out, static_cast<unsigned long long>(fraction));
}

void appendAccesses(std::string& out, const char* key, const std::vector<RunAccess>& accesses) {
    out += ",\"";
    out += key;
    out += "\":[";
    for (size_t i = 0; i < accesses.size(); ++i) {
        const RunAccess& access = accesses[i];
        if (i > 0) out += ',';
        out += '"';
        appendEscaped(out, access.file.data(), access.file.size());
        out += access.result == 1 ? '!' : '=';
        appendEscaped(out, access.text.data(), access.text.size());
        out += '"';
    }
    out += ']';
}

// Writes one finished event (in gTrace.event), or, when it would pass the
// limit, the notice that tracing stops here.
void emit();

void writeRaw(const std::string& text) {
    fwrite(text.data(), 1, text.size(), gTrace.file);
    gTrace.bytes += text.size();
    gTrace.unflushed = true;
}

void stopAtLimit() {
    gTrace.limitReached = true;
    std::string notice = gTrace.anyEvent ? ",\n" : "";
    notice += "{\"name\":\"tracing stopped: the trace reached its size limit of ";
    notice += std::to_string(gTrace.limitBytes);
    notice += " bytes\",\"ph\":\"i\",\"s\":\"g\",\"pid\":1,\"tid\":0,\"ts\":";
    appendFixed(notice, gTrace.lastTsUs, 3);
    notice += ",\"args\":{\"key\":\"\"}}";
    writeRaw(notice);
    gTrace.anyEvent = true;
    fflush(gTrace.file);
    gTrace.unflushed = false;
}

void emit() {
    if (gTrace.file == nullptr || gTrace.limitReached) return;
    const uint64_t size = gTrace.event.size() + 2;
    if (gTrace.bytes + size + kClosingRoom > gTrace.limitBytes) {
        stopAtLimit();
        return;
    }
    if (gTrace.anyEvent) writeRaw(",\n");
    writeRaw(gTrace.event);
    gTrace.anyEvent = true;
}

void emitLaneName(int taskId, const std::string& name) {
    if (!gTrace.lanes.insert(taskId).second) return;
    std::string& out = gTrace.event;
    out = "{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":";
    out += std::to_string(taskId);
    out += ",\"args\":{\"name\":";
    appendString(out, name);
    out += "}}";
    emit();
    out = "{\"name\":\"thread_sort_index\",\"ph\":\"M\",\"pid\":1,\"tid\":";
    out += std::to_string(taskId);
    out += ",\"args\":{\"sort_index\":";
    out += std::to_string(taskId);
    out += "}}";
    emit();
}

// The common head of a complete event; the caller adds the lists and "}}".
void beginCall(const std::string& name, int taskId, RunCall call, double tsUs, double durUs, uint64_t pass, long runs,
               double wallUs, double wallDurUs, double lateUs) {
    gTrace.lastTsUs = tsUs;
    std::string& out = gTrace.event;
    out = "{\"name\":";
    appendString(out, name);
    out += ",\"cat\":\"";
    out += RunCallName(call);
    out += "\",\"ph\":\"X\",\"pid\":1,\"tid\":";
    out += std::to_string(taskId);
    out += ",\"ts\":";
    appendFixed(out, tsUs, 3);
    out += ",\"dur\":";
    appendFixed(out, durUs, 3);
    out += ",\"args\":{\"call\":\"";
    out += RunCallName(call);
    out += "\",\"pass\":";
    appendInteger(out, pass);
    out += ",\"runs\":";
    appendInteger(out, static_cast<unsigned long long>(runs));
    out += ",\"wall_us\":";
    appendFixed(out, wallUs, 1);
    out += ",\"wall_dur_us\":";
    appendFixed(out, wallDurUs, 1);
    out += ",\"late_us\":";
    appendFixed(out, lateUs, 3);
}

void writeStreak(Streak& streak) {
    if (streak.runs == 0) return;
    emitLaneName(streak.taskId, streak.name);
    beginCall(streak.name, streak.taskId, RunCall::Run, streak.tsUs, streak.lastTsUs - streak.tsUs + streak.lastDurUs,
              streak.firstPass, streak.runs, streak.wallUs, streak.wallDurUs, streak.lateUs);
    gTrace.event += ",\"read\":[],\"wrote\":[],\"took\":[],\"said\":[]}}";
    emit();
    streak.runs = 0;
}

void writeStreaks() {
    for (auto& lane : gTrace.streaks) writeStreak(lane.second);
}

void flushNow(double nowMs) {
    writeStreaks();
    if (gTrace.file != nullptr && gTrace.unflushed) fflush(gTrace.file);
    gTrace.unflushed = false;
    gTrace.lastFlushMs = nowMs;
}

bool didNothingToSee(const RunRecord& record) {
    return record.reads.empty() && record.writes.empty() && record.keys.empty() && record.said.empty();
}

void callEnded(void*, const RunRecord& record) {
    const double tsUs = record.startSeconds * 1.0e6;
    const double durUs = (record.endSeconds - record.startSeconds) * 1.0e6;
    const double wallDurUs = (record.endWallMs - record.startWallMs) * 1000.0;
    const double lateUs = (record.startSeconds - record.dueSeconds) * 1.0e6;
    Streak& streak = gTrace.streaks[record.taskId];

    if (record.call == RunCall::Run && record.depth == 0 && didNothingToSee(record)) {
        // It continues the streak when it ran on the next pass because it was
        // due at once: due when the run before started (period 0). A task
        // with a period that happens to run in the next pass (the wall
        // clock's loop sleeps until something is due) starts a new one.
        const bool onEveryPass = record.pass == streak.lastPass + 1 && record.dueSeconds == streak.lastStartSeconds;
        if (streak.runs > 0 && !onEveryPass) writeStreak(streak);
        if (streak.runs == 0) {
            streak.taskId = record.taskId;
            streak.name = record.name;
            streak.tsUs = tsUs;
            streak.wallUs = record.startWallMs * 1000.0;
            streak.wallDurUs = 0.0;
            streak.lateUs = lateUs;
            streak.firstPass = record.pass;
        }
        streak.lastPass = record.pass;
        streak.lastTsUs = tsUs;
        streak.lastDurUs = durUs;
        streak.lastStartSeconds = record.startSeconds;
        streak.wallDurUs += wallDurUs;
        streak.runs += 1;
    } else {
        writeStreak(streak);
        emitLaneName(record.taskId, record.name);
        std::string keysTaken;
        for (const RunKey& key : record.keys) {
            const char letter = static_cast<char>(key.key);
            std::string& out = gTrace.event;
            out = "{\"name\":\"key\",\"ph\":\"i\",\"s\":\"t\",\"pid\":1,\"tid\":";
            out += std::to_string(record.taskId);
            out += ",\"ts\":";
            appendFixed(out, tsUs, 3);
            out += ",\"args\":{\"key\":\"";
            appendEscaped(out, &letter, 1);
            out += "\"}}";
            emit();
            if (!keysTaken.empty()) keysTaken += ',';
            keysTaken += '"';
            appendEscaped(keysTaken, &letter, 1);
            keysTaken += '"';
        }
        beginCall(record.name, record.taskId, record.call, tsUs, durUs, record.pass, 1, record.startWallMs * 1000.0,
                  wallDurUs, record.call == RunCall::Run ? lateUs : 0.0);
        std::string& out = gTrace.event;
        appendAccesses(out, "read", record.reads);
        appendAccesses(out, "wrote", record.writes);
        out += ",\"took\":[";
        out += keysTaken;
        out += "],\"said\":[";
        for (size_t i = 0; i < record.said.size(); ++i) {
            if (i > 0) out += ',';
            appendString(out, record.said[i]);
        }
        out += "]}}";
        emit();
    }
    if (record.endWallMs - gTrace.lastFlushMs >= kFlushEveryMs) flushNow(record.endWallMs);
    if (gTrace.limitReached) Trace_Close();
}

// The local date and time at which wall_us 0 was, to the millisecond, so
// that the calls can be put beside other records of the run (the logger's
// rows): "2026-12-16 13:25:01.123".
std::string startedAt() {
    const auto now = std::chrono::system_clock::now();
    return EV_LocalTimeText(now - std::chrono::microseconds(static_cast<long long>(RunRecords_WallMs() * 1000.0)));
}

const RunListener kTraceListener = {nullptr, nullptr, callEnded};

void writeClosing() {
    writeStreaks();
    const char* closing = gTrace.anyEvent ? "\n]\n" : "]\n";
    fputs(closing, gTrace.file);
}

}  // namespace

int Trace_Open(const char* path, uint64_t limitBytes) {
    Trace_Close();
    FILE* file = EV_OpenRegular(path, "wb");
    if (file == nullptr) return 1;
    gTrace = Trace();
    gTrace.file = file;
    gTrace.limitBytes = limitBytes;
    gTrace.lastFlushMs = RunRecords_WallMs();
    writeRaw("[\n");
    gTrace.event = "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":1,\"tid\":0,\"args\":{\"name\":\"elevator\"}}";
    emit();
    gTrace.event = "{\"name\":\"process_labels\",\"ph\":\"M\",\"pid\":1,\"tid\":0,\"args\":{\"labels\":\"started ";
    gTrace.event += startedAt();
    gTrace.event += "\"}}";
    emit();
    fflush(gTrace.file);
    gTrace.unflushed = false;
    RunRecords_Subscribe(&kTraceListener);
    return 0;
}

int Trace_Start() {
    const EV_Settings& settings = EV_GetSettings();
    if (settings.trace.empty()) return 0;
    // The trace truncates its file: one of the program's own files (the
    // settings, a signal file, the mail's body, the diagnostics) is refused
    // before it is harmed.
    const uint64_t limitBytes = settings.traceLimitBytes;
    return EV_StartSettingFile(settings.trace.c_str(),
                               {"trace", "write to", true, settings.diagnostics,
                                [limitBytes](const char* path) { return Trace_Open(path, limitBytes); }, Trace_Close});
}

void Trace_Flush() {
    if (gTrace.file == nullptr) return;
    const double now = RunRecords_WallMs();
    if (now - gTrace.lastFlushMs >= kFlushEveryMs) {
        flushNow(now);
    } else if (gTrace.unflushed) {
        // What is written goes out now; runs still being merged wait for
        // the 100 ms, or the merging would end at every pass.
        fflush(gTrace.file);
        gTrace.unflushed = false;
    }
}

bool Trace_LimitReached() { return gTrace.limitReached; }

// Called from a listener callback too (at the limit): unsubscribing there is
// allowed, and the file is closed after the last event.
void Trace_Close() {
    RunRecords_Unsubscribe(&kTraceListener);
    if (gTrace.file == nullptr) return;
    writeClosing();
    fclose(gTrace.file);
    gTrace.file = nullptr;
}
