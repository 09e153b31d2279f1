"""The trace on a disk that stalls and on a disk that fills, both real file
systems mounted for the test: a small ext4 image on a loop device frozen with
fsfreeze, and a tmpfs of 256 KiB. The scripted journey (trace_journey) writes
its trace there.

Usage (as root): EV_TRACE_JOURNEY=... EV_TRACE_SCRATCH=DIR python3 test_trace_disk.py
"""

import os
import queue
import re
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import trace_checks  # noqa: E402
from trace_checks import DEFAULT_LIMIT, ELEVATOR_LANES, JOURNEY, calls, lane_names, notices, scratch  # noqa: E402

# Generous: under the sanitizers on a loaded machine the clock that counts
# passes runs a few kernel seconds per wall second.
WAIT_SECONDS = 300.0
# What the full disk leaves for the trace.
ROOM = 32 * 1024


def run(*command):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)


class Journey:
    """trace_journey running, its standard error read line by line."""

    def __init__(self, folder, trace, clock, options):
        self.process = subprocess.Popen([JOURNEY, folder, trace, clock, str(DEFAULT_LIMIT)] + options,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self._queue = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stderr:
            self._queue.put(line)
        self._queue.put(None)

    def wait_for_line(self, pattern, timeout=WAIT_SECONDS):
        """The first line (from now on) that matches pattern; None when the
        program ends or the time runs out first."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self._queue.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                return None
            if line is None:
                self._queue.put(None)
                return None
            self.lines.append(line)
            found = re.search(pattern, line)
            if found:
                return found

    def finish(self, timeout=WAIT_SECONDS):
        """The exit status; every line of standard error is in self.lines."""
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        self._reader.join(30)
        self.process.stderr.close()
        while True:
            line = self._queue.get_nowait() if not self._queue.empty() else None
            if line is None:
                break
            self.lines.append(line)
        return status

    def recorded(self):
        """How many calls and keys the run records held."""
        found = [re.search(r"recorded (\d+) calls and (\d+) keys", line) for line in self.lines]
        found = [f for f in found if f]
        if len(found) != 1:
            raise AssertionError("no count of the records: %r" % self.lines)
        return int(found[0].group(1)), int(found[0].group(2))


class MountedDisk(unittest.TestCase):

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a file system of the test's own needs root")
        if not JOURNEY:
            self.fail("EV_TRACE_JOURNEY must name the built trace_journey")

    def mount(self, folder, *options):
        mountpoint = os.path.join(folder, "disk")
        os.makedirs(mountpoint)
        result = run("mount", *options, mountpoint)
        if result.returncode != 0:
            self.skipTest("mount is not allowed here: %s" % result.stdout.decode().strip())
        self.addCleanup(run, "umount", mountpoint)
        return mountpoint


class FrozenDiskTest(MountedDisk):

    def test_the_kernel_runs_on_while_the_disk_is_frozen(self):
        folder = scratch("frozen")
        image = os.path.join(folder, "disk.img")
        with open(image, "wb") as f:
            f.truncate(16 * 1024 * 1024)
        self.assertEqual(run("mkfs.ext4", "-q", "-F", image).returncode, 0)
        disk = self.mount(folder, "-o", "loop", image)
        work = os.path.join(folder, "work")
        os.makedirs(work)
        trace = os.path.join(disk, "trace.json")
        go, resume = os.path.join(work, "go"), os.path.join(work, "resume")

        # A buffer of 8 KiB: far less than the trace of the kernel seconds
        # run while the disk is frozen.
        journey = Journey(work, trace, "passes", ["--buffer", "8192", "--hold", go, "--pause-at", "3", resume])
        self.addCleanup(journey.finish, 1)
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline and journey.process.poll() is None:
            if os.path.exists(trace):
                with open(trace, "rb") as f:
                    if b"process_labels" in f.read():
                        break
            time.sleep(0.02)
        else:
            self.fail("the trace's head never reached the disk")

        self.assertEqual(run("fsfreeze", "-f", disk).returncode, 0)
        self.addCleanup(run, "fsfreeze", "-u", disk)  # a failed test leaves no frozen disk behind
        open(go, "w").close()
        # Three kernel seconds of the journey, tasks and keys, while no
        # write of the trace can reach the disk.
        paused = journey.wait_for_line(r"paused at")
        self.assertIsNotNone(paused, "the kernel's loop waited for the frozen disk: %r" % journey.lines)
        self.assertIsNone(journey.process.poll())

        self.assertEqual(run("fsfreeze", "-u", disk).returncode, 0)
        open(resume, "w").close()
        self.assertEqual(journey.finish(), 0, journey.lines)
        recorded_calls, recorded_keys = journey.recorded()

        events = trace_checks.load(trace)
        trace_checks.check_common(self, events)
        self.assertEqual(lane_names(events), ELEVATOR_LANES)
        # Writing resumed after the thaw: a notice of what was dropped while
        # the disk was frozen, with calls recorded after it.
        resumed = [e for e in notices(events, "trace events dropped: ") if "dropped" in e["args"]]
        self.assertTrue(resumed, "no notice of the events dropped while the disk was frozen")
        self.assertGreater(resumed[0]["args"]["dropped"], 0)
        self.assertIn("%d " % resumed[0]["args"]["dropped"], resumed[0]["name"])
        self.assertGreater(len(calls(events[events.index(resumed[0]):])), 100)
        # And at the close, how many in all: with the events in the file,
        # exactly the calls and keys the run records held.
        closing = [e for e in notices(events, "trace events dropped: ") if "dropped_in_all" in e["args"]]
        self.assertEqual(len(closing), 1)
        dropped = closing[0]["args"]["dropped_in_all"]
        self.assertGreaterEqual(dropped, sum(e["args"]["dropped"] for e in resumed))
        keys = [e for e in events if e.get("ph") == "i" and e["name"] == "key"]
        self.assertEqual(len(calls(events)) + len(keys) + dropped, recorded_calls + recorded_keys)
        self.assertEqual(events[-1], closing[0])


class FullDiskTest(MountedDisk):

    def test_a_full_disk_ends_the_trace_on_a_whole_event_and_says_so_once(self):
        folder = scratch("full")
        disk = self.mount(folder, "-t", "tmpfs", "-o", "size=256k", "tmpfs")
        work = os.path.join(folder, "work")
        os.makedirs(work)
        trace = os.path.join(disk, "trace.json")
        diagnostics = os.path.join(folder, "diagnostics.log")

        # The disk taken but for 32 KiB: the journey's trace (100 to 300 kB,
        # fewer runs on a loaded machine) is larger than what is left.
        free = os.statvfs(disk)
        with open(os.path.join(disk, "filler"), "wb") as f:
            f.write(b"x" * (free.f_bavail * free.f_frsize - ROOM))
        journey = Journey(work, trace, "wall", ["40", "--diagnostics", diagnostics])
        self.assertEqual(journey.finish(), 0, journey.lines)

        said = [line for line in journey.lines if "No space left on device" in line]
        self.assertEqual(len(said), 1, journey.lines)
        self.assertIn("trace %s: recording stopped: cannot write to it: No space left on device" % trace, said[0])
        with open(diagnostics, encoding="utf-8") as f:
            lines = [line for line in f.read().splitlines() if "No space left on device" in line]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("trace %s: recording stopped: cannot write to it: No space left on device" % trace, lines[0])

        self.assertLessEqual(os.path.getsize(trace), ROOM)
        events = trace_checks.load(trace)
        trace_checks.check_common(self, events)
        # The file ends on the last whole event before the disk was full,
        # then the notice of why recording stopped where the disk had room
        # for it (what the failed write leaves free depends on where in an
        # event the disk filled up; without room, standard error and the
        # diagnostics file above say it); the quit at the journey's end came
        # after it.
        stopped = notices(events, "tracing stopped: ")
        if stopped:
            self.assertEqual(stopped, [events[-1]])
            self.assertIn("No space left on device", events[-1]["name"])
        else:
            self.assertEqual(events[-1].get("ph"), "X", "the file ends on a whole run")
        self.assertGreater(len(calls(events)), 50)
        self.assertNotIn("q", [e["args"]["key"] for e in events if e.get("ph") == "i" and e["name"] == "key"])


if __name__ == "__main__":
    unittest.main()
