"""Drives the real programs in a real terminal: a private tmux server per test.

Each test gets a scratch folder (the program's working folder plus a folder
for the harness's own files), a tmux server of its own (`-L <unique name>`,
`-f /dev/null`, so no user configuration leaks in), and a recorder thread
that captures the pane every few milliseconds and keeps every distinct
screen it sees. Tests wait for screens by polling with a time-out, never by
fixed sleeps, and read the exit status from a file that the shell command
writes when the program has ended.

The program clears the terminal's scrollback with its screen, so what a
capture shows is what came after the last clear; the recorded screens are
therefore the only history there is, and `wait_for` searches them in order.
A screen that stands for less than the time between two captures is missed,
though; a terminal made with record_stream=True also keeps the pane's raw
output and replays it into the screens between the clears (stream_screens,
wait_in_stream), which misses none.
"""

import codecs
import itertools
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TMUX = shutil.which("tmux") or "/usr/bin/tmux"

# Generous: under the sanitizers the kernel clock may run barely faster than
# the wall clock, and the machine is shared with builds.
DEFAULT_TIMEOUT = 120.0
# Under Wine every screen clear starts a `cls` of its own, which makes the
# race (a clear per runner move) take minutes of wall time.
WINE_TIMEOUT = 600.0
POLL_SECONDS = 0.02

_server_numbers = itertools.count(1)
# Terminals whose tmux server may still run: a server is a daemon of its own
# that outlives this process unless it is killed.
_live_terminals = set()
_live_lock = threading.Lock()


class ScreenTimeout(AssertionError):
    pass


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on (just closed)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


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


def _clean_env(extra=None):
    env = dict(os.environ)
    env.pop("TMUX", None)
    env.pop("TMUX_PANE", None)
    env["SHELL"] = "/bin/sh"
    env["LANG"] = env.get("LANG") or "C.UTF-8"
    if extra:
        env.update(extra)
    return env


