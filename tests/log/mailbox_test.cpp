// The alert mail against a real mail server (aiosmtpd, started by the test
// fixture), which keeps each mail it takes in a Maildir folder.
#include <dirent.h>
#include <gtest/gtest.h>

#include <set>

#include "config/EV_Settings.h"
#include "log_support.h"

namespace {

std::set<std::string> mailFiles() {
    std::set<std::string> names;
    const std::string folder = servicesFolder() + "/mail/new";
    if (DIR* dir = opendir(folder.c_str())) {
        while (struct dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') names.insert(folder + "/" + entry->d_name);
        }
        closedir(dir);
    }
    return names;
}

std::string withoutCarriageReturns(std::string text) {
    std::string plain;
    for (char c : text) {
        if (c != '\r') plain += c;
    }
    return plain;
}

TEST(Mailbox, TheMailArrivesWholeInTheMailbox) {
    struct EV_Settings settings;
    std::string error;
    ASSERT_EQ(0, EV_ParseSettingsFile((servicesFolder() + "/elevator.conf").c_str(), &settings, &error)) << error;
    EV_SetSettings(settings);

    // Lines of only a period, or starting with one, and more text than the
    // dialogue buffer holds: all must arrive as written.
    std::string text = "The emergency stop was ordered.\r\n.\r\n..two dots\r\n.\r\n";
    for (int line = 0; line < 60; ++line) text += "line " + std::to_string(line) + " of the alarm text\r\n";
    text += "last line\r\n";
    ScratchFolder folder("mailbox");
    WriteFile("EV_Mail.txt", "Subject: Elevator emergency stop\r\nFrom: pi\r\n\r\n" + text);

    const std::set<std::string> before = mailFiles();
    {
        CaptureOutput out(1);
        emergency();
        EXPECT_NE(std::string::npos, out.text().find("\r\n221"));
    }
    std::set<std::string> added;
    for (const auto& name : mailFiles()) {
        if (!before.count(name)) added.insert(name);
    }
    ASSERT_EQ(1u, added.size());
    const std::string mail = withoutCarriageReturns(ReadFileOrEmpty(*added.begin()));
    EXPECT_NE(std::string::npos, mail.find("Subject: Elevator emergency stop\n")) << mail;
    EXPECT_NE(std::string::npos, mail.find("X-MailFrom: pi\n")) << mail;
    EXPECT_NE(std::string::npos, mail.find("X-RcptTo: pi@[127.0.0.1]\n")) << mail;
    // The end-of-data sequence begins with a line end of its own, so the
    // stored text ends with one empty line more than the file.
    const std::string body = withoutCarriageReturns(text) + "\n";
    ASSERT_GE(mail.size(), body.size());
    EXPECT_EQ(body, mail.substr(mail.size() - body.size())) << mail;
    EV_SetSettings(EV_Settings());
}

}  // namespace
