"""The Linux program's database logger and alert mail, end to end: the real
program in a terminal, a private MariaDB server and a mail catcher.

Usage: EV_E2E_SERVICES=DIR python3 test_logger_linux.py PATH_TO_elevator
DIR is the folder of a running `scripts/services.sh start DIR`.
"""

import datetime
import os

import harness
from screens import CLOSED, alone, shows_picture
from services import free_port

TIMEOUT = 240.0
HELLO_EV = "Hello EV        "


class LoggerTest(harness.ElevatorTestCase):

    def setUp(self):
        super().setUp()
        self.mails_before = set(self.services.mails())
        # A body of the test's own, CR LF lines as mail wants them; the
        # program adds no header of its own.
        self.token = os.path.basename(self.scratch)
        body = ["From: pi", "To: pi@127.0.0.1", "Subject: emergency stop " + self.token, "",
                "Emergency stop ordered during normal running."]
        self.write_file("EV_Mail.txt", "".join(line + "\r\n" for line in body))

    def new_mails(self):
        return sorted(set(self.services.mails()) - self.mails_before)

    def test_rows_every_two_seconds_and_one_mail_per_emergency(self):
        t = self.new_terminal(record_stream=True)
        day_before = int(datetime.date.today().strftime("%Y%m%d"))
        t.run_program(self.program, self.work)
        t.wait_for(shows_picture(9, CLOSED), TIMEOUT)

        # The first snapshot is stored 1 ms after the logger starts: the
        # files as the controller's start left them, columns in order.
        t.wait_until(lambda: self.services.row_count() >= 1, TIMEOUT, "the first log row")
        first = self.services.log_rows()[0]
        self.assertEqual(first[2:], ("r", "yynnyynn", "N", "c", "N", "s"))
        ymd, hms = int(first[0]), int(first[1])
        self.assertIn(ymd, {day_before, int(datetime.date.today().strftime("%Y%m%d"))})
        self.assertTrue(0 <= hms <= 235959 and hms % 100 < 60 and hms // 100 % 100 < 60, hms)

        # The door opens one sensor step per plant step (2 s of kernel
        # time); a snapshot every 2 s stores each step's state once, and
        # none is skipped.
        before_open = self.services.row_count()
        t.send("o")
        self.wait_signals(t, TIMEOUT, Limit="yynnnnyy", PermitCommand="c")
        self.wait_rows(t, 1, "a row of the open door", TIMEOUT)
        limits = [row[3] for row in self.services.log_rows()[before_open:]]
        for state in ("yynnnynn", "yynnnnnn", "yynnnnyn"):
            self.assertIn(limits.count(state), (1, 2), "door state %s in the rows %s" % (state, limits))
        self.assertEqual(limits[-1], "yynnnnyy")
        self.assertEqual(self.new_mails(), [], "a mail without an emergency")

        # Ten seconds after it opened the door closes by itself. The
        # emergency and the recovery below come after that, with the door
        # closed: with the door open, the recovery would let the door's
        # time-out start a close of its own, which takes the next key's
        # place.
        self.wait_signals(t, TIMEOUT, Limit="yynnyynn", Command="N", PermitCommand="c")

        # EMERGENCY during normal running: one mail, shown on the console
        # as the dialogue goes on.
        emergency_rows = self.services.row_count()
        t.send("s")
        self.wait_signals(t, TIMEOUT, Safety="s")
        t.wait_until(lambda: self.new_mails(), TIMEOUT, "the alert mail")
        # The dialogue stands until the next picture: the output stream
        # keeps it however briefly.
        t.wait_in_stream(lambda s: "HELO " in s and "QUIT" in s, TIMEOUT, what="the SMTP dialogue on the console")
        # Three more snapshots with 's' stored: the emergency lasts, but
        # there is no second mail.
        self.wait_rows(t, 3, "three rows during the emergency", TIMEOUT)
        self.assertEqual(len(self.new_mails()), 1, "one emergency, one mail")
        mail = self.services.read_mail(self.new_mails()[0])
        self.assertIn(b"Subject: emergency stop " + self.token.encode(), mail)
        self.assertIn(b"Emergency stop ordered during normal running.", mail)
        safeties = [row[2] for row in self.services.log_rows()[emergency_rows:]]
        self.assertEqual(safeties[-3:], ["s", "s", "s"])

        # RECOVERY and a trip up (a drive step, wherever the door stands):
        # the drive acknowledges with 'r', and a new emergency is a new mail.
        t.send("r")
        self.wait_signals(t, TIMEOUT, Safety="h", Command="N", PermitCommand="c")
        t.send("u")
        self.wait_signals(t, TIMEOUT, Command="u")
        self.wait_signals(t, TIMEOUT, Safety="r", Command="u")
        self.wait_rows(t, 2, "rows of normal running", TIMEOUT)
        self.assertEqual(len(self.new_mails()), 1, "a mail without a new emergency")
        t.send("s")
        t.wait_until(lambda: len(self.new_mails()) >= 2, TIMEOUT, "the second alert mail")

        # QUIT: the step that reads 'q' still stores its row.
        self.wait_rows(t, 2, "rows after the second emergency", TIMEOUT)
        t.send("q")
        t.wait_for(alone("NEXT            "), TIMEOUT)
        t.wait_for(alone("END"), TIMEOUT)
        self.assertEqual(t.exit_status(TIMEOUT), 0)
        self.assertEqual(self.services.log_rows()[-1][4], "q")
        self.assertEqual(len(self.new_mails()), 2)

    def test_unreachable_database_ends_the_program_with_status_1(self):
        port = free_port()
        self.write_file("elevator.conf", "db_host = 127.0.0.1\ndb_port = %d\n" % port, mode=0o600)
        t = self.new_terminal()
        t.run_program(self.program, self.work)
        t.wait_for(alone(HELLO_EV), TIMEOUT)
        t.wait_for(lambda s: "Can't connect to server on '127.0.0.1'" in s, TIMEOUT,
                   what="the client library's error text")
        self.assertEqual(t.exit_status(TIMEOUT), 1)
        self.assertNotIn("END", t.current())


if __name__ == "__main__":
    harness.main()
