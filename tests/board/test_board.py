"""The pulse output on the GPIO lines of an emulated board.

QEMU's `virt` machine has a PL061 GPIO controller with eight lines, which
Debian's arm64 kernel drives. The test boots that kernel with a small
initramfs: busybox, the arm64 program unpacked from its Debian package, the
libraries it needs and a script (init.sh) that runs the cases and powers off.
QEMU records every pin change of the PL061 (`-trace pl061_set_output`).

Cases, all in one boot:
  missing_chip  gpio_chip names a chip the board lacks: message, status 1
  line_twice    gpio_lines names a line twice: message, status 1
  busy_line     a line that the kernel holds (gpio-keys on line 3): message,
                status 1
  journey       up, down, the emergency stop, every motor letter in turn
                while the plant stands frozen, and quit; with a waveform file
                (pulse_trace), the logger storing rows in a real MariaDB
                server on this machine and the alert mail going to a real
                mail catcher, both reached through forwarded ports only

For the journey the frames decoded from the pins must equal the frames of the
run's own waveform file, cover every motor letter, carry the address 0111,
and every pin change must be the one that the frame table and the order
rule (falling clocks, then address and data, then rising clocks) call for.

Usage: test_board.py PACKAGE_DEB PACKAGES_DIR SERVICES_DIR SCRATCH_DIR
"""

import gzip
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from services import Services  # noqa: E402

CROSS_RUNTIME = "/usr/aarch64-linux-gnu/lib"
READELF = "aarch64-linux-gnu-readelf"
QEMU = "qemu-system-aarch64"
PYTHON = "/usr/bin/python3"
# The host's servers as the board sees them: one address inside QEMU's own
# user network, whose two ports QEMU forwards to the servers' ports on this
# machine's loopback; the board reaches nothing else.
GUEST_HOST = "10.0.2.100"
GUEST_DB_PORT = 3306
GUEST_MAIL_PORT = 25
BOOT_TIMEOUT = float(os.environ.get("EV_BOARD_TIMEOUT", "420"))

# gpio_lines of the journey: address, data, address clock, data clock,
# enable. Line 3 is the board's power button, which gpio-keys takes.
LINES = (0, 1, 2, 4, 5)
ADDRESS, DATA, ADDRESS_CLOCK, DATA_CLOCK, ENABLE = range(5)
LETTERS = "sjuUkdDhoOtcC"  # a letter's index is its code


def run(command, **options):
    return subprocess.run(command, check=True, **options)


