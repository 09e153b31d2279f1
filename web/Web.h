// Web: a page that watches and drives the elevator from a browser, live,
// behind the setting `web_port` (unset: no server, no task, nothing changes).
//
// The web task (an id of its own, created only with the setting) is the
// kernel's side: every kWebPeriodMs of kernel time it gives the keys that
// pages sent to the input task (EV_InputQueueKey, the queue typed keys go
// into, so the input task's rules decide), and leaves the page's news in the
// mailbox: the state when something changed, the task runs since its last
// run, applies the lab controls they sent (lab/LabControl.h) and notes each
// verdict for the page. The server (web/WebServer.h) runs on threads of its own that touch
// nothing but the mailbox. When the web task finds itself the last task, the
// elevator has ended: it tells the pages and removes itself.
//
// The Windows console program has no page.
#ifndef WEB_WEB_H
#define WEB_WEB_H

#include "kernel/Timer.h"
#include "web/WebView.h"

// Kernel time between two runs of the web task. The page should follow the
// plant within 100 ms of wall time; this is well inside it on the wall clock
// at speed 1 and far inside it on the clock that counts passes, which runs
// faster. On a slowed wall clock (kernel_speed below 1) the period shrinks
// with the speed, so that it stays 50 ms of wall time.
constexpr int kWebPeriodMs = 50;

// What the program tells the page about itself: where the demonstration's
// race stands (may be null), and where the input task keeps the key it is
// deciding on, read after a run of the input task that printed a refusal.
struct WebProgramView {
    WebRaceSource race;
    const char* inputKey;
    int inputTaskId;
    // The controller's door-open stopwatch and the controller's task id, for
    // the lab panel (may be null).
    const struct EV_Time* doorTimer = nullptr;
    int controllerTaskId = -1;
};

// With `web_port` set: starts the server and the run records' listener and
// prints the page's address on standard output. 0 when off or started; 1
// after a message on standard error when the server cannot listen.
int Web_Start(const WebProgramView& program);
// Whether Web_Start started the page (and the web task should be created).
bool Web_IsOn();
// Lets every page go and stops the server; nothing when it was off.
void Web_Stop();

// The web task's Init and Run.
void EV_Web(Thread* task);
void OnWeb(Thread* task);

#endif
