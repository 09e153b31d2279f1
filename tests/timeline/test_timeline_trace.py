"""The task lanes of the timeline (scripts/timeline_trace.py): a trace read
into runs on the rows' time axis, late runs told apart, refused files, and
a real picture with the lanes under the elevator's bands.

Usage: EV_TIMELINE_SCRIPT=scripts/timeline.py python3 test_timeline_trace.py
"""

import datetime
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_timeline import SCRIPT, row, timeline_drawing, timeline_series  # noqa: E402

# timeline_trace lies beside the timeline command, on the path test_timeline sets.
import timeline_trace  # noqa: E402

STARTED = "2026-03-14 09:05:06.500"


def call(tid, wall_s, late_us, kind="run", wall_dur_s=0.0, form="wall"):
    """A call of task tid that started wall_s seconds after the program and
    late_us after it was due. form "wall": ts and dur are wall time, with
    due, start and depth; "kernel": the older form, where ts and dur are
    kernel time (here 3 s behind the wall) and only wall_us says when the
    call was; "ts": a wall-time event without wall_us and wall_dur_us."""
    args = {"call": kind, "pass": 1, "runs": 1, "wall_us": wall_s * 1e6, "wall_dur_us": wall_dur_s * 1e6,
            "late_us": late_us, "read": [], "wrote": [], "took": [], "said": []}
    ts, dur = wall_s * 1e6, wall_dur_s * 1e6
    if form == "kernel":
        ts, dur = (wall_s - 3.0) * 1e6, 0.0
    else:
        start = wall_s - 3.0
        args.update(depth=0, start=round(start, 6), due=round(start - late_us / 1e6, 6), shown=[])
        if form == "ts":
            del args["wall_us"], args["wall_dur_us"]
    return {"name": "t", "cat": kind, "ph": "X", "pid": 1, "tid": tid, "ts": ts, "dur": dur, "args": args}


def lane(tid, name):
    return {"name": "thread_name", "ph": "M", "pid": 1, "tid": tid, "args": {"name": name}}


def events(form="wall"):
    """A run of the idle task and a runner (no elevator lanes), the plant
    with one run on time and one late, the controller, and an init and a
    destroy that are no runs; in the trace form given (see call)."""
    return [
        {"name": "process_name", "ph": "M", "pid": 1, "tid": 0, "args": {"name": "elevator"}},
        {"name": "process_labels", "ph": "M", "pid": 1, "tid": 0, "args": {"labels": "started " + STARTED}},
        lane(30, "idle"), call(30, 0.5, 0.0, form=form),
        lane(3, "runner 3"), call(3, 0.6, 0.0, form=form),
        lane(44, "plant"), call(44, 2.0, 0.0, "init", form=form), call(44, 4.0, 999.0, form=form),
        call(44, 6.0, 1001.0, wall_dur_s=0.25, form=form),
        lane(42, "controller"), call(42, 2.1, 20.0, form=form), call(42, 2.2, 5000.0, "destroy", form=form),
    ]


EVENTS = events()
FORMS = ("wall", "kernel", "ts")


def short_run(input_late_every=0):
    """The events of a short run: the demonstration's tasks in its first
    20 s, then the elevator's input and controller every 100 ms and the
    plant every 2 s for 30 s. With input_late_every n, every nth run of the
    input is 5 ms late."""
    found = [events()[0], events()[1], lane(30, "idle"), lane(31, "sequencer"), lane(41, "input"),
             lane(42, "controller"), lane(44, "plant")]
    found += [call(31, 0.001 * k, 0.0) for k in range(0, 20000, 50)] + [call(30, 19.9, 0.0)]
    for tid in (41, 42, 44):
        found.append(call(tid, 20.0, 0.0, "init"))
    for k in range(300):
        late = 5000.0 if input_late_every and k % input_late_every == input_late_every - 1 else 140.0
        found.append(call(41, 20.0 + 0.1 * k, late, wall_dur_s=0.0002))
        found.append(call(42, 20.0 + 0.1 * k + 0.001, 140.0, wall_dur_s=0.0002))
    found += [call(44, 20.0 + 2 * k, 140.0, wall_dur_s=0.001) for k in range(15)]
    found += [call(tid, 50.0, 0.0, "destroy") for tid in (41, 42, 44)]
    return found


SVG = "{http://www.w3.org/2000/svg}"


def path_xs(d):
    return [float(x) for x in re.findall(r"[ML] ([-0-9.]+) [-0-9.]+", d)]