def needed_libraries(path):
    out = run([READELF, "-d", path], capture_output=True, text=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


class Board:
    """Builds the initramfs and boots it once; keeps the console and the pin trace."""

    def __init__(self, deb, packages, services, scratch):
        self.deb = deb
        self.packages = packages
        self.sysroot = os.path.join(packages, "sysroot")
        self.services = services
        self.scratch = scratch

    def library_folders(self):
        return [CROSS_RUNTIME, os.path.join(self.sysroot, "usr/lib/aarch64-linux-gnu"),
                os.path.join(self.sysroot, "lib/aarch64-linux-gnu")]

    def find_library(self, name):
        for folder in self.library_folders():
            candidate = os.path.join(folder, name)
            if os.path.exists(candidate):
                return candidate
        raise AssertionError(f"no arm64 library {name}")

    def kernel_deb(self):
        with open(os.path.join(self.packages, "debs")) as listing:
            for line in listing:
                if os.path.basename(line.strip()).startswith("linux-image-"):
                    return line.strip()
        raise AssertionError("no arm64 kernel package fetched")

    def database_settings(self):
        settings = {}
        with open(os.path.join(self.services, "elevator.conf")) as conf:
            for line in conf:
                if "=" in line and not line.lstrip().startswith("#"):
                    key, value = line.split("=", 1)
                    settings[key.strip()] = value.strip()
        return settings

    def build_initramfs(self):
        root = os.path.join(self.scratch, "root")
        shutil.rmtree(root, ignore_errors=True)
        for folder in ("bin", "lib/aarch64-linux-gnu", "lib/modules", "proc", "sys", "dev", "tmp", "cases"):
            os.makedirs(os.path.join(root, folder))

        # The program from its package, as a board installs it.
        unpacked = os.path.join(self.scratch, "deb")
        shutil.rmtree(unpacked, ignore_errors=True)
        run(["dpkg-deb", "-x", self.deb, unpacked])
        program = os.path.join(unpacked, "usr/bin/elevator")
        shutil.copy(program, os.path.join(root, "bin/elevator"))
        shutil.copy(os.path.join(self.sysroot, "bin/busybox"), os.path.join(root, "bin/busybox"))

        # Its libraries, followed from library to library.
        todo, done = needed_libraries(program), set()
        while todo:
            name = todo.pop()
            if name in done:
                continue
            done.add(name)
            path = self.find_library(name)
            shutil.copy(path, os.path.join(root, "lib/aarch64-linux-gnu", name))
            todo.extend(needed_libraries(path))
        shutil.copy(os.path.join(CROSS_RUNTIME, "ld-linux-aarch64.so.1"), os.path.join(root, "lib"))

        # The kernel and the few modules the cases need, from the kernel package.
        # Unpacking the kernel package costs seconds: done again only when
        # the package is another.
        kernel_files = os.path.join(self.scratch, "kernel")
        stamp = os.path.join(self.scratch, "kernel.stamp")
        kernel_deb = self.kernel_deb()
        if not os.path.exists(stamp) or open(stamp).read() != kernel_deb:
            shutil.rmtree(kernel_files, ignore_errors=True)
            os.makedirs(kernel_files)
            members = ["./boot/vmlinuz-*", "*/virtio_mmio.ko", "*/net/core/failover.ko", "*/net_failover.ko",
                       "*/virtio_net.ko", "*/keyboard/gpio_keys.ko"]
            tar = subprocess.Popen(["tar", "-x", "-C", kernel_files, "--wildcards"] + members,
                                   stdin=subprocess.PIPE)
            run(["dpkg-deb", "--fsys-tarfile", kernel_deb], stdout=tar.stdin)
            tar.stdin.close()
            if tar.wait() != 0:
                raise AssertionError(f"tar could not unpack {kernel_deb}")
            with open(stamp, "w") as out:
                out.write(kernel_deb)
        for folder, _, files in os.walk(kernel_files):
            for name in files:
                if name.endswith(".ko"):
                    shutil.copy(os.path.join(folder, name), os.path.join(root, "lib/modules", name))
                elif name.startswith("vmlinuz-"):
                    self.vmlinuz = os.path.join(folder, name)

        # The cases' settings; boot() forwards to the servers they name.
        db = self.settings = self.database_settings()
        common = "kernel_clock = wall\nkernel_speed = 10\n"
        cases = {
            "missing_chip.conf": common + "gpio_chip = gpiochip7\ngpio_lines = 0 1 2 4 5\n",
            "line_twice.conf": common + "gpio_chip = gpiochip0\ngpio_lines = 0 1 2 4 1\n",
            "busy_line.conf": common + "gpio_chip = gpiochip0\ngpio_lines = 0 1 2 3 4\n",
            "journey.conf": common + "gpio_chip = gpiochip0\ngpio_lines = %s\npulse_trace = pulse.vcd\n"
            "db_host = %s\ndb_port = %d\ndb_user = %s\ndb_password = %s\ndb_name = %s\n"
            "mail_server = %s\nmail_port = %d\n"
            % (" ".join(map(str, LINES)), GUEST_HOST, GUEST_DB_PORT, db.get("db_user", "pi"),
               db.get("db_password", ""), db.get("db_name", "ev001"), GUEST_HOST, GUEST_MAIL_PORT),
        }
        for name, text in cases.items():
            with open(os.path.join(root, "cases", name), "w") as conf:
                conf.write(text)
        shutil.copy(os.path.join(HERE, "init.sh"), os.path.join(root, "init"))
        os.chmod(os.path.join(root, "init"), 0o755)

        listing = run(["find", "."], cwd=root, capture_output=True).stdout
        archive = run(["cpio", "--quiet", "-o", "-H", "newc"], cwd=root, input=listing, capture_output=True).stdout
        self.initrd = os.path.join(self.scratch, "initrd.gz")
        with gzip.open(self.initrd, "wb", compresslevel=1) as out:
            out.write(archive)

    def boot(self):
        forwards = []
        for guest_port, host_port in ((GUEST_DB_PORT, self.settings["db_port"]),
                                      (GUEST_MAIL_PORT, self.settings["mail_port"])):
            relay = f"{PYTHON} {os.path.join(HERE, 'relay.py')} {int(host_port)}"
            forwards.append(f"guestfwd=tcp:{GUEST_HOST}:{guest_port}-cmd:{relay}")
        self.trace = os.path.join(self.scratch, "pins.trace")
        if os.path.exists(self.trace):
            os.remove(self.trace)
        command = [QEMU, "-M", "virt", "-cpu", "cortex-a57", "-m", "512", "-smp", "1", "-nographic",
                   "-no-reboot", "-kernel", self.vmlinuz, "-initrd", self.initrd,
                   "-append", "console=ttyAMA0 quiet panic=-1",
                   "-netdev", ",".join(["user,id=net,restrict=on"] + forwards),
                   "-device", "virtio-net-device,netdev=net",
                   "-trace", "pl061_set_output", "-D", self.trace]
        started = time.monotonic()
        console_path = os.path.join(self.scratch, "console.txt")
        with open(console_path, "wb") as console, open(os.path.join(self.scratch, "qemu.err"), "wb") as errors:
            qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=console, stderr=errors)
            try:
                status = qemu.wait(timeout=BOOT_TIMEOUT)
            except subprocess.TimeoutExpired:
                qemu.kill()
                qemu.wait()
                status = "killed after %.0f s" % BOOT_TIMEOUT
        self.seconds = time.monotonic() - started
        with open(console_path, "rb") as console:
            self.console = console.read().decode("utf-8", "replace").replace("\r", "")
        if status != 0:
            raise AssertionError(f"qemu ended with {status}; the console ended with:\n{self.console[-3000:]}")


