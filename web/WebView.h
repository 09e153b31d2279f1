// WebView: what the page shows, gathered on the kernel's thread from the run
// records (observe/RunRecords.h) and turned into the page's JSON.
//
// It listens to every call the kernel makes and keeps: the text of each
// signal file as a task last read or wrote it, and which task wrote it last;
// the last key the input task refused, with the reason it printed on
// channel 0 in the run that took the key; and each task's runs for the
// lanes, with what each did (WebRun::details; a key the input task took
// from its queue, as a page's keys come, is added to them). The web task (web/Web.h) asks it for a new state and the runs
// since its last run, and hands both to the mailbox.
//
// Nothing here is shared with another thread.
#ifndef WEB_WEBVIEW_H
#define WEB_WEBVIEW_H

#include <cstdint>
#include <string>
#include <vector>

#include "ev/EV_Time.h"
#include "web/WebMailbox.h"

// Where the demonstration's race stands: fills `cells` with the cells each
// of the eight runners covered and returns true while a race is on.
using WebRaceSource = bool (*)(int32_t cells[8]);

// Starts listening to the run records. `race` may be null; `inputKey` is
// where the input task keeps the key it decides on (read after a run of
// task `inputTaskId` that printed a refusal on channel 0); may be null.
void WebView_Start(WebRaceSource race, const char* inputKey, int inputTaskId);
void WebView_Stop();

// The state as JSON, when it changed since the last call (true), with the
// kernel time in it. `ended` marks the last state.
bool WebView_TakeState(double kernelSeconds, bool ended, std::string* json);

// What the page's lab panel shows besides the faults and the greedy task:
// the controller's door-open stopwatch (`doorTimer`, the record of task
// `controllerTaskId`), the one time-out of the elevator's rules, running
// and the moment it fired.
void WebView_WatchDoorTimeout(const struct EV_Time* doorTimer, int controllerTaskId);

// The verdict on a lab control (lab/LabControl.h), shown on the page.
void WebView_NoteControl(const std::string& line, bool taken, const std::string& reason, double kernelSeconds);

// The runs recorded since the last call.
void WebView_TakeRuns(std::vector<WebRun>* runs);

// A text as a JSON string, quotes included (observe/Json.h): any file
// content stays valid JSON.
std::string WebView_JsonString(const std::string& text);

#endif
