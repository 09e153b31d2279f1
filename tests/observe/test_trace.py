"""The trace file read back: a scripted journey of the real elevator tasks
(trace_journey) on both clocks, the size limit, and the real program's
refusal of a trace it cannot write.

Usage: EV_TRACE_JOURNEY=... EV_TRACE_PROGRAM=... EV_TRACE_SCRATCH=DIR python3 test_trace.py
"""

import json
import os
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import trace_checks  # noqa: E402
from trace_checks import (DOOR_CLOSES, DOOR_OPENS, ELEVATOR_LANES, JOURNEY, PASS_US, PRINTED_US,  # noqa: E402
                          TRIP_UP, by_start, calls, lane_names, letters_written, run_journey, scratch)

PROGRAM = os.environ.get("EV_TRACE_PROGRAM", "")

# The motor letters of the journey (basket at the 1st floor, door closed;
# 'u', then 'q' once the door has closed again at the 2nd floor): the
# controller's stop at start; the trip up; the door opens and, ten seconds
# later, closes; the quit stops the motor.
JOURNEY_MOTOR = ["s"] + TRIP_UP + DOOR_OPENS + DOOR_CLOSES + ["s"]


class JourneyChecks:
    """What both clocks' journeys must show."""

    def check_journey(self, events):
        trace_checks.check_common(self, events)
        self.assertEqual(lane_names(events), ELEVATOR_LANES)
        self.assertEqual(letters_written(events, "Motor.txt"), JOURNEY_MOTOR)
        # Every elevator task has a period: no event stands for more than
        # one run, also where the wall clock's loop slept from one run of a
        # task to its next (the next pass).
        self.assertEqual({e["args"]["runs"] for e in calls(events)}, {1})

        # Every elevator task is created (its Init), runs, and its lane ends
        # with the Destroy that its own run made after the quit.
        for tid in ELEVATOR_LANES:
            lane = sorted(calls(events, tid), key=lambda e: e["args"]["wall_us"])
            self.assertEqual(lane[0]["args"]["call"], "init", ELEVATOR_LANES[tid])
        trace_checks.check_lanes_end_in_destroy(self, events, ELEVATOR_LANES)

        # The keys: an instant event on the input task's lane, before (in
        # the file and on the time axis) the input run that took it, and no
        # input run before that one took anything.
        input_runs = calls(events, 41, "run")
        for key, run in trace_checks.check_keys_before_their_runs(self, events, [(41, "u"), (41, "q")]):
            earlier = [e for e in input_runs if e["ts"] < run["ts"] and e["ts"] >= key["ts"] - 100e3]
            self.assertTrue(all(not e["args"]["took"] for e in earlier), earlier)
        # What the input run took, it read from the keyboard and wrote on.
        up = [e for e in input_runs if e["args"]["took"] == ["u"]][0]
        self.assertIn("Command.txt=u", up["args"]["wrote"])

        # The plant reads the motor letter and writes the eight sensors.
        for run in calls(events, 44, "run")[:-1]:
            self.assertTrue(any(a.startswith("Motor.txt=") for a in run["args"]["read"]), run)
            self.assertTrue(any(a.startswith("Limit.txt=") and len(a) == len("Limit.txt=") + 8
                                for a in run["args"]["wrote"]), run)


class PassClockJourneyTest(unittest.TestCase, JourneyChecks):

    @classmethod
    def setUpClass(cls):
        cls.events = trace_checks.load(run_journey("passes", "passes"))

    def test_the_journey(self):
        self.check_journey(self.events)

    def test_kernel_time_stands_still_while_a_task_runs(self):
        # Every call of one pass starts at the pass's kernel moment, however
        # long the calls before it took on the wall clock.
        starts = {}
        self.assertGreater(len(calls(self.events)), 100)
        for event in calls(self.events):
            self.assertAlmostEqual(event["dur"], event["args"]["wall_dur_us"], delta=0.05 + PRINTED_US)
            starts.setdefault(event["args"]["pass"], set()).add(round(event["args"]["start"], 9))
        self.assertEqual({p: len(s) for p, s in starts.items() if len(s) != 1}, {})

    def test_the_plant_runs_every_two_kernel_seconds_on_the_first_pass_it_is_due(self):
        gaps = trace_checks.plant_gaps(self.events)
        self.assertGreaterEqual(len(gaps), 15)
        for gap, run in gaps:
            # Due exactly 2 s after the run before; run on the first pass at
            # or after that moment.
            self.assertGreaterEqual(gap, 2e6 - PRINTED_US * 4, run)
            self.assertLess(gap, 2e6 + PASS_US + PRINTED_US * 4, run)
            self.assertAlmostEqual(gap - 2e6, run["args"]["late_us"], delta=PRINTED_US * 5)

    def test_passes_count_up_with_kernel_time(self):
        runs = by_start(calls(self.events, call="run"))
        for before, after in zip(runs, runs[1:]):
            self.assertLessEqual(before["args"]["pass"], after["args"]["pass"])
            # On this clock kernel time is the pass count.
            self.assertAlmostEqual(after["args"]["start"] * 1e6, after["args"]["pass"] * PASS_US, delta=1.0)


