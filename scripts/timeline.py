#!/usr/bin/python3
"""Draws a run of one elevator from its rows in s_log, on one time axis.

    scripts/timeline.py [--conf FILE] [--elevator NAME] [--from TIME] [--to TIME]
                        [--minutes N] [--size WxH] [--trace FILE] -o OUT.png|OUT.svg

Four bands share the time axis: where the basket was (1st floor, the two
floor zones and the gap between them, 2nd floor), how far the door was open,
the command under way and the motor letter. Emergency stops (Safety 's') are
shaded across all four.

The database and the elevator come from the program's own settings file
(elevator.conf of the working folder by default: db_host, db_port, db_user,
db_password, db_name, elevator_name); --elevator draws another elevator of
the same table ('' is the unnamed one). TIME is "YYYY-MM-DD HH:MM[:SS]" or
"HH:MM[:SS]" (today). Without --from the picture shows the last --minutes
(default 10) up to the elevator's newest row; without --to it ends there.

--trace FILE adds the elevator tasks' runs from the program's trace file as
lanes under the bands (scripts/timeline_trace.py); without --from and --to
the picture then spans the trace's elevator tasks. When the database does not
answer (or there is no settings file), the lanes are drawn alone. A database
that does not answer is named with how to start it.

Runs with Debian's python3 and its packages python3-matplotlib and
python3-mysqldb. It only reads.
"""

import argparse
import math
import os
import sys

# The parts of the command lie beside it: the settings reader, the database,
# the rows into series and the drawing.
from timeline_database import connect, database_help, fetch_rows
from timeline_drawing import DEFAULT_SIZE, ELEVATOR_BANDS, draw
from timeline_series import parse_time, series
from timeline_settings import read_settings

# Each side, and the whole picture: 16 million pixels take some 64 MB to
# draw; 20000x20000 would take over 3 GB.
SIDE_RANGE = (100, 20000)
MAX_PIXELS = 16_000_000
# Without --from: from a moment after the newest row back to ten years.
MAX_MINUTES = 10 * 366 * 24 * 60


def parse_size(text):
    width, x, height = text.lower().partition("x")
    sides_ok = x and width.isdigit() and height.isdigit() and \
        all(SIDE_RANGE[0] <= int(side) <= SIDE_RANGE[1] for side in (width, height))
    if not sides_ok or int(width) * int(height) > MAX_PIXELS:
        raise argparse.ArgumentTypeError(
            "size is WIDTHxHEIGHT in pixels, %d to %d each and at most %d million pixels in all"
            % (SIDE_RANGE[0], SIDE_RANGE[1], MAX_PIXELS // 1_000_000))
    return int(width), int(height)


def parse_minutes(text):
    try:
        minutes = float(text)
    except ValueError:
        minutes = float("nan")
    if not (math.isfinite(minutes) and 0 < minutes <= MAX_MINUTES):
        raise argparse.ArgumentTypeError("minutes is a number above 0 and at most %d (ten years), not %r"
                                         % (MAX_MINUTES, text))
    return minutes


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--conf", help="the program's settings file (default elevator.conf)")
    parser.add_argument("--elevator", help="the elevator_name to draw (default: the settings file's)")
    parser.add_argument("--from", dest="start", help="first moment: YYYY-MM-DD HH:MM[:SS] or HH:MM[:SS]")
    parser.add_argument("--to", dest="end", help="last moment (default: the elevator's newest row)")
    parser.add_argument("--minutes", type=parse_minutes, default=10.0, help="length without --from (default %(default)s)")
    parser.add_argument("--size", type=parse_size, default=DEFAULT_SIZE, help="WIDTHxHEIGHT in pixels (1600x900)")
    parser.add_argument("-o", "--output", required=True, help="the picture: a .png or .svg file")
    parser.add_argument("--trace", help="a trace file of the run: the elevator tasks' runs as lanes under the bands; "
                                        "without --from and --to the picture spans its elevator tasks' calls")
    args = parser.parse_args(argv)

    if os.path.splitext(args.output)[1].lower() not in (".png", ".svg"):
        parser.error("the output must end in .png or .svg")
    folder = os.path.dirname(os.path.abspath(args.output))
    if not os.path.isdir(folder):
        parser.error("the output's folder does not exist: %s" % folder)
    lanes, span = None, None
    conf = args.conf if args.conf is not None else "elevator.conf"
    # A trace alone draws its lanes: without a settings file named or in
    # this folder there is no database to ask.
    settings = None
    try:
        if args.conf is not None or not args.trace or os.path.lexists(conf):
            settings = read_settings(conf)
        start = parse_time(args.start) if args.start else None
        end = parse_time(args.end) if args.end else None
        if args.trace:
            import timeline_trace  # scripts/timeline_trace.py, beside this one
            lanes, span = timeline_trace.load(args.trace)
            if span is None:
                raise ValueError("%s: no task calls in the trace" % args.trace)
    except (OSError, ValueError) as problem:
        parser.error(str(problem))
    if lanes is not None:
        # The trace's span is the run: the range unless one is asked for.
        start = span[0] if start is None else start
        end = span[1] if end is None else end
        span = (start, end)
    elevator = args.elevator if args.elevator is not None else (settings or {}).get("elevator_name", "")
    who = "elevator %s" % elevator if elevator else "the unnamed elevator"

    rows, why_no_rows = [], None
    if settings is None:
        why_no_rows = "no settings file (%s), so no database to ask" % conf
    else:
        try:
            connection = connect(settings)
        except Exception as problem:  # the client library's own error types
            sys.stderr.write("timeline: cannot reach the database: %s\n" % problem)
            for line in database_help(conf, settings, argv):
                sys.stderr.write("timeline: %s\n" % line)
            if lanes is None:
                return 1
            why_no_rows = "the database could not be reached"
        else:
            try:
                rows, start, end = fetch_rows(connection, elevator, start, end, args.minutes)
            except LookupError as problem:
                sys.stderr.write("timeline: %s\n" % problem)
                return 1
            finally:
                connection.close()

    data = series(rows)
    if not data["times"] and why_no_rows is None:
        sys.stderr.write("timeline: no rows of %s%s\n" % (
            who, "" if start is None else " from %s to %s" % (start, end)))
        if lanes is None:
            return 1
        why_no_rows = "no rows of %s in the trace's span" % who
    if data["times"]:
        bands = ELEVATOR_BANDS + ([lanes] if lanes else [])
        title = "%s, %s to %s (%d rows)" % (who[0].upper() + who[1:], data["times"][0].strftime("%Y-%m-%d %H:%M:%S"),
                                             data["times"][-1].strftime("%H:%M:%S"), len(data["times"]))
    else:
        bands = [lanes]
        title = "Task runs of %s, %s to %s (%s)" % (os.path.basename(args.trace), span[0].strftime("%Y-%m-%d %H:%M:%S"),
                                                   span[1].strftime("%H:%M:%S"), why_no_rows)
    try:
        draw(data, args.output, title, args.size, bands, span)
    except OSError as problem:
        sys.stderr.write("timeline: cannot write %s: %s\n" % (args.output, problem.strerror or problem))
        return 1
    if lanes is None:
        print("%s: %d rows of %s drawn" % (args.output, len(data["times"]), who))
    elif data["times"]:
        print("%s: %d rows of %s and the task lanes of %s drawn" % (args.output, len(data["times"]), who, args.trace))
    else:
        print("%s: the task lanes of %s drawn, without rows (%s)" % (args.output, args.trace, why_no_rows))
    return 0


if __name__ == "__main__":
    sys.exit(main())
