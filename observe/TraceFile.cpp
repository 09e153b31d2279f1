#include "observe/TraceFile.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "ev/EV_File.h"
#include "config/EV_Settings.h"
#include "observe/EV_Diagnostics.h"
#include "observe/Json.h"
#include "observe/RunRecords.h"

namespace {

constexpr double kFlushEveryMs = 100.0;
// Room kept free below the limit for the notices of the close (the limit's,
// the count of dropped events, a failed write's) and the "]".
constexpr uint64_t kClosingRoom = 1024;

// The file's descriptor, written without stdio's buffer so that the writer
// knows how much of a piece reached the file.
long writeSome(int fd, const char* data, size_t size) {
#ifdef _WIN32
    return _write(fd, data, static_cast<unsigned>(size > INT_MAX ? INT_MAX : size));
#else
    return static_cast<long>(::write(fd, data, size));
#endif
}

// Cuts the file back to `size` bytes and goes on writing there.
void cutBack(int fd, uint64_t size) {
#ifdef _WIN32
    _chsize_s(fd, static_cast<long long>(size));
    _lseeki64(fd, static_cast<long long>(size), SEEK_SET);
#else
    if (ftruncate(fd, static_cast<off_t>(size)) == 0) lseek(fd, static_cast<off_t>(size), SEEK_SET);
#endif
}

// The thread that takes the events to the file, so that a disk that stalls
// holds up this thread and never the kernel's. The kernel's thread hands it
// whole groups of events (a call with its keys and lane names) through a
// bounded buffer and only waits for the buffer's lock, which this thread
// holds just to take what is there. A group that finds no room is dropped,
// not waited for. On a write that fails (a full disk, or any error) the
// file is cut back to its last whole group and nothing more is written but
// the closing.
class Writer {
public:
    Writer(FILE* file, size_t capacity) : file_(file), fd_(fileno(file)), capacity_(capacity) {}

    void start() { thread_ = std::thread(&Writer::run, this); }

    // False when the buffer has no room for `group`: then it is dropped.
    bool offer(const std::string& group) {
        std::lock_guard<std::mutex> hold(lock_);
        if (pending_.size() + group.size() > capacity_) return false;
        take(group);
        // Half full: the writer need not wait for the next flush.
        if (pending_.size() >= capacity_ / 2 && !requested_) {
            requested_ = true;
            wake_.notify_one();
        }
        return true;
    }

    // The few notices that must be in the file (the head, the limit's
    // notice): past the bound, which they exceed by little and once.
    void offerAnyway(const std::string& group) {
        std::lock_guard<std::mutex> hold(lock_);
        take(group);
    }

    // Write what waits, soon; returns at once.
    void request() {
        std::lock_guard<std::mutex> hold(lock_);
        if (requested_ || pending_.empty()) return;
        requested_ = true;
        wake_.notify_one();
    }

    // Write what waits, then `notices`, the notice of a failed write if
    // there was one (at `tsUs`), and the closing "]"; close the file and end
    // the thread. Returns at once.
    void finish(const std::string& notices, double tsUs) {
        std::lock_guard<std::mutex> hold(lock_);
        closingNotices_ = notices;
        closingTsUs_ = tsUs;
        finishing_ = true;
        wake_.notify_one();
    }

    void join() {
        if (thread_.joinable()) thread_.join();
    }

    bool failed() const { return failed_.load(std::memory_order_acquire); }
    // Valid once failed() is true.
    int error() const { return error_; }
    uint64_t keptBytes() const { return keptBytes_; }

private:
    void take(const std::string& group) {
        pending_ += group;
        ends_.push_back(pending_.size());
    }

    void run() {
        std::string batch;
        std::vector<size_t> ends;
        for (;;) {
            bool last = false;
            std::string notices;
            double tsUs = 0.0;
            {
                std::unique_lock<std::mutex> hold(lock_);
                wake_.wait(hold, [this] { return requested_ || finishing_; });
                batch.swap(pending_);
                ends.swap(ends_);
                requested_ = false;
                last = finishing_;
                notices = closingNotices_;
                tsUs = closingTsUs_;
            }
            if (!failed()) writeGroups(batch, ends);
            batch.clear();
            ends.clear();
            if (last) {
                writeClosing(notices, tsUs);
                fclose(file_);
                return;
            }
        }
    }

