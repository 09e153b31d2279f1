"""The Windows console program's kernel demonstration under Wine.

Usage: python3 test_demo_windows.py PATH_TO_main.exe [unittest options]
(EV_E2E_WINEPREFIX names the Wine prefix to use.)

The Windows build's kernel clock is the wall clock, so the count-up tasks,
whose runs are only 0.2 to 0.3 s apart at some moments, may trade places
under load. The checks hold each task's own course and the orders that a
task causes (the restart of task 1 by task 4), not the interleaving.

Some count-up screens stand for a few milliseconds only (tasks 12 and 14 are
due together: task 14 clears what task 12 has just printed), less than
between two captures of the pane, so the count-up is checked on the pane's
raw output stream, cut into screens at the clears, which misses none.
"""

import re

import harness
from screens import normalized, track_positions
from wine import WINE_TIMEOUT

INTRODUCTION = ("\nHello VUR"
                "\nThread Ready GO! There are 8 cources on a race."
                "\nThere are 14 cells to a GOAL."
                "\nFor the <1> cource, You click a 'R' button."
                "\nFor the <2> cource, You click a 'L' button."
                "\nThread Ready GO!")

COUNT_UP_START = "<1>Init<2>Init\n<3>Init<4>Init"
# Each task's screens in the order it shows them (trailing blanks are not
# visible under Wine's console).
COUNT_UP_COURSES = {
    11: ["<1>1st", "<1>2nd<1>Stop", "<1>3rd", "<1>Stop"],
    12: ["<2>1st", "<2>2nd", "<2>3rd", "<2>Stop<2>Destro"],
    13: ["<3>1st", "<3>2nd", "<3>3rd", "<3>Stop<3>Destro"],
    14: ["<4>1st", "<4>2nd<1>Start", "<4>3rd"],
}
COUNT_UP_END = "<1>Destroy<4>Sto\n<4>Destroy"


def exactly(text):
    def match(screen):
        return normalized(screen) == text
    match.__doc__ = "exactly %r" % text
    return match


def starts(pattern):
    regex = re.compile(r"\A" + pattern)

    def match(screen):
        return regex.match(normalized(screen))
    match.__doc__ = "a screen starting with regex %r" % pattern
    return match


class WindowsDemonstrationTest(harness.ScratchTestCase):

    def test_count_up_toggle_and_quit(self):
        self.start_plant()
        t = self.new_wine_terminal(record_stream=True)
        t.start_program(self.program, self.work)

        t.wait_for(lambda s: INTRODUCTION in normalized(s), WINE_TIMEOUT,
                   what="the greeting, the introduction and 'Thread Ready GO!'")
        race_start = t.cursor
        result = t.wait_for(starts(r"GOAL!(<[12]>WON|\n<[3-8]>WON)\Z"), WINE_TIMEOUT,
                            what="the race result")
        self.assertRegex(normalized(result), r"\AGOAL!\n<[3-8]>WON\Z", "without keys runner 3 to 8 wins")
        for screen in t.screens_since(race_start)[:t.cursor - race_start]:
            positions = track_positions(normalized(screen))
            if positions is not None:
                self.assertEqual(positions[:2], [0, 0], "runner 1 or 2 moved without a key:\n" + screen)

        t.wait_for(exactly("NEXT"), what="NEXT after the race")
        t.wait_for(exactly("CountUp"))
        t.wait_in_stream(exactly("CountUp"), what="CountUp in the output stream")
        count_up_start = t.wait_in_stream(exactly(COUNT_UP_START), what="the four creation texts")
        count_up_end = t.wait_in_stream(exactly(COUNT_UP_END), what="task 4 removing task 1 and itself")
        seen = [normalized(s) for s in t.stream_screens()[count_up_start:count_up_end + 1]]

        def first(text):
            self.assertIn(text, seen, "the count-up never showed %r" % text)
            return seen.index(text)

        for task, course in COUNT_UP_COURSES.items():
            places = [first(text) for text in course]
            self.assertEqual(places, sorted(places), "task %d's screens out of order: %s" % (task, course))
            self.assertLess(places[-1], len(seen) - 1, "task %d ran after the last screen" % task)
        self.assertLess(first("<4>2nd<1>Start"), first("<1>3rd"), "task 1 ran a third time before its restart")

        t.wait_for(exactly("NEXT"), what="NEXT after the count-up")
        t.wait_for(exactly("Toggle"))
        t.wait_for(starts(r"<0>Init\n0"), what="digit task 0 created by the demonstration and printing 0")

        # (key, what the screen must show next): 5 and 2 created, then
        # removed; 0 removes the task the demonstration created.
        steps = [
            ("5", r"<0>Init\n0*5\n<5>Init\n[05]*5", "digit task 5 created and printing 5"),
            ("2", r"<2>Init\n[05]*2", "digit task 2 created (screen cleared) and printing 2"),
            ("2", r"<2>Destroy(\n|\Z)", "digit task 2 removed"),
            ("5", r"<2>Destroy\n[05]*\n<5>Destroy(\n|\Z)", "digit task 5 removed"),
            ("0", r"<0>Destroy\Z", "digit task 0 removed"),
        ]
        for key, pattern, what in steps:
            t.send(key)
            t.wait_for(starts(pattern), what=what)

        t.wait_for(exactly("NEXT"), what="NEXT once every digit task is gone")
        t.wait_for(exactly("Hello EV"))
        t.wait_for(lambda s: normalized(s).endswith("\nCOMMAND>"), what="the elevator with its menu")
        t.send("q")
        t.wait_for(exactly("NEXT"), what="NEXT after the quit key")
        t.wait_for(lambda s: normalized(s).startswith("END"), what="END")
        self.assertEqual(t.finish(), 0)


if __name__ == "__main__":
    harness.main()
