#!/usr/bin/python3
"""How the timeline picture's cost grows with the rows drawn.

    /usr/bin/python3 bench/timeline_rows.py [ROWS...]    (default 1000 10000 100000)

For each count, a run in which every row changes the motor letter, the
command and the basket, with an emergency stop every seventh row (the most
bars, lines and shading a table of that many rows can ask for), is turned
into the series and drawn as a 1600x900 PNG, each in a process of its own.
Prints the seconds taken and the process's peak memory.
"""

import datetime
import os
import resource
import subprocess
import sys
import tempfile
import time

# The timeline command's modules lie in scripts/.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
import timeline_drawing  # noqa: E402
import timeline_series  # noqa: E402

LIMITS = ["yynnyynn", "nynnyynn", "nnnnyynn", "nnynyynn", "nnyyyynn", "nnyynynn"]
MOTORS = "juUkdDhoOtcCs"


def measure(count, picture):
    start = datetime.datetime(2026, 3, 14, 9, 0, 0)
    rows = []
    for k in range(count):
        day, clock = timeline_series.stamp(start + datetime.timedelta(seconds=2 * k))
        rows.append((k + 1, day, clock, "s" if k % 7 == 3 else "r", LIMITS[k % 6], "udoc"[k % 4], MOTORS[k % 13]))
    began = time.monotonic()
    timeline_drawing.draw(timeline_series.series(rows), picture, "Elevator bench, %d rows" % count)
    seconds = time.monotonic() - began
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024
    print("%8d rows  %6.1f s  peak %4d MB" % (count, seconds, peak))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--one":
        with tempfile.TemporaryDirectory() as folder:
            measure(int(sys.argv[2]), os.path.join(folder, "bench.png"))
        return 0
    for count in sys.argv[1:] or ["1000", "10000", "100000"]:
        subprocess.run([sys.executable, __file__, "--one", str(int(count))], check=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
