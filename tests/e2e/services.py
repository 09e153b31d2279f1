"""Servers the tests talk to: the private database server and mail catcher
of scripts/services.sh, a peer that never answers, and a free port."""

import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import ports  # noqa: E402


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on, held for this run
    so that no test beside it is given it (tests/support/ports.py)."""
    return ports.reserve()


class SilentPeer:
    """A TCP listener on 127.0.0.1 that accepts every connection and never
    says or answers anything: a server that has hung. It keeps what the
    clients send and the connections open until closed."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.accepted = []      # (seconds of time.monotonic(), connection)
        self._lock = threading.Lock()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            with self._lock:
                self.accepted.append((time.monotonic(), connection))

    def connections(self):
        with self._lock:
            return len(self.accepted)

    def close(self):
        # A shutdown wakes the accepting thread; a close alone would not.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        self._thread.join(timeout=5)
        with self._lock:
            for _, connection in self.accepted:
                connection.close()


class Services:
    """The folder of scripts/services.sh: a MariaDB server reached as root on
    its socket, a mail catcher's Maildir, and the program's settings."""

    def __init__(self, folder):
        self.folder = folder
        self.socket = os.path.join(folder, "db.sock")
        self.mailbox_new = os.path.join(folder, "mail", "new")
        self.settings = os.path.join(folder, "elevator.conf")

    @classmethod
    def from_environment(cls):
        folder = os.environ.get("EV_E2E_SERVICES")
        if not folder:
            raise RuntimeError("EV_E2E_SERVICES must name the folder of a running "
                               "`scripts/services.sh start DIR`")
        return cls(folder)

    def query(self, sql):
        """Rows of a statement as lists of column texts."""
        result = subprocess.run(
            ["mariadb", "--no-defaults", "--socket=" + self.socket, "-uroot", "--batch",
             "--skip-column-names", "--raw", "ev001", "-e", sql],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30, check=False)
        if result.returncode != 0:
            raise RuntimeError("mariadb: %s" % result.stderr.decode(errors="replace"))
        text = result.stdout.decode("latin-1")
        return [row.split("\t") for row in text.split("\n") if row]

    def log_rows(self):
        """Every stored snapshot, oldest first: (ymd, hms, safety, limit,
        command, permitcommand, permitturnopen, motor) as texts."""
        return [tuple(row) for row in self.query(
            "select lg_ymd, lg_hms, lg_safety, lg_limit, lg_command, lg_permitcommand, "
            "lg_permitturnopen, lg_motor from s_log order by id")]

    def row_count(self):
        return int(self.query("select count(*) from s_log")[0][0])

    def empty_log(self):
        self.query("delete from s_log")

    def mails(self):
        try:
            return sorted(os.listdir(self.mailbox_new))
        except FileNotFoundError:
            return []

    def read_mail(self, name):
        with open(os.path.join(self.mailbox_new, name), "rb") as f:
            return f.read()

    def install_settings(self, work, **changes):
        """An owner-only copy of the servers' settings (they hold the
        database password) in the program's working folder; each keyword
        gives a setting its value instead (a line of its own when the
        servers' file has none)."""
        target = os.path.join(work, "elevator.conf")
        with open(self.settings) as f:
            rows = f.read().splitlines()
        for key, value in changes.items():
            line = "%s = %s" % (key, value)
            places = [n for n, row in enumerate(rows) if row.split("=", 1)[0].strip() == key]
            for n in places:
                rows[n] = line
            if not places:
                rows.append(line)
        with open(target, "w") as f:
            f.write("\n".join(rows) + "\n")
        os.chmod(target, 0o600)
        return target

    def setting(self, key):
        """A setting's value in the servers' settings file, or None."""
        with open(self.settings) as f:
            for row in f:
                name, _, value = row.partition("=")
                if name.strip() == key:
                    return value.split("#", 1)[0].strip() if key != "db_password" else value.strip()
        return None

    def database_pid(self):
        """The pid of the database server, known by its data folder as
        scripts/services.sh knows it."""
        word = ("--datadir=%s" % os.path.join(os.path.abspath(self.folder), "db")).encode()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    if word in f.read().split(b"\0"):
                        return int(entry)
            except OSError:
                continue
        raise RuntimeError("no database server runs with %s" % word.decode())

    def unread_by_database(self):
        """Whether bytes a client sent lie unread at the database server's
        end of a TCP connection (a statement that a stopped server has not
        read), from the kernel's table of TCP sockets."""
        port = int(self.setting("db_port"))
        with open("/proc/net/tcp") as f:
            next(f)
            for row in f:
                fields = row.split()
                local, state, queues = fields[1], fields[3], fields[4]
                if int(local.split(":")[1], 16) == port and state == "01" and int(queues.split(":")[1], 16) > 0:
                    return True
        return False
