#!/usr/bin/python3
"""What the page costs the program: task lateness (p50, p99) and the
program's CPU on the wall clock, with no server at all (web_port unset: CPU
only), the page on with 0 pages open, and 1 and 10 pages open.

Each case runs the real program (build it as a release first) in a tmux
pane with `kernel_clock = wall`, waits for the elevator, opens the pages
(live channels that read everything the program sends, as a page does),
gives a trip up and, half-way through the window, a trip down from the
keyboard, and measures the program's CPU over the window. The lateness of
the elevator tasks' runs (start minus due) comes from the runs the program
keeps for pages: one more channel, opened after the window, fetches them, so
the case with 0 pages had none open while it ran. The database and the mail
catcher are private servers that the script starts and stops (ports
EV_DB_PORT, EV_MAIL_PORT).

  cmake --preset linux-release && cmake --build --preset linux-release
  EV_DB_PORT=21163 EV_MAIL_PORT=3563 bench/web_pages.py build/linux-release/elevator [--seconds 30] [--port 21167]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "web"))
from terminal import Terminal  # noqa: E402
import wsclient  # noqa: E402
from test_pace_linux import processor_seconds, program_pid  # noqa: E402

ELEVATOR_TASKS = range(41, 46)


class Watcher:
    """A page: reads everything the live channel sends until told to stop."""

    def __init__(self, port):
        self.channel = wsclient.upgrade("127.0.0.1", port, origin="http://127.0.0.1:%d" % port)
        self.messages = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def read(self):
        self.channel.sock.settimeout(1.0)
        while not self.stop.is_set():
            try:
                if wsclient.receive_message(self.channel) is None:
                    return
                self.messages += 1
            except OSError:
                continue
            except ConnectionError:
                return

    def close(self):
        self.stop.set()
        self.thread.join(timeout=5)
        self.channel.close()


def percentile(values, share):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * share))] if values else float("nan")


def window_lateness(port, seconds):
    """Start minus due, in ms, of the elevator tasks' runs in the last
    `seconds` before now, from the runs the program keeps for a new page."""
    channel = wsclient.upgrade("127.0.0.1", port, origin="http://127.0.0.1:%d" % port)
    try:
        runs = wsclient.receive_message(channel)["runs"]
    finally:
        channel.close()
    elevator = [run for run in runs if run[0] in ELEVATOR_TASKS]
    newest = max(run[2] for run in elevator)
    return [(run[2] - run[1]) * 1000.0 for run in elevator if run[2] >= newest - seconds]


def run_case(program, services, scratch, pages, port, seconds):
    work = os.path.join(scratch, "work-%s" % ("none" if pages is None else pages))
    os.makedirs(work)
    conf = os.path.join(work, "elevator.conf")
    shutil.copyfile(os.path.join(services, "elevator.conf"), conf)
    os.chmod(conf, 0o600)
    with open(conf, "a") as f:
        f.write("kernel_clock = wall\n")
        if pages is not None:
            f.write("web_port = %d\n" % port)
    for name, text in (("Safety.txt", "r"), ("Limit.txt", "yynnyynn"), ("EV_Mail.txt", "Subject: stop\r\n\r\nstop\r\n")):
        with open(os.path.join(work, name), "w") as f:
            f.write(text)
    terminal = Terminal(scratch)
    terminal.run_program(program, work)
    try:
        terminal.wait_for(lambda screen: "COMMAND>" in screen, timeout=120, what="the elevator")
        pid = program_pid(terminal, program)
        watchers = [Watcher(port) for _ in range(pages or 0)]
        time.sleep(2.0)
        start_wall = time.monotonic()
        start_cpu = processor_seconds(pid)
        terminal.send("u")
        time.sleep(seconds / 2)
        terminal.send("d")
        time.sleep(seconds / 2)
        cpu = (processor_seconds(pid) - start_cpu) / (time.monotonic() - start_wall)
        received = [watcher.messages for watcher in watchers]
        for watcher in watchers:
            watcher.close()
        late_ms = [] if pages is None else window_lateness(port, seconds)
        terminal.send("q")
        terminal.exit_status(timeout=60)
    finally:
        terminal.kill()
    return {"pages": "no server" if pages is None else pages, "runs": len(late_ms),
            "p50_ms": percentile(late_ms, 0.5), "p99_ms": percentile(late_ms, 0.99),
            "max_ms": max(late_ms) if late_ms else float("nan"), "cpu_percent": cpu * 100.0,
            "messages_per_page": (sum(received) / len(received)) if received else 0}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--port", type=int, default=21167)
    options = parser.parse_args()
    program = os.path.abspath(options.program)
    scratch = tempfile.mkdtemp(prefix="ev-web-bench.")
    services = os.path.join(scratch, "services")
    script = os.path.join(ROOT, "scripts", "services.sh")
    subprocess.run(["bash", script, "start", services], check=True, stdout=subprocess.DEVNULL)
    try:
        print("load average before: %s" % open("/proc/loadavg").read().split()[:3])
        print("%-9s %6s %8s %8s %8s %8s %10s" % ("pages", "runs", "p50 ms", "p99 ms", "max ms", "CPU %", "msgs/page"))
        for pages in (None, 0, 1, 10):
            row = run_case(program, services, scratch, pages, options.port, options.seconds)
            print("%-9s %6d %8.3f %8.3f %8.3f %8.2f %10.0f" % (
                row["pages"], row["runs"], row["p50_ms"], row["p99_ms"], row["max_ms"], row["cpu_percent"],
                row["messages_per_page"]), flush=True)
    except BaseException:
        sys.stderr.write("kept for a look: %s\n" % scratch)
        raise
    finally:
        subprocess.run(["bash", script, "stop", services], check=False, stdout=subprocess.DEVNULL)
    print("load average after: %s" % open("/proc/loadavg").read().split()[:3])
    shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
