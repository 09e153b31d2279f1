// EV_Settings: the program's settings, read once at start from the file
// `elevator.conf` in the working folder (one `key = value` a line, `#` starts
// a comment line; on a key's line a `#` after a blank or a tab starts a
// comment too, except on the lines of the secrets db_password and
// web_token, whose value is everything after '='). A missing file means
// every default.
//
// Keys: db_host (one host, or a list host[:port],host[:port],...), db_port, db_user, db_password, db_name (the logger's
// database); mail_server, mail_port, mail_helo, mail_from, mail_to (the alert
// mail); pulse_trace (a file to record the pulse output's lines in, as a
// Value Change Dump; empty: no recording); kernel_clock and kernel_speed (how
// kernel time runs); diagnostics (a file that collects what the tasks notice);
// elevator_name (this elevator's name in a log table shared by several);
// gpio_chip and gpio_lines (the GPIO chip and the five line offsets that the
// pulse output drives; both or neither).
// web_port, web_bind, web_token and web_hosts (a page that watches and
// drives the elevator from a browser: its port, unset for no page; the
// address it listens on, 127.0.0.1 unless set, kept in its usual form; the
// token a page must give, required for any other address; the host names a
// page may be opened at besides the address's own).
// trace and trace_limit_mb (a file that records every task call, and its
// size limit in megabytes, 1 to 65536, default 64).
// demo (on, the default: the kernel demonstration before the elevator; off:
// straight to the elevator).
// lab_stuck, lab_stall and lab_slow (faults of the plant for a lab, all off
// unless set: Limit.txt letters stuck at 'y' or 'n' as position-letter pairs
// "3y 4n"; the hoist, the door or both stalled, "hoist door"; the plant's
// steps k times as long, 1 to 10).
// lab_hog (a lab task that holds the kernel: "M every P" busy for M ms every
// P ms, "M every P sliced" the same work in slices of at most 1 ms; empty or
// unset: no such task).
// view_user, view_password, view_port, view_bind and view_token (the class
// view's reader account and address; the program keeps them and uses none).
//
// The file is read with a size bound and only when it is a regular file, so a
// link to a device or a named pipe can neither exhaust memory nor block the
// start.
#ifndef CONFIG_EV_SETTINGS_H
#define CONFIG_EV_SETTINGS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// passes: kernel time counts scheduler passes (the default, the same run on
// every start); wall: kernel time is wall-clock time since start, scaled by
// kernelSpeed, and an idle kernel sleeps.
enum class EV_KernelClock { Passes, Wall };

// The lab's greedy task (lab_hog): every periodMs of kernel time it works
// workMs of wall time, in one run or, sliced, in runs of at most 1 ms.
// workMs 0: no such task.
struct EV_LabHogSetting {
    int workMs = 0;
    int periodMs = 0;
    bool sliced = false;
};

// The trace's size limit when trace_limit_mb is not set.
constexpr uint64_t kDefaultTraceLimitBytes = 64ull * 1024 * 1024;

struct EV_Settings {
    std::string dbHost = "127.0.0.1";
    int dbPort = 3306;
    std::string dbUser = "pi";
    std::string dbPassword;
    std::string dbName = "ev001";
    std::string mailServer;
    int mailPort = 25;
    std::string mailHelo;   // empty: the default derived from the user name
    std::string mailFrom;
    std::string mailTo;
    std::string pulseTrace; // empty: the pulse output records nothing
    EV_KernelClock kernelClock = EV_KernelClock::Passes;
    double kernelSpeed = 1.0;     // kernel seconds per wall second (wall clock only)
    std::string diagnostics;      // empty: nothing is collected
    std::string elevatorName;     // empty: an unnamed elevator, alone in its table
    std::string gpioChip;         // empty: the pulse output drives no lines
    // The line offsets on gpioChip, in the order address, data, address
    // clock, data clock, enable; empty exactly when gpioChip is.
    std::vector<int> gpioLines;
    int webPort = 0;              // 0: no page
    std::string webBind = "127.0.0.1";
    std::string webToken;         // empty: none (then only 127.0.0.1 may be bound)
    // Names (or addresses) a page may be opened at besides the bind's own,
    // in lower case; empty: none.
    std::vector<std::string> webHosts;
    std::string trace;            // empty: no trace of the task calls is written
    uint64_t traceLimitBytes = kDefaultTraceLimitBytes;  // the trace stops before it passes this size
    bool demo = true;             // false: no demonstration before the elevator
    // The lab's faults of the plant: the letter each Limit.txt position is
    // stuck at ('y' or 'n'; 0 not stuck), the stalled drives, the factor of
    // the plant's period.
    std::array<char, 8> labStuck{};
    bool labStallHoist = false;
    bool labStallDoor = false;
    int labSlow = 1;
    EV_LabHogSetting labHog;      // workMs 0: no greedy lab task
    // The class view's (scripts/class-view.py), which reads this same file:
    // taken and checked here so that one file serves both, used by the
    // program for nothing.
    std::string viewUser;         // the reader account; empty: none set
    std::string viewPassword;
    int viewPort = 0;             // 0: the view's own default
    std::string viewBind = "127.0.0.1";
    std::string viewToken;
};

