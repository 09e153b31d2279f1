#!/usr/bin/python3
"""The class view: every elevator of one database on one page, live.

    scripts/class-view.py [--conf FILE] [--bind ADDRESS] [--port PORT]

Reads the elevators' own settings file (elevator.conf by default): the
database (db_host, db_port, db_name) and the view's reader account
(view_user, view_password), which may only read s_log; an account that may
change anything is refused. Serves on view_bind (127.0.0.1 by default) and
view_port (8090), and prints the address. Any other address than 127.0.0.1
needs view_token (at least 16 characters), which the page then asks for.

The page draws one small shaft per elevator_name from its newest row
(basket, door, the command under way), red with the time it stopped during
an emergency stop, grey once its newest row is older than 10 s; a click
shows the elevator's timeline of the last minutes (scripts/timeline.py's
picture). One statement a second reads every elevator's newest row.

Runs with Debian's python3 and its packages python3-aiohttp,
python3-mysqldb and python3-matplotlib. It only reads.
"""

import argparse
import asyncio
import concurrent.futures
import datetime
import hmac
import io
import ipaddress
import json
import os
import socket
import stat
import sys

from aiohttp import web

import class_view_data as data
from timeline_drawing import figure_of
from timeline_series import series
from timeline_settings import read_settings
from timeline_database import fetch_rows

PAGE_FOLDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "class-view")
PAGE_FILES = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/class-view.js": ("class-view.js", "text/javascript; charset=utf-8"),
    "/class-view.css": ("class-view.css", "text/css; charset=utf-8"),
}
DEFAULT_PORT = 8090
MIN_TOKEN_LENGTH = 16
REFRESH_SECONDS = 1.0
# The timeline a click opens: the last minutes, small enough for a screen.
TIMELINE_MINUTES = (1, 60)
TIMELINE_SIZE = (1000, 560)
MAX_PAGES = 64
SAFE_HEADERS = {
    "Cache-Control": "no-store",
    "X-Content-Type-Options": "nosniff",
    "X-Frame-Options": "DENY",
    "Referrer-Policy": "no-referrer",
    "Content-Security-Policy": "default-src 'self'; connect-src 'self'; img-src 'self'; frame-ancestors 'none'",
}


class Refused(Exception):
    """A start the view will not make; the message names the setting."""


def secret_in_open_file(path, settings):
    """The secret a settings file readable by others holds, or None (the
    program refuses such a file the same way)."""
    mode = os.stat(path).st_mode
    if not stat.S_IMODE(mode) & 0o077:
        return None
    for key in ("db_password", "web_token", "view_password", "view_token"):
        if settings.get(key):
            return key
    return None


def options(settings, args):
    """(bind, port, token) from the settings and the command line, checked
    as the program checks its page's."""
    bind = args.bind or settings.get("view_bind") or "127.0.0.1"
    try:
        address = ipaddress.IPv4Address(bind)
    except ValueError:
        raise Refused("view_bind must be an IPv4 address such as 127.0.0.1, not %r" % bind)
    if address.is_multicast or str(address) == "255.255.255.255":
        raise Refused("view_bind = %s is no address a browser can reach" % address)
    port_text = str(args.port) if args.port is not None else settings.get("view_port") or str(DEFAULT_PORT)
    if not port_text.isdigit() or not 1 <= int(port_text) <= 65535:
        raise Refused("view_port must be a port number from 1 to 65535, not %r" % port_text)
    token = settings.get("view_token", "")
    if token and len(token) < MIN_TOKEN_LENGTH:
        raise Refused("view_token must be at least %d characters long" % MIN_TOKEN_LENGTH)
    if str(address) != "127.0.0.1" and not token:
        raise Refused("view_bind = %s lets other machines see the class: set view_token (at least %d characters) "
                      "as well" % (address, MIN_TOKEN_LENGTH))
    if not settings.get("view_user"):
        raise Refused("set view_user and view_password: the reader account the view logs in as, which may only "
                      "SELECT from s_log (db/schema.sql makes pi_view)")
    return str(address), int(port_text), token