    // All of `text`, or false with the file cut back to where it was.
    bool writeWhole(const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            const long written = writeSome(fd_, text.data() + done, text.size() - done);
            if (written > 0) {
                done += static_cast<size_t>(written);
            } else if (written < 0 && errno == EINTR) {
                continue;
            } else {
                fail(written < 0 ? errno : ENOSPC, done, {});
                return false;
            }
        }
        committed_ += text.size();
        return true;
    }

    void writeGroups(const std::string& batch, const std::vector<size_t>& ends) {
        size_t done = 0;
        while (done < batch.size()) {
            const long written = writeSome(fd_, batch.data() + done, batch.size() - done);
            if (written > 0) {
                done += static_cast<size_t>(written);
            } else if (written < 0 && errno == EINTR) {
                continue;
            } else {
                fail(written < 0 ? errno : ENOSPC, done, ends);
                return;
            }
        }
        committed_ += batch.size();
    }

    // A write failed after `done` bytes of a piece whose groups end at
    // `ends`: the groups wholly written stay, the rest is cut off.
    void fail(int error, size_t done, const std::vector<size_t>& ends) {
        size_t whole = 0;
        for (size_t end : ends) {
            if (end > done) break;
            whole = end;
        }
        if (whole < done) cutBack(fd_, committed_ + whole);
        committed_ += whole;
        if (failed()) return;
        error_ = error;
        keptBytes_ = committed_;
        failed_.store(true, std::memory_order_release);
    }

    // The closing, as much of it as the disk allows: all of it; else the
    // "]" alone; else the file stays as it is, ending on a whole event.
    void writeClosing(const std::string& notices, double tsUs) {
        std::string closing = notices;
        if (failed()) closing += failureNotice(tsUs);
        closing += "\n]\n";
        if (writeWhole(closing)) return;
        closing = failed() ? failureNotice(tsUs) + "\n]\n" : "\n]\n";
        if (writeWhole(closing)) return;
        writeWhole("\n]\n");
    }

    std::string failureNotice(double tsUs) const;

    FILE* file_;
    int fd_;
    size_t capacity_;
    std::thread thread_;

    std::mutex lock_;
    std::condition_variable wake_;
    std::string pending_;        // whole groups, each one's end in ends_
    std::vector<size_t> ends_;
    bool requested_ = false;
    bool finishing_ = false;
    std::string closingNotices_;
    double closingTsUs_ = 0.0;

    uint64_t committed_ = 0;     // the writer's own: the bytes in the file, all whole
    std::atomic<bool> failed_{false};
    int error_ = 0;
    uint64_t keptBytes_ = 0;
};

// Runs of one lane on every pass (a task with period 0, such as the idle
// task) that did nothing to see, with no other call between them, not yet
// written: one event for them all, from the first one's start to the last
// one's end. Nothing else ran in that span, so it overlaps no other event.
struct Streak {
    int taskId = 0;
    std::string name;
    double wallUs = 0.0;     // the first run's start
    double wallDurUs = 0.0;  // all runs' lengths together
    double dueSeconds = 0.0; // the first run's
    double startSeconds = 0.0;
    uint64_t firstPass = 0;
    uint64_t lastPass = 0;
    uint64_t lastCall = 0;   // the call count (Trace::calls) of the last run
    double lastEndUs = 0.0;  // the last run's end on the wall clock
    double lastStartSeconds = 0.0;
    long runs = 0;
};

struct Trace {
    std::unique_ptr<Writer> writer;  // null: no trace open
    std::string path;
    uint64_t limitBytes = 0;
    uint64_t bytes = 0;              // handed to the writer
    bool recording = false;
    bool limitReached = false;
    bool failureSaid = false;
    bool unrequested = false;        // handed over since the writer was last asked to write
    double lastFlushMs = 0.0;
    uint64_t droppedUnsaid = 0;      // events dropped since the last notice of it
    uint64_t droppedInAll = 0;
    std::unordered_set<int> lanes;
    std::unordered_map<int, Streak> streaks;
    uint64_t calls = 0;           // calls ended since the trace opened
    double lastTsUs = 0.0;        // of the latest event, for the notices
    std::string event;            // the event being put together, reused
    std::string group;            // the events of one call, handed over whole
    long groupEvents = 0;         // its calls and keys (lane names are not counted)
    std::vector<int> groupLanes;  // lanes it names for the first time
};

