"""Reading a trace file of the elevator program, and the checks that every
trace of it must pass, for the trace tests and the end-to-end run of the
real program; and the scripted journey (trace_journey) that the trace tests
run."""

import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from timeline_trace import parse_events  # noqa: E402

# Kernel time on the clock that counts passes moves 1/15,000,000 s a pass.
PASS_US = 1e6 / 15e6
# ts, dur and late_us are written with three decimals (µs), due and start
# with nine (seconds), wall_us and wall_dur_us with one.
PRINTED_US = 0.0005

CALL_ARGS = {"call", "pass", "runs", "depth", "due", "start", "wall_us", "wall_dur_us", "late_us", "read", "wrote",
             "took", "said", "shown"}

ELEVATOR_LANES = {41: "input", 42: "controller", 43: "pulse output", 44: "plant"}
# The motor letters of a trip, one per sensor step as the drives give them:
# up: start off the landing, slow in the 1st-floor zone, fast between the
# zones, slow in the 2nd-floor zone, stop at the landing; the door opens the
# same way (start, slow near closed, fast, slow near open, stop) and closes
# (start, slow, fast, slow, stop).
TRIP_UP = ["j", "u", "U", "u", "s"]
DOOR_OPENS = ["h", "o", "O", "o", "s"]
DOOR_CLOSES = ["t", "c", "C", "c", "s"]


# The keys of each kind of event the program writes; an event cut short, or
# one of a kind the format does not have, matches none.
EVENT_KEYS = {
    "M": {"name", "ph", "pid", "tid", "args"},
    "X": {"name", "cat", "ph", "pid", "tid", "ts", "dur", "args"},
    "i": {"name", "ph", "s", "pid", "tid", "ts", "args"},
}
# The instant events on lane 0 that say something of the recording itself.
NOTICES = ("tracing stopped: ", "trace events dropped: ")


def check_whole(events, complete=True):
    """Every event whole: an object of a kind the program writes, with every
    key of that kind, a call with all its args, a notice with a known name;
    and the calls as the kernel made them, one at a time (check_one_at_a_time;
    `complete` False for a file still being written or cut short)."""
    if not isinstance(events, list):
        raise AssertionError("a trace is a JSON array, not %s" % type(events).__name__)
    for event in events:
        if not isinstance(event, dict) or set(event) != EVENT_KEYS.get(event.get("ph")):
            raise AssertionError("not a whole event: %r" % (event,))
        if event["ph"] == "X" and set(event["args"]) != CALL_ARGS:
            raise AssertionError("a call without all its args: %r" % (event,))
        if event["ph"] == "i" and event["name"] != "key" and not event["name"].startswith(NOTICES):
            raise AssertionError("an instant event of no known kind: %r" % (event,))
    check_one_at_a_time(events, complete)
    return events


def check_one_at_a_time(events, complete=True):
    """The kernel runs one call at a time, and the time axis shows it: the
    calls of its loop (depth 0), sorted by ts, each start at or after the end
    of the one before, whatever their lanes; a call made inside another lies
    inside the call around it (depth one more). A call ends in the file
    before the one around it: in a file not yet complete, the call around the
    last ones may still be coming, which it can no longer once a later call
    of the loop is in the file."""
    loop_calls = sorted((e for e in events if e.get("ph") == "X" and e["args"]["depth"] == 0),
                        key=lambda e: e["ts"])
    for before, after in zip(loop_calls, loop_calls[1:]):
        if after["ts"] + PRINTED_US < before["ts"] + before["dur"]:
            raise AssertionError("two calls overlap on the time axis:\n  %r\n  %r" % (before, after))
    inner_calls = [e for e in events if e.get("ph") == "X" and e["args"]["depth"] > 0]
    if not complete:
        latest = max((e["ts"] for e in loop_calls), default=-1.0)
        inner_calls = [e for e in inner_calls if e["ts"] + e["dur"] < latest]
    if any(e.get("ph") == "i" and e["name"].startswith("trace events dropped: ") for e in events):
        # Events dropped while the disk stalled: the call around may be among them.
        inner_calls = []
    for inner in inner_calls:
        around = [e for e in events if e.get("ph") == "X" and e["args"]["depth"] == inner["args"]["depth"] - 1 and
                  e["ts"] <= inner["ts"] + PRINTED_US and
                  inner["ts"] + inner["dur"] <= e["ts"] + e["dur"] + 2 * PRINTED_US]
        if not around:
            raise AssertionError("a call made inside another lies inside none: %r" % (inner,))


def load(path):
    """The events of a complete trace file (it must parse as a whole, and
    every event in it be whole)."""
    with open(path, encoding="utf-8") as f:
        return check_whole(json.load(f))


