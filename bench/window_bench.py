#!/usr/bin/env python3
"""The client's window against a bare WebKitGTK window, side by side.

Under an X server and a session bus of its own (plus a Secret Service and a
notification daemon when installed, as on a desktop) it launches the bare
window (build/bench/bare_window) and the client (build/bin/kestrune) in turn,
RUNS times each after one uncounted warm-up, and prints per program the median
of:

  launch   launch to the bare page's first script / to the client's first
           answer to its page (which carries the first view), in ms
  PSS      summed over the program's whole process tree (UI process, WebKit's
           web and network processes, their sandboxes) after IDLE s idle
  UI CPU   utime+stime of the UI process, all threads, over CPU_WINDOW s of
           idle, in % of one core

and the goals: launch at most 1.10x and PSS under 1.15x the bare window's, UI
CPU under 2%. Then where the client's launch goes: its shell's start to the
page's request, the page's fetch and script parse, React's first render (after
the runtime's import) and the first "state" round trip, from the
times the client's gateway logs for each request.
PSS splits shared library pages among every process mapping them, so other
WebKit programs running on the machine lower both programs' figures; the two
are launched in turn to see the same machine.
A bench, not a test: the exit status is 0 unless something failed to run.

  bench/window_bench.py [--runs N] [--build DIR]
"""

import argparse
import os
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

IDLE = 5.0
CPU_WINDOW = 10.0
LAUNCH_LIMIT = 60.0
STOP_LIMIT = 15.0
RATIO_GOAL = 1.15
LAUNCH_GOAL = 1.10
CPU_GOAL = 2.0

BARE_MARK = re.compile(r"^first-script (\d+)$")
CLIENT_MARK = re.compile(r"runtime call answered at (\d+) us")
# The client's gateway logs when the page asks for each part (G_MESSAGES_DEBUG).
REQUEST_MARK = re.compile(r"scheme request (\S+) at (\d+) us")
PAGE_PATH, RUNTIME_PATH, CALL_PATH = "/", "/assets/kestrune-runtime.js", "/_kestrune/call"
# Where the client's launch goes, from its start to the first answer to the page.
PHASES = (
    ("shell start", None, PAGE_PATH,
     "launch to the page's request: process, GTK, controller set-up, web process"),
    ("page script parse", PAGE_PATH, RUNTIME_PATH,
     "page, script and stylesheet fetched, script parsed; its first statements import the runtime"),
    ("React first render", RUNTIME_PATH, CALL_PATH,
     "the runtime's import completes, React loads and draws the first screen, \"state\" leaves"),
    ("state round trip", CALL_PATH, "answer",
     "the bridge answers the first \"state\" call"),
)


class Failed(Exception):
    pass


def log(msg):
    print(msg, flush=True)


class Drain:
    """Reads a child's pipe line by line on a thread; the timestamp of the first
    line matching a pattern is the reported monotonic clock in the line."""

    def __init__(self, pipe, mark):
        self.mark = mark
        self.requests = {}
        self.lines = []
        self.found = threading.Event()
        self.value = None
        self.thread = threading.Thread(target=self._run, args=(pipe,), daemon=True)
        self.thread.start()

    def _run(self, pipe):
        for raw in iter(pipe.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.lines.append(line)
            del self.lines[:-40]
            if self.value is None:
                r = REQUEST_MARK.search(line)
                if r:
                    self.requests.setdefault(r.group(1), int(r.group(2)))
                m = self.mark.search(line)
                if m:
                    self.value = int(m.group(1))
                    self.found.set()
        pipe.close()


def proc_children():
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(name))
    return children


def tree(pid):
    children = proc_children()
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read()
    rest = fields[fields.rindex(")") + 2:].split()
    return int(rest[11]) + int(rest[12])  # utime, stime


