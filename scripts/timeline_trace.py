"""The elevator tasks' runs from a trace file (`trace = FILE` in the
program's settings), as lanes under the timeline's bands.

timeline.py --trace FILE calls `load(FILE)` and adds the band it returns to
its picture under the elevator's: one lane per elevator task (input,
controller, pulse output, plant, logger), each run a tick at the wall-clock
moment it started, a run later than --late-ms after it was due marked red.
The trace's head says when the program started (local time, like the rows),
so its runs and the rows share the time axis; the span of the elevator
tasks' calls is the range the picture shows when no other is asked for.
"""

import datetime
import json
import re

# The elevator tasks, top to bottom; a task the trace has no lane for (the
# logger of the Windows program) is left out.
ELEVATOR_TASKS = [41, 42, 43, 44, 45]
DEFAULT_LATE_MS = 1.0

STARTED = re.compile(r"^started (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})$")

# Runs on time and late runs are ticks of the same thin width: a lane holds
# a run every few pixels, and a wider late tick would paint over its
# neighbours, so that a few late runs made a whole lane look late. Late
# ticks reach higher and are drawn on top, so a single one still shows.
ON_TIME_COLOUR, LATE_COLOUR = "#444444", "#d62728"
TICK_WIDTH_PT = 0.5
ON_TIME_HALF_HEIGHT, LATE_HALF_HEIGHT = 0.3, 0.45


def parse_events(text):
    """The events of a trace's text, also of a file still being written (the
    array format lets the closing bracket and a last comma be missing) or of
    one whose writer was killed in the middle of an event's line (that last
    partial line is left out)."""
    text = text.rstrip()
    if text.startswith("[") and not text.endswith("]"):
        try:
            return json.loads(text.rstrip(",") + "]")
        except ValueError:
            # Each event has a line of its own: drop the partial last one.
            head, newline, _ = text.rpartition("\n")
            if not newline:
                raise
            return json.loads(head.rstrip().rstrip(",") + "]")
    return json.loads(text)


def read_events(path):
    """The events of a trace file, also of one still being written."""
    with open(path, encoding="utf-8") as f:
        events = parse_events(f.read())
    if not isinstance(events, list):
        raise ValueError("%s: not a trace (a JSON array of events)" % path)
    return events


def wall_moment(event):
    """(start, length) of a call on the wall clock, in seconds since the
    program started: from wall_us and wall_dur_us, which every trace has,
    else from ts and dur, which are wall time in the traces that lack them."""
    args = event.get("args", {})
    start = args.get("wall_us", event.get("ts", 0.0))
    length = args.get("wall_dur_us", event.get("dur", 0.0))
    return start / 1e6, length / 1e6


def read_trace(path):
    """From a trace file: when the program started (a datetime, local time),
    the lanes' names {tid: name}, the runs [(tid, wall seconds since the
    start, late_us)] in the file's order, and the wall span (first, last)
    in seconds of each lane's calls {tid: (first start, last end)}. A
    ValueError for a file that is not such a trace."""
    events = read_events(path)
    started = None
    names = {}
    runs = []
    spans = {}
    for event in events:
        phase = event.get("ph")
        if phase == "M" and event.get("name") == "process_labels":
            found = STARTED.match(event.get("args", {}).get("labels", ""))
            if found:
                started = datetime.datetime.strptime(found.group(1), "%Y-%m-%d %H:%M:%S.%f")
        elif phase == "M" and event.get("name") == "thread_name":
            names[event["tid"]] = event["args"]["name"]
        elif phase == "X":
            start, length = wall_moment(event)
            tid = event.get("tid")
            first, last = spans.get(tid, (start, start + length))
            spans[tid] = (min(first, start), max(last, start + length))
            if event.get("args", {}).get("call") == "run":
                runs.append((tid, start, event["args"].get("late_us", 0.0)))
    if started is None:
        raise ValueError("%s: no start time in the trace (a process_labels event \"started ...\")" % path)
    return {"started": started, "names": names, "runs": runs, "spans": spans}


def trace_span(trace):
    """(first, last) as datetimes: from the first call of an elevator task
    to the end of the last one; the whole trace's calls when it has no
    elevator task; None when it has no call at all."""
    chosen = [span for tid, span in trace["spans"].items() if tid in ELEVATOR_TASKS] or list(trace["spans"].values())
    if not chosen:
        return None
    first = min(start for start, _ in chosen)
    last = max(end for _, end in chosen)
    return (trace["started"] + datetime.timedelta(seconds=first),
            trace["started"] + datetime.timedelta(seconds=last))


def lane_runs(trace, late_ms=DEFAULT_LATE_MS):
    """[(name, [on-time moments], [late moments])] for the elevator tasks the
    trace has, top to bottom; moments as datetimes."""
    lanes = {tid: ([], []) for tid in ELEVATOR_TASKS if tid in trace["names"]}
    for tid, seconds, late_us in trace["runs"]:
        if tid in lanes:
            on_time, late = lanes[tid]
            moment = trace["started"] + datetime.timedelta(seconds=seconds)
            (late if late_us > late_ms * 1000.0 else on_time).append(moment)
    return [(trace["names"][tid], on_time, late) for tid, (on_time, late) in lanes.items()]


def draw_lanes(rows, late_ms, axes):
    """The lanes' runs as thin ticks on axes: grey on time, red late."""
    import matplotlib.dates as mdates
    from matplotlib.lines import Line2D

    count = len(rows)
    for index, (name, on_time, late) in enumerate(rows):
        y = count - 1 - index
        if on_time:
            axes.vlines(mdates.date2num(on_time), y - ON_TIME_HALF_HEIGHT, y + ON_TIME_HALF_HEIGHT,
                        color=ON_TIME_COLOUR, linewidth=TICK_WIDTH_PT)
        if late:
            axes.vlines(mdates.date2num(late), y - LATE_HALF_HEIGHT, y + LATE_HALF_HEIGHT, color=LATE_COLOUR,
                        linewidth=TICK_WIDTH_PT, zorder=3)
    axes.set_yticks(range(count), [name for name, _, _ in reversed(rows)])
    axes.set_ylim(-0.6, count - 0.4)
    axes.legend(handles=[Line2D([], [], color=ON_TIME_COLOUR, label="run"),
                         Line2D([], [], color=LATE_COLOUR, label="run > %g ms late" % late_ms)],
                loc="upper left", bbox_to_anchor=(1.0, 1.0), fontsize=8, frameon=False)


def load(path, late_ms=DEFAULT_LATE_MS):
    """The trace at path as (band, span): the lanes as a band of
    timeline.py's picture (half a unit of height a lane), and the span of
    its elevator tasks' calls (see trace_span). A ValueError when the file
    is no trace of this program."""
    from timeline_drawing import Band  # scripts/timeline_drawing.py, beside this one

    trace = read_trace(path)
    rows = lane_runs(trace, late_ms)
    band = Band("task runs", max(1.0, 0.5 * len(rows)), lambda axes, data, x: draw_lanes(rows, late_ms, axes))
    return band, trace_span(trace)


def lanes(path, late_ms=DEFAULT_LATE_MS):
    """The lanes of the trace at path, as a band of timeline.py's picture."""
    return load(path, late_ms)[0]
