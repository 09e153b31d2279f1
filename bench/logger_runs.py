#!/usr/bin/python3
"""What the logger costs the other tasks: their lateness (start minus due,
p50 and p99) with the whole program running (database, mail, page) against
the elevator phase alone, and the longest run of the logger (task 45).

The elevator phase alone is BM_ElevatorPhaseOnTheWallClock of the benchmarks
(the input, controller, pulse output and plant tasks under the program's
loop on the wall clock, nothing else). The whole program is the release
`elevator` in a tmux pane with `kernel_clock = wall`, a trace file, the page
with one live channel open, and the private database server and mail
catcher that this script starts (ports EV_DB_PORT, EV_MAIL_PORT): a trip
up, an emergency stop (so the alert mail goes out), the recovery and a trip
down. The figures come from the run's trace: every run of tasks 41 to 46 in
the window, and every run of task 45 for the logger's own lengths. With
--stop-database the database server is stopped (SIGSTOP) for 8 s in the
middle of the window, the stop typed while it is: the other tasks' lateness
must not move.

  cmake --preset linux-release && cmake --build --preset linux-release
  cmake --preset linux-bench && cmake --build --preset linux-bench
  EV_DB_PORT=21362 EV_MAIL_PORT=2962 bench/logger_runs.py build/linux-release/elevator \\
      build/linux-bench/bench/ev_bench [--seconds 30] [--port 21367] [--stop-database] [--no-page]
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "tests", "web"))
from terminal import Terminal  # noqa: E402
from web_pages import Watcher, percentile  # noqa: E402

ELEVATOR_TASKS = range(41, 47)
LOGGER = 45


def elevator_phase_alone(bench):
    """p50 and p99 lateness in ms of the elevator phase alone, from the
    benchmark's own counters."""
    out = subprocess.run([bench, "--benchmark_filter=BM_ElevatorPhaseOnTheWallClock/",
                          "--benchmark_format=json"], check=True, capture_output=True, text=True).stdout
    counters = json.loads(out)["benchmarks"][0]
    return {name: counters[name] for name in counters if re.match(r"(late|lateness)", name)}


def read_trace(path):
    """The trace's events; a file that the program did not close is closed
    here."""
    text = open(path).read().rstrip().rstrip(",")
    if not text.endswith("]"):
        text += "]"
    return json.loads(text)


def whole_program(program, services, scratch, port, seconds, stop_database, page):
    work = os.path.join(scratch, "work")
    os.makedirs(work)
    conf = os.path.join(work, "elevator.conf")
    shutil.copyfile(os.path.join(services, "elevator.conf"), conf)
    os.chmod(conf, 0o600)
    with open(conf, "a") as f:
        f.write("kernel_clock = wall\ndemo = off\ntrace = trace.json\n")
        if page:
            f.write("web_port = %d\n" % port)
    for name, text in (("Safety.txt", "r"), ("Limit.txt", "yynnyynn"), ("EV_Mail.txt", "Subject: stop\r\n\r\nstop\r\n")):
        with open(os.path.join(work, name), "w") as f:
            f.write(text)
    terminal = Terminal(scratch)
    terminal.run_program(program, work)
    database = int(open(os.path.join(services, "db.pid")).read())
    try:
        terminal.wait_for(lambda screen: "COMMAND>" in screen, timeout=120, what="the elevator")
        watcher = Watcher(port) if page else None
        time.sleep(2.0)
        window_start = time.monotonic()
        terminal.send("u")
        time.sleep(seconds / 3)
        if stop_database:
            os.kill(database, signal.SIGSTOP)
            time.sleep(1.0)
        terminal.send("s")
        time.sleep(2.0)
        terminal.send("r")
        if stop_database:
            time.sleep(5.0)
            os.kill(database, signal.SIGCONT)
        time.sleep(max(0.0, seconds / 3 - (8.0 if stop_database else 2.0)))
        terminal.send("d")
        time.sleep(seconds / 3)
        window = time.monotonic() - window_start
        if watcher is not None:
            watcher.close()
        terminal.send("q")
        terminal.exit_status(timeout=120)
    finally:
        if stop_database:
            os.kill(database, signal.SIGCONT)
        terminal.kill()
    events = [e for e in read_trace(os.path.join(work, "trace.json"))
              if e.get("ph") == "X" and e.get("args", {}).get("call") == "run"]
    newest = max(e["ts"] for e in events)
    in_window = [e for e in events if e["ts"] >= newest - window * 1e6 and e["tid"] in ELEVATOR_TASKS]
    late_ms = [e["args"]["late_us"] / 1000.0 for e in in_window]
    logger_ms = [e["args"]["wall_dur_us"] / 1000.0 for e in events if e["tid"] == LOGGER]
    mails = len(os.listdir(os.path.join(services, "mail", "new")))
    # Which task ran just before each run that was late by more than 0.5 ms.
    ordered = sorted(events, key=lambda e: e["args"]["wall_us"])
    before_late = {}
    for previous, run in zip(ordered, ordered[1:]):
        if run in in_window and run["args"]["late_us"] > 500:
            key = "%s after %s" % (run["name"], previous["name"])
            before_late[key] = before_late.get(key, 0) + 1
    print("late runs (> 0.5 ms), by the run before them: %s" % before_late)
    for tid in ELEVATOR_TASKS:
        mine = [e["args"]["late_us"] / 1000.0 for e in in_window if e["tid"] == tid]
        if mine:
            print("  task %d: %d runs, p99 %.3f ms, max %.3f ms" % (tid, len(mine), percentile(mine, 0.99), max(mine)))
    return {"runs": len(late_ms), "p50_ms": percentile(late_ms, 0.5), "p99_ms": percentile(late_ms, 0.99),
            "max_ms": max(late_ms), "logger_runs": len(logger_ms), "logger_p99_ms": percentile(logger_ms, 0.99),
            "logger_max_ms": max(logger_ms), "mails": mails}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("program")
    parser.add_argument("bench")
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--port", type=int, default=21367)
    parser.add_argument("--stop-database", action="store_true")
    parser.add_argument("--no-page", action="store_true", help="web_port unset: the page's task does not run")
    options = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="ev-logger-bench.")
    services = os.path.join(scratch, "services")
    script = os.path.join(ROOT, "scripts", "services.sh")
    subprocess.run(["bash", script, "start", services], check=True, stdout=subprocess.DEVNULL)
    try:
        print("load average before: %s" % open("/proc/loadavg").read().split()[:3])
        alone = elevator_phase_alone(os.path.abspath(options.bench))
        print("elevator phase alone: %s" % ", ".join("%s %.3f" % item for item in sorted(alone.items())))
        row = whole_program(os.path.abspath(options.program), services, scratch, options.port, options.seconds,
                            options.stop_database, not options.no_page)
        print("whole program%s%s: %d runs of tasks 41-46, lateness p50 %.3f ms, p99 %.3f ms, max %.3f ms; "
              "%d runs of the logger, p99 %.3f ms, longest %.3f ms; %d mail" % (
                  " (database stopped 8 s)" if options.stop_database else "",
                  " without the page" if options.no_page else "", row["runs"], row["p50_ms"],
                  row["p99_ms"], row["max_ms"], row["logger_runs"], row["logger_p99_ms"], row["logger_max_ms"],
                  row["mails"]), flush=True)
    except BaseException:
        sys.stderr.write("kept for a look: %s\n" % scratch)
        raise
    finally:
        subprocess.run(["bash", script, "stop", services], check=False, stdout=subprocess.DEVNULL)
    print("load average after: %s" % open("/proc/loadavg").read().split()[:3])
    shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
