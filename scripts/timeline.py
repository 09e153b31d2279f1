#!/usr/bin/python3
"""Draws a run of one elevator from its rows in s_log, on one time axis.

    scripts/timeline.py [--conf FILE] [--elevator NAME] [--from TIME] [--to TIME]
                        [--minutes N] [--size WxH] -o OUT.png|OUT.svg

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

Runs with Debian's python3 and its packages python3-matplotlib and
python3-mysqldb. It only reads.
"""

import argparse
import datetime
import os
import sys

# The four sensors of the basket (Limit positions 0 to 3) and of the door
# (4 to 7) move the same way: from the near end "yynn" one position a step
# through "nynn", "nnnn" and "nnyn" to the far end "nnyy". The step count is
# the height of the basket above the 1st floor and how far the door is open,
# both out of 4. Any other combination (a file edited by hand, a plant out of
# its rules) has no place and leaves a gap in the line.
SENSOR_STEPS = {"yynn": 0, "nynn": 1, "nnnn": 2, "nnyn": 3, "nnyy": 4}
BASKET_LABELS = ["1st floor", "1st-floor zone", "between zones", "2nd-floor zone", "2nd floor"]

# Motor letters by what they move, for the colour of their bars.
MOTOR_GROUPS = {
    "up": "juU", "down": "kdD", "open": "hoO", "close": "tcC", "stop": "s",
}
GROUP_COLOURS = {
    "up": "#1f77b4", "down": "#17becf", "open": "#2ca02c", "close": "#bcbd22", "stop": "#c7c7c7",
    "command": "#9467bd", "other": "#7f7f7f",
}

DEFAULT_SIZE = (1600, 900)
DPI = 100


# -- settings ------------------------------------------------------------------

def read_settings(path):
    """The key = value pairs of a settings file, as the program reads them
    (blank and # lines skipped, blanks around key and value dropped)."""
    settings = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            key, equals, value = line.partition("=")
            if not equals:
                raise ValueError("%s:%d: not a key = value line" % (path, number))
            settings[key.strip()] = value.strip()
    return settings


def parse_time(text, today=None):
    """A TIME argument as a datetime: a full date and time, or a time of
    today."""
    text = text.strip()
    for form in ("%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M"):
        try:
            return datetime.datetime.strptime(text, form)
        except ValueError:
            pass
    for form in ("%H:%M:%S", "%H:%M"):
        try:
            clock = datetime.datetime.strptime(text, form).time()
            return datetime.datetime.combine(today or datetime.date.today(), clock)
        except ValueError:
            pass
    raise ValueError("not a time: %r (YYYY-MM-DD HH:MM[:SS] or HH:MM[:SS])" % text)


def stamp(moment):
    """(lg_ymd, lg_hms) of a datetime, as the logger stores them."""
    return (moment.year * 10000 + moment.month * 100 + moment.day,
            moment.hour * 10000 + moment.minute * 100 + moment.second)


