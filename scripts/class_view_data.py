"""What the class view shows, from s_log: the newest row of every elevator in
one statement, each elevator's state (running, stopped since when, away),
and the reader account's check that it may not change the table."""

import datetime

from timeline_series import moment, sensor_steps
from timeline_settings import servers

# A newest row older than this (by the view's clock) greys its elevator out:
# a logger writes every 2 s, so five missed rows.
AWAY_SECONDS = 10

# Privileges that only read (or name nothing at all).
READING_PRIVILEGES = {"SELECT", "USAGE", "SHOW VIEW"}

# The newest row of every elevator: the inner query walks the index
# (lg_elevator, id) once per name (a loose index scan), so one statement a
# refresh costs a lookup per elevator however long the table is.
NEWEST_ROWS = (
    "select s.lg_elevator, s.id, s.lg_ymd, s.lg_hms, s.lg_safety, s.lg_limit, s.lg_command, s.lg_motor "
    "from s_log as s join (select lg_elevator, max(id) as id from s_log group by lg_elevator) as newest "
    "on s.id = newest.id order by s.lg_elevator")

# The first row of an elevator's current emergency stop: the one after its
# newest row that is not 's' (scanned backwards from the end of its part of
# the index, so only the stop's own rows are read).
STOP_START = (
    "select id, lg_ymd, lg_hms from s_log where lg_elevator = %s and id <= %s and id > ifnull(("
    "select id from s_log where lg_elevator = %s and id <= %s and lg_safety <> 's' order by id desc limit 1), 0) "
    "order by id limit 1")

COMMAND_WORDS = {
    "u": "up", "d": "down", "o": "open", "c": "close", "y": "call 1st", "Y": "call 2nd",
    "h": "close 1st", "H": "close 2nd", "q": "quit", "N": "",
}


class WriterAccount(Exception):
    """The view's account may change the table: it must not be used."""


def connect(settings):
    """A connection as the view's reader (view_user, view_password) to the
    first server of db_host that answers; short limits, so that a server
    that went silent is noticed within a refresh or two."""
    import MySQLdb  # Debian's python3-mysqldb
    failure = None
    for host, port in servers(settings):
        try:
            # Autocommit: in one long transaction every refresh would read
            # the snapshot of the first, and no new row would ever show.
            return MySQLdb.connect(
                host=host, port=port, user=settings.get("view_user", ""), passwd=settings.get("view_password", ""),
                db=settings.get("db_name", "ev001"), charset="latin1", connect_timeout=3, read_timeout=5,
                write_timeout=5, autocommit=True)
        except MySQLdb.OperationalError as error:
            failure = error
    raise failure


def changing_privileges(connection):
    """The privileges of the connection's account that change something,
    anywhere (on the server, the database or s_log itself), sorted."""
    cursor = connection.cursor()
    found = set()
    for table in ("user_privileges", "schema_privileges", "table_privileges", "column_privileges"):
        cursor.execute("select privilege_type from information_schema.%s" % table)
        found.update(row[0].upper() for row in cursor.fetchall())
    return sorted(found - READING_PRIVILEGES)


def check_reader(connection, settings):
    """Raises WriterAccount, naming the setting, when the account may
    change anything."""
    changing = changing_privileges(connection)
    if changing:
        raise WriterAccount(
            "view_user = %s may change the table (it holds %s): give the view a reader that may only SELECT "
            "from s_log (db/schema.sql makes pi_view when @ev_view_password is set)"
            % (settings.get("view_user", ""), ", ".join(changing)))


def newest_rows(connection):
    """(elevator, id, ymd, hms, safety, limit, command, motor) of every
    elevator's newest row, ordered by name."""
    cursor = connection.cursor()
    cursor.execute(NEWEST_ROWS)
    return [(row[0], int(row[1]), int(row[2]), int(row[3]), row[4], row[5], row[6], row[7])
            for row in cursor.fetchall()]


def stop_start(connection, elevator, newest_id):
    """(id, datetime) of the first row of the stop that the elevator's row
    newest_id belongs to."""
    cursor = connection.cursor()
    cursor.execute(STOP_START, (elevator, newest_id, elevator, newest_id))
    row = cursor.fetchone()
    return (int(row[0]), moment(int(row[1]), int(row[2]))) if row else (newest_id, None)


class StopTimes:
    """When each elevator's current emergency stop began: looked up once,
    when a stop is first seen, and kept while its rows stay 's'."""

    def __init__(self):
        self.known = {}   # elevator -> (first 's' id, datetime)

    def update(self, connection, rows):
        current = {}
        for row in rows:
            elevator, newest_id, safety = row[0], row[1], row[4]
            if safety != "s":
                continue
            kept = self.known.get(elevator)
            current[elevator] = kept if kept is not None and kept[0] <= newest_id else \
                stop_start(connection, elevator, newest_id)
        self.known = current

    def since(self, elevator):
        kept = self.known.get(elevator)
        return kept[1] if kept else None


def shaft(row, stopped_since, now):
    """One elevator as the page draws it."""
    elevator, _, ymd, hms, safety, limit, command, motor = row
    when = moment(ymd, hms)
    limit = limit or ""
    state = "stop" if safety == "s" else "run"
    if when is None or (now - when).total_seconds() > AWAY_SECONDS:
        state = "away"
    return {
        "name": elevator,
        "state": state,
        "safety": safety,
        "basket": sensor_steps(limit[0:4]) if len(limit) == 8 else None,
        "door": sensor_steps(limit[4:8]) if len(limit) == 8 else None,
        "command": command,
        "command_words": COMMAND_WORDS.get(command, ""),
        "motor": motor,
        "time": when.strftime("%Y-%m-%d %H:%M:%S") if when else None,
        "stopped": stopped_since.strftime("%H:%M:%S") if stopped_since and safety == "s" else None,
    }


def picture(rows, stop_times, now=None):
    """What the page is sent: every elevator's shaft, in the rows' order."""
    now = now or datetime.datetime.now()
    return [shaft(row, stop_times.since(row[0]), now) for row in rows]
