"""scripts/cluster.sh when a start fails, with real MariaDB/Galera nodes and
a real mail catcher, on a folder and thirteen ports of this test's own:

- a start while another program holds one of the ports it needs (the mail
  catcher's, a node's group port) fails with a message that names that port
  and its setting, and leaves no node running;
- the start after it, with the port free again, brings up the cluster;
- a node killed and started again joins it, also when the folder was left
  closed to the nodes' user (as a failed start of an older script left it).

Usage: EV_CLUSTER_SCRIPT=... EV_CLUSTER_TEST_DIR=... EV_CLUSTER_PORT=...
       EV_MAIL_PORT=... python3 test_cluster_script.py
"""

import os
import shutil
import socket
import subprocess
import unittest

SCRIPT = os.environ.get("EV_CLUSTER_SCRIPT", "")
FOLDER = os.environ.get("EV_CLUSTER_TEST_DIR", "")
BASE = int(os.environ.get("EV_CLUSTER_PORT", "0"))
MAIL = int(os.environ.get("EV_MAIL_PORT", "0"))


def cluster(*args, timeout=900):
    return subprocess.run(["bash", SCRIPT, args[0], FOLDER, *args[1:]], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, check=False)


def node_pids():
    """Processes of any node of the folder, known by their data folders."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if any(word.startswith(("--datadir=%s/nodes/" % FOLDER).encode()) for word in words):
            found.append(int(entry))
    return found


def held(port):
    """A listening socket of another program's on 127.0.0.1:port."""
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind(("127.0.0.1", port))
    holder.listen()
    return holder


def described(result):
    return "status %d\nstdout:\n%s\nstderr:\n%s" % (result.returncode, result.stdout.decode(errors="replace"),
                                                    result.stderr.decode(errors="replace"))


class FailedStart(unittest.TestCase):

    def setUp(self):
        self.assertTrue(SCRIPT and FOLDER and BASE and MAIL, "EV_CLUSTER_SCRIPT, EV_CLUSTER_TEST_DIR, "
                        "EV_CLUSTER_PORT and EV_MAIL_PORT must be set")
        # A new cluster every time: an earlier run may have ended anyhow.
        cluster("stop")
        shutil.rmtree(FOLDER, ignore_errors=True)

    def tearDown(self):
        stopped = cluster("stop")
        self.assertEqual(stopped.returncode, 0, described(stopped))
        self.assertEqual(node_pids(), [])

    def test_a_port_in_use_stops_the_start_cleanly_and_the_next_start_works(self):
        cases = [
            ("the mail catcher's port", MAIL, "EV_MAIL_PORT"),
            ("node 2's group port", BASE + 5, "EV_CLUSTER_PORT"),
        ]
        for what, port, setting in cases:
            with self.subTest(what):
                with held(port):
                    failed = cluster("start")
                self.assertNotEqual(failed.returncode, 0, described(failed))
                message = failed.stderr.decode(errors="replace")
                self.assertIn("port %d " % port, message)
                self.assertIn(setting, message)
                self.assertEqual(node_pids(), [], "nodes left running by the failed start:\n" + described(failed))

        started = cluster("start")
        self.assertEqual(started.returncode, 0, described(started))
        status = cluster("status", timeout=60)
        self.assertEqual(status.returncode, 0, described(status))

        # What a failed start of an older script left behind: the folder
        # closed to the nodes' user. A node started again must still join.
        os.chmod(FOLDER, 0o700)
        killed = cluster("node-kill", "3", timeout=120)
        self.assertEqual(killed.returncode, 0, described(killed))
        again = cluster("node-start", "3")
        self.assertEqual(again.returncode, 0, described(again))
        status = cluster("status", timeout=60)
        self.assertEqual(status.returncode, 0, described(status))


if __name__ == "__main__":
    unittest.main(verbosity=2)
