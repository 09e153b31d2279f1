// EV_Display: draws the simulated elevator as a column of twelve rows in
// which the basket is a figure of four rows of '0'; its height shows where
// the basket is, the gap in its middle how far the door is open. The
// operator menu follows every picture.
#ifndef EV_EV_DISPLAY_H
#define EV_EV_DISPLAY_H

// `limit` holds at least the eight sensor letters (positions 0 to 7).
void Disp(char motor, const char* limit);

// Tests on the sensor letters, written the way the plant's tables write
// them: "3y 7n" holds when position 3 is 'y' and position 7 is 'n'; "4!y"
// when position 4 holds anything but 'y' (so a third character passes both
// "4!y" and "4!n"). Every test of the list must hold; an empty list holds.
// Shared by the display, the plant simulator and the operator input, whose
// rules are all written as such lists.
bool EV_LimitMatches(const char* limit, const char* tests);

#endif
