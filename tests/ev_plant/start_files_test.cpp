// The two files that no task creates are reported once when the elevator
// starts, each by name, on standard error.
#include <gtest/gtest.h>

#include "ev/EV_File.h"
#include "tests/support/plant_support.h"

namespace plant {
namespace {

// Resumes the search one character past each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t occurrences(const std::string& text, const std::string& word) {
    size_t count = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
    return count;
}

TEST_F(PlantTest, MissingStartFilesAreReportedOnceEach) {
    for (const bool safety : {true, false}) {
        for (const bool limit : {true, false}) {
            SCOPED_TRACE(std::string(safety ? "with" : "without") + " Safety.txt, " + (limit ? "with" : "without") +
                         " Limit.txt");
            // The fixture lasts through all four rounds, so files written in the previous round
            // must go before this one sets up its own pair.
            RemoveFile("Safety.txt");
            RemoveFile("Limit.txt");
            if (safety) WriteFile("Safety.txt", "r");
            if (limit) WriteFile("Limit.txt", "yynnyynn");
            // Googletest allows one capture per stream at a time, so both must be fetched before
            // the next round begins.
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            EV_ReportMissingStartFiles();
            const std::string errors = testing::internal::GetCapturedStderr();
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the screen is the elevator's";
            // An exact count fails on a repeated report as well as on an absent one.
            EXPECT_EQ(occurrences(errors, "Safety.txt is missing"), safety ? 0u : 1u) << errors;
            EXPECT_EQ(occurrences(errors, "Limit.txt is missing"), limit ? 0u : 1u) << errors;
            // The counts look for two phrases only; with both files present, any other text must
            // fail too.
            if (safety && limit) {
                EXPECT_EQ(errors, "");
            }
            EXPECT_EQ(FileExists("Safety.txt"), safety) << "reporting creates nothing";
            EXPECT_EQ(FileExists("Limit.txt"), limit);
        }
    }
}

}  // namespace
}  // namespace plant