def moment(ymd, hms):
    """The datetime of a stored (lg_ymd, lg_hms); None for one that is not a
    date and time."""
    try:
        return datetime.datetime(ymd // 10000, ymd // 100 % 100, ymd % 100, hms // 10000, hms // 100 % 100, hms % 100)
    except ValueError:
        return None


# -- rows to series --------------------------------------------------------------

def sensor_steps(letters):
    """0 to 4 for four sensor letters in one of the five places, else None."""
    return SENSOR_STEPS.get(letters)


def spans(times, values, end):
    """Runs of equal values as (start, end, value), each lasting until the
    next row's time (the last until `end`)."""
    runs = []
    for index, value in enumerate(values):
        if runs and runs[-1][2] == value:
            continue
        if runs:
            runs[-1] = (runs[-1][0], times[index], runs[-1][2])
        runs.append((times[index], None, value))
    if runs:
        runs[-1] = (runs[-1][0], end, runs[-1][2])
    return runs


def series(rows):
    """What the picture draws, from rows (id, lg_ymd, lg_hms, lg_safety,
    lg_limit, lg_command, lg_motor) in the order they were stored.

    Time: the stored local date and time, which has whole seconds; rows that
    share a second (the pass-counting clock runs faster than the wall clock)
    are spread evenly over it in the order stored, so none hides another. A
    row whose time is earlier than the one before (the local clock set back)
    stays at the earlier row's time, so the line never runs backwards. A row
    whose date or time is not one is left out.

    Returns a dict: times, basket (0..4 or None), door (0..1 or None), command
    and motor letters (one each a row), emergencies [(start, end)] of the
    rows with Safety 's', and end (the time the last row holds until: one
    second after it)."""
    ordered = sorted(rows, key=lambda row: row[0])
    kept = [(moment(row[1], row[2]), row) for row in ordered]
    kept = [(when, row) for when, row in kept if when is not None]

    times = []
    index = 0
    while index < len(kept):
        second = kept[index][0]
        last = index
        while last + 1 < len(kept) and kept[last + 1][0] == second:
            last += 1
        count = last - index + 1
        for k in range(count):
            times.append(second + datetime.timedelta(seconds=k / count))
        index = last + 1
    for k in range(1, len(times)):
        if times[k] < times[k - 1]:
            times[k] = times[k - 1]

    limits = [row[4] or "" for _, row in kept]
    basket = [sensor_steps(limit[0:4]) if len(limit) == 8 else None for limit in limits]
    door = [None if len(limit) != 8 or sensor_steps(limit[4:8]) is None else sensor_steps(limit[4:8]) / 4.0
            for limit in limits]
    end = times[-1] + datetime.timedelta(seconds=1) if times else None
    safety = [row[3] for _, row in kept]
    emergencies = [(start, stop) for start, stop, letter in spans(times, safety, end) if letter == "s"]
    return {
        "times": times,
        "basket": basket,
        "door": door,
        "command": [row[5] for _, row in kept],
        "motor": [row[6] for _, row in kept],
        "emergencies": emergencies,
        "end": end,
    }


def motor_group(letter):
    for group, letters in MOTOR_GROUPS.items():
        if letter and letter in letters:
            return group
    return "other"


# -- the database --------------------------------------------------------------

def servers(settings):
    """The (host, port) pairs of db_host: one host, or a list
    host[:port],host[:port],... whose entries without a port take db_port."""
    default_port = int(settings.get("db_port", "3306"))
    found = []
    for entry in settings.get("db_host", "127.0.0.1").split(","):
        entry = entry.strip()
        if entry.startswith("["):
            host, _, rest = entry[1:].partition("]")
            found.append((host, int(rest[1:]) if rest.startswith(":") else default_port))
        elif entry.count(":") == 1:
            host, _, port = entry.partition(":")
            found.append((host, int(port)))
        else:
            found.append((entry, default_port))
    return found


def connect(settings):
    """A connection to the first server of db_host that answers (any node
    of a cluster holds every row)."""
    import MySQLdb  # Debian's python3-mysqldb
    failure = None
    for host, port in servers(settings):
        try:
            return MySQLdb.connect(
                host=host, port=port,
                user=settings.get("db_user", "pi"), passwd=settings.get("db_password", ""),
                db=settings.get("db_name", "ev001"), charset="latin1", connect_timeout=10)
        except MySQLdb.OperationalError as error:
            failure = error
    raise failure


def has_elevator_column(connection):
    cursor = connection.cursor()
    cursor.execute("show columns from s_log like 'lg_elevator'")
    return cursor.fetchone() is not None


ROW_COLUMNS = "id, lg_ymd, lg_hms, lg_safety, lg_limit, lg_command, lg_motor"


def fetch_rows(connection, elevator, start, end, minutes):
    """The elevator's rows between start and end (datetimes or None), oldest
    first, with the range actually drawn. A table without the lg_elevator
    column holds the unnamed elevator's rows only."""
    named = has_elevator_column(connection)
    if not named and elevator:
        raise LookupError("s_log has no lg_elevator column (run db/schema.sql again): "
                          "it holds no rows of elevator %r" % elevator)
    where, arguments = ("lg_elevator = %s", [elevator]) if named else ("1 = 1", [])
    cursor = connection.cursor()
    if end is None or start is None:
        cursor.execute("select lg_ymd, lg_hms from s_log where %s order by id desc limit 1" % where, arguments)
        newest = cursor.fetchone()
        if newest is None:
            return [], start, end
        if end is None:
            end = moment(int(newest[0]), int(newest[1])) or datetime.datetime.now()
        if start is None:
            start = end - datetime.timedelta(minutes=minutes)
    cursor.execute(
        "select %s from s_log where %s and (lg_ymd, lg_hms) >= (%%s, %%s) and (lg_ymd, lg_hms) <= (%%s, %%s) "
        "order by id" % (ROW_COLUMNS, where), arguments + list(stamp(start)) + list(stamp(end)))
    rows = [(int(r[0]), int(r[1]), int(r[2]), r[3], r[4], r[5], r[6]) for r in cursor.fetchall()]
    return rows, start, end


# -- drawing -------------------------------------------------------------------

def _bars(axes, runs, colour_of):
    """Letter bars: one bar per run of one letter, the letter written in it
    when there is room."""
    import matplotlib.dates as mdates
    for start, stop, letter in runs:
        colour = colour_of(letter)
        if colour is None:
            continue
        left, right = mdates.date2num(start), mdates.date2num(stop)
        axes.broken_barh([(left, right - left)], (0.1, 0.8), facecolors=colour, edgecolors="white", linewidth=0.5)
        axes.text((left + right) / 2, 0.5, letter, ha="center", va="center", fontsize=9, clip_on=True)


def draw(data, path, title, size=DEFAULT_SIZE):
    """Writes the picture to path (PNG or SVG by its extension), size pixels
    wide and high."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt
    from matplotlib.patches import Patch

    figure, axes = plt.subplots(4, 1, sharex=True, figsize=(size[0] / DPI, size[1] / DPI), dpi=DPI,
                                gridspec_kw={"height_ratios": [3, 2, 1, 1]})
    basket_axes, door_axes, command_axes, motor_axes = axes
    times = data["times"] + [data["end"]]

    def step_values(values):
        return [float("nan") if v is None else v for v in values] + [float("nan") if values[-1] is None else values[-1]]

    basket_axes.step(times, step_values(data["basket"]), where="post", color="#d62728", linewidth=2)
    basket_axes.set_yticks(range(5), BASKET_LABELS)
    basket_axes.set_ylim(-0.4, 4.4)
    basket_axes.set_ylabel("basket")

    door_axes.fill_between(times, step_values(data["door"]), step="post", color="#2ca02c", alpha=0.5)
    door_axes.step(times, step_values(data["door"]), where="post", color="#2ca02c", linewidth=1.5)
    door_axes.set_yticks([0, 0.5, 1], ["closed", "half", "open"])
    door_axes.set_ylim(-0.05, 1.1)
    door_axes.set_ylabel("door")

    _bars(command_axes, spans(data["times"], data["command"], data["end"]),
          lambda letter: None if letter in ("N", "", None) else GROUP_COLOURS["command"])
    command_axes.set_ylabel("command")
    _bars(motor_axes, spans(data["times"], data["motor"], data["end"]),
          lambda letter: GROUP_COLOURS[motor_group(letter)])
    motor_axes.set_ylabel("motor")
    for band in (command_axes, motor_axes):
        band.set_yticks([])
        band.set_ylim(0, 1)

    for band in axes:
        for start, stop in data["emergencies"]:
            band.axvspan(start, stop, color="#d62728", alpha=0.15, linewidth=0)
        band.grid(axis="x", alpha=0.3)

    motor_axes.xaxis.set_major_formatter(mdates.DateFormatter("%H:%M:%S"))
    motor_axes.set_xlim(times[0], times[-1])
    legend = [Patch(color=GROUP_COLOURS[g], label="motor " + g) for g in ("up", "down", "open", "close", "stop")]
    legend.append(Patch(color="#d62728", alpha=0.15, label="emergency stop"))
    basket_axes.legend(handles=legend, loc="upper left", bbox_to_anchor=(1.0, 1.0), fontsize=8, frameon=False)
    basket_axes.set_title(title)
    figure.subplots_adjust(left=0.13, right=0.87, top=0.93, bottom=0.06, hspace=0.15)
    figure.savefig(path, dpi=DPI, format=os.path.splitext(path)[1][1:].lower())
    plt.close(figure)


# -- command line ----------------------------------------------------------------

def parse_size(text):
    width, x, height = text.lower().partition("x")
    if not x or not width.isdigit() or not height.isdigit() or not (100 <= int(width) <= 20000) \
            or not (100 <= int(height) <= 20000):
        raise argparse.ArgumentTypeError("size is WIDTHxHEIGHT in pixels, 100 to 20000 each")
    return int(width), int(height)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--conf", default="elevator.conf", help="the program's settings file (default %(default)s)")
    parser.add_argument("--elevator", help="the elevator_name to draw (default: the settings file's)")
    parser.add_argument("--from", dest="start", help="first moment: YYYY-MM-DD HH:MM[:SS] or HH:MM[:SS]")
    parser.add_argument("--to", dest="end", help="last moment (default: the elevator's newest row)")
    parser.add_argument("--minutes", type=float, default=10.0, help="length without --from (default %(default)s)")
    parser.add_argument("--size", type=parse_size, default=DEFAULT_SIZE, help="WIDTHxHEIGHT in pixels (1600x900)")
    parser.add_argument("-o", "--output", required=True, help="the picture: a .png or .svg file")
    args = parser.parse_args(argv)

    if os.path.splitext(args.output)[1].lower() not in (".png", ".svg"):
        parser.error("the output must end in .png or .svg")
    try:
        settings = read_settings(args.conf)
        start = parse_time(args.start) if args.start else None
        end = parse_time(args.end) if args.end else None
    except (OSError, ValueError) as problem:
        parser.error(str(problem))
    elevator = args.elevator if args.elevator is not None else settings.get("elevator_name", "")

    try:
        connection = connect(settings)
    except Exception as problem:  # the client library's own error types
        sys.stderr.write("timeline: cannot reach the database: %s\n" % problem)
        return 1
    try:
        rows, start, end = fetch_rows(connection, elevator, start, end, args.minutes)
    except LookupError as problem:
        sys.stderr.write("timeline: %s\n" % problem)
        return 1
    finally:
        connection.close()

    who = "elevator %s" % elevator if elevator else "the unnamed elevator"
    data = series(rows)
    if not data["times"]:
        sys.stderr.write("timeline: no rows of %s%s\n" % (
            who, "" if start is None else " from %s to %s" % (start, end)))
        return 1
    title = "%s, %s to %s (%d rows)" % (who[0].upper() + who[1:], data["times"][0].strftime("%Y-%m-%d %H:%M:%S"),
                                         data["times"][-1].strftime("%H:%M:%S"), len(data["times"]))
    draw(data, args.output, title, args.size)
    print("%s: %d rows of %s drawn" % (args.output, len(data["times"]), who))
    return 0


if __name__ == "__main__":
    sys.exit(main())
