"""The exercise "A stuck sensor": its settings block, its steps and what it
tells the learner to look for. With the 2nd-floor landing sensor stuck at
'n', a trip up stays under way for good (no drive times out), a door left
open is still closed by the controller's door-open time-out, a trip down
from there stays under way too, and the emergency stop, then the recovery,
frees the commands.

Usage: EV_E2E_SERVICES=DIR python3 test_stuck_sensor.py PATH_TO_elevator
"""

import exercise
from screens import MENU, lines, shows_picture

PAGE = "03-stuck-sensor.md"
TIMEOUT = 120.0
FIRST = 9
SHORT_OF_SECOND = 3     # the basket's top row in the 2nd-floor zone
HELD = dict(Limit="nnynyynn", Command="u", PermitCommand="N", Motor="u")


def menu_alone(screen):
    """The menu right under the cleared screen: no shaft drawn above it."""
    rows = lines(screen)
    return rows[1:6] == MENU[:5] and len(rows) > 6 and rows[6].startswith(MENU[5]) and rows[0] == ""


class StuckSensorExercise(exercise.ExerciseRun):
    page = PAGE

    def held_for(self, t, kernel_seconds, speed, **files):
        """The signal files hold `files` now and through kernel_seconds of
        kernel time (wall seconds times the speed on the wall clock)."""
        self.wait_signals(t, TIMEOUT, **files)
        mark = self.recorder.mark()
        start = self.recorder.now()
        t.wait_until(lambda: self.recorder.now() - start >= kernel_seconds / speed, TIMEOUT, "the wait")
        for state in self.recorder.since(mark):
            self.assertTrue(self.recorder.matches(state, files), "changed while held: %s" % state)

    def test_the_steps(self):
        settings = self.use_block(0)
        self.assertEqual(settings["lab_stuck"], "3n")
        speed = float(settings["kernel_speed"])
        t = self.new_terminal()
        t.run_program(self.program, self.work)
        t.wait_for(shows_picture(FIRST, 0), TIMEOUT)

        # Step 1: UP. The basket goes, the drive never sees it arrive: the
        # slow letter stands, past the 10 s of the door's time-out and three
        # times that, and no shaft is drawn (the display has no figure for
        # the slow letter with these sensors).
        t.send("u")
        self.held_for(t, 30, speed, **HELD)
        t.cursor = len(t.snapshot()) - 1
        t.wait_for(menu_alone, TIMEOUT, "the menu without the shaft")
        # Step 2: another command is not taken.
        t.send("o")
        self.held_for(t, 5, speed, **HELD)

        # Step 3: the emergency stop, then the recovery.
        t.send("s")
        self.wait_signals(t, TIMEOUT, Safety="s", Motor="s", Command="N", PermitCommand="N")
        t.wait_for(shows_picture(SHORT_OF_SECOND, 0), TIMEOUT)
        t.send("r")
        self.wait_signals(t, TIMEOUT, Safety="h", Motor="s", Command="N", PermitCommand="c")

        # Step 4: OPEN works (the door's sensors are sound), and ten kernel
        # seconds after it ended the controller closes the door by itself.
        t.send("o")
        self.wait_signals(t, TIMEOUT, Safety="r", Limit="nnynnnyy", Command="N", PermitCommand="c")
        opened = self.recorder.cursor_seconds()
        self.wait_signals(t, TIMEOUT, Command="c", PermitCommand="N", PermitTurnOpen="o", Motor="t")
        waited = (self.recorder.cursor_seconds() - opened) * speed
        self.assertGreaterEqual(waited, 9.5, "the door closed by itself %.1f kernel s after it opened" % waited)
        self.wait_signals(t, TIMEOUT, Limit="nnynyynn", Command="N", PermitCommand="c")

        # Step 5: DOWN from where the sensor hides the basket: held as well.
        t.send("d")
        self.held_for(t, 30, speed, Limit="nnynyynn", Command="d", PermitCommand="N", Motor="d")
        self.quit(t, TIMEOUT)


if __name__ == "__main__":
    exercise.main()
