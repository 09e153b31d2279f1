// Build: the few values in which the Linux program and the Windows console
// program differ, chosen at compile time. Everything else is one code path.
#ifndef KERNEL_PORT_BUILD_H
#define KERNEL_PORT_BUILD_H

#if defined(_WIN32)
// Kernel time is wall-clock time since start.
constexpr bool kWallClockKernel = true;
// After the race the demonstration goes on with the count-up and toggle.
constexpr int kStepAfterRaceResult = 5;
// The toggle key reader looks at the keyboard every millisecond.
constexpr int kToggleReaderPeriodMs = 1;
// No database logger and no alert mail: the elevator is tasks 41 to 44.
#define EV_HAS_LOGGER 0
constexpr int kLastElevatorTaskId = 44;
// No web page (web_port is read and left unused).
#define EV_HAS_WEB 0
#else
// Kernel time counts scheduler passes, unless `kernel_clock = wall`.
constexpr bool kWallClockKernel = false;
// After the race the demonstration goes straight to the closing screens.
constexpr int kStepAfterRaceResult = 15;
constexpr int kToggleReaderPeriodMs = 4000;
// Task 45 is the database logger, which also sends the alert mail.
#define EV_HAS_LOGGER 1
constexpr int kLastElevatorTaskId = 45;
// The page that watches and drives the elevator from a browser (web_port).
#define EV_HAS_WEB 1
#endif

// Passes per second of kernel time on the virtual clock.
constexpr double kPassesPerSecond = 15000000.0;

#endif
