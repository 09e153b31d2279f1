"""The exercise "Deleting tasks safely", Linux part: its settings block, a
run of the demonstration and the elevator, and who deleted whom in the
trace, as the page tells the learner to find it. The Windows program's
count-up screens are run under Wine by tests/e2e/test_demo_windows.py; here
the page's quotes of them are held to the texts that run expects.

Usage: EV_E2E_SERVICES=DIR python3 test_deleting_tasks.py PATH_TO_elevator
"""

import os
import re

import exercise
import test_demo_windows as windows
import trace_checks
from screens import shows_picture
from trace_checks import calls

PAGE = "05-deleting-tasks.md"
TIMEOUT = 180.0
RUNNERS = range(1, 9)
IDLE, SEQUENCER = 30, 31
ELEVATOR = (41, 42, 43, 44, 45)


def inside(inner, outer):
    return outer["ts"] <= inner["ts"] and inner["ts"] + inner["dur"] <= outer["ts"] + outer["dur"] + \
        trace_checks.PRINTED_US


class DeletingTasksExercise(exercise.ExerciseRun):
    page = PAGE

    def the_run(self, runs, destroy):
        """The one run of `runs` that holds the destroy call."""
        holding = [run for run in runs if inside(destroy, run)]
        self.assertEqual(len(holding), 1, destroy)
        return holding[0]

    def test_the_steps(self):
        settings = self.use_block(0)
        t = self.new_terminal()
        t.run_program(self.program, self.work)
        t.wait_for(shows_picture(9, 0), TIMEOUT)
        self.quit(t, TIMEOUT)
        events = self.trace(settings)
        names = trace_checks.lane_names(events)
        trace_checks.check_lanes_end_in_destroy(self, events, names)

        def destroy_of(tid):
            return calls(events, tid, "destroy")[0]

        # The runners' destroys inside one run of the sequencer, the same one.
        sequencer_runs = calls(events, SEQUENCER, "run")
        result_runs = {id(self.the_run(sequencer_runs, destroy_of(tid))) for tid in RUNNERS}
        self.assertEqual(len(result_runs), 1, "the runners were deleted in more than one run")
        for tid in RUNNERS:
            self.assertEqual(destroy_of(tid)["args"]["depth"], 1)

        # The sequencer's and the idle task's destroys inside the sequencer's
        # last run, after the elevator tasks' inits.
        last = max(sequencer_runs, key=lambda e: e["ts"])
        for tid in (SEQUENCER, IDLE):
            self.assertIs(self.the_run(sequencer_runs, destroy_of(tid)), last)
        last_init = max(calls(events, tid, "init")[0]["ts"] for tid in ELEVATOR)
        self.assertLess(last_init, destroy_of(SEQUENCER)["ts"])

        # After 'q' every elevator task ends itself inside its own run.
        for tid in ELEVATOR:
            self.the_run(calls(events, tid, "run"), destroy_of(tid))


    def test_the_count_up_quotes_are_what_the_windows_program_shows(self):
        with open(os.path.join(exercise.EXERCISES, PAGE), encoding="utf-8") as f:
            bullet = [p for p in f.read().split("\n- ") if p.startswith("In the Windows program's count-up")]
        self.assertEqual(len(bullet), 1, "the page's bullet of the Windows count-up is gone")
        quoted = re.findall(r"`(<\d>[^`]*)`", bullet[0].split("In the toggle")[0])
        self.assertGreaterEqual(len(quoted), 5)
        shown = [text for course in windows.COUNT_UP_COURSES.values() for text in course]
        shown += windows.COUNT_UP_END.split("\n")
        for text in quoted:
            self.assertIn(text, shown)


if __name__ == "__main__":
    exercise.main()
