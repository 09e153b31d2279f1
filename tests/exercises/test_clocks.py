"""The exercise "Two clocks": both settings blocks run as the steps say (the
door opened, the program watched, 'q'), and what the page tells the learner
to look for: on passes, a busy core and kernel time that is the pass count
over 15,000,000; on the wall clock at speed 2, next to no processor time,
the door's four plant steps in four wall seconds, and kernel time twice the
wall time.

Usage: EV_E2E_SERVICES=DIR python3 test_clocks.py PATH_TO_elevator
"""

import time

import exercise
import test_pace_linux as pace
from screens import OPEN, shows_picture
from trace_checks import calls

PAGE = "01-two-clocks.md"
TIMEOUT = 120.0
FIRST = 9
PLANT = 44
WATCHED_SECONDS = 3.0


class TwoClocksExercise(exercise.ExerciseRun):
    page = PAGE

    def run_block(self, index):
        """Runs a block's steps; the trace, the share of a core the idle
        elevator used, and the wall seconds the door took to open."""
        settings = self.use_block(index)
        t = self.new_terminal()
        t.run_program(self.program, self.work)
        t.wait_for(shows_picture(FIRST, 0), TIMEOUT)
        pid = pace.program_pid(t, self.program)
        before_cpu, before_wall = pace.processor_seconds(pid), time.monotonic()
        time.sleep(WATCHED_SECONDS)
        used = (pace.processor_seconds(pid) - before_cpu) / (time.monotonic() - before_wall)
        t.send("o")
        typed = self.recorder.now()
        self.wait_signals(t, TIMEOUT, Limit="yynnnnyy", Command="N")
        opening = self.recorder.cursor_seconds() - typed
        t.wait_for(shows_picture(FIRST, OPEN), TIMEOUT)
        self.quit(t, TIMEOUT)
        return settings, self.trace(settings), used, opening

    def test_passes(self):
        settings, events, used, opening = self.run_block(0)
        self.assertEqual(settings["kernel_clock"], "passes")
        # Spinning is a whole core; a loaded machine gives it less.
        self.assertGreater(used, 0.3, "the pass-counting loop used %.0f %% of a core" % (used * 100))
        runs = calls(events, PLANT, "run")
        self.assertGreater(len(runs), 4)
        for run in runs:
            self.assertAlmostEqual(run["args"]["start"], run["args"]["pass"] / 15e6, delta=1e-6, msg=run)

    def test_wall_at_speed_two(self):
        settings, events, used, opening = self.run_block(1)
        speed = float(settings["kernel_speed"])
        self.assertEqual(speed, 2)
        self.assertLess(used, 0.25, "the sleeping loop used %.0f %% of a core" % (used * 100))
        # Four plant steps of 2 kernel s, the first up to one step away.
        self.assertGreater(opening, 3 * 2 / speed - 0.1)
        self.assertLess(opening, 4 * 2 / speed + 1.0)
        for run in calls(events, PLANT, "run"):
            self.assertAlmostEqual(run["args"]["start"], speed * run["args"]["wall_us"] / 1e6, delta=0.05, msg=run)


if __name__ == "__main__":
    exercise.main()
