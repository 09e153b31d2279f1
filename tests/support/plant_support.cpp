#include "tests/support/plant_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "kernel/Panel.h"

// The kernel's three callbacks, as this test program answers them.
void Init(Thread* task) {
    auto found = plant::behaviours().find(task->id);
    if (found != plant::behaviours().end() && found->second.init) found->second.init(task);
}

void Run(Thread* task) {
    auto found = plant::behaviours().find(task->id);
    if (found != plant::behaviours().end() && found->second.run) found->second.run(task);
}

void Destroy(Thread* task) { plant::destroyed()[task->id] += 1; }

namespace plant {

std::map<int, Behaviour>& behaviours() {
    static std::map<int, Behaviour> table;
    return table;
}

std::map<int, int>& destroyed() {
    static std::map<int, int> table;
    return table;
}

namespace {
const char* const kFileNames[] = {"Safety.txt", "Command.txt", "PermitCommand.txt", "PermitTurnOpen.txt",
                                  "Motor.txt", "Limit.txt"};
}

std::string ReadFile(const std::string& name) { return ReadFileIfAny(name).value_or("-"); }

void SetFiles(const std::string& files) {
    std::istringstream words(files);
    for (const char* name : kFileNames) {
        std::string word;
        words >> word;
        if (word == "-") {
            RemoveFile(name);
        } else if (word == "_") {
            WriteFile(name, "");
        } else {
            size_t at;
            while ((at = word.find("\\n")) != std::string::npos) word.replace(at, 2, "\n");
            WriteFile(name, word);
        }
    }
}

std::string Files() {
    std::string line;
    for (const char* name : kFileNames) {
        std::string content = ReadFile(name);
        if (content.empty()) content = "_";
        size_t at;
        while ((at = content.find('\n')) != std::string::npos) content.replace(at, 1, "\\n");
        if (!line.empty()) line += ' ';
        line += content;
    }
    return line;
}

std::string ClearSequence() {
    testing::internal::CaptureStdout();
    Clear();
    return testing::internal::GetCapturedStdout();
}

const char kMenu[] =
    "\nUP = 'u', DOWN = 'd', OPEN = 'o', CLOSE = 'c'"
    "\nEMERGENCY = 's', RECOVERY = 'r'"
    "\n1st Floor CALL = 'y', 2nd Floor CALL = 'Y'"
    "\n1st Floor CLOSE = 'h', 2nd Floor CLOSE = 'H'"
    "\nQUIT = 'q'"
    "\nCOMMAND>";

void PlantTest::SetUp() {
    previous_ = std::filesystem::current_path().string();
    // A memory file system where there is one: the elevator rewrites its
    // signal files many times a second, and a truncating write to disk costs
    // a thousand times more.
    const std::string root = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/ev_plant" : EV_PLANT_SCRATCH;
    std::filesystem::create_directories(root);
    std::string pattern = root + "/testXXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    std::filesystem::current_path(folder_);
    initZEKU();
    behaviours().clear();
    destroyed().clear();
}

void PlantTest::TearDown() {
    while (zekuThreadFirst.next != &zekuThreadLast) delete_(zekuThreadFirst.next);
    behaviours().clear();
    destroyed().clear();
    std::filesystem::current_path(previous_);
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
}

std::string describe(const std::vector<Key>& keys) {
    std::ostringstream text;
    for (const Key& key : keys) text << key.key << "@" << key.at << "s ";
    return text.str();
}

void StartElevator(ElevatorContexts& c, std::function<void(int)> watch, const char* start) {
    initZEKU();
    auto& table = behaviours();
    table[41] = {[&c](Thread* t) {
                     nextRun(t, 100);
                     EV_Input(&c.input);
                 },
                 [&c, watch](Thread* t) {
                     nextRun(t, 100);
                     OnInput(&c.input, t);  // may delete t
                     watch(41);
                 }};
    table[42] = {[&c](Thread* t) {
                     nextRun(t, 100);
                     EV_Controller(&c.controller, t);
                 },
                 [&c, watch](Thread* t) {
                     nextRun(t, 100);
                     OnController(&c.controller, t);
                     watch(42);
                 }};
    table[43] = {[&c](Thread* t) {
                     nextRun(t, 110);
                     EV_Puls(&c.puls);
                 },
                 [&c](Thread* t) {
                     nextRun(t, 110);
                     OnPuls(&c.puls, t);
                 }};
    table[44] = {[&c](Thread* t) {
                     nextRun(t, 2000);
                     EV_Simulator(&c.simulator, t);
                 },
                 [&c, watch](Thread* t) {
                     nextRun(t, 2000);
                     OnSimulator(&c.simulator, t);
                     watch(44);
                 }};
    WriteFile("Safety.txt", "r");
    WriteFile("Limit.txt", start);
    for (int id = 41; id <= 44; ++id) new_Thread(id);
}

KeyFeeder::KeyFeeder() {
    int ends[2];
    if (pipe(ends) != 0) std::abort();
    savedStdin_ = dup(STDIN_FILENO);
    dup2(ends[0], STDIN_FILENO);
    close(ends[0]);
    writeEnd_ = ends[1];
    clearerr(stdin);
}

KeyFeeder::~KeyFeeder() {
    Drain();
    close(writeEnd_);
    dup2(savedStdin_, STDIN_FILENO);
    close(savedStdin_);
    clearerr(stdin);
}

void KeyFeeder::Type(const std::string& keys) {
    if (write(writeEnd_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) std::abort();
}

std::string KeyFeeder::Drain() {
    std::string left;
    while (kbhit()) left += static_cast<char>(ReadKey());
    return left;
}

ClosedLoop::ClosedLoop(std::function<void(int)> watch, const char* start) {
    testing::internal::CaptureStdout();
    StartElevator(contexts_, std::move(watch), start);
}

ClosedLoop::~ClosedLoop() {
    while (zekuThreadFirst.next != &zekuThreadLast) delete_(zekuThreadFirst.next);
    behaviours().clear();
    testing::internal::GetCapturedStdout();
}

InFolder::InFolder(const std::string& name) : name_(name), home_(std::filesystem::current_path()) {
    std::filesystem::create_directory(name_);
    std::filesystem::current_path(name_);
}

InFolder::~InFolder() {
    std::filesystem::current_path(home_);
    std::filesystem::remove_all(name_);
}

}  // namespace plant
