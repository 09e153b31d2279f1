"""The Linux program on the wall clock (`kernel_clock = wall`), in a real
terminal: the pace a person sees and the processor time it leaves alone.

Usage: EV_E2E_SERVICES=DIR python3 test_pace_linux.py PATH_TO_elevator
(DIR as for test_elevator_linux.py: the logger needs its database.)

On the wall clock the plant steps come 2000 ms of wall time apart and the
door stays open ten seconds, the race is one a person can win with a key
every 100 ms, and between task runs the program sleeps. A journey with the
pictures and signal files of test_elevator_linux.py runs on this clock, and
the times at which the sensor file changed are checked against the plant's
two seconds. The tolerances allow for a busy machine; the real figures are
the benchmark's (see docs/benchmarks.md).
"""

import os
import time

import harness
import test_elevator_linux as elevator
from screens import CLOSED, MENU, alone, shows_picture
from terminal import KeyFeeder
from test_demo_linux import winner_of as demo_winner_of

PLANT_STEP = 2.0      # seconds of wall time between two plant steps
STEP_TOLERANCE = 0.4  # how far a change may seem off the plant's grid
TIMEOUT = 240.0


def winner_of(screen):
    """The race's winner on a result screen, also when the terminal echoed
    a typed 'r' between the clearing and the result."""
    return demo_winner_of(screen.lstrip("r"))


def use_wall_clock(work, speed=None):
    """Appends the wall-clock choice to the settings file in work."""
    with open(os.path.join(work, "elevator.conf"), "a") as f:
        f.write("kernel_clock = wall\n")
        if speed is not None:
            f.write("kernel_speed = %s\n" % speed)


def program_pid(terminal, program):
    """The pid of the program that the terminal's shell started."""
    shell = int(terminal.tmux("display-message", "-p", "-t", "ev", "#{pane_pid}").strip())
    pending = [shell]
    while pending:
        pid = pending.pop()
        try:
            if os.path.realpath("/proc/%d/exe" % pid) == os.path.realpath(program):
                return pid
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                pending.extend(int(child) for child in f.read().split())
        except (FileNotFoundError, ProcessLookupError):
            continue
    raise AssertionError("the program's process was not found under the terminal's shell")


def processor_seconds(pid):
    """User and system time the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are the 14th and 15th fields, the 12th and 13th after the name.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def limit_changes(recorder):
    """When Limit.txt changed, in seconds of the recorder's clock; the
    recorder's first look is not a change."""
    with recorder._lock:
        states = list(recorder.states)
    changes = []
    previous = None
    for seconds, state in states:
        if state["Limit"] != previous:
            changes.append(seconds)
            previous = state["Limit"]
    return changes[1:]


def check_plant_pace(test, step, min_steps):
    """Every change of Limit.txt comes a whole number of plant steps after
    the one before (the plant keeps its grid also while it stands still),
    none closer, and consecutive steps of a movement come one step apart on
    average: the watching thread's jitter evens out, a wrong pace not."""
    changes = limit_changes(test.recorder)
    intervals = [later - earlier for earlier, later in zip(changes, changes[1:])]
    tolerance = max(0.2, STEP_TOLERANCE * step / PLANT_STEP)
    single = []
    for interval in intervals:
        count = round(interval / step)
        test.assertGreaterEqual(count, 1, "two plant steps %.3f s apart: %s" % (interval, intervals))
        test.assertLessEqual(abs(interval - count * step), tolerance,
                             "a plant step %.3f s after the one before, off the grid of %.1f s: %s"
                             % (interval, step, intervals))
        if count == 1:
            single.append(interval)
    test.assertGreaterEqual(len(single), min_steps, intervals)
    test.assertAlmostEqual(sum(single) / len(single), step, delta=max(0.05, 0.05 * step), msg=str(intervals))


