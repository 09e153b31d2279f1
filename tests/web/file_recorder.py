"""Notes the texts a file takes while a program rewrites it, from outside
that program: one process, no threads, a look every millisecond.

    file_recorder.py FILE OUT

Appends to OUT one JSON line per new text of FILE: {"mtime_ns", "seen_ns",
"text"}, where mtime_ns is the file's modification time (set by the system
when the program wrote it, so a look that comes late still dates the text
right) and seen_ns when this process read it, both nanoseconds of the
system's clock since the epoch. A look that may have crossed a rewrite (the
file's time or size changed while it was read), or found the file emptied
by an open before its write, is made again at the next look. Runs until it
is ended with SIGTERM; every line is on the disk as soon as it is noted.
"""

import json
import os
import signal
import sys
import time


def look(path):
    """(mtime_ns, text) of a whole look at the file; None when there was
    none to be had."""
    try:
        before = os.stat(path)
        with open(path, "rb") as f:
            data = f.read()
        after = os.stat(path)
    except OSError:
        return None
    if (before.st_mtime_ns, before.st_size) != (after.st_mtime_ns, after.st_size) or not data:
        return None
    if len(data) != after.st_size:
        return None
    return after.st_mtime_ns, data.decode("latin-1")


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: file_recorder.py FILE OUT")
    path, out_path = sys.argv[1], sys.argv[2]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    last = None
    with open(out_path, "a", encoding="utf-8") as out:
        while True:
            found = look(path)
            if found is not None and found[1] != last:
                last = found[1]
                out.write(json.dumps({"mtime_ns": found[0], "seen_ns": time.time_ns(), "text": last}) + "\n")
                out.flush()
            time.sleep(0.001)


if __name__ == "__main__":
    main()
