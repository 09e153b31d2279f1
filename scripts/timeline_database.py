"""The rows of one elevator from the program's database (s_log), and how
to get a database that does not answer going again."""

import datetime
import os
import re
import shlex
import sys

from timeline_series import moment, stamp
from timeline_settings import SETTINGS_MAX_BYTES, servers


def connect(settings):
    """A connection to the first server of db_host that answers (any node
    of a cluster holds every row)."""
    import MySQLdb  # Debian's python3-mysqldb
    failure = None
    for host, port in servers(settings):
        try:
            return MySQLdb.connect(
                host=host, port=port,
                user=settings.get("db_user", "pi"), passwd=settings.get("db_password", ""),
                db=settings.get("db_name", "ev001"), charset="latin1", connect_timeout=10)
        except MySQLdb.OperationalError as error:
            failure = error
    raise failure


def has_elevator_column(connection):
    cursor = connection.cursor()
    cursor.execute("show columns from s_log like 'lg_elevator'")
    return cursor.fetchone() is not None


ROW_COLUMNS = "id, lg_ymd, lg_hms, lg_safety, lg_limit, lg_command, lg_motor"


def fetch_rows(connection, elevator, start, end, minutes):
    """The elevator's rows between start and end (datetimes or None), oldest
    first, with the range actually drawn. A table without the lg_elevator
    column holds the unnamed elevator's rows only."""
    named = has_elevator_column(connection)
    if not named and elevator:
        raise LookupError("s_log has no lg_elevator column (run db/schema.sql again): "
                          "it holds no rows of elevator %r" % elevator)
    where, arguments = ("lg_elevator = %s", [elevator]) if named else ("1 = 1", [])
    cursor = connection.cursor()
    if end is None or start is None:
        cursor.execute("select lg_ymd, lg_hms from s_log where %s order by id desc limit 1" % where, arguments)
        newest = cursor.fetchone()
        if newest is None:
            return [], start, end
        if end is None:
            end = moment(int(newest[0]), int(newest[1])) or datetime.datetime.now()
        if start is None:
            start = end - datetime.timedelta(minutes=minutes)
    cursor.execute(
        "select %s from s_log where %s and (lg_ymd, lg_hms) >= (%%s, %%s) and (lg_ymd, lg_hms) <= (%%s, %%s) "
        "order by id" % (ROW_COLUMNS, where), arguments + list(stamp(start)) + list(stamp(end)))
    rows = [(int(r[0]), int(r[1]), int(r[2]), r[3], r[4], r[5], r[6]) for r in cursor.fetchall()]
    return rows, start, end


def private_servers(path):
    """(script, folder) when the settings file at path was written for the
    private servers of scripts/services.sh or scripts/cluster.sh (its first
    lines say so, and scripts/run-elevator.sh copies them into the working
    folder's file), else None."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            head = f.read(SETTINGS_MAX_BYTES)
    except OSError:
        return None
    for line in head.splitlines():
        found = PRIVATE_SERVERS.match(line.strip())
        # A folder since removed holds no rows: its start would make a new,
        # empty server.
        if found and os.path.isdir(found.group("folder")):
            return found.group("script"), found.group("folder")
    return None


# The first line of the settings that scripts/services.sh and
# scripts/cluster.sh write for their servers.
PRIVATE_SERVERS = re.compile(
    r"^# The private (?:servers|Galera cluster) of (?P<folder>.+) \(written by scripts/(?P<script>services|cluster)\.sh\)\.$")


def database_help(conf, settings, argv):
    """Lines that say how to get the database of the settings file conf
    going: the start command of the private servers it was written for (as
    scripts/run-elevator.sh's closing hint gives it), else which server it
    names."""
    scripts = os.path.dirname(os.path.abspath(__file__))
    private = private_servers(conf)
    if private is None:
        where = ", ".join("%s:%d" % server for server in servers(settings))
        return ["the database server that %s names (db_host, db_port: %s) does not answer: start it, or name "
                "another with --conf FILE" % (conf, where)]
    script, folder = private
    if script == "services":
        port = settings.get("db_port", "23061")
        ports = "" if port == "23061" else "EV_DB_PORT=%s " % shlex.quote(port)
        start, stop = "db-start", "db-stop"
    else:
        # The cluster's start takes its first node's port and the mail
        # catcher's, and starts them all.
        first = servers(settings)[0][1]
        mail = settings.get("mail_port", "2525")
        ports = ("" if first == 24073 else "EV_CLUSTER_PORT=%d " % first) + \
            ("" if mail == "2525" else "EV_MAIL_PORT=%s " % shlex.quote(mail))
        start, stop = "start", "stop"
    command = os.path.join(scripts, script + ".sh")
    again = " ".join(shlex.quote(word) for word in [sys.argv[0]] + list(argv))
    return ["%s is the settings file of the private %s in %s, which scripts/run-elevator.sh stops when the "
            "elevator ends; start it, draw, and stop it again:" % (conf, "database server" if script == "services"
                                                                   else "cluster", folder),
            "  %s%s %s %s && %s; %s %s %s" % (ports, shlex.quote(command), start, shlex.quote(folder), again,
                                             shlex.quote(command), stop, shlex.quote(folder))]
