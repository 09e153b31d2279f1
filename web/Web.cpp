#include "web/Web.h"

#include <cstdio>
#include <string>
#include <vector>

#include "ev/EV_Input.h"
#include "config/EV_Settings.h"
#include "lab/LabControl.h"
#include "observe/RunRecords.h"
#include "web/WebMailbox.h"
#include "web/WebServer.h"

namespace {

WebMailbox* gBox = nullptr;   // set while the page is on
int gPeriodMs = kWebPeriodMs;

int periodFor(const EV_Settings& settings) {
    if (settings.kernelClock != EV_KernelClock::Wall || settings.kernelSpeed >= 1.0) return kWebPeriodMs;
    const int period = static_cast<int>(kWebPeriodMs * settings.kernelSpeed);
    return period < 1 ? 1 : period;
}

// The lab controls the pages sent, applied before the state is taken, so
// that it shows them in force (or refused).
void applyControls() {
    std::vector<std::string> lines;
    WebMailbox_TakeControls(gBox, &lines);
    for (const std::string& line : lines) {
        std::string reason;
        const bool taken = LabControl_Apply(line, &reason);
        WebView_NoteControl(line, taken, reason, getClock());
    }
}

void publish(bool ended) {
    if (!ended) applyControls();
    std::string state;
    const bool changed = WebView_TakeState(getClock(), ended, &state);
    std::vector<WebRun> runs;
    WebView_TakeRuns(&runs);
    char keys[kWebKeyRoom];
    const int count = WebMailbox_Exchange(gBox, changed ? &state : nullptr, runs, keys, kWebKeyRoom);
    for (int i = 0; i < count; ++i) {
        // The page's keys enter the keyboard's backlog here, as the input
        // task's own run takes the terminal's: the records say this run took them.
        RunRecords_NoteKey(keys[i]);
        EV_InputQueueKey(keys[i]);
    }
}

}  // namespace

int Web_Start(const WebProgramView& program) {
    const EV_Settings& settings = EV_GetSettings();
    if (settings.webPort == 0) return 0;
    gBox = new WebMailbox();
    WebServerConfig config;
    config.bind = settings.webBind;
    config.port = settings.webPort;
    config.token = settings.webToken;
    config.hosts = settings.webHosts;
    std::string error;
    if (WebServer_Start(config, gBox, &error) != 0) {
        fprintf(stderr, "%s\n", error.c_str());
        delete gBox;
        gBox = nullptr;
        return 1;
    }
    WebView_Start(program.race, program.inputKey, program.inputTaskId);
    WebView_WatchDoorTimeout(program.doorTimer, program.controllerTaskId);
    gPeriodMs = periodFor(settings);
    // Every address bound: the one every browser on this machine opens.
    const std::string shown = config.bind == "0.0.0.0" ? "127.0.0.1" : config.bind;
    const std::string address = "http://" + shown + ":" + std::to_string(config.port) + "/";
    printf("\nThe elevator's page: %s", address.c_str());
    fflush(stdout);
    return 0;
}

bool Web_IsOn() { return gBox != nullptr; }

void Web_Stop() {
    if (!Web_IsOn()) return;
    WebView_Stop();
    WebServer_Stop();
    delete gBox;
    gBox = nullptr;
}

void EV_Web(Thread* task) { nextRun(task, gPeriodMs); }

void OnWeb(Thread* task) {
    nextRun(task, gPeriodMs);
    // Alone in the list: every other task has ended, and with them the
    // program. The pages get the last state; the loop in main then ends.
    if (Thread_checkStayAnother() == 1) {
        publish(true);
        delete_(task);
        return;
    }
    publish(false);
}