class WallClockJourneyTest(unittest.TestCase, JourneyChecks):

    @classmethod
    def setUpClass(cls):
        cls.seen_mid_run = []

        def watch(text):
            if text.strip():
                cls.seen_mid_run.append(trace_checks.load_while_written(text))

        cls.events = trace_checks.load(run_journey("wall", "wall", watch=watch))

    def test_the_journey(self):
        self.check_journey(self.events)

    def test_the_plant_runs_two_kernel_seconds_after_its_last_run_plus_its_lateness(self):
        gaps = trace_checks.plant_gaps(self.events)
        self.assertGreaterEqual(len(gaps), 15)
        for gap, run in gaps:
            self.assertGreaterEqual(run["args"]["late_us"], 0.0)
            self.assertAlmostEqual(gap, 2e6 + run["args"]["late_us"], delta=PRINTED_US * 5)

    def test_kernel_time_runs_at_the_clock_speed(self):
        # The pass reads the clock before its calls: a call's kernel start is
        # never later than its wall start times the speed; a call made inside
        # another starts that much after the call around it as wall time
        # passed there.
        speed = 8.0
        runs = calls(self.events)
        self.assertGreater(len(runs), 100)
        for event in runs:
            self.assertLessEqual(event["args"]["start"] * 1e6, event["ts"] * speed + 1.0, event)
        inner = [e for e in runs if e["args"]["depth"] == 1]
        self.assertTrue(inner)
        for event in inner:
            around = [e for e in runs if e["args"]["depth"] == 0 and e["ts"] <= event["ts"] <= e["ts"] + e["dur"]]
            self.assertEqual(len(around), 1, event)
            expected = around[0]["args"]["start"] * 1e6 + (event["ts"] - around[0]["ts"]) * speed
            self.assertAlmostEqual(event["args"]["start"] * 1e6, expected, delta=speed * 0.1 + 0.01, msg=event)

    def test_the_time_axis_shows_one_call_at_a_time(self):
        trace_checks.check_one_at_a_time(self.events)
        # The same calls placed on the kernel clock, as the file once had
        # them: the calls of one pass share its moment and overlap.
        on_kernel_time = [dict(e, ts=e["args"]["start"] * 1e6, dur=e["args"]["wall_dur_us"] * 8.0)
                          if e.get("ph") == "X" else e for e in self.events]
        with self.assertRaisesRegex(AssertionError, "two calls overlap"):
            trace_checks.check_one_at_a_time(on_kernel_time)
        # A call made inside another, moved out of it.
        inner = next(e for e in self.events if e.get("ph") == "X" and e["args"]["depth"] == 1)
        moved = [dict(e, ts=e["ts"] + e["dur"] + 1e6) if e is inner else e for e in self.events]
        with self.assertRaisesRegex(AssertionError, "lies inside none"):
            trace_checks.check_one_at_a_time(moved)

    def test_the_file_opens_while_the_program_runs(self):
        # Read every 50 ms while the journey ran: each read parsed (with the
        # missing bracket added), and the file grew as the journey went on.
        self.assertGreaterEqual(len(self.seen_mid_run), 10)
        sizes = [len(events) for events in self.seen_mid_run]
        self.assertEqual(sizes, sorted(sizes))
        self.assertLess(sizes[len(sizes) // 2], len(self.events))
        self.assertGreater(sizes[len(sizes) // 2], 10)


class SizeLimitTest(unittest.TestCase):

    def test_tracing_stops_at_the_limit_with_a_notice_and_the_file_stays_complete(self):
        limit = 40000
        # Quickly through the journey: the wall clock at 40 kernel seconds
        # per wall second.
        path = run_journey("limit", "wall", limit=limit, speed=40)
        size = os.path.getsize(path)
        self.assertLessEqual(size, limit)
        events = trace_checks.load(path)
        last = events[-1]
        self.assertEqual(last["ph"], "i")
        self.assertIn("size limit of %d bytes" % limit, last["name"])
        self.assertEqual([e for e in events if "size limit" in e.get("name", "")], [last])
        # Recording stopped there, well before the journey's end (the quit),
        # and what came before is whole.
        self.assertGreater(len(calls(events)), 50)
        self.assertNotIn("q", [e["args"]["key"] for e in events if e.get("ph") == "i" and e["name"] == "key"])
        trace_checks.check_common(self, events)
        self.assertGreater(size, limit - 2000)


class ExitMidRunTest(unittest.TestCase):

    def test_an_exit_in_mid_run_finishes_the_trace_and_keeps_its_status(self):
        # The logger ends the program with exit(1) from inside its step when
        # its server is gone: the trace's writer is still running then.
        folder = scratch("exit")
        trace = os.path.join(folder, "trace.json")
        result = subprocess.run([JOURNEY, folder, trace, "wall", str(trace_checks.DEFAULT_LIMIT), "40",
                                 "--exit-at", "5", "3"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(result.returncode, 3, result.stderr.decode())
        events = trace_checks.load(trace)
        trace_checks.check_common(self, events)
        self.assertEqual(lane_names(events), ELEVATOR_LANES)
        self.assertGreater(len(calls(events, 44, "run")), 1)


class RefusedTraceTest(unittest.TestCase):
    """The real program refuses, at start and before anything runs, a trace
    file it cannot write: a message naming the setting, status 1."""

    def run_program(self, folder, setting):
        with open(os.path.join(folder, "elevator.conf"), "w") as f:
            f.write(setting + "\n")
        return subprocess.run([PROGRAM], cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=30)

    def test_unwritable_traces(self):
        folder = scratch("refused")
        os.mkfifo(os.path.join(folder, "fifo"))
        os.mkdir(os.path.join(folder, "folder"))
        cases = [
            ("trace = missing/trace.json", "No such file or directory"),
            ("trace = folder", "Is a directory"),
            ("trace = fifo", "not a plain file"),
        ]
        for setting, reason in cases:
            with self.subTest(setting=setting):
                result = self.run_program(folder, setting)
                self.assertEqual(result.returncode, 1)
                self.assertIn("%s in elevator.conf: cannot write to it: %s" % (setting, reason),
                              result.stderr.decode())
                self.assertNotIn(b"Hello VUR", result.stdout)

    def test_a_refused_page_leaves_the_trace_complete(self):
        # The trace opens before the page: a page that cannot listen stops
        # the start, and the trace already begun is ended as valid JSON.
        folder = scratch("page-refused")
        taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            result = self.run_program(folder, "trace = trace.json\nweb_port = %d" % port)
        finally:
            taken.close()
        self.assertEqual(result.returncode, 1)
        self.assertIn("web_port = %d: cannot listen on" % port, result.stderr.decode())
        self.assertNotIn(b"Hello VUR", result.stdout)
        with open(os.path.join(folder, "trace.json")) as f:
            events = json.load(f)
        self.assertEqual([e["name"] for e in events], ["process_name", "process_labels"])

    def test_the_programs_own_files_are_refused_unharmed(self):
        # The trace truncates its file: Limit.txt or the settings named as
        # the trace would be emptied before the start could refuse them.
        folder = scratch("own-files")
        originals = {"Limit.txt": b"yynnyynn", "Safety.txt": b"r", "diag.log": b"kept line\n"}
        cases = [
            ("trace = Limit.txt", [], "Limit.txt"),
            ("trace = ./Safety.txt", [], "Safety.txt"),
            ("trace = elevator.conf", [], "elevator.conf"),
            ("trace = link.json", ["link.json->Limit.txt"], "Limit.txt"),
            ("trace = mail-link.json", ["mail-link.json->EV_Mail.txt"], "EV_Mail.txt"),
            # The diagnostics file is looked at first, and refuses the trace's.
            ("diagnostics = diag.log\ntrace = ./diag.log", [], "./diag.log"),
        ]
        for setting, links, own in cases:
            with self.subTest(setting=setting):
                for name in os.listdir(folder):
                    os.remove(os.path.join(folder, name))
                for name, content in originals.items():
                    with open(os.path.join(folder, name), "wb") as f:
                        f.write(content)
                for link in links:
                    name, target = link.split("->")
                    os.symlink(target, os.path.join(folder, name))
                result = self.run_program(folder, setting)
                self.assertEqual(result.returncode, 1)
                first = setting.splitlines()[0]
                verb = "append to" if first.startswith("diagnostics") else "write to"
                self.assertIn("%s in elevator.conf: cannot %s it: it is %s, which the program itself uses"
                              % (first, verb, own), result.stderr.decode())
                self.assertNotIn(b"Hello VUR", result.stdout)
                for name, content in originals.items():
                    with open(os.path.join(folder, name), "rb") as f:
                        self.assertEqual(f.read(), content, name)
                # A missing own file reached through a link is not left made.
                self.assertFalse(os.path.exists(os.path.join(folder, "EV_Mail.txt")))
                with open(os.path.join(folder, "elevator.conf")) as f:
                    self.assertEqual(f.read(), setting + "\n")


if __name__ == "__main__":
    if not JOURNEY or not PROGRAM:
        sys.exit("EV_TRACE_JOURNEY and EV_TRACE_PROGRAM must name the built programs")
    unittest.main()