class Desktop:
    """Xvfb, a private session bus and what a desktop session has on it."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.procs = []
        self.env = {}
        self.keyring = False

    def start(self):
        xvfb = shutil.which("Xvfb")
        if not xvfb or not os.path.exists("/usr/bin/dbus-daemon"):
            raise Failed("Xvfb or dbus-daemon missing: run scripts/setup.sh")
        display = self._announced(lambda fd: [xvfb, "-displayfd", fd, "-screen", "0", "1280x800x24",
                                              "-nolisten", "tcp", "-noreset"])
        if not display:
            raise Failed("Xvfb did not start")
        # The tests' bus: it activates nothing, so only what is started here is on it.
        address = self._announced(lambda fd: ["/usr/bin/dbus-daemon", "--nofork", "--print-address=" + fd,
                                              "--config-file=" + os.path.join(ROOT, "shell/hooks/session-bus.conf")])
        if not address:
            raise Failed("the session bus did not start")

        run = os.path.join(self.tmp, "run")
        os.makedirs(run, mode=0o700)
        self.env = {
            "PATH": "/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "DISPLAY": ":" + display,
            "DBUS_SESSION_BUS_ADDRESS": address,
            "XDG_RUNTIME_DIR": run,
            "NO_AT_BRIDGE": "1",
        }
        side = self.home("desktop")
        keyring = shutil.which("gnome-keyring-daemon")
        if keyring:
            p = self._spawn([keyring, "--foreground", "--components=secrets", "--unlock"], side,
                            stdin=subprocess.PIPE)
            p.stdin.write(b"bench-password")
            p.stdin.close()
            self.keyring = self._owned("org.freedesktop.secrets", side)
        for tool, name in (("dunst", "org.freedesktop.Notifications"),
                           ("status-notifier-watcher", "org.kde.StatusNotifierWatcher")):
            path = shutil.which(tool)
            if path:
                self._spawn([path], side)
                self._owned(name, side)
        return self

    def _announced(self, argv_with_fd):
        """Starts a server that writes where it listens to a descriptor; that text."""
        r, w = os.pipe()
        self._spawn(argv_with_fd(str(w)), os.environ.copy(), pass_fds=(w,))
        os.close(w)
        # Read up to the newline: a server whose write of it finds the pipe
        # closed treats that as fatal (Xvfb: "Cannot write display number").
        data, end = b"", time.monotonic() + 30
        while not data.endswith(b"\n"):
            ready, _, _ = select.select([r], [], [], max(0.0, end - time.monotonic()))
            chunk = os.read(r, 4096) if ready else b""
            if not chunk:
                break
            data += chunk
        os.close(r)
        return data.decode().strip()

    def home(self, name):
        home = os.path.join(self.tmp, name)
        os.makedirs(home, exist_ok=True)
        return dict(self.env, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                    XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_DATA_HOME=os.path.join(home, ".local/share"))

    def _owned(self, name, env):
        def has():
            try:
                r = subprocess.run(["dbus-send", "--session", "--print-reply", "--reply-timeout=2000",
                                    "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus.NameHasOwner", "string:" + name],
                                   env=env, capture_output=True, text=True, timeout=5)
            except subprocess.TimeoutExpired:
                return False
            return "boolean true" in r.stdout
        return wait_for(has, 10)

    def _spawn(self, argv, env, **kw):
        p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True, **kw)
        self.procs.append(p)
        return p

    def stop(self):
        for p in reversed(self.procs):
            stop_process(p, 5)


def wait_for(done, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if done():
            return True
        time.sleep(0.05)
    return done()


def stop_process(p, limit, tracked=()):
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(limit)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
    # WebKit's children go with their UI process; any left after a while are killed.
    left = lambda: [q for q in tracked if os.path.exists(f"/proc/{q}")]
    if not wait_for(lambda: not left(), 5):
        for q in left():
            try:
                os.kill(q, signal.SIGKILL)
            except ProcessLookupError:
                pass


class Program:
    """A program that prints its mark line on standard output (GLib writes
    debug messages there)."""

    def __init__(self, name, argv, env, mark):
        self.name, self.argv, self.env, self.mark = name, argv, env, mark

    def run(self, measure):
        """One launch: the launch time in ms, the phases of it that the program
        logs (ms each), and when measuring the idle PSS per process name (KiB)
        and the UI process's CPU in %."""
        start = time.monotonic_ns()
        p = subprocess.Popen(self.argv, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, start_new_session=True)
        drain = Drain(p.stdout, self.mark)
        tracked = []
        try:
            if not drain.found.wait(LAUNCH_LIMIT):
                tail = "\n  ".join(drain.lines[-10:])
                raise Failed(f"{self.name} showed nothing within {LAUNCH_LIMIT:.0f} s "
                             f"(exit {p.poll()}); last output:\n  {tail}")
            launch_ms = (drain.value * 1000 - start) / 1e6
            phases = phases_of(drain.requests, drain.value, start)
            if not measure:
                return launch_ms, phases, None, None
            time.sleep(IDLE)
            tracked = tree(p.pid)
            pss = {}
            for q in tracked:
                pss[comm(q)] = pss.get(comm(q), 0) + pss_kib(q)
            if p.poll() is not None:
                raise Failed(f"{self.name} ended while idle (exit {p.returncode})")
            hz = os.sysconf("SC_CLK_TCK")
            before, t0 = cpu_ticks(p.pid), time.monotonic()
            time.sleep(CPU_WINDOW)
            after, t1 = cpu_ticks(p.pid), time.monotonic()
            cpu = 100.0 * (after - before) / hz / (t1 - t0)
            tracked = tree(p.pid)
            return launch_ms, phases, pss, cpu
        finally:
            stop_process(p, STOP_LIMIT, tracked)
            drain.thread.join(5)


