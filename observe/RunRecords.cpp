#include "observe/RunRecords.h"

#include <algorithm>
#include <unordered_map>

#include "ev/EV_File.h"
#include "kernel/Panel.h"
#include "kernel/Timer.h"
#include "kernel/port/Port.h"

namespace {

RunTaskNamer gNamer = nullptr;
double gKernelPace = 0.0;
std::unordered_map<int, std::string> gNames;  // the namer's answers, asked once per id

std::vector<const RunListener*> gListeners;
bool gNotifying = false;
bool gUnsubscribedWhileNotifying = false;

// The calls under way, innermost last. The records are kept when a call
// ends and reused by the next call at that depth, so their lists keep their
// room and a call costs no allocation once the stack has grown.
std::vector<RunRecord> gFrames;
size_t gDepth = 0;

const std::string& nameOf(int taskId) {
    auto found = gNames.find(taskId);
    if (found != gNames.end()) return found->second;
    std::string name = gNamer != nullptr ? gNamer(taskId) : std::string();
    if (name.empty()) name = "task " + std::to_string(taskId);
    return gNames.emplace(taskId, std::move(name)).first->second;
}

void tell(void (*RunListener::*callback)(void*, const RunRecord&), const RunRecord& record) {
    gNotifying = true;
    for (const RunListener* listener : gListeners) {
        if (listener != nullptr && listener->*callback != nullptr) (listener->*callback)(listener->context, record);
    }
    gNotifying = false;
    if (gUnsubscribedWhileNotifying) {
        gListeners.erase(std::remove(gListeners.begin(), gListeners.end(), nullptr), gListeners.end());
        gUnsubscribedWhileNotifying = false;
    }
}

void callBegins(const Thread* task, ZekuCall call, double due) {
    if (gDepth == gFrames.size()) gFrames.emplace_back();
    RunRecord& record = gFrames[gDepth];
    record.taskId = task->id;
    record.call = call;
    record.name = nameOf(task->id);
    record.pass = zekuPasses;
    record.depth = static_cast<int>(gDepth);
    record.dueSeconds = due;
    // Tasks created before the kernel's loop began were due, on a clock that
    // had not yet moved, while the program was still starting: no task could
    // run before the first pass, so that is when they were due.
    if (call == ZekuCall::Run && zekuPasses == 1 && due < getClock()) record.dueSeconds = getClock();
    record.startWallMs = Port_MillisecondsSinceStart();
    record.startSeconds = getClock();
    if (gDepth > 0) {
        const RunRecord& outer = gFrames[gDepth - 1];
        record.startSeconds = outer.startSeconds + (record.startWallMs - outer.startWallMs) * 0.001 * gKernelPace;
    }
    record.endSeconds = record.startSeconds;
    record.endWallMs = record.startWallMs;
    record.reads.clear();
    record.writes.clear();
    record.keys.clear();
    record.said.clear();
    record.shown.clear();
    ++gDepth;
    tell(&RunListener::callBegan, record);
}

void callEnds(ZekuCall) {
    // Recording may have stopped (and the stack been emptied) inside the call.
    if (gDepth == 0) return;
    RunRecord& record = gFrames[gDepth - 1];
    record.endWallMs = Port_MillisecondsSinceStart();
    record.endSeconds = record.startSeconds + (record.endWallMs - record.startWallMs) * 0.001 * gKernelPace;
    tell(&RunListener::callEnded, record);
    if (gDepth > 0) --gDepth;  // the last listener may have left meanwhile
}

RunRecord* callUnderWay() { return gDepth > 0 ? &gFrames[gDepth - 1] : nullptr; }

void fileAccessed(EV_Access access, const char* fileName, const char* text, size_t length, int result) {
    RunRecord* record = callUnderWay();
    if (record == nullptr) return;
    std::vector<RunAccess>& list = access == EV_Access::Read ? record->reads : record->writes;
    list.push_back(RunAccess{fileName, std::string(text, length), result});
}

void keyTaken(int key) {
    RunRecord* record = callUnderWay();
    if (record != nullptr) record->keys.push_back(RunKey{key, Port_MillisecondsSinceStart()});
}

void printed(int channel, const char* text) {
    RunRecord* record = callUnderWay();
    if (record == nullptr) return;
    if (channel == 1) record->said.emplace_back(text);
    if (channel == 0) record->shown.emplace_back(text);
}

const ZekuCallWatch kCallWatch = {callBegins, callEnds};
const PanelWatch kPanelWatch = {keyTaken, printed};

void setHooks(bool on) {
    zekuSetCallWatch(on ? &kCallWatch : nullptr);
    EV_SetFileWatch(on ? fileAccessed : nullptr);
    Panel_SetWatch(on ? &kPanelWatch : nullptr);
    if (!on) gDepth = 0;
}

}  // namespace

void RunRecords_Note(const char* text) {
    RunRecord* record = callUnderWay();
    if (record != nullptr) record->said.emplace_back(text);
}

void RunRecords_NoteKey(int key) { keyTaken(key); }

const char* RunCallName(RunCall call) {
    switch (call) {
        case RunCall::Init: return "init";
        case RunCall::Run: return "run";
        case RunCall::Destroy: return "destroy";
    }
    return "run";
}

void RunRecords_SetNamer(RunTaskNamer namer) {
    gNamer = namer;
    gNames.clear();
}

void RunRecords_SetKernelPace(double kernelSecondsPerWallSecond) { gKernelPace = kernelSecondsPerWallSecond; }

void RunRecords_Subscribe(const RunListener* listener) {
    if (listener == nullptr || std::find(gListeners.begin(), gListeners.end(), listener) != gListeners.end()) return;
    gListeners.push_back(listener);
    if (RunRecords_Listeners() == 1) setHooks(true);
}

void RunRecords_Unsubscribe(const RunListener* listener) {
    auto found = std::find(gListeners.begin(), gListeners.end(), listener);
    if (found == gListeners.end() || listener == nullptr) return;
    if (gNotifying) {
        // The loop that tells the listeners is walking the list: leave a gap
        // that it skips and that is closed when it is done.
        *found = nullptr;
        gUnsubscribedWhileNotifying = true;
    } else {
        gListeners.erase(found);
    }
    if (RunRecords_Listeners() == 0) setHooks(false);
}

int RunRecords_Listeners() {
    return static_cast<int>(std::count_if(gListeners.begin(), gListeners.end(),
                                          [](const RunListener* listener) { return listener != nullptr; }));
}

double RunRecords_WallMs() { return Port_MillisecondsSinceStart(); }
