"""The timeline command without a database: stored rows to the series it
draws (a table of cases), and real pictures checked as files.

Usage: EV_TIMELINE_SCRIPT=scripts/timeline.py python3 test_timeline.py
"""

import datetime
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
import zlib


SCRIPT = os.environ.get("EV_TIMELINE_SCRIPT") or os.path.join(
    os.path.dirname(__file__), "..", "..", "scripts", "timeline.py")
# The command's modules lie beside it.
sys.path.insert(0, os.path.dirname(os.path.abspath(SCRIPT)))
import timeline_drawing  # noqa: E402
import timeline_series  # noqa: E402
import timeline_settings  # noqa: E402


def scratch_folder(prefix):
    """A new folder in EV_TIMELINE_SCRATCH (made first if it is missing),
    or in the system's temporary folder when that is not set."""
    scratch = os.environ.get("EV_TIMELINE_SCRATCH") or None
    if scratch:
        os.makedirs(scratch, exist_ok=True)
    return tempfile.mkdtemp(prefix=prefix, dir=scratch)

BASE = datetime.datetime(2026, 3, 14, 9, 5, 7)


def row(number, seconds, safety="r", limit="yynnyynn", command="N", motor="s", ymd=None):
    """A stored row (id, lg_ymd, lg_hms, lg_safety, lg_limit, lg_command,
    lg_motor) at BASE + seconds."""
    when = BASE + datetime.timedelta(seconds=seconds)
    day, clock = timeline_series.stamp(when)
    return (number, day if ymd is None else ymd, clock, safety, limit, command, motor)


def at(seconds):
    return BASE + datetime.timedelta(seconds=seconds)


# name, rows, expected: times (seconds after BASE), basket, door, emergencies
# [(start, end)] in seconds.
CASES = [
    ("one row every two seconds",
     [row(1, 0), row(2, 2), row(3, 4)],
     dict(times=[0, 2, 4], basket=[0, 0, 0], door=[0.0, 0.0, 0.0], emergencies=[])),
    ("a trip up: every place of the basket",
     [row(1, 0, limit="yynnyynn"), row(2, 2, limit="nynnyynn"), row(3, 4, limit="nnnnyynn"),
      row(4, 6, limit="nnynyynn"), row(5, 8, limit="nnyyyynn")],
     dict(times=[0, 2, 4, 6, 8], basket=[0, 1, 2, 3, 4], door=[0.0] * 5, emergencies=[])),
    ("the door opening, step by step",
     [row(1, 0, limit="nnyyyynn"), row(2, 2, limit="nnyynynn"), row(3, 4, limit="nnyynnnn"),
      row(4, 6, limit="nnyynnyn"), row(5, 8, limit="nnyynnyy")],
     dict(times=[0, 2, 4, 6, 8], basket=[4] * 5, door=[0.0, 0.25, 0.5, 0.75, 1.0], emergencies=[])),
    ("sensors with no place, or not eight letters, leave a gap",
     [row(1, 0, limit="ynynyynn"), row(2, 2, limit="yynnyyyy"), row(3, 4, limit="yynn"),
      row(4, 6, limit="yynnyynn\n"[:8]), row(5, 8, limit="")],
     dict(times=[0, 2, 4, 6, 8], basket=[None, 0, None, 0, None], door=[0.0, None, None, 0.0, None],
          emergencies=[])),
    ("rows of one second are spread over it in the order stored",
     [row(1, 0), row(2, 0), row(3, 0), row(4, 1)],
     dict(times=[0, 1 / 3, 2 / 3, 1], basket=[0] * 4, door=[0.0] * 4, emergencies=[])),
    ("rows come in the order stored, whatever order they are given in",
     [row(3, 4, limit="nnnnyynn"), row(1, 0, limit="yynnyynn"), row(2, 2, limit="nynnyynn")],
     dict(times=[0, 2, 4], basket=[0, 1, 2], door=[0.0] * 3, emergencies=[])),
    ("a local clock set back never runs the line backwards",
     [row(1, 3600), row(2, 3602), row(3, 2), row(4, 4)],
     dict(times=[3600, 3602, 3602, 3602], basket=[0] * 4, door=[0.0] * 4, emergencies=[])),
    ("a row with no real date is left out",
     [row(1, 0), row(2, 2, ymd=20261399), row(3, 4)],
     dict(times=[0, 4], basket=[0, 0], door=[0.0, 0.0], emergencies=[])),
    ("each emergency stop is shaded from its first 's' row to the next other letter",
     [row(1, 0), row(2, 2, safety="s"), row(3, 4, safety="s"), row(4, 6, safety="h"), row(5, 8, safety="Y"),
      row(6, 10), row(7, 12, safety="s")],
     dict(times=[0, 2, 4, 6, 8, 10, 12], basket=[0] * 7, door=[0.0] * 7, emergencies=[(2, 6), (12, 13)])),
    ("no rows, nothing to draw",
     [],
     dict(times=[], basket=[], door=[], emergencies=[])),
]