def phases_of(requests, answered_us, start_ns):
    """The PHASES in ms from the logged request times; {} when one is missing
    (a program that does not log them)."""
    at = dict(requests, answer=answered_us)
    if any(p not in at for p in (PAGE_PATH, RUNTIME_PATH, CALL_PATH)):
        return {}
    ms = lambda key: (at[key] * 1000 - start_ns) / 1e6 if key else 0.0
    return {name: ms(end) - ms(begin) for name, begin, end, _ in PHASES}


def verdict(ok):
    return "PASS" if ok else "MISS"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--runs", type=int, default=10, help="launches of each program (default 10)")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="the build tree (default build/)")
    args = ap.parse_args()
    if args.runs < 1:
        ap.error("--runs must be at least 1")
    bare_bin = os.path.join(args.build, "bench", "bare_window")
    client_bin = os.path.join(args.build, "bin", "kestrune")
    for b in (bare_bin, client_bin):
        if not os.access(b, os.X_OK):
            log(f"{b} is missing: run make build")
            return 1

    tmp = tempfile.mkdtemp(prefix="kestrune-window-bench-")
    desktop = Desktop(tmp)
    try:
        desktop.start()
        client_env = dict(desktop.home("client"), G_MESSAGES_DEBUG="kestrune")
        programs = [
            Program("bare", [bare_bin], desktop.home("bare"), BARE_MARK),
            Program("client", [client_bin], client_env, CLIENT_MARK),
        ]
        log(f"display {desktop.env['DISPLAY']}, private session bus, Secret Service: "
            f"{'gnome-keyring' if desktop.keyring else 'none (the client keeps its session in memory)'}; "
            f"{args.runs} runs each after one warm-up; idle {IDLE:.0f} s, CPU window {CPU_WINDOW:.0f} s")
        for prog in programs:
            prog.run(measure=False)
        results = {prog.name: [] for prog in programs}
        split = []
        log(f"{'run':>3}  {'program':<7} {'launch ms':>9} {'PSS MiB':>8} {'UI CPU %':>8}  PSS by process (MiB)")
        for i in range(args.runs):
            for prog in programs:
                launch, phases, pss, cpu = prog.run(measure=True)
                total = sum(pss.values()) / 1024
                results[prog.name].append((launch, total, cpu))
                if phases:
                    split.append(phases)
                parts = ", ".join(f"{k} {v / 1024:.1f}" for k, v in sorted(pss.items(), key=lambda kv: -kv[1]))
                log(f"{i + 1:>3}  {prog.name:<7} {launch:>9.0f} {total:>8.1f} {cpu:>8.2f}  {parts}")
    except Failed as e:
        log(f"window bench failed: {e}")
        return 1
    finally:
        desktop.stop()
        shutil.rmtree(tmp, ignore_errors=True)

    med = {name: [statistics.median(r[k] for r in rows) for k in range(3)] for name, rows in results.items()}
    bare, client = med["bare"], med["client"]
    launch_ratio, pss_ratio = client[0] / bare[0], client[1] / bare[1]
    log("")
    log(f"{'median':<12} {'bare':>9} {'client':>9} {'ratio':>7}  goal")
    log(f"{'launch ms':<12} {bare[0]:>9.0f} {client[0]:>9.0f} {launch_ratio:>6.2f}x  "
        f"<= {LAUNCH_GOAL}x {verdict(launch_ratio <= LAUNCH_GOAL)}")
    log(f"{'PSS MiB':<12} {bare[1]:>9.1f} {client[1]:>9.1f} {pss_ratio:>6.2f}x  "
        f"< {RATIO_GOAL}x  {verdict(pss_ratio < RATIO_GOAL)}")
    log(f"{'UI CPU %':<12} {bare[2]:>9.2f} {client[2]:>9.2f} {'':>7}  "
        f"< {CPU_GOAL:.0f}%    {verdict(client[2] < CPU_GOAL)}")
    if split:
        log("")
        log(f"where the client's launch goes (median ms of {len(split)} runs; "
            f"the bare window reaches its first script at {bare[0]:.0f})")
        for name, _, _, what in PHASES:
            log(f"  {name:<19} {statistics.median(p[name] for p in split):>6.1f}  {what}")
        page = statistics.median(sum(p[name] for name, *_ in PHASES[1:]) for p in split)
        shell = statistics.median(p[PHASES[0][0]] for p in split)
        log(f"  client - bare {client[0] - bare[0]:+.0f} ms: the shell's start {shell - bare[0]:+.0f} "
            f"against the bare window's whole launch, then the page {page:.0f}")
    else:
        log("the client logged no request times (G_MESSAGES_DEBUG=kestrune): no split")
    return 0


if __name__ == "__main__":
    sys.exit(main())