class Terminal:
    """One program in one tmux pane of a private tmux server."""

    def __init__(self, scratch, width=100, height=48, env=None, record_stream=False):
        self.scratch = scratch
        self.server = "ev-e2e-%d-%d" % (os.getpid(), next(_server_numbers))
        self.meta = os.path.join(scratch, "harness", self.server)
        os.makedirs(self.meta, exist_ok=True)
        self.status_file = os.path.join(self.meta, "status")
        self.width = width
        self.height = height
        self.env = _clean_env(env)
        self.screens = []          # every distinct screen seen, in order
        self.cursor = 0            # where the next wait_for starts looking
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._recorder = None
        self._started = False
        # record_stream: every byte the pane's program writes also goes to
        # a file, for screens too short-lived for any capture (see
        # stream_screens).
        self.stream_file = os.path.join(self.meta, "stream.raw") if record_stream else None
        self.stream = StreamScreens(width, height) if record_stream else None
        self.stream_cursor = 0
        self._stream_offset = 0

    # -- tmux -------------------------------------------------------------

    def tmux(self, *args, check=True, timeout=20):
        result = subprocess.run(
            [TMUX, "-L", self.server, "-f", "/dev/null", *args],
            env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            timeout=timeout, check=False)
        if check and result.returncode != 0:
            raise RuntimeError("tmux %s failed: %s" % (" ".join(args), result.stderr.decode(errors="replace")))
        return result.stdout.decode("utf-8", errors="replace")

    def start(self, command, cwd):
        """Runs a shell command line in a new pane whose working folder is
        cwd; the command's exit status goes into the status file."""
        status_tmp = self.status_file + ".tmp"
        shell_line = "%s; echo $? > %s; mv %s %s" % (
            command, shlex.quote(status_tmp), shlex.quote(status_tmp), shlex.quote(self.status_file))
        # remain-on-exit is set before the pane exists, so that the last
        # screen of a program that ends at once can still be captured; the
        # pipe of the raw output is opened in the same breath, before the
        # command has written anything.
        pipe = []
        if self.stream_file is not None:
            pipe = [";", "pipe-pane", "-o", "-t", "ev", "cat >> %s" % shlex.quote(self.stream_file)]
        self.tmux("start-server", ";",
                  "set-option", "-g", "remain-on-exit", "on", ";",
                  "set-option", "-g", "history-limit", "5000", ";",
                  "new-session", "-d", "-s", "ev", "-x", str(self.width), "-y", str(self.height),
                  "-c", cwd, shell_line, *pipe)
        self._started = True
        with _live_lock:
            _live_terminals.add(self)
        self._recorder = threading.Thread(target=self._record, daemon=True)
        self._recorder.start()

    def run_program(self, program, cwd):
        """Starts a program without arguments in the working folder cwd."""
        self.start(shlex.quote(program), cwd)

    def capture(self):
        """The pane as text: the whole history, trailing blanks that the
        program wrote kept (-N), trailing empty lines dropped."""
        text = self.tmux("capture-pane", "-p", "-N", "-S", "-", "-t", "ev", check=False)
        return text.rstrip("\n")

    def send(self, keys):
        """Types the characters of keys literally."""
        self.tmux("send-keys", "-t", "ev", "-l", keys)

    def send_key(self, name):
        """Sends one named key (Enter, Escape...)."""
        self.tmux("send-keys", "-t", "ev", name)

    def kill(self):
        self._stop.set()
        if self._recorder is not None:
            self._recorder.join(timeout=5)
        if self._started:
            self.tmux("kill-server", check=False)
            self._started = False
        with _live_lock:
            _live_terminals.discard(self)

    # -- recording and waiting --------------------------------------------

    def _record(self):
        last = None
        while not self._stop.is_set():
            try:
                screen = self.capture()
            except (subprocess.TimeoutExpired, OSError):
                screen = None
            if screen is not None and screen != last:
                with self._lock:
                    self.screens.append(screen)
                last = screen
            self._stop.wait(POLL_SECONDS)

    def snapshot(self):
        with self._lock:
            return list(self.screens)

    def wait_for(self, match, timeout=DEFAULT_TIMEOUT, what=None):
        """Waits until a screen recorded at or after the cursor satisfies
        match (a predicate on the screen's text), moves the cursor to it and
        returns the screen. Screens come in order, so a sequence of waits
        checks the order of the screens as well."""
        deadline = time.monotonic() + timeout
        index = self.cursor
        while True:
            with self._lock:
                pending = self.screens[index:]
            for offset, screen in enumerate(pending):
                if match(screen):
                    self.cursor = index + offset
                    return screen
            index += len(pending)
            if time.monotonic() > deadline:
                raise ScreenTimeout(self._failure_text(
                    "no screen with %s within %.0f s" % (what or match.__doc__ or "the match", timeout)))
            time.sleep(POLL_SECONDS)

    # -- the raw output stream (record_stream=True) ---------------------------

    def stream_screens(self):
        """The screens of the raw output so far, each as it stood just before
        the clear that ended it (the last one as it stands now), as text like
        a capture's. Unlike the captures, these miss no screen however
        briefly it stood."""
        if self.stream is None:
            raise RuntimeError("this terminal does not record its output stream")
        try:
            with open(self.stream_file, "rb") as f:
                f.seek(self._stream_offset)
                data = f.read()
        except FileNotFoundError:
            data = b""
        self._stream_offset += len(data)
        self.stream.feed(data)
        return self.stream.screens()

    def wait_in_stream(self, match, timeout=DEFAULT_TIMEOUT, what=None):
        """wait_for on the screens of the output stream, with a cursor of
        their own: returns the index of the first screen at or after the
        stream cursor that satisfies match, and moves the cursor there."""
        deadline = time.monotonic() + timeout
        while True:
            screens = self.stream_screens()
            for index in range(self.stream_cursor, len(screens)):
                if match(screens[index]):
                    self.stream_cursor = index
                    return index
            if time.monotonic() > deadline:
                shown = screens[-6:]
                raise ScreenTimeout("no screen of the output stream with %s within %.0f s\n"
                                    "last %d of %d:\n%s" % (
                                        what or match.__doc__ or "the match", timeout, len(shown),
                                        len(screens), "\n".join("----- %r" % s for s in shown)))
            time.sleep(POLL_SECONDS * 5)

    def screens_since(self, start):
        with self._lock:
            return list(self.screens[start:])

    def current(self):
        return self.capture()

    def wait_until(self, condition, timeout=DEFAULT_TIMEOUT, what="condition"):
        """Polls any condition (a file's content, a database count...) until
        it returns a true value, which is returned."""
        deadline = time.monotonic() + timeout
        while True:
            value = condition()
            if value:
                return value
            if time.monotonic() > deadline:
                raise ScreenTimeout(self._failure_text("%s not reached within %.0f s" % (what, timeout)))
            time.sleep(POLL_SECONDS * 5)

    def exit_status(self, timeout=DEFAULT_TIMEOUT):
        """The program's exit status, once the shell has written it."""
        def read():
            try:
                with open(self.status_file) as f:
                    text = f.read().strip()
                return text if text != "" else None
            except FileNotFoundError:
                return None
        return int(self.wait_until(read, timeout, "the program's end"))

    def dump(self, path):
        with open(path, "w") as f:
            for number, screen in enumerate(self.snapshot()):
                f.write("----- screen %d -----\n%s\n" % (number, screen))
        if self.stream is not None:
            with open(os.path.join(self.meta, "stream-screens.log"), "w") as f:
                for number, screen in enumerate(self.stream_screens()):
                    f.write("----- stream screen %d -----\n%s\n" % (number, screen))

    def _failure_text(self, headline):
        screens = self.snapshot()
        shown = screens[-6:]
        parts = [headline, "last %d of %d recorded screens:" % (len(shown), len(screens))]
        for number, screen in enumerate(shown, len(screens) - len(shown)):
            parts.append("----- screen %d -----\n%s" % (number, screen))
        return "\n".join(parts)


