"""The lab's controls over the page's live channel, against the real program
on the wall clock with a token:

- each control line is judged by the settings file's rules: in force (the
  page's state shows the faults and the greedy task) or refused with its
  reason (a bad value, no lab key, the door-closed sensor stuck closed),
  and a line that replaces its key's faults frees the others;
- a stuck sensor reaches Limit.txt on disk at the plant's next step, and
  clearing it gives the plant's own letter back;
- the greedy task comes and goes with its control, its lane in the runs;
- controls sent faster than the kernel takes them are refused at once with
  a reason, and what was taken is in force; a line with a control
  character is no control; no channel without the token, so no control;
- the door-open time-out shows running and then the moment it fired.

Usage: EV_E2E_SERVICES=DIR EV_WEB_PORT=PORT python3 test_lab_controls.py PATH_TO_elevator
"""

import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
import wsclient  # noqa: E402

HOST = "127.0.0.1"
TOKEN = "a-token-of-the-lab-0123456789"
HOG = 50


def port():
    return int(os.environ["EV_WEB_PORT"])


def live(token=TOKEN):
    path = "/live" + ("?token=" + token if token is not None else "")
    return wsclient.upgrade(HOST, port(), path=path, origin="http://%s:%d" % (HOST, port()))


class Listener:
    """Reads a channel on a thread of its own: the newest state, every
    control verdict the server sent this page directly, the tasks seen in
    the runs."""

    def __init__(self, channel):
        self.channel = channel
        self.state = None
        self.direct = []
        self.tasks_seen = set()
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            while True:
                message = wsclient.receive_message(self.channel)
                if message is None:
                    return
                with self.lock:
                    if message.get("state"):
                        self.state = message["state"]
                    if message.get("control"):
                        self.direct.append(message["control"])
                    for run in message.get("runs") or []:
                        self.tasks_seen.add(run[0])
        except OSError:
            pass

    def wait_for(self, what, probe, timeout=15.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                found = probe(self.state) if self.state else None
            if found:
                return found
            time.sleep(0.02)
        raise AssertionError("no state showed %s within %.0f s; the last: %s" % (what, timeout, self.state))

    def send(self, line):
        wsclient.send_text(self.channel, line)


def fault_names(state):
    return sorted(fault["name"] for fault in state["lab"]["faults"])


def verdict_on(line):
    """A probe: the state's verdict on `line`, once it is there."""
    def probe(state):
        control = state["lab"]["control"]
        return control if control and control["line"] == line else None
    return probe


class LabControls(harness.ElevatorTestCase):

    def setUp(self):
        super().setUp()
        with open(os.path.join(self.work, "elevator.conf"), "a") as f:
            f.write("kernel_clock = wall\ndemo = off\nweb_port = %d\nweb_token = %s\n" % (port(), TOKEN))
        self.terminal = self.new_terminal()
        self.terminal.run_program(self.program, self.work)
        self.terminal.wait_for(lambda screen: "COMMAND>" in screen, what="the elevator's menu")
        self.page = Listener(live())
        self.addCleanup(self.page.channel.close)
        self.page.wait_for("the lab", lambda state: "lab" in state)

    def judge(self, line):
        self.page.send(line)
        return self.page.wait_for("the verdict on %r" % line, verdict_on(line))

    def test_each_control_is_judged_by_the_settings_rules(self):
        cases = [
            # line, taken, a part of the reason, the faults in force afterwards
            ("lab_stuck = 3n 7y", True, "", ["sensor 3 stuck at n", "sensor 7 stuck at y"]),
            ("lab_stall = door", True, "", ["door stalled", "sensor 3 stuck at n", "sensor 7 stuck at y"]),
            ("lab_stuck = 1n", True, "", ["door stalled", "sensor 1 stuck at n"]),
            ("lab_stuck = 4y", False, "door-closed sensor", ["door stalled", "sensor 1 stuck at n"]),
            ("lab_slow = 11", False, "from 1 to 10", ["door stalled", "sensor 1 stuck at n"]),
            ("lab_slow = 4", True, "", ["door stalled", "plant 4 times as slow", "sensor 1 stuck at n"]),
            ("lab_stall = basket", False, "hoist, door or hoist door", None),
            ("lab_hog = 80 every 50", False, "below P", None),
            ("lab_speed = 3", False, "not a lab key", None),
            ("lab_stuck 3n", False, "key = value", None),
            ("lab_stuck =", True, "", ["door stalled", "plant 4 times as slow"]),
            ("lab_stall =", True, "", ["plant 4 times as slow"]),
            ("lab_slow = 1", True, "", []),
        ]
        expected = []
        for line, taken, reason, faults in cases:
            with self.subTest(line=line):
                verdict = self.judge(line)
                self.assertEqual(verdict["taken"], taken, verdict)
                self.assertIn(reason, verdict["reason"])
                if faults is not None:
                    expected = faults
                state = self.page.wait_for("the faults after %r" % line,
                                           lambda state: state if fault_names(state) == expected else None)
                for fault in state["lab"]["faults"]:
                    self.assertLessEqual(fault["since"], state["kernel"])

    def test_a_stuck_sensor_reaches_limit_txt_and_lets_go(self):
        self.assertEqual(self.signals()["Limit"], "yynnyynn")
        self.assertTrue(self.judge("lab_stuck = 0n 6y")["taken"])
        self.wait_signals(self.terminal, timeout=10, Limit="nynnyyyn")
        self.assertTrue(self.judge("lab_stuck =")["taken"])
        self.wait_signals(self.terminal, timeout=10, Limit="yynnyynn")

    def test_the_greedy_task_comes_and_goes(self):
        verdict = self.judge("lab_hog = 20 every 200 sliced")
        self.assertTrue(verdict["taken"], verdict)
        state = self.page.wait_for("the hog", lambda state: state if state["lab"]["hog"] else None)
        self.assertEqual(state["lab"]["hog"], {"work": 20, "period": 200, "sliced": True})
        self.page.wait_for("the hog's runs", lambda state: HOG in self.page.tasks_seen)
        self.page.wait_for("its name", lambda state: state["names"].get(str(HOG)) == "lab hog")
        self.assertTrue(self.judge("lab_hog =")["taken"])
        self.page.wait_for("no hog", lambda state: state["lab"]["hog"] is None and state)

    def test_a_flood_of_controls_is_refused_with_a_reason(self):
        lines = ["lab_slow = %d" % (2 + i % 8) for i in range(40)] + ["lab_slow = 7"]
        self.page.channel.sendall(b"".join(wsclient.frame(line.encode()) for line in lines))
        self.page.wait_for("some refused at once", lambda state: self.page.direct, timeout=10)
        for control in self.page.direct:
            self.assertFalse(control["taken"])
            self.assertIn("too many controls", control["reason"])
        # Whatever was taken is in force: the last line taken is the last
        # verdict, and its factor stands.
        state = self.page.wait_for("a verdict", lambda state: state["lab"]["control"] and state)
        time.sleep(0.5)
        state = self.page.state
        last = state["lab"]["control"]["line"]
        self.assertIn(last, lines)
        self.assertEqual(fault_names(state), ["plant %s times as slow" % last.split()[-1]])

    def test_no_control_without_the_token_nor_with_a_control_character(self):
        with self.assertRaises(wsclient.Refused) as refused:
            live(token=None)
        self.assertEqual(refused.exception.status, 403)
        self.page.send("lab_stall = hoist\x01")
        self.page.send("lab_stall = door\ttrue")
        self.assertTrue(self.judge("lab_slow = 2")["taken"])
        # Sent before that one and taken in order: they would have been
        # judged by now.
        self.assertEqual(fault_names(self.page.state), ["plant 2 times as slow"])
        self.assertEqual(self.page.state["lab"]["control"]["line"], "lab_slow = 2")

    def test_the_door_open_time_out_runs_and_fires(self):
        # 'o' opens the door from the 1st floor; the command ends with the
        # door open, the permit raised, and after ten whole seconds the
        # controller orders the door closed.
        self.terminal.send("o")
        state = self.page.wait_for("the time-out running", lambda state: (
            state["lab"]["doorTimeout"] and state["lab"]["doorTimeout"]["permit"] == 1 and state), timeout=30)
        self.assertIsNone(state["lab"]["doorTimeout"]["firedAt"])
        opened_at = state["kernel"]
        state = self.page.wait_for("the time-out fired", lambda state: (
            state["lab"]["doorTimeout"]["firedAt"] is not None and state), timeout=30)
        fired = state["lab"]["doorTimeout"]["firedAt"]
        self.assertGreaterEqual(fired - opened_at, 9.0)
        self.assertLess(fired - opened_at, 14.0)
        self.wait_signals(self.terminal, timeout=30, Limit="yynnyynn")


if __name__ == "__main__":
    harness.main()
