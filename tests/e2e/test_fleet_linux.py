"""A fleet of elevators logging into one database: many real `elevator`
programs at once, each in a terminal window of its own (one private tmux
server), each with its own working folder, elevator_name and the wall-clock
kernel (so that none spins a core), all logging into one private MariaDB
server and mailing one mail catcher.

Each is given an emergency stop ('s') at a moment of its own. Then: exactly
one mail per elevator, naming it (in the subject of its own EV_Mail.txt, or
in the subject and text of the short mail sent without one); and no row
lost: every insert the server received is a row, no program reports a lost
snapshot, and every elevator has a row for every two seconds it ran, the
last one holding its quit key.

Usage: EV_E2E_SERVICES=DIR python3 test_fleet_linux.py PATH_TO_elevator
(EV_E2E_FLEET: how many elevators, default 20.)
"""

import email
import email.policy
import os
import shlex
import time

import harness
from services import Services
from terminal import Terminal, _live_lock, _live_terminals

TIMEOUT = 150.0
FLEET = int(os.environ.get("EV_E2E_FLEET") or 20)
# Between two elevators' emergency stops.
STOP_SPACING = 0.4


class Fleet(Terminal):
    """The programs of the fleet, one tmux window each, in one private tmux
    server: a harness terminal (torn down, and killed by the run's watchdog,
    like any other) with a window per program instead of one pane."""

    def __init__(self, scratch):
        super().__init__(scratch, width=80, height=30)
        self.windows = []

    def start_window(self, name, program, cwd):
        """Runs program in cwd in a new window; its exit status goes into
        the file status.NAME."""
        status = os.path.join(self.meta, "status." + name)
        line = "%s; echo $? > %s.tmp; mv %s.tmp %s" % (shlex.quote(program), shlex.quote(status),
                                                    shlex.quote(status), shlex.quote(status))
        if not self._started:
            self.tmux("start-server", ";", "set-option", "-g", "remain-on-exit", "on", ";",
                      "new-session", "-d", "-s", "ev", "-n", name, "-x", str(self.width), "-y", str(self.height),
                      "-c", cwd, line)
            self._started = True
            with _live_lock:
                _live_terminals.add(self)
        else:
            self.tmux("new-window", "-d", "-t", "ev:", "-n", name, "-c", cwd, line)
        self.windows.append(name)

    def send_to(self, name, keys):
        self.tmux("send-keys", "-t", "ev:" + name, "-l", keys)

    def status(self, name):
        try:
            with open(os.path.join(self.meta, "status." + name)) as f:
                return int(f.read().strip())
        except (FileNotFoundError, ValueError):
            return None

    def windows_text(self):
        return "\n".join("----- %s -----\n%s" % (name, self.tmux(
            "capture-pane", "-p", "-S", "-", "-t", "ev:" + name, check=False).rstrip("\n"))
            for name in self.windows)

    def dump(self, path):
        with open(path, "w") as f:
            f.write(self.windows_text() + "\n")

    def _failure_text(self, headline):
        return "%s\nthe windows now:\n%s" % (headline, self.windows_text())


def seconds_of(hms):
    return hms // 10000 * 3600 + hms // 100 % 100 * 60 + hms % 100


