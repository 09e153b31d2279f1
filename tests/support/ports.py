"""Hands out TCP ports on 127.0.0.1 to tests that run side by side.

A port is handed out when nothing listens on it and no other live test holds
it: each holding is a file in one folder of the machine's (RESERVATIONS),
made with O_EXCL and naming the pid of the process whose life it lasts. A
holding whose process has ended is stale and is taken over, so a test killed
by the runner leaves nothing behind that blocks a later run.

Ports come from below Linux's ephemeral range (32768-60999): a client that
connects to a port of that range while nothing listens there may be given
that very port as its own end and connect to itself, holding it so that a
server cannot start there again. The scripts' defaults (23061 for the
database, 24073-24084 for the cluster, 2525 for mail) are never handed out,
so that a person's own servers and a test run meet nowhere.

    from ports import reserve
    first = reserve(count=13, owner=os.getpid())   # thirteen in a row
"""

import errno
import os
import random
import socket

RESERVATIONS = os.environ.get("EV_TEST_PORTS_DIR", "/tmp/ev-test-ports")
FIRST, LAST = 21000, 32000
AVOIDED = [(23061, 23061), (24073, 24084)]


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _free_to_listen(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def _holder(path):
    try:
        with open(path) as f:
            return int(f.read().strip() or "0")
    except (OSError, ValueError):
        return 0


def _hold(port, owner):
    """Takes the holding of PORT for OWNER; False when a live one holds it."""
    path = os.path.join(RESERVATIONS, str(port))
    for _ in range(2):
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        except FileExistsError:
            holder = _holder(path)
            if holder and _alive(holder):
                return False
            # Stale: its process has ended. Whoever removes it first may take it.
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
            continue
        with os.fdopen(fd, "w") as f:
            f.write("%d\n" % owner)
        return True
    return False


def release(first, count=1, owner=None):
    """Gives up the holdings of FIRST.. that OWNER (default: this process) holds."""
    owner = os.getpid() if owner is None else owner
    for port in range(first, first + count):
        path = os.path.join(RESERVATIONS, str(port))
        if _holder(path) == owner:
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass


def _avoided(first, count):
    last = first + count - 1
    return any(first <= high and low <= last for low, high in AVOIDED)


def reserve(count=1, owner=None):
    """The first of COUNT ports in a row, free now and held for OWNER (a pid,
    default this process) until released or until OWNER ends."""
    owner = os.getpid() if owner is None else owner
    os.makedirs(RESERVATIONS, mode=0o777, exist_ok=True)
    # A random start: runs side by side rarely meet on the same port at all.
    starts = list(range(FIRST, LAST - count + 2))
    offset = random.randrange(len(starts))
    for first in starts[offset:] + starts[:offset]:
        if _avoided(first, count):
            continue
        held = []
        for port in range(first, first + count):
            if not _hold(port, owner):
                break
            held.append(port)
            if not _free_to_listen(port):
                break
        else:
            return first
        for port in held:
            release(port, 1, owner)
    raise OSError(errno.EADDRINUSE, "no %d free ports in a row in %d-%d" % (count, FIRST, LAST))
