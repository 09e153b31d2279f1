// Every settings block of the documentation (a ```conf fence in README.md, a
// page of docs/ or an exercise of exercises/) is a settings file that the program's own parser takes
// without a complaint, so that a reader who copies one gets a program that
// starts.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/EV_Settings.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;

struct SettingsBlock {
    std::string page;       // relative to the source folder
    int line;               // of the opening fence
    std::string firstLine;  // the block's first line, to name it
    std::string text;
};

std::vector<std::string> pages() {
    const fs::path source(EV_DOCS_SOURCE_DIR);
    std::vector<std::string> found{"README.md"};
    for (const char* folder : {"docs", "exercises"}) {
        std::vector<std::string> folderPages;
        for (const auto& entry : fs::directory_iterator(source / folder)) {
            if (entry.is_regular_file() && entry.path().extension() == ".md") {
                folderPages.push_back(std::string(folder) + "/" + entry.path().filename().string());
            }
        }
        std::sort(folderPages.begin(), folderPages.end());
        found.insert(found.end(), folderPages.begin(), folderPages.end());
    }
    return found;
}

// The blocks fenced as ```conf, with the text between the fences as printed.
// A fence may be indented (a block inside a list item); the indentation of
// the opening fence is taken off every line of the block.
std::vector<SettingsBlock> settingsBlocks(const std::string& page) {
    std::ifstream in(fs::path(EV_DOCS_SOURCE_DIR) / page);
    std::vector<SettingsBlock> blocks;
    std::string line;
    int number = 0;
    bool inConf = false;
    bool inOther = false;
    size_t indent = 0;
    SettingsBlock block;
    while (std::getline(in, line)) {
        ++number;
        const size_t start = line.find_first_not_of(' ');
        const std::string trimmed = start == std::string::npos ? std::string() : line.substr(start);
        const bool fence = trimmed.rfind("```", 0) == 0;
        if (inConf) {
            if (fence) {
                blocks.push_back(block);
                inConf = false;
            } else {
                const std::string content = line.size() >= indent ? line.substr(indent) : std::string();
                if (block.text.empty()) block.firstLine = content;
                block.text += content + "\n";
            }
        } else if (inOther) {
            if (fence) inOther = false;
        } else if (fence) {
            const std::string info = trimmed.substr(3);
            if (info == "conf") {
                inConf = true;
                indent = start;
                block = SettingsBlock{page, number, std::string(), std::string()};
            } else {
                inOther = true;
            }
        }
    }
    EXPECT_FALSE(inConf) << page << ": the settings block opened at line " << block.line << " is never closed";
    return blocks;
}

std::vector<SettingsBlock> allSettingsBlocks() {
    std::vector<SettingsBlock> all;
    for (const auto& page : pages()) {
        const auto blocks = settingsBlocks(page);
        all.insert(all.end(), blocks.begin(), blocks.end());
    }
    return all;
}

TEST(DocsSettingsBlocks, ThereAreBlocksToCheck) {
    // A reference of the settings lives in the documentation; a test that
    // finds no block at all would pass on nothing.
    const auto blocks = allSettingsBlocks();
    ASSERT_FALSE(blocks.empty()) << "no ```conf block in README.md, docs/*.md or exercises/*.md";
    const bool reference = std::any_of(blocks.begin(), blocks.end(), [](const SettingsBlock& b) {
        return b.text.find("db_port") != std::string::npos && b.text.find("web_port") != std::string::npos;
    });
    EXPECT_TRUE(reference) << "no settings block names both db_port and web_port: the reference block is gone";
}

TEST(DocsSettingsBlocks, EveryBlockParsesWithoutComplaint) {
    const std::vector<SettingsBlock> blocks = allSettingsBlocks();
    ScratchFolder folder("docs-settings");
    const std::string path = "elevator.conf";
    for (const auto& block : blocks) {
        SCOPED_TRACE(block.page + ":" + std::to_string(block.line) + ": block beginning \"" + block.firstLine + "\"");
        WriteFile(path, block.text);
        // A block that shows a password or a token is meant for an owner-only
        // file, as the program demands of one.
        ASSERT_EQ(0, chmod(path.c_str(), 0600));
        struct EV_Settings settings;
        std::string error;
        EXPECT_EQ(0, EV_ParseSettingsFile(path.c_str(), &settings, &error))
            << block.page << " line " << block.line << " (\"" << block.firstLine << "\"): " << error;
        EXPECT_EQ("", error) << block.page << " line " << block.line << " (\"" << block.firstLine << "\")";
    }
    std::remove(path.c_str());
}

}  // namespace
