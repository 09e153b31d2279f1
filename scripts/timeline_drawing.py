"""The timeline's picture: bands on one time axis drawn with matplotlib,
written as PNG or SVG."""

import collections
import os

from timeline_series import motor_group, spans

BASKET_LABELS = ["1st floor", "1st-floor zone", "between zones", "2nd-floor zone", "2nd floor"]

GROUP_COLOURS = {
    "up": "#1f77b4", "down": "#17becf", "open": "#2ca02c", "close": "#bcbd22", "stop": "#c7c7c7",
    "command": "#9467bd", "other": "#7f7f7f",
}

DEFAULT_SIZE = (1600, 900)
DPI = 100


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