def console_cases(console):
    """{case: status} and {(case, file): text} from the marker lines."""
    statuses, files = {}, {}
    current = None
    for line in console.split("\n"):
        if line.startswith("@@@ case "):
            _, _, name, _, status = line.split()
            statuses[name] = int(status)
        elif line.startswith("@@@ begin "):
            _, _, name, file = line.split()
            current = (name, file)
            files[current] = []
        elif line == "@@@ end":
            current = None
        elif current is not None:
            files[current].append(line)
    return statuses, {key: "\n".join(lines) for key, lines in files.items()}


def pin_changes(trace_path):
    """Every pin change of the PL061 in order: (line offset, level)."""
    changes = []
    with open(trace_path) as trace:
        for line in trace:
            match = re.search(r"setting output (\d+) to (\d+)", line)
            if match:
                changes.append((int(match.group(1)), int(match.group(2))))
    return changes


def vcd_changes(text):
    """The waveform file's changes in order, as (wire index, level); the
    five wires in their declared order."""
    ids, changes, in_body = [], [], False
    for word in text.split():
        if word == "$enddefinitions":
            in_body = True
        elif not in_body and len(ids) < 5 and word in ("!", '"', "#", "$", "%"):
            ids.append(word)
        elif in_body and len(word) >= 2 and word[0] in "01" and word[1:] in ids:
            changes.append((ids.index(word[1:]), int(word[0])))
    return changes


def frames(changes):
    """Frames as (address bits, data bits): a bit is taken when its clock
    rises, a frame when the enable rises."""
    level = [0] * 5
    address, data, found = "", "", []
    for wire, value in changes:
        rising = level[wire] == 0 and value == 1
        level[wire] = value
        if rising and wire == ADDRESS_CLOCK:
            address += str(level[ADDRESS])
        elif rising and wire == DATA_CLOCK:
            data += str(level[DATA])
        elif rising and wire == ENABLE:
            found.append((address, data))
            address, data = "", ""
    return found


def frame_table_sets(data_bits, address_bits="0111"):
    """The sixteen EV_Set calls of one frame: (address, data, address clock, data clock)."""
    sets = []
    for bit in address_bits:
        sets += [(int(bit), 0, 0, 0), (int(bit), 0, 1, 0)]
    for bit in data_bits:
        sets += [(0, int(bit), 0, 0), (0, int(bit), 0, 1)]
    return sets


