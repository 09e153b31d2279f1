/*
 * Plays an operator, the controller and a test plant against each other, period by period, and
 * logs the motor letters. Operate decides on the files as they stand and posts a command, the
 * controller then acts on it, and its writes to Motor.txt are picked out of the file-access log.
 * Operator letters are logged by OperatorMotor instead, so both sources end up in one ordered
 * list. The sensor letters kept in limit_ change only when the plant steps, so each logged letter
 * carries the plant state it was sent in.
 */
#include "tests/ev_core/closed_loop.h"

#include <cstring>

#include "ev/EV_Controller.h"
#include "tests/ev_core/core_fixture.h"
#include "tests/ev_core/file_observer.h"
#include "tests/ev_core/test_plant.h"

namespace evcore {
namespace {

// Keeps a missing file ('\0') apart from an empty one (0xFF); neither value equals a command or
// permit letter.
char first(const std::optional<std::string>& content) {
    if (!content) return '\0';
    return content->empty() ? static_cast<char>(0xFF) : (*content)[0];
}

// strchr also finds the terminating '\0' of its string, so that value has to be ruled out first.
bool isMotionLetter(char letter) { return letter != '\0' && std::strchr("uUjdDkhoOtcC", letter) != nullptr; }

}  // namespace

bool IsHoistLetter(char letter) { return letter != '\0' && std::strchr("uUjdDk", letter) != nullptr; }

ClosedLoop::ClosedLoop(const std::string& limit, char safety) : limit_(limit) {
    zekuClock = 0.0;
    // Both files must exist before the task is created, because its initialiser already reads
    // Limit.txt.
    WriteFile("Limit.txt", limit);
    WriteFile("Safety.txt", std::string(1, safety));
    task_ = new_Thread(kControllerTask);
    TakeFileAccesses();
}

ClosedLoop::~ClosedLoop() {
    // A controller that has ended its own task is no longer registered under its number, and must
    // not be deleted twice.
    if (Thread_getThread(kControllerTask) == task_) delete_(task_);
}

void ClosedLoop::Tick(char key) {
    ++tick_;
    // Multiplied rather than summed up: tick 80 gives exactly 10.0 s.
    zekuClock = tick_ * kTickSeconds;
    Operate(key);
    if (Thread_getThread(kControllerTask) == task_) {
        // Drops the operator's accesses, so that its Motor.txt letters are not logged a second
        // time as the controller's.
        TakeFileAccesses();
        OnController(&controller, task_);
        const int doorClosed = *controller.pDoor->pClosed;
        for (char letter : LettersWritten(TakeFileAccesses(), "Motor.txt")) {
            writes_.push_back({tick_, letter, 'c', limit_, doorClosed, interrupted_});
        }
    }
    // Stepping last means that sensors changed in tick 16 are first seen by operator and
    // controller in tick 17.
    if (tick_ % kTicksPerPlantStep == 0) limit_ = PlantStep();
}

// Key ticks must strictly increase. Keys at or before the current tick are skipped, and of two
// keys sharing a tick the second would never match and would hold back all later ones.
void ClosedLoop::Play(const std::vector<KeyPress>& keys, long lastTick) {
    size_t next = 0;
    while (next < keys.size() && keys[next].tick <= tick_) ++next;
    while (tick_ < lastTick) {
        char key = 0;
        if (next < keys.size() && keys[next].tick == tick_ + 1) key = keys[next++].key;
        Tick(key);
    }
}

std::string ClosedLoop::ControllerLetters() const {
    std::string letters;
    for (const MotorWrite& write : writes_) {
        if (write.by == 'c') letters += write.letter;
    }
    return letters;
}

void ClosedLoop::OperatorMotor(char letter) {
    WriteFile("Motor.txt", std::string(1, letter));
    writes_.push_back({tick_, letter, 'o', limit_, *controller.pDoor->pClosed, interrupted_});
}

// The operator-input task's run, with its tables, on the files. With no key
// pressed the letter of Command.txt is considered again, as that task does.
void ClosedLoop::Operate(char pressed) {
    const std::optional<std::string> command = ReadFileIfAny("Command.txt");
    if (!command) return;
    // An idle 'N' or an empty Command.txt yields no known key, so such a run ends at the next
    // check.
    const char key = pressed != 0 ? pressed : first(command);
    // Other letters change nothing in any state; the real task reads the
    // remaining files all the same, which the loop can spare itself.
    if (key == '\0' || std::strchr("udocyYhHrs", key) == nullptr) return;
    const std::optional<std::string> safetyFile = ReadFileIfAny("Safety.txt");
    const std::optional<std::string> permitCommandFile = ReadFileIfAny("PermitCommand.txt");
    const std::optional<std::string> permitTurnOpenFile = ReadFileIfAny("PermitTurnOpen.txt");
    const std::optional<std::string> motorFile = ReadFileIfAny("Motor.txt");
    if (!safetyFile || !permitCommandFile || !permitTurnOpenFile || !motorFile) return;
    const char safety = first(safetyFile);
    const char motor = first(motorFile);
    // Padding makes indexes 0 to 7 valid even without Limit.txt. A blank is neither 'y' nor 'n',
    // so it counts as not at an end yet selects no start letter that needs an 'n'. Used here are 0
    // (at 1st floor), 3 (at 2nd), 4 (door closed) and 7 (door open).
    const std::string l = (ReadFileIfAny("Limit.txt").value_or("") + "        ").substr(0, 8);

    if (key == 'r' || key == 's') {
        // Judged on the letter read at the start of the run, before an 's' overwrites it.
        if (isMotionLetter(motor)) interrupted_ = true;
        // Recovery leaves Motor.txt alone, so a letter still in it stays in force; only 's' writes
        // the stop letter.
        if (key == 'r') {
            WriteFile("Safety.txt", "h");
            WriteFile("Command.txt", "N");
            WriteFile("PermitCommand.txt", "c");
        } else {
            WriteFile("Safety.txt", "s");
            OperatorMotor('s');
            WriteFile("Command.txt", "N");
            WriteFile("PermitCommand.txt", "N");
        }
        return;
    }

    // During an emergency stop only 'r', 's' and 'q' count.
    if (safety == 's') return;

    // After a recovery the first accepted command resumes: 'Y' to
    // Safety.txt, and a stopped drive gets the start letter of the key.
    auto resume = [&](char startLetter) {
        if (safety != 'h') return;
        WriteFile("Safety.txt", "Y");
        // Uses the motor letter read at the start of the run; a drive that was not stopped keeps
        // its letter.
        if (motor == 's' && startLetter != 0) OperatorMotor(startLetter);
    };

    if (first(permitCommandFile) == 'c') {
        bool refused = false;
        bool grantTurnOpen = false;
        char startLetter = 0;
        switch (key) {
            case 'u':
                // With the door not closed, the trip begins by closing it, so re-opening is
                // granted. "yynnnnyy" gives 't' with the grant, "yynnyynn" gives 'j' without it,
                // and "nnyyyynn" gives 'h', the basket being there already.
                grantTurnOpen = l[4] != 'y';
                startLetter = (l[3] != 'y' && l[4] != 'y')   ? 't'
                              : l[3] == 'n'                  ? 'j'
                              : (l[3] == 'y' && l[7] == 'n') ? 'h'
                                                             : 0;
                break;
            case 'd':
                grantTurnOpen = l[4] != 'y';
                startLetter = (l[0] != 'y' && l[4] != 'y')   ? 't'
                              : l[0] == 'n'                  ? 'k'
                              : (l[0] == 'y' && l[7] == 'n') ? 'h'
                                                             : 0;
                break;
            case 'o':
                grantTurnOpen = l[4] != 'y';
                startLetter = l[7] == 'n' ? 'h' : 0;
                break;
            case 'c':
                grantTurnOpen = l[4] != 'y';
                startLetter = l[4] == 'n' ? 't' : 0;
                break;
            case 'y':
                // A call is turned down while the basket is elsewhere with its door not closed:
                // 'y' on "nnyynnyy" is refused, on "nnyyyynn" it starts 'k'.
                refused = l[0] != 'y' && l[4] != 'y';
                startLetter = l[0] == 'n' ? 'k' : (l[0] == 'y' && l[7] == 'n') ? 'h' : 0;
                break;
            case 'Y':
                refused = l[3] != 'y' && l[4] != 'y';
                startLetter = l[3] == 'n' ? 'j' : (l[3] == 'y' && l[7] == 'n') ? 'h' : 0;
                break;
            case 'h':
            case 'H':
                // Each close key works only at its own floor: 'H' on "yynnnnyy" is refused since
                // index 3 is 'n'.
                refused = l[key == 'h' ? 0 : 3] != 'y';
                grantTurnOpen = l[4] != 'y';
                startLetter = l[4] == 'n' ? 't' : 0;
                break;
            default:
                return;
        }
        // Leaves before any write, so a refused key neither replaces the command nor ends the
        // recovery state.
        if (refused) return;
        if (grantTurnOpen) WriteFile("PermitTurnOpen.txt", "o");
        resume(startLetter);
        WriteFile("Command.txt", std::string(1, key));
        // Withdraws the permit until the controller hands 'c' back at the end of the command;
        // until then only the re-open branch below can accept a key.
        WriteFile("PermitCommand.txt", "N");
        return;
    }

    if (first(permitTurnOpenFile) == 'o') {
        // While the door closes it may be opened again at the floor where
        // the basket stands.
        const char* reopenKeys = nullptr;
        if (l[0] == 'y' && l[7] != 'y') {
            // These are the keys whose goal is an open door at this floor. A pending 'u'
            // considered again here is not among them, so it cannot use up the grant.
            reopenKeys = "doy";
        } else if (l[3] == 'y' && l[7] != 'y') {
            reopenKeys = "You";
        }
        if (reopenKeys == nullptr || std::strchr(reopenKeys, key) == nullptr) return;
        resume(l[7] == 'n' ? 'h' : 0);
        WriteFile("Command.txt", std::string(1, key));
        // Spends the grant, so one closing can be reversed once; PermitCommand.txt still holds
        // back other commands.
        WriteFile("PermitTurnOpen.txt", "N");
    }
}

}  // namespace evcore
