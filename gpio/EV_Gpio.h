// EV_Gpio: the pulse output on the GPIO lines of a board. When the settings
// name a chip (gpio_chip) and its five lines (gpio_lines: address, data,
// address clock, data clock, enable), the lines are requested once as
// outputs at start, all low, under the consumer name "elevator"; from then on
// every EV_Set and EV_EnableSet of the pulse output drives them, and they are
// released at the end. Without the settings nothing is requested and the
// pulse output keeps its empty hooks.
//
// Within one EV_Set the lines change one after another (a GPIO controller
// does not set several lines at one instant), so they change in the order
// that keeps a receiver from latching unsettled data: clocks that fall
// first, then the address and the data, then clocks that rise. The enable
// is a pulse: raised and lowered again at once.
#ifndef GPIO_EV_GPIO_H
#define GPIO_EV_GPIO_H

#include <string>

struct EV_Settings;

// The lines of the interface, in the order of gpio_lines.
enum EV_GpioLine { kGpioAddress, kGpioData, kGpioAddressClock, kGpioDataClock, kGpioEnable, kGpioLineCount };

// One line change: the line and its new level (0 or 1).
struct EV_GpioChange {
    int line;
    int level;
};

// The changes that take the four lines of EV_Set (address, data, address
// clock, data clock) from the levels `from` to the levels `to`, in the order
// they must be made; only lines that change are listed. Returns how many
// were written to `changes` (at most four).
int EV_GpioOrder(const int from[4], const int to[4], struct EV_GpioChange changes[4]);

// Requests the lines that the settings name and installs the pulse output's
// line hooks. 0 also when the settings name no chip (then nothing happens);
// 1 with a message that names the setting at fault in `error` when the chip
// cannot be opened or a line is absent or busy (nothing is held then).
int EV_GpioStart(const struct EV_Settings& settings, std::string* error);

// Removes the hooks and releases the lines, at their last levels. Harmless
// when nothing was started.
void EV_GpioStop();

#endif
