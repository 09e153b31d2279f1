"""The exercise "The logger while its database is away": its settings block,
the database server frozen (SIGSTOP, as the steps do with kill -STOP) and
let go again, keys typed meanwhile, and what the page tells the learner to
look for: keys taken at once, the diagnostics lines, and every snapshot
stored in its place.

Usage: EV_E2E_SERVICES=DIR python3 test_logger_outage.py PATH_TO_elevator
"""

import datetime
import os
import re

import exercise
import harness
from screens import shows_picture

PAGE = "06-logger-outage.md"
TIMEOUT = 120.0
KEY_LIMIT = 0.3     # the input task looks every 100 ms; a busy machine adds to it


class LoggerOutageExercise(exercise.ExerciseRun):
    page = PAGE

    def diagnostics(self, name):
        try:
            with open(os.path.join(self.work, name)) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def key_taken(self, t, key, **expected):
        t.send(key)
        typed = self.recorder.now()
        self.wait_signals(t, TIMEOUT, **expected)
        took = self.recorder.cursor_seconds() - typed
        self.assertLess(took, KEY_LIMIT, "the key %r took %.2f s to reach the signal files" % (key, took))

    def test_the_steps(self):
        settings = self.use_block(0)
        diag = settings["diagnostics"]
        t = self.new_terminal()
        t.run_program(self.program, self.work)
        t.wait_for(shows_picture(9, 0), TIMEOUT)
        self.wait_rows(t, 2, "two rows of normal running")

        # Frozen just after a row went in, so no statement is half read.
        self.wait_rows(t, 1, "a fresh row")
        rows_before = self.services.row_count()
        database = self.services.database_pid()
        self.addCleanup(harness.continue_process, database)
        harness.stop_process(database)
        t.wait_until(lambda: "the database has not yet answered the step before it; 1 kept" in self.diagnostics(diag),
                     TIMEOUT, "the first snapshot kept")
        self.key_taken(t, "s", Safety="s", Motor="s")
        t.wait_until(lambda: "the database did not answer within 5 s; it is left alone for 30 s" in
                     self.diagnostics(diag), TIMEOUT, "the statement's time-out")
        self.key_taken(t, "r", Safety="h", PermitCommand="c")

        harness.continue_process(database)
        stored = re.compile(r"stored the (\d+) snapshots kept while the database was away")
        found = t.wait_until(lambda: stored.search(self.diagnostics(diag)), TIMEOUT, "the kept snapshots stored")
        self.assertGreaterEqual(int(found.group(1)), 3)
        self.assertIn("the database is left alone for 30 s after it stopped answering", self.diagnostics(diag))
        self.quit(t, TIMEOUT)

        rows = self.services.query("select lg_ymd, lg_hms, lg_safety, lg_seq from s_log order by id")
        self.assertGreaterEqual(len(rows), rows_before + int(found.group(1)))
        # In the order of id, a row every two seconds (one to three in
        # whole-second stamps): none missing, none twice, none out of place.
        times = [datetime.datetime.strptime("%08d%06d" % (int(ymd), int(hms)), "%Y%m%d%H%M%S")
                 for ymd, hms, _, _ in rows]
        steps = [(later - earlier).total_seconds() for earlier, later in zip(times, times[1:])]
        self.assertTrue(all(1 <= step <= 3 for step in steps), "lg_hms not every two seconds: %s" % rows)
        self.assertEqual(rows[0][3], "NULL", "a row stored at once carries no number")
        numbers = [int(seq) for _, _, _, seq in rows if seq != "NULL"]
        self.assertGreaterEqual(len(numbers), int(found.group(1)))
        self.assertEqual(numbers, list(range(numbers[0], numbers[0] + len(numbers))), "lg_seq has a gap")
        self.assertRegex("".join(safety for _, _, safety, _ in rows), r"^r+s+h+$")


if __name__ == "__main__":
    exercise.main()
