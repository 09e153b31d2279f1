"""The Linux program's elevator driven from the keyboard in a real terminal.

Usage: EV_E2E_SERVICES=DIR python3 test_elevator_linux.py PATH_TO_elevator
DIR is the folder of a running `scripts/services.sh start DIR`: the logger
needs its database to start at all, and its rows, one every two seconds of
kernel time, serve here as the clock of the program's own time.

The plant moves one sensor step per two kernel seconds, so a journey takes
minutes of wall time under the sanitizers; every wait is generous.
"""

import harness
from harness import CLOSED, OPEN, alone, shows_picture

HELLO_EV = "Hello EV        "
# The pictures of a door opening and closing, and of the two trips, in the
# order they follow the first picture of the movement.
OPENING = [2, 6, OPEN]
CLOSING = [6, 2, CLOSED]
TRIP_UP = [7, 3, 1]
TRIP_DOWN = [3, 7, 9]
FIRST, SECOND = 9, 1   # the basket's top row at the 1st and the 2nd floor

TIMEOUT = 240.0


class ElevatorJourneyTest(harness.ScratchTestCase):

    def setUp(self):
        super().setUp()
        self.services = harness.Services.from_environment()
        self.services.empty_log()
        self.services.install_settings(self.work)
        self.start_plant()

    def expect(self, t, *pictures, then_hello=False):
        """The pictures (place, gap) in this order, and "Hello EV        " on
        a screen of its own after them when a command ends there."""
        for place, gap in pictures:
            t.wait_for(shows_picture(place, gap), TIMEOUT)
        if then_hello:
            t.wait_for(alone(HELLO_EV), TIMEOUT)

    def wait_rows(self, t, count):
        """Waits until `count` more snapshots are stored: 2 s of kernel time
        each."""
        target = self.services.row_count() + count
        t.wait_until(lambda: self.services.row_count() >= target, TIMEOUT, "%d more log rows" % count)

    def test_journey(self):
        t = self.new_terminal()
        t.run_program(self.program, self.work)

        # The elevator stands at the 1st floor with the door closed, drawn
        # exactly: eight blank rows, four closed rows, the menu.
        screen = t.wait_for(shows_picture(FIRST, CLOSED), TIMEOUT)
        rows = screen.split("\n")
        start = rows.index(harness.MENU[0])
        self.assertEqual(rows[start - 13:start],
                         [""] + [harness.BLANK_ROW] * 8 + [harness.FIGURE_ROWS[CLOSED]] * 4)
        self.assertEqual(rows[start:start + 5], harness.MENU[:5])
        self.assertTrue(rows[start + 5].startswith("COMMAND>"))
        self.wait_signals(t, Safety="r", Limit="yynnyynn", Command="N", PermitCommand="c",
                          PermitTurnOpen="N", Motor="s")

        # OPEN: the door opens at the 1st floor.
        t.send("o")
        self.expect(t, *[(FIRST, gap) for gap in OPENING], then_hello=True)
        self.wait_signals(t, Limit="yynnnnyy", Command="N", PermitCommand="c", Motor="s")

        # UP with the door open: the door closes, the basket goes up and the
        # door opens at the 2nd floor.
        t.send("u")
        self.wait_signals(t, Command="u", PermitCommand="N", PermitTurnOpen="o")
        self.expect(t, *[(FIRST, gap) for gap in CLOSING], *[(place, CLOSED) for place in TRIP_UP],
                    *[(SECOND, gap) for gap in OPENING], then_hello=True)
        self.wait_signals(t, Limit="nnyynnyy", Command="N", PermitCommand="c", PermitTurnOpen="N",
                          Motor="s")
        dwell_start = self.services.row_count()

        # A 1st-floor call while the basket stands at the 2nd floor with its
        # door open is refused, and nothing changes.
        t.send("y")
        t.wait_for(lambda s: "\nA Basket isn't 1st Floor" in s, TIMEOUT, what="the refusal of the call")
        self.assertEqual(self.signals()["Command"], "N")
        self.assertEqual(self.signals()["PermitCommand"], "c")

        # Ten seconds later the door closes by itself.
        self.wait_signals(t, Command="c", PermitCommand="N", PermitTurnOpen="o")
        dwell_rows = self.services.row_count() - dwell_start
        self.assertIn(dwell_rows, range(4, 7), "the door stood open for %d snapshots of 2 s" % dwell_rows)
        self.expect(t, *[(SECOND, gap) for gap in CLOSING], then_hello=True)
        self.wait_signals(t, Limit="nnyyyynn", Command="N", PermitCommand="c", PermitTurnOpen="N")

        # The 1st-floor call brings the basket back, door closed all the way.
        t.send("y")
        self.wait_signals(t, Command="y", PermitCommand="N", PermitTurnOpen="N")
        self.expect(t, *[(place, CLOSED) for place in TRIP_DOWN], *[(FIRST, gap) for gap in OPENING],
                    then_hello=True)
        self.wait_signals(t, Limit="yynnnnyy", Command="N", PermitCommand="c", Motor="s")

        # A 2nd-floor call at the 1st floor with the door open is refused.
        t.send("Y")
        t.wait_for(lambda s: "\nA Basket isn't 2nd Floor" in s, TIMEOUT, what="the refusal of the call")
        self.assertEqual(self.signals()["Command"], "N")
        self.assertEqual(self.signals()["PermitCommand"], "c")

        # EMERGENCY once the basket has left the landing: the plant freezes.
        t.send("u")
        t.wait_until(lambda: (self.read_file("Limit.txt") or "y")[0] == "n", TIMEOUT,
                     "the basket leaving the 1st floor")
        t.send("s")
        self.wait_signals(t, Safety="s", Motor="s", Command="N", PermitCommand="N")
        frozen = self.read_file("Limit.txt")
        frozen_rows = self.services.row_count()
        seen = set()

        def three_plant_steps_later():
            limit = self.read_file("Limit.txt")
            if limit:
                seen.add(limit)
            return self.services.row_count() >= frozen_rows + 3
        t.wait_until(three_plant_steps_later, TIMEOUT, "three more log rows")
        self.assertEqual(seen, {frozen}, "Limit.txt changed during the emergency stop")
        self.assertEqual(self.signals()["Command"], "N")
        stored = self.services.log_rows()[frozen_rows:]
        self.assertTrue(stored)
        self.assertTrue(all(row[2] == "s" and row[3] == frozen for row in stored), stored)

        # RECOVERY, then a command: the basket goes on to the 2nd floor and
        # the drive acknowledges the resume.
        t.send("r")
        self.wait_signals(t, Safety="h", Command="N", PermitCommand="c")
        t.send("u")
        self.wait_signals(t, Safety="r", Command="u")
        self.expect(t, (SECOND, OPEN), then_hello=True)
        self.wait_signals(t, Safety="r", Limit="nnyynnyy", Command="N", PermitCommand="c", Motor="s")

        # QUIT.
        t.send("q")
        t.wait_for(alone("NEXT            "), TIMEOUT)
        t.wait_for(alone("END"), TIMEOUT)
        self.assertEqual(t.exit_status(TIMEOUT), 0)
        self.assertEqual(self.signals()["Command"], "q")
        self.assertEqual(self.signals()["Motor"], "s")


if __name__ == "__main__":
    harness.main()
