// The two files that no task creates are reported once when the elevator
// starts, each by name, on standard error.
#include <gtest/gtest.h>

#include "ev/EV_File.h"
#include "plant_support.h"

namespace plant {
namespace {

size_t occurrences(const std::string& text, const std::string& word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
    return count;
}

struct StartFilesCase {
    bool safety;
    bool limit;
};

class StartFiles : public PlantTest, public testing::WithParamInterface<StartFilesCase> {};

TEST_P(StartFiles, ReportsEachMissingFileOnce) {
    const StartFilesCase c = GetParam();
    if (c.safety) WriteFile("Safety.txt", "r");
    if (c.limit) WriteFile("Limit.txt", "yynnyynn");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EV_ReportMissingStartFiles();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the screen is the elevator's";
    EXPECT_EQ(occurrences(errors, "Safety.txt is missing"), c.safety ? 0u : 1u) << errors;
    EXPECT_EQ(occurrences(errors, "Limit.txt is missing"), c.limit ? 0u : 1u) << errors;
    if (c.safety && c.limit) {
        EXPECT_EQ(errors, "");
    }
    EXPECT_EQ(FileExists("Safety.txt"), c.safety) << "reporting creates nothing";
    EXPECT_EQ(FileExists("Limit.txt"), c.limit);
}

INSTANTIATE_TEST_SUITE_P(Presence, StartFiles,
                         testing::Values(StartFilesCase{true, true}, StartFilesCase{false, true},
                                         StartFilesCase{true, false}, StartFilesCase{false, false}));

}  // namespace
}  // namespace plant
