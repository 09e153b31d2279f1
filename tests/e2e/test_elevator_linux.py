"""The Linux program's elevator driven from the keyboard in a real terminal.

Usage: EV_E2E_SERVICES=DIR python3 test_elevator_linux.py PATH_TO_elevator
DIR is the folder of a running `scripts/services.sh start DIR`: the logger
needs its database to start at all, and its rows, one every two seconds of
kernel time, serve here as the clock of the program's own time.

The plant moves one sensor step per two kernel seconds, so a journey takes
minutes of wall time under the sanitizers; in a release build the kernel
runs several times faster than the wall clock, so the screens and the
signal files are recorded as they come and checked in their order rather
than looked at when the test gets round to it.
"""

import harness
from screens import BLANK_ROW, CLOSED, FIGURE_ROWS, MENU, OPEN, alone, shows_picture

HELLO_EV = "Hello EV        "
# The pictures of a door opening and closing, and of the two trips, in the
# order they follow the first picture of the movement.
OPENING = [2, 6, OPEN]
CLOSING = [6, 2, CLOSED]
TRIP_UP = [7, 3, 1]
TRIP_DOWN = [3, 7, 9]
FIRST, SECOND = 9, 1   # the basket's top row at the 1st and the 2nd floor

TIMEOUT = 240.0