def ordered_changes(before, after):
    """The pin changes of one EV_Set: clocks that fall, then address and data,
    then clocks that rise."""
    out = []
    for wire in (ADDRESS_CLOCK, DATA_CLOCK):
        if before[wire] == 1 and after[wire] == 0:
            out.append((wire, 0))
    for wire in (ADDRESS, DATA):
        if before[wire] != after[wire]:
            out.append((wire, after[wire]))
    for wire in (ADDRESS_CLOCK, DATA_CLOCK):
        if before[wire] == 0 and after[wire] == 1:
            out.append((wire, 1))
    return out


class BoardTest(unittest.TestCase):
    board = None

    @classmethod
    def setUpClass(cls):
        deb, packages, services, scratch = sys.argv[1:5]
        os.makedirs(scratch, exist_ok=True)
        # The initramfs holds the test server's password.
        os.chmod(scratch, 0o700)
        cls.services = Services(services)
        cls.rows_before = cls.services.row_count()
        cls.mails_before = len(cls.services.mails())
        cls.board = Board(deb, packages, services, scratch)
        started = time.monotonic()
        cls.board.build_initramfs()
        built = time.monotonic() - started
        cls.board.boot()
        print(f"\ninitramfs built in {built:.1f} s; boot, cases and power-off in {cls.board.seconds:.1f} s",
              file=sys.stderr)
        cls.statuses, cls.files = console_cases(cls.board.console)

    def message(self, case):
        return self.files.get((case, "errors.txt"), "")

    def test_errors_at_start(self):
        cases = [
            ("missing_chip", 'gpio_chip: cannot open the GPIO chip "gpiochip7": No such file or directory'),
            ("line_twice", "elevator.conf:4: gpio_lines names line 1 twice"),
            ("busy_line", "gpio_lines: line 3 (data clock) of gpiochip0 is busy: another program or driver holds it"),
        ]
        for case, message in cases:
            with self.subTest(case=case):
                self.assertEqual(1, self.statuses.get(case), self.board.console[-3000:])
                self.assertEqual(message, self.message(case).strip())

    def journey(self):
        self.assertEqual(0, self.statuses.get("journey"), self.message("journey") + self.board.console[-3000:])
        complaints = [line for line in self.board.console.split("\n") if line.startswith("@@@ journey:")]
        self.assertEqual([], complaints, "every key taken, every letter sent")
        return self.files[("journey", "pulse.vcd")]

    def journey_pins(self):
        """The journey's pin changes, as wire indexes of gpio_lines."""
        wires = {offset: wire for wire, offset in enumerate(LINES)}
        return [(wires[offset], level) for offset, level in pin_changes(self.board.trace) if offset in wires]

    def test_pins_carry_the_frames_of_the_waveform_file(self):
        from_file = frames(vcd_changes(self.journey()))
        from_pins = frames(self.journey_pins())
        self.assertGreater(len(from_file), 13)
        self.assertEqual(from_file, from_pins)
        self.assertEqual({"0111"}, {address for address, _ in from_pins})
        letters = {LETTERS[int(data, 2)] for _, data in from_pins}
        self.assertEqual(set(LETTERS), letters, "a journey up and down orders every motor letter")

    def test_every_pin_change_follows_the_frame_table_and_the_order_rule(self):
        pins = self.journey_pins()
        sent = frames(pins)
        expected, level = [], [0, 0, 0, 0]
        for _, data in sent:
            for step in frame_table_sets(data):
                expected += ordered_changes(level, step)
                level = list(step)
            expected += [(ENABLE, 1), (ENABLE, 0)]
        # The board's reset announces every line low once: a "change" to the
        # level a line already has is none.
        actual, level = [], [0] * 5
        for wire, value in pins:
            if level[wire] != value:
                actual.append((wire, value))
                level[wire] = value
        self.assertEqual(len(pins) - 5, len(actual), "only the reset repeats a level")
        self.assertEqual(expected, actual)

    def test_the_logger_and_the_alert_mail_reach_their_servers_from_the_board(self):
        self.journey()
        self.assertGreater(self.services.row_count(), self.rows_before)
        self.assertEqual(self.mails_before + 1, len(self.services.mails()))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
