/*
 * Drives five output lines of a GPIO chip from the pulse output, through the hook table kHooks.
 * EV_GpioStart opens the chip, checks and requests each line, and only then installs the hooks; a
 * failure on the way releases what was already taken. From then on setLines compares the wanted
 * levels with gLevels, has EV_GpioOrder list the differences and writes them one by one, while
 * pulseEnable writes its line directly. EV_GpioStop takes the hooks out and then gives the lines
 * back.
 */
#include "gpio/EV_Gpio.h"

#include <gpiod.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>

#include "ev/EV_Puls.h"
#include "config/EV_Settings.h"

namespace {

// The settings file counts gpio_lines by its own constant.
static_assert(kGpioSettingLines == kGpioLineCount, "gpio_lines must name as many lines as the output drives");

const char kConsumer[] = "elevator";
const char* const kLineNames[kGpioLineCount] = {"address", "data", "address clock", "data clock", "enable"};

// The requested lines and the levels last written to the four of EV_Set.
// The chip object keeps the chip open while its lines are held.
gpiod::chip gChip;
gpiod::line gLines[kGpioLineCount];
// Indexed by the first four values of EV_GpioLine. The enable line needs no entry, since each
// pulse writes both of its levels without comparing.
int gLevels[4];
bool gStarted = false;
bool gWriteFailed = false;

// A line that cannot be written any more (the chip gone, say) cannot stop a
// task step: it is told once, and the pulse output goes on.
void writeLine(int line, int level) {
    try {
        gLines[line].set_value(level);
    } catch (const std::exception& failure) {
        if (!gWriteFailed) fprintf(stderr, "\nGPIO: the %s line cannot be set: %s\n", kLineNames[line], failure.what());
        gWriteFailed = true;
    }
}

void setLines(int address, int data, int addressClock, int dataClock) {
    // Any nonzero argument becomes 1, because EV_GpioOrder tests the clocks for exactly 0 and 1: a
    // clock given as 5 would count as neither rising nor falling.
    const int to[4] = {address != 0, data != 0, addressClock != 0, dataClock != 0};
    struct EV_GpioChange changes[4];
    const int count = EV_GpioOrder(gLevels, to, changes);
    for (int i = 0; i < count; ++i) {
        writeLine(changes[i].line, changes[i].level);
        gLevels[changes[i].line] = changes[i].level;
    }
}

void pulseEnable() {
    writeLine(kGpioEnable, 1);
    writeLine(kGpioEnable, 0);
}

const struct EV_PulsLines kHooks = {setLines, pulseEnable, nullptr, nullptr};

int errorCode(const std::exception& failure) {
    // Only a system_error carries an error number; for other exceptions the 0 makes the callers
    // fall back on the text of what().
    const std::system_error* system = dynamic_cast<const std::system_error*>(&failure);
    return system != nullptr ? system->code().value() : 0;
}

std::string lineName(int index, int offset) {
    return "line " + std::to_string(offset) + " (" + kLineNames[index] + ")";
}

void releaseAll() {
    for (gpiod::line& line : gLines) {
        try {
            // After a start that failed halfway, some entries are still empty or were never
            // requested, and those are skipped. The try stands inside the loop so that one failing
            // release does not keep the later lines held.
            if (line && line.is_requested()) line.release();
        } catch (const std::exception&) {
            // Closing the chip below releases it all the same.
        }
        line = gpiod::line();
    }
    gChip = gpiod::chip();
}

}  // namespace

int EV_GpioOrder(const int from[4], const int to[4], struct EV_GpioChange changes[4]) {
    // Falling clocks, then the address and the data, then rising clocks.
    static const int kClocks[2] = {kGpioAddressClock, kGpioDataClock};
    static const int kValues[2] = {kGpioAddress, kGpioData};
    int count = 0;
    // From {0, 0, 1, 0} to {1, 0, 0, 1} this gives three changes: address clock to 0, address to
    // 1, data clock to 1. The data line stays at 0 and is not listed.
    for (int line : kClocks) {
        if (from[line] == 1 && to[line] == 0) changes[count++] = {line, 0};
    }
    for (int line : kValues) {
        if (from[line] != to[line]) changes[count++] = {line, to[line]};
    }
    for (int line : kClocks) {
        if (from[line] == 0 && to[line] == 1) changes[count++] = {line, 1};
    }
    return count;
}

int EV_GpioStart(const struct EV_Settings& settings, std::string* error) {
    if (settings.gpioChip.empty()) return 0;
    // A second start first gives up the lines of the earlier one, which would otherwise be found
    // busy by their own program.
    EV_GpioStop();
    if (settings.gpioLines.size() != static_cast<size_t>(kGpioLineCount)) {
        *error = "gpio_lines: five line offsets are needed (address, data, address clock, data clock, enable)";
        return 1;
    }
    const std::string& chipName = settings.gpioChip;
    try {
        gChip.open(chipName);
    } catch (const std::exception& failure) {
        const int code = errorCode(failure);
        *error = "gpio_chip: cannot open the GPIO chip \"" + chipName + "\": " +
                 (code != 0 ? strerror(code) : failure.what());
        gChip = gpiod::chip();
        return 1;
    }

    const unsigned lineCount = gChip.num_lines();
    for (int index = 0; index < kGpioLineCount; ++index) {
        const int offset = settings.gpioLines[static_cast<size_t>(index)];
        // The cast turns a negative offset into a very large number, so this one test refuses
        // offsets below 0 as well as those past the last line.
        if (static_cast<unsigned>(offset) >= lineCount) {
            *error = "gpio_lines: " + chipName + " has " + std::to_string(lineCount) + " lines (0 to " +
                     std::to_string(lineCount - 1) + "), no " + lineName(index, offset);
            releaseAll();
            return 1;
        }
        try {
            gLines[index] = gChip.get_line(static_cast<unsigned>(offset));
            gLines[index].request({kConsumer, gpiod::line_request::DIRECTION_OUTPUT, 0}, 0);
        } catch (const std::exception& failure) {
            const int code = errorCode(failure);
            if (code == EBUSY) {
                *error = "gpio_lines: " + lineName(index, offset) + " of " + chipName +
                         " is busy: another program or driver holds it";
            } else {
                *error = "gpio_lines: " + lineName(index, offset) + " of " + chipName +
                         " cannot be set up as an output: " + (code != 0 ? strerror(code) : failure.what());
            }
            releaseAll();
            return 1;
        }
    }

    // The lines were requested at level 0, and the remembered levels must agree with that, or
    // EV_GpioOrder would leave out a change that is needed.
    for (int& level : gLevels) level = 0;
    gWriteFailed = false;
    gStarted = true;
    // Installed last, so that a pulse never reaches a line that is not yet requested.
    EV_AddPulsLines(&kHooks);
    return 0;
}

void EV_GpioStop() {
    if (!gStarted && !gChip) return;
    // The hooks go before the lines, since a pulse after the release would write to emptied line
    // objects.
    EV_RemovePulsLines(&kHooks);
    releaseAll();
    gStarted = false;
}
