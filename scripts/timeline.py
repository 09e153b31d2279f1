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
import collections
import datetime
import math
import os
import re
import shlex
import stat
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

# As the program itself: a settings file is a plain file of at most this
# many bytes (a named pipe or a device in its place would hang the read or
# fill the memory).
SETTINGS_MAX_BYTES = 65536


# The values that may hold a '#' after a blank: they are taken whole.
SETTINGS_WITHOUT_COMMENT = ("db_password", "web_token")


def setting_value(after_equals, may_hold_comment):
    """A value as the program takes it: cut at the first '#' after a blank
    or a tab (a trailing comment), then stripped."""
    if may_hold_comment:
        for i in range(1, len(after_equals)):
            if after_equals[i] == "#" and after_equals[i - 1] in " \t":
                return after_equals[:i].strip()
    return after_equals.strip()


def read_settings(path):
    """The key = value pairs of a settings file, as the program reads them
    (blank and # lines skipped, a trailing comment cut, blanks around key and
    value dropped)."""
    # Opened without waiting, so that a named pipe is refused, not waited on.
    descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY)
    with os.fdopen(descriptor, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            raise ValueError("%s: not a plain file" % path)
        content = f.read(SETTINGS_MAX_BYTES + 1)
    if len(content) > SETTINGS_MAX_BYTES:
        raise ValueError("%s: longer than %d bytes" % (path, SETTINGS_MAX_BYTES))
    settings = {}
    for number, line in enumerate(content.decode("utf-8", errors="replace").splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        key, equals, value = line.partition("=")
        if not equals:
            raise ValueError("%s:%d: not a key = value line" % (path, number))
        key = key.strip()
        settings[key] = setting_value(value, key not in SETTINGS_WITHOUT_COMMENT)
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
#
# The picture is a stack of bands on one time axis. A band is drawn by a
# function of (axes, data, x), where x holds the rows' times as matplotlib
# date numbers with the end time last; it may return letter bars to be
# labelled once the layout is known. Every band is built from a fixed number
# of artists whatever the number of rows (lines and collections, not one
# artist a bar), so drawing takes time in proportion to the rows.

Band = collections.namedtuple("Band", "name height draw")

# A letter is written into its bar only where it fits with this much room
# on either side; narrower bars show their colour alone.
LETTER_PADDING_PX = 2
# Bars narrower than this get no white edge, which would paint over them.
EDGE_MIN_PX = 4


def step_values(values):
    """A post-step series: None as a gap, the last value repeated up to the
    end time."""
    points = [float("nan") if v is None else v for v in values]
    return points + points[-1:]


def letter_bars(axes, x, letters, colour_of):
    """Bars for the runs of equal letters, one shape per colour; returns them
    as (left, right, letter) for labelling. colour_of gives a bar's colour,
    or None to leave the run out."""
    bars, coloured = [], []
    for left, right, letter in spans(x[:-1], letters, x[-1]):
        colour = colour_of(letter)
        if colour is not None:
            bars.append((left, right, letter))
            coloured.append((left, right, colour))
    scale = axes_pixels_per_unit(axes)
    by_colour = collections.defaultdict(list)
    for left, right, colour in visible_bars(coloured, x[0], scale):
        by_colour[colour].append((left, right))
    for colour, ranges in by_colour.items():
        add_bars(axes, merged(ranges), (0.1, 0.9), facecolor=colour, linewidth=0)
    # A white edge parts bars wide enough for it; on a narrow one it would
    # hide the colour.
    wide = [(left, right) for left, right, _ in bars if (right - left) * scale >= EDGE_MIN_PX]
    if wide:
        add_bars(axes, wide, (0.1, 0.9), facecolor="none", edgecolor="white", linewidth=0.5)
    axes.set_yticks([])
    axes.set_ylim(0, 1)
    return bars


def visible_bars(bars, origin, scale):
    """(left, right, colour) bars as a picture of scale pixels per unit can
    show them: a bar a pixel wide or more as it is; narrower ones give their
    pixel column (counted from origin) the colour that covers most of it."""
    shown, columns = [], collections.defaultdict(lambda: collections.defaultdict(float))
    for left, right, colour in bars:
        if (right - left) * scale >= 1:
            shown.append((left, right, colour))
        else:
            columns[int(((left + right) / 2 - origin) * scale)][colour] += right - left
    for column, cover in columns.items():
        left = origin + column / scale
        shown.append((left, left + 1 / scale, max(cover, key=cover.get)))
    return shown


def merged(ranges, gap=0.0):
    """(left, right) ranges sorted, those that touch, overlap or lie less
    than gap apart made one."""
    joined = []
    for left, right in sorted(ranges):
        if joined and left - joined[-1][1] <= gap:
            joined[-1] = (joined[-1][0], max(joined[-1][1], right))
        else:
            joined.append((left, right))
    return joined


def envelope(x, y, columns):
    """The points of the line through (x, y) (x ascending) that a picture
    `columns` pixels wide can show: in each pixel column the first, the
    last, the lowest and the highest point; every other point lies on the
    segments between those. A gap (NaN) at a column's edge stays."""
    import numpy
    x, y = numpy.asarray(x, dtype=float), numpy.asarray(y, dtype=float)
    if len(x) <= 4 * columns or x[-1] <= x[0]:
        return x, y
    bins = numpy.minimum(((x - x[0]) / (x[-1] - x[0]) * columns).astype(int), columns - 1)
    starts = numpy.flatnonzero(numpy.r_[True, bins[1:] != bins[:-1]])
    ends = numpy.r_[starts[1:], len(x)] - 1
    lowest = numpy.lexsort((numpy.where(numpy.isnan(y), numpy.inf, y), bins))[starts]
    highest = numpy.lexsort((numpy.where(numpy.isnan(y), numpy.inf, -y), bins))[starts]
    keep = numpy.unique(numpy.concatenate((starts, ends, lowest, highest)))
    return x[keep], y[keep]


def step_line(axes, x, values):
    """The post-step line of values (None a gap) over x, the last value held
    to the end, as the points the axes can show."""
    import numpy
    points = numpy.array(step_values(values), dtype=float)
    line_x, line_y = numpy.repeat(x, 2)[1:], numpy.repeat(points, 2)[:-1]
    return envelope(line_x, line_y, max(1, int(axes.get_window_extent().width)))


def add_bars(axes, ranges, heights, transform=None, **style):
    """Rectangles from left to right of each (left, right) in ranges and from
    heights[0] to heights[1], as one shape built from one array."""
    import numpy
    from matplotlib.patches import PathPatch
    from matplotlib.path import Path
    ranges = numpy.asarray(ranges, dtype=float).reshape(-1, 2)
    bottom, top = heights
    corners = numpy.empty((len(ranges), 5, 2))
    corners[:, :, 1] = (bottom, top, top, bottom, bottom)
    corners[:, 0:2, 0] = ranges[:, 0:1]
    corners[:, 2:4, 0] = ranges[:, 1:2]
    corners[:, 4, 0] = ranges[:, 0]
    codes = numpy.tile([Path.MOVETO, Path.LINETO, Path.LINETO, Path.LINETO, Path.CLOSEPOLY], len(ranges))
    shape = PathPatch(Path(corners.reshape(-1, 2), codes), transform=axes.transData if transform is None else transform,
                      **style)
    axes.add_artist(shape)  # not add_patch: the range is set, and its bounds walk would take long
    return shape


def axes_pixels_per_unit(axes):
    """Pixels per x unit (a day, for dates) in the axes as laid out now."""
    low, high = axes.get_xlim()
    return axes.get_window_extent().width / (high - low) if high > low else 0.0


def write_letters(axes, bars, renderer):
    """Writes each bar's letter in its middle where the letter fits inside
    the bar; at most one label per few pixels of width can fit, so however
    many bars there are, few labels are made."""
    pixels_per_unit = axes_pixels_per_unit(axes)
    widths = {}
    for left, right, letter in bars:
        if letter not in widths:
            probe = axes.text(0, 0, letter, fontsize=9, parse_math=False)
            widths[letter] = probe.get_window_extent(renderer).width
            probe.remove()
        if (right - left) * pixels_per_unit >= widths[letter] + 2 * LETTER_PADDING_PX:
            axes.text((left + right) / 2, 0.5, letter, ha="center", va="center", fontsize=9, clip_on=True,
                      parse_math=False)


def draw_basket(axes, data, x):
    axes.plot(*step_line(axes, x, data["basket"]), color="#d62728", linewidth=2)
    axes.set_yticks(range(5), BASKET_LABELS)
    axes.set_ylim(-0.4, 4.4)


def draw_door(axes, data, x):
    line_x, line_y = step_line(axes, x, data["door"])
    axes.fill_between(line_x, line_y, color="#2ca02c", alpha=0.5)
    axes.plot(line_x, line_y, color="#2ca02c", linewidth=1.5)
    axes.set_yticks([0, 0.5, 1], ["closed", "half", "open"])
    axes.set_ylim(-0.05, 1.1)


def draw_command(axes, data, x):
    return letter_bars(axes, x, data["command"],
                       lambda letter: None if letter in ("N", "", None) else GROUP_COLOURS["command"])


def draw_motor(axes, data, x):
    return letter_bars(axes, x, data["motor"], lambda letter: GROUP_COLOURS[motor_group(letter)])


ELEVATOR_BANDS = [Band("basket", 3, draw_basket), Band("door", 2, draw_door), Band("command", 1, draw_command),
                  Band("motor", 1, draw_motor)]


def figure_of(data, title, size=DEFAULT_SIZE, bands=None, span=None):
    """The picture as a matplotlib figure, size pixels wide and high: the
    bands (the elevator's four by default) over the time axis, emergency
    stops shaded across all of them. The axis runs over the rows' range, or
    over span (first, last datetimes) and whatever rows lie outside it; with
    no rows, only bands that need none (the task lanes) can be drawn."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt
    from matplotlib.patches import Patch

    bands = ELEVATOR_BANDS if bands is None else bands
    figure, axes = plt.subplots(len(bands), 1, sharex=True, squeeze=False,
                                figsize=(size[0] / DPI, size[1] / DPI), dpi=DPI,
                                gridspec_kw={"height_ratios": [band.height for band in bands]})
    axes = list(axes[:, 0])
    figure.subplots_adjust(left=0.13, right=0.87, top=0.93, bottom=0.06, hspace=0.15)
    x = mdates.date2num(data["times"] + [data["end"]]) if data["times"] else []
    low, high = axis_range(data, span)
    axes[-1].set_xlim(low, high)

    to_label = []
    for band, band_axes in zip(bands, axes):
        bars = band.draw(band_axes, data, x)
        band_axes.set_ylabel(band.name)
        if bars:
            to_label.append((band_axes, bars))
    # Stops less than a pixel apart are shaded as one.
    pixel = 1 / axes_pixels_per_unit(axes[-1])
    emergencies = merged([(mdates.date2num(start), mdates.date2num(stop)) for start, stop in data["emergencies"]],
                         pixel)
    for band_axes in axes:
        if emergencies:
            add_bars(band_axes, emergencies, (0, 1), transform=band_axes.get_xaxis_transform(),
                     facecolor="#d62728", alpha=0.15, linewidth=0)
        band_axes.grid(axis="x", alpha=0.3)
    # Drawing may have widened the range; the picture is the range chosen.
    axes[-1].set_xlim(low, high)

    renderer = figure.canvas.get_renderer()
    for band_axes, bars in to_label:
        write_letters(band_axes, bars, renderer)

    axes[-1].xaxis.set_major_formatter(mdates.DateFormatter("%H:%M:%S"))
    if data["times"]:
        # The elevator's bands are on top; a picture of the lanes alone has
        # their legend only.
        legend = [Patch(color=GROUP_COLOURS[g], label="motor " + g) for g in ("up", "down", "open", "close", "stop")]
        legend.append(Patch(color="#d62728", alpha=0.15, label="emergency stop"))
        axes[0].legend(handles=legend, loc="upper left", bbox_to_anchor=(1.0, 1.0), fontsize=8, frameon=False)
    # An elevator's name is drawn as written: a $ in it is no mathematics.
    axes[0].set_title(title, parse_math=False)
    return figure


def axis_range(data, span=None):
    """(low, high) of the time axis as matplotlib date numbers: the rows'
    range (first row to their end), widened to span when one is given."""
    import matplotlib.dates as mdates
    ends = ([data["times"][0], data["end"]] if data["times"] else []) + (list(span) if span else [])
    low, high = mdates.date2num(min(ends)), mdates.date2num(max(ends))
    # A span of one moment still needs some width to draw on.
    return (low, high) if high > low else (low - 0.5 / 86400, high + 0.5 / 86400)


def draw(data, path, title, size=DEFAULT_SIZE, bands=None, span=None):
    """Writes the picture to path (PNG or SVG by its extension), size pixels
    wide and high. An SVG keeps its texts as text."""
    import matplotlib
    import matplotlib.pyplot as plt
    figure = figure_of(data, title, size, bands, span)
    try:
        with matplotlib.rc_context({"svg.fonttype": "none"}):
            figure.savefig(path, dpi=DPI, format=os.path.splitext(path)[1][1:].lower())
    finally:
        plt.close(figure)


# -- command line ----------------------------------------------------------------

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


def private_servers(path):
    """(script, folder) when the settings file at path was written for the
    private servers of scripts/services.sh or scripts/cluster.sh (its first
    lines say so, and scripts/run-elevator.sh copies them into the working
    folder's file), else None."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            head = f.read(SETTINGS_MAX_BYTES)
    except OSError:
        return None
    for line in head.splitlines():
        found = PRIVATE_SERVERS.match(line.strip())
        # A folder since removed holds no rows: its start would make a new,
        # empty server.
        if found and os.path.isdir(found.group("folder")):
            return found.group("script"), found.group("folder")
    return None


# The first line of the settings that scripts/services.sh and
# scripts/cluster.sh write for their servers.
PRIVATE_SERVERS = re.compile(
    r"^# The private (?:servers|Galera cluster) of (?P<folder>.+) \(written by scripts/(?P<script>services|cluster)\.sh\)\.$")


def database_help(conf, settings, argv):
    """Lines that say how to get the database of the settings file conf
    going: the start command of the private servers it was written for (as
    scripts/run-elevator.sh's closing hint gives it), else which server it
    names."""
    scripts = os.path.dirname(os.path.abspath(__file__))
    private = private_servers(conf)
    if private is None:
        where = ", ".join("%s:%d" % server for server in servers(settings))
        return ["the database server that %s names (db_host, db_port: %s) does not answer: start it, or name "
                "another with --conf FILE" % (conf, where)]
    script, folder = private
    if script == "services":
        port = settings.get("db_port", "23061")
        ports = "" if port == "23061" else "EV_DB_PORT=%s " % shlex.quote(port)
        start, stop = "db-start", "db-stop"
    else:
        # The cluster's start takes its first node's port and the mail
        # catcher's, and starts them all.
        first = servers(settings)[0][1]
        mail = settings.get("mail_port", "2525")
        ports = ("" if first == 24073 else "EV_CLUSTER_PORT=%d " % first) + \
            ("" if mail == "2525" else "EV_MAIL_PORT=%s " % shlex.quote(mail))
        start, stop = "start", "stop"
    command = os.path.join(scripts, script + ".sh")
    again = " ".join(shlex.quote(word) for word in [sys.argv[0]] + list(argv))
    return ["%s is the settings file of the private %s in %s, which scripts/run-elevator.sh stops when the "
            "elevator ends; start it, draw, and stop it again:" % (conf, "database server" if script == "services"
                                                                   else "cluster", folder),
            "  %s%s %s %s && %s; %s %s %s" % (ports, shlex.quote(command), start, shlex.quote(folder), again,
                                             shlex.quote(command), stop, shlex.quote(folder))]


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
