#include "web/WebView.h"

#include <cstdio>
#include <map>

#include "ev/EV_File.h"
#include "lab/LabControl.h"
#include "lab/LabFaults.h"
#include "observe/Json.h"
#include "observe/RunRecords.h"

namespace {

// Runs of one task closer than this (kernel seconds) are drawn as one span:
// a task with period 0 runs on every pass and would flood the lanes.
constexpr double kMergeSeconds = 0.002;

struct FileView {
    std::string text;
    std::string writer;   // name of the task that wrote it last; empty: none yet
    bool seen = false;
};

struct Refusal {
    bool seen = false;    // a key was refused since the start
    int key = 0;
    std::string reason;
    double atSeconds = 0.0;   // kernel time of the run that refused it
};

struct ControlVerdict {
    bool seen = false;
    std::string line;
    bool taken = false;
    std::string reason;
    double atSeconds = 0.0;
};

struct View {
    bool listening = false;
    WebRaceSource race = nullptr;
    const char* inputKey = nullptr;
    int inputTaskId = -1;
    FileView files[kSignalFileCount];
    Refusal refusal;
    std::map<int, std::string> names;
    std::vector<WebRun> runs;
    bool lastMarked = false;   // runs.back() took a key, wrote or showed: nothing merges into it
    bool changed = true;
    int32_t lastCells[8] = {0};
    bool lastRacing = false;
    const struct EV_Time* doorTimer = nullptr;
    int controllerTaskId = -1;
    double doorTimeoutFiredAt = -1.0;   // kernel time the controller last ordered the automatic close
    ControlVerdict control;
    std::string lastLab;                // the lab's JSON as last sent
};

View gView;

int fileIndex(const std::string& name) {
    for (int i = 0; i < kSignalFileCount; ++i) {
        if (name == kSignalFileNames[i]) return i;
    }
    return -1;
}

void noteFile(const RunAccess& access, const std::string* writer) {
    const int index = fileIndex(access.file);
    if (index < 0) return;
    // A read that found no file says nothing about its text.
    if (writer == nullptr && access.result == 1) return;
    FileView& file = gView.files[index];
    if (file.seen && file.text == access.text && (writer == nullptr || file.writer == *writer)) return;
    file.text = access.text;
    file.seen = true;
    if (writer != nullptr) file.writer = *writer;
    gView.changed = true;
}

// The key the input task decided on in this run when it came from a key
// press, 0 when the run went on with the letter of Command.txt. A key from
// a page reaches the input task through its queue, not the keyboard: the
// web task's run took it, and the input run's record has no key; the task reloads its key from Command.txt at the
// start of every run, so a different key after the run was pressed. 'r' and
// 's' leave 'N' behind: their write to Safety.txt tells them.
int pressedKey(const RunRecord& record) {
    if (record.taskId != gView.inputTaskId || gView.inputKey == nullptr || record.call != RunCall::Run) return 0;
    for (const RunAccess& write : record.writes) {
        if (write.file == "Safety.txt" && write.text == "h") return 'r';
        if (write.file == "Safety.txt" && write.text == "s") return 's';
    }
    const RunAccess* command = nullptr;
    for (const RunAccess& read : record.reads) {
        if (read.file == "Command.txt") {
            command = &read;
            break;
        }
    }
    // Without Command.txt the run ended before it looked at the keys.
    if (command == nullptr || command->result == 1) return 0;
    const char letter = command->text.empty() ? static_cast<char>(0xFF) : command->text[0];
    const char key = *gView.inputKey;
    return key != 0 && key != letter ? static_cast<unsigned char>(key) : 0;
}

// A run the page marks or tells apart from the runs around it: one that
// took a key, wrote a file or showed a message.
bool marked(const RunRecord& record, int pressed) {
    return pressed != 0 || !record.keys.empty() || !record.writes.empty() || !record.shown.empty();
}

// Appends `item` as one more string of a JSON list unless the details would
// outgrow their bound; false once they are full.
bool addItem(std::string* json, bool first, const std::string& item) {
    const std::string quoted = WebView_JsonString(item);
    // Room kept for the closing of the lists that may follow.
    if (json->size() + quoted.size() + 64 > kWebRunDetailBytes) return false;
    if (!first) *json += ',';
    *json += quoted;
    return true;
}

void addAccesses(std::string* json, const char* key, const std::vector<RunAccess>& accesses, bool* full) {
    *json += std::string("\"") + key + "\":[";
    bool first = true;
    for (const RunAccess& access : accesses) {
        if (*full) break;
        if (!addItem(json, first, access.file + (access.result == 1 ? '!' : '=') + access.text)) *full = true;
        first = false;
    }
    *json += ']';
}

void addTexts(std::string* json, const char* key, const std::vector<std::string>& texts, bool* full) {
    *json += std::string(",\"") + key + "\":[";
    bool first = true;
    for (const std::string& text : texts) {
        if (*full) break;
        if (!addItem(json, first, text)) *full = true;
        first = false;
    }
    *json += ']';
}

// `pressed`: a key the run decided on that the record's keys miss (0: none).
// Empty for a run with nothing in its lists (the web task's own, most
// often): the page takes missing lists for empty ones.
std::string detailsOf(const RunRecord& record, int pressed) {
    if (pressed == 0 && record.reads.empty() && record.writes.empty() && record.keys.empty() && record.said.empty() &&
        record.shown.empty()) {
        return std::string();
    }
    bool full = false;
    std::string json = "{";
    addAccesses(&json, "read", record.reads, &full);
    json += ',';
    addAccesses(&json, "wrote", record.writes, &full);
    std::vector<std::string> keys;
    bool pressedListed = pressed == 0;
    for (const RunKey& key : record.keys) {
        keys.emplace_back(1, static_cast<char>(key.key));
        pressedListed = pressedListed || key.key == pressed;
    }
    if (!pressedListed) keys.emplace_back(1, static_cast<char>(pressed));
    addTexts(&json, "took", keys, &full);
    addTexts(&json, "said", record.said, &full);
    addTexts(&json, "shown", record.shown, &full);
    if (full) json += ",\"cut\":true";
    return json + "}";
}

void noteRun(const RunRecord& record) {
    const int pressed = pressedKey(record);
    const bool marks = marked(record, pressed);
    if (!gView.runs.empty() && !marks) {
        WebRun& last = gView.runs.back();
        if (last.task == record.taskId && !gView.lastMarked &&
            record.startSeconds - last.startSeconds <= kMergeSeconds * last.merged) {
            ++last.merged;
            last.details.clear();
            return;
        }
    }
    gView.runs.push_back(WebRun{record.taskId, record.dueSeconds, record.startSeconds, 1, detailsOf(record, pressed)});
    gView.lastMarked = marks;
}

// The input task prints on channel 0 only to refuse the key it decided on
// in that run, which it still holds when the run ends.
void noteRefusal(const RunRecord& record) {
    if (record.taskId != gView.inputTaskId || record.shown.empty()) return;
    std::string reason = record.shown.back();
    const size_t first = reason.find_first_not_of("\r\n");
    reason = first == std::string::npos ? std::string() : reason.substr(first);
    gView.refusal.seen = true;
    gView.refusal.key = gView.inputKey != nullptr ? *gView.inputKey : '?';
    gView.refusal.reason = reason;
    gView.refusal.atSeconds = record.startSeconds;
    gView.changed = true;
}

// The controller writes 'c' into Command.txt only when its door-open
// time-out fires.
void noteDoorTimeout(const RunRecord& record) {
    if (record.taskId != gView.controllerTaskId) return;
    for (const RunAccess& write : record.writes) {
        if (write.file == "Command.txt" && write.text == "c") gView.doorTimeoutFiredAt = record.startSeconds;
    }
}

void callEnded(void*, const RunRecord& record) {
    if (gView.names.find(record.taskId) == gView.names.end()) {
        gView.names[record.taskId] = record.name;
        gView.changed = true;
    }
    for (const RunAccess& read : record.reads) noteFile(read, nullptr);
    for (const RunAccess& write : record.writes) noteFile(write, &record.name);
    if (record.call == RunCall::Run) {
        noteRun(record);
        noteRefusal(record);
        noteDoorTimeout(record);
    }
}

const RunListener kListener = {nullptr, nullptr, callEnded};

bool raceChanged(int32_t cells[8], bool* racing) {
    *racing = gView.race != nullptr && gView.race(cells);
    if (!*racing) {
        for (int i = 0; i < 8; ++i) cells[i] = 0;
    }
    bool changed = *racing != gView.lastRacing;
    for (int i = 0; i < 8; ++i) changed = changed || cells[i] != gView.lastCells[i];
    return changed;
}

std::string number(double value) {
    char text[32];
    snprintf(text, sizeof text, "%.3f", value);
    return text;
}

std::string orNull(double seconds) { return seconds < 0.0 ? "null" : number(seconds); }

// The lab panel: the faults in force with their times, the greedy task, the
// last control's verdict and the door-open time-out.
std::string labJson(double kernelSeconds) {
    std::string out = "{\"faults\":[";
    bool first = true;
    for (int fault = 0; fault < kLabFaultCount; ++fault) {
        const std::string name = LabFaults_Name(fault);
        if (name.empty()) continue;
        if (!first) out += ",";
        first = false;
        out += "{\"fault\":" + std::to_string(fault) + ",\"name\":" + Json_String(name) +
               ",\"since\":" + number(LabFaults_Since(fault)) + "}";
    }
    out += "],\"hog\":";
    struct EV_LabHogSetting hog;
    if (LabControl_Hog(&hog)) {
        out += "{\"work\":" + std::to_string(hog.workMs) + ",\"period\":" + std::to_string(hog.periodMs) +
               ",\"sliced\":" + (hog.sliced ? "true" : "false") + "}";
    } else {
        out += "null";
    }
    out += ",\"control\":";
    const ControlVerdict& control = gView.control;
    if (!control.seen) {
        out += "null";
    } else {
        out += "{\"line\":" + Json_String(control.line) + ",\"taken\":" + (control.taken ? "true" : "false") +
               ",\"reason\":" + Json_String(control.reason) + ",\"at\":" + number(control.atSeconds) + "}";
    }
    out += ",\"doorTimeout\":";
    const struct EV_Time* timer = gView.doorTimer;
    if (timer == nullptr || timer->owner == nullptr) {
        out += "null";
    } else {
        out += "{\"seconds\":" + std::to_string(static_cast<int>(kernelSeconds - timer->startTime)) +
               ",\"permit\":" + std::to_string(timer->permit) + ",\"firedAt\":" + orNull(gView.doorTimeoutFiredAt) +
               "}";
    }
    return out + "}";
}

}  // namespace

