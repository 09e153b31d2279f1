// The two settings of the trace: the file, and its size limit in whole
// megabytes, with the message for each mistake.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "ev/EV_Settings.h"

namespace {

// 64 bits wide because the largest limit, 65536 * kMb, is 2^36 bytes and would overflow 32 bits.
constexpr uint64_t kMb = 1024 * 1024;

struct Case {
    const char* content;
    int result;
    const char* trace;      // what the settings hold afterwards (when taken)
    uint64_t limitBytes;
    const char* error;      // the message (when refused)
};

// The accepted rows cover the default of 64 MB and both ends of the range, 1 and 65536. Refused
// rows include values just outside it and 000000064, which is turned down although its digits
// amount to 64. The row with a leading empty line shows that such lines count in the reported
// number.
const Case kCases[] = {
    {"", 0, "", 64 * kMb, ""},
    {"trace = run/trace.json\n", 0, "run/trace.json", 64 * kMb, ""},
    {"trace = t.json\ntrace_limit_mb = 1\n", 0, "t.json", kMb, ""},
    {"trace_limit_mb = 65536\n", 0, "", 65536 * kMb, ""},
    {"trace_limit_mb = 0\n", 1, "", 0,
     "t.conf:1: trace_limit_mb must be a whole number of megabytes from 1 to 65536, not \"0\""},
    {"\ntrace_limit_mb = 65537\n", 1, "", 0,
     "t.conf:2: trace_limit_mb must be a whole number of megabytes from 1 to 65536, not \"65537\""},
    {"trace_limit_mb = 1.5\n", 1, "", 0,
     "t.conf:1: trace_limit_mb must be a whole number of megabytes from 1 to 65536, not \"1.5\""},
    {"trace_limit_mb = -1\n", 1, "", 0,
     "t.conf:1: trace_limit_mb must be a whole number of megabytes from 1 to 65536, not \"-1\""},
    {"trace_limit_mb = 64MB\n", 1, "", 0,
     "t.conf:1: trace_limit_mb must be a whole number of megabytes from 1 to 65536, not \"64MB\""},
    {"trace_limit_mb = 000000064\n", 1, "", 0,
     "t.conf:1: trace_limit_mb must be a whole number of megabytes from 1 to 65536, not \"000000064\""},
    {"trace_limit_mb =\n", 1, "", 0,
     "t.conf:1: trace_limit_mb must be a whole number of megabytes from 1 to 65536, not \"\""},
};

TEST(TraceSettings, AreTakenOrRefusedWithTheLine) {
    char folder[] = "/tmp/trace-settings-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/t.conf";
    // Opening with "w" empties the file and the settings object is new each time, so no case sees
    // values from the one before.
    for (const Case& c : kCases) {
        FILE* file = fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        fputs(c.content, file);
        fclose(file);
        struct EV_Settings settings;
        std::string error;
        ASSERT_EQ(EV_ParseSettingsFile(path.c_str(), &settings, &error), c.result) << c.content;
        // Only the fields that belong to the outcome are compared: the message of an accepted row
        // and the values of a refused one are fillers.
        if (c.result == 0) {
            EXPECT_EQ(settings.trace, c.trace) << c.content;
            EXPECT_EQ(settings.traceLimitBytes, c.limitBytes) << c.content;
        } else {
            // Cutting the 6 characters of "t.conf" leaves the folder with its slash, and the
            // expected text begins with "t.conf:1:", so together they give the full path.
            EXPECT_EQ(error, path.substr(0, path.size() - 6) + c.error) << c.content;
        }
    }
    unlink(path.c_str());
    rmdir(folder);
}

}  // namespace
