// What the logger benchmarks share: the database server named by the
// settings file in EV_BENCH_CONF, and a scratch working folder that holds
// the six signal files of an elevator in normal running (Safety 'r', so no
// step sends a mail).
#ifndef BENCH_BENCH_SERVER_H
#define BENCH_BENCH_SERVER_H

#include <string>

#include "config/EV_Settings.h"

// The settings of EV_BENCH_CONF, once its database server has answered; a
// reason to skip the benchmark otherwise. (EV_Log ends the program when it
// cannot connect, so the server is asked first.)
bool benchServerSettings(struct EV_Settings* settings, std::string* problem);

// A fresh folder under /tmp with the signal files; the working folder while
// the object lives, removed with them afterwards.
class BenchSignalFolder {
public:
    BenchSignalFolder();
    ~BenchSignalFolder();
    bool ready() const { return ready_; }

private:
    char path_[32];
    std::string previous_;  // empty until the folder is the working folder
    bool ready_ = false;
};

#endif