class SeriesTest(unittest.TestCase):

    def test_cases(self):
        for name, rows, expected in CASES:
            with self.subTest(name):
                data = timeline_series.series(rows)
                self.assertEqual([round((t - BASE).total_seconds(), 6) for t in data["times"]],
                                 [round(s, 6) for s in expected["times"]])
                self.assertEqual(data["basket"], expected["basket"])
                self.assertEqual(data["door"], expected["door"])
                self.assertEqual(data["emergencies"], [(at(a), at(b)) for a, b in expected["emergencies"]])
                self.assertEqual(len(data["command"]), len(expected["times"]))
                self.assertEqual(len(data["motor"]), len(expected["times"]))

    def test_letter_bars_last_until_the_next_change(self):
        data = timeline_series.series([row(1, 0, command="u", motor="t"), row(2, 2, command="u", motor="t"),
                                row(3, 4, command="u", motor="j"), row(4, 6, command="N", motor="s")])
        self.assertEqual(timeline_series.spans(data["times"], data["command"], data["end"]),
                         [(at(0), at(6), "u"), (at(6), at(7), "N")])
        self.assertEqual(timeline_series.spans(data["times"], data["motor"], data["end"]),
                         [(at(0), at(4), "t"), (at(4), at(6), "j"), (at(6), at(7), "s")])
        self.assertEqual([timeline_series.motor_group(m) for m in "juUkdDhoOtcCs?"],
                         ["up"] * 3 + ["down"] * 3 + ["open"] * 3 + ["close"] * 3 + ["stop", "other"])


class SettingsAndTimesTest(unittest.TestCase):

    def test_settings_are_read_as_the_program_reads_them(self):
        with tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False) as f:
            f.write("# comment\n\n  db_port = 33061  \nelevator_name = Lift A = east\ndb_password=\n")
        try:
            self.assertEqual(timeline_settings.read_settings(f.name),
                             {"db_port": "33061", "elevator_name": "Lift A = east", "db_password": ""})
        finally:
            os.unlink(f.name)

    def test_a_trailing_comment_is_cut_as_the_program_cuts_it(self):
        # A '#' after a blank or a tab starts a comment, except in the two
        # secrets, which are taken whole.
        with tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False) as f:
            f.write("db_port = 33061   # the private server\nmail_port = 2525\t# tab\ndb_name = ev#001\n"
                    "db_user = # nothing but a comment\nelevator_name =#A\n"
                    "db_password = se#cret # kept\nweb_token = a #b\n")
        try:
            self.assertEqual(timeline_settings.read_settings(f.name),
                             {"db_port": "33061", "mail_port": "2525", "db_name": "ev#001", "db_user": "",
                              "elevator_name": "#A", "db_password": "se#cret # kept", "web_token": "a #b"})
        finally:
            os.unlink(f.name)

    def test_times_and_stamps(self):
        today = datetime.date(2026, 12, 16)
        for text, expected in [("2026-03-14 09:05:07", datetime.datetime(2026, 3, 14, 9, 5, 7)),
                               ("2026-03-14 09:05", datetime.datetime(2026, 3, 14, 9, 5)),
                               ("07:30", datetime.datetime(2026, 12, 16, 7, 30)),
                               ("07:30:15", datetime.datetime(2026, 12, 16, 7, 30, 15))]:
            self.assertEqual(timeline_series.parse_time(text, today), expected, text)
        for bad in ("", "7.30", "2026-13-01 00:00", "25:00"):
            with self.assertRaises(ValueError, msg=bad):
                timeline_series.parse_time(bad, today)
        # Before 10:00 the stored time has five digits.
        self.assertEqual(timeline_series.stamp(datetime.datetime(2026, 3, 14, 9, 5, 7)), (20260314, 90507))
        self.assertEqual(timeline_series.moment(20260314, 90507), datetime.datetime(2026, 3, 14, 9, 5, 7))
        self.assertIsNone(timeline_series.moment(20260314, 96107))


