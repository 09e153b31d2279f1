// WebMailbox: the one place where the kernel's thread and the web server's
// threads meet. The kernel stays one thread: the server never touches a
// task, the kernel or a signal-file slot; it only leaves keys here and takes
// the page's news from here, under one lock held for a few copies.
//
// Kernel side: the web task calls WebMailbox_Exchange once per run: it takes
// the keys the pages sent and leaves the new state (when something changed)
// and the task runs recorded since its last run.
// The lab's controls (lab/LabControl.h) travel the same way: the server
// leaves a page's control line with WebMailbox_PostControl, the web task
// takes the lines with WebMailbox_TakeControls and applies them.
// Server side: WebMailbox_PostKey for a key from a page,
// WebMailbox_RecentRunSeq for where a new page starts, WebMailbox_Read for
// what a page has not seen yet, WebMailbox_WaitForNews to sleep until there
// is some.
//
// Bounded everywhere, so that no page, however fast or slow, can make it
// grow: a few keys (more are refused until the kernel takes them), one state
// (a newer one replaces it), and the runs of the last few seconds (the
// oldest fall off; a page that falls behind further just misses them).
//
// The stop 's' and the quit 'q' are never refused, however full the keys
// are: a page that floods keys must not keep another page's stop out. Each
// has a place of its own beyond the cap, so that they still arrive in the
// order posted; a second 's' while one waits takes the place of the first
// and of the keys before it (the input task would drop those anyway, as it
// drops every key given before a stop), and a second 'q' adds nothing.
#ifndef WEB_WEBMAILBOX_H
#define WEB_WEBMAILBOX_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// One run of a task, as the lanes draw it and a hover tells it.
struct WebRun {
    int32_t task;
    double dueSeconds;     // kernel time the run was due
    double startSeconds;   // kernel time it began
    int32_t merged;        // 1, or how many back-to-back runs this one stands for
    // What the run did, as a JSON object of lists ({"read":["Limit.txt=yynnyynn"],"wrote":[],"took":[],
    // "said":[],"shown":[]}), made once on the kernel's thread so that the mailbox and each page copy one
    // string; at most kWebRunDetailBytes. Empty for a span of merged runs and for a run with all its lists
    // empty.
    std::string details{};
};

// The most bytes of one run's details: with kWebRunBacklog runs this bounds
// the mailbox's runs (a run of the elevator's tasks takes about 200).
constexpr size_t kWebRunDetailBytes = 1024;

// The most keys other than 's' and 'q' that wait for the kernel; past them
// an 'r' still gets in (see WebMailbox_PostKey).
constexpr int kWebKeyBacklog = 16;
// Room for every key that may wait: the backlog, two 'r' past it (one before
// a waiting 's', one after), one 's' and one 'q'.
constexpr int kWebKeyRoom = kWebKeyBacklog + 4;
constexpr size_t kWebRunBacklog = 8192;
// The most lab controls that wait for the kernel; more are refused. A
// control is applied within one run of the web task, so a page that finds
// them full is sending faster than anyone can watch the plant.
constexpr size_t kWebControlBacklog = 4;

struct WebMailbox {
    std::mutex lock;
    std::condition_variable news;
    char keys[kWebKeyRoom];       // oldest first
    int keyCount = 0;
    std::string state;            // JSON of the elevator's state; empty before the first
    uint64_t stateVersion = 0;    // +1 at every new state
    std::deque<WebRun> runs;
    std::deque<std::string> controls;   // lab control lines, oldest first
    uint64_t firstRunSeq = 0;     // sequence number of runs.front()
    bool closed = false;          // the program ends: every page is told and let go
};

// Kernel side. Copies up to `room` keys into `keysOut` (in the order they
// came) and returns how many; publishes `state` when it is not null and the
// runs given.
int WebMailbox_Exchange(WebMailbox* box, const std::string* state, const std::vector<WebRun>& runs, char* keysOut,
                        int room);

// Kernel side: moves the waiting lab control lines into `lines`, oldest first.
void WebMailbox_TakeControls(WebMailbox* box, std::vector<std::string>* lines);

// Marks the end: waiting readers wake and see `closed`.
void WebMailbox_Close(WebMailbox* box);

// Server side. False when the backlog is full (the key is not taken); never
// for 's', 'r' and 'q' while the box is open. An 'r' past a full backlog
// that would follow another 'r' adds nothing, as a second 'q' adds nothing.
bool WebMailbox_PostKey(WebMailbox* box, char key);

// Server side. False when kWebControlBacklog lines wait already, or the box
// is closed: the line is not taken.
bool WebMailbox_PostControl(WebMailbox* box, const std::string& line);

// What a page has not seen: the state when its version is newer than
// `*version` (then `*version` follows), and the runs from `*nextRunSeq` on
// (then `*nextRunSeq` follows; runs that fell off are skipped). True when
// anything was copied; `*closed` tells the end.
bool WebMailbox_Read(WebMailbox* box, uint64_t* version, uint64_t* nextRunSeq, std::string* state,
                     std::vector<WebRun>* runs, bool* closed);

// The sequence number of the first of the last `count` runs published (0
// when fewer were): where a new page starts reading.
uint64_t WebMailbox_RecentRunSeq(WebMailbox* box, uint64_t count);

// Sleeps until there is something newer than `version` / `nextRunSeq`, the
// box is closed, `*stop` is set (then wake the box's `news` to be heard), or
// `timeoutMs` passed.
void WebMailbox_WaitForNews(WebMailbox* box, uint64_t version, uint64_t nextRunSeq, const std::atomic<bool>* stop,
                            int timeoutMs);

#endif
