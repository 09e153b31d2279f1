"""The page's server against what a hostile or broken client does, with the
real program on the wall clock, bound to 127.0.0.2 with a token:

- requests outside the page's own files (traversal, encoded or not), other
  methods, a foreign Host: refused, and nothing of the disk served; a path
  that decodes and normalises to one of the page's own is that file;
- the live channel without the token, with a wrong one, from a foreign
  Origin: 403, and no key taken; with the token a key is taken;
- 200 sockets at once, a reader that never reads and an oversized frame:
  the program keeps its pace (task lateness and the plant's two seconds,
  measured from the runs a good page receives), the next good request is
  answered, the never-reader and the oversized frame are dropped;
- one page floods the live channel with keys while another sends 's', with
  two busy loops beside the program: every 's' reaches Safety.txt.

The Host a page may name for each form of web_bind (loopback, written with
leading zeros, every address, an address of this machine, with web_hosts).

And the start refused (status 1, a message naming web_token) for a bind
beyond 127.0.0.1 without a token, a short token, a token in a file others
can read; (naming web_bind) for a bind no browser can reach.

Usage: EV_E2E_SERVICES=DIR EV_WEB_PORT=PORT python3 test_hostile.py PATH_TO_elevator [CLASS ...]
"""

import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
import wsclient  # noqa: E402

HOST = "127.0.0.2"
TOKEN = "a-token-of-the-class-0123456789"
PLANT_STEP = 2.0
STEP_TOLERANCE = 0.3
# How much later than without an attack a task may start (99th percentile):
# generous for a shared machine; the benchmark has the real figures.
LATENESS_MARGIN = 0.005
ATTACK_SECONDS = 8.0
# The longest frame a page may send.
LONGEST_FRAME = 125
# What a hostile page declares, and how much the program's memory may grow
# while three such pages send all but the last byte of their frame.
HUGE_FRAME = 64 << 20
MEMORY_MARGIN_KB = 16 * 1024


def port():
    return int(os.environ["EV_WEB_PORT"])


def http(request, host=HOST, timeout=5.0):
    """Sends raw request bytes; returns (status, body)."""
    with socket.create_connection((host, port()), timeout=timeout) as sock:
        sock.sendall(request)
        answer = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    parts = head.split(b" ", 2)
    return (int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0), body


def get(path, host_header=None, method="GET", host=HOST):
    host_header = host_header or "%s:%d" % (host, port())
    return http(("%s %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (method, path, host_header)).encode(),
                host=host)


def live(token=TOKEN, origin=None):
    origin = origin or "http://%s:%d" % (HOST, port())
    path = "/live" + ("?token=" + token if token is not None else "")
    return wsclient.upgrade(HOST, port(), path=path, origin=origin)


def lateness_p99(runs, tasks=(41, 42, 43)):
    late = sorted(run[2] - run[1] for run in runs if run[0] in tasks)
    assert late, "no runs of %s received" % (tasks,)
    return late[min(len(late) - 1, int(len(late) * 0.99))]


def collect_runs(channel, seconds):
    runs = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        message = wsclient.receive_message(channel)
        if message is None:
            raise AssertionError("the good page was dropped")
        runs.extend(message["runs"])
    return runs


class Drain:
    """Reads whatever the server sends on a channel, on a thread of its own,
    so that the page is not dropped as a slow reader; counts the messages."""

    def __init__(self, channel):
        self.channel = channel
        self.messages = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            while wsclient.receive_message(self.channel) is not None:
                self.messages += 1
        except OSError:
            pass

    def wait_for_more(self, timeout=10.0):
        """True once a message comes after those counted so far."""
        seen = self.messages
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.messages > seen:
                return True
            time.sleep(0.05)
        return False


class Flood:
    """A page that sends keys as fast as its socket takes them, for as long
    as it is open. 'x' is no key of the elevator's: it fills the backlogs
    and changes nothing."""

    def __init__(self, channel):
        self.channel = channel
        self.sent = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        Drain(channel)
        self.thread.start()

    def _run(self):
        burst = wsclient.frame(b"x") * 64
        try:
            while not self.stop.is_set():
                self.channel.sendall(burst)
                self.sent += 64
        except OSError:
            pass

    def close(self):
        self.stop.set()
        self.thread.join(timeout=10)
        self.channel.close()


def program_pid(program, work):
    """The pid of the program running in the working folder `work`."""
    exe = os.path.realpath(program)
    cwd = os.path.realpath(work)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/exe" % entry) == exe and os.readlink("/proc/%s/cwd" % entry) == cwd:
                return int(entry)
        except OSError:
            continue
    raise AssertionError("the program is not running in %s" % work)


def memory_kb(pid):
    """The program's resident memory now (VmRSS) and at its peak (VmHWM), in kB."""
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0])
    return values