Trace gTrace;

void appendString(std::string& out, const std::string& text) {
    out += '"';
    Json_AppendEscaped(out, text.data(), text.size());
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

// A number with a fixed count of decimals (1, 3 or 9), as printf's "%.3f"
// would write it; written by hand because printf's conversion of a double
// was most of what an event cost.
void appendFixed(std::string& out, double value, int decimals) {
    const long long scale = decimals == 1 ? 10 : decimals == 3 ? 1000 : 1000000000;
    // No time of this program is that far, and the scaled value must fit.
    if (!(value > -9.0e18 / scale && value < 9.0e18 / scale)) value = 0.0;
    long long scaled = std::llround(value * static_cast<double>(scale));
    if (scaled < 0) {
        out += '-';
        scaled = -scaled;
    }
    appendInteger(out, static_cast<unsigned long long>(scaled / scale));
    out += '.';
    const long long fraction = scaled % scale;
    for (long long digit = scale / 10; digit > 1 && fraction < digit; digit /= 10) out += '0';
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
        Json_AppendEscaped(out, access.file.data(), access.file.size());
        out += access.result == 1 ? '!' : '=';
        Json_AppendEscaped(out, access.text.data(), access.text.size());
        out += '"';
    }
    out += ']';
}

void callEnded(void*, const RunRecord& record);
const RunListener kTraceListener = {nullptr, nullptr, callEnded};

// An instant event on lane 0 that says something of the recording itself,
// with a leading separator.
std::string notice(const std::string& name, const char* argument, const std::string& value, double tsUs) {
    std::string text = ",\n{\"name\":";
    appendString(text, name);
    text += ",\"ph\":\"i\",\"s\":\"g\",\"pid\":1,\"tid\":0,\"ts\":";
    appendFixed(text, tsUs, 3);
    text += ",\"args\":{\"";
    text += argument;
    text += "\":";
    text += value;
    text += "}}";
    return text;
}

// The count of the events dropped in the whole run, for the close.
std::string droppedInAllNotice() {
    if (gTrace.droppedInAll == 0) return std::string();
    const std::string count = std::to_string(gTrace.droppedInAll);
    return notice("trace events dropped: " + count + " in all, while the file could not be written as fast as the "
                  "program ran", "dropped_in_all", count, gTrace.lastTsUs);
}

// Recording ends: no more records, and the writer finishes the file (what
// waits, the notices of the close, "]") and closes it on its own thread.
void stopRecording() {
    RunRecords_Unsubscribe(&kTraceListener);
    if (!gTrace.recording) return;
    gTrace.recording = false;
    gTrace.writer->finish(droppedInAllNotice(), gTrace.lastTsUs);
}

// A write that failed is said once, on standard error and in the
// diagnostics, from the kernel's thread (the diagnostics are its).
void sayFailure() {
    if (gTrace.failureSaid || !gTrace.writer->failed()) return;
    gTrace.failureSaid = true;
    char text[1024];
    snprintf(text, sizeof text,
             "trace %s: recording stopped: cannot write to it: %s; the file ends on its last whole event, "
             "%llu bytes in",
             gTrace.path.c_str(), strerror(gTrace.writer->error()),
             static_cast<unsigned long long>(gTrace.writer->keptBytes()));
    fprintf(stderr, "%s\n", text);
    EV_Diagnose("%s", text);
}

void stopAtLimit() {
    gTrace.limitReached = true;
    const std::string text = notice("tracing stopped: the trace reached its size limit of " +
                                        std::to_string(gTrace.limitBytes) + " bytes",
                                    "key", "\"\"", gTrace.lastTsUs);
    gTrace.writer->offerAnyway(text);
    gTrace.bytes += text.size();
    stopRecording();
}

