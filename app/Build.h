// Build: the few values in which the Linux program and the Windows console
// program differ, chosen at compile time. Everything else is one code path.
// The build's feature switches (EV_HAS_LOGGER, EV_HAS_WEB, EV_HAS_GPIO) are
// set in one place, the top CMakeLists.txt, and reach every target that
// links evapp.
#ifndef APP_BUILD_H
#define APP_BUILD_H

#if !defined(EV_HAS_LOGGER) || !defined(EV_HAS_WEB) || !defined(EV_HAS_GPIO)
#error "the feature switches come from CMake: link the target with evapp (or evfeatures)"
#endif

#if defined(_WIN32)
// Kernel time is wall-clock time since start.
constexpr bool kWallClockKernel = true;
// After the race the demonstration goes on with the count-up and toggle.
constexpr int kStepAfterRaceResult = 5;
// The toggle key reader looks at the keyboard every millisecond.
constexpr int kToggleReaderPeriodMs = 1;
#else
// Kernel time counts scheduler passes, unless `kernel_clock = wall`.
constexpr bool kWallClockKernel = false;
// After the race the demonstration goes straight to the closing screens.
constexpr int kStepAfterRaceResult = 15;
constexpr int kToggleReaderPeriodMs = 4000;
#endif

// The elevator is tasks 41 to 44, and task 45, the database logger (which
// also sends the alert mail), where the build has it.
constexpr int kLastElevatorTaskId = EV_HAS_LOGGER ? 45 : 44;

// Passes per second of kernel time on the virtual clock.
constexpr double kPassesPerSecond = 15000000.0;

#endif
