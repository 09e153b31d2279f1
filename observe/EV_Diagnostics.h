// EV_Diagnostics: a file that collects what the tasks notice and the screen
// never shows. With `diagnostics = FILE` in elevator.conf every channel 1
// text (the drives' status words, "Reading Error", "Writing Error", "QUIT"),
// every snapshot the logger lost, every reconnection to the database and
// every alert mail sent or failed becomes one line of FILE:
//
//   2026-12-16 06:31:04.512  kernel 123.456  Reading Error
//
// wall-clock local date and time to the millisecond, then the kernel time in
// seconds, then the text (line ends and other control bytes of the text
// turned into blanks, so one event is always one line). The file is appended
// to and flushed after every line, so `tail -f FILE` in a second terminal
// shows each event as it happens. Without the setting nothing is written
// and every call here returns at once.
#ifndef OBSERVE_EV_DIAGNOSTICS_H
#define OBSERVE_EV_DIAGNOSTICS_H

#include <chrono>
#include <functional>
#include <string>

// Opens the file of the `diagnostics` setting, if one is set. 0 when there
// is none or it is open; 1 after a message on standard error naming the
// setting and the file, when it cannot be opened for appending (a name that
// is not a plain file included) or when it is one of the program's own files
// (elevator.conf, the six signal files, EV_Mail.txt, the pulse trace, the
// trace), by whatever name or link it is reached.
int EV_DiagnosticsStart();

// The same for a given file (tests, and EV_DiagnosticsStart). A file open
// before is closed first.
int EV_DiagnosticsOpen(const char* path);

// Starts the file of a setting that must not be one of the program's own
// files (elevator.conf, the six signal files, EV_Mail.txt, the pulse trace,
// and `otherOwn`, the file of the other such setting), by whatever name or
// link `path` reaches it. 0 when `open` has opened it; 1 after a message on
// standard error naming the setting and the file, when `open` fails (errno
// tells why) or when the file is an own one. The open may make a missing own
// file (through a link to a missing EV_Mail.txt, say): then the file is
// closed and what the open made is removed again. An open that truncates is
// looked at before as well, so that an own file is refused before it is
// harmed.
struct EV_SettingFile {
    const char* setting;  // "diagnostics" as in the settings
    const char* cannot;   // what the messages say cannot be done: "append to"
    bool openTruncates;
    std::string otherOwn;
    std::function<int(const char* path)> open;
    void (*close)();
};
int EV_StartSettingFile(const char* path, const EV_SettingFile& file);

// Stops collecting and closes the file.
void EV_DiagnosticsClose();

// The local date and time of `when` to the millisecond, as the lines begin:
// "2026-12-16 06:31:04.512".
std::string EV_LocalTimeText(std::chrono::system_clock::time_point when);

// Writes one line with `format` (printf style) as its text; nothing when no
// file is open.
void EV_Diagnose(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

#endif
