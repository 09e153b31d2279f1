// Port for the Windows console, through the C run-time's console functions
// and, for clearing and waiting, the console and kernel API.
#include <conio.h>
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <ctime>

#include "kernel/port/Port.h"

void Port_ClearScreen() {
    fflush(stdout);  // what is still buffered belongs before the clearing
    // Blanks in the current colours over the whole screen buffer, then the
    // cursor home: what "cls" does, without starting a command interpreter
    // for it (under Wine that took 0.3 to 0.5 s a clear, every task standing
    // still meanwhile). Output that is not a console has no screen to clear.
    HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (console == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(console, &info)) return;
    const COORD home = {0, 0};
    const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
    DWORD written = 0;
    FillConsoleOutputCharacterA(console, ' ', cells, home, &written);
    FillConsoleOutputAttribute(console, info.wAttributes, cells, home, &written);
    SetConsoleCursorPosition(console, home);
}

int Port_KeyWaiting() { return _kbhit() ? 1 : 0; }

// Reads one key press without waiting for Enter and echoes it.
int Port_ReadKey() { return _getche(); }

// The console keeps every key press in its input buffer as it comes:
// there is no line mode to turn off.
void Port_KeepEveryKey(bool) {}

// Each key read as Port_ReadKey reads it, so each is echoed as there.
int Port_TakeKeys(char* keys, int most) {
    int taken = 0;
    while (taken < most && _kbhit()) keys[taken++] = static_cast<char>(_getche());
    return taken;
}

// clock() counts wall-clock milliseconds since start on Windows.
double Port_MillisecondsSinceStart() { return static_cast<double>(clock()) * (1000.0 / CLOCKS_PER_SEC); }

// Sleep rounds up to the system's timer tick. Under Wine that is a
// millisecond; on Windows itself it is often 15.6 ms unless some program has
// asked for a finer one, so an idle kernel there may run a task up to a tick
// late. (A high-resolution waitable timer did worse under Wine: it woke
// before clock() had moved on, for passes that found nothing due.)
void Port_SleepUntil(double millisecondsSinceStart) {
    const double wait = millisecondsSinceStart - Port_MillisecondsSinceStart();
    if (wait > 0.0) Sleep(static_cast<DWORD>(std::ceil(wait)));
}
