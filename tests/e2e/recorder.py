"""The recorder of the six signal files in the program's working folder."""

import os
import threading
import time

from terminal import ScreenTimeout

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
