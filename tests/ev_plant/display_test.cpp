// The elevator drawing: a cleared screen, twelve rows of 17 characters with
// the basket figure at its place (or no row at all), and the menu. Every
// case compares the whole output byte for byte.
#include <gtest/gtest.h>

#include <sstream>

#include "ev/EV_Display.h"
#include "tests/support/plant_support.h"

namespace plant {
namespace {

// Each row constant begins with its newline and then has 16 columns, 17 characters in all.
// Appending rows needs no separator, and the last row leaves no newline before the menu. Keep
// every row at that length, because the layout test further down cuts the output at multiples of
// 17.
const char kBlank[] = "\n                ";
// The number in a gap name is the count of blanks between the two blocks of zeros. The outer
// margin grows as the gap shrinks: 0 + 4 + 8 + 4 + 0 here and 3 + 4 + 2 + 4 + 3 for kGap2, both 16
// columns.
const char kGap8[] = "\n0000        0000";
const char kGap6[] = "\n 0000      0000 ";
const char kGap4[] = "\n  0000    0000  ";
const char kGap2[] = "\n   0000  0000   ";
const char kClosed[] = "\n    00000000    ";

// Basket places by their top row (1 to 12 from the top).
constexpr int kLanding2 = 1;
constexpr int kZone2 = 2;
constexpr int kZone2Low = 3;
constexpr int kMiddle = 5;
constexpr int kZone1 = 7;
// The figure is four rows high, so 9 fills rows 9 to 12 and is the largest place at which the
// basket still fits whole into the twelve rows.
constexpr int kLanding1 = 9;
// Rows count from 1, so 0 is free to mean that nothing is drawn. The cases that use it carry a
// null figure, which picture() must not append.
constexpr int kNothing = 0;  // no rule: no row at all

// Builds the expected output independently of the display rules. With topRow 5, rows 1 to 4 are
// blank, rows 5 to 8 hold the figure and rows 9 to 12 are blank again. With kNothing the loop is
// skipped, which leaves the clear sequence directly followed by the menu.
std::string picture(int topRow, const char* figure) {
    std::string text = ClearSequence();
    if (topRow != kNothing) {
        // The conditional operator binds more loosely than &&, so the whole range test picks
        // between figure and kBlank for each row.
        for (int row = 1; row <= 12; ++row) text += row >= topRow && row < topRow + 4 ? figure : kBlank;
    }
    return text + kMenu;
}

// Returns everything Disp() writes to standard output. GoogleTest allows one capture of stdout at
// a time, so the two calls must stay paired, with no early return between them.
// GetCapturedStdout() also ends the capture and gives stdout back.
std::string drawn(char motor, const char* limit) {
    testing::internal::CaptureStdout();
    Disp(motor, limit);
    return testing::internal::GetCapturedStdout();
}

struct DisplayCase {
    // No assertion reads this number. A case passes if its picture is right, even if another rule
    // drew it.
    int rule;  // the rule expected to draw, for the failure message; 0 none
    char motor;
    const char* limit;
    int topRow;
    // May be null when topRow is kNothing, since picture() then never touches it.
    const char* figure;
};

// The sensor text is printed as a C string, so the edge case made of zero bytes shows nothing
// after "with".
void PrintTo(const DisplayCase& c, std::ostream* os) {
    *os << "rule " << c.rule << ", '" << c.motor << "' with " << c.limit;
}

// Takes the table by reference to an array so that N is deduced. Rows can be added without keeping
// a count anywhere, but a plain pointer will not compile here.
template <size_t N>
void expectPictures(const DisplayCase (&cases)[N]) {
    for (const DisplayCase& c : cases) {
        std::ostringstream name;
        PrintTo(c, &name);
        // The trace lives until the end of the loop body, so a failure names just the case being
        // drawn. Together with EXPECT_EQ below, which does not stop the test, one run reports each
        // wrong row of the table.
        SCOPED_TRACE(name.str());
        EXPECT_EQ(drawn(c.motor, c.limit), picture(c.topRow, c.figure));
    }
}

// Every alternative of every rule, with a sensor text that only that rule
// (or an earlier one, where noted) can take.
const DisplayCase kRuleCases[] = {
    {1, 'o', "nnyynnyy", kLanding2, kGap8},  {1, 'h', "nnyynnyy", kLanding2, kGap8},
    {1, 't', "nnyynnyn", kLanding2, kGap8},  {1, 's', "nnyynnyy", kLanding2, kGap8},
    {2, 'O', "nnyynnyn", kLanding2, kGap6},  {2, 'h', "nnyynnyn", kLanding2, kGap6},
    {2, 'c', "nnyynnnn", kLanding2, kGap6},  {2, 't', "nnyynnnn", kLanding2, kGap6},
    {2, 's', "nnyynnyn", kLanding2, kGap6},
    {3, 's', "nnyynnnn", kLanding2, kGap4},
    {4, 'o', "nnyynnnn", kLanding2, kGap2},  {4, 'h', "nnyynnnn", kLanding2, kGap2},
    {4, 'C', "nnyynynn", kLanding2, kGap2},  {4, 't', "nnyynynn", kLanding2, kGap2},
    {4, 's', "nnyynynn", kLanding2, kGap2},
    {5, 'u', "nnyyyynn", kLanding2, kClosed}, {5, 'j', "nnyyyynn", kLanding2, kClosed},
    {5, 'k', "nnynyynn", kLanding2, kClosed}, {5, 'h', "nnyynynn", kLanding2, kClosed},
    {5, 'c', "nnyyyynn", kLanding2, kClosed}, {5, 't', "nnyyyynn", kLanding2, kClosed},
    {5, 's', "nnyyyynn", kLanding2, kClosed},
    {6, 'o', "nnynnnyy", kZone2, kGap8},     {6, 'h', "nnynnnyy", kZone2, kGap8},
    {6, 't', "nnynnnyn", kZone2, kGap8},     {6, 's', "nnynnnyy", kZone2, kGap8},
    {7, 'O', "nnynnnyn", kZone2, kGap6},     {7, 'h', "nnynnnyn", kZone2, kGap6},
    {7, 'c', "nnynnnnn", kZone2, kGap6},     {7, 't', "nnynnnnn", kZone2, kGap6},
    {7, 's', "nnynnnyn", kZone2, kGap6},
    {8, 's', "nnynnnnn", kZone2, kGap4},
    {9, 'o', "nnynnnnn", kZone2, kGap2},     {9, 'h', "nnynnnnn", kZone2, kGap2},
    {9, 'C', "nnynnynn", kZone2, kGap2},     {9, 't', "nnynnynn", kZone2, kGap2},
    {9, 's', "nnynnynn", kZone2, kGap2},
    {10, 'U', "nnynyynn", kZone2Low, kClosed}, {10, 'j', "nnynyynn", kZone2Low, kClosed},
    {10, 'd', "nnnnyynn", kZone2Low, kClosed}, {10, 'k', "nnnnyynn", kZone2Low, kClosed},
    {10, 'h', "nnynnynn", kZone2Low, kClosed}, {10, 'c', "nnynyynn", kZone2Low, kClosed},
    {10, 't', "nnynyynn", kZone2Low, kClosed}, {10, 's', "nnynyynn", kZone2Low, kClosed},
    {11, 'o', "nnnnnnyy", kMiddle, kGap8},   {11, 'h', "nnnnnnyy", kMiddle, kGap8},
    {11, 't', "nnnnnnyn", kMiddle, kGap8},   {11, 's', "nnnnnnyy", kMiddle, kGap8},
    {12, 'O', "nnnnnnyn", kMiddle, kGap6},   {12, 'h', "nnnnnnyn", kMiddle, kGap6},
    {12, 'c', "nnnnnnnn", kMiddle, kGap6},   {12, 't', "nnnnnnnn", kMiddle, kGap6},
    {12, 's', "nnnnnnyn", kMiddle, kGap6},
    {13, 's', "nnnnnnnn", kMiddle, kGap4},
    {14, 'o', "nnnnnnnn", kMiddle, kGap2},   {14, 'h', "nnnnnnnn", kMiddle, kGap2},
    {14, 'C', "nnnnnynn", kMiddle, kGap2},   {14, 't', "nnnnnynn", kMiddle, kGap2},
    {14, 's', "nnnnnynn", kMiddle, kGap2},
    {15, 'h', "nnnnnynn", kMiddle, kClosed}, {15, 'c', "nnnnyynn", kMiddle, kClosed},
    {15, 't', "nnnnyynn", kMiddle, kClosed}, {15, 's', "nnnnyynn", kMiddle, kClosed},
    {16, 'o', "nynnnnyy", kZone1, kGap8},    {16, 'h', "nynnnnyy", kZone1, kGap8},
    {16, 't', "nynnnnyn", kZone1, kGap8},    {16, 's', "nynnnnyy", kZone1, kGap8},
    {17, 'O', "nynnnnyn", kZone1, kGap6},    {17, 'h', "nynnnnyn", kZone1, kGap6},
    {17, 'c', "nynnnnnn", kZone1, kGap6},    {17, 't', "nynnnnnn", kZone1, kGap6},
    {17, 's', "nynnnnyn", kZone1, kGap6},
    {18, 's', "nynnnnnn", kZone1, kGap4},
    {19, 'o', "nynnnnnn", kZone1, kGap2},    {19, 'h', "nynnnnnn", kZone1, kGap2},
    {19, 'C', "nynnnynn", kZone1, kGap2},    {19, 't', "nynnnynn", kZone1, kGap2},
    {19, 's', "nynnnynn", kZone1, kGap2},
    {20, 'u', "nnnnyynn", kZone1, kClosed},  {20, 'j', "nnnnyynn", kZone1, kClosed},
    {20, 'D', "nynnyynn", kZone1, kClosed},  {20, 'k', "nynnyynn", kZone1, kClosed},
    {20, 'h', "nynnnynn", kZone1, kClosed},  {20, 'c', "nynnyynn", kZone1, kClosed},
    {20, 't', "nynnyynn", kZone1, kClosed},  {20, 's', "nynnyynn", kZone1, kClosed},
    {21, 'o', "yynnnnyy", kLanding1, kGap8}, {21, 'h', "yynnnnyy", kLanding1, kGap8},
    {21, 't', "yynnnnyn", kLanding1, kGap8}, {21, 's', "yynnnnyy", kLanding1, kGap8},
    {22, 'O', "yynnnnyn", kLanding1, kGap6}, {22, 'h', "yynnnnyn", kLanding1, kGap6},
    {22, 'c', "yynnnnnn", kLanding1, kGap6}, {22, 't', "yynnnnnn", kLanding1, kGap6},
    {22, 's', "yynnnnyn", kLanding1, kGap6},
    {23, 's', "yynnnnnn", kLanding1, kGap4},
    {24, 'o', "yynnnnnn", kLanding1, kGap2}, {24, 'h', "yynnnnnn", kLanding1, kGap2},
    {24, 'C', "yynnnynn", kLanding1, kGap2}, {24, 't', "yynnnynn", kLanding1, kGap2},
    {24, 's', "yynnnynn", kLanding1, kGap2},
    {25, 'j', "nynnyynn", kLanding1, kClosed}, {25, 'd', "yynnyynn", kLanding1, kClosed},
    {25, 'k', "yynnyynn", kLanding1, kClosed}, {25, 'h', "yynnnynn", kLanding1, kClosed},
    {25, 'c', "yynnyynn", kLanding1, kClosed}, {25, 't', "yynnyynn", kLanding1, kClosed},
    {25, 's', "yynnyynn", kLanding1, kClosed},
};
// The table shows that the sensor text alone does not fix the picture. "nnyynnnn" is expected as
// kGap6 under 'c', kGap4 under 's' and kGap2 under 'o', so a change to one rule's letters can move
// a text into another rule's picture.
TEST(DisplayRules, EveryAlternative) { expectPictures(kRuleCases); }

// The listed pictures, contradictory sensor texts, and what no rule covers.
const DisplayCase kEdgeCases[] = {
    {21, 's', "yynnyyyy", kLanding1, kGap8},  // rule 21 comes before rule 25
    {5, 's', "yyyyyynn", kLanding2, kClosed},  // the 2nd-floor group is tested first
    {1, 's', "yyyyyyyy", kLanding2, kGap8},
    {10, 'U', "nnynyynn", kZone2Low, kClosed},
    {5, 'k', "nnynyynn", kLanding2, kClosed},  // leaving the landing, still drawn there
    {25, 'j', "nynnyynn", kLanding1, kClosed},
    {0, 'u', "nnnnnnyy", kNothing, nullptr},  // hoist letters draw only a closed door
    {0, 'U', "yynnyynn", kNothing, nullptr},
    {0, 'D', "nnyyyynn", kNothing, nullptr},
    {0, 'u', "nnyynnyy", kNothing, nullptr},
    {0, 'h', "yynnyynn", kNothing, nullptr},  // opening shows closed only with 5y 4n
    {0, 'o', "yynnyynn", kNothing, nullptr},
    {0, 'O', "yynnnnnn", kNothing, nullptr},  // gap 4 only under 's'
    {0, 'N', "yynnyynn", kNothing, nullptr},
    {0, 'N', "nnyynnyy", kNothing, nullptr},
    {0, static_cast<char>(0xFF), "yynnyynn", kNothing, nullptr},
    {0, '\0', "yynnyynn", kNothing, nullptr},
    {0, ':', "yynnyynn", kNothing, nullptr},
    {0, ' ', "yynnyynn", kNothing, nullptr},
    {0, 's', "xxxxxxxx", kNothing, nullptr},
    {0, 's', "\0\0\0\0\0\0\0\0", kNothing, nullptr},
};
// The cases without a rule still expect the clear sequence and the menu, so one stray row fails
// them. '\0' is worth a case because a strchr() lookup finds it at the end of any letter list, and
// 0xFF because it is negative where char is signed. The literal of eight zeros gives all eight
// sensor positions a readable byte.
TEST(DisplayRules, ListedPicturesContradictionsAndNoRule) { expectPictures(kEdgeCases); }

// The pictures of the plant's movements, letter and sensor text after each
// step, as the simulator passes them.
struct Sequence {
    const char* name;
    // One letter per step, matched by index with the three arrays below. The string needs five
    // letters, because the test reads indexes 0 to 4.
    const char* letters;
    const char* limits[5];
    int topRows[5];
    const char* figures[5];
};

// Movements in opposite directions share sensor texts and differ by letter. "nnnnyynn" is drawn
// from row 7 under 'u' in TripUp but from row 3 under 'd' in TripDown, and "yynnnnnn" is kGap2
// while opening with 'o' but kGap6 while closing with 'c'.
const Sequence kSequences[] = {
    {"TripUp", "juUus", {"nynnyynn", "nnnnyynn", "nnynyynn", "nnyyyynn", "nnyyyynn"},
     {kLanding1, kZone1, kZone2Low, kLanding2, kLanding2}, {kClosed, kClosed, kClosed, kClosed, kClosed}},
    {"TripDown", "kdDds", {"nnynyynn", "nnnnyynn", "nynnyynn", "yynnyynn", "yynnyynn"},
     {kLanding2, kZone2Low, kZone1, kLanding1, kLanding1}, {kClosed, kClosed, kClosed, kClosed, kClosed}},
    {"DoorOpening", "hoOos", {"yynnnynn", "yynnnnnn", "yynnnnyn", "yynnnnyy", "yynnnnyy"},
     {kLanding1, kLanding1, kLanding1, kLanding1, kLanding1}, {kClosed, kGap2, kGap6, kGap8, kGap8}},
    {"DoorClosing", "tcCcs", {"yynnnnyn", "yynnnnnn", "yynnnynn", "yynnyynn", "yynnyynn"},
     {kLanding1, kLanding1, kLanding1, kLanding1, kLanding1}, {kGap8, kGap6, kGap2, kClosed, kClosed}},
};

TEST(DisplaySequences, MovementsAsPictures) {
    for (const Sequence& sequence : kSequences) {
        // The bound repeats the array size in Sequence, so a longer movement needs both changed.
        // The failure message counts steps from 1.
        for (int step = 0; step < 5; ++step) {
            EXPECT_EQ(drawn(sequence.letters[step], sequence.limits[step]),
                      picture(sequence.topRows[step], sequence.figures[step]))
                << sequence.name << " step " << step + 1;
        }
    }
}

// Checks the layout on the raw characters instead of through picture(), so a mistake in the row
// constants cannot hide on both sides of a comparison.
TEST(DisplayOutput, ClearsFirstAndRowsAreSeventeenCharacters) {
    const std::string clear = ClearSequence();
    // An empty clear sequence would make the prefix comparison below succeed without testing
    // anything.
    ASSERT_FALSE(clear.empty());
    const std::string shown = drawn('s', "nnnnnnnn");
    ASSERT_EQ(shown.compare(0, clear.size(), clear), 0);
    // What remains after taking the clear sequence off the front and the menu's length off the
    // end. The sizes are unsigned, so output shorter than both together would wrap around; the
    // size check that follows stops the test on a wrong length before the rows are indexed.
    const std::string rows = shown.substr(clear.size(), shown.size() - clear.size() - std::string(kMenu).size());
    ASSERT_EQ(rows.size(), 12u * 17u);
    for (size_t row = 0; row < 12; ++row) {
        EXPECT_EQ(rows[row * 17], '\n');
        // The next newline must stand exactly one row further on: the search from index 1 has to
        // find 17. After the last row, which starts at 187, there must be none.
        EXPECT_EQ(rows.find('\n', row * 17 + 1), row == 11 ? std::string::npos : (row + 1) * 17);
    }
    // 's' with eight 'n' draws the basket in the middle, from row 5. Four blank rows come first,
    // so its first row starts at offset 4 * 17 = 68.
    EXPECT_EQ(rows.substr(4 * 17, 17), kGap4);
}

// The sensor tests that the display, the simulator and the input share.
TEST(LimitMatches, EqualityNegationAndThirdCharacters) {
    // A pattern is a list of tests separated by blanks, each a position and the letter expected
    // there. All must hold: in the next line "0y" fits, but position 2 holds 'n', so the whole
    // pattern fails.
    EXPECT_TRUE(EV_LimitMatches("yynnyynn", "0y 1y 2n 7n"));
    EXPECT_FALSE(EV_LimitMatches("yynnyynn", "0y 2y"));
    // With no test in the list there is nothing to fail, so an empty pattern matches.
    EXPECT_TRUE(EV_LimitMatches("yynnyynn", ""));
    EXPECT_TRUE(EV_LimitMatches("yynnyynn", "2!y"));
    EXPECT_FALSE(EV_LimitMatches("yynnyynn", "0!y"));
    EXPECT_TRUE(EV_LimitMatches("yynnxynn", "4!y 4!n")) << "a third character is neither";
    EXPECT_FALSE(EV_LimitMatches("yynnxynn", "4y"));
    EXPECT_FALSE(EV_LimitMatches("yynnxynn", "4n"));
    // Position 8 of an eight-letter text is its terminating zero. A position out of range and an
    // unfinished test both count as no match.
    EXPECT_FALSE(EV_LimitMatches("yynnyynn", "8y")) << "only positions 0 to 7 exist";
    EXPECT_FALSE(EV_LimitMatches("yynnyynn", "0")) << "a test without its letter";
}

}  // namespace
}  // namespace plant
