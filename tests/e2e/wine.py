"""A Windows console program under Wine in a terminal: the environment,
the tests' prefix, paths as Windows sees them and cmd's prompt."""

import os
import re
import tempfile

from screens import lines
from terminal import DEFAULT_TIMEOUT, Terminal

# Under Wine every screen clear starts a `cls` of its own, which makes the
# race (a clear per runner move) take minutes of wall time.
WINE_TIMEOUT = 600.0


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