class WallClockJourneyTest(elevator.ElevatorJourneyTest):
    """A journey on the wall clock, with the pictures and signal files of
    the elevator test: the door opens, the basket goes up, the door closes
    by itself ten seconds after it opened, 'q' ends the program. The dwell
    must have lasted ten seconds of wall time, and the sensor file's changes
    must lie on the plant's grid of two seconds."""

    def setUp(self):
        super().setUp()
        use_wall_clock(self.work)

    def signal_seconds(self):
        """When the state found by the last wait_signals was recorded."""
        with self.recorder._lock:
            return self.recorder.states[self.recorder.cursor][0]

    def test_journey(self):
        t = self.new_terminal()
        t.run_program(self.program, self.work)
        t.wait_for(shows_picture(elevator.FIRST, CLOSED), TIMEOUT)
        self.wait_signals(t, TIMEOUT, Safety="r", Limit="yynnyynn", Command="N", PermitCommand="c", Motor="s")

        t.send("o")
        self.expect(t, *[(elevator.FIRST, gap) for gap in elevator.OPENING], then_hello=True)
        self.wait_signals(t, TIMEOUT, Limit="yynnnnyy", Command="N", PermitCommand="c", Motor="s")

        t.send("u")
        self.wait_signals(t, TIMEOUT, Command="u", PermitCommand="N", PermitTurnOpen="o")
        self.expect(t, *[(elevator.FIRST, gap) for gap in elevator.CLOSING],
                    *[(place, CLOSED) for place in elevator.TRIP_UP],
                    *[(elevator.SECOND, gap) for gap in elevator.OPENING], then_hello=True)
        self.wait_signals(t, TIMEOUT, Limit="nnyynnyy")
        opened = self.signal_seconds()

        # The automatic close: ten seconds of kernel time, here of wall
        # time, after the controller saw the door open (within one of its
        # 100 ms runs after the plant's step).
        self.wait_signals(t, TIMEOUT, Limit="nnyynnyy", Command="c", PermitCommand="N", PermitTurnOpen="o")
        dwell = self.signal_seconds() - opened
        self.assertGreaterEqual(dwell, 10.0 - STEP_TOLERANCE, "the door closed after %.2f s" % dwell)
        self.assertLessEqual(dwell, 10.2 + STEP_TOLERANCE, "the door closed after %.2f s" % dwell)
        self.expect(t, *[(elevator.SECOND, gap) for gap in elevator.CLOSING], then_hello=True)
        self.wait_signals(t, TIMEOUT, Limit="nnyyyynn", Command="N", PermitCommand="c")

        t.send("q")
        t.wait_for(alone("NEXT            "), TIMEOUT)
        t.wait_for(alone("END"), TIMEOUT)
        self.assertEqual(t.exit_status(TIMEOUT), 0)
        check_plant_pace(self, PLANT_STEP, min_steps=8)


class WallClockRaceAndIdleTest(harness.ElevatorTestCase):

    def setUp(self):
        super().setUp()
        use_wall_clock(self.work)

    def test_person_wins_the_race_and_the_idle_elevator_sleeps(self):
        t = self.new_terminal()
        t.run_program(self.program, self.work)
        t.wait_for(lambda s: s.endswith("\nThread Ready GO!"), TIMEOUT, "the race's start")

        # A person typing 'r' ten times a second.
        with KeyFeeder(t, "r", interval=0.1) as feeder:
            result = t.wait_for(lambda s: winner_of(s) is not None, TIMEOUT, "the race result")
        self.assertGreater(feeder.count, 0)
        self.assertEqual(winner_of(result), 1, result)

        screen = t.wait_for(shows_picture(elevator.FIRST, CLOSED), TIMEOUT)
        self.assertIn(MENU[-1], screen)

        # Nothing to do: the program sleeps between the task runs. (Loose:
        # under the sanitizers and on a busy machine; spinning is a whole
        # core, 100 %.)
        pid = program_pid(t, self.program)
        before_cpu, before_wall = processor_seconds(pid), time.monotonic()
        time.sleep(6.0)
        used = (processor_seconds(pid) - before_cpu) / (time.monotonic() - before_wall)
        self.assertLess(used, 0.25, "the idle elevator used %.0f %% of a core" % (used * 100))

        t.send("q")
        t.wait_for(alone("NEXT            "), TIMEOUT)
        t.wait_for(alone("END"), TIMEOUT)
        self.assertEqual(t.exit_status(TIMEOUT), 0)


class WallClockSpeedTest(harness.ElevatorTestCase):

    def setUp(self):
        super().setUp()
        use_wall_clock(self.work, speed=4)

    def test_four_times_the_speed_makes_the_plant_step_every_half_second(self):
        t = self.new_terminal()
        t.run_program(self.program, self.work)
        t.wait_for(shows_picture(elevator.FIRST, CLOSED), TIMEOUT)
        t.send("u")
        self.wait_signals(t, TIMEOUT, Limit="nnyynnyy", Command="N", PermitCommand="c")
        t.send("q")
        self.assertEqual(t.exit_status(TIMEOUT), 0)
        check_plant_pace(self, PLANT_STEP / 4, min_steps=3)


if __name__ == "__main__":
    harness.main()
