/*
 * Passes keys and lab control lines from the page threads to the kernel, and the state and task
 * runs the other way, under the box's one mutex. Input is taken out once, by the kernel's side.
 * News stays in the box and each reader keeps its own cursors (state version and next run number),
 * so one page's reading takes nothing from another. Publishing and closing wake the waiting
 * readers; a posted key or control waits for the kernel's next call.
 */
#include "web/WebMailbox.h"

#include <algorithm>
#include <chrono>

namespace {

// One past the newest run's number: firstRunSeq 100 with 3 runs held gives 103. The caller holds
// the lock.
uint64_t endRunSeq(const WebMailbox& box) { return box.firstRunSeq + box.runs.size(); }

// A closed box counts as news for good, so a wait after the end returns at once.
bool hasNews(const WebMailbox& box, uint64_t version, uint64_t nextRunSeq) {
    return box.closed || box.stateVersion > version || endRunSeq(box) > nextRunSeq;
}

int othersWaiting(const WebMailbox& box) {
    return static_cast<int>(
        std::count_if(box.keys, box.keys + box.keyCount, [](char k) { return k != 's' && k != 'q'; }));
}

// Whether the newest key waiting, a quit aside (the input task takes a quit
// first wherever it waits), is a recovery.
bool recoveryIsNewest(const WebMailbox& box) {
    for (int i = box.keyCount - 1; i >= 0; --i) {
        if (box.keys[i] != 'q') return box.keys[i] == 'r';
    }
    return false;
}

}  // namespace

int WebMailbox_Exchange(WebMailbox* box, const std::string* state, const std::vector<WebRun>& runs, char* keysOut,
                        int room) {
    int taken = 0;
    bool published = false;
    {
        std::lock_guard<std::mutex> hold(box->lock);
        while (taken < box->keyCount && taken < room) {
            keysOut[taken] = box->keys[taken];
            ++taken;
        }
        // Keys beyond `room` move to the front in order: with 5 waiting and room for 3, the last
        // two land at 0 and 1.
        for (int i = taken; i < box->keyCount; ++i) box->keys[i - taken] = box->keys[i];
        box->keyCount -= taken;
        if (state != nullptr) {
            box->state = *state;
            ++box->stateVersion;
            published = true;
        }
        for (const WebRun& run : runs) box->runs.push_back(run);
        while (box->runs.size() > kWebRunBacklog) {
            box->runs.pop_front();
            // Rises with each run dropped, so the runs that stay keep their numbers and readers'
            // cursors still fit.
            ++box->firstRunSeq;
        }
        published = published || !runs.empty();
    }
    // Notified after the lock is released, so that a woken reader need not block on it.
    if (published) box->news.notify_all();
    return taken;
}

void WebMailbox_TakeControls(WebMailbox* box, std::vector<std::string>* lines) {
    lines->clear();
    std::lock_guard<std::mutex> hold(box->lock);
    lines->assign(box->controls.begin(), box->controls.end());
    box->controls.clear();
}

bool WebMailbox_PostControl(WebMailbox* box, const std::string& line) {
    std::lock_guard<std::mutex> hold(box->lock);
    if (box->closed || box->controls.size() >= kWebControlBacklog) return false;
    box->controls.push_back(line);
    return true;
}

void WebMailbox_Close(WebMailbox* box) {
    {
        std::lock_guard<std::mutex> hold(box->lock);
        box->closed = true;
    }
    box->news.notify_all();
}

bool WebMailbox_PostKey(WebMailbox* box, char key) {
    std::lock_guard<std::mutex> hold(box->lock);
    if (box->closed) return false;
    char* const begin = box->keys;
    char* const end = box->keys + box->keyCount;
    if (key == 's' && std::find(begin, end, 's') != end) {
        // Everything before this stop is dropped by the input task; only a
        // waiting 'q' still means something.
        const bool quit = std::find(begin, end, 'q') != end;
        // The new stop is appended below: waiting a, s, b, q become q, s.
        box->keyCount = 0;
        if (quit) box->keys[box->keyCount++] = 'q';
    } else if (key == 'q') {
        if (std::find(begin, end, 'q') != end) return true;
    } else if (key != 's' && othersWaiting(*box) >= kWebKeyBacklog) {
        // Full. A recovery gets in all the same, unless it would follow
        // another one and do again what that one does. Only a stop comes
        // between two of them, and a second stop empties the box, so at most
        // two recoveries wait past a full backlog.
        if (key != 'r') return false;
        if (recoveryIsNewest(*box)) return true;
    }
    // No bounds check here: the branches above keep the count within kWebKeyRoom, at most 16 + 2 +
    // 1 + 1 = 20.
    box->keys[box->keyCount++] = key;
    return true;
}

bool WebMailbox_Read(WebMailbox* box, uint64_t* version, uint64_t* nextRunSeq, std::string* state,
                     std::vector<WebRun>* runs, bool* closed) {
    std::lock_guard<std::mutex> hold(box->lock);
    bool copied = false;
    state->clear();
    runs->clear();
    if (box->stateVersion > *version) {
        *state = box->state;
        *version = box->stateVersion;
        copied = true;
    }
    // Must come before the subtraction below, which would wrap for a cursor older than the oldest
    // run kept.
    if (*nextRunSeq < box->firstRunSeq) *nextRunSeq = box->firstRunSeq;
    const uint64_t end = endRunSeq(*box);
    if (end > *nextRunSeq) {
        runs->assign(box->runs.begin() + static_cast<long>(*nextRunSeq - box->firstRunSeq), box->runs.end());
        *nextRunSeq = end;
        copied = true;
    }
    *closed = box->closed;
    // False for a box closed with nothing new, so the caller must look at `*closed` as well.
    return copied;
}

uint64_t WebMailbox_RecentRunSeq(WebMailbox* box, uint64_t count) {
    std::lock_guard<std::mutex> hold(box->lock);
    const uint64_t end = endRunSeq(*box);
    // Unsigned, so 100 runs with a count of 2500 must give 0 rather than wrap.
    return end > count ? end - count : 0;
}

void WebMailbox_WaitForNews(WebMailbox* box, uint64_t version, uint64_t nextRunSeq, const std::atomic<bool>* stop,
                            int timeoutMs) {
    std::unique_lock<std::mutex> hold(box->lock);
    // The condition is tested under the lock before sleeping, so news published earlier is not
    // slept through.
    box->news.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                       [&] { return stop->load() || hasNews(*box, version, nextRunSeq); });
}