// The settings file, in the working folder.
constexpr char kSettingsFileName[] = "elevator.conf";

// One database server of the db_host list.
struct EV_DbHost {
    std::string host;
    int port;
};

// The servers that db_host names, in its order: "host[:port],host[:port],..."
// (blanks around an entry are ignored; an entry without a port takes
// `defaultPort`; an IPv6 address with a port stands in brackets, [::1]:3306).
// A single host without a port is that host on `defaultPort`. 0,
// or 1 with a message in `error` (an empty entry, a bad port).
int EV_ParseDbHosts(const std::string& text, int defaultPort, std::vector<struct EV_DbHost>* hosts,
                    std::string* error);

// The bounds the settings file enforces.
constexpr double kMinKernelSpeed = 0.01;
constexpr double kMaxKernelSpeed = 100.0;
constexpr size_t kMaxElevatorNameLength = 64;
constexpr long kMaxSettingsFileBytes = 65536;
constexpr int kGpioSettingLines = 5;
constexpr int kMaxGpioLineOffset = 65535;
constexpr size_t kMinWebTokenLength = 16;
constexpr int kMaxTraceLimitMb = 65536;
constexpr int kMaxLabSlow = 10;
constexpr int kMinLabHogWorkMs = 1;
constexpr int kMaxLabHogWorkMs = 1000;
constexpr int kMinLabHogPeriodMs = 10;
constexpr int kMaxLabHogPeriodMs = 60000;

// A lab_hog value, "M every P" or "M every P sliced" (blanks between the
// words, M from 1 to 1000 and below P, P from 10 to 60000): true with the
// setting in `hog`; false, leaving it as it was, for anything else.
bool EV_ParseLabHog(const std::string& text, struct EV_LabHogSetting* hog);

// One line of a lab key ("lab_slow = 3", "lab_stuck =" for none), as the
// page's lab controls send it, read by the settings file's own rules into
// `settings`: the key's name. Empty, with the reason in `problem`, for a
// line of no lab key, or with a value the settings file would refuse.
std::string EV_ParseLabLine(const std::string& line, struct EV_Settings* settings, std::string* problem);

// The settings in force (defaults until EV_LoadSettings has run).
const struct EV_Settings& EV_GetSettings();

// Reads `elevator.conf` from the working folder. 0 on success (a missing file
// included); 1 after a message on standard error that names the file and the
// line at fault.
int EV_LoadSettings();

// The same from a given file into a given record, for tests; the message, if
// any, goes into `error`. A file that cannot be opened because it does not
// exist gives the defaults; one that exists but cannot be read is an error.
// A file that holds a non-empty db_password, web_token, view_password or
// view_token is refused (on
// POSIX systems) unless only its owner can read and write it, as ssh does
// with a key. A web_bind other than 127.0.0.1 without a web_token is
// refused: the page drives the elevator.
int EV_ParseSettingsFile(const char* path, struct EV_Settings* settings, std::string* error);

// Replaces the settings in force, for tests that need a given mail or
// database peer without a settings file.
void EV_SetSettings(const struct EV_Settings& settings);

// The mail names with their defaults filled in: HELO name and sender "pi",
// the recipient "pi@" followed by the mail server (an address in brackets:
// pi@[127.0.0.1]).
std::string EV_MailHeloName(const struct EV_Settings& settings);
std::string EV_MailSender(const struct EV_Settings& settings);
std::string EV_MailRecipient(const struct EV_Settings& settings);

#endif