class ElevatorJourneyTest(harness.ElevatorTestCase):

    def expect(self, t, *pictures, then_hello=False):
        """The pictures (place, gap) in this order. When a command ends with
        the last one, "Hello EV        " follows on a screen of its own; it
        replaces the last picture within a tenth of a kernel second, too
        soon to be sure to see it, but the next plant step draws that
        picture again."""
        if then_hello:
            *pictures, last = pictures
        for place, gap in pictures:
            t.wait_for(shows_picture(place, gap), TIMEOUT)
        if then_hello:
            t.wait_for(alone(HELLO_EV), TIMEOUT)
            t.wait_for(shows_picture(*last), TIMEOUT)

    def refused(self, t, key, message):
        """A key that the operator input refuses: its message, and no signal
        file written meanwhile by the key (the door's time-out may start
        its close meanwhile: that is the controller's, not the key's)."""
        mark = self.recorder.mark()
        before = self.signals()
        t.send(key)
        # The message stands until the next picture, maybe only a moment:
        # looked for in the terminal's output stream.
        t.wait_in_stream(lambda s: message in s, TIMEOUT, what="the refusal %r" % message)
        door_time_out = ("c", "N")
        for state in self.recorder.since(mark):
            self.assertIn((state["Command"], state["PermitCommand"]),
                          [(before["Command"], before["PermitCommand"]), door_time_out],
                          "the refused key %r changed the signal files" % key)

    def test_journey(self):
        t = self.new_terminal(record_stream=True)
        t.run_program(self.program, self.work)

        # The elevator stands at the 1st floor with the door closed: a
        # cleared screen, eight blank rows, four closed rows, the menu.
        screen = t.wait_for(shows_picture(FIRST, CLOSED), TIMEOUT)
        self.assertTrue(screen.startswith("\n".join([""] + [BLANK_ROW] * 8 +
                                                    [FIGURE_ROWS[CLOSED]] * 4 + MENU)),
                        screen)
        self.wait_signals(t, TIMEOUT, Safety="r", Limit="yynnyynn", Command="N", PermitCommand="c",
                          PermitTurnOpen="N", Motor="s")

        # OPEN: the door opens at the 1st floor.
        t.send("o")
        self.expect(t, *[(FIRST, gap) for gap in OPENING], then_hello=True)
        self.wait_signals(t, TIMEOUT, Limit="yynnnnyy", Command="N", PermitCommand="c", Motor="s")

        # UP with the door open: the door closes, the basket goes up and the
        # door opens at the 2nd floor.
        t.send("u")
        self.wait_signals(t, TIMEOUT, Command="u", PermitCommand="N", PermitTurnOpen="o")
        self.expect(t, *[(FIRST, gap) for gap in CLOSING], *[(place, CLOSED) for place in TRIP_UP],
                    *[(SECOND, gap) for gap in OPENING], then_hello=True)
        self.wait_signals(t, TIMEOUT, Limit="nnyynnyy", Command="N", PermitCommand="c", PermitTurnOpen="N",
                          Motor="s")

        # A 1st-floor call while the basket stands at the 2nd floor with its
        # door open is refused.
        self.refused(t, "y", "\nA Basket isn't 1st Floor")

        # Ten seconds of kernel time later the door closes by itself: the
        # log shows how long it stood open, five rows of 2 s give or take
        # one for where the rows fall.
        self.wait_signals(t, TIMEOUT, Limit="nnyynnyy", Command="c", PermitCommand="N", PermitTurnOpen="o")
        self.expect(t, *[(SECOND, gap) for gap in CLOSING], then_hello=True)
        self.wait_signals(t, TIMEOUT, Limit="nnyyyynn", Command="N", PermitCommand="c", PermitTurnOpen="N")
        snapshots = [(row[3], row[4]) for row in self.services.log_rows()]
        self.assertIn(("nnyynnyy", "c"), snapshots, "no snapshot of the automatic close")
        closing = snapshots.index(("nnyynnyy", "c"))
        dwell = 0
        while closing - dwell - 1 >= 0 and snapshots[closing - dwell - 1] == ("nnyynnyy", "N"):
            dwell += 1
        self.assertIn(dwell, range(4, 7), "the door stood open for %d snapshots of 2 s" % dwell)

        # The 1st-floor call brings the basket back, the door closed all
        # the way.
        t.send("y")
        self.wait_signals(t, TIMEOUT, Command="y", PermitCommand="N", PermitTurnOpen="N")
        self.expect(t, *[(place, CLOSED) for place in TRIP_DOWN], *[(FIRST, gap) for gap in OPENING],
                    then_hello=True)
        self.wait_signals(t, TIMEOUT, Limit="yynnnnyy", Command="N", PermitCommand="c", Motor="s")

        # A 2nd-floor call at the 1st floor with the door open is refused.
        self.refused(t, "Y", "\nA Basket isn't 2nd Floor")

        # EMERGENCY once the basket has left the landing: the plant freezes,
        # even when a motor order stands in Motor.txt (written here from
        # outside, as the signal files may be), and every plant step forces
        # Command.txt back to 'N'.
        t.send("u")
        self.wait_signals(t, TIMEOUT, Command="u", Limit=lambda limit: limit[:1] == "n")
        t.send("s")
        frozen = self.wait_signals(t, TIMEOUT, Safety="s", Motor="s", Command="N", PermitCommand="N")["Limit"]
        mark = self.recorder.mark()
        frozen_rows = self.services.row_count()
        self.write_file("Motor.txt", "j")
        t.wait_until(lambda: self.services.row_count() >= frozen_rows + 3, TIMEOUT, "three more log rows")
        self.assertEqual({state["Limit"] for state in self.recorder.since(mark)} | {frozen}, {frozen},
                         "Limit.txt changed during the emergency stop")
        stored = self.services.log_rows()[frozen_rows:]
        self.assertTrue(all(row[2] == "s" and row[3] == frozen and row[4] == "N" for row in stored), stored)
        self.write_file("Motor.txt", "s")

        # RECOVERY, then a command: the drive acknowledges the resume and the
        # basket goes on to the 2nd floor.
        t.send("r")
        self.wait_signals(t, TIMEOUT, Safety="h", Command="N", PermitCommand="c")
        t.send("u")
        self.wait_signals(t, TIMEOUT, Safety="r", Command="u")
        self.expect(t, (SECOND, OPEN), then_hello=True)
        self.wait_signals(t, TIMEOUT, Safety="r", Limit="nnyynnyy", Command="N", PermitCommand="c", Motor="s")

        # QUIT.
        t.send("q")
        t.wait_for(alone("NEXT            "), TIMEOUT)
        t.wait_for(alone("END"), TIMEOUT)
        self.assertEqual(t.exit_status(TIMEOUT), 0)
        self.assertEqual(self.signals()["Command"], "q")
        self.assertEqual(self.signals()["Motor"], "s")


if __name__ == "__main__":
    harness.main()
