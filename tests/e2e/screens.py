"""Readers of the screens the programs show: lines, the race track of the
demonstration and the elevator's picture above its menu."""

import re


def lines(screen):
    return screen.split("\n")


def normalized(screen):
    """The screen without trailing blanks on its lines and without trailing
    empty lines: Wine's console does not keep the difference between a
    written blank and an empty cell."""
    return "\n".join(row.rstrip(" ") for row in lines(screen)).rstrip("\n")


def alone(text):
    """A matcher for a screen that shows exactly text (trailing blanks
    included), also once the program has ended and tmux has added its
    dead-pane notice under it."""
    def match(screen):
        rows = [row for row in lines(screen) if not row.startswith("Pane is dead")]
        return "\n".join(rows).rstrip("\n") == text
    match.__doc__ = "%r alone on the screen" % text
    return match


def track_positions(screen):
    """The cells covered by runners 1 to 8 when the screen shows the whole
    race track (eight lines "<blanks><i><blanks>|", 16 characters for a
    runner short of the goal), else None."""
    rows = lines(screen)
    for start in range(len(rows) - 7):
        block = rows[start:start + 8]
        positions = []
        for runner, row in enumerate(block, 1):
            m = re.fullmatch(r"( *)<%d>( *)\|" % runner, row)
            if not m:
                break
            covered = len(m.group(1))
            if len(m.group(2)) != max(0, 13 - covered):
                break
            positions.append(covered)
        if len(positions) == 8:
            return positions
    return None


# -- the elevator's picture -------------------------------------------------

MENU = [
    "UP = 'u', DOWN = 'd', OPEN = 'o', CLOSE = 'c'",
    "EMERGENCY = 's', RECOVERY = 'r'",
    "1st Floor CALL = 'y', 2nd Floor CALL = 'Y'",
    "1st Floor CLOSE = 'h', 2nd Floor CLOSE = 'H'",
    "QUIT = 'q'",
    "COMMAND>",
]
BLANK_ROW = " " * 16
# The basket's figure by the gap between the door leaves.
FIGURE_ROWS = {
    8: "0000        0000",
    6: " 0000      0000 ",
    4: "  0000    0000  ",
    2: "   0000  0000   ",
    0: "    00000000    ",
}
CLOSED = 0
OPEN = 8


def elevator_picture(screen, exact=True):
    """(first basket row counted from 1 at the top, gap) of the elevator
    drawn above the complete menu, (None, None) for a column without a
    basket, or None when the screen shows no whole picture. exact: every
    row must be its 16 characters, trailing blanks included (not so under
    Wine, whose console drops them)."""
    rows = lines(screen)
    for m in range(12, len(rows) - 5):
        if rows[m:m + 5] != MENU[:5] or not rows[m + 5].startswith(MENU[5]):
            continue
        column = rows[m - 12:m]
        if not exact:
            column = [row.rstrip(" ").ljust(16) for row in column]
        if any(row != BLANK_ROW and row not in FIGURE_ROWS.values() for row in column):
            return None
        figure = [number for number, row in enumerate(column) if row != BLANK_ROW]
        if not figure:
            return (None, None)
        first = figure[0]
        if figure != list(range(first, first + 4)) or len(set(column[first:first + 4])) != 1:
            return None
        gap = [g for g, row in FIGURE_ROWS.items() if row == column[first]][0]
        return (first + 1, gap)
    return None


def shows_picture(place, gap, exact=True):
    def match(screen):
        return elevator_picture(screen, exact) == (place, gap)
    match.__doc__ = "the basket at rows %s-%s with the door gap %s" % (place, place + 3, gap)
    return match
