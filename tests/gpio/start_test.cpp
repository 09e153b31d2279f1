// Every mistake in the GPIO settings stops the program at start, before it
// shows anything, with a message that names the setting and status 1. This
// machine has no GPIO chip at all, so a chip that is named cannot be opened.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "config/EV_Settings.h"
#include "gpio/EV_Gpio.h"
#include "tests/support/plant_support.h"

namespace {

struct ProgramRun {
    int status;
    std::string out;
    std::string err;
};

// Runs the program in the current folder with standard input empty.
ProgramRun runProgram() {
    const std::string command = std::string("'") + EV_PROGRAM + "' </dev/null >out.txt 2>err.txt";
    const int raw = system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, plant::ReadFile("out.txt"), plant::ReadFile("err.txt")};
}

struct BadSettings {
    const char* what;
    const char* conf;
    const char* message;
};

const BadSettings kBadSettings[] = {
    {"a chip that is not there", "gpio_chip = gpiochip7\ngpio_lines = 0 1 2 4 5\n",
     "gpio_chip: cannot open the GPIO chip \"gpiochip7\": No such file or directory\n"},
    {"a device that is no GPIO chip", "gpio_chip = /dev/null\ngpio_lines = 0 1 2 4 5\n",
     "gpio_chip: cannot open the GPIO chip \"/dev/null\": "},
    {"a chip without lines", "gpio_chip = gpiochip0\n",
     "elevator.conf:1: gpio_chip needs gpio_lines: the five line offsets to drive\n"},
    {"lines without a chip", "\ngpio_lines = 0 1 2 4 5\n",
     "elevator.conf:2: gpio_lines needs gpio_chip: the chip that has these lines\n"},
    {"four lines", "gpio_chip = gpiochip0\ngpio_lines = 0 1 2 4\n",
     "elevator.conf:2: gpio_lines must be five line offsets (address, data, address clock, data clock, enable), "
     "not 4\n"},
    {"six lines", "gpio_chip = gpiochip0\ngpio_lines = 0,1,2,4,5,6\n",
     "elevator.conf:2: gpio_lines must be five line offsets (address, data, address clock, data clock, enable), "
     "not 6\n"},
    {"a line that is no number", "gpio_chip = gpiochip0\ngpio_lines = 0 1 2 4 x5\n",
     "elevator.conf:2: gpio_lines must be five line offsets from 0 to 65535 (address, data, address clock, data "
     "clock, enable), not \"0 1 2 4 x5\"\n"},
    {"a negative line", "gpio_chip = gpiochip0\ngpio_lines = 0 1 2 4 -5\n",
     "elevator.conf:2: gpio_lines must be five line offsets from 0 to 65535 (address, data, address clock, data "
     "clock, enable), not \"0 1 2 4 -5\"\n"},
    {"a line beyond any chip", "gpio_chip = gpiochip0\ngpio_lines = 0 1 2 4 99999999999999999999\n",
     "elevator.conf:2: gpio_lines must be five line offsets from 0 to 65535 (address, data, address clock, data "
     "clock, enable), not \"0 1 2 4 99999999999999999999\"\n"},
    {"a line named twice", "gpio_chip = gpiochip0\ngpio_lines = 0 1 2 1 5\n",
     "elevator.conf:2: gpio_lines names line 1 twice\n"},
};

class StartTest : public plant::PlantTest, public ::testing::WithParamInterface<BadSettings> {};
class Settings : public plant::PlantTest {};

TEST_P(StartTest, NamesTheSettingAndEndsWithStatusOne) {
    const BadSettings& c = GetParam();
    plant::WriteFile("elevator.conf", c.conf);
    plant::WriteFile("Safety.txt", "r");
    plant::WriteFile("Limit.txt", "yynnyynn");
    const ProgramRun run = runProgram();
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(0u, run.err.find(c.message)) << run.err;
    EXPECT_EQ("", run.out) << "nothing is shown before the settings are right";
}

INSTANTIATE_TEST_SUITE_P(Files, StartTest, ::testing::ValuesIn(kBadSettings),
                         [](const ::testing::TestParamInfo<BadSettings>& info) {
                             std::string name;
                             for (const char* p = info.param.what; *p; ++p) name += isalnum(*p) ? *p : '_';
                             return name;
                         });

// What the settings file gives: blanks and commas between the lines,
// in the order address, data, address clock, data clock, enable; an empty
// value is no value.
TEST_F(Settings, GiveTheChipAndTheLinesInTheirOrder) {
    plant::WriteFile("elevator.conf", "gpio_chip = gpiochip0\ngpio_lines = 17, 27  22,23 ,24\n");
    struct EV_Settings settings;
    std::string error;
    ASSERT_EQ(0, EV_ParseSettingsFile("elevator.conf", &settings, &error)) << error;
    EXPECT_EQ("gpiochip0", settings.gpioChip);
    EXPECT_EQ((std::vector<int>{17, 27, 22, 23, 24}), settings.gpioLines);

    plant::WriteFile("elevator.conf", "gpio_chip =\ngpio_lines =\n");
    ASSERT_EQ(0, EV_ParseSettingsFile("elevator.conf", &settings, &error)) << error;
    EXPECT_EQ("", settings.gpioChip);
    EXPECT_TRUE(settings.gpioLines.empty());
}

// A record that did not come from the file is checked all the same.
TEST(Start, ChipWithoutFiveLinesIsRefused) {
    struct EV_Settings settings;
    settings.gpioChip = "gpiochip0";
    settings.gpioLines = {0, 1, 2};
    std::string error;
    EXPECT_EQ(1, EV_GpioStart(settings, &error));
    EXPECT_EQ("gpio_lines: five line offsets are needed (address, data, address clock, data clock, enable)", error);
}

// Without the settings nothing is requested and nothing is held: starting
// and stopping are harmless, and the pulse output keeps its empty hooks.
TEST(Start, NoChipNoLines) {
    std::string error;
    EXPECT_EQ(0, EV_GpioStart(EV_Settings(), &error));
    EXPECT_EQ("", error);
    EV_GpioStop();
}

}  // namespace
