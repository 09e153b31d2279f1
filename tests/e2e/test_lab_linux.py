"""The Linux program with `lab_hog` set, in a real terminal, on the wall
clock and with a trace: the lab's greedy task beside the elevator's, and the
quit key still ending the program (the hog ends with the elevator).

Usage: EV_E2E_SERVICES=DIR python3 test_lab_linux.py PATH_TO_elevator
(DIR as for test_elevator_linux.py: the logger needs its database.)

Greedy, the hog's lane shows runs of the whole work and the elevator's tasks
run late by most of it; sliced, its runs are short (a millisecond of work,
plus the trace's own cost under the sanitizers) and the elevator keeps its
time. The timing in detail is tests/lab's.
"""

import os
import statistics
import sys
import time

import harness
import test_pace_linux as pace
from screens import CLOSED, shows_picture

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "observe"))
import trace_checks  # noqa: E402
from trace_checks import calls, lane_names  # noqa: E402

FIRST = 9
TIMEOUT = 240.0
HOG = 50
WORK_MS = 60
ELEVATOR = (41, 42, 43)
WATCHED_SECONDS = 4.0


class LabHogRunTest(harness.ElevatorTestCase):

    def traced_run(self, setting):
        """The trace of a run with `lab_hog = setting`: the elevator watched
        for a few seconds, then quit."""
        pace.use_wall_clock(self.work)
        with open(os.path.join(self.work, "elevator.conf"), "a") as f:
            f.write("demo = off\ntrace = trace.json\nlab_hog = %s\n" % setting)
        t = self.new_terminal()
        t.run_program(self.program, self.work)
        t.wait_for(shows_picture(FIRST, CLOSED), TIMEOUT)
        time.sleep(WATCHED_SECONDS)
        t.send("q")
        self.assertEqual(t.exit_status(TIMEOUT), 0)
        events = trace_checks.load(os.path.join(self.work, "trace.json"))
        trace_checks.check_common(self, events)
        self.assertEqual(lane_names(events).get(HOG), "lab hog")
        trace_checks.check_lanes_end_in_destroy(self, events, {HOG: "lab hog"})
        return events

    def test_greedy_hog_holds_the_kernel_and_the_elevator_waits(self):
        events = self.traced_run("%d every 250" % WORK_MS)
        runs = [e for e in calls(events, HOG, "run") if e["args"]["runs"] == 1]
        self.assertGreaterEqual(len(runs), WATCHED_SECONDS * 1000 / 250 * 0.7)
        self.assertGreaterEqual(statistics.median(e["args"]["wall_dur_us"] for e in runs), WORK_MS * 1000)
        late = [e["args"]["late_us"] for tid in ELEVATOR for e in calls(events, tid, "run")]
        self.assertGreaterEqual(max(late), 0.6 * WORK_MS * 1000)

    def test_sliced_hog_runs_a_millisecond_at_a_time_and_the_elevator_keeps_its_time(self):
        events = self.traced_run("%d every 250 sliced" % WORK_MS)
        events_of_hog = calls(events, HOG, "run")
        slices = sum(e["args"]["runs"] for e in events_of_hog)
        self.assertGreaterEqual(slices, WATCHED_SECONDS * 1000 / 250 * WORK_MS * 0.7)
        per_slice_us = [e["args"]["wall_dur_us"] / e["args"]["runs"] for e in events_of_hog]
        # A slice is 1 ms of work; the trace's own work and a loaded
        # machine lengthen it, but nowhere near the whole work.
        self.assertLessEqual(statistics.median(per_slice_us), WORK_MS * 1000 / 6)
        late = [e["args"]["late_us"] for tid in ELEVATOR for e in calls(events, tid, "run")]
        # Within a few slices, not the whole work (greedy: most of 60 ms);
        # with two busy loops beside it the median was seen at 4 ms.
        self.assertLess(statistics.median(late), WORK_MS * 1000 / 6)


if __name__ == "__main__":
    harness.main()
