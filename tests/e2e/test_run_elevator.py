"""scripts/run-elevator.sh and scripts/services.sh as a user meets them, in a
real terminal with a real MariaDB server and mail catcher: Ctrl-C while the
database server is still starting, a second start in the same checkout, a
program that refuses to start, a stale pid file naming somebody else's mail
catcher, the terminal given back after the program is killed or crashes,
the program's own terminal mode back after Ctrl-Z and `fg` in bash, and the
closing hint's command (with the run's trace when it wrote one) run as given.

Each run happens in a checkout of its own made in the scratch folder: the
real scripts and schema (linked), the program under test in the place of the
release build, and a `cmake` on PATH that does nothing (the program is built
already). The servers take free ports of their own, below the ephemeral
range (where a client of a stopped server could connect to itself) and
apart from the fixed ports of the other tests.

Usage: python3 test_run_elevator.py /path/to/elevator
"""

import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import harness
from services import free_port
from terminal import DEFAULT_TIMEOUT

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def pids_with(*words):
    """Processes whose command line holds every word exactly."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                command = f.read().split(b"\0")
        except OSError:
            continue
        if all(word.encode() in command for word in words):
            found.append(int(entry))
    return found


def pids_of_program(path, cwd):
    """Processes that run the program file at path in the folder cwd: the
    same program may run in the tests beside this one, elsewhere."""
    real = os.path.realpath(path)
    folder = os.path.realpath(cwd)
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink("/proc/%s/exe" % entry) == real and os.readlink("/proc/%s/cwd" % entry) == folder:
                    found.append(int(entry))
            except OSError:
                pass
    return found


def read_png_size(path):
    """(width, height) from a PNG file's header."""
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def terminal_modes(tty):
    """The settings of the terminal device tty, as stty -a words."""
    return subprocess.run(["stty", "-a", "-F", tty], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          check=False).stdout.decode().replace(";", " ").split()