def send_all_but_the_last_byte(channel, declared):
    """Sends the head of a frame declaring `declared` bytes and then all of
    its payload but the last byte, or as much as the server takes before it
    closes."""
    chunk = b"u" * (1 << 20)
    left = declared - 1
    try:
        channel.sendall(wsclient.frame_head(declared))
        while left > 0:
            channel.sendall(chunk[:left])
            left -= min(left, len(chunk))
    except OSError:
        pass


def machine_address():
    """This machine's first address beyond loopback and its network's
    broadcast address, from `ip`; (None, None) when it has none."""
    shown = subprocess.run(["ip", "-4", "-o", "addr", "show", "scope", "global"], capture_output=True, text=True,
                           check=False).stdout.split()
    if "inet" not in shown:
        return None, None
    address = shown[shown.index("inet") + 1].split("/")[0]
    broadcast = shown[shown.index("brd") + 1] if "brd" in shown else None
    return address, broadcast


def busy_loops(count):
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]


class ProgramOnTheWeb(harness.ElevatorTestCase):
    """The program on the wall clock, serving its page on HOST with the token."""

    def setUp(self):
        super().setUp()
        with open(os.path.join(self.work, "elevator.conf"), "a") as f:
            f.write("kernel_clock = wall\nweb_port = %d\nweb_bind = %s\nweb_token = %s\n" % (port(), HOST, TOKEN))
        self.terminal = self.new_terminal()
        self.terminal.run_program(self.program, self.work)
        self.terminal.wait_for(lambda screen: "COMMAND>" in screen, what="the elevator's menu")


