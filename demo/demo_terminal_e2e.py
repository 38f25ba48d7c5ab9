#!/usr/bin/python3
"""Closing the terminal ends the demo in order, however the terminal goes,
when make is the terminal's own program (`xterm -e make run`, `ssh -t host
make run`). The hang-up reaches make alone, which waits for its recipe and
passes nothing on; the demo must see its terminal go by itself.

Each way starts make (a Makefile whose run recipe is scripts/run.sh, as make
run's last step) on a terminal this test opens, waits for the demo's window,
then closes the terminal: its master side closed (a terminal window or an ssh
session going), `script -qfec` around make closed the same way or killed (its
command under bash, which hands the session to make, and dash, which leads it), and
the demo on a terminal of its own beneath the user's (as sudo gives its
command one). Within the bound every process of the run has ended (make, the
demo, its watchdog, the nodes, the window and all in the namespaces), and the
namespaces, their /etc/netns entry, the stage, the helper, the record and the
lock are gone; the next way's start shows that the next make run starts.

usage: demo_terminal_e2e.py <kestrune-demo>      (as root)
"""
import fcntl
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time

import e2e_kit as kit
from e2e_kit import fail, wait_for

DEMO = sys.argv[1] if len(sys.argv) > 1 else None
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORK = tempfile.mkdtemp(prefix="kestrune-demo-terminal-")
CONFIG = os.path.join(WORK, "config")
STATUS = os.path.join(WORK, "status")
STAGE = "/run/kestrune-demo-app"
PRODUCT_ROOT = "/usr/lib/kestrune-network"
LOCK = "/run/kestrune-demo.lock"
RECORD = "/run/kestrune-demo.record"
START_BOUND = 180  # the demo's services and window, on a loaded machine
END_BOUND = 45     # closing the terminal to nothing left: the window's quit, the helper's uninstall

children = []


def start(argv, **kw):
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, start_new_session=True, **kw)
    children.append(p)
    return p


class Terminal:
    """A terminal this test holds the master side of; what is started on it
    leads a session of its own with it as the controlling terminal."""

    def __init__(self, argv, env):
        self.master, slave = os.openpty()
        self.said = b""
        self.closing = threading.Event()
        self.proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env, cwd=WORK,
                                     start_new_session=True,
                                     preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        children.append(self.proc)
        os.close(slave)
        # Read all along, as a terminal does: a full terminal would hold the demo up.
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        while not self.closing.is_set():
            # Never blocked in a read: a read in flight would hold the master
            # open past its close, and the terminal would not hang up.
            if not select.select([self.master], [], [], 0.1)[0]:
                continue
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                return
            if not chunk:
                return
            self.said += chunk

    def text(self):
        return self.said.decode(errors="replace")

    def close(self):
        self.closing.set()
        self.reader.join()
        os.close(self.master)


def left(procs, names):
    out = kit.still_running(procs)
    out += ["namespace " + n for n in names if os.path.exists("/run/netns/" + n)]
    out += ["/etc/netns/" + n for n in names if os.path.lexists("/etc/netns/" + n)]
    out += [p for p in (STAGE, PRODUCT_ROOT, RECORD, LOCK) if os.path.lexists(p)]
    return out


