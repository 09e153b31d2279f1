"""The trace read by real tools from the npm registry (pinned in
viewers/package-lock.json, installed into EV_TRACE_VIEWERS by the
trace_viewers_install fixture): ajv-cli checks traces of the journey against
a JSON schema of the format (viewers/trace.schema.json), and speedscope,
in Debian's chromium driven by playwright-core, imports one and makes one
profile per task lane.

Usage: EV_TRACE_JOURNEY=... EV_TRACE_VIEWERS=DIR EV_TRACE_VIEWER_SOURCE=DIR python3 test_trace_viewers.py
"""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from trace_checks import ELEVATOR_LANES, run_journey  # noqa: E402

VIEWERS = os.environ.get("EV_TRACE_VIEWERS", "")
SOURCE = os.environ.get("EV_TRACE_VIEWER_SOURCE", "")
SCHEMA = os.path.join(SOURCE, "trace.schema.json")


def ajv(*data):
    return subprocess.run([os.path.join(VIEWERS, "node_modules", ".bin", "ajv"), "validate", "--all-errors",
                           "-s", SCHEMA] + [arg for path in data for arg in ("-d", path)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)


class ViewerTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        # The wall clock, fast, so that the calls have lengths to show; and
        # a trace that stopped at its size limit.
        cls.journey = run_journey("viewers", "wall", speed=20)
        cls.limited = run_journey("viewers-limit", "wall", limit=30000, speed=40)

    def test_the_traces_follow_the_format(self):
        result = ajv(self.journey, self.limited)
        self.assertEqual(result.returncode, 0, result.stdout.decode())
        self.assertEqual(result.stdout.decode().count(" valid"), 2, result.stdout.decode())

    def test_the_schema_refuses_what_the_format_does_not_allow(self):
        # The schema bites: an event with an args key of its own, a key event
        # of two letters, a call without its lists.
        with open(self.journey, encoding="utf-8") as f:
            events = json.load(f)
        call = next(e for e in events if e.get("ph") == "X")
        key = next(e for e in events if e.get("ph") == "i")
        broken = [
            dict(call, args=dict(call["args"], extra=1)),
            dict(key, args={"key": "uq"}),
            dict(call, args={k: v for k, v in call["args"].items() if k != "wrote"}),
        ]
        for index, event in enumerate(broken):
            path = self.journey + ".broken%d.json" % index
            with open(path, "w", encoding="utf-8") as f:
                json.dump(events[:5] + [event], f)
            with self.subTest(event=event):
                result = ajv(path)
                self.assertNotEqual(result.returncode, 0, result.stdout.decode())
                self.assertIn("invalid", result.stdout.decode())

    def test_speedscope_makes_a_profile_of_each_lane(self):
        result = subprocess.run(["node", os.path.join(SOURCE, "speedscope_loads.js"), self.journey],
                                cwd=VIEWERS, env=dict(os.environ, NODE_PATH=os.path.join(VIEWERS, "node_modules")),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=180)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        shown = json.loads(result.stdout.decode().strip().splitlines()[-1])
        self.assertEqual(shown["errors"], [])
        self.assertEqual(shown["shown"], [1, 4])
        names = [profile["name"] for profile in shown["profiles"]]
        self.assertEqual(names, ["elevator (pid 1), %s (tid %d)" % (name, tid) for tid, name in
                                 sorted(ELEVATOR_LANES.items())])
        for profile in shown["profiles"]:
            # Every lane's calls took some time: a weight above zero.
            self.assertRegex(profile["weight"], r"^\d+(\.\d+)?(ns|µs|us|ms|s)$")
            self.assertNotRegex(profile["weight"], r"^0(\.0+)?[a-zµ]*s$", profile)


if __name__ == "__main__":
    if not VIEWERS or not SOURCE:
        sys.exit("EV_TRACE_VIEWERS and EV_TRACE_VIEWER_SOURCE must be set")
    unittest.main()
