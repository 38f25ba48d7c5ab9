#!/usr/bin/env python3
"""A killed demo whose record no longer reads whole, as make run meets it:
scripts/run.sh refuses it before anything is built, names what that demo left
(the processes in its namespaces and of its session, the namespaces, their
/etc/netns entries, the stage, the helper installed from the stage, its
temporary files) and offers the command that ends it; that command ends and
removes all of it, the record last, and spares what is not a killed demo's.

As root: the leftovers are real namespaces and processes. The record, the
lock, the stage and the helpers' directory are the test's own
(KESTRUNE_DEMO_*), so a demo elsewhere on the machine is never touched.
"""
import hashlib
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUN = os.path.join(ROOT, "scripts", "run.sh")
BOUND = 60  # seconds: generous, the machine may be loaded
HEADER = "kestrune-demo-record 2\n"


def start_time(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


def runs(pid, started):
    try:
        return start_time(pid) == started
    except (OSError, IndexError):
        return False


def record_text(lines):
    """A record as the demo writes it: its form, its lines, the end line."""
    body = HEADER + "".join(line + "\n" for line in lines)
    return body + "end " + hashlib.sha256(body.encode()).hexdigest() + "\n"


class DemoLeftTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kestrune-left-test-")
        self.record = os.path.join(self.dir, "record")
        self.stage = os.path.join(self.dir, "stage")
        self.helpers = os.path.join(self.dir, "lib")
        self.env = dict(os.environ, DISPLAY=":99", KESTRUNE_DEMO_LOCK=os.path.join(self.dir, "lock"),
                        KESTRUNE_DEMO_RECORD=self.record, KESTRUNE_DEMO_STAGE=self.stage,
                        KESTRUNE_DEMO_HELPERS=self.helpers)
        for name in ("WAYLAND_DISPLAY", "SUDO_USER"):
            self.env.pop(name, None)
        self.procs = []
        self.names = []
        self.tmp = "/tmp/kestrune-demo-%d" % os.getpid()  # this test is no demo: left by one

    def tearDown(self):
        for p in self.procs:
            try:
                os.killpg(p.pid, signal.SIGKILL)  # the group: a leader that went may leave a child
            except ProcessLookupError:
                pass
            p.wait()
        for name in self.names:
            subprocess.run(["ip", "netns", "delete", name], stderr=subprocess.DEVNULL)
            shutil.rmtree("/etc/netns/" + name, ignore_errors=True)
        shutil.rmtree(self.tmp, ignore_errors=True)
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, argv, **kw):
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def namespace(self, started):
        """A namespace named as a demo of this process id and that start time
        names its own, with a process in it."""
        name = "kestrune-t%d-%d-d%d-server" % (os.getpid(), len(self.names) + 90, started)
        subprocess.run(["ip", "netns", "add", name], check=True)
        self.names.append(name)
        inside = self.start(["ip", "netns", "exec", name, "sleep", "600"])
        for _ in range(500):
            if os.stat("/proc/%d/ns/net" % inside.pid).st_ino == os.stat("/run/netns/" + name).st_ino:
                break
            time.sleep(0.01)
        return name, inside

    def helper(self, product, app_root, host_namespace=False):
        """An installed helper's root: its record, and a helper that notes
        the call and removes the root as an uninstall does."""
        root = os.path.join(self.helpers, product)
        os.makedirs(root)
        with open(os.path.join(root, "install.json"), "w") as f:
            f.write(json.dumps({"productId": product, "buildId": "b", "hostNamespace": host_namespace,
                                "appRoot": app_root}, separators=(",", ":")))
        with open(os.path.join(root, "helper"), "w") as f:
            f.write('#!/bin/sh\necho "$KESTRUNE_HELPER_NAMESPACE_ONLY $*" > "%s/called-%s"\nrm -rf "%s"\n' %
                    (self.dir, product, root))
        os.chmod(os.path.join(root, "helper"), 0o755)
        return root

    def plant(self):
        """What a demo killed with its watchdog leaves, its record cut just
        after a line, and beside it what is no killed demo's."""
        self.left_ns, self.left_proc = self.namespace(1)  # that demo's start time is not this process's
        os.makedirs("/etc/netns/%s/ssl" % self.left_ns)
        os.makedirs(self.tmp + "/kestrune-demo-session-x")
        self.session = self.start(["sleep", "601"], env={"XDG_RUNTIME_DIR": self.tmp + "/kestrune-demo-session-x"})
        os.makedirs(os.path.join(self.stage, "bin"))
        self.left_helper = self.helper("kestrune-left-test", self.stage)
        # A demo that runs (this very process, its start time in the name), and
        # helpers of another app root or of this machine's own network.
        self.live_ns, self.live_proc = self.namespace(start_time(os.getpid()))
        self.other_helper = self.helper("kestrune-left-other", "/usr/lib/kestrune-network")
        self.host_helper = self.helper("kestrune-left-host", self.stage, host_namespace=True)
        whole = record_text(["pid 1 1", "group %d %d" % (self.left_proc.pid, start_time(self.left_proc.pid)),
                             "netns %d %s" % (os.stat("/run/netns/" + self.left_ns).st_ino, self.left_ns)])
        self.cut = whole[:whole.index("netns ")]
        with open(self.record, "w") as f:
            f.write(self.cut)

    def run_script(self, *args):
        p = subprocess.run(["bash", RUN, *args], env=self.env, capture_output=True, text=True, timeout=BOUND)
        return p.returncode, p.stdout, p.stderr

    def test_a_damaged_record_is_refused_before_anything_is_built(self):
        self.plant()
        began = time.monotonic()
        code, out, err = self.run_script("--check")
        self.assertLess(time.monotonic() - began, 10, "it took as long as a build")
        self.assertEqual(code, 1, err)
        self.assertNotIn("Preparing", out)
        self.assertIn(self.record + ", the record of a demo that was killed, does not read whole", err)
        for line in ("process %d (sleep), in namespace %s" % (self.left_proc.pid, self.left_ns),
                     "process %d (sleep), running from %s" % (self.session.pid, self.tmp),
                     "namespace " + self.left_ns, "/etc/netns/" + self.left_ns, "the stage " + self.stage,
                     "the helper installed from the stage: %s (product kestrune-left-test)" % self.left_helper,
                     "its temporary files: " + self.tmp):
            self.assertIn("\n  " + line + "\n", err)
        for spared in (self.live_ns, str(self.live_proc.pid), self.other_helper, self.host_helper):
            self.assertNotIn(spared, err)
        self.assertIn("End and remove all of it, the record last, with:\n  %s/scripts/demo_left.sh end\n" % ROOT, err)
        # Nothing is touched by saying so.
        with open(self.record) as f:
            self.assertEqual(f.read(), self.cut)
        self.assertIsNone(self.left_proc.poll())
        self.assertTrue(os.path.exists("/run/netns/" + self.left_ns))

    def test_the_offered_command_ends_what_was_left_and_the_next_start_goes_ahead(self):
        self.plant()
        _, _, err = self.run_script("--check")
        command = err.rstrip("\n").rsplit("\n", 1)[1].split()
        self.assertEqual(command[-1], "end")
        p = subprocess.run(command, env=self.env, capture_output=True, text=True, timeout=BOUND)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.left_proc.wait(10), -signal.SIGKILL)
        self.assertEqual(self.session.wait(10), -signal.SIGKILL)
        for gone in ("/run/netns/" + self.left_ns, "/etc/netns/" + self.left_ns, self.stage, self.left_helper,
                     self.tmp, self.record):
            self.assertFalse(os.path.lexists(gone), gone)
        with open(os.path.join(self.dir, "called-kestrune-left-test")) as f:
            self.assertEqual(f.read().strip(), "1 uninstall --product-id kestrune-left-test")
        # What is no killed demo's stays.
        self.assertIsNone(self.live_proc.poll())
        self.assertTrue(os.path.exists("/run/netns/" + self.live_ns))
        self.assertTrue(os.path.exists(self.other_helper))
        self.assertTrue(os.path.exists(self.host_helper))
        code, out, err = self.run_script("--check")
        self.assertEqual(code, 0, err)
        self.assertIn("Preparing the demo", out)

    def test_a_whole_record_is_left_to_the_demo(self):
        self.plant()
        whole = record_text(["pid 1 1", "group %d %d" % (self.left_proc.pid, start_time(self.left_proc.pid))])
        with open(self.record, "w") as f:
            f.write(whole)
        code, out, err = self.run_script("--check")
        self.assertEqual(code, 0, err)
        self.assertIn("Preparing the demo", out)
        # The demo ends what it names, exactly: the script takes nothing on itself.
        p = subprocess.run([os.path.join(ROOT, "scripts", "demo_left.sh"), "end"], env=self.env,
                           capture_output=True, text=True, timeout=BOUND)
        self.assertEqual(p.returncode, 1)
        self.assertIn("reads whole", p.stderr)
        self.assertIsNone(self.left_proc.poll())
        with open(self.record) as f:
            self.assertEqual(f.read(), whole)

    def test_nothing_is_ended_while_a_demo_holds_the_lock(self):
        self.plant()
        self.start(["flock", self.env["KESTRUNE_DEMO_LOCK"], "sleep", "600"])
        for _ in range(500):
            if os.path.exists(self.env["KESTRUNE_DEMO_LOCK"]):
                break
            time.sleep(0.01)
        time.sleep(0.2)
        p = subprocess.run([os.path.join(ROOT, "scripts", "demo_left.sh"), "end"], env=self.env,
                           capture_output=True, text=True, timeout=BOUND)
        self.assertEqual(p.returncode, 1)
        self.assertIn("A demo is running", p.stderr)
        self.assertIsNone(self.left_proc.poll())
        self.assertTrue(os.path.exists(self.record))


if __name__ == "__main__":
    unittest.main()