void WebView_WatchDoorTimeout(const struct EV_Time* doorTimer, int controllerTaskId) {
    gView.doorTimer = doorTimer;
    gView.controllerTaskId = controllerTaskId;
}

void WebView_NoteControl(const std::string& line, bool taken, const std::string& reason, double kernelSeconds) {
    gView.control = ControlVerdict{true, line, taken, reason, kernelSeconds};
    gView.changed = true;
}

std::string WebView_JsonString(const std::string& text) { return Json_String(text); }

void WebView_Start(WebRaceSource race, const char* inputKey, int inputTaskId) {
    gView = View();
    gView.race = race;
    gView.inputKey = inputKey;
    gView.inputTaskId = inputTaskId;
    gView.listening = true;
    RunRecords_Subscribe(&kListener);
}

void WebView_Stop() {
    if (!gView.listening) return;
    RunRecords_Unsubscribe(&kListener);
    gView.listening = false;
}

bool WebView_TakeState(double kernelSeconds, bool ended, std::string* json) {
    int32_t cells[8];
    bool racing = false;
    const bool raceMoved = raceChanged(cells, &racing);
    const std::string lab = labJson(kernelSeconds);
    const bool labMoved = lab != gView.lastLab;
    if (!gView.changed && !raceMoved && !labMoved && !ended) return false;
    gView.lastLab = lab;
    gView.changed = false;
    gView.lastRacing = racing;
    for (int i = 0; i < 8; ++i) gView.lastCells[i] = cells[i];

    std::string out = "{\"kernel\":" + number(kernelSeconds);
    out += ",\"ended\":";
    out += ended ? "true" : "false";
    out += ",\"files\":{";
    for (int i = 0; i < kSignalFileCount; ++i) {
        const FileView& file = gView.files[i];
        if (i > 0) out += ",";
        out += WebView_JsonString(kSignalFileNames[i]) +
               ":{\"text\":" + (file.seen ? WebView_JsonString(file.text) : "null") +
               ",\"writer\":" + WebView_JsonString(file.writer) + "}";
    }
    out += "},\"refused\":";
    if (!gView.refusal.seen) {
        out += "null";
    } else {
        out += "{\"key\":" + WebView_JsonString(std::string(1, static_cast<char>(gView.refusal.key))) +
               ",\"reason\":" + WebView_JsonString(gView.refusal.reason) +
               ",\"at\":" + number(gView.refusal.atSeconds) + "}";
    }
    out += ",\"names\":{";
    bool first = true;
    for (const auto& entry : gView.names) {
        if (!first) out += ",";
        first = false;
        out += "\"" + std::to_string(entry.first) + "\":" + WebView_JsonString(entry.second);
    }
    out += "},\"race\":";
    if (!racing) {
        out += "null";
    } else {
        out += "[";
        for (int i = 0; i < 8; ++i) out += (i > 0 ? "," : "") + std::to_string(cells[i]);
        out += "]";
    }
    out += ",\"lab\":" + lab + "}";
    *json = out;
    return true;
}

void WebView_TakeRuns(std::vector<WebRun>* runs) {
    runs->swap(gView.runs);
    gView.runs.clear();
}
