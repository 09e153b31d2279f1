#!/usr/bin/env python3
"""Runs one test with what it must not share with the tests beside it.

    run_isolated.py [--services DIR] [--port VARIABLE]... [--for-parent] -- COMMAND [ARG]...

--port VARIABLE   a free port of its own (ports.py), given to COMMAND in the
                  environment variable VARIABLE; VARIABLE:COUNT for COUNT
                  ports in a row, the first of them in VARIABLE
--services DIR    a private database server and mail catcher of its own
                  (scripts/services.sh start DIR, anew, on two ports of its
                  own), given to COMMAND as EV_E2E_SERVICES=DIR and stopped
                  after it whatever its end; DIR is removed when COMMAND
                  passed and kept for a look when it failed
--for-parent      the ports stay held for the life of this process's parent
                  (the test runner) instead of its own: for a fixture whose
                  servers outlive the test that starts them

A database server and a mailbox of its own per test: tests that empty the
log table, count the mails, stop, freeze or kill the server run side by side
without a lock, and none can see another's rows.
"""

import os
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ports  # noqa: E402

SERVICES_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "services.sh")


def parse(argv):
    services, variables, for_parent = None, [], False
    args = list(argv)
    while args and args[0] != "--":
        option = args.pop(0)
        if option == "--services" and args:
            services = os.path.abspath(args.pop(0))
        elif option == "--port" and args:
            variables.append(args.pop(0))
        elif option == "--for-parent":
            for_parent = True
        else:
            raise SystemExit("run_isolated.py: unknown option %s (see its header)" % option)
    if not args or len(args) < 2:
        raise SystemExit("run_isolated.py: no command after --")
    return services, variables, for_parent, args[1:]


def services_script(action, folder, env):
    return subprocess.run(["bash", SERVICES_SCRIPT, action, folder], env=env, stdin=subprocess.DEVNULL,
                          check=False).returncode


def main(argv):
    services, variables, for_parent, command = parse(argv)
    owner = os.getppid() if for_parent else os.getpid()
    if services:
        variables = variables + ["EV_DB_PORT", "EV_MAIL_PORT"]
    env = dict(os.environ)
    held = []
    for variable in variables:
        name, _, count = variable.partition(":")
        count = int(count or "1")
        first = ports.reserve(count=count, owner=owner)
        held.append((first, count))
        env[name] = str(first)

    child = None

    def forward(signum, _frame):
        if child is not None and child.poll() is None:
            child.send_signal(signum)

    signal.signal(signal.SIGTERM, forward)
    signal.signal(signal.SIGINT, forward)
    status = 1
    try:
        if services:
            # Anew every time: a server left by a killed run (found by its data
            # folder) is stopped, and nothing of an earlier run is read.
            services_script("stop", services, env)
            shutil.rmtree(services, ignore_errors=True)
            if services_script("start", services, env) != 0:
                sys.stderr.write("run_isolated.py: the test's servers did not start in %s\n" % services)
                return 1
            env["EV_E2E_SERVICES"] = services
        child = subprocess.Popen(command, env=env)
        status = child.wait()
    finally:
        if not for_parent:
            status = clean_up(services, env, held, owner, status)
    return status


def clean_up(services, env, held, owner, status):
    """Stops the test's servers and gives its ports back; the status to end with."""
    if services:
        if services_script("stop", services, env) != 0:
            status = status or 1
        if status == 0:
            shutil.rmtree(services, ignore_errors=True)
        else:
            sys.stderr.write("run_isolated.py: the test's servers' folder kept: %s\n" % services)
    for first, count in held:
        ports.release(first, count, owner)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
