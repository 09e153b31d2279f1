"""Drives the real programs in a real terminal: a private tmux server per
terminal.

Each terminal has a tmux server of its own (`-L <unique name>`, `-f
/dev/null`, so no user configuration leaks in) with its files in the test's
scratch folder, and a recorder thread that captures the pane every few
milliseconds and keeps every distinct screen it sees. Tests wait for screens
by polling with a time-out, never by fixed sleeps, and read the exit status
from a file that the shell command writes when the program has ended.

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
import subprocess
import threading
import time

TMUX = shutil.which("tmux") or "/usr/bin/tmux"

# Generous: under the sanitizers the kernel clock may run barely faster than
# the wall clock, and the machine is shared with builds.
DEFAULT_TIMEOUT = 120.0
POLL_SECONDS = 0.02
# The longest a pane goes without a capture while its program writes nothing.
IDLE_CAPTURE_SECONDS = 0.5

_server_numbers = itertools.count(1)
# Terminals whose tmux server may still run: a server is a daemon of its own
# that outlives this process unless it is killed.
_live_terminals = set()
_live_lock = threading.Lock()


class ScreenTimeout(AssertionError):
    pass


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
        # Every byte the pane's program writes also goes to a file: the
        # recorder captures the pane when it has grown; with record_stream
        # the file is also replayed into screens too short-lived for any
        # capture (see stream_screens).
        self.stream_file = os.path.join(self.meta, "stream.raw")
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

    def _output_size(self):
        try:
            return os.stat(self.stream_file).st_size
        except FileNotFoundError:
            return 0

    def _record(self):
        """Captures the pane whenever its program has written something
        since the last capture (tmux draws the output before it passes it
        to the pipe), and at least every IDLE_CAPTURE_SECONDS for what
        changes a screen without output (a pane that died). A capture
        starts a tmux client: at 50 a second, for every terminal of tests
        run side by side, that alone would take a good part of a core."""
        last = None
        captured_size = -1
        captured_at = 0.0
        while not self._stop.is_set():
            size = self._output_size()
            if size != captured_size or time.monotonic() - captured_at >= IDLE_CAPTURE_SECONDS:
                captured_size, captured_at = size, time.monotonic()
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