def drawn_lanes(svg):
    """(left, right) of the bottom band (the lanes) and the x of every tick
    drawn in it, in the SVG picture's own units (a tick outside the band is
    clipped away: not drawn)."""
    root = ElementTree.parse(svg).getroot()
    bands = [g for g in root.iter(SVG + "g") if re.fullmatch(r"axes_\d+", g.get("id", ""))]
    lanes = bands[-1]
    frame = next(g for g in lanes if g.get("id", "").startswith("patch_"))
    edges = path_xs(frame.find(SVG + "path").get("d"))
    ticks = [x for g in lanes if g.get("id", "").startswith("LineCollection_")
             for path in g.iter(SVG + "path") for x in path_xs(path.get("d", ""))]
    left, right = min(edges), max(edges)
    return left, right, [x for x in ticks if left - 1 <= x <= right + 1]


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
        started = datetime.datetime(2026, 3, 14, 9, 5, 6, 500000)
        at = lambda seconds: started + datetime.timedelta(seconds=seconds)  # noqa: E731
        # Every form of the trace puts the runs at their wall moments, and
        # the elevator tasks' span from the plant's init to the end of its
        # last run (the demonstration's tasks before it are no part of it).
        for form in FORMS:
            with self.subTest(form=form):
                self.write(json.dumps(events(form)))
                trace = timeline_trace.read_trace(self.path)
                self.assertEqual(timeline_trace.lane_runs(trace, late_ms=1.0), [
                    ("controller", [at(2.1)], []),
                    ("plant", [at(4.0)], [at(6.0)]),
                ])
                # A threshold of its own moves the line.
                self.assertEqual(timeline_trace.lane_runs(trace, late_ms=0.01)[0], ("controller", [], [at(2.1)]))
                self.assertEqual(timeline_trace.trace_span(trace), (at(2.0), at(6.25)))

    def test_a_trace_without_elevator_tasks_spans_all_its_calls(self):
        self.write(json.dumps([e for e in EVENTS if e.get("tid") in (0, 3, 30)]))
        trace = timeline_trace.read_trace(self.path)
        started = datetime.datetime(2026, 3, 14, 9, 5, 6, 500000)
        self.assertEqual(timeline_trace.lane_runs(trace), [])
        self.assertEqual(timeline_trace.trace_span(trace),
                         (started + datetime.timedelta(seconds=0.5), started + datetime.timedelta(seconds=0.6)))

    def test_a_file_still_being_written_is_read(self):
        # As the program writes it: one event a line after ",\n"; a killed
        # writer may leave a last line cut anywhere.
        text = "[\n" + ",\n".join(json.dumps(event) for event in EVENTS)
        cut_line = text + ",\n" + json.dumps(call(42, 9.0, 0.0))[:37]
        for unfinished in (text, text + ",\n", text + ",", text + "\n]", cut_line, cut_line[:-30]):
            with self.subTest(end=unfinished[-12:]):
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
        data = timeline_series.series([row(n, 2 * n) for n in range(6)])
        bands = timeline_drawing.ELEVATOR_BANDS + [timeline_trace.lanes(self.path)]
        figure = timeline_drawing.figure_of(data, "Elevator A", size=(800, 600), bands=bands)
        bottom = figure.axes[len(timeline_drawing.ELEVATOR_BANDS)]
        self.assertEqual(bottom.get_ylabel(), "task runs")
        self.assertEqual([label.get_text() for label in bottom.get_yticklabels()], ["plant", "controller"])
        # One collection of ticks a lane and colour: on time and late.
        colours = sorted(tuple(round(c, 2) for c in collection.get_colors()[0]) for collection in bottom.collections)
        self.assertEqual(len(colours), 3)
        path = os.path.join(self.folder.name, "lanes.png")
        timeline_drawing.draw(data, path, "Elevator A", size=(800, 600), bands=bands)
        with open(path, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


def colour_cover(pixels, colour):
    """How much of each pixel of a row of RGB pixels (0-255) a line of colour
    covers, on white: 0 (white) to 1 (the colour itself); 0 where the pixel
    is of another hue."""
    import numpy
    colour = numpy.array([int(colour[k:k + 2], 16) for k in (1, 3, 5)], dtype=float)
    cover = (255.0 - pixels) / (255.0 - colour)
    mean = cover.mean(axis=1)
    same_hue = numpy.abs(cover - mean[:, None]).max(axis=1) < 0.15
    return numpy.where(same_hue, numpy.clip(mean, 0, 1), 0.0)


def marks(cover):
    """The drawn width in pixels (the cover summed) of each run of covered
    pixels in a row."""
    import numpy
    columns = numpy.flatnonzero(cover > 0.1)
    if not len(columns):
        return []
    return [float(cover[group].sum()) for group in numpy.split(columns, numpy.flatnonzero(numpy.diff(columns) > 1) + 1)]


class TickWidthTest(unittest.TestCase):
    """Late runs among runs on time, drawn: a late run is a tick as thin as
    one on time, so a lane is as red as its share of late runs."""

    def test_a_late_run_is_drawn_as_thin_as_one_on_time(self):
        import matplotlib.pyplot
        import numpy
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "trace.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(short_run(input_late_every=10), f)
            band, span = timeline_trace.load(path)
        figure = timeline_drawing.figure_of(timeline_series.series([]), "Task runs", size=(1600, 500), bands=[band],
                                            span=span)
        try:
            figure.canvas.draw()
            pixels = numpy.asarray(figure.canvas.buffer_rgba())[:, :, :3].astype(float)
            axes = figure.axes[0]
            self.assertEqual([label.get_text() for label in axes.get_yticklabels()], ["plant", "controller", "input"])
            box = axes.get_window_extent()
            inside = slice(int(box.x0) + 2, int(box.x1) - 2)

            def row(y):
                return pixels[int(round(figure.bbox.height - axes.transData.transform((0, y))[1])), inside]

            # Above the on-time ticks of the input lane (y 2) only the late
            # ones reach: 30 of them, each at most a pixel wide.
            late = marks(colour_cover(row(2.38), timeline_trace.LATE_COLOUR))
            self.assertEqual(len(late), 30, late)
            self.assertLessEqual(max(late), 1.0, late)
            # The controller's lane (y 1) holds its 300 runs, all on time.
            on_time = marks(colour_cover(row(1.0), timeline_trace.ON_TIME_COLOUR))
            self.assertEqual(len(on_time), 300)
            self.assertLessEqual(max(late), 1.2 * numpy.mean(on_time), (late, on_time))
            # One run in ten late: about a tenth of the input lane's ink red.
            middle = row(2.0)
            red = colour_cover(middle, timeline_trace.LATE_COLOUR).sum()
            grey = colour_cover(middle, timeline_trace.ON_TIME_COLOUR).sum()
            self.assertLess(red / (red + grey), 0.15, (red, grey))
        finally:
            matplotlib.pyplot.close(figure)


class ShortRunTest(unittest.TestCase):
    """A short run drawn from its trace alone, as a user draws it: the
    command with --trace and no range, in a folder without settings."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.trace = os.path.join(self.folder.name, "trace.json")
        self.picture = os.path.join(self.folder.name, "run.svg")

    def tearDown(self):
        self.folder.cleanup()

    def draw(self, *arguments):
        return subprocess.run([sys.executable, SCRIPT, "--trace", self.trace, "-o", self.picture,
                               *arguments], cwd=self.folder.name, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=120, check=False)

    def test_the_lanes_span_the_width(self):
        with open(self.trace, "w", encoding="utf-8") as f:
            f.write("[\n" + ",\n".join(json.dumps(event) for event in short_run()) + "\n]")
        result = self.draw()
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(result.stdout.decode(), "%s: the task lanes of %s drawn, without rows (no settings file "
                         "(elevator.conf), so no database to ask)\n" % (self.picture, self.trace))
        left, right, ticks = drawn_lanes(self.picture)
        # 30 s of the elevator fill the band from edge to edge; the 20 s of
        # the demonstration before them take none of it.
        self.assertEqual(len(ticks), 2 * (300 + 300 + 15))
        width = right - left
        self.assertLess(min(ticks) - left, 0.01 * width, (left, right, min(ticks)))
        self.assertLess(right - max(ticks), 0.01 * width, (left, right, max(ticks)))
        # A range asked for is drawn as asked: the second half.
        result = self.draw("--from", "2026-03-14 09:05:42")
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        left, right, ticks = drawn_lanes(self.picture)
        self.assertTrue(0.4 * 2 * 615 < len(ticks) < 0.6 * 2 * 615, len(ticks))
        self.assertLess(min(ticks) - left, 0.01 * (right - left))


if __name__ == "__main__":
    unittest.main()
