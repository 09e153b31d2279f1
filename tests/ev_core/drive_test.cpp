// The hoist and door drives: the decision rows, the sensor refresh, the
// once-per-sensor-state rule, the resume acknowledgement and the guard.
#include <functional>
#include <string>
#include <vector>

#include "ev/EV_OpenClose.h"
#include "ev/EV_UpDown.h"
#include "tests/ev_core/core_fixture.h"
#include "tests/ev_core/test_plant.h"

namespace evcore {
namespace {

using DriveTest = CoreTest;

// ---------------------------------------------------------------------------
// Decision rows. The four drives share one table, written in terms of a
// travel: the end it starts from, that end's zone, the far zone, the far
// end. Each drive maps them onto its own sensors and letters.

struct Travel {
    int atFrom, nearFrom, nearTo, atTo;
};

struct Flags {
    int fmove, fstop;
};

struct DecisionDrive {
    const char* name;
    char slow, fast, start;
    // Runs the drive's decision on a record with these sensors and flags;
    // returns the flags afterwards and checks the sensors were left alone.
    std::function<Flags(Travel, Flags, char*)> decide;
};

Flags upDecision(Travel t, Flags f, char* safety) {
    struct Position p;
    Position(&p);
    p.at1st = t.atFrom, p.near1st = t.nearFrom, p.near2nd = t.nearTo, p.at2nd = t.atTo;
    p.fmove = f.fmove, p.fstop = f.fstop;
    struct UpMotor motor;
    UpMotor(&motor);
    OnUpMotor(&motor, &p, safety);
    EXPECT_EQ((std::vector<int>{p.at1st, p.near1st, p.near2nd, p.at2nd}),
              (std::vector<int>{t.atFrom, t.nearFrom, t.nearTo, t.atTo}));
    return {p.fmove, p.fstop};
}

Flags downDecision(Travel t, Flags f, char* safety) {
    struct Position p;
    Position(&p);
    p.at2nd = t.atFrom, p.near2nd = t.nearFrom, p.near1st = t.nearTo, p.at1st = t.atTo;
    p.fmove = f.fmove, p.fstop = f.fstop;
    struct DownMotor motor;
    DownMotor(&motor);
    OnDownMotor(&motor, &p, safety);
    EXPECT_EQ((std::vector<int>{p.at2nd, p.near2nd, p.near1st, p.at1st}),
              (std::vector<int>{t.atFrom, t.nearFrom, t.nearTo, t.atTo}));
    return {p.fmove, p.fstop};
}

Flags openDecision(Travel t, Flags f, char* safety) {
    struct Door d;
    Door(&d);
    d.closed = t.atFrom, d.nearClosed = t.nearFrom, d.nearOpen = t.nearTo, d.opened = t.atTo;
    d.fmove = f.fmove, d.fstop = f.fstop;
    struct OpenMotor motor;
    OpenMotor(&motor);
    OnOpenMotor(&motor, &d, safety);
    EXPECT_EQ((std::vector<int>{d.closed, d.nearClosed, d.nearOpen, d.opened}),
              (std::vector<int>{t.atFrom, t.nearFrom, t.nearTo, t.atTo}));
    return {d.fmove, d.fstop};
}

Flags closeDecision(Travel t, Flags f, char* safety) {
    struct Door d;
    Door(&d);
    d.opened = t.atFrom, d.nearOpen = t.nearFrom, d.nearClosed = t.nearTo, d.closed = t.atTo;
    d.fmove = f.fmove, d.fstop = f.fstop;
    struct CloseMotor motor;
    CloseMotor(&motor);
    OnCloseMotor(&motor, &d, safety);
    EXPECT_EQ((std::vector<int>{d.opened, d.nearOpen, d.nearClosed, d.closed}),
              (std::vector<int>{t.atFrom, t.nearFrom, t.nearTo, t.atTo}));
    return {d.fmove, d.fstop};
}

const DecisionDrive kDecisionDrives[] = {
    {"up", 'u', 'U', 'j', upDecision},
    {"down", 'd', 'D', 'k', downDecision},
    {"open", 'o', 'O', 'h', openDecision},
    {"close", 'c', 'C', 't', closeDecision},
};

// What a row writes to Motor.txt: nothing, the stop letter, or one of the
// drive's three motion letters.
enum class Letter { kNone, kStop, kSlow, kFast, kStart };

struct DecisionRow {
    Travel sensors;
    Flags before;
    char safety;
    Letter motor;
    bool acknowledged;  // 'r' to Safety.txt and to the caller's letter
    Flags after;
};

const Travel kFarEnd = {0, 0, 1, 1};
const Travel kFarZone = {0, 0, 1, 0};
const Travel kMiddle = {0, 0, 0, 0};
const Travel kStartEnd = {1, 1, 0, 0};
const Travel kNearZone = {0, 1, 0, 0};

const DecisionRow kDecisionRows[] = {
    // Row 1, at the far end: the stop letter once per arrival; fmove stays.
    {kFarEnd, {0, 0}, 'r', Letter::kStop, false, {0, 1}},
    {kFarEnd, {1, 0}, 'Y', Letter::kStop, true, {1, 1}},
    {kFarEnd, {0, 1}, 'Y', Letter::kNone, true, {0, 1}},
    {kFarEnd, {1, 1}, 'h', Letter::kNone, false, {1, 1}},
    {kFarEnd, {1, 1}, 's', Letter::kNone, false, {1, 1}},
    {{0, 0, 0, 1}, {1, 0}, 'r', Letter::kStop, false, {1, 1}},  // the far end wins over every zone
    // Row 2, inside the far zone: slow; a letter written ends the step.
    {kFarZone, {0, 1}, 'Y', Letter::kSlow, false, {1, 0}},
    {kFarZone, {1, 0}, 'Y', Letter::kStart, true, {1, 0}},
    {kFarZone, {1, 1}, 'r', Letter::kNone, false, {1, 0}},
    {kFarZone, {1, 0}, 'h', Letter::kNone, false, {1, 0}},
    {{1, 1, 1, 0}, {0, 0}, 'r', Letter::kSlow, false, {1, 0}},  // the far zone wins over the start end
    // Row 3, between the zones: fast.
    {kMiddle, {0, 1}, 'r', Letter::kFast, false, {1, 0}},
    {kMiddle, {0, 0}, 'Y', Letter::kFast, false, {1, 0}},
    {kMiddle, {1, 0}, 'Y', Letter::kStart, true, {1, 0}},
    {kMiddle, {1, 1}, 'h', Letter::kNone, false, {1, 0}},
    {kMiddle, {1, 0}, 's', Letter::kNone, false, {1, 0}},
    {{1, 0, 0, 0}, {0, 0}, 'r', Letter::kFast, false, {1, 0}},  // off the start zone counts before the end
    // Row 4, at the start end: the start letter does not end the step.
    {kStartEnd, {0, 1}, 'r', Letter::kStart, false, {1, 0}},
    {kStartEnd, {0, 0}, 'Y', Letter::kStart, true, {1, 0}},
    {kStartEnd, {1, 0}, 'Y', Letter::kNone, true, {1, 0}},
    {kStartEnd, {1, 1}, 'h', Letter::kNone, false, {1, 0}},
    // Row 5, inside the start zone, off the end: slow.
    {kNearZone, {0, 1}, 'Y', Letter::kSlow, false, {1, 0}},
    {kNearZone, {1, 0}, 'Y', Letter::kStart, true, {1, 0}},
    {kNearZone, {1, 1}, 'r', Letter::kNone, false, {1, 0}},
    {kNearZone, {1, 0}, 'x', Letter::kNone, false, {1, 0}},
};

std::string describe(const DecisionRow& row) {
    const Travel& t = row.sensors;
    return "sensors from/nearFrom/nearTo/to " + std::to_string(t.atFrom) + std::to_string(t.nearFrom) +
           std::to_string(t.nearTo) + std::to_string(t.atTo) + " fmove " + std::to_string(row.before.fmove) +
           " fstop " + std::to_string(row.before.fstop) + " safety '" + row.safety + "'";
}

TEST_F(DriveTest, DecisionRowsOfAllFourDrives) {
    for (const DecisionDrive& drive : kDecisionDrives) {
        for (const DecisionRow& row : kDecisionRows) {
            SCOPED_TRACE(std::string(drive.name) + ": " + describe(row));
            TakeFileAccesses();
            char safety = row.safety;
            const Flags after = drive.decide(row.sensors, row.before, &safety);

            std::vector<std::string> expected;
            const char letters[] = {0, 's', drive.slow, drive.fast, drive.start};
            if (row.motor != Letter::kNone) expected.push_back(std::string("Motor.txt ") + letters[static_cast<int>(row.motor)]);
            if (row.acknowledged) expected.push_back("Safety.txt r");
            std::vector<std::string> written;
            for (const FileAccess& access : TakeFileAccesses()) {
                written.push_back(access.name + (access.mode == 'w' ? " " + access.written : " read"));
            }
            EXPECT_EQ(written, expected);
            EXPECT_EQ(safety, row.acknowledged ? 'r' : row.safety);
            EXPECT_EQ(after.fmove, row.after.fmove);
            EXPECT_EQ(after.fstop, row.after.fstop);
        }
    }
}

// ---------------------------------------------------------------------------
// Whole steps on Limit.txt, with the records the controller holds.

enum class Step { kUp, kDown, kOpen, kClose };

struct Drives {
    struct Position position;
    struct UpMotor upMotor;
    struct DownMotor downMotor;
    struct WaitPositionChangeLog waitPosition;
    struct Door door;
    struct OpenMotor openMotor;
    struct CloseMotor closeMotor;
    struct WaitDoorChangeLog waitDoor;