def end_processes(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class RunElevatorTest(harness.ScratchTestCase):

    @classmethod
    def setUpClass(cls):
        base = os.environ.get("EV_E2E_SCRATCH") or None
        if base:
            os.makedirs(base, exist_ok=True)
        cls.checkout = tempfile.mkdtemp(prefix="checkout.", dir=base)
        for name in ("scripts", "db"):
            os.symlink(os.path.join(SOURCE, name), os.path.join(cls.checkout, name))
        os.makedirs(os.path.join(cls.checkout, "build", "linux-release"))
        os.symlink(cls.program, os.path.join(cls.checkout, "build", "linux-release", "elevator"))
        tools = os.path.join(cls.checkout, "tools")
        os.makedirs(tools)
        with open(os.path.join(tools, "cmake"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(tools, "cmake"), 0o755)
        cls.services = os.path.join(cls.checkout, "run", "services")
        cls.env = {"PATH": tools + ":" + os.environ["PATH"],
                   "EV_DB_PORT": str(free_port())}
        cls.env["EV_MAIL_PORT"] = str(free_port())

    @classmethod
    def tearDownClass(cls):
        end_processes(cls.servers())
        shutil.rmtree(cls.checkout, ignore_errors=True)

    @classmethod
    def servers(cls):
        return pids_with("--datadir=%s/db" % cls.services) + pids_with("aiosmtpd", cls.services + "/mail")

    def tearDown(self):
        super().tearDown()
        # A failed test must not leave servers running for the next.
        end_processes(self.servers())

    # Runs the script as the terminal's program and writes its exit status
    # (128 + the signal when a signal ended it) to the terminal's status
    # file, where exit_status reads it (the wrapper takes the place of the
    # shell that would write it). The wrapper ignores Ctrl-C itself, so it
    # outlives the script to tell the status; the script gets the key as
    # from any shell.
    WRAPPER = ("import os, signal, subprocess, sys\n"
               "signal.signal(signal.SIGINT, signal.SIG_IGN)\n"
               "code = subprocess.call(sys.argv[2:], preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))\n"
               "open(sys.argv[1] + '.tmp', 'w').write(str(code if code >= 0 else 128 - code))\n"
               "os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n")

    def start(self, then=None):
        """Starts the script in a new terminal; `then`, a shell command, runs
        in that terminal after the script (its status stays the script's)."""
        terminal = self.new_terminal(env=self.env, width=120)
        command = "scripts/run-elevator.sh"
        if then is not None:
            command = "bash -c %s" % shlex.quote("scripts/run-elevator.sh; s=$?; %s; exit $s" % then)
        terminal.start("exec /usr/bin/python3 -c %s %s %s"
                       % (shlex.quote(self.WRAPPER), shlex.quote(terminal.status_file), command), self.checkout)
        return terminal

    def wait_ended(self, terminal, timeout=DEFAULT_TIMEOUT):
        status = terminal.exit_status(timeout)
        deadline = time.monotonic() + 30
        while self.servers() and time.monotonic() < deadline:
            time.sleep(0.1)
        return status

    def test_ctrl_c_while_the_database_server_starts_stops_both_servers(self):
        socket_path = os.path.join(self.services, "db.sock")
        # The server starts and, a second or so later, makes its socket: the
        # Ctrl-C must fall in between. Should a busy machine let the socket
        # come before the key, that start is ended too and tried again.
        for attempt in range(3):
            terminal = self.start()
            terminal.wait_until(lambda: pids_with("--datadir=%s/db" % self.services) or os.path.exists(socket_path),
                                120, "the database server's start")
            caught_starting = not os.path.exists(socket_path)
            terminal.send_key("C-c")
            caught_starting = caught_starting and not os.path.exists(socket_path)
            status = self.wait_ended(terminal)
            if caught_starting:
                break
        self.assertTrue(caught_starting, "the socket came before the key in every attempt")
        self.assertEqual(status, 130, terminal.capture())
        self.assertEqual(self.servers(), [], "servers left running:\n" + terminal.capture())

    def test_a_second_start_is_refused_and_leaves_the_first_alone(self):
        first = self.start()
        first.wait_for(lambda screen: "Hello VUR" in screen, 120, "the first run's program")
        first_servers = sorted(self.servers())
        self.assertEqual(len(first_servers), 2, first.capture())

        second = self.start()
        self.assertEqual(second.exit_status(), 1)
        self.assertIn("run-elevator.sh: the elevator already runs from this checkout", second.capture())
        self.assertEqual(sorted(self.servers()), first_servers, "the first run's servers stay")
        self.assertIn("Hello", first.capture(), "the first run goes on")

        first.send_key("C-c")
        self.assertEqual(self.wait_ended(first), 130)
        self.assertEqual(self.servers(), [])

    def test_a_program_that_refuses_to_start_is_not_offered_a_drawing(self):
        work = os.path.join(self.checkout, "run", "work")
        os.makedirs(work, exist_ok=True)
        settings = os.path.join(work, "elevator.conf")
        with open(settings, "w") as f:
            f.write("this is no setting\n")
        os.chmod(settings, 0o600)
        try:
            terminal = self.start()
            self.assertEqual(self.wait_ended(terminal), 1)
            screen = terminal.capture()
            self.assertIn("It stopped before the elevator ran (its message is above): no rows were stored", screen)
            self.assertNotIn("To draw this run", screen)
            self.assertEqual(self.servers(), [])
        finally:
            os.unlink(settings)

    def stored_rows(self):
        """The rows of the private server's log table; None while it does
        not answer."""
        result = subprocess.run(["mariadb", "--no-defaults", "--socket=%s/db.sock" % self.services, "-uroot", "-N",
                                 "-B", "ev001", "-e", "select count(*) from s_log"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, timeout=60, check=False)
        return int(result.stdout) if result.returncode == 0 else None

    def run_to_the_hint(self):
        """A run of the script that stores rows and ends with q: the command
        its closing hint gives, as one line."""
        terminal = self.start()
        tty = terminal.tmux("display-message", "-p", "-t", "ev", "#{pane_tty}").strip()
        terminal.wait_until(lambda: "-icanon" in terminal_modes(tty), 300, "the elevator's own mode")
        terminal.wait_until(lambda: self.stored_rows() is not None, 60, "the database")
        seen = self.stored_rows()
        terminal.wait_until(lambda: self.stored_rows() > seen, 60, "a row of this run")
        terminal.send("q")
        self.assertEqual(self.wait_ended(terminal), 0, terminal.capture())
        # Joined as the line it is, however wide the terminal.
        screen = terminal.tmux("capture-pane", "-p", "-J", "-S", "-", "-t", "ev").splitlines()
        hints = [k for k, line in enumerate(screen) if line.startswith("To draw this run as a picture")]
        self.assertEqual(len(hints), 1, "\n".join(screen))
        command = next(line for line in screen[hints[0] + 1:] if line.startswith("  "))
        return screen[hints[0]], command.strip()

    def draw_as_given(self, command):
        """Runs the hint's command in a shell of a user who has none of the
        test's variables; its output."""
        picture = os.path.join(self.checkout, "run", "timeline.png")
        if os.path.exists(picture):
            os.unlink(picture)
        given = subprocess.run(["bash", "-c", command], env={"PATH": os.environ["PATH"]}, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=300, check=False)
        self.assertEqual(given.returncode, 0, given.stdout.decode())
        self.assertTrue(os.path.exists(picture), given.stdout.decode())
        self.assertEqual(self.servers(), [], "the database is stopped again")
        return given.stdout.decode()

    def test_the_closing_hint_draws_the_run_and_its_trace_when_one_was_written(self):
        work = os.path.join(self.checkout, "run", "work")
        picture = os.path.join(self.checkout, "run", "timeline.png")
        # Without a trace: the run's time range.
        headline, command = self.run_to_the_hint()
        self.assertIn(" --from ", command)
        self.assertNotIn("--trace", command)
        output = self.draw_as_given(command)
        self.assertRegex(output, r"%s: \d+ rows of the unnamed elevator drawn\n" % re.escape(picture))

        # The settings that first run left, with a trace (and no
        # demonstration, to be quick): the hint names it, without a range.
        with open(os.path.join(work, "elevator.conf"), "a") as f:
            f.write("trace = trace.json   # every task call\ndemo = off\n")
        try:
            headline, command = self.run_to_the_hint()
            self.assertIn("with its task lanes from the trace", headline)
            trace = os.path.join(work, "trace.json")
            self.assertIn(" --trace %s " % trace, command)
            self.assertNotIn("--from", command)
            output = self.draw_as_given(command)
            self.assertRegex(output, r"%s: \d+ rows of the unnamed elevator and the task lanes of %s drawn\n"
                             % (re.escape(picture), re.escape(trace)))
            self.assertEqual(read_png_size(picture), (1600, 1000))
        finally:
            with open(os.path.join(work, "elevator.conf")) as f:
                kept = [line for line in f if not line.startswith(("trace", "demo"))]
            with open(os.path.join(work, "elevator.conf"), "w") as f:
                f.writelines(kept)

    def test_the_terminal_is_given_back_however_the_program_ends(self):
        for name in ("SIGKILL", "SIGSEGV"):
            with self.subTest(signal=name):
                after = os.path.join(self.scratch, "modes-after-" + name)
                terminal = self.start(then="stty -a > %s" % shlex.quote(after))
                tty = terminal.tmux("display-message", "-p", "-t", "ev", "#{pane_tty}").strip()
                # The elevator's input task has the terminal out of line mode.
                terminal.wait_until(lambda: "-icanon" in terminal_modes(tty), 300, "the elevator's own mode")
                programs = pids_of_program(self.program, os.path.join(self.checkout, "run", "work"))
                self.assertEqual(len(programs), 1, terminal.capture())
                os.kill(programs[0], getattr(signal, name))
                self.wait_ended(terminal)
                self.assertIn("elevator ended with status", terminal.capture())
                with open(after) as f:
                    modes = f.read().replace(";", " ").split()
                self.assertIn("icanon", modes)
                self.assertIn("echo", modes)
                self.assertEqual(self.servers(), [])

    def test_after_ctrl_z_and_fg_a_long_paste_then_s_still_stops(self):
        terminal = self.new_terminal(env=dict(self.env, PS1="shell> "), width=120)
        terminal.start("bash --norc --noprofile -i", self.checkout)
        terminal.wait_for(lambda screen: "shell> " in screen, 60, "bash's prompt")
        tty = terminal.tmux("display-message", "-p", "-t", "ev", "#{pane_tty}").strip()
        terminal.send("scripts/run-elevator.sh")
        terminal.send_key("Enter")
        terminal.wait_until(lambda: "-icanon" in terminal_modes(tty), 300, "the elevator's own mode")
        terminal.send_key("C-z")
        terminal.wait_for(lambda screen: "Stopped" in screen, 60, "bash's word of the stopped job")
        terminal.send("fg")
        terminal.send_key("Enter")
        # bash gives the job the terminal in line mode: the program takes it
        # out of line mode again.
        terminal.wait_until(lambda: "-icanon" in terminal_modes(tty), 60, "the elevator's own mode after fg")
        safety = os.path.join(self.checkout, "run", "work", "Safety.txt")
        with open(safety, "w") as f:
            f.write("r")
        terminal.send("x" * 5000 + "s")
        terminal.wait_until(lambda: open(safety).read() == "s", 120, "'s' in Safety.txt after the paste")
        terminal.send("q")
        terminal.wait_for(lambda screen: "elevator ended with status 0" in screen, 120, "the program's end")
        terminal.send("exit")
        terminal.send_key("Enter")
        self.wait_ended(terminal)
        self.assertEqual(self.servers(), [])

    def test_a_stale_mail_pid_of_another_catcher_is_not_taken_for_ours(self):
        other = os.path.join(self.scratch, "other")
        os.makedirs(os.path.join(other, "new"))
        os.makedirs(os.path.join(other, "cur"))
        os.makedirs(os.path.join(other, "tmp"))
        foreign = subprocess.Popen(
            ["/usr/bin/python3", "-m", "aiosmtpd", "-n", "-l", "127.0.0.1:%d" % free_port(),
             "-c", "aiosmtpd.handlers.Mailbox", other], stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            os.makedirs(self.services, exist_ok=True)
            with open(os.path.join(self.services, "mail.pid"), "w") as f:
                f.write("%d\n" % foreign.pid)
            environment = dict(os.environ, **self.env)
            script = os.path.join(self.checkout, "scripts", "services.sh")
            started = subprocess.run(["bash", script, "mail-start", self.services], env=environment,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60, check=False)
            self.assertEqual(started.returncode, 0, started.stdout.decode())
            ours = pids_with("aiosmtpd", self.services + "/mail")
            self.assertEqual(len(ours), 1, "our own catcher was started")
            with socket.create_connection(("127.0.0.1", int(self.env["EV_MAIL_PORT"])), timeout=10) as peer:
                self.assertTrue(peer.recv(100).startswith(b"220"))

            stopped = subprocess.run(["bash", script, "mail-stop", self.services], env=environment,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60, check=False)
            self.assertEqual(stopped.returncode, 0, stopped.stdout.decode())
            self.assertEqual(pids_with("aiosmtpd", self.services + "/mail"), [])
            self.assertIsNone(foreign.poll(), "the other catcher still runs")
        finally:
            foreign.kill()
            foreign.wait()

    def test_one_server_started_again_keeps_the_ports_of_its_folder(self):
        # Started with the ports given, then one server at a time stopped and
        # started again without them, as the hints of timeline.py say: each
        # comes back on its own port, and the settings name both as before.
        script = os.path.join(self.checkout, "scripts", "services.sh")
        settings = os.path.join(self.services, "elevator.conf")

        def services(action, env):
            result = subprocess.run(["bash", script, action, self.services], env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120, check=False)
            self.assertEqual(result.returncode, 0, "%s: %s" % (action, result.stdout.decode()))

        def ports_named():
            with open(settings) as f:
                rows = dict(row.split("=", 1) for row in f.read().splitlines() if "=" in row and row[0] != "#")
            return {key.strip(): rows[key].strip() for key in rows if key.strip() in ("db_port", "mail_port")}

        given = {"db_port": self.env["EV_DB_PORT"], "mail_port": self.env["EV_MAIL_PORT"]}
        bare = {key: value for key, value in os.environ.items() if key not in ("EV_DB_PORT", "EV_MAIL_PORT")}
        services("start", dict(bare, **self.env))
        try:
            for action in ("db-stop", "db-start", "mail-stop", "mail-start"):
                services(action, bare)
                self.assertEqual(ports_named(), given, "after %s" % action)
            for port in (int(given["db_port"]), int(given["mail_port"])):
                socket.create_connection(("127.0.0.1", port), timeout=10).close()
        finally:
            services("stop", bare)


if __name__ == "__main__":
    harness.main()
