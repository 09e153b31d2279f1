"""The Linux program with `trace = trace.json`, in a real terminal: the whole
run, demonstration and elevator, recorded call by call.

Usage: EV_E2E_SERVICES=DIR python3 test_trace_linux.py PATH_TO_elevator
(DIR as for test_elevator_linux.py: the logger needs its database.)

The run is on the wall clock at four kernel seconds per wall second, so the
demonstration and a trip up take seconds: 'u' once the elevator stands,
'q' when the door has opened at the 2nd floor. The trace must then be
complete JSON with a named lane for every task of both phases, the race's
runners and the sequencer among them, each task deleted on its lane's end,
and the keys before the runs that took them. The scripted journey's letters
and timing are checked in detail by tests/observe (the same checks, run on the
program's own tasks without a database).
"""

import os
import sys

import harness
import test_pace_linux as pace
from screens import CLOSED, OPEN, shows_picture

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "observe"))
import trace_checks  # noqa: E402
from trace_checks import DOOR_OPENS, TRIP_UP, calls, lane_names  # noqa: E402

FIRST, SECOND = 9, 1
TIMEOUT = 240.0
LANES = dict([(n, "runner %d" % n) for n in range(1, 9)] +
             [(30, "idle"), (31, "sequencer"), (41, "input"), (42, "controller"), (43, "pulse output"),
              (44, "plant"), (45, "logger")])


class TracedRunTest(harness.ElevatorTestCase):

    def test_a_traced_run(self):
        pace.use_wall_clock(self.work, speed=4)
        with open(os.path.join(self.work, "elevator.conf"), "a") as f:
            f.write("trace = trace.json\n")
        t = self.new_terminal()
        t.run_program(self.program, self.work)
        t.wait_for(shows_picture(FIRST, CLOSED), TIMEOUT)
        t.send("u")
        t.wait_for(shows_picture(SECOND, OPEN), TIMEOUT)
        t.send("q")
        self.assertEqual(t.exit_status(TIMEOUT), 0)

        events = trace_checks.load(os.path.join(self.work, "trace.json"))
        trace_checks.check_common(self, events)
        self.assertEqual(lane_names(events), LANES)

        # Every task of the run is created, and its lane ends with its
        # Destroy: the runners' from the sequencer's race result, the
        # sequencer's and the idle task's from the sequencer's last step,
        # the elevator tasks' from their own runs after 'q'.
        trace_checks.check_lanes_end_in_destroy(self, events, LANES)
        # The idle task runs on every pass of the demonstration: its runs
        # in a row are merged into a few events, not one each.
        idle_runs = calls(events, 30, "run")
        self.assertGreater(sum(e["args"]["runs"] for e in idle_runs), 100 * len(idle_runs))
        # The race: runners 3 to 8 ran on their own until one had 13 cells.
        for tid in range(3, 9):
            self.assertGreaterEqual(len(calls(events, tid, "run")), 3)
        sequencer_runs = calls(events, 31, "run")
        self.assertGreater(len(sequencer_runs), 10)
        # The elevator tasks are created inside the sequencer's last run:
        # their Inits lie within it.
        last = max(sequencer_runs, key=lambda e: e["ts"])
        for tid in (41, 42, 43, 44, 45):
            init = calls(events, tid, "init")[0]
            self.assertGreaterEqual(init["ts"], last["ts"])
            self.assertLessEqual(init["ts"] + init["dur"], last["ts"] + last["dur"] + trace_checks.PRINTED_US)

        # The two keys, each before the input run that took it.
        trace_checks.check_keys_before_their_runs(self, events, [(41, "u"), (41, "q")])

        # The trip up, as the motor letters say.
        motor = trace_checks.letters_written(events, "Motor.txt")
        self.assertEqual(motor[:11], ["s"] + TRIP_UP + DOOR_OPENS)
        self.assertEqual(motor[-1], "s")

        # On the wall clock the plant runs 2 s of kernel time after its last
        # run, plus how late it ran.
        for gap, run in trace_checks.plant_gaps(events):
            self.assertAlmostEqual(gap, 2e6 + run["args"]["late_us"], delta=0.002)


if __name__ == "__main__":
    harness.main()
