/*
 * Answers the kernel's callbacks from a table of functions by task id, and builds the elevator's
 * closed loop on that table. Creating a task runs its Init at once, so the table must be filled
 * before new_Thread. The tasks meet in signal files in the working folder, hence a scratch folder
 * for each test.
 */
#include "tests/support/plant_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "app/ElevatorTasks.h"
#include "ev/EV_File.h"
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

std::string ReadFile(const std::string& name) { return ReadFileIfAny(name).value_or("-"); }

void SetFiles(const std::string& files) {
    // Words go to the files in the order of kSignalFileNames. When the words run out, the
    // remaining files are written empty, not removed.
    std::istringstream words(files);
    for (const char* name : kSignalFileNames) {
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
    for (const char* name : kSignalFileNames) {
        std::string content = ReadFile(name);
        if (content.empty()) content = "_";
        // The inverse of the step in SetFiles. The text put in holds no line end itself, so the
        // search comes to an end.
        size_t at;
        while ((at = content.find('\n')) != std::string::npos) content.replace(at, 1, "\\n");
        if (!line.empty()) line += ' ';
        line += content;
    }
    return line;
}

std::string ClearSequence() {
    // GoogleTest allows one capture of standard output at a time: not to be called while a
    // ClosedLoop lives.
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
    // mkdtemp writes the real name over the X's. TearDown runs even when this fails, and then
    // finds folder_ empty and removes nothing.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    std::filesystem::current_path(folder_);
    initZEKU();
    behaviours().clear();
    destroyed().clear();
}

void PlantTest::TearDown() {
    while (zekuThreadFirst.next != &zekuThreadLast) delete_(zekuThreadFirst.next);
    // Only now, with the tasks gone: each delete_ above calls Destroy, which adds to the counts
    // cleared here.
    behaviours().clear();
    destroyed().clear();
    std::filesystem::current_path(previous_);
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
}

namespace {
// Position 4 is 'y' when the door is closed, as in yynnyynn; a shorter text counts as not closed.
bool doorClosed(const std::string& limit) { return limit.size() > 4 && limit[4] == 'y'; }
}  // namespace

// strchr also finds the zero that ends its string, so letter 0 is ruled out first.
bool IsHoistLetter(char letter) { return letter != 0 && std::strchr("uUjdDk", letter) != nullptr; }

bool MovedTheBasketWithTheDoorNotClosed(const std::string& limitBefore, const std::string& limitAfter) {
    return limitBefore.substr(0, 4) != limitAfter.substr(0, 4) && !(doorClosed(limitBefore) && doorClosed(limitAfter));
}

bool HoistLetterWithTheDoorNotClosed(char motor, const std::string& limit) {
    return IsHoistLetter(motor) && !doorClosed(limit);
}

std::string describe(const std::vector<Key>& keys) {
    std::ostringstream text;
    for (const Key& key : keys) text << key.key << "@" << key.at << "s ";
    return text.str();
}

// The functions put in the table hold pointers into `c`, so it must outlive the tasks. `watch`
// must not be empty: calling it would throw.
void StartElevator(ElevatorContexts& c, std::function<void(int)> watch, const char* start) {
    initZEKU();
    const ElevatorRecords records{&c.input, &c.controller, &c.puls, &c.simulator};
    for (const ElevatorTask& row : kElevatorTasks) {
        const int id = row.id;
        // The pulse output writes no signal file: its runs are not watched.
        // The others' are, after the step (which may delete the task).
        const bool watched = id != kPulsTask;
        behaviours()[id] = {[records](Thread* t) { ElevatorTask_Init(records, t); },
                            [records, watch, id, watched](Thread* t) {
                                ElevatorTask_Run(records, t);
                                // The id was copied beforehand, because t may no longer exist
                                // after the step.
                                if (watched) watch(id);
                            }};
    }
    WriteFile("Safety.txt", "r");
    WriteFile("Limit.txt", start);
    for (const ElevatorTask& row : kElevatorTasks) new_Thread(row.id);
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
    // Done while the pipe is still standard input; after the dup2 Drain would take keys from the
    // real one.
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

// The body runs before the members go, so tasks and table entries, which point into contexts_, are
// gone before it is.
ClosedLoop::~ClosedLoop() {
    while (zekuThreadFirst.next != &zekuThreadLast) delete_(zekuThreadFirst.next);
    behaviours().clear();
    testing::internal::GetCapturedStdout();
}

// A folder of that name already there is used as it is, and removed with its content at the end.
InFolder::InFolder(const std::string& name) : name_(name), home_(std::filesystem::current_path()) {
    std::filesystem::create_directory(name_);
    std::filesystem::current_path(name_);
}

InFolder::~InFolder() {
    // Back home first: a relative name_ is found only from the folder it was made in.
    std::filesystem::current_path(home_);
    std::filesystem::remove_all(name_);
}

}  // namespace plant