// Adds the finished event (in gTrace.event) to the group of the call; a
// call or key is counted, a lane's name is not.
void addEvent(bool counted) {
    gTrace.group += ",\n";
    gTrace.group += gTrace.event;
    if (counted) ++gTrace.groupEvents;
}

void clearGroup() {
    gTrace.group.clear();
    gTrace.groupEvents = 0;
    gTrace.groupLanes.clear();
}

// Hands the group to the writer whole, or drops it whole when the buffer
// has no room; the first group with room after a drop is preceded by the
// notice of how many events were dropped. At the size limit, the notice
// that recording stops instead.
void submitGroup() {
    if (!gTrace.recording || gTrace.group.empty()) {
        clearGroup();
        return;
    }
    if (gTrace.writer->failed()) {
        sayFailure();
        stopRecording();
        clearGroup();
        return;
    }
    std::string dropped;
    if (gTrace.droppedUnsaid > 0) {
        const std::string count = std::to_string(gTrace.droppedUnsaid);
        dropped = notice("trace events dropped: " + count + " while the file could not be written as fast as the "
                         "program ran", "dropped", count, gTrace.lastTsUs);
    }
    const uint64_t size = dropped.size() + gTrace.group.size();
    if (gTrace.bytes + size + kClosingRoom > gTrace.limitBytes) {
        clearGroup();
        stopAtLimit();
        return;
    }
    if (!dropped.empty()) gTrace.group.insert(0, dropped);
    if (gTrace.writer->offer(gTrace.group)) {
        gTrace.bytes += size;
        gTrace.droppedUnsaid = 0;
        gTrace.unrequested = true;
    } else {
        gTrace.droppedUnsaid += static_cast<uint64_t>(gTrace.groupEvents);
        gTrace.droppedInAll += static_cast<uint64_t>(gTrace.groupEvents);
        // Named again with the next group that reaches the file.
        for (int lane : gTrace.groupLanes) gTrace.lanes.erase(lane);
    }
    clearGroup();
}

// A mark goes to the file as a group of its own, bounded and dropped as
// the calls' groups are.
void submitMark(const char* text, double kernelSeconds) {
    std::string seconds;
    appendFixed(seconds, kernelSeconds, 3);
    gTrace.lastTsUs = RunRecords_WallMs() * 1000.0;
    gTrace.group += notice(text, "kernel_s", seconds, gTrace.lastTsUs);
    ++gTrace.groupEvents;
    submitGroup();
}

void emitLaneName(int taskId, const std::string& name) {
    if (!gTrace.lanes.insert(taskId).second) return;
    gTrace.groupLanes.push_back(taskId);
    std::string& out = gTrace.event;
    out = "{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":";
    out += std::to_string(taskId);
    out += ",\"args\":{\"name\":";
    appendString(out, name);
    out += "}}";
    addEvent(false);
    out = "{\"name\":\"thread_sort_index\",\"ph\":\"M\",\"pid\":1,\"tid\":";
    out += std::to_string(taskId);
    out += ",\"args\":{\"sort_index\":";
    out += std::to_string(taskId);
    out += "}}";
    addEvent(false);
}

// The times of a complete event: where it lies on the wall clock (ts,
// dur), and when it was due and started on the kernel clock.
struct CallTimes {
    double wallUs;
    double durUs;       // from the start to the end on the wall clock
    double wallDurUs;   // the time the runs themselves took
    double dueSeconds;
    double startSeconds;
    double lateUs;
};

