"""The stored rows of s_log as the series the timeline draws: their times
on one axis, the basket's and the door's places, the command and motor
letters and the emergency stops; and the stored date and time of a row
to and from a datetime."""

import datetime


# The four sensors of the basket (Limit positions 0 to 3) and of the door
# (4 to 7) move the same way: from the near end "yynn" one position a step
# through "nynn", "nnnn" and "nnyn" to the far end "nnyy". The step count is
# the height of the basket above the 1st floor and how far the door is open,
# both out of 4. Any other combination (a file edited by hand, a plant out of
# its rules) has no place and leaves a gap in the line.
SENSOR_STEPS = {"yynn": 0, "nynn": 1, "nnnn": 2, "nnyn": 3, "nnyy": 4}

# Motor letters by what they move, for the colour of their bars.
MOTOR_GROUPS = {
    "up": "juU", "down": "kdD", "open": "hoO", "close": "tcC", "stop": "s",
}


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
