"""The task lanes of the timeline (scripts/timeline_trace.py): a trace read
into runs on the rows' time axis, late runs told apart, refused files, and
a real picture with the lanes under the elevator's bands.

Usage: EV_TIMELINE_SCRIPT=scripts/timeline.py python3 test_timeline_trace.py
"""

import datetime
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_timeline import row, timeline  # noqa: E402

# timeline_trace lies beside the timeline command.
sys.path.insert(0, os.path.dirname(os.path.abspath(timeline.__file__)))
import timeline_trace  # noqa: E402

STARTED = "2026-03-14 09:05:06.500"


def call(tid, wall_s, late_us, kind="run"):
    return {"name": "t", "cat": kind, "ph": "X", "pid": 1, "tid": tid, "ts": wall_s * 1e6, "dur": 0.0,
            "args": {"call": kind, "pass": 1, "runs": 1, "wall_us": wall_s * 1e6, "wall_dur_us": 5.0,
                     "late_us": late_us, "read": [], "wrote": [], "took": [], "said": []}}


def lane(tid, name):
    return {"name": "thread_name", "ph": "M", "pid": 1, "tid": tid, "args": {"name": name}}


# A run of the idle task and a runner (no elevator lanes), the plant with
# one run on time and one late, the controller, and an init and a destroy
# that are no runs.
EVENTS = [
    {"name": "process_name", "ph": "M", "pid": 1, "tid": 0, "args": {"name": "elevator"}},
    {"name": "process_labels", "ph": "M", "pid": 1, "tid": 0, "args": {"labels": "started " + STARTED}},
    lane(30, "idle"), call(30, 0.5, 0.0),
    lane(3, "runner 3"), call(3, 0.6, 0.0),
    lane(44, "plant"), call(44, 2.0, 0.0, "init"), call(44, 4.0, 999.0), call(44, 6.0, 1001.0),
    lane(42, "controller"), call(42, 2.1, 20.0), call(42, 2.2, 5000.0, "destroy"),
]


class LanesTest(unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.folder.name, "trace.json")

    def tearDown(self):
        self.folder.cleanup()

    def write(self, text):
        with open(self.path, "w", encoding="utf-8") as f:
            f.write(text)

    def test_runs_go_on_the_wall_clock_from_the_start_and_late_ones_are_told_apart(self):
        self.write(json.dumps(EVENTS))
        started = datetime.datetime(2026, 3, 14, 9, 5, 6, 500000)
        lanes = timeline_trace.lane_runs(timeline_trace.read_trace(self.path), late_ms=1.0)
        at = lambda seconds: started + datetime.timedelta(seconds=seconds)  # noqa: E731
        self.assertEqual(lanes, [
            ("controller", [at(2.1)], []),
            ("plant", [at(4.0)], [at(6.0)]),
        ])
        # A threshold of its own moves the line.
        lanes = timeline_trace.lane_runs(timeline_trace.read_trace(self.path), late_ms=0.01)
        self.assertEqual(lanes[0], ("controller", [], [at(2.1)]))

    def test_a_file_still_being_written_is_read(self):
        text = json.dumps(EVENTS)
        for unfinished in (text[:-1], text[:-1] + ",\n", text[:-1] + ","):
            self.write(unfinished)
            self.assertEqual(len(timeline_trace.read_trace(self.path)["runs"]), 5)

    def test_refused_files(self):
        cases = [
            (json.dumps([e for e in EVENTS if e["name"] != "process_labels"]), "no start time"),
            (json.dumps({"traceEvents": EVENTS}), "not a trace"),
            ("[{\"ph\": ", "Expecting"),
        ]
        for text, message in cases:
            with self.subTest(message=message):
                self.write(text)
                with self.assertRaises(ValueError) as caught:
                    timeline_trace.read_trace(self.path)
                self.assertIn(message, str(caught.exception))

    def test_a_picture_with_the_lanes_under_the_bands(self):
        # Rows from BASE (09:05:07) every two seconds; the lanes' runs lie
        # among them.
        self.write(json.dumps(EVENTS))
        data = timeline.series([row(n, 2 * n) for n in range(6)])
        bands = timeline.ELEVATOR_BANDS + [timeline_trace.lanes(self.path)]
        figure = timeline.figure_of(data, "Elevator A", size=(800, 600), bands=bands)
        bottom = figure.axes[len(timeline.ELEVATOR_BANDS)]
        self.assertEqual(bottom.get_ylabel(), "task runs")
        self.assertEqual([label.get_text() for label in bottom.get_yticklabels()], ["plant", "controller"])
        # One collection of ticks a lane and colour: on time and late.
        colours = sorted(tuple(round(c, 2) for c in collection.get_colors()[0]) for collection in bottom.collections)
        self.assertEqual(len(colours), 3)
        path = os.path.join(self.folder.name, "lanes.png")
        timeline.draw(data, path, "Elevator A", size=(800, 600), bands=bands)
        with open(path, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    unittest.main()
