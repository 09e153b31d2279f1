"""Reading a trace file of the elevator program, and the checks that every
trace of it must pass, for the trace tests and the end-to-end run of the
real program."""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from timeline_trace import parse_events  # noqa: E402

# Kernel time on the clock that counts passes moves 1/15,000,000 s a pass.
PASS_US = 1e6 / 15e6
# ts, dur and the times in args are written with three decimals.
PRINTED_US = 0.0005

CALL_ARGS = {"call", "pass", "runs", "wall_us", "wall_dur_us", "late_us", "read", "wrote", "took", "said"}


def load(path):
    """The events of a complete trace file (it must parse as a whole)."""
    with open(path, encoding="utf-8") as f:
        events = json.load(f)
    if not isinstance(events, list):
        raise AssertionError("a trace is a JSON array, not %s" % type(events).__name__)
    return events


# The events of a file still being written: the array format lets the
# closing bracket (and a last separator) be missing.
load_unfinished = parse_events


def lane_names(events):
    return {e["tid"]: e["args"]["name"] for e in events if e.get("ph") == "M" and e["name"] == "thread_name"}


def calls(events, tid=None, call=None):
    """The complete events (task calls), in the order of the file."""
    return [e for e in events if e.get("ph") == "X" and (tid is None or e["tid"] == tid) and
            (call is None or e["args"]["call"] == call)]


def by_start(events):
    return sorted(events, key=lambda e: (e["ts"], -e["dur"]))


def letters_written(events, file_name):
    """The texts written to one signal file, in the order the calls made them
    (calls sorted by start; within a call, in its order)."""
    texts = []
    for event in by_start(calls(events)):
        for access in event["args"]["wrote"]:
            name, _, text = access.partition("=")
            if name == file_name:
                texts.append(text)
    return texts


def check_common(test, events):
    """What holds for every trace: one lane name per task that has events,
    the same args keys for every call, and the runs of one lane never
    overlapping (a call made inside another on the same lane, such as a
    task's Destroy from its own Run, lies within it)."""
    names = lane_names(events)
    for event in calls(events):
        test.assertIn(event["tid"], names, "a lane without a name: %r" % event)
        test.assertEqual(set(event["args"]), CALL_ARGS, event)
        test.assertEqual(event["pid"], 1)
        test.assertGreaterEqual(event["dur"], 0.0, event)
    for event in events:
        if event.get("ph") == "i" and event["name"] == "key":
            test.assertEqual(set(event["args"]), {"key"}, event)
    for tid in names:
        open_until = []   # the ends of the calls around the current one
        for event in by_start(calls(events, tid)):
            while open_until and open_until[-1] <= event["ts"] + PRINTED_US:
                open_until.pop()
            end = event["ts"] + event["dur"]
            if open_until:
                test.assertLessEqual(end, open_until[-1] + PRINTED_US,
                                     "lane %s: %r overlaps the call before it without lying inside it" %
                                     (names[tid], event))
            open_until.append(end)


def plant_gaps(events, plant_tid=44):
    runs = by_start(calls(events, plant_tid, "run"))
    return [(b["ts"] - a["ts"], b) for a, b in zip(runs, runs[1:])]
