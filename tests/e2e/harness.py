"""The bases of the end-to-end tests and their runner.

Each test gets a scratch folder (the program's working folder plus a folder
for the harness's own files) and terminals that are always torn down
(terminal.py, wine.py); the elevator's tests also get the private servers
(services.py) and a recorder of the signal files (recorder.py). main() runs
a test file's tests against the program named on its command line, with a
watchdog that ends the run, tmux servers first, when it overruns its budget.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

from recorder import SignalRecorder
from services import Services
from terminal import DEFAULT_TIMEOUT, Terminal, _live_lock, _live_terminals
from wine import WineTerminal, wine_prefix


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
