// The order of the line changes within one EV_Set: clocks that fall first,
// then the address and the data, then clocks that rise, so that a receiver
// that latches on a rising clock never sees data still changing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/TaskIds.h"
#include "ev/EV_Puls.h"
#include "gpio/EV_Gpio.h"
#include "tests/support/plant_support.h"

namespace {

// Levels as four digits: address, data, address clock, data clock.
void levels(const std::string& text, int out[4]) {
    for (int i = 0; i < 4; ++i) out[i] = text[static_cast<size_t>(i)] - '0';
}

const char* const kNames[] = {"addr", "data", "aclk", "dclk"};

std::string order(const std::string& from, const std::string& to) {
    int a[4], b[4];
    levels(from, a);
    levels(to, b);
    struct EV_GpioChange changes[4];
    const int count = EV_GpioOrder(a, b, changes);
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += std::string(text.empty() ? "" : " ") + kNames[changes[i].line] + "=" +
                std::to_string(changes[i].level);
    }
    return text;
}

struct Transition {
    const char* what;
    const char* from;
    const char* to;
    const char* changes;
};

// Every kind of step in a frame (address bits a, data bits d), with both
// levels of the bits where that changes what moves.
const Transition kTransitions[] = {
    {"lines just requested, first address bit 0 presented", "0000", "0000", ""},
    {"address bit 0 clocked", "0000", "0010", "aclk=1"},
    {"address bit 1 clocked", "1000", "1010", "aclk=1"},
    {"next address bit 1 after a clocked 0", "0010", "1000", "aclk=0 addr=1"},
    {"next address bit 1 after a clocked 1", "1010", "1000", "aclk=0"},
    {"next address bit 0 after a clocked 1", "1010", "0000", "aclk=0 addr=0"},
    {"first data bit 1 after the last address bit 1", "1010", "0100", "aclk=0 addr=0 data=1"},
    {"first data bit 0 after the last address bit 1", "1010", "0000", "aclk=0 addr=0"},
    {"data bit 1 clocked", "0100", "0101", "dclk=1"},
    {"data bit 0 clocked", "0000", "0001", "dclk=1"},
    {"next data bit 0 after a clocked 1", "0101", "0000", "dclk=0 data=0"},
    {"next data bit 1 after a clocked 0", "0001", "0100", "dclk=0 data=1"},
    {"next data bit 1 after a clocked 1", "0101", "0100", "dclk=0"},
    {"next frame after a last data bit 1", "0101", "0000", "dclk=0 data=0"},
    {"next frame after a last data bit 0", "0001", "0000", "dclk=0"},
};

class OrderTest : public ::testing::TestWithParam<Transition> {};

TEST_P(OrderTest, FallingClocksThenAddressAndDataThenRisingClocks) {
    const Transition& t = GetParam();
    EXPECT_EQ(t.changes, order(t.from, t.to)) << t.from << " -> " << t.to;
}

INSTANTIATE_TEST_SUITE_P(FrameSteps, OrderTest, ::testing::ValuesIn(kTransitions),
                         [](const ::testing::TestParamInfo<Transition>& info) {
                             std::string name;
                             for (const char* p = info.param.what; *p; ++p) name += isalnum(*p) ? *p : '_';
                             return name;
                         });

// Two clocks can change at once only between frames that no frame table
// holds; the rule still keeps every fall before every rise.
TEST(Order, BothClocksAndBothValuesAtOnce) {
    EXPECT_EQ("aclk=0 addr=0 data=1 dclk=1", order("1010", "0101"));
    EXPECT_EQ("dclk=0 addr=1 data=0 aclk=1", order("0101", "1010"));
}

// The frames of every motor letter as the pulse output sends them, each
// EV_Set replayed on pins in the planned order: a receiver that latches on a
// rising clock finds the address and the data already final, and no value
// line moves while a clock is high.
struct Pins {
    int level[4] = {0, 0, 0, 0};
    std::vector<std::string> problems;
    int sets = 0;
};
Pins* gPins = nullptr;

void replaySet(int address, int data, int addressClock, int dataClock) {
    Pins& pins = *gPins;
    const int to[4] = {address, data, addressClock, dataClock};
    struct EV_GpioChange changes[4];
    const int count = EV_GpioOrder(pins.level, to, changes);
    ++pins.sets;
    for (int i = 0; i < count; ++i) {
        const int line = changes[i].line;
        const bool clock = line == kGpioAddressClock || line == kGpioDataClock;
        const bool clockHigh = pins.level[kGpioAddressClock] == 1 || pins.level[kGpioDataClock] == 1;
        if (!clock && clockHigh) pins.problems.push_back("set " + std::to_string(pins.sets) + ": a value moves under a high clock");
        if (clock && changes[i].level == 1 && (pins.level[kGpioAddress] != to[kGpioAddress] || pins.level[kGpioData] != to[kGpioData])) {
            pins.problems.push_back("set " + std::to_string(pins.sets) + ": a clock rises before the values settle");
        }
        pins.level[line] = changes[i].level;
    }
    for (int line = 0; line < 4; ++line) {
        if (pins.level[line] != to[line]) pins.problems.push_back("set " + std::to_string(pins.sets) + ": not all lines reached");
    }
}

void noEnable() {}

class FrameOrderTest : public plant::PlantTest {};

TEST_F(FrameOrderTest, EveryMotorLetterLatchesSettledValues) {
    Pins pins;
    gPins = &pins;
    const struct EV_PulsLines recorder = {replaySet, noEnable, nullptr, nullptr};
    ASSERT_EQ(EV_AddPulsLines(&recorder), 0);

    struct EV_Puls context {};
    plant::WriteFile("Command.txt", "N");
    Thread* task = new_Thread(kPulsTask);
    EV_Puls(&context);
    for (char letter : std::string("sjuUkdDhoOtcC")) {
        plant::WriteFile("Motor.txt", std::string(1, letter));
        for (int run = 0; run < 17; ++run) OnPuls(&context, task);
    }
    EV_RemovePulsLines(&recorder);
    gPins = nullptr;

    EXPECT_EQ(13 * 16, pins.sets);
    EXPECT_EQ(std::vector<std::string>(), pins.problems);
}

}  // namespace
