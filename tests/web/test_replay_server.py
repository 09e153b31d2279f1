"""scripts/replay.py as a server: it prints the address it listens on, on
127.0.0.1 only; serves the replay page, the two files it shares with the live
page and the trace, read afresh at each request (a trace still growing); and
nothing else: other paths, encoded or not, are 404, other methods 405, and a
Host that is not its own address 403.

Usage: python3 test_replay_server.py
"""

import http.client
import os
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
REPLAY = os.path.join(SOURCE, "scripts", "replay.py")
PAGE = os.path.join(SOURCE, "web", "page")


def start(trace, *args):
    """The server on `trace`; (process, port) once it has printed its address."""
    process = subprocess.Popen([sys.executable, REPLAY, trace, *args], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    if not line.startswith("http://127.0.0.1:"):
        process.kill()
        raise AssertionError("no address printed: %r %r" % (line, process.stderr.read()))
    return process, int(line.strip().rstrip("/").rsplit(":", 1)[1])


def request(port, path, method="GET", host=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        # The path as it stands: http.client would not send some of them.
        connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        connection.putheader("Host", host if host is not None else "127.0.0.1:%d" % port)
        connection.endheaders()
        response = connection.getresponse()
        return response.status, response.read(), response.getheader("Content-Type")
    finally:
        connection.close()


class ReplayServerTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="replay-server.")
        cls.trace = os.path.join(cls.folder, "trace.json")
        with open(cls.trace, "w") as f:
            f.write('[\n{"name":"process_name","ph":"M","pid":1,"tid":0,"args":{"name":"elevator"}}')
        cls.process, cls.port = start(cls.trace)

    @classmethod
    def tearDownClass(cls):
        cls.process.terminate()
        cls.process.wait(timeout=30)
        cls.process.stdout.close()
        cls.process.stderr.close()

    def test_serves_the_page_and_its_shared_files_as_they_are_on_the_disk(self):
        cases = [
            ("/", "replay.html", "text/html"),
            ("/replay.js", "replay.js", "text/javascript"),
            ("/view.js", "view.js", "text/javascript"),
            ("/page.css", "page.css", "text/css"),
        ]
        for path, name, kind in cases:
            with self.subTest(path=path):
                status, body, content_type = request(self.port, path)
                self.assertEqual(status, 200)
                with open(os.path.join(PAGE, name), "rb") as f:
                    self.assertEqual(body, f.read())
                self.assertTrue(content_type.startswith(kind), content_type)

    def test_serves_the_trace_as_it_stands_at_each_request(self):
        status, body, _ = request(self.port, "/trace.json")
        self.assertEqual(status, 200)
        with open(self.trace, "rb") as f:
            self.assertEqual(body, f.read())
        # The program writes on: the next request has the new event too.
        more = b',\n{"name":"thread_name","ph":"M","pid":1,"tid":41,"args":{"name":"input"}}'
        with open(self.trace, "ab") as f:
            f.write(more)
        status, grown, _ = request(self.port, "/trace.json")
        self.assertEqual(status, 200)
        self.assertEqual(grown, body + more)

    def test_nothing_else(self):
        cases = [
            ("GET", "/index.html", 404),
            ("GET", "/page.js", 404),
            ("GET", "/replay.py", 404),
            ("GET", "/../scripts/replay.py", 404),
            ("GET", "/%2e%2e/scripts/replay.py", 404),
            ("GET", "/..%2fREADME.md", 404),
            ("GET", "//etc/passwd", 404),
            ("GET", "/trace.json?x=1", 404),
            ("GET", "/replay.js/", 404),
            ("GET", "/live", 404),
            ("POST", "/", 405),
            ("PUT", "/trace.json", 405),
            ("DELETE", "/trace.json", 405),
        ]
        for method, path, expected in cases:
            with self.subTest(method=method, path=path):
                status, body, _ = request(self.port, path, method)
                self.assertEqual(status, expected)
                self.assertNotIn(b"process_name", body)
                self.assertNotIn(b"<html", body)

    def test_a_host_other_than_its_address_is_refused(self):
        for host in ["evil.example:%d" % self.port, "127.0.0.1", "127.0.0.1:1", "", "localhost.evil.example:%d" % self.port]:
            with self.subTest(host=host):
                status, body, _ = request(self.port, "/trace.json", host=host)
                self.assertEqual(status, 403)
                self.assertNotIn(b"process_name", body)
        status, _, _ = request(self.port, "/trace.json", host="localhost:%d" % self.port)
        self.assertEqual(status, 200)

    def test_listens_on_loopback_only(self):
        # Every other address of this machine finds nothing there.
        found = {info[4][0] for info in socket.getaddrinfo(socket.gethostname(), None, socket.AF_INET)}
        for address in sorted(found - {"127.0.0.1"}):
            with self.subTest(address=address):
                with self.assertRaises(OSError):
                    socket.create_connection((address, self.port), timeout=5).close()
        with open("/proc/net/tcp") as f:
            listening = [line.split() for line in f.readlines()[1:]]
        ours = [fields[1] for fields in listening if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == self.port]
        self.assertEqual(ours, ["0100007F:%04X" % self.port])

    def test_the_port_given_and_the_refusals_at_start(self):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        process, got = start(self.trace, "--port", str(port))
        try:
            self.assertEqual(got, port)
            self.assertEqual(request(port, "/")[0], 200)
        finally:
            process.terminate()
            process.wait(timeout=30)
            process.stdout.close()
            process.stderr.close()
        # A port taken, a missing trace: a message and no server.
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        try:
            cases = [
                ([self.trace, "--port", str(taken.getsockname()[1])], 1, "cannot listen on 127.0.0.1:%d" % taken.getsockname()[1]),
                ([os.path.join(self.folder, "missing.json")], 2, "missing.json: no such file"),
            ]
            for args, status, message in cases:
                with self.subTest(args=args):
                    result = subprocess.run([sys.executable, REPLAY, *args], stdin=subprocess.DEVNULL,
                                            capture_output=True, text=True, timeout=30)
                    self.assertEqual(result.returncode, status)
                    self.assertIn(message, result.stderr)
                    self.assertEqual(result.stdout, "")
        finally:
            taken.close()


if __name__ == "__main__":
    unittest.main()