def read_png(path):
    """(width, height, colour type, raw scanlines) of a PNG, every chunk's
    checksum verified."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG signature"
    offset, header, compressed = 8, None, b""
    while offset < len(data):
        length, kind = struct.unpack(">I4s", data[offset:offset + 8])
        body = data[offset + 8:offset + 8 + length]
        (crc,) = struct.unpack(">I", data[offset + 8 + length:offset + 12 + length])
        assert zlib.crc32(kind + body) == crc, "bad checksum in chunk %r" % kind
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed += body
        elif kind == b"IEND":
            break
        offset += 12 + length
    width, height, depth, colour = header[:4]
    assert depth == 8
    return width, height, colour, zlib.decompress(compressed)


class DrawTest(unittest.TestCase):
    """A trip up with an emergency stop on the way and a recovery, drawn."""

    def setUp(self):
        self.folder = scratch_folder("draw.")
        limits = ["yynnyynn", "yynnyynn", "nynnyynn", "nnnnyynn", "nnnnyynn", "nnnnyynn", "nnynyynn", "nnyyyynn",
                  "nnyynynn", "nnyynnnn", "nnyynnyn", "nnyynnyy"]
        safety = ["r", "r", "r", "s", "s", "h", "r", "r", "r", "r", "r", "r"]
        motor = ["s", "j", "j", "s", "s", "s", "j", "u", "h", "h", "O", "o"]
        command = ["u"] * 11 + ["N"]
        self.data = timeline_series.series([row(k + 1, 2 * k, safety[k], limits[k], command[k], motor[k])
                                     for k in range(len(limits))])

    def tearDown(self):
        for name in os.listdir(self.folder):
            os.unlink(os.path.join(self.folder, name))
        os.rmdir(self.folder)

    def test_png_is_readable_and_of_the_size_asked(self):
        path = os.path.join(self.folder, "run.png")
        timeline_drawing.draw(self.data, path, "Elevator A", size=(640, 360))
        width, height, colour, raw = read_png(path)
        self.assertEqual((width, height), (640, 360))
        channels = {2: 3, 6: 4}[colour]
        self.assertEqual(len(raw), height * (1 + width * channels), "every scanline is there")

        # Decoded as an image: the basket's line and the emergency shading
        # are drawn, not just an empty frame.
        import matplotlib.image
        pixels = matplotlib.image.imread(path)
        self.assertEqual(pixels.shape[:2], (360, 640))
        colours = {tuple(int(round(c * 255)) for c in p[:3]) for line in pixels for p in line}
        self.assertIn((0xd6, 0x27, 0x28), colours, "the basket's line")
        shaded = {c for c in colours if c[0] > 240 and 200 < c[1] < 235 and abs(c[1] - c[2]) < 6}
        self.assertTrue(shaded, "the emergency stop's pale red shading")

    def test_svg_is_an_svg_document(self):
        path = os.path.join(self.folder, "run.svg")
        timeline_drawing.draw(self.data, path, "Elevator A", size=(800, 400))
        root = ElementTree.parse(path).getroot()
        self.assertEqual(root.tag, "{http://www.w3.org/2000/svg}svg")
        self.assertEqual((root.get("width"), root.get("height")), ("576pt", "288pt"), "800x400 px at 100 dpi")
        with open(path, encoding="utf-8") as f:
            self.assertIn("Elevator A", f.read())


def bar_letters(axes):
    """The texts written inside the bars of axes (tick labels and the like
    are not among its texts)."""
    return [text.get_text() for text in axes.texts]


class LongRunTest(unittest.TestCase):
    """What a long run looks like: letters only where they fit, the colours
    of every bar kept, and a picture whose make-up does not grow with the
    number of rows."""

    def run_rows(self, motors):
        return timeline_series.series([row(k + 1, 2 * k, motor=motor) for k, motor in enumerate(motors)])

    def test_a_letter_is_written_only_where_it_fits_and_every_colour_stays(self):
        # 80 s of 'j', 600 s of 'k' and 'h' taking turns every 2 s, 80 s of
        # 'O': on 800 pixels a 2 s bar is under 2 pixels wide.
        data = self.run_rows("j" * 40 + "kh" * 150 + "O" * 40)
        figure = timeline_drawing.figure_of(data, "Elevator A", size=(800, 400))
        try:
            motor_axes = figure.axes[3]
            self.assertEqual(bar_letters(motor_axes), ["j", "O"])
            figure.canvas.draw()
            renderer = figure.canvas.get_renderer()
            to_pixels = motor_axes.transData.transform
            for text, (first, last) in zip(motor_axes.texts, [(0, 80), (680, 762)]):
                box = text.get_window_extent(renderer)
                left = to_pixels((timeline_num(at(first)), 0))[0]
                right = to_pixels((timeline_num(at(last)), 0))[0]
                self.assertLessEqual(left, box.x0, text.get_text())
                self.assertLessEqual(box.x1, right, text.get_text())

            # The crowded part still shows both colours, down and open.
            import numpy
            pixels = numpy.asarray(figure.canvas.buffer_rgba())
            box = motor_axes.get_window_extent()
            middle_row = pixels[int(figure.bbox.height - (box.y0 + box.y1) / 2)]
            crowded = middle_row[int(to_pixels((timeline_num(at(100)), 0))[0]):
                                 int(to_pixels((timeline_num(at(660)), 0))[0])]
            seen = {"#%02x%02x%02x" % tuple(p[:3]) for p in crowded}
            self.assertIn(timeline_drawing.GROUP_COLOURS["down"], seen)
            self.assertIn(timeline_drawing.GROUP_COLOURS["open"], seen)
        finally:
            import matplotlib.pyplot
            matplotlib.pyplot.close(figure)

    def test_the_picture_is_made_of_as_many_parts_for_many_rows_as_for_few(self):
        # A letter change and an emergency stop every few rows: the worst
        # case for bars and shading.
        def parts(count):
            motors = "juUkdDhoOtcCs"
            data = timeline_series.series([row(k + 1, 2 * k, safety="s" if k % 7 == 3 else "r",
                                        limit=["yynnyynn", "nynnyynn", "nnnnyynn", "nnyyyynn", "nnyynnyy"][k % 5],
                                        command="udoc"[k % 4], motor=motors[k % 13]) for k in range(count)])
            figure = timeline_drawing.figure_of(data, "Elevator A", size=(800, 400))
            try:
                return [len(axes.get_children()) for axes in figure.axes]
            finally:
                import matplotlib.pyplot
                matplotlib.pyplot.close(figure)
        # One shape per colour and band: ten times the rows may bring a
        # colour that the shorter run never showed, nothing more.
        few, many = parts(1000), parts(10000)
        self.assertLessEqual(sum(many), sum(few) + len(timeline_drawing.GROUP_COLOURS), (few, many))

    def test_a_line_keeps_what_each_pixel_column_shows(self):
        import numpy
        x = numpy.arange(1000, dtype=float)
        y = numpy.sin(x * 0.7) * numpy.arange(1000) % 5
        y[400:460] = numpy.nan
        kept_x, kept_y = timeline_drawing.envelope(x, y, 10)
        self.assertLess(len(kept_x), 60)
        self.assertEqual((kept_x[0], kept_x[-1]), (0, 999))
        for column in range(10):
            inside = (x >= column * 100) & (x < (column + 1) * 100)
            kept = (kept_x >= column * 100) & (kept_x < (column + 1) * 100)
            self.assertEqual(numpy.nanmin(kept_y[kept]), numpy.nanmin(y[inside]), column)
            self.assertEqual(numpy.nanmax(kept_y[kept]), numpy.nanmax(y[inside]), column)
        # The gap still begins and ends where it did.
        self.assertTrue(numpy.isnan(kept_y[kept_x == 400]).all() and numpy.isnan(kept_y[kept_x == 459]).all())
        self.assertFalse(numpy.isnan(kept_y[kept_x == 399]).any() or numpy.isnan(kept_y[kept_x == 460]).any())


def timeline_num(moment):
    import matplotlib.dates
    return matplotlib.dates.date2num(moment)


class LiteralNameTest(unittest.TestCase):

    def test_a_name_is_drawn_as_written(self):
        data = timeline_series.series([row(1, 0), row(2, 2)])
        folder = scratch_folder("names.")
        path = os.path.join(folder, "run.svg")
        try:
            for name in ["cost $5 and $6", "$\\frac$", "a_b^c {x} $"]:
                with self.subTest(name):
                    timeline_drawing.draw(data, path, "Elevator " + name, size=(800, 400))
                    with open(path, encoding="utf-8") as f:
                        texts = re.findall(r"<text[^>]*>([^<]*)</text>", f.read())
                    self.assertIn("Elevator " + name, [unescape(text) for text in texts])
        finally:
            if os.path.exists(path):
                os.unlink(path)
            os.rmdir(folder)


def unescape(text):
    import html
    return html.unescape(text)


class RefusalTest(unittest.TestCase):
    """Arguments that would crash the command, hang it, or draw for ever:
    each refused with a message and status 2, before any database is asked
    (the settings point at a port where none answers)."""

    def setUp(self):
        self.folder = scratch_folder("refusals.")
        self.conf = os.path.join(self.folder, "elevator.conf")
        with open(self.conf, "w") as f:
            f.write("db_host = 127.0.0.1\ndb_port = 9\n")
        self.fifo = os.path.join(self.folder, "fifo.conf")
        os.mkfifo(self.fifo)
        self.long_conf = os.path.join(self.folder, "long.conf")
        with open(self.long_conf, "w") as f:
            f.write("# padding\n" * 7000)

    def tearDown(self):
        for name in os.listdir(self.folder):
            os.unlink(os.path.join(self.folder, name))
        os.rmdir(self.folder)

    def run_command(self, *arguments):
        return subprocess.run([sys.executable, SCRIPT, *arguments], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=30, check=False)

    def test_refusals(self):
        picture = os.path.join(self.folder, "run.png")
        cases = [
            (["--minutes", "nan"], "minutes is a number above 0"),
            (["--minutes", "inf"], "minutes is a number above 0"),
            (["--minutes", "1e20"], "minutes is a number above 0"),
            (["--minutes", "0"], "minutes is a number above 0"),
            (["-o", os.path.join(self.folder, "missing", "run.png")], "folder does not exist"),
            (["--conf", "/dev/zero"], "not a plain file"),
            (["--conf", self.fifo], "not a plain file"),
            (["--conf", self.long_conf], "longer than 65536 bytes"),
            (["--size", "20000x20000"], "at most 16 million pixels"),
            (["--trace", os.path.join(self.folder, "missing.json")], "No such file or directory"),
        ]
        for arguments, message in cases:
            with self.subTest(" ".join(arguments)):
                if "--conf" not in arguments:
                    arguments = ["--conf", self.conf] + arguments
                if "-o" not in arguments:
                    arguments = arguments + ["-o", picture]
                result = self.run_command(*arguments)
                self.assertEqual(result.returncode, 2, result.stderr.decode())
                self.assertIn(message, result.stderr.decode())
                self.assertFalse(os.path.exists(picture))
        # The same settings with sound arguments do get as far as the
        # database, so the refusals above are the arguments' own.
        result = self.run_command("--conf", self.conf, "--minutes", "5", "-o", picture)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.decode().startswith("timeline: cannot reach the database"), result.stderr)


class NoDatabaseTest(unittest.TestCase):
    """A database that does not answer (nothing listens on port 9): the
    message says which one and how to start it, and a trace is drawn
    without it."""

    def setUp(self):
        self.folder = scratch_folder("nodatabase.")
        self.picture = os.path.join(self.folder, "run.png")
        self.scripts = os.path.dirname(os.path.abspath(SCRIPT))

    def tearDown(self):
        shutil.rmtree(self.folder)

    def settings(self, text):
        path = os.path.join(self.folder, "elevator.conf")
        with open(path, "w") as f:
            f.write(text)
        return path

    def run_command(self, *arguments):
        return subprocess.run([sys.executable, SCRIPT, *arguments], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60, check=False)

    def test_the_message_says_how_to_start_the_database(self):
        services = os.path.join(self.folder, "run dir", "services")
        cluster = os.path.join(self.folder, "run", "cluster")
        # name, settings, the lines after "cannot reach the database"
        cases = [
            ("a server of its own",
             "db_host = 127.0.0.1\ndb_port = 9\n",
             ["timeline: the database server that {conf} names (db_host, db_port: 127.0.0.1:9) does not answer: "
              "start it, or name another with --conf FILE"]),
            # As scripts/run-elevator.sh copies it into the working folder.
            ("the private server of scripts/services.sh",
             "# The private servers of %s (written by scripts/services.sh).\ndb_host = 127.0.0.1\ndb_port = 9\n"
             "db_password = 0a1b\nmail_port = 2525\nkernel_clock = wall\n" % services,
             ["timeline: {conf} is the settings file of the private database server in %s, which "
              "scripts/run-elevator.sh stops when the elevator ends; start it, draw, and stop it again:" % services,
              "timeline:   EV_DB_PORT=9 {scripts}/services.sh db-start '%s' && {again}; {scripts}/services.sh db-stop "
              "'%s'" % (services, services)]),
            ("the private cluster of scripts/cluster.sh",
             "# The private Galera cluster of %s (written by scripts/cluster.sh).\n"
             "db_host = 127.0.0.1:9,127.0.0.1:13,127.0.0.1:17\nmail_port = 3500\n" % cluster,
             ["timeline: {conf} is the settings file of the private cluster in %s, which scripts/run-elevator.sh "
              "stops when the elevator ends; start it, draw, and stop it again:" % cluster,
              "timeline:   EV_CLUSTER_PORT=9 EV_MAIL_PORT=3500 {scripts}/cluster.sh start %s && {again}; "
              "{scripts}/cluster.sh stop %s" % (cluster, cluster)]),
        ]
        for folder in (services, cluster):
            os.makedirs(folder)
        # A folder that is gone is named no more: its start would make an
        # empty server.
        gone = os.path.join(self.folder, "gone")
        cases.append(("the private server of a folder since removed",
                      "# The private servers of %s (written by scripts/services.sh).\ndb_port = 9\n" % gone,
                      cases[0][2]))
        for name, text, lines in cases:
            with self.subTest(name):
                conf = self.settings(text)
                arguments = ["--conf", conf, "--elevator", "lobby west", "-o", self.picture]
                result = self.run_command(*arguments)
                self.assertEqual(result.returncode, 1)
                again = " ".join([SCRIPT] + arguments[:3] + ["'lobby west'"] + arguments[4:])
                err = result.stderr.decode().splitlines()
                self.assertTrue(err[0].startswith("timeline: cannot reach the database: "), err)
                self.assertEqual(err[1:], [line.format(conf=conf, scripts=self.scripts, again=again)
                                           for line in lines])
                self.assertFalse(os.path.exists(self.picture))

    def test_a_trace_is_drawn_without_the_database(self):
        trace = os.path.join(self.folder, "trace.json")
        with open(trace, "w") as f:
            f.write('[{"name": "process_labels", "ph": "M", "pid": 1, "tid": 0, '
                    '"args": {"labels": "started 2026-03-14 09:05:06.500"}},\n'
                    '{"name": "thread_name", "ph": "M", "pid": 1, "tid": 42, "args": {"name": "controller"}},\n'
                    '{"name": "controller", "ph": "X", "pid": 1, "tid": 42, "ts": 2000000, "dur": 300, '
                    '"args": {"call": "run", "late_us": 40, "wall_us": 2000000, "wall_dur_us": 300}},\n'
                    '{"name": "controller", "ph": "X", "pid": 1, "tid": 42, "ts": 2100000, "dur": 300, '
                    '"args": {"call": "run", "late_us": 40, "wall_us": 2100000, "wall_dur_us": 300}}\n]')
        conf = self.settings("db_host = 127.0.0.1\ndb_port = 9\n")
        result = self.run_command("--conf", conf, "--trace", trace, "-o", self.picture)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(result.stdout.decode(), "%s: the task lanes of %s drawn, without rows (the database could "
                         "not be reached)\n" % (self.picture, trace))
        err = result.stderr.decode().splitlines()
        self.assertTrue(err[0].startswith("timeline: cannot reach the database: "), err)
        self.assertIn("127.0.0.1:9", err[1])
        width, height, _, _ = read_png(self.picture)
        self.assertEqual((width, height), timeline_drawing.DEFAULT_SIZE)


if __name__ == "__main__":
    unittest.main()
