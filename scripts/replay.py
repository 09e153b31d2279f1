#!/usr/bin/env python3
"""Replays a run of the elevator program from its trace file (`trace = FILE`
in elevator.conf), step by step, in a browser: the shaft, the six signal
files, the command under way, the stop banner and the task lanes at any
moment of the run, rebuilt from the trace's records. No program runs and
nothing is fetched from elsewhere.

    scripts/replay.py TRACE [--port PORT]

Serves the replay page on 127.0.0.1 (a free port unless --port is given),
prints its address and serves until Ctrl-C. The page fetches the trace from
this server; a reload reads the file afresh, so a trace still being written
shows what has been written so far.

Only GET (and HEAD) of the page's own files and the trace; any other path is
404. The Host must name this server (127.0.0.1 or localhost with its port),
so that a page of another site that has a name resolve to 127.0.0.1 cannot
read the trace through it.
"""

import argparse
import http.server
import os
import socketserver
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE = os.path.normpath(os.path.join(HERE, "..", "web", "page"))

# Path served -> (file in web/page, content type). The trace is the one
# other path.
FILES = {
    "/": ("replay.html", "text/html; charset=utf-8"),
    "/replay.html": ("replay.html", "text/html; charset=utf-8"),
    "/replay.js": ("replay.js", "text/javascript; charset=utf-8"),
    "/view.js": ("view.js", "text/javascript; charset=utf-8"),
    "/page.css": ("page.css", "text/css; charset=utf-8"),
}
TRACE_PATH = "/trace.json"


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "replay"
    sys_version = ""
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002 (the base class's name)
        pass

    def send_text(self, status, text):
        body = (text + "\n").encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def host_is_ours(self):
        host = self.headers.get("Host", "")
        port = self.server.server_address[1]
        return host in ("127.0.0.1:%d" % port, "localhost:%d" % port)

    def body_of(self, path):
        """(bytes, content type) of a served path; None when it is not one."""
        if path == TRACE_PATH:
            # Read at every request: a trace still being written is served as
            # it stands now; the page keeps only its whole events.
            with open(self.server.trace, "rb") as f:
                return f.read(), "application/json"
        if path in FILES:
            name, kind = FILES[path]
            with open(os.path.join(PAGE, name), "rb") as f:
                return f.read(), kind
        return None

    def do_GET(self):
        if not self.host_is_ours():
            self.send_text(403, "this server answers only to the address it printed")
            return
        # No query, no fragment, nothing encoded: the path as it stands.
        found = None
        try:
            found = self.body_of(self.path)
        except OSError as error:
            self.send_text(500, "cannot read it: %s" % error.strerror)
            return
        if found is None:
            self.send_text(404, "not here")
            return
        body, kind = found
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    do_HEAD = do_GET

    def refuse(self):
        self.send_text(405, "only GET")

    do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = refuse


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main(argv=None):
    parser = argparse.ArgumentParser(description="Replay a run of the elevator from its trace file in a browser.")
    parser.add_argument("trace", help="the trace file (trace = FILE in elevator.conf)")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: a free one)")
    args = parser.parse_args(argv)
    if not os.path.isfile(args.trace):
        parser.error("%s: no such file" % args.trace)
    if not 0 <= args.port <= 65535:
        parser.error("--port must be from 1 to 65535 (or 0, the default: a free port)")
    try:
        with open(args.trace, "rb"):
            pass
    except OSError as error:
        parser.error("%s: cannot read it: %s" % (args.trace, error.strerror))
    try:
        server = Server(("127.0.0.1", args.port), Handler)
    except OSError as error:
        print("replay.py: cannot listen on 127.0.0.1:%d: %s" % (args.port, error.strerror), file=sys.stderr)
        return 1
    server.trace = os.path.abspath(args.trace)
    print("http://127.0.0.1:%d/" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