class HostileClients(ProgramOnTheWeb):

    def test_refuses_what_is_not_the_page(self):
        cases = [
            ("/../elevator.conf", 404),
            ("/%2e%2e/elevator.conf", 404),
            ("/..%2felevator.conf", 404),
            ("/%2E%2E%2F%2E%2E%2Fetc%2Fpasswd", 404),
            ("/page.js/../../elevator.conf", 404),
            ("//etc/passwd", 404),
            ("/Limit.txt", 404),
            ("/elevator.conf", 404),
        ]
        for path, status in cases:
            with self.subTest(path=path):
                got, body = get(path)
                self.assertEqual(got, status)
                self.assertNotIn(b"db_password", body)
                self.assertNotIn(b"root:", body)
        for method in ("POST", "PUT", "DELETE"):
            with self.subTest(method=method):
                self.assertEqual(get("/", method=method)[0], 405)
        self.assertEqual(get("/", host_header="evil.example:%d" % port())[0], 403)
        status, body = get("/")
        self.assertEqual(status, 200)
        self.assertIn(b'data-token-required="yes"', body)

    def test_paths_are_taken_decoded_and_normalised(self):
        # Each of these comes out of civetweb's decoding and normalisation as
        # one of the page's own paths, and is that file.
        cases = [
            ("/%70age.js", "/page.js"),
            ("/index.html%00", "/index.html"),
            ("/%2fpage.js", "/page.js"),
            ("/%2e/page.js", "/page.js"),
            ("//page.js", "/page.js"),
            ("/x/../page.js", "/page.js"),
            ("/%2E%2E/page.css", "/page.css"),
        ]
        for path, same_as in cases:
            with self.subTest(path=path):
                status, body = get(path)
                expected_status, expected = get(same_as)
                self.assertEqual((status, expected_status), (200, 200))
                self.assertEqual(body, expected)

    def test_no_key_without_the_token(self):
        before = self.signals()
        for token, origin in [(None, None), ("wrong-token-0123456789", None),
                              (TOKEN[:-1], None), (TOKEN, "http://evil.example"),
                              (TOKEN, "http://127.0.0.1:%d" % port())]:
            with self.subTest(token=token, origin=origin):
                with self.assertRaises(wsclient.Refused) as refused:
                    live(token, origin)
                self.assertEqual(refused.exception.status, 403)
        time.sleep(1.0)   # ten runs of the input task
        self.assertEqual(self.signals(), before)

        channel = live()
        wsclient.send_text(channel, "s")
        self.wait_signals(self.terminal, timeout=10, Safety="s")
        channel.close()

    def test_a_stop_gets_through_another_pages_flood(self):
        safety = os.path.join(self.work, "Safety.txt")
        loops = busy_loops(2)
        flood = Flood(live())
        stopper = live()
        Drain(stopper)
        try:
            # The flood is under way: the backlogs are full from here on.
            deadline = time.monotonic() + 30
            while flood.sent < 10000 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertGreaterEqual(flood.sent, 10000, "the flood did not get going")
            for attempt in range(10):
                with self.subTest(attempt=attempt):
                    with open(safety, "w") as f:
                        f.write("r")
                    self.wait_signals(self.terminal, timeout=10, Safety="r")
                    wsclient.send_text(stopper, "s")
                    self.wait_signals(self.terminal, timeout=30, Safety="s")
        finally:
            flood.close()
            stopper.close()
            for loop in loops:
                loop.kill()
                loop.wait()

    def test_a_frame_is_refused_by_its_declared_length(self):
        # Every form of the length field, just over the limit and far
        # beyond: after the frame's head alone the page is told "message too
        # big" and let go.
        for declared, long_form in [(LONGEST_FRAME + 1, False), (70000, False), (LONGEST_FRAME + 1, True),
                                    (2 ** 63 - 1, True)]:
            with self.subTest(declared=declared, long_form=long_form):
                channel = live()
                channel.sendall(wsclient.frame_head(declared, long_form=long_form) + b"u")
                self.assertEqual(wsclient.receive_close(channel), (1009, "message too big"))
                self.assertTrue(closed_by_server(channel.sock))
                channel.close()
        # A browser masks every frame it sends: one without a mask is a
        # protocol error.
        channel = live()
        channel.sendall(b"\x81\x01u")
        self.assertEqual(wsclient.receive_close(channel)[0], 1002)
        self.assertTrue(closed_by_server(channel.sock))
        channel.close()
        # A frame at the limit is no key, and the channel stays: the key after it is taken.
        channel = live()
        channel.sendall(wsclient.frame(b"x" * LONGEST_FRAME))
        wsclient.send_text(channel, "s")
        self.wait_signals(self.terminal, timeout=10, Safety="s")
        channel.close()

    def test_huge_frames_take_no_memory(self):
        pid = program_pid(self.program, self.work)
        good = Drain(live())
        self.assertTrue(good.wait_for_more(), "the good page gets nothing")
        before = memory_kb(pid)
        attackers = [live() for _ in range(3)]
        for channel in attackers:
            send_all_but_the_last_byte(channel, HUGE_FRAME)
        # One more sends its frame right behind the upgrade, before the
        # server has answered it.
        eager = wsclient.Channel(socket.create_connection((HOST, port()), timeout=10), b"")
        eager.sendall(("GET /live?token=%s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\nOrigin: http://%s:%d\r\n\r\n"
                       % (TOKEN, HOST, port(), HOST, port())).encode())
        send_all_but_the_last_byte(eager, HUGE_FRAME)
        during = memory_kb(pid)
        for what in ("VmRSS", "VmHWM"):
            self.assertLess(during[what] - before[what], MEMORY_MARGIN_KB,
                            "%s %d kB before four frames of %d MB, %d kB after"
                            % (what, before[what], HUGE_FRAME >> 20, during[what]))
        # Each was let go (told 1009 as the test above shows, unless the
        # close came while it was still sending and was reset).
        for channel in attackers + [eager]:
            self.assertTrue(closed_by_server(channel.sock), "a sender of a huge frame is still served")
            channel.close()
        self.assertTrue(good.wait_for_more(), "the good page was harmed")
        good.channel.close()