def load_unfinished(text):
    """The events of a file still being written, or one that a full disk
    ended: the array format lets the closing bracket (and a last separator)
    be missing, but every event there must be whole."""
    return check_whole(parse_events(text), complete=False)


def load_while_written(text):
    """The events of a file read while the program's writer may be in the
    middle of a write: the reader sees a prefix of what that write puts in,
    so a last line may still be coming. Every line before it (the writer
    puts each event on a line of its own) must be a whole event."""
    cut = text.rfind("\n")
    return load_unfinished(text[:cut + 1] if cut >= 0 else "[")


def check_trace_file(path):
    """What holds for every trace file the tests make: it parses, as a whole
    or (the disk allowing no closing bracket) up to its last event, and no
    event in it is cut."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    try:
        return check_whole(json.loads(text))
    except json.JSONDecodeError:
        if text.rstrip().endswith("]"):
            raise
        return load_unfinished(text)


def notices(events, prefix):
    """The notices on lane 0 whose name begins with prefix."""
    return [e for e in events if e.get("ph") == "i" and e["name"].startswith(prefix)]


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
    task's Destroy from its own Run, lies within it), also on the kernel
    clock; the lateness as start minus due."""
    names = lane_names(events)
    for event in calls(events):
        test.assertIn(event["tid"], names, "a lane without a name: %r" % event)
        test.assertEqual(set(event["args"]), CALL_ARGS, event)
        test.assertEqual(event["pid"], 1)
        test.assertGreaterEqual(event["dur"], 0.0, event)
        args = event["args"]
        test.assertAlmostEqual(args["wall_us"], event["ts"], delta=0.05 + PRINTED_US, msg=event)
        if args["call"] == "run":
            test.assertAlmostEqual(args["late_us"], (args["start"] - args["due"]) * 1e6, delta=4 * PRINTED_US,
                                   msg=event)
            test.assertGreaterEqual(args["late_us"], -PRINTED_US, event)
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
    """The kernel µs from each plant run's start to the next one's."""
    runs = by_start(calls(events, plant_tid, "run"))
    return [((b["args"]["start"] - a["args"]["start"]) * 1e6, b) for a, b in zip(runs, runs[1:])]


def check_lanes_end_in_destroy(test, events, lanes):
    """Each lane of `lanes` (tid to name) ends, in the order of the wall
    clock, with its task's Destroy, and has no other."""
    for tid, name in lanes.items():
        lane = sorted(calls(events, tid), key=lambda e: e["args"]["wall_us"])
        test.assertEqual(lane[-1]["args"]["call"], "destroy", name)
        test.assertEqual([e["args"]["call"] for e in lane].count("destroy"), 1, name)


def check_keys_before_their_runs(test, events, keys):
    """The key events are `keys` ((tid, key) in order), each before (in the
    file and on the time axis) the one input run that took it; the pairs
    (key event, run)."""
    found = [e for e in events if e.get("ph") == "i" and e["name"] == "key"]
    test.assertEqual([(k["tid"], k["args"]["key"]) for k in found], keys)
    pairs = []
    for key in found:
        taking = [e for e in calls(events, key["tid"], "run") if key["args"]["key"] in e["args"]["took"]]
        test.assertEqual(len(taking), 1, key)
        run = taking[0]
        test.assertLessEqual(key["ts"], run["ts"])
        test.assertLess(events.index(key), events.index(run))
        pairs.append((key, run))
    return pairs


# The scripted journey: trace_journey, and a scratch folder for each run.
JOURNEY = os.environ.get("EV_TRACE_JOURNEY", "")
SCRATCH = os.environ.get("EV_TRACE_SCRATCH", "/tmp/ev-trace-tests")
DEFAULT_LIMIT = 64 * 1024 * 1024


def scratch(name):
    folder = os.path.join(SCRATCH, name)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    return folder


def run_journey(name, clock, limit=DEFAULT_LIMIT, watch=None, speed=None):
    """Runs the journey in a scratch folder of its own; the trace's path.
    `watch`, if given, is called with the trace's text every 50 ms while the
    journey runs."""
    folder = scratch(name)
    trace = os.path.join(folder, "trace.json")
    process = subprocess.Popen([JOURNEY, folder, trace, clock, str(limit)] + ([str(speed)] if speed else []),
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 400
    while process.poll() is None and time.monotonic() < deadline:
        if watch is not None and os.path.exists(trace):
            with open(trace, encoding="utf-8") as f:
                watch(f.read())
        time.sleep(0.05)
    if process.poll() is None:
        process.kill()
    _, err = process.communicate()
    if process.returncode != 0:
        raise AssertionError("trace_journey %s ended with %s: %s" % (clock, process.returncode, err.decode()))
    check_trace_file(trace)
    return trace
