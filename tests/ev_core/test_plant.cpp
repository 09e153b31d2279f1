#include "tests/ev_core/test_plant.h"

#include "tests/ev_core/core_fixture.h"

namespace evcore {
namespace {

// A movement seen from where it starts: the four sensor positions in the
// order the basket (or the door) passes them.
struct Travel {
    int from, nearFrom, nearTo, to;
};

const Travel kUp = {0, 1, 2, 3};
const Travel kDown = {3, 2, 1, 0};
const Travel kOpen = {4, 5, 6, 7};
const Travel kClose = {7, 6, 5, 4};

// The start letter walks the whole way, one position per step.
void start(std::string& l, Travel t) {
    if (l[t.from] == 'y') {
        l[t.from] = 'n';
    } else if (l[t.nearFrom] == 'y') {
        l[t.nearFrom] = 'n';
    } else if (l[t.nearTo] == 'n') {
        l[t.nearTo] = 'y';
    } else if (l[t.to] == 'n') {
        l[t.to] = 'y';
    }
}

// The fast letter only enters the far zone, once both near sensors are off.
void fast(std::string& l, Travel t) {
    if (l[t.from] != 'y' && l[t.nearFrom] != 'y' && l[t.nearTo] == 'n') l[t.nearTo] = 'y';
}

// The slow letter leaves the near zone, or reaches the far end from inside
// the far zone; it cannot leave the end it stands at nor cross the middle.
void slow(std::string& l, Travel t) {
    if (l[t.from] == 'y') return;
    if (l[t.nearFrom] == 'y') {
        l[t.nearFrom] = 'n';
    } else if (l[t.nearTo] != 'n' && l[t.to] == 'n') {
        l[t.to] = 'y';
    }
}

}  // namespace

std::string Move(std::string limit, char motor) {
    if (limit.size() < 8) return limit;
    switch (motor) {
        case 'j': start(limit, kUp); break;
        case 'U': fast(limit, kUp); break;
        case 'u': slow(limit, kUp); break;
        case 'k': start(limit, kDown); break;
        case 'D': fast(limit, kDown); break;
        case 'd': slow(limit, kDown); break;
        case 'h': start(limit, kOpen); break;
        case 'O': fast(limit, kOpen); break;
        case 'o': slow(limit, kOpen); break;
        case 't': start(limit, kClose); break;
        case 'C': fast(limit, kClose); break;
        case 'c': slow(limit, kClose); break;
        default: break;
    }
    return limit;
}

std::string PlantStep() {
    const std::string motor = ReadFileIfAny("Motor.txt").value_or("");
    const std::string limit = ReadFileIfAny("Limit.txt").value_or("").substr(0, 8);
    const std::string safety = ReadFileIfAny("Safety.txt").value_or("");
    if (!safety.empty() && safety[0] == 's') {
        WriteFile("Command.txt", "N");
        return limit;
    }
    const std::string moved = Move(limit, motor.empty() ? '\0' : motor[0]);
    WriteFile("Limit.txt", moved);
    return moved;
}

}  // namespace evcore