class PaceUnderAttack(ProgramOnTheWeb):
    """Its own CTest test, run with nothing beside it: the lateness under
    attack is compared with the lateness just before, and tests beside it
    would change the machine's load between the two."""

    def test_keeps_its_pace_under_attack(self):
        good = live()
        calm = collect_runs(good, ATTACK_SECONDS)
        calm_p99 = lateness_p99(calm)

        crowd = []
        for _ in range(200):
            sock = socket.socket()
            sock.settimeout(5)
            sock.connect((HOST, port()))
            crowd.append(sock)
        never_reads = socket.socket()
        never_reads.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        never_reads.settimeout(10)
        never_reads.connect((HOST, port()))
        never_reads.sendall(("GET /live?token=%s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\n"
                             "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\nOrigin: http://%s:%d\r\n\r\n"
                             % (TOKEN, HOST, port(), HOST, port())).encode())
        oversized = live()
        oversized.sendall(wsclient.frame(b"u" * 100000))

        attacked = collect_runs(good, ATTACK_SECONDS)
        started = time.monotonic()
        status, _ = get("/")
        answer_seconds = time.monotonic() - started
        for sock in crowd:
            sock.close()

        self.assertEqual(status, 200)
        self.assertLess(answer_seconds, 15.0)
        self.assertLess(lateness_p99(attacked), calm_p99 + LATENESS_MARGIN,
                        "lateness p99 %.4f s under attack, %.4f s before" % (lateness_p99(attacked), calm_p99))
        plant = [run[2] for run in calm + attacked if run[0] == 44]
        gaps = [later - earlier for earlier, later in zip(plant, plant[1:])]
        self.assertGreaterEqual(len(gaps), 4)
        for gap in gaps:
            self.assertLess(abs(gap - PLANT_STEP), STEP_TOLERANCE, "plant runs %s s apart" % gaps)
        # Both were dropped: after what was already sent, the server's end is closed.
        self.assertTrue(closed_by_server(never_reads), "the reader that never reads is still served")
        self.assertTrue(closed_by_server(oversized.sock), "the oversized frame's sender is still served")
        self.assertEqual(self.signals()["Command"], "N", "no key taken from the oversized frame")
        for sock in (never_reads, oversized, good):
            sock.close()


def closed_by_server(sock, timeout=10.0):
    """Reads out whatever is buffered; true when the stream then ends."""
    sock.settimeout(timeout)
    try:
        while sock.recv(65536):
            pass
        return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


