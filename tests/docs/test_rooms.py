#!/usr/bin/env python3
"""The rooms of the code include only rooms below them, as the README's
Layout section draws them: kernel at the bottom, no include upwards.

Every `#include "ROOM/..."` of a source file in a room must name the room
itself or one it stands on. The tests, the benchmarks and the scripts stand
outside the rooms and may include any of them.
"""

import os
import re
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(os.environ.get("EV_DOCS_SOURCE_DIR", Path(__file__).resolve().parents[2]))

# Each room and the rooms it may include besides itself.
STANDS_ON = {
    "kernel": set(),
    "ev": {"kernel"},
    "config": {"ev", "kernel"},
    "observe": {"config", "ev", "kernel"},
    "gpio": {"config", "ev", "kernel"},
    "log": {"observe", "config", "ev", "kernel"},
    "lab": {"observe", "config", "ev", "kernel"},
    "web": {"lab", "observe", "config", "ev", "kernel"},
    "app": {"log", "web", "gpio", "lab", "observe", "config", "ev", "kernel"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/')


def upward_includes(root):
    """(file, line number, included room) of every include that reaches a
    room the file's room does not stand on."""
    found = []
    for room, below in STANDS_ON.items():
        folder = root / room
        if not folder.is_dir():
            continue
        for path in sorted(folder.rglob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if match is None:
                    continue
                target = match.group(1)
                if target in STANDS_ON and target != room and target not in below:
                    found.append((str(path.relative_to(root)), number, target))
    return found


class RoomsTest(unittest.TestCase):
    def test_no_room_includes_one_above_it(self):
        sources = [p for room in STANDS_ON for p in (SOURCE / room).rglob("*.cpp")]
        self.assertGreater(len(sources), 20, "the rooms' sources were not found under %s" % SOURCE)
        self.assertEqual([], upward_includes(SOURCE))

    def test_every_room_is_in_the_readme_layout(self):
        readme = (SOURCE / "README.md").read_text()
        layout = readme[readme.index("## Layout"):]
        for room in STANDS_ON:
            self.assertIn("`%s/`" % room, layout, room)

    def test_the_check_finds_an_include_upwards(self):
        cases = [
            ("kernel/Timer.cpp", '#include "observe/RunRecords.h"', [("kernel/Timer.cpp", 2, "observe")]),
            ("ev/EV_Puls.cpp", '#include "config/EV_Settings.h"', [("ev/EV_Puls.cpp", 2, "config")]),
            ("observe/Trace.cpp", '#  include "log/EV_Log.h"', [("observe/Trace.cpp", 2, "log")]),
            ("gpio/EV_Gpio.h", '#include "observe/EV_PulsTrace.h"', [("gpio/EV_Gpio.h", 2, "observe")]),
            ("ev/EV_Input.cpp", '#include "kernel/Panel.h"', []),
            ("web/Web.cpp", '#include "observe/RunRecords.h"', []),
            ("app/main.cpp", '#include "web/Web.h"', []),
            ("ev/EV_File.cpp", '#include <observe/RunRecords.h>', []),
        ]
        for file, line, expected in cases:
            with self.subTest(file=file, line=line), tempfile.TemporaryDirectory() as scratch:
                root = Path(scratch)
                (root / file).parent.mkdir(parents=True)
                (root / file).write_text("// a file\n%s\n" % line)
                self.assertEqual(expected, upward_includes(root))


if __name__ == "__main__":
    unittest.main()
