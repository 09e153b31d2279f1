"""The logger's servers failing while the elevator runs, end to end: the real
program in a terminal, the private MariaDB server and mail catcher, and peers
of the test's own that accept a connection and then say nothing (a hung
server). Whatever the logger waits for, the elevator must not: keys are
taken at once and the plant steps every two seconds.

The runs are on the wall clock (`kernel_clock = wall`, as
scripts/run-elevator.sh sets it), so that kernel time is wall time and "at
once" and "every two seconds" can be measured from outside: a key's letter
in its signal file, and the plant's rewrites of Limit.txt (or, while the
plant stands in an emergency stop, of Command.txt), timed by the signal
files' recorder. The limits allow for a busy machine, far below the seconds
a step that waits on a silent server holds everything up.

Usage: EV_E2E_SERVICES=DIR python3 test_outages_linux.py PATH_TO_elevator
(DIR as for test_elevator_linux.py.)
"""

import datetime
import os

import harness
from screens import CLOSED, shows_picture
from services import SilentPeer

TIMEOUT = 240.0
FIRST = 9               # the basket's top row at the 1st floor
PLANT_STEP = 2.0
# The longest a plant step may come after the one before: its two seconds,
# and a second for a busy machine.
PLANT_GAP_LIMIT = PLANT_STEP + 1.0
# From a key typed to its letter in a signal file: the input task looks
# every 100 ms. The emergency stop, which must not wait, gets the strict
# limit; the other keys a looser one.
STOP_KEY_LIMIT = 0.3
KEY_LIMIT = 1.0
# How long a key's effect is waited for before the test gives up on it.
KEY_TIMEOUT = 30.0


def row_time(row):
    return datetime.datetime.strptime("%08d%06d" % (int(row[0]), int(row[1])), "%Y%m%d%H%M%S")


class OutageTestCase(harness.ElevatorTestCase):

    def setUp(self):
        super().setUp()
        self.mails_before = set(self.services.mails())
        self.token = os.path.basename(self.scratch)
        self.write_file("EV_Mail.txt", "Subject: emergency stop %s\r\n\r\nStopped.\r\n" % self.token)

    def use_settings(self, **changes):
        self.services.install_settings(self.work, kernel_clock="wall", demo="off", **changes)

    def new_mails(self):
        return sorted(set(self.services.mails()) - self.mails_before)

    def key_taken(self, t, key, limit, **expected):
        """Types key and waits for its effect in the signal files; it must
        come within limit seconds of the typing."""
        t.send(key)
        typed = self.recorder.now()
        self.wait_signals(t, KEY_TIMEOUT, **expected)
        took = self.recorder.cursor_seconds() - typed
        self.assertLess(took, limit, "the key %r took %.2f s to reach the signal files" % (key, took))

    def check_plant_steps(self, start, end, files=("Limit", "Command")):
        """The plant rewrote its file at least every PLANT_GAP_LIMIT seconds
        between two moments of the recorder's clock."""
        times = [start] + self.recorder.rewrites_between(start, end, set(files)) + [end]
        gaps = [later - earlier for earlier, later in zip(times, times[1:])]
        self.assertLessEqual(max(gaps), PLANT_GAP_LIMIT,
                             "the plant stood still for %.2f s; gaps: %s" % (max(gaps), ["%.2f" % g for g in gaps]))

    def check_cadence(self, rows):
        """Rows in the order stored, each snapshot once: two seconds apart
        (one to three in whole-second stamps), none missing, none twice."""
        times = [row_time(row) for row in rows]
        steps = [(later - earlier).total_seconds() for earlier, later in zip(times, times[1:])]
        self.assertTrue(all(1 <= step <= 3 for step in steps),
                        "snapshots not every two seconds (a gap, a repeat or out of order): %s"
                        % [row[1] for row in rows])


