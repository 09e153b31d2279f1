"""The Windows console program's elevator under Wine, driven from the
keyboard: a trip up and the quit key.

Usage: python3 test_elevator_windows.py PATH_TO_main.exe [unittest options]
(EV_E2E_WINEPREFIX names the Wine prefix to use.)

The demonstration comes first and waits for the digit tasks to be toggled
off: '0' removes the one it made itself.
"""

import harness
from screens import CLOSED, OPEN, normalized, shows_picture
from wine import WINE_TIMEOUT


def shows(place, gap):
    return shows_picture(place, gap, exact=False)


class WindowsElevatorTest(harness.ScratchTestCase):

    def test_trip_up_and_quit(self):
        self.start_plant()
        t = self.new_wine_terminal()
        t.start_program(self.program, self.work)
        t.wait_for(lambda s: normalized(s).startswith("<0>Init"), WINE_TIMEOUT,
                   what="the toggle demonstration's digit task 0")
        t.send("0")

        # The Windows build has no logger: the elevator runs without a
        # database, at the 1st floor with the door closed.
        t.wait_for(shows(9, CLOSED), WINE_TIMEOUT)
        self.wait_signals(t, WINE_TIMEOUT, Safety="r", Limit="yynnyynn", Command="N", PermitCommand="c",
                          PermitTurnOpen="N", Motor="s")

        # UP with the door closed: the basket goes up and the door opens.
        t.send("u")
        self.wait_signals(t, WINE_TIMEOUT, Command="u", PermitCommand="N")
        for place, gap in [(7, CLOSED), (3, CLOSED), (1, CLOSED), (1, 2), (1, 6)]:
            t.wait_for(shows(place, gap), WINE_TIMEOUT)
        # "Hello EV" replaces the last picture a moment after it is drawn;
        # the next plant step draws it again.
        t.wait_for(lambda s: normalized(s) == "Hello EV", WINE_TIMEOUT, what="Hello EV, the command done")
        t.wait_for(shows(1, OPEN), WINE_TIMEOUT)
        signals = self.wait_signals(t, WINE_TIMEOUT, Command="N", PermitCommand="c")
        self.assertEqual(signals["Limit"][:4], "nnyy")
        self.assertEqual(signals["Safety"], "r")

        t.send("q")
        t.wait_for(lambda s: normalized(s) == "NEXT", WINE_TIMEOUT, what="NEXT after the quit key")
        t.wait_for(lambda s: normalized(s).startswith("END"), WINE_TIMEOUT, what="END")
        self.assertEqual(t.finish(WINE_TIMEOUT), 0)
        self.assertEqual(self.signals()["Command"], "q")


if __name__ == "__main__":
    harness.main()
