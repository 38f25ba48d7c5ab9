"""What the demo's end-to-end tests share: waiting, the processes /proc
shows, a display of the test's own, and the demo's window and processes."""
import os
import subprocess
import time


def fail(why):
    print("FAIL:", why, flush=True)
    raise SystemExit(1)


def wait_for(what, check, bound, detail=None):
    end = time.monotonic() + bound
    while time.monotonic() < end:
        got = check()
        if got:
            return got
        time.sleep(0.2)
    fail("timed out waiting for " + what + (": " + detail() if detail else ""))


def proc_stat(pid):
    """(state, ppid, pgrp, start time) of a process, or None when it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return fields[0], int(fields[1]), int(fields[2]), int(fields[19])


def pids():
    return [int(p) for p in os.listdir("/proc") if p.isdigit()]


def netns_inode(pid):
    try:
        return os.stat("/proc/%d/ns/net" % pid).st_ino
    except OSError:
        return None


def display(start):
    """An X display of the test's own, started through `start` (which owns
    the process); its name, ":<n>"."""
    r, w = os.pipe()
    # -noreset: like a desktop's, the display does not reset (dropping whoever
    # connects) when its last client leaves.
    start(["Xvfb", "-displayfd", str(w), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"],
          pass_fds=(w,), stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(r, 16)
        if not chunk:
            fail("Xvfb did not start")
        number += chunk
    os.close(r)
    return ":" + number.decode().strip()


def demo_windows(config):
    """Processes that run with the data directory given: the demo's window."""
    mark = ("XDG_CONFIG_HOME=" + config).encode()
    found = []
    for pid in pids():
        try:
            with open("/proc/%d/environ" % pid, "rb") as f:
                if mark in f.read().split(b"\0"):
                    found.append(pid)
        except OSError:
            pass
    return found


def window_pids(config):
    """The client itself, not the web processes it started."""
    def comm(pid):
        try:
            with open("/proc/%d/comm" % pid) as f:
                return f.read().strip()
        except OSError:
            return ""

    return [pid for pid in demo_windows(config) if comm(pid) == "kestrune"]


def processes_of(roots, inodes):
    """{pid: start time} of every descendant of the roots and every process in
    the namespaces (by inode), theirs included, and every process in the
    groups of those; this test's own group and process left out."""
    stats = {pid: proc_stat(pid) for pid in pids()}
    stats = {pid: st for pid, st in stats.items() if st and st[0] != "Z"}
    ours = set(roots)
    grew = True
    while grew:
        more = {pid for pid, st in stats.items() if st[1] in ours or netns_inode(pid) in inodes} - ours
        ours |= more
        grew = bool(more)
    groups = {stats[pid][2] for pid in ours if pid in stats} - {os.getpgrp()}
    ours |= {pid for pid, st in stats.items() if st[2] in groups}
    ours.discard(os.getpid())
    return {pid: stats[pid][3] for pid in ours if pid in stats}


def still_running(procs):
    """Of {pid: start time}, those that still run with that start time, said as "process <pid> (<command>)"."""
    left = []
    for pid, started in sorted(procs.items()):
        st = proc_stat(pid)
        if st and st[0] != "Z" and st[3] == started:
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    what = f.read().replace(b"\0", b" ").decode(errors="replace")[:120]
            except OSError:
                what = "?"
            left.append("process %d (%s)" % (pid, what))
    return left
