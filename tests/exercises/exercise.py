"""What the exercises' tests share: the end-to-end harness of tests/e2e and
the trace readers of tests/observe (used where they stand, not copied), and
the settings blocks read from an exercise's own Markdown file, so that a test
runs exactly what the learner is told to write into elevator.conf.

A run starts from the private servers' settings (the logger needs its
database to start at all; that file names the servers only) with the
exercise's block appended below them, as a learner would add it.
"""

import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
for folder in ("e2e", "observe"):
    sys.path.insert(0, os.path.join(SOURCE, "tests", folder))

import harness  # noqa: E402
import trace_checks  # noqa: E402

EXERCISES = os.path.join(SOURCE, "exercises")
CONF_BLOCK = re.compile(r"^```conf\n(.*?)^```", re.MULTILINE | re.DOTALL)


def conf_blocks(page):
    """The ```conf blocks of exercises/PAGE, in their order, as text."""
    with open(os.path.join(EXERCISES, page), encoding="utf-8") as f:
        return CONF_BLOCK.findall(f.read())


def block_settings(block):
    """The block's settings as a dict, comments dropped (no block of the
    exercises holds a secret, whose line would keep its '#')."""
    settings = {}
    for line in block.splitlines():
        line = re.split(r"[ \t]#", line, maxsplit=1)[0].strip()
        if line and not line.startswith("#"):
            key, _, value = line.partition("=")
            settings[key.strip()] = value.strip()
    return settings


class ExerciseRun(harness.ElevatorTestCase):
    """An exercise's run: the servers' settings and one of the exercise's
    settings blocks in the working folder, the plant's start files."""

    page = None     # the exercise's file name in exercises/

    def use_block(self, index=0):
        blocks = conf_blocks(self.page)
        self.assertGreater(len(blocks), index, "%s has no settings block number %d" % (self.page, index + 1))
        block = blocks[index]
        with open(os.path.join(self.work, "elevator.conf"), "a") as f:
            f.write("\n# the exercise's block\n" + block)
        return block_settings(block)

    def trace(self, settings):
        """The trace file the block names, read once the program has ended."""
        events = trace_checks.load(os.path.join(self.work, settings["trace"]))
        trace_checks.check_common(self, events)
        return events

    def quit(self, terminal, timeout):
        terminal.send("q")
        self.assertEqual(terminal.exit_status(timeout), 0)


def writes(events, file_name):
    """(lane, text) of every write of one signal file, in the order made."""
    found = []
    for event in trace_checks.by_start(trace_checks.calls(events)):
        for access in event["args"]["wrote"]:
            name, _, text = access.partition("=")
            if name == file_name:
                found.append((event["tid"], text))
    return found


def main():
    harness.main()
