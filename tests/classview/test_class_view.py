"""scripts/class-view.py against the e2e fixture's real MariaDB, without
elevators (rows are made by hand as the database's root):

- the starts it refuses, each with a message naming the setting: a writer's
  account, no reader account, another address without a token, a short
  token, a settings file others may read;
- a Host or an Origin from elsewhere is 403, on the page and on the live
  channel; other methods and paths are refused; with a token the live
  channel and the timeline need it;
- the state of each elevator from its rows (running, stopped since its first
  's' row, away), one statement a refresh for all of them, and the timeline
  picture of one.

Usage: EV_E2E_SERVICES=DIR EV_CLASSVIEW_PORT=PORT python3 test_class_view.py
"""

import asyncio
import datetime
import http.client
import os
import subprocess
import sys
import tempfile
import time
import unittest

import aiohttp  # Debian's python3-aiohttp, which the view itself needs

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from services import Services  # noqa: E402

VIEW = os.path.join(HERE, "..", "..", "scripts", "class-view.py")
PORT = int(os.environ.get("EV_CLASSVIEW_PORT", "0"))
TOKEN = "0123456789abcdef-token"
START_TIMEOUT = 30


class ClassViewTest(unittest.TestCase):

    def setUp(self):
        self.services = Services.from_environment()
        self.folder = tempfile.TemporaryDirectory(prefix="classview.")
        self.views = []

    def tearDown(self):
        for view in self.views:
            view.kill()
            view.wait(timeout=30)
            view.stdout.close()
            view.stderr.close()
        self.folder.cleanup()

    def settings(self, mode=0o600, **changes):
        """The fixture's settings (which name the reader pi_view) with
        changes; a value None drops the key."""
        with open(self.services.settings) as f:
            rows = f.read().splitlines()
        rows = [row for row in rows if row.split("=", 1)[0].strip() not in changes]
        rows += ["%s = %s" % (key, value) for key, value in changes.items() if value is not None]
        descriptor, path = tempfile.mkstemp(prefix="view.", suffix=".conf", dir=self.folder.name)
        os.close(descriptor)
        with open(path, "w") as f:
            f.write("\n".join(rows) + "\n")
        os.chmod(path, mode)
        return path

    def start(self, conf, *args):
        view = subprocess.Popen([sys.executable, VIEW, "--conf", conf, "--port", str(PORT), *args],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.views.append(view)
        return view

    def start_serving(self, conf, *args):
        view = self.start(conf, *args)
        line = view.stdout.readline()
        self.assertEqual(line, "http://127.0.0.1:%d/\n" % PORT, view.stderr.read() if not line else line)
        return view

    def request(self, path, host=None, origin=None, method="GET", upgrade=False):
        connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=30)
        try:
            connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            if host != "":
                connection.putheader("Host", host or "127.0.0.1:%d" % PORT)
            if origin is not None:
                connection.putheader("Origin", origin)
            if upgrade:
                connection.putheader("Upgrade", "websocket")
                connection.putheader("Connection", "Upgrade")
                connection.putheader("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==")
                connection.putheader("Sec-WebSocket-Version", "13")
            connection.endheaders()
            response = connection.getresponse()
            return response.status, response.getheader("Content-Type"), response.read() if not upgrade else b""
        finally:
            connection.close()

    def test_refused_starts_name_their_setting(self):
        password = self.services.setting("db_password")
        cases = [
            ("a writer's account", self.settings(view_user="pi", view_password=password), [],
             "view_user = pi may change the table (it holds INSERT)"),
            ("no reader account", self.settings(view_user=None, view_password=None), [],
             "set view_user and view_password"),
            ("another address without a token", self.settings(), ["--bind", "0.0.0.0"],
             "view_bind = 0.0.0.0 lets other machines see the class: set view_token"),
            ("a short token", self.settings(view_token="short"), [], "view_token must be at least 16 characters"),
            ("a file others may read", self.settings(mode=0o644), [], "holds db_password but others may read it"),
        ]
        for what, conf, args, message in cases:
            with self.subTest(what):
                view = self.start(conf, *args)
                out, err = view.communicate(timeout=START_TIMEOUT)
                self.assertEqual(view.returncode, 1, err)
                self.assertEqual(out, "", "no address printed")
                self.assertIn(message, err)

    def test_foreign_host_and_origin_are_refused(self):
        self.start_serving(self.settings())
        own = "http://127.0.0.1:%d" % PORT
        cases = [
            # path, Host (None: its own, "": none), Origin, upgrade, status
            ("/", None, None, False, 200),
            ("/", "localhost:%d" % PORT, None, False, 200),
            ("/", "evil.example:%d" % PORT, None, False, 403),
            ("/", "127.0.0.1:%d" % (PORT + 1), None, False, 403),
            ("/", "", None, False, 403),
            ("/", None, "http://evil.example", False, 403),
            ("/class-view.js", None, own, False, 200),
            ("/live", None, own, True, 101),
            ("/live", None, "http://localhost:%d" % PORT, True, 101),
            ("/live", None, "http://evil.example", True, 403),
            ("/live", None, None, True, 403),
            ("/live", "evil.example:%d" % PORT, own, True, 403),
            ("/timeline?elevator=x&minutes=5", None, "http://evil.example", False, 403),
            ("/elevator.conf", None, None, False, 404),
            ("/%2e%2e/elevator.conf", None, None, False, 404),
        ]
        for path, host, origin, upgrade, status in cases:
            with self.subTest(path=path, host=host, origin=origin):
                self.assertEqual(self.request(path, host, origin, upgrade=upgrade)[0], status)
        self.assertEqual(self.request("/", method="POST")[0], 405)

    def test_a_token_guards_the_live_channel_and_the_timeline(self):
        self.start_serving(self.settings(view_token=TOKEN))
        own = "http://127.0.0.1:%d" % PORT
        self.assertIn(b'data-token-required="yes"', self.request("/")[2])
        for query, status in (("", 403), ("?token=wrong", 403), ("?token=" + TOKEN[:-1], 403),
                              ("?token=" + TOKEN, 101)):
            with self.subTest(query=query):
                self.assertEqual(self.request("/live" + query, origin=own, upgrade=True)[0], status)
        self.assertEqual(self.request("/timeline?elevator=x&minutes=5")[0], 403)

    # -- the elevators' states from rows made by hand ----------------------

    def insert(self, elevator, seconds_ago, safety, limit="yynnyynn", command="N"):
        when = self.now - datetime.timedelta(seconds=seconds_ago)
        self.services.query(
            "insert into s_log (lg_ymd, lg_hms, lg_safety, lg_limit, lg_command, lg_permitcommand, "
            "lg_permitturnopen, lg_motor, lg_elevator) values (%s, %s, '%s', '%s', '%s', 'c', 'N', 's', '%s')"
            % (when.strftime("%Y%m%d"), when.strftime("%H%M%S"), safety, limit, command, elevator))
        return when.strftime("%H:%M:%S")

    def selects(self):
        return int(self.services.query("show global status like 'Com_select'")[0][1])

    async def messages(self, count):
        """The first `count` messages of the live channel that found the
        database answering."""
        found = []
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect("http://127.0.0.1:%d/live" % PORT,
                                          headers={"Origin": "http://127.0.0.1:%d" % PORT}) as channel:
                async for message in channel:
                    decoded = message.json()
                    if decoded["database"] == "ok":
                        found.append(decoded)
                        if len(found) == count:
                            return found
        return found

    def test_states_from_rows_one_statement_a_refresh(self):
        self.services.empty_log()
        self.now = datetime.datetime.now()
        self.insert("a-running", 1, "r", "nnyynnyy", "u")
        self.insert("b-stopped", 8, "r")
        stopped_at = self.insert("b-stopped", 6, "s", "nynnyynn", "u")
        self.insert("b-stopped", 4, "s", "nynnyynn", "u")
        self.insert("b-stopped", 2, "s", "nynnyynn", "u")
        self.insert("c-away", 30, "r")
        self.insert("d-stopped-again", 12, "s")
        self.insert("d-stopped-again", 10, "r")
        again_at = self.insert("d-stopped-again", 2, "s")
        self.start_serving(self.settings())

        first = asyncio.run(self.messages(1))[0]["elevators"]
        by_name = {shaft["name"]: shaft for shaft in first}
        self.assertEqual([shaft["name"] for shaft in first], ["a-running", "b-stopped", "c-away", "d-stopped-again"])
        self.assertEqual((by_name["a-running"]["state"], by_name["a-running"]["basket"],
                          by_name["a-running"]["door"], by_name["a-running"]["command_words"]), ("run", 4, 4, "up"))
        self.assertEqual((by_name["b-stopped"]["state"], by_name["b-stopped"]["stopped"], by_name["b-stopped"]["basket"]),
                         ("stop", stopped_at, 1))
        self.assertEqual(by_name["c-away"]["state"], "away")
        self.assertEqual((by_name["d-stopped-again"]["state"], by_name["d-stopped-again"]["stopped"]),
                         ("stop", again_at))

        # A row stored after the view started shows at a later refresh.
        self.now = datetime.datetime.now()
        self.insert("b-stopped", 0, "r", "nynnyynn", "u")
        self.insert("e-new", 0, "r")
        later = asyncio.run(self.messages(3))[-1]["elevators"]
        self.assertEqual([(shaft["name"], shaft["state"]) for shaft in later],
                         [("a-running", "run"), ("b-stopped", "run"), ("c-away", "away"), ("d-stopped-again", "stop"),
                          ("e-new", "run")])

        # Five elevators, the stops already known: one statement a refresh
        # (a refresh a second), not one an elevator.
        before, started = self.selects(), time.monotonic()
        asyncio.run(self.messages(5))
        spent = time.monotonic() - started
        statements = self.selects() - before
        self.assertLessEqual(statements, spent / 1.0 + 2, "%d statements in %.1f s" % (statements, spent))

        status, content_type, body = self.request("/timeline?elevator=b-stopped&minutes=5")
        self.assertEqual((status, content_type), (200, "image/png"))
        self.assertTrue(body.startswith(b"\x89PNG"))
        self.assertEqual(self.request("/timeline?elevator=nobody&minutes=5")[0], 404)
        self.assertEqual(self.request("/timeline?elevator=b-stopped&minutes=600")[0], 400)


if __name__ == "__main__":
    unittest.main()
