// The lab's faults: taken from the settings, installed into the plant's
// hook only while one stands, set and cleared one by one with the kernel
// time since which each stands, and marked in the trace when set or
// cleared.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/EV_Settings.h"
#include "ev/EV_Simulator.h"
#include "lab/LabFaults.h"
#include "observe/TraceFile.h"
#include "tests/support/plant_support.h"

namespace plant {
namespace {

class LabFaults : public PlantTest {
protected:
    void TearDown() override {
        LabFaults_ClearAll();
        PlantTest::TearDown();
    }
};

TEST_F(LabFaults, TheSettingsFaultsGoIntoThePlantsHook) {
    LabFaults_FromSettings(EV_Settings{});
    EXPECT_EQ(nullptr, EV_GetPlantFaults()) << "no lab setting: the plant steps as without the lab";

    EV_Settings settings;
    settings.labStuck[3] = 'n';
    settings.labStuck[5] = 'y';
    settings.labStallDoor = true;
    settings.labSlow = 3;
    zeku(1.0);
    LabFaults_FromSettings(settings);
    const EV_PlantFaults* faults = EV_GetPlantFaults();
    ASSERT_NE(nullptr, faults);
    EXPECT_EQ(std::string("\0\0\0n\0y\0\0", 8), std::string(faults->stuck, 8));
    EXPECT_FALSE(faults->hoistStalled);
    EXPECT_TRUE(faults->doorStalled);
    EXPECT_EQ(3, faults->slowFactor);
    const double now = getClock();
    EXPECT_EQ(now, LabFaults_Since(3));
    EXPECT_EQ(now, LabFaults_Since(kLabDoorStalled));
    EXPECT_EQ(now, LabFaults_Since(kLabSlow));
    EXPECT_EQ(-1.0, LabFaults_Since(0));
    EXPECT_EQ(-1.0, LabFaults_Since(kLabHoistStalled));

    LabFaults_FromSettings(EV_Settings{});
    EXPECT_EQ(nullptr, EV_GetPlantFaults()) << "every fault cleared empties the hook";
    EXPECT_EQ(-1.0, LabFaults_Since(3));
}

TEST_F(LabFaults, RefusesWhatIsNoFault) {
    EXPECT_FALSE(LabFaults_SetStuck(8, 'y'));
    EXPECT_FALSE(LabFaults_SetStuck(-1, 'n'));
    EXPECT_FALSE(LabFaults_SetStuck(2, 'x'));
    // The door-closed sensor stuck closed would let the basket move with the door open.
    EXPECT_FALSE(LabFaults_SetStuck(4, 'y'));
    EXPECT_TRUE(LabFaults_SetStuck(4, 'n'));
    EXPECT_TRUE(LabFaults_SetStuck(4, 0));
    EXPECT_FALSE(LabFaults_SetSlow(0));
    EXPECT_FALSE(LabFaults_SetSlow(11));
    EXPECT_EQ(nullptr, EV_GetPlantFaults());
}

// The marks of the trace file, "text@kernel seconds", in the file's order.
std::vector<std::string> marksIn(const std::string& trace) {
    std::vector<std::string> marks;
    const std::string head = "{\"name\":\"lab: ";
    for (size_t at = trace.find(head); at != std::string::npos; at = trace.find(head, at + 1)) {
        const size_t nameEnd = trace.find('"', at + 9);
        const size_t kernel = trace.find("\"kernel_s\":", at);
        const size_t kernelEnd = trace.find('}', kernel);
        marks.push_back(trace.substr(at + 9, nameEnd - at - 9) + "@" +
                        trace.substr(kernel + 11, kernelEnd - kernel - 11));
    }
    return marks;
}

TEST_F(LabFaults, EachFaultSetOrClearedIsMarkedInTheTrace) {
    ASSERT_EQ(0, Trace_Open("trace.json", 1 << 20));
    zeku(1.0);
    EXPECT_TRUE(LabFaults_SetStuck(3, 'n'));
    LabFaults_SetHoistStalled(true);
    zeku(1.0);
    EXPECT_TRUE(LabFaults_SetStuck(3, 'y'));
    EXPECT_TRUE(LabFaults_SetSlow(4));
    LabFaults_SetHoistStalled(true);  // stands already: no mark
    const double since = LabFaults_Since(3);
    zeku(1.0);
    LabFaults_ClearAll();
    Trace_Close();
    EXPECT_EQ(2.0, since);
    EXPECT_EQ(nullptr, EV_GetPlantFaults());
    const std::vector<std::string> expected = {
        "lab: sensor 3 stuck at n set@1.000",      "lab: hoist stalled set@1.000",
        "lab: sensor 3 stuck at n cleared@2.000",  "lab: sensor 3 stuck at y set@2.000",
        "lab: plant 4 times as slow set@2.000",    "lab: sensor 3 stuck at y cleared@3.000",
        "lab: hoist stalled cleared@3.000",        "lab: plant 4 times as slow cleared@3.000",
    };
    EXPECT_EQ(expected, marksIn(ReadFile("trace.json")));
}

}  // namespace
}  // namespace plant