    // As the controller starts: initialisers, then both sensor loads.
    Drives() {
        Position(&position);
        UpMotor(&upMotor);
        DownMotor(&downMotor);
        WaitPositionChangeLog(&waitPosition);
        Door(&door);
        OpenMotor(&openMotor);
        CloseMotor(&closeMotor);
        WaitDoorChangeLog(&waitDoor);
        OnInitWaitPositionChangeLog(&waitPosition, &position);
        OnInitWaitDoorChangeLog(&waitDoor, &door);
    }

    void Run(Step step, char* safety) {
        switch (step) {
            case Step::kUp: Up(&position, upMotor, waitPosition, safety); break;
            case Step::kDown: Down(&position, downMotor, waitPosition, safety); break;
            case Step::kOpen: Open(&door, openMotor, waitDoor, safety); break;
            case Step::kClose: Close(&door, closeMotor, waitDoor, safety); break;
        }
    }

    // The eight sensor values in Limit.txt order.
    std::vector<int> Sensors() const {
        return {position.at1st, position.near1st, position.near2nd, position.at2nd,
                door.closed,    door.nearClosed,  door.nearOpen,    door.opened};
    }

    int& Fmove(Step step) { return step == Step::kUp || step == Step::kDown ? position.fmove : door.fmove; }
};

std::vector<int> sensorsOf(const std::string& limit) {
    std::vector<int> values;
    for (char letter : limit) values.push_back(letter == 'y' ? 1 : 0);
    return values;
}

TEST_F(DriveTest, RefreshFeedsEachPositionToItsSensor) {
    using PositionRefresh = void (*)(struct WaitPositionChangeLog*, struct Position*);
    using DoorRefresh = void (*)(struct WaitDoorChangeLog*, struct Door*);
    const PositionRefresh positionRefreshes[] = {OnInitWaitPositionChangeLog, OnWaitUpPositionChangeLog,
                                                 OnWaitDownPositionChangeLog};
    const DoorRefresh doorRefreshes[] = {OnInitWaitDoorChangeLog, OnWaitOpenDoorChangeLog, OnWaitCloseDoorChangeLog};

    std::vector<std::string> limits;
    for (int i = 0; i < 8; ++i) {
        std::string limit("nnnnnnnn");
        limit[i] = 'y';
        limits.push_back(limit);
    }
    limits.push_back("YxN-Yy\tn");  // only a lower-case 'y' counts
    limits.push_back("yyy");        // a short file: the terminator and the old letters

    for (int which = 0; which < 3; ++which) {
        for (const std::string& limit : limits) {
            SCOPED_TRACE("refresh " + std::to_string(which) + " of " + limit);
            WriteFile("Limit.txt", limit);
            struct Position position;
            Position(&position);
            position.fmove = 1;
            struct WaitPositionChangeLog positionLog;
            WaitPositionChangeLog(&positionLog);
            positionRefreshes[which](&positionLog, &position);
            struct Door door;
            Door(&door);
            door.fmove = 1;
            struct WaitDoorChangeLog doorLog;
            WaitDoorChangeLog(&doorLog);
            doorRefreshes[which](&doorLog, &door);

            // A short file ends with its terminator; the places after it keep
            // the zeros the initialiser left.
            std::vector<int> expected = sensorsOf((limit + std::string(8, '\0')).substr(0, 8));
            const std::vector<int> got = {position.at1st, position.near1st, position.near2nd, position.at2nd,
                                          door.closed,    door.nearClosed,  door.nearOpen,    door.opened};
            EXPECT_EQ(got, expected);
            const bool hoistChanged = expected[0] + expected[1] + expected[2] + expected[3] > 0;
            const bool doorChanged = expected[4] + expected[5] + expected[6] + expected[7] > 0;
            EXPECT_EQ(position.fmove, hoistChanged ? 0 : 1);
            EXPECT_EQ(door.fmove, doorChanged ? 0 : 1);
            EXPECT_EQ(positionLog.pLimit, positionLog.limit);
            EXPECT_EQ(doorLog.pLimit, doorLog.limit);
        }
    }
}

// The steps get their change-log record by value: what a step reads stays
// in its copy, and with Limit.txt unreadable the copy goes on with the
// letters it was handed.
TEST_F(DriveTest, AStepReadsIntoItsOwnCopyOfTheChangeLog) {
    WriteFile("Limit.txt", "yynnyynn");
    Drives drives;
    char safety = 'r';
    WriteFile("Limit.txt", "nynnnynn");
    drives.Run(Step::kUp, &safety);
    drives.Run(Step::kOpen, &safety);
    EXPECT_EQ(drives.Sensors(), sensorsOf("nynnnynn"));
    EXPECT_EQ(std::string(drives.waitPosition.limit), "yynnyynn");
    EXPECT_EQ(std::string(drives.waitDoor.limit), "yynnyynn");
    EXPECT_EQ(drives.waitPosition.pLimit, drives.waitPosition.limit);

    RemoveFile("Limit.txt");
    TakeFileAccesses();
    drives.Run(Step::kUp, &safety);
    drives.Run(Step::kOpen, &safety);
    EXPECT_EQ(drives.Sensors(), sensorsOf("yynnyynn"));
    // Back at both start ends as far as the records know: the start letters.
    EXPECT_EQ(LettersWritten(TakeFileAccesses(), "Motor.txt"), "jh");
}

struct Journey {
    const char* name;
    Step step;
    const char* from;
    const char* letters;  // written to Motor.txt, in order
    const char* to;
};

const Journey kJourneys[] = {
    {"up", Step::kUp, "yynnyynn", "juUus", "nnyyyynn"},
    {"down", Step::kDown, "nnyyyynn", "kdDds", "yynnyynn"},
    {"open", Step::kOpen, "yynnyynn", "hoOos", "yynnnnyy"},
    {"close", Step::kClose, "nnyynnyy", "tcCcs", "nnyyyynn"},
};

// With the test plant moving one position between every third step: one
// letter per sensor change, nothing in the steps between, and nothing at all
// (not even a read) once the arrival has been seen.
TEST_F(DriveTest, AJourneyWritesOneLetterPerSensorChange) {
    for (const Journey& journey : kJourneys) {
        SCOPED_TRACE(journey.name);
        WriteFile("Limit.txt", journey.from);
        Drives drives;
        char safety = 'r';
        std::string limit = journey.from;
        std::vector<FileAccess> trip;
        for (int step = 1; step <= 18; ++step) {
            TakeFileAccesses();
            drives.Run(journey.step, &safety);
            const std::vector<FileAccess> accesses = TakeFileAccesses();
            trip.insert(trip.end(), accesses.begin(), accesses.end());
            if (step % 3 == 0) {
                limit = Move(limit, ReadFileIfAny("Motor.txt").value_or("?")[0]);
                WriteFile("Limit.txt", limit);
            }
        }
        EXPECT_EQ(LettersWritten(trip, "Motor.txt"), journey.letters);
        EXPECT_EQ(limit, journey.to);
        EXPECT_EQ(drives.Sensors(), sensorsOf(journey.to));

        for (int step = 0; step < 3; ++step) drives.Run(journey.step, &safety);
        EXPECT_TRUE(TakeFileAccesses().empty());
        EXPECT_EQ(LettersWritten(trip, "Safety.txt"), "");
    }
}

TEST_F(DriveTest, ASensorFlickeringBackAndForthGivesOneLetterPerChange) {
    struct Case {
        Step step;
        const char* a;
        const char* b;
        const char* letters;
    };
    const Case cases[] = {
        {Step::kUp, "nynnyynn", "nnnnyynn", "uUuU"},
        {Step::kDown, "nnynyynn", "nnnnyynn", "dDdD"},
        {Step::kOpen, "yynnnynn", "yynnnnnn", "oOoO"},
        {Step::kClose, "yynnnnyn", "yynnnnnn", "cCcC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.letters);
        WriteFile("Limit.txt", c.a);
        Drives drives;
        char safety = 'r';
        TakeFileAccesses();
        for (int change = 0; change < 4; ++change) {
            WriteFile("Limit.txt", change % 2 == 0 ? c.a : c.b);
            drives.Run(c.step, &safety);
            drives.Run(c.step, &safety);  // no change: nothing more
        }
        EXPECT_EQ(LettersWritten(TakeFileAccesses(), "Motor.txt"), c.letters);
    }
}

TEST_F(DriveTest, ResumeThroughAWholeStep) {
    struct Case {
        Step step;
        const char* limit;
        char moving;   // the letter of the first step, before the emergency
        char resume;   // the letter re-sent with 'Y'
    };
    const Case cases[] = {
        {Step::kUp, "nnnnyynn", 'U', 'j'},
        {Step::kDown, "nnnnyynn", 'D', 'k'},
        {Step::kOpen, "yynnnnnn", 'O', 'h'},
        {Step::kClose, "yynnnnnn", 'C', 't'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resume);
        WriteFile("Limit.txt", c.limit);
        Drives drives;
        char safety = 'r';
        drives.Run(c.step, &safety);
        EXPECT_EQ(LettersWritten(TakeFileAccesses(), "Motor.txt"), std::string(1, c.moving));

        // Recovery ordered but not yet resumed: nothing.
        safety = 'h';
        drives.Run(c.step, &safety);
        EXPECT_EQ(LettersWritten(TakeFileAccesses(), "Motor.txt"), "");
        EXPECT_EQ(safety, 'h');

        safety = 'Y';
        drives.Run(c.step, &safety);
        std::vector<std::string> writes;
        for (const FileAccess& access : TakeFileAccesses()) {
            if (access.mode == 'w') writes.push_back(access.name + " " + access.written);
        }
        EXPECT_EQ(writes, (std::vector<std::string>{std::string("Motor.txt ") + c.resume, "Safety.txt r"}));
        EXPECT_EQ(safety, 'r');
        EXPECT_EQ(drives.Fmove(c.step), 1);
    }
}

// Once a step has seen its far end, the next steps touch nothing: no file
// is opened, the records keep the arrival, the Safety letter stays.
TEST_F(DriveTest, GuardAtTheFarEndReadsNothing) {
    struct Case {
        Step step;
        const char* arrived;
        const char* elsewhere;
    };
    const Case cases[] = {
        {Step::kUp, "nnyyyynn", "yynnnnnn"},
        {Step::kDown, "yynnyynn", "nnyynnyy"},
        {Step::kOpen, "yynnnnyy", "nnnnyynn"},
        {Step::kClose, "yynnyynn", "nnyynnyy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arrived);
        WriteFile("Limit.txt", c.arrived);
        Drives drives;
        WriteFile("Limit.txt", c.elsewhere);
        TakeFileAccesses();
        for (char safety : {'Y', 'r', 'h'}) {
            const char before = safety;
            drives.Run(c.step, &safety);
            EXPECT_EQ(safety, before);
        }
        EXPECT_TRUE(TakeFileAccesses().empty());
        EXPECT_EQ(drives.Sensors(), sensorsOf(c.arrived));
    }
}

}  // namespace
}  // namespace evcore
