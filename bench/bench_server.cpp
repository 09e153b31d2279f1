/*
 * Probes the configured database with a connection that is opened and closed again, and builds a
 * temporary working folder of signal files. Constructor and destructor walk the same table, so
 * whatever one writes the other removes.
 */
#include "bench_server.h"

#include <mysql.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* const kSignalFiles[][2] = {{"Safety.txt", "r"},        {"Limit.txt", "yynnyynn"},
                                       {"Command.txt", "N"},       {"PermitCommand.txt", "c"},
                                       {"PermitTurnOpen.txt", "N"}, {"Motor.txt", "s"}};

bool writeSignal(const char* name, const char* content) {
    FILE* file = fopen(name, "w");
    if (file == nullptr) return false;
    fputs(content, file);
    // Buffered text may reach the disk only at the close, so a failed write can first show here.
    return fclose(file) == 0;
}

}  // namespace

bool benchServerSettings(struct EV_Settings* settings, std::string* problem) {
    const char* conf = getenv("EV_BENCH_CONF");
    if (conf == nullptr || *conf == '\0') {
        *problem = "EV_BENCH_CONF is not set (see bench_log.cpp)";
        return false;
    }
    if (EV_ParseSettingsFile(conf, settings, problem) != 0) return false;
    MYSQL* probe = mysql_init(nullptr);
    const bool connected =
        mysql_real_connect(probe, settings->dbHost.c_str(), settings->dbUser.c_str(), settings->dbPassword.c_str(),
                           settings->dbName.c_str(), static_cast<unsigned>(settings->dbPort), nullptr, 0) != nullptr;
    // The error text belongs to the handle, so it is copied before mysql_close frees it.
    if (!connected) *problem = mysql_error(probe);
    mysql_close(probe);
    return connected;
}

BenchSignalFolder::BenchSignalFolder() {
    // mkdtemp replaces the X's in place, so path_ must be a writable array and afterwards holds
    // the real name.
    snprintf(path_, sizeof path_, "/tmp/ev_bench_log.XXXXXX");
    char previous[4096];
    if (mkdtemp(path_) == nullptr || getcwd(previous, sizeof previous) == nullptr || chdir(path_) != 0) return;
    previous_ = previous;
    ready_ = true;
    // The write stands left of && so that it still runs after an earlier failure, while ready_
    // stays false.
    for (const auto& file : kSignalFiles) ready_ = writeSignal(file[0], file[1]) && ready_;
}

BenchSignalFolder::~BenchSignalFolder() {
    if (previous_.empty()) return;  // never entered: nothing of ours to remove here
    // These names are relative, so the files go before the working folder changes back; rmdir then
    // needs the folder empty.
    for (const auto& file : kSignalFiles) remove(file[0]);
    if (chdir(previous_.c_str()) != 0) perror("chdir");
    rmdir(path_);
}
