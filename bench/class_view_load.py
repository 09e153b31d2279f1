#!/usr/bin/python3
"""What the class view costs the database: forty elevators' loggers writing
every 2 s, first alone, then with the view's refresh beside them.

    bench/class_view_load.py SERVICES_FOLDER [--elevators 40] [--hours 6] [--seconds 60]

SERVICES_FOLDER is a running `scripts/services.sh start DIR` (its settings
name the logger's user and the view's reader). The table is emptied and
filled with HOURS of rows of every elevator (a row every 2 s each); then,
for SECONDS each, every elevator stores a row every 2 s as the logger does
(its newest-row query, then the insert), without and with the view's
refresh (scripts/class_view_data.py's statement, once a second). Printed:
the database server's processor time in each phase, the refresh
statement's time (median, 95th percentile, largest) and the statements the
server ran.
"""

import argparse
import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import class_view_data  # noqa: E402
from timeline_settings import read_settings  # noqa: E402
from services import Services  # noqa: E402

ROW_SECONDS = 2.0
REFRESH_SECONDS = 1.0


def root_query(folder, sql):
    result = subprocess.run(["mariadb", "--no-defaults", "--socket=" + os.path.join(folder, "db.sock"), "-uroot",
                             "--batch", "--skip-column-names", "ev001", "-e", sql],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True, text=True)
    return [row.split("\t") for row in result.stdout.splitlines() if row]


def processor_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def fill(folder, elevators, hours):
    """HOURS of rows of every elevator, stamped up to now."""
    rows = int(hours * 3600 / ROW_SECONDS)
    root_query(folder, "delete from s_log")
    for number in range(elevators):
        root_query(folder, (
            "insert into s_log (lg_ymd, lg_hms, lg_safety, lg_limit, lg_command, lg_permitcommand, lg_permitturnopen, "
            "lg_motor, lg_elevator) select date_format(t, '%%Y%%m%%d'), date_format(t, '%%H%%i%%s'), 'r', 'yynnyynn', "
            "'N', 'c', 'N', 's', 'bench-%02d' from (select now() - interval seq * 2 second as t from seq_1_to_%d) as s "
            "order by t") % (number, rows))
    return int(root_query(folder, "select count(*) from s_log")[0][0])


def logger(settings, name, stop):
    """One elevator's logger: every 2 s its newest row, then a new one."""
    import MySQLdb
    connection = MySQLdb.connect(host="127.0.0.1", port=int(settings["db_port"]), user=settings["db_user"],
                                 passwd=settings["db_password"], db="ev001", autocommit=True)
    cursor = connection.cursor()
    next_row = time.monotonic()
    while not stop.is_set():
        cursor.execute("select * from s_log where lg_elevator = %s order by id desc limit 1", (name,))
        cursor.fetchall()
        now = time.localtime()
        cursor.execute("insert ignore into s_log (lg_ymd, lg_hms, lg_safety, lg_limit, lg_command, lg_permitcommand, "
                       "lg_permitturnopen, lg_motor, lg_elevator) values (%s, %s, 'r', 'yynnyynn', 'N', 'c', 'N', 's', %s)",
                       (int(time.strftime("%Y%m%d", now)), int(time.strftime("%H%M%S", now)), name))
        next_row += ROW_SECONDS
        stop.wait(max(0.0, next_row - time.monotonic()))
    connection.close()


def phase(folder, settings, elevators, seconds, with_view):
    pid = Services(folder).database_pid()
    stop = threading.Event()
    loggers = [threading.Thread(target=logger, args=(settings, "bench-%02d" % n, stop)) for n in range(elevators)]
    for thread in loggers:
        thread.start()
    time.sleep(ROW_SECONDS)   # every logger connected and under way
    statements_before = int(root_query(folder, "show global status like 'Questions'")[0][1])
    cpu_before, started = processor_seconds(pid), time.monotonic()
    refresh_times = []
    view = class_view_data.connect(settings) if with_view else None
    while time.monotonic() - started < seconds:
        if view is not None:
            begun = time.monotonic()
            rows = class_view_data.newest_rows(view)
            refresh_times.append(time.monotonic() - begun)
            assert len(rows) == elevators, rows
        time.sleep(REFRESH_SECONDS)
    spent = time.monotonic() - started
    cpu = processor_seconds(pid) - cpu_before
    statements = int(root_query(folder, "show global status like 'Questions'")[0][1]) - statements_before
    stop.set()
    for thread in loggers:
        thread.join()
    if view is not None:
        view.close()
    return spent, cpu, statements, refresh_times


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder")
    parser.add_argument("--elevators", type=int, default=40)
    parser.add_argument("--hours", type=float, default=6)
    parser.add_argument("--seconds", type=float, default=60)
    args = parser.parse_args()
    settings = read_settings(os.path.join(args.folder, "elevator.conf"))
    rows = fill(args.folder, args.elevators, args.hours)
    print("%d elevators, %d rows in s_log (%g hours of each)" % (args.elevators, rows, args.hours))
    for with_view in (False, True):
        spent, cpu, statements, refresh = phase(args.folder, settings, args.elevators, args.seconds, with_view)
        print("%-22s database server: %.2f s of processor time in %.0f s (%.1f %% of one core), %d statements"
              % ("loggers and the view:" if with_view else "loggers alone:", cpu, spent, 100 * cpu / spent,
                 statements))
        if refresh:
            ordered = sorted(refresh)
            print("%-22s the refresh statement: median %.2f ms, 95th percentile %.2f ms, largest %.2f ms (%d refreshes)"
                  % ("", statistics.median(ordered) * 1000, ordered[int(0.95 * (len(ordered) - 1))] * 1000,
                     ordered[-1] * 1000, len(ordered)))
    root_query(args.folder, "delete from s_log where lg_elevator like 'bench-%'")


if __name__ == "__main__":
    main()
