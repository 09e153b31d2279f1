// Port for the Windows console, through the C run-time's console functions.
#include <conio.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "kernel/port/Port.h"

void Port_ClearScreen() {
    fflush(stdout);  // what is still buffered belongs before the clearing
    system("cls");
}

int Port_KeyWaiting() { return _kbhit() ? 1 : 0; }

// Reads one key press without waiting for Enter and echoes it.
int Port_ReadKey() { return _getche(); }

// clock() counts wall-clock milliseconds since start on Windows.
double Port_MillisecondsSinceStart() { return static_cast<double>(clock()) * (1000.0 / CLOCKS_PER_SEC); }
