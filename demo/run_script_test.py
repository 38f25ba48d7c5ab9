#!/usr/bin/env python3
"""scripts/run.sh before it builds: what it says at once, and how it treats the
demo's lock when a demo runs or when a killed one's watchdog still ends it.

A lock file of the test's own stands in for /run/kestrune-demo.lock; its
holders are real processes: one whose command is kestrune-demo (a running
demo), and a child left holding the lock of a parent that is gone (a killed
demo and its watchdog, which is what /proc/locks then shows).
"""
import os
import select
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "scripts", "run.sh")
BOUND = 60  # seconds: generous, the machine may be loaded


def read_line(proc, bound=BOUND):
    ready, _, _ = select.select([proc.stdout], [], [], bound)
    if not ready:
        raise AssertionError("run.sh said nothing")
    return proc.stdout.readline()


class RunScriptTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kestrune-run-test-")
        self.lock = os.path.join(self.dir, "demo.lock")
        # No record of a killed demo: the machine's own is left to the demo tests.
        self.env = dict(os.environ, DISPLAY=":99", KESTRUNE_DEMO_LOCK=self.lock,
                        KESTRUNE_DEMO_RECORD=os.path.join(self.dir, "record"))
        self.env.pop("WAYLAND_DISPLAY", None)
        self.holders = []

    def tearDown(self):
        for p in self.holders:
            if p.poll() is None:
                p.kill()
            p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def run_script(self, *args):
        return subprocess.Popen(["bash", SCRIPT, *args], env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def hold_as_demo(self):
        """A process named kestrune-demo holding the lock it took itself."""
        named = os.path.join(self.dir, "kestrune-demo")
        shutil.copy("/bin/bash", named)
        p = subprocess.Popen(
            [sys.executable, "-c", (
                "import fcntl, os, sys\n"
                "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)\n"
                "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                "os.set_inheritable(fd, True)\n"
                "os.execv(sys.argv[2], [sys.argv[2], '-c', 'echo held; read'])\n"), self.lock, named],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.holders.append(p)
        self.assertEqual(p.stdout.readline().strip(), "held")
        return p

    def hold_as_killed_demo(self):
        """The lock taken by a process that is gone, still held by its child."""
        holder = subprocess.Popen(
            [sys.executable, "-c", (
                "import fcntl, os, sys\n"
                "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)\n"
                "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                "if os.fork() == 0:\n"
                "    print('held', flush=True)\n"
                "    sys.stdin.read()\n"
                "    os._exit(0)\n"
                "os._exit(0)\n"), self.lock],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.holders.append(holder)
        holder.wait(BOUND)  # the taker is gone, the child holds on
        self.assertEqual(holder.stdout.readline().strip(), "held")
        return holder

    def test_says_what_it_does_at_once(self):
        p = self.run_script("--check")
        out, err = p.communicate(timeout=BOUND)
        self.assertEqual(p.returncode, 0, err)
        self.assertIn("Preparing the demo", out.splitlines()[0])

    def test_a_running_demo_refuses_without_waiting(self):
        demo = self.hold_as_demo()
        for args in (["--check"], []):
            p = self.run_script(*args)
            out, err = p.communicate(timeout=BOUND)
            self.assertEqual(p.returncode, 1, args)
            self.assertIn("Another demo is running", err)
            self.assertNotIn("waiting", out)
            self.assertIsNone(demo.poll(), "it answered while the demo still held the lock")

    def test_a_killed_demo_being_ended_is_waited_for(self):
        holder = self.hold_as_killed_demo()
        p = self.run_script("--check")
        self.assertIn("is still being ended; waiting", read_line(p))
        self.assertIsNone(p.poll(), "it went ahead while the lock was held")
        holder.stdin.close()  # the watchdog is done
        out, err = p.communicate(timeout=BOUND)
        self.assertEqual(p.returncode, 0, err)
        self.assertIn("The earlier demo has ended.", out)
        self.assertIn("Preparing the demo", out)

    def test_a_killed_demo_not_ended_in_time_is_refused(self):
        self.hold_as_killed_demo()
        self.env["KESTRUNE_DEMO_ENDING_WAIT"] = "0"
        p = self.run_script("--check")
        out, err = p.communicate(timeout=BOUND)
        self.assertEqual(p.returncode, 1)
        self.assertIn("waiting", out)
        self.assertIn("still being ended", err)

    def test_no_display_is_refused_first(self):
        self.hold_as_demo()
        del self.env["DISPLAY"]
        p = self.run_script("--check")
        out, err = p.communicate(timeout=BOUND)
        self.assertEqual(p.returncode, 1)
        self.assertIn("No display", err)
        self.assertEqual(out, "")


if __name__ == "__main__":
    unittest.main()
