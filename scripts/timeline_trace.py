"""The elevator tasks' runs from a trace file (`trace = FILE` in the
program's settings), as lanes under the timeline's bands.

timeline.py --trace FILE calls `lanes(FILE)` and adds what it returns to its
picture as a band under the elevator's: one lane per elevator task (input, controller, pulse output, plant,
logger), each run a tick at the wall-clock moment it started, a run later
than --late-ms after it was due marked in red. The trace's head says when
the program started (local time, like the rows), so its runs and the rows
share the time axis.
"""

import datetime
import json
import re

# The elevator tasks, top to bottom; a task the trace has no lane for (the
# logger of the Windows program) is left out.
ELEVATOR_TASKS = [41, 42, 43, 44, 45]
DEFAULT_LATE_MS = 1.0

STARTED = re.compile(r"^started (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})$")


def parse_events(text):
    """The events of a trace's text, also of a file still being written (the
    array format lets the closing bracket and a last comma be missing)."""
    text = text.rstrip()
    if text.startswith("[") and not text.endswith("]"):
        text = text.rstrip(",") + "]"
    return json.loads(text)


def read_events(path):
    """The events of a trace file, also of one still being written."""
    with open(path, encoding="utf-8") as f:
        events = parse_events(f.read())
    if not isinstance(events, list):
        raise ValueError("%s: not a trace (a JSON array of events)" % path)
    return events


def read_trace(path):
    """From a trace file: when the program started (a datetime, local time),
    the lanes' names {tid: name}, and the runs [(tid, wall seconds since the
    start, late_us)] in the file's order. A ValueError for a file that is
    not such a trace."""
    events = read_events(path)
    started = None
    names = {}
    runs = []
    for event in events:
        phase = event.get("ph")
        if phase == "M" and event.get("name") == "process_labels":
            found = STARTED.match(event.get("args", {}).get("labels", ""))
            if found:
                started = datetime.datetime.strptime(found.group(1), "%Y-%m-%d %H:%M:%S.%f")
        elif phase == "M" and event.get("name") == "thread_name":
            names[event["tid"]] = event["args"]["name"]
        elif phase == "X" and event.get("args", {}).get("call") == "run":
            args = event["args"]
            runs.append((event["tid"], args["wall_us"] / 1e6, args["late_us"]))
    if started is None:
        raise ValueError("%s: no start time in the trace (a process_labels event \"started ...\")" % path)
    return {"started": started, "names": names, "runs": runs}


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
    """The lanes' runs as ticks on axes: grey on time, red late."""
    import matplotlib.dates as mdates
    from matplotlib.lines import Line2D

    count = len(rows)
    for index, (name, on_time, late) in enumerate(rows):
        y = count - 1 - index
        if on_time:
            axes.vlines(mdates.date2num(on_time), y - 0.3, y + 0.3, color="#444444", linewidth=0.5)
        if late:
            axes.vlines(mdates.date2num(late), y - 0.45, y + 0.45, color="#d62728", linewidth=1.5)
    axes.set_yticks(range(count), [name for name, _, _ in reversed(rows)])
    axes.set_ylim(-0.6, count - 0.4)
    axes.legend(handles=[Line2D([], [], color="#444444", label="run"),
                         Line2D([], [], color="#d62728", linewidth=1.5, label="run > %g ms late" % late_ms)],
                loc="upper left", bbox_to_anchor=(1.0, 1.0), fontsize=8, frameon=False)


def lanes(path, late_ms=DEFAULT_LATE_MS):
    """The lanes of the trace at path, as a band of timeline.py's picture
    (half a unit of height a lane); a ValueError when the file is no trace of
    this program."""
    from timeline import Band  # scripts/timeline.py, beside this one

    rows = lane_runs(read_trace(path), late_ms)
    return Band("task runs", max(1.0, 0.5 * len(rows)), lambda axes, data, x: draw_lanes(rows, late_ms, axes))