// The common head of a complete event; the caller adds the lists and "}}".
void beginCall(const std::string& name, int taskId, RunCall call, int depth, const CallTimes& times, uint64_t pass,
               long runs) {
    gTrace.lastTsUs = times.wallUs;
    std::string& out = gTrace.event;
    out = "{\"name\":";
    appendString(out, name);
    out += ",\"cat\":\"";
    out += RunCallName(call);
    out += "\",\"ph\":\"X\",\"pid\":1,\"tid\":";
    out += std::to_string(taskId);
    out += ",\"ts\":";
    appendFixed(out, times.wallUs, 3);
    out += ",\"dur\":";
    appendFixed(out, times.durUs, 3);
    out += ",\"args\":{\"call\":\"";
    out += RunCallName(call);
    out += "\",\"pass\":";
    appendInteger(out, pass);
    out += ",\"runs\":";
    appendInteger(out, static_cast<unsigned long long>(runs));
    out += ",\"depth\":";
    appendInteger(out, static_cast<unsigned long long>(depth));
    out += ",\"due\":";
    appendFixed(out, times.dueSeconds, 9);
    out += ",\"start\":";
    appendFixed(out, times.startSeconds, 9);
    out += ",\"wall_us\":";
    appendFixed(out, times.wallUs, 1);
    out += ",\"wall_dur_us\":";
    appendFixed(out, times.wallDurUs, 1);
    out += ",\"late_us\":";
    appendFixed(out, times.lateUs, 3);
}

void appendTexts(std::string& out, const char* key, const std::vector<std::string>& texts) {
    out += ",\"";
    out += key;
    out += "\":[";
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ',';
        appendString(out, texts[i]);
    }
    out += ']';
}

void writeStreak(Streak& streak) {
    if (streak.runs == 0) return;
    emitLaneName(streak.taskId, streak.name);
    const CallTimes times = {streak.wallUs, streak.lastEndUs - streak.wallUs, streak.wallDurUs, streak.dueSeconds,
                             streak.startSeconds, (streak.startSeconds - streak.dueSeconds) * 1.0e6};
    beginCall(streak.name, streak.taskId, RunCall::Run, 0, times, streak.firstPass, streak.runs);
    gTrace.event += ",\"read\":[],\"wrote\":[],\"took\":[],\"said\":[],\"shown\":[]}}";
    addEvent(true);
    submitGroup();
    streak.runs = 0;
}

void writeStreaks() {
    for (auto& lane : gTrace.streaks) writeStreak(lane.second);
}

// Asks the writer for what waits; never waits for it.
void requestWrite() {
    if (!gTrace.unrequested) return;
    gTrace.writer->request();
    gTrace.unrequested = false;
}

void flushNow(double nowMs) {
    writeStreaks();
    requestWrite();
    gTrace.lastFlushMs = nowMs;
}

bool didNothingToSee(const RunRecord& record) {
    return record.reads.empty() && record.writes.empty() && record.keys.empty() && record.said.empty() &&
           record.shown.empty();
}

void callEnded(void*, const RunRecord& record) {
    const uint64_t call = ++gTrace.calls;
    const double wallUs = record.startWallMs * 1000.0;
    const double wallDurUs = (record.endWallMs - record.startWallMs) * 1000.0;
    const double lateUs = (record.startSeconds - record.dueSeconds) * 1.0e6;
    Streak& streak = gTrace.streaks[record.taskId];

    if (record.call == RunCall::Run && record.depth == 0 && didNothingToSee(record)) {
        // It continues the streak when it ran on the next pass because it was
        // due at once (due when the run before started: period 0), and no
        // other call came between. A task with a period that happens to run
        // in the next pass (the wall clock's loop sleeps until something is
        // due) starts a new one.
        const bool onEveryPass = record.pass == streak.lastPass + 1 && record.dueSeconds == streak.lastStartSeconds;
        const bool nothingBetween = call == streak.lastCall + 1;
        if (streak.runs > 0 && !(onEveryPass && nothingBetween)) writeStreak(streak);
        if (streak.runs == 0) {
            streak.taskId = record.taskId;
            streak.name = record.name;
            streak.wallUs = wallUs;
            streak.wallDurUs = 0.0;
            streak.dueSeconds = record.dueSeconds;
            streak.startSeconds = record.startSeconds;
            streak.firstPass = record.pass;
        }
        streak.lastPass = record.pass;
        streak.lastCall = call;
        streak.lastEndUs = record.endWallMs * 1000.0;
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
            appendFixed(out, wallUs, 3);
            out += ",\"args\":{\"key\":\"";
            Json_AppendEscaped(out, &letter, 1);
            out += "\"}}";
            addEvent(true);
            if (!keysTaken.empty()) keysTaken += ',';
            keysTaken += '"';
            Json_AppendEscaped(keysTaken, &letter, 1);
            keysTaken += '"';
        }
        const CallTimes times = {wallUs, wallDurUs, wallDurUs, record.dueSeconds, record.startSeconds,
                                 record.call == RunCall::Run ? lateUs : 0.0};
        beginCall(record.name, record.taskId, record.call, record.depth, times, record.pass, 1);
        std::string& out = gTrace.event;
        appendAccesses(out, "read", record.reads);
        appendAccesses(out, "wrote", record.writes);
        out += ",\"took\":[";
        out += keysTaken;
        out += "]";
        appendTexts(out, "said", record.said);
        appendTexts(out, "shown", record.shown);
        out += "}}";
        addEvent(true);
        submitGroup();
    }
    if (gTrace.recording && record.endWallMs - gTrace.lastFlushMs >= kFlushEveryMs) flushNow(record.endWallMs);
}

