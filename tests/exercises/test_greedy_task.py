"""The exercise "A greedy task": both settings blocks, each run as the steps
say, and what the learner is told to find in the trace: greedy, the hog's
long runs and the other lanes' lateness; sliced, short runs and small
lateness. The kernel's timing in detail is tests/lab's.

Usage: EV_E2E_SERVICES=DIR python3 test_greedy_task.py PATH_TO_elevator
"""

import statistics

import exercise
from screens import shows_picture
from trace_checks import calls, lane_names

PAGE = "02-greedy-task.md"
TIMEOUT = 120.0
HOG = 50
OTHERS = (41, 42, 43)
WATCHED_SECONDS = 4.0


class GreedyTaskExercise(exercise.ExerciseRun):
    page = PAGE

    def run_block(self, index):
        settings = self.use_block(index)
        work_ms, _, period_ms = settings["lab_hog"].split()[:3]
        t = self.new_terminal()
        t.run_program(self.program, self.work)
        t.wait_for(shows_picture(9, 0), TIMEOUT)
        started = self.recorder.now()
        t.wait_until(lambda: self.recorder.now() - started >= WATCHED_SECONDS, TIMEOUT, "a few seconds")
        self.quit(t, TIMEOUT)
        events = self.trace(settings)
        self.assertEqual(lane_names(events).get(HOG), "lab hog")
        return events, int(work_ms), int(period_ms)

    def lateness(self, events):
        return [e["args"]["late_us"] for tid in OTHERS for e in calls(events, tid, "run")]

    def test_greedy(self):
        events, work_ms, period_ms = self.run_block(0)
        runs = calls(events, HOG, "run")
        self.assertGreaterEqual(len(runs), WATCHED_SECONDS * 1000 / period_ms * 0.7)
        self.assertTrue(all(e["args"]["runs"] == 1 for e in runs))
        self.assertGreaterEqual(statistics.median(e["args"]["wall_dur_us"] for e in runs), work_ms * 1000)
        # "tens of milliseconds, up to the whole work"
        self.assertGreaterEqual(max(self.lateness(events)), 20000)

    def test_sliced(self):
        events, work_ms, period_ms = self.run_block(1)
        runs = calls(events, HOG, "run")
        slices = sum(e["args"]["runs"] for e in runs)
        periods = WATCHED_SECONDS * 1000 / period_ms
        self.assertGreaterEqual(slices, periods * work_ms * 0.7)
        per_slice_us = [e["args"]["wall_dur_us"] / e["args"]["runs"] for e in runs]
        # About 1 ms each: the trace's own work and a loaded machine lengthen
        # a slice, but nowhere near the whole work.
        self.assertLessEqual(statistics.median(per_slice_us), work_ms * 1000 / 6)
        # A slice or two, not the whole work: about a millisecond on an idle
        # machine, a few on a loaded one.
        self.assertLess(statistics.median(self.lateness(events)), work_ms * 1000 / 8)


if __name__ == "__main__":
    exercise.main()