class FleetTest(harness.ScratchTestCase):

    def setUp(self):
        super().setUp()
        self.services = Services.from_environment()
        self.services.empty_log()
        self.mails_before = set(self.services.mails())
        with open(self.services.settings) as f:
            server_settings = f.read()
        self.names = ["fleet-%02d" % number for number in range(FLEET)]
        self.folders = {}
        for number, name in enumerate(self.names):
            folder = os.path.join(self.scratch, name)
            os.makedirs(folder)
            settings = os.path.join(folder, "elevator.conf")
            with open(settings, "w") as f:
                f.write(server_settings + "elevator_name = %s\nkernel_clock = wall\ndiagnostics = diagnostics.txt\n"
                        % name)
            os.chmod(settings, 0o600)
            for file, text in (("Safety.txt", "r"), ("Limit.txt", "yynnyynn")):
                with open(os.path.join(folder, file), "w") as f:
                    f.write(text)
            if number % 2 == 0:
                # A body of its own: the program puts the name into its
                # subject. The others get the program's short text.
                with open(os.path.join(folder, "EV_Mail.txt"), "w", newline="") as f:
                    f.write("From: pi\r\nSubject: emergency stop\r\n\r\nStopped.\r\n")
            self.folders[name] = folder

    def rows_by_elevator(self):
        """Every elevator's rows, oldest first: (hms, safety, command)."""
        rows = {}
        for name, hms, safety, command in self.services.query(
                "select lg_elevator, lg_hms, lg_safety, lg_command from s_log order by id"):
            rows.setdefault(name, []).append((int(hms), safety, command))
        return rows

    def inserts(self):
        return int(self.services.query("show global status like 'Com_insert'")[0][1])

    def new_mails(self):
        return sorted(set(self.services.mails()) - self.mails_before)

    def test_one_mail_per_elevator_and_no_row_lost(self):
        inserts_before = self.inserts()
        fleet = Fleet(self.scratch)
        self.terminals.append(fleet)
        for name in self.names:
            fleet.start_window(name, self.program, self.folders[name])

        # Every logger runs: two rows of normal running each.
        fleet.wait_until(lambda: all(len(rows) >= 2 for rows in self.rows_by_elevator().values())
                         and len(self.rows_by_elevator()) == FLEET, TIMEOUT, "two rows of every elevator")

        # An emergency stop for each, one after the other.
        for name in self.names:
            fleet.send_to(name, "s")
            time.sleep(STOP_SPACING)
        fleet.wait_until(lambda: len(self.new_mails()) >= FLEET, TIMEOUT, "a mail of every elevator")
        # Three more rows of each with 's': the stop lasts, no second mail.
        fleet.wait_until(lambda: all(sum(1 for row in rows if row[1] == "s") >= 3
                                     for rows in self.rows_by_elevator().values()),
                         TIMEOUT, "three 's' rows of every elevator")
        mails = [email.message_from_bytes(self.services.read_mail(name), policy=email.policy.compat32)
                 for name in self.new_mails()]
        self.assertEqual(len(mails), FLEET, "one mail per emergency stop")
        by_elevator = {}
        for mail in mails:
            subject = mail["Subject"]
            named = [name for name in self.names if name in subject]
            self.assertEqual(len(named), 1, "the subject names one elevator: %r" % subject)
            by_elevator.setdefault(named[0], []).append(mail)
        self.assertEqual(sorted(by_elevator), self.names, "every elevator mailed once")
        for number, name in enumerate(self.names):
            (mail,) = by_elevator[name]
            text = mail.get_payload()
            if number % 2 == 0:
                self.assertEqual(mail["Subject"], "[%s] emergency stop" % name)
                self.assertEqual(text.strip(), "Stopped.")
            else:
                self.assertIn("elevator %s was ordered" % name, text)

        # Quit, all at once.
        for name in self.names:
            fleet.send_to(name, "q")
        fleet.wait_until(lambda: all(fleet.status(name) is not None for name in self.names), TIMEOUT,
                         "the end of every program")
        self.assertEqual({name: fleet.status(name) for name in self.names}, {name: 0 for name in self.names})
        self.assertEqual(len(self.new_mails()), FLEET, "no mail after the first of each")

        # No row lost. Every insert the server took is stored...
        rows = self.rows_by_elevator()
        self.assertEqual(sorted(rows), self.names)
        self.assertEqual(self.inserts() - inserts_before, sum(len(r) for r in rows.values()))
        for name in self.names:
            # ... no program lost a snapshot on its way to the server ...
            try:
                with open(os.path.join(self.folders[name], "diagnostics.txt"), encoding="latin-1") as f:
                    lost = [line for line in f if "snapshot kept" in line or "dropped" in line
                            or "never stored" in line]
            except FileNotFoundError:
                lost = []
            self.assertEqual(lost, [], name)
            # ... and each ran its logger every two seconds to the end: 'r'
            # rows, then 's' rows, the last step with the quit key, and a row
            # for every two seconds of the run. On the wall clock the steps
            # keep their beat, so n rows span 2(n - 1) seconds (one more
            # when the stamps' whole seconds round apart); a row lost
            # anywhere makes it 2n.
            own = rows[name]
            safeties = "".join(row[1] for row in own)
            self.assertRegex(safeties, r"^r{2,}s{3,}$", name)
            self.assertEqual(own[-1][2], "q", name)
            span = (seconds_of(own[-1][0]) - seconds_of(own[0][0])) % 86400
            self.assertLessEqual(span, 2 * (len(own) - 1) + 1, "%s: %d rows in %d s" % (name, len(own), span))


if __name__ == "__main__":
    harness.main()