class StoppedDatabaseTest(OutageTestCase):

    def setUp(self):
        super().setUp()
        self.use_settings()

    def test_a_stopped_database_holds_up_neither_keys_nor_plant(self):
        t = self.new_terminal()
        t.run_program(self.program, self.work)
        t.wait_for(shows_picture(FIRST, CLOSED), TIMEOUT)
        self.wait_rows(t, 2, "two rows of normal running")

        # A trip up; the database server stops once the basket has left.
        self.key_taken(t, "u", KEY_LIMIT, Command="u")
        self.wait_signals(t, TIMEOUT, Command="u", Limit=lambda limit: limit[:1] == "n")
        # Just after a row went in: no statement of the logger is then under
        # way at the server (one the server had read before it stopped would
        # end in the library's time-out, and the connections after it send
        # nothing until the server greets them).
        self.wait_rows(t, 1, "a row taken while the basket moves")
        database = self.services.database_pid()
        self.addCleanup(harness.continue_process, database)
        harness.stop_process(database)
        stopped = self.recorder.now()
        # The logger's next statement lies unread at the stopped server: the
        # step waits on it now.
        t.wait_until(self.services.unread_by_database, 30, "a statement of the logger at the stopped server")

        # The emergency stop is taken at once, and the plant goes on with
        # its steps (standing still, as stopped).
        self.key_taken(t, "s", STOP_KEY_LIMIT, Safety="s")
        typed = self.recorder.cursor_seconds()
        t.wait_until(lambda: len(self.recorder.rewrites_between(typed, self.recorder.now(), {"Command"})) >= 3,
                     30, "three plant steps after the stop")
        self.check_plant_steps(stopped, self.recorder.now())

        # The server goes on: everything taken meanwhile is stored, in order,
        # once; and the stop is mailed once.
        harness.continue_process(database)
        resumed = datetime.datetime.now()
        t.wait_until(lambda: any(row_time(row) >= resumed + datetime.timedelta(seconds=2)
                                 for row in self.services.log_rows()),
                     TIMEOUT, "a row of a snapshot taken after the server went on")
        self.wait_rows(t, 2, "two more rows")
        rows = self.services.log_rows()
        self.check_cadence(rows)
        safeties = "".join(row[2] for row in rows)
        self.assertRegex(safeties, r"^r+s{4,}$")
        t.wait_until(lambda: self.new_mails(), TIMEOUT, "the alert mail")
        self.assertEqual(len(self.new_mails()), 1, "one stop, one mail")
        self.assertIn(("emergency stop " + self.token).encode(), self.services.read_mail(self.new_mails()[0]))

        t.send("q")
        self.assertEqual(t.exit_status(TIMEOUT), 0)
        self.assertEqual(self.services.log_rows()[-1][4], "q")


class SilentMailServerTest(OutageTestCase):

    def setUp(self):
        super().setUp()
        self.peer = SilentPeer()
        self.addCleanup(self.peer.close)
        self.use_settings(mail_server="127.0.0.1", mail_port=self.peer.port)

    def test_the_elevator_runs_while_the_mail_waits_for_its_server(self):
        t = self.new_terminal()
        t.run_program(self.program, self.work)
        t.wait_for(shows_picture(FIRST, CLOSED), TIMEOUT)
        self.wait_rows(t, 1, "a row of normal running")

        # The stop is mailed: the connection is made, the greeting never
        # comes.
        self.key_taken(t, "s", KEY_LIMIT, Safety="s")
        t.wait_until(lambda: self.peer.connections() >= 1, TIMEOUT, "the mail's connection")

        # Recovery and a trip up at the usual pace meanwhile.
        self.key_taken(t, "r", KEY_LIMIT, Safety="h", Command="N", PermitCommand="c")
        self.key_taken(t, "u", KEY_LIMIT, Command="u")
        trip = self.recorder.cursor_seconds()
        self.wait_signals(t, TIMEOUT, Safety="r", Command="u")
        self.wait_signals(t, TIMEOUT, Limit="nnyynnyy", Command="N", PermitCommand="c")
        self.check_plant_steps(trip, self.recorder.cursor_seconds(), files=("Limit",))
        self.assertFalse(os.path.exists(t.status_file), "the program ended before the trip was done")
        # The mail's own time limit (60 s) would end the program with status
        # 1; the mail tests show that with a shorter limit, so the run ends
        # here rather than wait it out.
        t.kill()


class SilentDatabaseHostsTest(OutageTestCase):

    def setUp(self):
        super().setUp()
        self.peers = [SilentPeer(), SilentPeer()]
        for peer in self.peers:
            self.addCleanup(peer.close)
        hosts = ["127.0.0.1:%d" % peer.port for peer in self.peers]
        hosts.append("127.0.0.1:%s" % self.services.setting("db_port"))
        self.use_settings(db_host=", ".join(hosts))

    def test_the_elevator_runs_while_the_logger_walks_the_list(self):
        t = self.new_terminal()
        t.run_program(self.program, self.work)
        # The controller's first writes: the elevator has started.
        self.wait_signals(t, TIMEOUT, Command="N", PermitCommand="c", PermitTurnOpen="N", Motor="s")
        started = self.recorder.cursor_seconds()

        # OPEN at once, and the door opens a step every two seconds.
        self.key_taken(t, "o", KEY_LIMIT, Command="o")
        self.wait_signals(t, TIMEOUT, Limit="yynnnnyy", Command="N", PermitCommand="c")
        self.check_plant_steps(started, self.recorder.cursor_seconds(), files=("Limit",))

        # The logger found the server behind the silent ones.
        t.wait_until(lambda: self.services.row_count() >= 3, TIMEOUT, "rows from the server at the list's end")
        self.assertTrue(all(peer.connections() >= 1 for peer in self.peers), "a silent host was passed over")
        self.check_cadence(self.services.log_rows())

        t.send("q")
        self.assertEqual(t.exit_status(TIMEOUT), 0)


if __name__ == "__main__":
    harness.main()
