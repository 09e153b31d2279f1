// Port: everything that touches the platform's console and clock. One small
// source file per platform implements it (port_posix.cpp, port_windows.cpp);
// nothing above this layer knows which platform it runs on.
#ifndef KERNEL_PORT_PORT_H
#define KERNEL_PORT_PORT_H

// Clears the terminal; text still buffered in stdout is written first.
void Port_ClearScreen();

// 1 when a key is waiting on the keyboard, 0 otherwise; never blocks and
// leaves the key to be read by Port_ReadKey.
int Port_KeyWaiting();

// Reads one key (the one Port_KeyWaiting reported, when it reported one).
int Port_ReadKey();

// Takes every key waiting on the keyboard, oldest first, up to `most` of
// them, into `keys`; never blocks. Returns how many it took; keys beyond
// `most` stay waiting. The terminal is left in the mode it was in.
int Port_TakeKeys(char* keys, int most);

// On: the terminal keeps every key typed until it is taken, however many
// come, instead of dropping what goes beyond one line (its line mode keeps
// 4095 bytes of an unfinished line and drops the rest). Echo stays as it
// was. Off, the program's end and a signal that ends it (a crash included)
// put the terminal's own settings back. A stop (Ctrl-Z) gives them back too,
// and a continue (`fg`) turns line mode off again, since the shell leaves
// its own settings on the terminal. Nothing to do where the keyboard is no
// terminal.
void Port_KeepEveryKey(bool on);

// Wall-clock milliseconds since the program started (monotonic).
double Port_MillisecondsSinceStart();

// Sleeps until the moment given in milliseconds since start, on the same
// clock; returns at once when it has passed, early when a signal comes.
void Port_SleepUntil(double millisecondsSinceStart);

#endif
