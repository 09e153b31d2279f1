// EV_Display: draws the simulated elevator as a column of twelve rows in
// which the basket is a figure of four rows of '0'; its height shows where
// the basket is, the gap in its middle how far the door is open. The
// operator menu follows every picture.
#ifndef EV_EV_DISPLAY_H
#define EV_EV_DISPLAY_H

// `limit` holds at least the eight sensor letters (positions 0 to 7).
void Disp(char motor, const char* limit);

#endif
