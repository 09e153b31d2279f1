// Panel: the program's only access to the screen and keyboard apart from
// plain formatted printing. It clears the screen, routes every message
// through numbered output channels, tests for a waiting key without blocking
// and turns the local date and time into numbers. It holds no state.
//
// Channels: 0, 2 and 3 print their text unchanged on standard output;
// 1 and every other channel print nothing.
#ifndef KERNEL_PANEL_H
#define KERNEL_PANEL_H

#include <cstdint>
#include <ctime>

// Clears the console. Text still in stdout's buffer is written first, so
// the order on screen is the order of the calls.
void Clear();

// Prints the text unchanged on channels 0, 2 and 3, and flushes it: what a
// screen shows must reach the terminal while it is shown, not when the
// buffer happens to fill.
void PrintF(int channel, const char* text);

// A place for the texts of channel 1, which the screen never shows (the
// drives' status words, the file-access errors): each one is handed to
// `sink` as it is printed, before PrintF returns. Null (the default) drops
// them. The kernel knows nothing of where they go.
void PrintF_SetHiddenSink(void (*sink)(const char* text));

// Watching the console, for observers that record what the tasks did: every
// key taken (by ReadKey, and so by GetChar, and by TakeKeys) and every PrintF text of any
// channel, shown or not, as it happens. Null (the default) watches nothing;
// either function of a watch may be null too. The watch must outlive its use.
struct PanelWatch {
    void (*keyTaken)(int key);
    void (*printed)(int channel, const char* text);
};
void Panel_SetWatch(const PanelWatch* watch);

// 1 when a key is waiting, 0 when none; never blocks, never consumes it.
int kbhit();

// The waiting key, or `fallback` when none is waiting; never waits.
char GetChar(char fallback);

// Reads the key that kbhit reported (getchar on Linux, the console's
// read-with-echo on Windows).
int ReadKey();

// Takes every key waiting on the keyboard, oldest first, up to `most`, into
// `keys` and returns how many; never waits. Keys beyond `most` stay waiting.
// For a reader that must see everything typed since its last look (a key
// that overtakes the ones before it); kbhit and GetChar stay the
// one-key-at-a-time reading of every other caller.
int TakeKeys(char* keys, int most);

// While on, the terminal keeps every key typed for TakeKeys, however long
// a burst: its line mode, which drops what goes beyond 4095 bytes of an
// unfinished line, is off (echo stays as it was). Off, and the program's
// end, whether by exit or by a signal, put the terminal's settings back.
void KeepEveryKey(bool on);

// date = YYYYMMDD, time = HHMMSS of the local time (no leading zero).
void myDateTime(int32_t* date, int32_t* time);

// Prints the local date and time as YYYYMMDD HHMMSS, no newline.
void PrintCurrentTime();

// The two above for a given moment instead of now, so that a fixed local
// time can be checked without touching the system clock.
void myDateTimeAt(time_t moment, int32_t* date, int32_t* time);
void PrintTimeAt(time_t moment);

#endif
