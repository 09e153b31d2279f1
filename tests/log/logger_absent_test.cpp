// The logger when no database server answers: the library's error text and
// a line end on standard output, then status 1, before the task ever runs.
#include <gtest/gtest.h>

#include <cstring>

#include "config/EV_Settings.h"
#include "log_support.h"

namespace {

TEST(LoggerConnection, NoServerEndsTheProgramWithTheLibrarysText) {
    struct EV_Settings settings;
    settings.dbPort = closedPort();
    settings.dbPassword = "whatever";
    EV_SetSettings(settings);
    const ChildResult child = startLoggerInChild();
    EV_SetSettings(EV_Settings());
    ASSERT_TRUE(child.exited);
    EXPECT_EQ(1, child.status);
    // The text ends with the system's error number in brackets.
    const std::string head = "Can't connect to server on '127.0.0.1' (";
    ASSERT_EQ(0u, child.out.find(head)) << child.out;
    const std::string number = child.out.substr(head.size());
    ASSERT_GE(number.size(), 3u) << child.out;
    EXPECT_EQ(")\n", number.substr(number.size() - 2)) << child.out;
    EXPECT_EQ(std::string::npos, number.substr(0, number.size() - 2).find_first_not_of("0123456789")) << child.out;
    EXPECT_EQ("", child.err);
}

}  // namespace