_EMPTY = "\x00"     # a cell never written, or erased


class StreamScreens:
    """Replays a terminal's raw output on a grid of cells and cuts it into
    screens at the clears: a screen is what stood on the grid just before it
    went blank. Knows what the programs and Wine's console send: text, CR,
    LF, BS, TAB, cursor moves (H f A B C D G d), erasures (K, J) and mode
    changes (ignored). Wine's console repaints in pieces, each ended by
    showing the cursor again (ESC[?25h); a clear is seen once such a piece,
    or the erasure of the display, leaves every cell empty. Cells never
    written read as nothing, so that, as with a capture, a blank written at
    a line's end is kept and an erased one is not."""

    _TOKEN = re.compile(r"\x1b\[([0-?]*)[ -/]*([@-~])"       # control sequence
                        r"|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)"   # operating system command
                        r"|\x1b[^\[\]]"                        # other escape
                        r"|[\x00-\x1a\x1c-\x1f]"
                        r"|[^\x00-\x1f\x1b]+")

    def __init__(self, width, height):
        self.width = width
        self.height = height
        self.grid = [[_EMPTY] * width for _ in range(height)]
        self.row = 0
        self.col = 0
        self._decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
        self._rest = ""
        self._ended = []        # screens ended by a clear
        self._showing = None    # the screen since the last clear, once not blank

    def feed(self, data):
        text = self._rest + self._decoder.decode(data)
        pos = 0
        while pos < len(text):
            m = self._TOKEN.match(text, pos)
            if m is None:
                if len(text) - pos < 64:
                    break       # an escape sequence cut off at the end: wait for the rest
                pos += 1        # an escape this replay does not know: skip it
                continue
            pos = m.end()
            token = m.group(0)
            if m.group(2) is not None:
                self._control(m.group(1), m.group(2))
            elif token[0] >= " ":
                self._write(token)
            elif token == "\r":
                self.col = 0
            elif token == "\n":
                self._line_feed()
            elif token == "\b":
                self.col = max(0, min(self.col, self.width - 1) - 1)
            elif token == "\t":
                self.col = min(self.width - 1, (self.col // 8 + 1) * 8)
        self._rest = text[pos:]

    def screens(self):
        """Every screen ended by a clear, then the one standing now (which
        may still be in the middle of a repaint)."""
        now = self._text()
        return self._ended + ([now] if now.strip(" \n") else [])

    def _text(self):
        rows = ("".join(row).rstrip(_EMPTY).replace(_EMPTY, " ") for row in self.grid)
        return "\n".join(rows).rstrip("\n")

    def _piece_ended(self):
        text = self._text()
        if text.strip(" \n"):
            self._showing = text
        elif self._showing is not None:
            self._ended.append(self._showing)
            self._showing = None

    def _write(self, text):
        for char in text:
            if self.col >= self.width:      # the wrap that was pending
                self.col = 0
                self._line_feed()
            self.grid[self.row][self.col] = char
            self.col += 1

    def _line_feed(self):
        if self.row == self.height - 1:
            del self.grid[0]
            self.grid.append([_EMPTY] * self.width)
        else:
            self.row += 1

    def _erase(self, row, start, end):
        self.grid[row][start:end] = [_EMPTY] * (end - start)

    def _control(self, params, final):
        private = params.startswith("?")
        numbers = [int(p) if p.isdigit() else 0 for p in params.lstrip("?").split(";")]
        n = numbers[0] or 1
        col = min(self.col, self.width - 1)
        if private:
            if final == "h" and numbers == [25]:
                self._piece_ended()
        elif final in "Hf":
            self.row = min(self.height, n) - 1
            self.col = min(self.width, (numbers[1] if len(numbers) > 1 else 0) or 1) - 1
        elif final == "A":
            self.row = max(0, self.row - n)
        elif final == "B":
            self.row = min(self.height - 1, self.row + n)
        elif final == "C":
            self.col = min(self.width - 1, col + n)
        elif final == "D":
            self.col = max(0, col - n)
        elif final == "G":
            self.col = min(self.width, n) - 1
        elif final == "d":
            self.row = min(self.height, n) - 1
        elif final == "K":
            start, end = {0: (col, self.width), 1: (0, col + 1), 2: (0, self.width)}.get(numbers[0], (0, 0))
            self._erase(self.row, start, end)
        elif final == "J" and numbers[0] in (0, 1, 2):
            self._piece_ended()
            if numbers[0] == 0:
                self._erase(self.row, col, self.width)
                rows = range(self.row + 1, self.height)
            elif numbers[0] == 1:
                self._erase(self.row, 0, col + 1)
                rows = range(0, self.row)
            else:
                rows = range(self.height)
            for row in rows:
                self._erase(row, 0, self.width)
            self._piece_ended()


def wine_env(prefix):
    """The environment of a Windows program under Wine: a prefix of the
    tests' own, no debug chatter, no offer to install .NET or Gecko."""
    return {"WINEPREFIX": prefix, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}


def wine_prefix():
    """One prefix for every Wine test (making one costs seconds and hundreds
    of megabytes): EV_E2E_WINEPREFIX, or a folder in the temporary folder."""
    return os.environ.get("EV_E2E_WINEPREFIX") or os.path.join(tempfile.gettempdir(), "ev-e2e-wineprefix")


def windows_path(path):
    """Wine maps the Unix root to drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


_PROMPT = re.compile(r"[A-Z]:\\[^>\n]*>")


def ends_with_prompt(screen):
    """The screen's last line is cmd's prompt, waiting for a command."""
    rows = [row.rstrip() for row in lines(screen)]
    while rows and not rows[-1]:
        rows.pop()
    return bool(rows) and _PROMPT.fullmatch(rows[-1]) is not None


class WineTerminal(Terminal):
    """A Windows console program under Wine. Keys reach the program's console
    only when it is started from `wine cmd` in the terminal (started
    directly, the console stays in line mode), so the program is typed at
    cmd's prompt, and `exit %ERRORLEVEL%` hands its exit status to the
    shell afterwards."""

    def __init__(self, scratch, prefix, **kwargs):
        super().__init__(scratch, env=wine_env(prefix), **kwargs)

    def start_program(self, exe, cwd, timeout=DEFAULT_TIMEOUT):
        self.start("wine cmd", cwd)
        self.wait_for(ends_with_prompt, timeout, what="cmd's prompt")
        self.send(windows_path(exe))
        self.send_key("Enter")

    def finish(self, timeout=DEFAULT_TIMEOUT):
        """After the program has ended: cmd's prompt again, then its exit
        status through cmd's own."""
        self.wait_for(ends_with_prompt, timeout, what="cmd's prompt after the program")
        self.send("exit %ERRORLEVEL%")
        self.send_key("Enter")
        return self.exit_status(timeout)


class KeyFeeder:
    """Types a key over and over from a thread of its own, as a player who
    keeps hammering it, until stopped."""

    def __init__(self, terminal, key, interval=0.01):
        self.terminal = terminal
        self.key = key
        self.interval = interval
        self.count = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            try:
                self.terminal.send(self.key)
                self.count += 1
            except (RuntimeError, subprocess.TimeoutExpired):
                return
            self._stop.wait(self.interval)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(timeout=5)
        return False


# -- screens --------------------------------------------------------------

def lines(screen):
    return screen.split("\n")


def normalized(screen):
    """The screen without trailing blanks on its lines and without trailing
    empty lines: Wine's console does not keep the difference between a
    written blank and an empty cell."""
    return "\n".join(row.rstrip(" ") for row in lines(screen)).rstrip("\n")


def alone(text):
    """A matcher for a screen that shows exactly text (trailing blanks
    included), also once the program has ended and tmux has added its
    dead-pane notice under it."""
    def match(screen):
        rows = [row for row in lines(screen) if not row.startswith("Pane is dead")]
        return "\n".join(rows).rstrip("\n") == text
    match.__doc__ = "%r alone on the screen" % text
    return match


def track_positions(screen):
    """The cells covered by runners 1 to 8 when the screen shows the whole
    race track (eight lines "<blanks><i><blanks>|", 16 characters for a
    runner short of the goal), else None."""
    rows = lines(screen)
    for start in range(len(rows) - 7):
        block = rows[start:start + 8]
        positions = []
        for runner, row in enumerate(block, 1):
            m = re.fullmatch(r"( *)<%d>( *)\|" % runner, row)
            if not m:
                break
            covered = len(m.group(1))
            if len(m.group(2)) != max(0, 13 - covered):
                break
            positions.append(covered)
        if len(positions) == 8:
            return positions
    return None


# -- the elevator's picture -------------------------------------------------

MENU = [
    "UP = 'u', DOWN = 'd', OPEN = 'o', CLOSE = 'c'",
    "EMERGENCY = 's', RECOVERY = 'r'",
    "1st Floor CALL = 'y', 2nd Floor CALL = 'Y'",
    "1st Floor CLOSE = 'h', 2nd Floor CLOSE = 'H'",
    "QUIT = 'q'",
    "COMMAND>",
]
BLANK_ROW = " " * 16
# The basket's figure by the gap between the door leaves.
FIGURE_ROWS = {
    8: "0000        0000",
    6: " 0000      0000 ",
    4: "  0000    0000  ",
    2: "   0000  0000   ",
    0: "    00000000    ",
}
CLOSED = 0
OPEN = 8


def elevator_picture(screen, exact=True):
    """(first basket row counted from 1 at the top, gap) of the elevator
    drawn above the complete menu, (None, None) for a column without a
    basket, or None when the screen shows no whole picture. exact: every
    row must be its 16 characters, trailing blanks included (not so under
    Wine, whose console drops them)."""
    rows = lines(screen)
    for m in range(12, len(rows) - 5):
        if rows[m:m + 5] != MENU[:5] or not rows[m + 5].startswith(MENU[5]):
            continue
        column = rows[m - 12:m]
        if not exact:
            column = [row.rstrip(" ").ljust(16) for row in column]
        if any(row != BLANK_ROW and row not in FIGURE_ROWS.values() for row in column):
            return None
        figure = [number for number, row in enumerate(column) if row != BLANK_ROW]
        if not figure:
            return (None, None)
        first = figure[0]
        if figure != list(range(first, first + 4)) or len(set(column[first:first + 4])) != 1:
            return None
        gap = [g for g, row in FIGURE_ROWS.items() if row == column[first]][0]
        return (first + 1, gap)
    return None


def shows_picture(place, gap, exact=True):
    def match(screen):
        return elevator_picture(screen, exact) == (place, gap)
    match.__doc__ = "the basket at rows %s-%s with the door gap %s" % (place, place + 3, gap)
    return match


# -- the private database server and mail catcher -----------------------------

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


# -- scratch folders and signal files ---------------------------------------

SIGNAL_FILES = ("Safety.txt", "Limit.txt", "Command.txt", "PermitCommand.txt",
                "PermitTurnOpen.txt", "Motor.txt")


class SignalRecorder:
    """Watches the six signal files from a thread of its own and keeps every
    distinct combination it reads, so that a state that lasts only a moment
    of wall time (kernel time runs several times faster than the wall clock
    in a release build) is still seen, and in its order. A file caught
    empty between the truncation and the write of a rewrite is read again."""

    def __init__(self, work, interval=0.01):
        self.work = work
        self.interval = interval
        self.states = []        # (seconds since start, {name: text})
        # (seconds since start, name) for every rewrite seen, also one that
        # wrote the text the file held already (its modification time).
        self.rewrites = []
        self._stamps = {}
        self.cursor = 0
        self._start = time.monotonic()
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def read(self):
        state = {}
        for name in SIGNAL_FILES:
            try:
                with open(os.path.join(self.work, name), encoding="latin-1") as f:
                    state[name[:-4]] = f.read()
            except FileNotFoundError:
                state[name[:-4]] = None
        return state

    def now(self):
        """The recorder's clock: seconds since it started."""
        return time.monotonic() - self._start

    def _look_at_stamps(self):
        seen = time.monotonic() - self._start
        for name in SIGNAL_FILES:
            try:
                stamp = os.stat(os.path.join(self.work, name)).st_mtime_ns
            except FileNotFoundError:
                continue
            if self._stamps.get(name, stamp) != stamp:
                with self._lock:
                    self.rewrites.append((seen, name[:-4]))
            self._stamps[name] = stamp

    def rewrites_between(self, start, end, names=None):
        """When the files (all, or those named) were rewritten between two
        moments of the recorder's clock."""
        with self._lock:
            return [seconds for seconds, name in self.rewrites
                    if start <= seconds <= end and (names is None or name in names)]

    def _run(self):
        last = None
        while not self._stop.is_set():
            self._look_at_stamps()
            state = self.read()
            if "" not in state.values() and state != last:
                with self._lock:
                    self.states.append((time.monotonic() - self._start, state))
                last = state
            self._stop.wait(self.interval)

    def stop(self):
        self._stop.set()
        self._thread.join(timeout=5)

    def mark(self):
        """The index of the next state to be recorded."""
        with self._lock:
            return len(self.states)

    def since(self, index):
        with self._lock:
            return [state for _, state in self.states[index:]]

    @staticmethod
    def matches(state, expected):
        return all(want(state.get(name) or "") if callable(want) else state.get(name) == want
                   for name, want in expected.items())

    def wait(self, expected, timeout, describe_failure):
        """Waits for a state at or after the cursor in which each named file
        holds its text (or passes its test, for a callable); moves the
        cursor there and returns the state."""
        deadline = time.monotonic() + timeout
        index = self.cursor
        while True:
            with self._lock:
                pending = self.states[index:]
            for offset, (_, state) in enumerate(pending):
                if self.matches(state, expected):
                    self.cursor = index + offset
                    return state
            index += len(pending)
            if time.monotonic() > deadline:
                raise ScreenTimeout("%s\nsignal files now: %s" % (
                    describe_failure("signal files %s not reached within %.0f s" % (expected, timeout)),
                    self.read()))
            time.sleep(self.interval)

    def cursor_seconds(self):
        """When the state found by the last wait was recorded."""
        with self._lock:
            return self.states[self.cursor][0]

    def dump(self, path):
        with self._lock, open(path, "w") as f:
            for seconds, state in self.states:
                f.write("%8.3f %s\n" % (seconds, " ".join("%s=%r" % item for item in state.items())))


class ScratchTestCase(unittest.TestCase):
    """A scratch folder per test and a terminal that is always torn down."""

    program = None          # set by main() from the command line
    keep_scratch = False

    def setUp(self):
        base = os.environ.get("EV_E2E_SCRATCH") or None
        if base:
            os.makedirs(base, exist_ok=True)
        self.scratch = tempfile.mkdtemp(prefix="%s." % self.id().split(".")[-1], dir=base)
        self.work = os.path.join(self.scratch, "work")
        os.makedirs(self.work)
        self.terminals = []
        self.recorder = None

    def tearDown(self):
        for terminal in self.terminals:
            terminal.kill()
            terminal.dump(os.path.join(terminal.meta, "screens.log"))
        if self.recorder is not None:
            self.recorder.stop()
            self.recorder.dump(os.path.join(self.scratch, "harness", "signals.log"))
        outcome = getattr(self, "_outcome", None)
        failed = False
        if outcome is not None and hasattr(outcome, "result"):
            result = outcome.result
            failed = any(getattr(test, "test_case", test) is self for test, _ in result.failures + result.errors)
        if failed or self.keep_scratch:
            sys.stderr.write("scratch folder kept: %s\n" % self.scratch)
        else:
            shutil.rmtree(self.scratch, ignore_errors=True)

    def new_terminal(self, **kwargs):
        terminal = Terminal(self.scratch, **kwargs)
        self.terminals.append(terminal)
        return terminal

    def new_wine_terminal(self, **kwargs):
        kwargs.setdefault("width", 160)
        terminal = WineTerminal(self.scratch, wine_prefix(), **kwargs)
        self.terminals.append(terminal)
        return terminal

    # signal files

    def write_file(self, name, text, mode=0o644):
        path = os.path.join(self.work, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def start_plant(self, limit="yynnyynn", safety="r"):
        """The two files that the elevator needs at its start, and a recorder
        of the signal files from then on."""
        self.write_file("Safety.txt", safety)
        self.write_file("Limit.txt", limit)
        os.makedirs(os.path.join(self.scratch, "harness"), exist_ok=True)
        self.recorder = SignalRecorder(self.work)

    def signals(self):
        """The six signal files now, by name without ".txt"."""
        return self.recorder.read()

    def wait_signals(self, terminal, timeout=DEFAULT_TIMEOUT, **expected):
        """Waits for the signal files to hold the given texts together, in a
        state recorded at or after the last one waited for."""
        return self.recorder.wait(expected, timeout, terminal._failure_text)


class ElevatorTestCase(ScratchTestCase):
    """A run of the Linux program's elevator: the private database server
    and mail catcher of EV_E2E_SERVICES (see Services) with an empty log,
    their settings in the working folder, and the plant's start files
    written and recorded. Tests that need more set-up extend setUp and call
    this one first."""

    def setUp(self):
        super().setUp()
        self.services = Services.from_environment()
        self.services.empty_log()
        self.services.install_settings(self.work)
        self.start_plant()

    def wait_rows(self, terminal, count, what, timeout=DEFAULT_TIMEOUT):
        """Waits until count more snapshots than now are stored in the log."""
        target = self.services.row_count() + count
        terminal.wait_until(lambda: self.services.row_count() >= target, timeout, what)


# Processes a test has stopped (SIGSTOP): whatever ends the run lets them go
# on, so that no server is left frozen for the tests after it.
_stopped_pids = set()


def stop_process(pid):
    with _live_lock:
        _stopped_pids.add(pid)
    os.kill(pid, signal.SIGSTOP)


def continue_process(pid):
    try:
        os.kill(pid, signal.SIGCONT)
    except ProcessLookupError:
        pass
    with _live_lock:
        _stopped_pids.discard(pid)


def _kill_live_terminals():
    with _live_lock:
        terminals = list(_live_terminals)
        stopped = list(_stopped_pids)
    for pid in stopped:
        continue_process(pid)
    for terminal in terminals:
        try:
            terminal.dump(os.path.join(terminal.meta, "screens.log"))
            sys.stderr.write("screens kept in %s\n" % terminal.meta)
            terminal.kill()
        except (OSError, RuntimeError, subprocess.TimeoutExpired):
            pass


def _watchdog(budget):
    """Ends the run, tmux servers first, when it overruns its budget: the
    test runner's own time-out would kill this process and leave the
    servers, and the program spinning in them, behind."""
    def expire():
        sys.stderr.write("end-to-end run exceeded its budget of %.0f s; stopping it\n" % budget)
        _kill_live_terminals()
        os._exit(1)
    timer = threading.Timer(budget, expire)
    timer.daemon = True
    timer.start()


def _on_terminate(signum, frame):
    _kill_live_terminals()
    os._exit(128 + signum)


def main(argv=None):
    """unittest's main, with the program's path as the first argument:
    python3 test_x.py /path/to/program [unittest options]."""
    argv = list(sys.argv if argv is None else argv)
    if len(argv) < 2:
        sys.stderr.write("usage: %s PROGRAM [unittest options]\n" % argv[0])
        sys.exit(2)
    ScratchTestCase.program = os.path.abspath(argv.pop(1))
    if not os.path.isfile(ScratchTestCase.program):
        sys.stderr.write("no program at %s (build it first)\n" % ScratchTestCase.program)
        sys.exit(1)
    ScratchTestCase.keep_scratch = os.environ.get("EV_E2E_KEEP") == "1"
    budget = os.environ.get("EV_E2E_BUDGET")
    if budget:
        _watchdog(float(budget))
    signal.signal(signal.SIGTERM, _on_terminate)
    signal.signal(signal.SIGINT, _on_terminate)
    unittest.main(argv=argv, verbosity=2)