// The local date and time at which wall_us 0 was, to the millisecond, so
// that the calls can be put beside other records of the run (the logger's
// rows): "2026-12-16 13:25:01.123".
std::string startedAt() {
    const auto now = std::chrono::system_clock::now();
    return EV_LocalTimeText(now - std::chrono::microseconds(static_cast<long long>(RunRecords_WallMs() * 1000.0)));
}

// The program may end with exit() inside a task's step (the logger when its
// server is gone): the file is then finished as at a normal end, and the
// writer is not left running while the process ends.
void closeAtExit() { Trace_Close(); }

}  // namespace

std::string Writer::failureNotice(double tsUs) const {
    const std::string reason = strerror(error_);
    std::string value = "\"";
    Json_AppendEscaped(value, reason.data(), reason.size());
    value += '"';
    return notice("tracing stopped: the trace could not be written: " + reason, "error", value, tsUs);
}

int Trace_Open(const char* path, uint64_t limitBytes, size_t bufferBytes) {
    Trace_Close();
    FILE* file = EV_OpenRegular(path, "wb");
    if (file == nullptr) return 1;
    gTrace = Trace();
    gTrace.writer = std::make_unique<Writer>(file, bufferBytes);
    try {
        gTrace.writer->start();
    } catch (const std::system_error& error) {
        gTrace.writer.reset();
        fclose(file);
        errno = error.code().value();
        return 1;
    }
    gTrace.path = path;
    gTrace.limitBytes = limitBytes;
    gTrace.lastFlushMs = RunRecords_WallMs();
    std::string head = "[\n{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":1,\"tid\":0,\"args\":{\"name\":\"elevator\"}}";
    head += ",\n{\"name\":\"process_labels\",\"ph\":\"M\",\"pid\":1,\"tid\":0,\"args\":{\"labels\":\"started ";
    head += startedAt();
    head += "\"}}";
    gTrace.writer->offerAnyway(head);
    gTrace.writer->request();
    gTrace.bytes = head.size();
    gTrace.recording = true;
    RunRecords_Subscribe(&kTraceListener);
    static const bool closedAtExit = atexit(closeAtExit) == 0;
    (void)closedAtExit;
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
    if (!gTrace.recording) return;
    if (gTrace.writer->failed()) {
        sayFailure();
        stopRecording();
        return;
    }
    // The writer is woken once per 100 ms at most: waking it before every
    // sleep of the idle kernel (twenty times a second in the elevator) cost
    // more processor time than the recording itself.
    const double now = RunRecords_WallMs();
    if (now - gTrace.lastFlushMs >= kFlushEveryMs) flushNow(now);
}

void Trace_Mark(const char* text, double kernelSeconds) {
    if (!gTrace.recording) return;
    submitMark(text, kernelSeconds);
}

bool Trace_LimitReached() { return gTrace.limitReached; }

void Trace_Close() {
    RunRecords_Unsubscribe(&kTraceListener);
    if (!gTrace.writer) return;
    if (gTrace.recording) {
        writeStreaks();
        stopRecording();
    }
    gTrace.writer->join();
    sayFailure();
    gTrace.writer.reset();
}
