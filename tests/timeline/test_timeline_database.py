"""The timeline command against a real MariaDB server: the private server of
the logger's tests (EV_TIMELINE_SERVICES is the folder of a running
`scripts/services.sh start DIR`). The command is run as a user runs it, with
the servers' elevator.conf, and draws only the elevator and the time range
it is asked for.
"""

import datetime
import json
import os
import subprocess
import sys
import unittest

import MySQLdb

from test_timeline import SCRIPT, read_png, scratch_folder, timeline_settings
from test_timeline_trace import drawn_lanes, short_run


def row(name, when, safety="r", limit="yynnyynn"):
    return (when.year * 10000 + when.month * 100 + when.day, when.hour * 10000 + when.minute * 100 + when.second,
            safety, limit, "N", "c", "N", "s", name)


class TimelineDatabaseTest(unittest.TestCase):

    def setUp(self):
        self.services = os.environ["EV_TIMELINE_SERVICES"]
        self.admin = MySQLdb.connect(unix_socket=os.path.join(self.services, "db.sock"), user="root",
                                     db="ev001", charset="latin1")
        self.admin.autocommit(True)
        self.admin.cursor().execute("truncate table s_log")
        self.folder = scratch_folder("database.")
        self.start = datetime.datetime(2026, 12, 16, 7, 0, 0)

    def tearDown(self):
        self.admin.close()
        for name in os.listdir(self.folder):
            os.unlink(os.path.join(self.folder, name))
        os.rmdir(self.folder)

    def store(self, rows):
        self.admin.cursor().executemany(
            "insert into s_log (lg_ymd, lg_hms, lg_safety, lg_limit, lg_command, lg_permitcommand, "
            "lg_permitturnopen, lg_motor, lg_elevator) values (%s, %s, %s, %s, %s, %s, %s, %s, %s)", rows)

    def at(self, seconds):
        return self.start + datetime.timedelta(seconds=seconds)

    def draw(self, *arguments):
        output = os.path.join(self.folder, "run.png")
        if os.path.exists(output):
            os.unlink(output)
        result = subprocess.run(
            [sys.executable, SCRIPT, "--conf", os.path.join(self.services, "elevator.conf"), "-o", output,
             *arguments], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, check=False)
        return result.returncode, result.stdout.decode(), result.stderr.decode(), output

    def test_draws_only_the_elevator_and_the_range_asked_for(self):
        # Two elevators and an unnamed one, interleaved, one row every two
        # seconds each; the east one stops at 07:00:10.
        rows = []
        for k in range(30):
            rows.append(row("Lift-East", self.at(2 * k), "s" if 5 <= k < 9 else "r"))
            rows.append(row("Lift-West", self.at(2 * k), limit="nnyyyynn"))
            rows.append(row("", self.at(2 * k + 1)))
        self.store(rows)

        status, out, err, picture = self.draw("--elevator", "Lift-East", "--from", "2026-12-16 07:00:10",
                                              "--to", "2026-12-16 07:00:29")
        self.assertEqual(status, 0, err)
        self.assertEqual(out, "%s: 10 rows of elevator Lift-East drawn\n" % picture)
        self.assertEqual(read_png(picture)[:2], (1600, 900))

        status, out, err, picture = self.draw("--elevator", "", "--from", "2026-12-16 07:00:00",
                                              "--to", "2026-12-16 07:00:09", "--size", "800x450")
        self.assertEqual(status, 0, err)
        self.assertEqual(out, "%s: 5 rows of the unnamed elevator drawn\n" % picture)
        self.assertEqual(read_png(picture)[:2], (800, 450))

        status, out, err, picture = self.draw("--elevator", "Lift-North")
        self.assertEqual(status, 1)
        self.assertEqual(err, "timeline: no rows of elevator Lift-North\n")
        self.assertFalse(os.path.exists(picture))

    def test_without_a_range_the_last_minutes_up_to_the_newest_row(self):
        # An old run an hour before, then a run of 20 rows.
        self.store([row("Lift-East", self.at(-3600 + 2 * k)) for k in range(10)] +
                   [row("Lift-East", self.at(2 * k)) for k in range(20)])
        status, out, err, picture = self.draw("--elevator", "Lift-East")
        self.assertEqual(status, 0, err)
        self.assertEqual(out, "%s: 20 rows of elevator Lift-East drawn\n" % picture)
        status, out, err, picture = self.draw("--elevator", "Lift-East", "--minutes", "90")
        self.assertEqual(out, "%s: 30 rows of elevator Lift-East drawn\n" % picture)

    def test_with_a_trace_and_no_range_the_picture_spans_its_run(self):
        # A short run's trace (its elevator tasks from 09:05:26.5 to
        # 09:05:56.5) and its rows every two seconds, four minutes after an
        # earlier run of the same elevator.
        started = datetime.datetime(2026, 3, 14, 9, 5, 6, 500000)
        run = [row("Lift-East", started + datetime.timedelta(seconds=20.5 + 2 * k)) for k in range(15)]
        earlier = [row("Lift-East", started + datetime.timedelta(seconds=-240 + 2 * k)) for k in range(10)]
        self.store(earlier + run)
        trace = os.path.join(self.folder, "trace.json")
        with open(trace, "w", encoding="utf-8") as f:
            f.write("[\n" + ",\n".join(json.dumps(event) for event in short_run()) + "\n]")

        status, out, err, picture = self.draw("--elevator", "Lift-East", "--trace", trace, "-o",
                                              os.path.join(self.folder, "run.svg"))
        picture = os.path.join(self.folder, "run.svg")
        self.assertEqual(status, 0, err)
        self.assertEqual(out, "%s: 15 rows of elevator Lift-East and the task lanes of %s drawn\n" % (picture, trace))
        left, right, ticks = drawn_lanes(picture)
        self.assertEqual(len(ticks), 2 * (300 + 300 + 15))
        self.assertLess(min(ticks) - left, 0.01 * (right - left), (left, right, min(ticks)))
        self.assertLess(right - max(ticks), 0.01 * (right - left), (left, right, max(ticks)))

    def test_a_stopped_private_server_is_named_with_the_command_that_starts_it(self):
        # The fixture's settings are those scripts/services.sh writes; its
        # server is stopped, as scripts/run-elevator.sh leaves it.
        self.store([row("", self.at(2 * k)) for k in range(5)])
        script = os.path.join(os.path.dirname(SCRIPT), "services.sh")
        conf = os.path.join(self.services, "elevator.conf")
        port = timeline_settings.read_settings(conf)["db_port"]
        environment = dict(os.environ, EV_DB_PORT=port)
        stop = subprocess.run(["bash", script, "db-stop", self.services], env=environment, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=60, check=False)
        self.assertEqual(stop.returncode, 0, stop.stdout.decode())
        try:
            status, out, err, picture = self.draw("--elevator", "")
            self.assertEqual(status, 1)
            lines = err.splitlines()
            self.assertTrue(lines[0].startswith("timeline: cannot reach the database: "), err)
            self.assertIn("private database server in %s" % self.services, lines[1])
            command = lines[2][len("timeline:   "):]
            self.assertTrue(command.startswith("EV_DB_PORT=%s %s db-start " % (port, script)), command)
            # The command as given, in a shell of a user without the test's
            # variables: the server starts, the picture is drawn, and the
            # server stops again.
            plain = {name: os.environ[name] for name in ("PATH", "HOME") if name in os.environ}
            given = subprocess.run(["bash", "-c", command], env=plain, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, timeout=120, check=False)
            self.assertEqual(given.returncode, 0, given.stdout.decode())
            self.assertIn("%s: 5 rows of the unnamed elevator drawn\n" % picture, given.stdout.decode())
            self.assertEqual(read_png(picture)[:2], (1600, 900))
            running = subprocess.run(["bash", script, "status", self.services], env=environment,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60, check=False)
            self.assertIn("database: stopped", running.stdout.decode())
        finally:
            subprocess.run(["bash", script, "db-start", self.services], env=environment, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=120, check=False)

    def test_a_bad_argument_is_refused_before_the_database_is_asked(self):
        for arguments, message in [(["--from", "noon"], "not a time"), (["--size", "10x10"], "WIDTHxHEIGHT")]:
            status, _, err, _ = self.draw(*arguments)
            self.assertEqual(status, 2, arguments)
            self.assertIn(message, err)


if __name__ == "__main__":
    unittest.main()