def way(name, argv, env, close):
    """One demo on a terminal, closed by `close`; everything must be gone in time."""
    print("==", name, flush=True)
    if os.path.exists(STATUS):
        os.unlink(STATUS)
    terminal = Terminal(argv, env)

    def banner():
        said = terminal.text()
        if terminal.proc.poll() is not None:
            fail("the run ended early:\n" + said)
        return re.search(r"run in the namespace (\S+)\.", said) if "Ctrl-C ends the demo" in said else None

    client = wait_for("the demo's services", banner, START_BOUND).group(1)
    wait_for("the window", lambda: kit.window_pids(CONFIG), 60)
    time.sleep(2)  # the window settles; closing it now is what a user does
    demo_pid, demo_start = re.fullmatch(r"kestrune-t(\d+)-\d+-d(\d+)-client", client).groups()
    names = [n for n in os.listdir("/run/netns") if re.fullmatch(r"kestrune-t%s-\d+-d%s-\w+" % (demo_pid, demo_start), n)]
    if len(names) != 2:
        fail("the demo's namespaces are not %r's pair: %r" % (client, names))
    # The terminal's program and all below it, everything in the namespaces.
    procs = kit.processes_of({terminal.proc.pid}, {os.stat("/run/netns/" + n).st_ino for n in names})
    if not [p for p in procs if p in kit.window_pids(CONFIG)] or len(procs) < 8:
        fail("the snapshot missed the run's processes: %r" % procs)
    began = time.monotonic()
    close(terminal)
    end = began + END_BOUND
    while time.monotonic() < end and (left(procs, names) or not os.path.exists(STATUS)):
        time.sleep(0.2)
    remaining = left(procs, names)
    if remaining:
        fail("%s: %d s after the terminal closed, still there: %s\nthe terminal said:\n%s" %
             (name, END_BOUND, "; ".join(remaining), terminal.text()))
    with open(STATUS) as f:
        status = f.read().strip()
    if status != "0":
        fail("%s: the demo ended with %s, not in order by itself" % (name, status))
    print("%s: everything ended in %.1f s" % (name, time.monotonic() - began), flush=True)
    terminal.proc.wait(10)
    terminal.closing.set()
    terminal.reader.join(10)


def kill_side(pid):
    def close(terminal):
        os.kill(pid(terminal), signal.SIGKILL)
    return close


def main():
    if os.geteuid() != 0:
        fail("needs root (network namespaces and the helper)")
    if not DEMO:
        fail("usage: demo_terminal_e2e.py <kestrune-demo>")
    env = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "SUDO_UID",
                                                              "SUDO_USER", "SUDO_GID", "TMPDIR")}
    env.update(DISPLAY=kit.display(start), TERM="xterm", KESTRUNE_DEMO_PROGRAM=DEMO)
    # script runs its command under $SHELL: bash hands the terminal's session
    # to make, dash keeps leading it, and a leader's end hangs up the whole
    # group the terminal had in front, the demo and the recipe's shell too.
    env["SHELL"] = "/bin/bash"
    dash = dict(env, SHELL="/bin/sh")
    # The recipe notes how the demo ended: 0 only when it ended everything
    # itself, in order. Its shell traps the hang-up to live to note it; an
    # ignored one would be the demo's too, and the demo would watch nothing.
    makefile = os.path.join(WORK, "Makefile")
    with open(makefile, "w") as f:
        f.write("run:\n\t@trap : HUP; %s/scripts/run.sh --config-home %s; echo $$? > %s\n" % (ROOT, CONFIG, STATUS))
    # The demo on a terminal of its own beneath the user's, as sudo gives one.
    below = os.path.join(WORK, "Makefile.below")
    with open(below, "w") as f:
        f.write("run:\n\t@trap : HUP; script -qfec '%s/scripts/run.sh --config-home %s' /dev/null; echo $$? > %s\n" %
                (ROOT, CONFIG, STATUS))
    make = ["make", "--no-print-directory", "-f", makefile, "run"]
    script = ["script", "-qfec", " ".join(make), "/dev/null"]
    way("make on the terminal, the terminal closed", make, env, Terminal.close)
    way("script around make, the terminal closed", script, env, Terminal.close)
    way("script around make, script killed", script, env, kill_side(lambda t: t.proc.pid))
    way("script around make under dash, script killed", script, dash, kill_side(lambda t: t.proc.pid))
    way("the demo on a terminal beneath make's, the terminal closed",
        ["make", "--no-print-directory", "-f", below, "run"], env, Terminal.close)
    # And the next make run starts.
    check = subprocess.run(["bash", os.path.join(ROOT, "scripts", "run.sh"), "--check"], env=env, capture_output=True,
                           text=True, timeout=60)
    if check.returncode != 0 or "Preparing the demo" not in check.stdout:
        fail("the next make run does not start: %s%s" % (check.stdout, check.stderr))
    print("closing the terminal ended the demo in order every way, and the next make run starts", flush=True)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        main()
    finally:
        for p in reversed(children):
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        shutil.rmtree(WORK, ignore_errors=True)
