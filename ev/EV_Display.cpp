#include "ev/EV_Display.h"

#include <cstring>

#include "ev/EV_Input.h"
#include "kernel/Panel.h"

namespace {

// Every row is a line end and 16 places. A figure row is two door leaves of
// four '0' set symmetrically about the middle, with the gap between them.
constexpr char kBlank[] = "\n                ";
constexpr char kGap8[] = "\n0000        0000";   // door open
constexpr char kGap6[] = "\n 0000      0000 ";
constexpr char kGap4[] = "\n  0000    0000  ";
constexpr char kGap2[] = "\n   0000  0000   ";
constexpr char kClosed[] = "\n    00000000    ";
static_assert(sizeof(kBlank) == 18 && sizeof(kGap8) == 18 && sizeof(kGap6) == 18 && sizeof(kGap4) == 18 &&
                  sizeof(kGap2) == 18 && sizeof(kClosed) == 18,
              "every row is a line end and 16 places");

constexpr int kRows = 12;
constexpr int kFigureRows = 4;

// Basket places, as the number of blank rows above the figure.
constexpr int kLanding2 = 0;  // rows 1-4
constexpr int kZone2 = 1;     // rows 2-5
constexpr int kZone2Low = 2;  // rows 3-6: the closed figure of the 2nd-floor zone
constexpr int kMiddle = 4;    // rows 5-8
constexpr int kZone1 = 6;     // rows 7-10
constexpr int kLanding1 = 8;  // rows 9-12

// A rule's condition is a list of alternatives separated by ';'. Each names
// the Motor letters it applies to, a ':', and the sensor tests that must all
// hold (see EV_LimitMatches). The first rule whose condition holds draws.
struct DisplayRule {
    int rowsAbove;
    const char* figure;
    const char* condition;
};

// Five groups of five, one per basket place from the top down; inside a
// group from the widest gap to the closed door. A hoist letter draws only the
// closed figure, placed by the letter as well as by the sensors, so a basket
// leaving a landing is drawn where it is heading.
const DisplayRule kRules[] = {
    /*  1 */ {kLanding2, kGap8, "oh: 3y 7y; t: 3y 7n 6y; s: 3y 7y"},
    /*  2 */ {kLanding2, kGap6, "Oh: 3y 7n 6y; ct: 3y 7n 6n 5n 4n; s: 3y 7n 6y"},
    /*  3 */ {kLanding2, kGap4, "s: 3y 7n 6n 5n 4n"},
    /*  4 */ {kLanding2, kGap2, "oh: 3y 7n 6n 5n 4n; Ct: 3y 5y 4n; s: 3y 5y 4n"},
    /*  5 */ {kLanding2, kClosed, "uj: 3y 4y; k: 3n 2y 4y; h: 3y 5y 4n; ct: 3y 4y; s: 3y 4y"},
    /*  6 */ {kZone2, kGap8, "oh: 3n 2y 7y; t: 3n 2y 7n 6y; s: 3n 2y 7y"},
    /*  7 */ {kZone2, kGap6, "Oh: 3n 2y 7n 6y; ct: 3n 2y 7n 6n 5n 4n; s: 3n 2y 7n 6y"},
    /*  8 */ {kZone2, kGap4, "s: 3n 2y 7n 6n 5n 4n"},
    /*  9 */ {kZone2, kGap2, "oh: 3n 2y 7n 6n 5n 4n; Ct: 3n 2y 5y 4n; s: 3n 2y 5y 4n"},
    /* 10 */ {kZone2Low, kClosed, "Uj: 3n 2y 4y; dk: 3n 2n 1n 0n 4y; h: 3n 2y 5y 4n; ct: 3n 2y 4y; s: 3n 2y 4y"},
    /* 11 */ {kMiddle, kGap8, "oh: 3n 2n 1n 0n 7y; t: 3n 2n 1n 0n 7n 6y; s: 3n 2n 1n 0n 7y"},
    /* 12 */ {kMiddle, kGap6, "Oh: 3n 2n 1n 0n 7n 6y; ct: 3n 2n 1n 0n 7n 6n 5n 4n; s: 3n 2n 1n 0n 7n 6y"},
    /* 13 */ {kMiddle, kGap4, "s: 3n 2n 1n 0n 7n 6n 5n 4n"},
    /* 14 */ {kMiddle, kGap2, "oh: 3n 2n 1n 0n 7n 6n 5n 4n; Ct: 3n 2n 1n 0n 5y 4n; s: 3n 2n 1n 0n 5y 4n"},
    /* 15 */ {kMiddle, kClosed, "h: 3n 2n 1n 0n 5y 4n; ct: 3n 2n 1n 0n 4y; s: 3n 2n 1n 0n 4y"},
    /* 16 */ {kZone1, kGap8, "oh: 1y 0n 7y; t: 1y 0n 7n 6y; s: 1y 0n 7y"},
    /* 17 */ {kZone1, kGap6, "Oh: 1y 0n 7n 6y; ct: 1y 0n 7n 6n 5n 4n; s: 1y 0n 7n 6y"},
    /* 18 */ {kZone1, kGap4, "s: 1y 0n 7n 6n 5n 4n"},
    /* 19 */ {kZone1, kGap2, "oh: 1y 0n 7n 6n 5n 4n; Ct: 1y 0n 5y 4n; s: 1y 0n 5y 4n"},
    /* 20 */ {kZone1, kClosed, "uj: 3n 2n 1n 0n 4y; Dk: 1y 0n 4y; h: 1y 0n 5y 4n; ct: 1y 0n 4y; s: 1y 0n 4y"},
    /* 21 */ {kLanding1, kGap8, "oh: 0y 7y; t: 0y 7n 6y; s: 0y 7y"},
    /* 22 */ {kLanding1, kGap6, "Oh: 0y 7n 6y; ct: 0y 7n 6n 5n 4n; s: 0y 7n 6y"},
    /* 23 */ {kLanding1, kGap4, "s: 0y 7n 6n 5n 4n"},
    /* 24 */ {kLanding1, kGap2, "oh: 0y 7n 6n 5n 4n; Ct: 0y 5y 4n; s: 0y 5y 4n"},
    /* 25 */ {kLanding1, kClosed, "j: 1y 0n 4y; dk: 0y 4y; h: 0y 5y 4n; ct: 0y 4y; s: 0y 4y"},
};

// One alternative: "letters: tests", `length` characters of the condition.
bool alternativeHolds(const char* alternative, size_t length, char motor, const char* limit) {
    const char* colon = static_cast<const char*>(memchr(alternative, ':', length));
    if (colon == nullptr) return false;
    bool named = false;
    for (const char* letter = alternative; letter < colon; ++letter) {
        if (*letter != ' ' && *letter == motor) named = true;
    }
    if (!named) return false;
    char tests[64];
    const size_t testsLength = length - static_cast<size_t>(colon + 1 - alternative);
    if (testsLength >= sizeof(tests)) return false;
    memcpy(tests, colon + 1, testsLength);
    tests[testsLength] = '\0';
    return EV_LimitMatches(limit, tests);
}

bool conditionHolds(const char* condition, char motor, const char* limit) {
    const char* alternative = condition;
    for (;;) {
        const char* end = strchr(alternative, ';');
        const size_t length = end != nullptr ? static_cast<size_t>(end - alternative) : strlen(alternative);
        if (alternativeHolds(alternative, length, motor, limit)) return true;
        if (end == nullptr) return false;
        alternative = end + 1;
    }
}

void printRows(const char* row, int count) {
    for (int i = 0; i < count; ++i) PrintF(3, row);
}

}  // namespace

bool EV_LimitMatches(const char* limit, const char* tests) {
    const char* test = tests;
    while (*test != '\0') {
        if (*test == ' ') {
            ++test;
            continue;
        }
        const int position = *test - '0';
        if (position < 0 || position > 7) return false;  // a malformed list never holds
        ++test;
        const bool negated = *test == '!';
        if (negated) ++test;
        const char letter = *test;
        if (letter == '\0') return false;  // a malformed list never holds
        ++test;
        if ((limit[position] == letter) == negated) return false;
    }
    return true;
}

void Disp(char motor, const char* limit) {
    Clear();
    for (const DisplayRule& rule : kRules) {
        if (!conditionHolds(rule.condition, motor, limit)) continue;
        printRows(kBlank, rule.rowsAbove);
        printRows(rule.figure, kFigureRows);
        printRows(kBlank, kRows - kFigureRows - rule.rowsAbove);
        break;
    }
    // No rule: a plant no rule covers (or no order at all) shows no basket,
    // but the operator still needs the menu.
    DispInput();
}
