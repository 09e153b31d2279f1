"""The Linux program's kernel demonstration, watched in a real terminal.

Usage: python3 test_demo_linux.py PATH_TO_elevator [unittest options]

The demonstration runs before the elevator needs its database, so these runs
stop once "Hello EV        " has been shown.
"""

import re

import harness
from screens import track_positions
from terminal import KeyFeeder

GREETING = "\nHello VUR"
INTRODUCTION = (GREETING
                + "\nThread Ready GO! There are 8 cources on a race."
                + "\nThere are 14 cells to a GOAL."
                + "\nFor the <1> cource, You click a 'R' button."
                + "\nFor the <2> cource, You click a 'L' button.")
READY = INTRODUCTION + "\nThread Ready GO!"
NEXT = "NEXT            "
HELLO_EV = "Hello EV        "
RESULT = re.compile(r"\AGOAL!(?:<([12])>WON     |\n<([3-8])>WON)")


def winner_of(screen):
    m = RESULT.match(screen)
    if not m:
        return None
    return int(m.group(1) or m.group(2))


class DemonstrationRun:
    """One start of the program up to the Hello EV screen, with the screens
    it showed."""

    def __init__(self, test, key=None):
        self.test = test
        self.terminal = test.new_terminal()
        self.key = key
        self.tracks = []
        self.result_screen = None
        self.fed = 0

    def run(self):
        t = self.terminal
        t.run_program(self.test.program, self.test.work)
        t.wait_for(lambda s: s.startswith(GREETING), what="the greeting")
        t.wait_for(lambda s: s == INTRODUCTION, what="the introduction, exactly")
        t.wait_for(lambda s: s == READY, what="the introduction and 'Thread Ready GO!', exactly")
        race_start = t.cursor
        if self.key is None:
            self.result_screen = t.wait_for(lambda s: winner_of(s) is not None, what="the race result")
        else:
            with KeyFeeder(t, self.key) as feeder:
                self.result_screen = t.wait_for(lambda s: winner_of(s) is not None, what="the race result")
            self.fed = feeder.count
        result_index = t.cursor
        for screen in t.screens_since(race_start)[:result_index - race_start]:
            positions = track_positions(screen)
            if positions is not None:
                self.tracks.append(positions)
        if self.key is None:
            # Without keys nothing is echoed: the whole screens are exact.
            t.wait_for(lambda s: s == NEXT, what="%r, exactly" % NEXT)
            t.wait_for(lambda s: s == HELLO_EV, what="%r, exactly" % HELLO_EV)
        # The elevator comes next; it is not under test here.
        t.kill()
        return self

    @property
    def winner(self):
        return winner_of(self.result_screen)


class LinuxDemonstrationTest(harness.ScratchTestCase):

    def check_tracks(self, run, moved_by_key):
        self.assertTrue(run.tracks, "no whole race track was seen")
        self.assertEqual(run.tracks[0][2:], [0] * 6, "the first track shows runners 3 to 8 at the start")
        for runner in range(8):
            column = [track[runner] for track in run.tracks]
            self.assertEqual(column, sorted(column), "runner %d went backwards: %s" % (runner + 1, column))
            self.assertLessEqual(max(column), 13, "runner %d is drawn past the goal" % (runner + 1))
        for runner in (1, 2):
            furthest = max(track[runner - 1] for track in run.tracks)
            if runner == moved_by_key:
                self.assertGreater(furthest, 0, "runner %d never left the start" % runner)
            else:
                self.assertEqual(furthest, 0, "runner %d moved without its key" % runner)

    def test_screens_in_order_without_keys_and_same_result_on_two_starts(self):
        first = DemonstrationRun(self).run()
        self.assertIn(first.winner, range(3, 9), first.result_screen)
        self.assertEqual(first.result_screen, "GOAL!\n<%d>WON" % first.winner)
        self.check_tracks(first, moved_by_key=None)
        self.assertTrue(any(max(track[2:]) > 0 for track in first.tracks),
                        "no track showed runners 3 to 8 moving")

        second = DemonstrationRun(self).run()
        self.assertEqual(second.result_screen, first.result_screen,
                         "the race without keys must end the same way on every start")

    def test_runner_keys(self):
        # (key typed steadily during the race, runner it moves or None)
        cases = [("r", 1), ("l", 2), ("R", None), ("L", None)]
        baseline = None
        for key, runner in cases:
            with self.subTest(key=key):
                run = DemonstrationRun(self, key=key).run()
                self.assertGreater(run.fed, 0)
                self.check_tracks(run, moved_by_key=runner)
                if runner is not None:
                    self.assertEqual(run.winner, runner, run.result_screen)
                    self.assertTrue(run.result_screen.startswith("GOAL!<%d>WON     " % runner),
                                    repr(run.result_screen))
                else:
                    # Upper-case letters are taken and ignored: the race is
                    # the one without keys.
                    if baseline is None:
                        baseline = DemonstrationRun(self).run().winner
                    self.assertEqual(run.winner, baseline, run.result_screen)

    def test_demo_off_goes_from_the_greeting_to_hello_ev(self):
        # Every screen of the raw output, so that no screen between the two
        # could pass unseen however briefly it stood.
        self.write_file("elevator.conf", "demo = off   # straight to the elevator\n")
        t = self.new_terminal(record_stream=True)
        t.run_program(self.program, self.work)
        hello = t.wait_in_stream(lambda s: s == HELLO_EV, what="%r, exactly" % HELLO_EV)
        self.assertEqual(t.stream_screens()[:hello], [GREETING],
                         "the greeting alone comes before Hello EV: no race, no NEXT screen")
        t.kill()


if __name__ == "__main__":
    harness.main()