class PageAddresses(harness.ElevatorTestCase):
    """The Host a page may name, for each form of web_bind, over real
    connections: the address it was reached at (and localhost on loopback),
    and the names web_hosts lists; never another name or address, which is
    what a foreign page behind a rebound name would send."""

    def serve(self, bind, **settings):
        self.services.install_settings(self.work, kernel_clock="wall", demo="off", web_port=port(), web_bind=bind,
                                       **settings)
        terminal = self.new_terminal()
        terminal.run_program(self.program, self.work)
        self.printed = terminal.wait_for(lambda screen: "The elevator's page: " in screen, what="the page's address")
        terminal.wait_for(lambda screen: "COMMAND>" in screen, what="the elevator's menu")
        return terminal

    def stop(self, terminal):
        pid = program_pid(self.program, self.work)
        terminal.kill()
        deadline = time.monotonic() + 30
        while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
            time.sleep(0.05)

    def check_hosts(self, reached_at, cases):
        for host_header, status in cases:
            with self.subTest(reached_at=reached_at, host=host_header):
                got, _ = get("/", host_header=host_header % port() if "%d" in host_header else host_header,
                             host=reached_at)
                self.assertEqual(got, status)

    def test_loopback_bind(self):
        for bind in ("127.0.0.1", "127.000.000.001"):
            with self.subTest(bind=bind):
                terminal = self.serve(bind)
                try:
                    self.assertIn("The elevator's page: http://127.0.0.1:%d/" % port(), self.printed)
                    self.check_hosts("127.0.0.1", [("127.0.0.1:%d", 200), ("localhost:%d", 200),
                                                   ("LocalHost:%d", 200), ("127.000.000.001:%d", 403),
                                                   ("127.0.0.2:%d", 403), ("evil.example:%d", 403),
                                                   ("elevator.lan:%d", 403), ("127.0.0.1:1%d", 403),
                                                   ("127.0.0.1", 403)])
                finally:
                    self.stop(terminal)

    def test_every_address(self):
        address, _ = machine_address()
        terminal = self.serve("0.0.0.0", web_token=TOKEN, web_hosts="Elevator.lan, 203.0.113.9")
        try:
            # The address it prints is one a browser on this machine opens.
            self.assertIn("The elevator's page: http://127.0.0.1:%d/" % port(), self.printed)
            self.check_hosts("127.0.0.1", [("127.0.0.1:%d", 200), ("localhost:%d", 200), ("0.0.0.0:%d", 200),
                                           ("elevator.lan:%d", 200), ("ELEVATOR.LAN:%d", 200),
                                           ("203.0.113.9:%d", 200), ("other.lan:%d", 403),
                                           ("evil.example:%d", 403), ("127.0.0.2:%d", 403),
                                           ("elevator.lan:1%d", 403)])
            self.check_hosts("127.0.0.2", [("127.0.0.2:%d", 200), ("127.0.0.1:%d", 403)])
            if address is not None:
                self.check_hosts(address, [(address + ":%d", 200), ("elevator.lan:%d", 200),
                                           ("localhost:%d", 403), ("127.0.0.1:%d", 403), ("0.0.0.0:%d", 403)])
                self.check_hosts("127.0.0.1", [(address + ":%d", 403)])
            # The live channel: the Origin of a page from one of those names, never a foreign one.
            for origin, opens in [("http://localhost:%d" % port(), True), ("http://elevator.lan:%d" % port(), True),
                                  ("http://evil.example:%d" % port(), False)]:
                with self.subTest(origin=origin):
                    try:
                        wsclient.upgrade("127.0.0.1", port(), path="/live?token=" + TOKEN, origin=origin,
                                         host_header="localhost:%d" % port()).close()
                        opened = True
                    except wsclient.Refused as refused:
                        self.assertEqual(refused.status, 403)
                        opened = False
                    self.assertEqual(opened, opens)
        finally:
            self.stop(terminal)

    def test_an_address_of_this_machine(self):
        address, _ = machine_address()
        if address is None:
            self.skipTest("this machine has no address beyond loopback")
        terminal = self.serve(address, web_token=TOKEN)
        try:
            self.check_hosts(address, [(address + ":%d", 200), ("localhost:%d", 403), ("127.0.0.1:%d", 403),
                                       ("0.0.0.0:%d", 403), ("evil.example:%d", 403)])
        finally:
            self.stop(terminal)


class StartRefused(harness.ScratchTestCase):
    """The page drives the elevator: the program will not serve it beyond
    127.0.0.1 without a proper token, and says why."""

    def start(self, settings, mode=0o600):
        self.write_file("elevator.conf", settings, mode)
        return subprocess.run([self.program], cwd=self.work, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=30, check=False)

    def test_refused_with_a_message_naming_web_token(self):
        cases = [
            ("another address without a token", "web_port = %d\nweb_bind = 127.0.0.2\n" % port(), 0o600),
            ("a short token", "web_port = %d\nweb_token = short\n" % port(), 0o600),
            ("a token others can read", "web_port = %d\nweb_token = %s\n" % (port(), TOKEN), 0o644),
        ]
        for what, settings, mode in cases:
            with self.subTest(what):
                result = self.start(settings, mode)
                self.assertEqual(result.returncode, 1)
                self.assertIn(b"web_token", result.stderr)
                self.assertNotIn(b"Hello VUR", result.stdout)

    def test_a_bind_no_browser_can_reach(self):
        _, broadcast = machine_address()
        binds = ["255.255.255.255", "224.0.0.1", "239.255.255.250", "240.0.0.1", "127.255.255.255",
                 "198.51.100.7"] + ([broadcast] if broadcast else [])
        for bind in binds:
            with self.subTest(bind=bind):
                result = self.start("web_port = %d\nweb_bind = %s\nweb_token = %s\n" % (port(), bind, TOKEN))
                self.assertEqual(result.returncode, 1)
                self.assertIn(("web_bind = " + bind).encode(), result.stderr)
                self.assertNotIn(b"Hello VUR", result.stdout)

    def test_port_in_use(self):
        with socket.socket() as holder:
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind(("127.0.0.1", port()))
            holder.listen()
            result = self.start("web_port = %d\n" % port())
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"web_port", result.stderr)


if __name__ == "__main__":
    harness.main()
