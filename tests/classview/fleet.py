"""A fleet of named elevators for the class view's browser test, run by the
end-to-end harness's fleet (tests/e2e/test_fleet_linux.py): real `elevator`
programs, one tmux window each in one private tmux server, each with its own
working folder and elevator_name, on the wall clock and without the
demonstration, all logging into the e2e fixture's database.

    EV_E2E_SERVICES=DIR python3 fleet.py PROGRAM SCRATCH NAMES_AS_JSON

Prints "ready" once every program runs, then takes commands on standard
input, one a line, and answers each with one line:
    keys N TEXT   types TEXT into the N-th elevator's window   -> "ok"
    end           'q' to every program, waits for every end     -> the exit
                  statuses as JSON
End of input (or a signal) ends the tmux server and so every program.
"""

import json
import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from services import Services  # noqa: E402
from test_fleet_linux import Fleet  # noqa: E402

END_TIMEOUT = 60.0


def working_folder(scratch, number, name, server_settings):
    folder = os.path.join(scratch, "elevator-%02d" % number)
    os.makedirs(folder)
    settings = os.path.join(folder, "elevator.conf")
    with open(settings, "w") as f:
        f.write(server_settings + "elevator_name = %s\nkernel_clock = wall\ndemo = off\n" % name)
    os.chmod(settings, 0o600)
    for file, text in (("Safety.txt", "r"), ("Limit.txt", "yynnyynn")):
        with open(os.path.join(folder, file), "w") as f:
            f.write(text)
    return folder


def answer(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def main():
    program, scratch, names = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    services = Services.from_environment()
    with open(services.settings) as f:
        server_settings = f.read()
    fleet = Fleet(scratch)
    # Window names of our own: an elevator's name may hold anything tmux
    # would read as a target's syntax.
    windows = ["e%02d" % number for number in range(len(names))]

    def finish(*_):
        fleet.kill()
        sys.exit(0)

    signal.signal(signal.SIGTERM, finish)
    try:
        for number, name in enumerate(names):
            fleet.start_window(windows[number], program, working_folder(scratch, number, name, server_settings))
        answer("ready")
        for line in sys.stdin:
            command, _, rest = line.rstrip("\n").partition(" ")
            if command == "keys":
                number, _, text = rest.partition(" ")
                fleet.send_to(windows[int(number)], text)
                answer("ok")
            elif command == "end":
                for window in windows:
                    if fleet.status(window) is None:
                        fleet.send_to(window, "q")
                deadline = time.monotonic() + END_TIMEOUT
                while any(fleet.status(window) is None for window in windows) and time.monotonic() < deadline:
                    time.sleep(0.2)
                answer(json.dumps([fleet.status(window) for window in windows]))
    finally:
        fleet.dump(os.path.join(scratch, "windows.txt"))
        fleet.kill()


if __name__ == "__main__":
    main()