class View:
    """The state the page is sent, refreshed by one statement a second, and
    the pages that listen."""

    def __init__(self, settings, bind, port, token):
        self.settings = settings
        self.bind = bind
        self.port = port
        self.token = token
        self.connection = None
        self.stop_times = data.StopTimes()
        self.message = {"database": "starting", "elevators": []}
        self.pages = set()
        # The database client blocks, and matplotlib's figures are not for
        # two threads at once: one thread for each.
        self.database_thread = concurrent.futures.ThreadPoolExecutor(1)
        self.drawing_thread = concurrent.futures.ThreadPoolExecutor(1)

    # -- the database, on its own thread ---------------------------------

    def open_connection(self):
        connection = data.connect(self.settings)
        try:
            data.check_reader(connection, self.settings)
        except Exception:
            connection.close()
            raise
        return connection

    def read(self):
        """The message for the pages: every shaft, or why there is none."""
        try:
            if self.connection is None:
                self.connection = self.open_connection()
            rows = data.newest_rows(self.connection)
            self.stop_times.update(self.connection, rows)
            return {"database": "ok", "elevators": data.picture(rows, self.stop_times)}
        except data.WriterAccount as problem:
            return {"database": "refused", "problem": str(problem), "elevators": []}
        except Exception as problem:  # the client library's own error types
            if self.connection is not None:
                try:
                    self.connection.close()
                except Exception:
                    pass
            self.connection = None
            return {"database": "away", "problem": str(problem), "elevators": self.message.get("elevators", [])}

    def timeline_png(self, elevator, minutes):
        connection = data.connect(self.settings)
        try:
            rows, start, end = fetch_rows(connection, elevator, None, None, minutes)
        finally:
            connection.close()
        picture = series(rows)
        if not picture["times"]:
            return None
        import matplotlib.pyplot as plt
        title = "Elevator %s, %s to %s (%d rows)" % (elevator, picture["times"][0].strftime("%Y-%m-%d %H:%M:%S"),
                                                    picture["times"][-1].strftime("%H:%M:%S"), len(picture["times"]))
        figure = figure_of(picture, title, TIMELINE_SIZE)
        try:
            out = io.BytesIO()
            figure.savefig(out, format="png")
            return out.getvalue()
        finally:
            plt.close(figure)

    # -- the refresh ------------------------------------------------------

    async def refresh_forever(self):
        loop = asyncio.get_running_loop()
        while True:
            started = loop.time()
            message = await loop.run_in_executor(self.database_thread, self.read)
            if message["database"] != self.message["database"]:
                sys.stderr.write("class view: database %s%s\n" % (
                    message["database"], ": " + message["problem"] if message.get("problem") else ""))
            message["now"] = datetime.datetime.now().strftime("%H:%M:%S")
            self.message = message
            text = json.dumps(message)
            for page in list(self.pages):
                try:
                    await page.send_str(text)
                except (ConnectionError, RuntimeError):
                    self.pages.discard(page)
            await asyncio.sleep(max(0.1, REFRESH_SECONDS - (loop.time() - started)))

    # -- what a request may do --------------------------------------------

    def known_host(self, value, request):
        """Whether a Host (or an Origin's host and port) names this view as a
        browser that went to it sends it: the bound address (the one the
        connection came in at, with 0.0.0.0), and localhost for loopback."""
        if not value:
            return False
        name, colon, port = value.lower().rpartition(":")
        if not colon:
            name, port = value.lower(), "80"
        if port != str(self.port):
            return False
        if self.bind != "0.0.0.0":
            return name == self.bind or (name == "localhost" and self.bind == "127.0.0.1")
        sockname = request.transport.get_extra_info("sockname") if request.transport else None
        if not sockname:
            return False
        arrived = sockname[0]
        if name == arrived:
            return True
        return ipaddress.IPv4Address(arrived).is_loopback and name in ("localhost", "0.0.0.0")

    def known_origin(self, value, request):
        return bool(value) and value.startswith("http://") and self.known_host(value[7:], request)

    def has_token(self, request):
        return not self.token or hmac.compare_digest(request.query.get("token", "").encode(), self.token.encode())


def refuse(status, why):
    return web.Response(status=status, text=why + "\n", headers={"Connection": "close"})


@web.middleware
async def guard(request, handler):
    """Every request names this view in its Host; an Origin, when a browser
    sends one, too: a page from elsewhere gets 403."""
    view = request.app["view"]
    if not view.known_host(request.headers.get("Host"), request):
        return refuse(403, "unknown host")
    origin = request.headers.get("Origin")
    if origin is not None and not view.known_origin(origin, request):
        return refuse(403, "foreign origin")
    response = await handler(request)
    if not isinstance(response, web.WebSocketResponse):
        response.headers.update(SAFE_HEADERS)
    return response


