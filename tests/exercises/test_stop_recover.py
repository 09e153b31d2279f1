"""The exercise "Stop, recovery, resume": its settings block and steps (a
trip up, 's' between the floors, 'r', 'u' again), and the letters it tells
the learner to find in the signal files and in the trace: Safety.txt goes
r s h Y r, who writes each letter, and the motor letters around them.

Usage: EV_E2E_SERVICES=DIR python3 test_stop_recover.py PATH_TO_elevator
"""

import exercise
from screens import OPEN, shows_picture
from trace_checks import by_start, calls

PAGE = "04-stop-recover-resume.md"
TIMEOUT = 120.0
FIRST, SECOND = 9, 1
INPUT, CONTROLLER, PLANT = 41, 42, 44


class StopRecoverExercise(exercise.ExerciseRun):
    page = PAGE

    def test_the_steps(self):
        settings = self.use_block(0)
        t = self.new_terminal()
        t.run_program(self.program, self.work)
        t.wait_for(shows_picture(FIRST, 0), TIMEOUT)

        # Step 1: UP; step 2: the stop once the basket is between the zones.
        t.send("u")
        self.wait_signals(t, TIMEOUT, Command="u", Limit="nnnnyynn")
        t.send("s")
        frozen = self.wait_signals(t, TIMEOUT, Safety="s", Motor="s", Command="N", PermitCommand="N")["Limit"]
        # Between the floors still (a plant step may have come just before
        # the key was taken).
        self.assertIn(frozen, ("nnnnyynn", "nnynyynn"))
        stopped = self.recorder.cursor_seconds()
        t.wait_until(lambda: len(self.recorder.rewrites_between(stopped, self.recorder.now(), {"Command"})) >= 2,
                     TIMEOUT, "two plant steps during the stop")
        # Step 3: RECOVERY.
        t.send("r")
        self.wait_signals(t, TIMEOUT, Safety="h", Motor="s", Command="N", PermitCommand="c", Limit=frozen)
        stop_states = [state["Limit"] for state in self.recorder.since(0) if state["Safety"] in "sh"]
        self.assertEqual(set(stop_states), {frozen}, "the plant moved during the stop")
        # Step 4: UP again: the trip goes on to the 2nd floor.
        t.send("u")
        self.wait_signals(t, TIMEOUT, Safety="r", Command="u")
        t.wait_for(shows_picture(SECOND, OPEN), TIMEOUT)
        self.wait_signals(t, TIMEOUT, Limit="nnyynnyy", Command="N", PermitCommand="c", Motor="s")
        self.quit(t, TIMEOUT)

        events = self.trace(settings)
        # Safety.txt: s and h by the input task, Y by the input task with the
        # resuming command, r by the hoist drive in the controller's run.
        self.assertEqual(exercise.writes(events, "Safety.txt"),
                         [(INPUT, "s"), (INPUT, "h"), (INPUT, "Y"), (CONTROLLER, "r")])

        # Around them, call by call: the input's resume writes Y and the
        # hoist's start letter j; the drive's acknowledgement writes j
        # again and r.
        ordered = by_start(calls(events))
        resume = [e for e in ordered if "Safety.txt=Y" in e["args"]["wrote"]]
        self.assertEqual(len(resume), 1)
        self.assertEqual(resume[0]["tid"], INPUT)
        self.assertEqual([w for w in resume[0]["args"]["wrote"] if w.startswith(("Safety", "Motor", "Command"))],
                         ["Safety.txt=Y", "Motor.txt=j", "Command.txt=u"])
        acknowledged = [e for e in ordered if "Safety.txt=r" in e["args"]["wrote"]]
        self.assertEqual(len(acknowledged), 1)
        self.assertEqual([w for w in acknowledged[0]["args"]["wrote"] if w.startswith(("Safety", "Motor"))],
                         ["Motor.txt=j", "Safety.txt=r"])

        # While the stop held, every plant run wrote Command.txt N and no
        # Limit.txt.
        stop = next(e for e in ordered if "Safety.txt=s" in e["args"]["wrote"])
        recovery = next(e for e in ordered if "Safety.txt=h" in e["args"]["wrote"])
        plant_runs = [e for e in calls(events, PLANT, "run") if stop["ts"] < e["ts"] < recovery["ts"]]
        self.assertTrue(plant_runs, "no plant step during the stop")
        for run in plant_runs:
            self.assertEqual(run["args"]["wrote"], ["Command.txt=N"], run)


if __name__ == "__main__":
    exercise.main()