async def page_file(request):
    name, content_type = PAGE_FILES[request.path]
    with open(os.path.join(PAGE_FOLDER, name), "rb") as f:
        body = f.read()
    if name == "index.html":
        body = body.replace(b"@TOKEN_REQUIRED@", b"yes" if request.app["view"].token else b"no")
    return web.Response(body=body, headers={"Content-Type": content_type})


async def live(request):
    """The live channel: the view's state every refresh."""
    view = request.app["view"]
    # A browser always sends its page's Origin with a WebSocket.
    if not view.known_origin(request.headers.get("Origin"), request):
        return refuse(403, "foreign origin")
    if not view.has_token(request):
        return refuse(403, "token needed")
    if len(view.pages) >= MAX_PAGES:
        return refuse(503, "too many pages")
    socket_response = web.WebSocketResponse(heartbeat=20, max_msg_size=125)
    await socket_response.prepare(request)
    view.pages.add(socket_response)
    try:
        await socket_response.send_str(json.dumps(view.message))
        async for _ in socket_response:
            pass  # the page says nothing the view acts on
    finally:
        view.pages.discard(socket_response)
    return socket_response


async def timeline(request):
    """The elevator's timeline of the last minutes, as a PNG."""
    view = request.app["view"]
    if not view.has_token(request):
        return refuse(403, "token needed")
    elevator = request.query.get("elevator")
    try:
        minutes = float(request.query.get("minutes", "5"))
    except ValueError:
        minutes = -1
    if elevator is None or len(elevator) > 64 or not TIMELINE_MINUTES[0] <= minutes <= TIMELINE_MINUTES[1]:
        return refuse(400, "elevator=NAME and minutes from %d to %d" % TIMELINE_MINUTES)
    loop = asyncio.get_running_loop()
    try:
        png = await loop.run_in_executor(view.drawing_thread, view.timeline_png, elevator, minutes)
    except Exception as problem:  # the database away, or the name unknown
        return refuse(503, "no timeline: %s" % problem)
    if png is None:
        return refuse(404, "no rows of that elevator in the last %g minutes" % minutes)
    return web.Response(body=png, headers={"Content-Type": "image/png"})


async def not_found(request):
    return refuse(404, "not found")


def application(view):
    app = web.Application(middlewares=[guard])
    app["view"] = view
    for path in PAGE_FILES:
        app.router.add_get(path, page_file, allow_head=False)
    app.router.add_get("/live", live, allow_head=False)
    app.router.add_get("/timeline", timeline, allow_head=False)
    return app


async def serve(view):
    app = application(view)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind((view.bind, view.port))
    except OSError as problem:
        listener.close()
        raise Refused("cannot listen on %s:%d (view_bind, view_port): %s" % (view.bind, view.port,
                                                                            problem.strerror or problem))
    site = web.SockSite(runner, listener)
    await site.start()
    shown = "127.0.0.1" if view.bind == "0.0.0.0" else view.bind
    print("http://%s:%d/" % (shown, view.port), flush=True)
    refresher = asyncio.create_task(view.refresh_forever())
    try:
        await asyncio.Event().wait()
    finally:
        refresher.cancel()
        await runner.cleanup()


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--conf", default="elevator.conf", help="the elevators' settings file (default %(default)s)")
    parser.add_argument("--bind", help="the address to listen on (default: view_bind, else 127.0.0.1)")
    parser.add_argument("--port", type=int, help="the port (default: view_port, else %d)" % DEFAULT_PORT)
    args = parser.parse_args(argv)
    try:
        settings = read_settings(args.conf)
        secret = secret_in_open_file(args.conf, settings)
        if secret:
            raise Refused("%s holds %s but others may read it; allow only its owner (chmod 600 %s)"
                          % (args.conf, secret, args.conf))
        bind, port, token = options(settings, args)
        view = View(settings, bind, port, token)
        # The account is checked now when the database answers; when it
        # does not, at the first connection (the page then says why).
        try:
            view.connection = view.open_connection()
        except data.WriterAccount:
            raise
        except Exception as problem:
            sys.stderr.write("class view: the database does not answer yet (%s); the page says so until it does\n"
                             % problem)
        asyncio.run(serve(view))
    except (OSError, ValueError) as problem:
        sys.stderr.write("class view: %s\n" % problem)
        return 1
    except (Refused, data.WriterAccount) as problem:
        sys.stderr.write("class view: %s\n" % problem)
        return 1
    except KeyboardInterrupt:
        return 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
