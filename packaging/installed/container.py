"""A booted Debian 12 system in a container, for the installed-package test.

The root tree is made once by debootstrap and cached, with the package's
dependencies installed while it still shares the machine's network; every run
boots an overlay of it on a private network and throws the overlay away. Each
container starts from a cgroup of its own (cgroup.py), so that containers
running beside it, the test's own or others', share none of its units or
processes.
"""
import collections
import fcntl
import hashlib
import itertools
import os
import re
import shutil
import signal
import subprocess
import time

import cgroup

CACHE = "/var/tmp/kestrune-installed"
SUITE = "bookworm"
BASE_PACKAGES = ("systemd,systemd-sysv,libpam-systemd,dbus,iproute2,nftables,polkitd,pkexec,"
                 "ca-certificates,procps")
USER, UID = "alice", 1000
# No agent answers polkit inside the container: the test's user may install
# the helper through the product's own action, and run nothing else as root.
POLKIT_RULE = """polkit.addRule(function(action, subject) {
    if (action.id == "net.kestrune.desktop.install-helper" && subject.user == "%s") {
        return polkit.Result.YES;
    }
});
""" % USER


class ContainerError(Exception):
    pass


_starts = itertools.count(1)


def _fresh_name():
    """A machine and cgroup name of this process's own, new at every start."""
    return "%s%d-%d" % (cgroup.PREFIX, os.getpid(), next(_starts))


def _own_cgroup(name):
    try:
        return cgroup.OwnCgroup(name)
    except (cgroup.CgroupError, OSError) as e:
        raise ContainerError("no cgroup of its own for the container: %s" % e) from e


def _remove_cgroup(own, log):
    left = own.remove()
    if left:
        log("the container's cgroup could not be removed whole: " + left)


# systemd's own exit statuses (systemd-analyze exit-status): the unit's
# command never ran, or not as asked.
SYSTEMD_EXIT = range(200, 245)


def _exit_name(status):
    try:
        r = subprocess.run(["systemd-analyze", "exit-status", str(status)], capture_output=True, text=True, timeout=10)
        words = r.stdout.split("\n")[1].split() if r.returncode == 0 else []
        return words[0] if words else "?"
    except (OSError, IndexError, subprocess.TimeoutExpired):
        return "?"


def unit_failure(r):
    """Why the command's transient unit did not run it, or None when it ran."""
    if r.returncode in SYSTEMD_EXIT:
        return "systemd could not start it as asked (exit %d, %s)" % (r.returncode, _exit_name(r.returncode))
    if r.returncode != 0 and "Failed to start transient" in r.stderr:
        return "systemd-run could not make its unit: " + r.stderr.strip()[-500:]
    return None


def _text(out):
    if out is None:
        return ""
    return out.decode(errors="replace") if isinstance(out, bytes) else out


def _tail(text, limit=3000):
    return text if len(text) <= limit else "[...]" + text[-limit:]


def _run(argv, timeout, **kw):
    try:
        return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout, **kw)
    except subprocess.TimeoutExpired as e:
        raise ContainerError("%s took more than %d s; it had said:\nstdout: %s\nstderr: %s" % (
            " ".join(argv), timeout, _tail(_text(e.stdout)), _tail(_text(e.stderr)))) from e


def _literal(argv):
    """systemd expands ${NAME} in a unit's command line; "$$" stays "$"."""
    return [a.replace("$", "$$") for a in argv]


def host_mirror():
    """The Debian mirror of this machine's apt sources."""
    text = "\n".join(_host_sources().values())
    m = (re.search(r"^URIs:\s*(\S+/debian)/?\s*$", text, re.M) or
         re.search(r"^deb\s+(?:\[[^]]*\]\s+)?(\S+/debian)/?\s", text, re.M))
    return m.group(1) if m else "http://deb.debian.org/debian"


def _host_sources():
    """This machine's apt sources (updates and security included), as files."""
    out = {}
    if os.path.isfile("/etc/apt/sources.list"):
        out["sources.list"] = open("/etc/apt/sources.list").read()
    d = "/etc/apt/sources.list.d"
    if os.path.isdir(d):
        for f in sorted(os.listdir(d)):
            if f.endswith((".list", ".sources")):
                out["sources.list.d/" + f] = open(os.path.join(d, f)).read()
    return out


def _run_nspawned(root, argv, timeout, log):
    # Not booted and on the machine's network: only apt runs in it.
    name = _fresh_name()
    own = _own_cgroup(name)
    try:
        return _run(own.wrap(["systemd-nspawn", "-D", root, "-q", "--register=no", "--keep-unit", "--pipe",
                              "--machine=" + name, "-E", "DEBIAN_FRONTEND=noninteractive", "--"] + argv), timeout)
    finally:
        _remove_cgroup(own, log)


def _key(*parts):
    return hashlib.sha256("\n".join(parts).encode()).hexdigest()[:16]


def _base_root(sources, log):
    """debootstrap's tree with the system the test boots, made once."""
    base = os.path.join(CACHE, "base-" + _key(SUITE, BASE_PACKAGES, host_mirror(), POLKIT_RULE))
    if os.path.isfile(os.path.join(base, ".complete")):
        return base
    for name in os.listdir(CACHE):
        if name.startswith("base-"):
            shutil.rmtree(os.path.join(CACHE, name), ignore_errors=True)
    log("debootstrap %s into %s (once)" % (SUITE, base))
    r = _run(["debootstrap", "--variant=minbase", "--include=" + BASE_PACKAGES, SUITE, base, host_mirror()], 900)
    if r.returncode != 0:
        raise ContainerError("debootstrap failed:\n" + (r.stdout + r.stderr)[-3000:])
    for name, text in sources.items():
        path = os.path.join(base, "etc/apt", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    r = _run(["chroot", base, "useradd", "-m", "-u", str(UID), "-s", "/bin/sh", USER], 60)
    if r.returncode != 0:
        raise ContainerError("useradd failed: " + r.stdout + r.stderr)
    os.makedirs(os.path.join(base, "etc/polkit-1/rules.d"), exist_ok=True)
    with open(os.path.join(base, "etc/polkit-1/rules.d/10-kestrune-test.rules"), "w") as f:
        f.write(POLKIT_RULE)
    open(os.path.join(base, ".complete"), "w").close()
    return base


def cached_root(depends, log):
    """The root tree for this Depends line: the base with the dependencies
    installed, made when missing."""
    sources = _host_sources()
    os.makedirs(CACHE, exist_ok=True)
    with open(os.path.join(CACHE, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        base = _base_root(sources, log)
        root = os.path.join(CACHE, "root-" + _key(os.path.basename(base), depends,
                                                  *["%s\n%s" % kv for kv in sorted(sources.items())]))
        if os.path.isfile(os.path.join(root, ".complete")):
            return root
        for name in os.listdir(CACHE):  # roots of other Depends lines, and half-made ones
            if name.startswith(("root-", "tmp-")):
                shutil.rmtree(os.path.join(CACHE, name), ignore_errors=True)
        tmp = os.path.join(CACHE, "tmp-" + os.path.basename(root))
        r = _run(["cp", "-a", base, tmp], 300)
        if r.returncode != 0:
            raise ContainerError("copying the base tree failed: " + r.stderr)
        os.remove(os.path.join(tmp, ".complete"))
        # Services never start while the tree is made.
        with open(os.path.join(tmp, "usr/sbin/policy-rc.d"), "w") as f:
            f.write("#!/bin/sh\nexit 101\n")
        os.chmod(os.path.join(tmp, "usr/sbin/policy-rc.d"), 0o755)
        log("installing the package's dependencies (once per Depends line): " + depends)
        script = ("set -e; apt-get update -qq; apt-get satisfy -y -qq --no-install-recommends '%s'; apt-get clean"
                  % depends.replace("'", ""))
        r = _run_nspawned(tmp, ["/bin/sh", "-c", script], 900, log)
        if r.returncode != 0:
            raise ContainerError("installing the dependencies failed:\n" + (r.stdout + r.stderr)[-3000:])
        os.remove(os.path.join(tmp, "usr/sbin/policy-rc.d"))
        open(os.path.join(tmp, ".complete"), "w").close()
        os.rename(tmp, root)
        return root


def _alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def reap_orphans(log):
    """Containers and run directories of earlier runs whose test process was
    killed before its clean-up (the container runs in a session of its own)."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().decode(errors="replace").split("\0")
        except OSError:
            continue
        if not argv or os.path.basename(argv[0]) != "systemd-nspawn":
            continue
        owners = [a[len("--machine=" + cgroup.PREFIX):].split("-")[0] for a in argv
                  if a.startswith("--machine=" + cgroup.PREFIX)]
        if owners and owners[0].isdigit() and not _alive(int(owners[0])):
            log("ending the container of a killed run (systemd-nspawn %s)" % pid)
            os.kill(int(pid), signal.SIGTERM)
            for _ in range(100):
                if not _alive(int(pid)):
                    break
                time.sleep(0.1)
            else:
                os.kill(int(pid), signal.SIGKILL)
    for name in os.listdir("/var/tmp"):
        m = re.match(r"kestrune-installed-(\d+)-", name)
        if m and not _alive(int(m.group(1))):
            shutil.rmtree(os.path.join("/var/tmp", name), ignore_errors=True)
    cgroup.remove_orphans(_alive, log)


class Container:
    """One booted overlay of the cached root; power_off() always ends it."""

    def __init__(self, root, rundir, binds, log):
        self.root, self.rundir, self.binds, self.log = root, rundir, binds, log
        self.upper = os.path.join(rundir, "upper")
        os.makedirs(self.upper, exist_ok=True)
        os.chmod(self.upper, 0o755)  # a 0700 upper directory stalls the boot
        self.proc = None
        self.leader = None
        self.name = None  # the running container's machine and cgroup name
        self.cgroup = None
        self.boots = 0
        # The last commands run inside, with what they said: printed when a
        # step fails, so that the log alone tells what happened.
        self.recent = collections.deque(maxlen=8)

    def _record(self, argv, user, run):
        """Runs run() (a finished process), keeping the command and what it said."""
        started = time.monotonic()
        entry = {"argv": argv, "user": user or "root", "rc": None, "stdout": "", "stderr": "", "error": None}
        self.recent.append(entry)
        try:
            r = run()
        except ContainerError as e:
            entry["error"] = str(e)
            raise
        finally:
            entry["seconds"] = time.monotonic() - started
        entry.update(rc=r.returncode, stdout=r.stdout, stderr=r.stderr)
        return r

    def recent_commands(self):
        """The last commands run inside and what each said, as text."""
        out = []
        for e in list(self.recent):
            head = "$ %s   (as %s, %.1f s, %s)" % (" ".join(e["argv"]), e["user"], e.get("seconds", 0.0),
                                                 "exit %d" % e["rc"] if e["rc"] is not None else "no exit status")
            out.append(head)
            if e["error"]:
                out.append("  error: " + e["error"])
            for name in ("stdout", "stderr"):
                if e[name].strip():
                    # A progress line redrawn with carriage returns shows as it ended.
                    lines = [l.split("\r")[-1] for l in _tail(e[name]).split("\n")]
                    out.append("  %s:\n%s" % (name, "\n".join("    " + l for l in lines if l)))
        return "\n".join(out) or "(none)"

    def journal(self, lines=150):
        """The container's journal, its last lines: of the running system, else
        what the powered-off system's overlay kept."""
        if self.proc is not None and self.proc.poll() is None and self.leader:
            try:
                r = _run(["timeout", "20", "nsenter", "-t", str(self.leader), "-a", "journalctl", "-b",
                          "--no-pager", "-o", "short-monotonic", "-n", str(lines)], 30)
                return r.stdout + r.stderr
            except ContainerError as e:
                return "(journalctl inside: %s)" % e
        kept = os.path.join(self.upper, "var/log/journal")
        if not os.path.isdir(kept):
            return "(the container is not running and kept no journal)"
        try:
            r = _run(["journalctl", "-D", kept, "--no-pager", "-o", "short-monotonic", "-n", str(lines)], 30)
            return r.stdout + r.stderr
        except ContainerError as e:
            return "(journalctl of the kept journal: %s)" % e

    def boot(self, timeout=60):
        self.boots += 1
        console = open(os.path.join(self.rundir, "console-%d.log" % self.boots), "w")
        self.name = _fresh_name()
        argv = ["systemd-nspawn", "-D", self.root, "-b", "-q", "--register=no", "--keep-unit",
                "--private-network", "--overlay=%s:%s:/" % (self.root, self.upper), "--machine=" + self.name]
        for host, inside in self.binds:
            argv.append("--bind-ro=%s:%s" % (host, inside))
        started = time.monotonic()
        self.cgroup = _own_cgroup(self.name)
        self.proc = subprocess.Popen(self.cgroup.wrap(argv), stdin=subprocess.DEVNULL, stdout=console,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        console.close()
        self.log("container %s, its cgroup %s" % (self.name, " and ".join(self.cgroup.dirs)))
        while time.monotonic() - started < timeout:
            if self.proc.poll() is not None:
                raise ContainerError("the container did not boot (systemd-nspawn exited %d):\n%s" %
                                     (self.proc.returncode, self.console()[-3000:]))
            self.leader = self.leader or self._find_init()
            if self.leader and os.path.exists("/proc/%d/root/run/systemd/private" % self.leader):
                # systemctl speaks to systemd over its private socket; the
                # transient units of run() need the system bus, up once booted.
                left = max(5, int(timeout - (time.monotonic() - started)))
                r = _run(["timeout", str(left), "nsenter", "-t", str(self.leader), "-a",
                          "systemctl", "is-system-running", "--wait"], left + 5)
                state = r.stdout.strip()
                if state in ("running", "degraded"):
                    self.log("booted in %.1f s (%s)" % (time.monotonic() - started, state))
                    return
                raise ContainerError("the container's system is %r:\n%s" % (state, self.console()[-3000:]))
            time.sleep(0.1)
        raise ContainerError("the container did not boot within %d s:\n%s" % (timeout, self.console()[-3000:]))

    def console(self):
        try:
            with open(os.path.join(self.rundir, "console-%d.log" % self.boots)) as f:
                return f.read()
        except OSError:
            return ""

    def _find_init(self):
        """The container's PID 1: a descendant of our systemd-nspawn named systemd."""
        parents = {}
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % pid) as f:
                    stat = f.read()
            except OSError:
                continue
            comm = stat[stat.index("(") + 1:stat.rindex(")")]
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            parents[int(pid)] = (ppid, comm)
        for pid, (ppid, comm) in parents.items():
            if comm != "systemd":
                continue
            p = ppid
            while p > 1 and p in parents:
                if p == self.proc.pid:
                    return pid
                p = parents[p][0]
        return None

    def run_unbooted(self, script, timeout=300):
        """A script as the only process of the powered-off system's tree: no
        systemd, no bus, a private network; everything it started ends with it."""
        if self.proc is not None:
            raise ContainerError("run_unbooted needs the container powered off")
        name = _fresh_name()
        argv = ["systemd-nspawn", "-D", self.root, "-q", "--register=no", "--keep-unit", "--pipe", "--as-pid2",
                "--private-network", "--overlay=%s:%s:/" % (self.root, self.upper), "--machine=" + name]
        for host, inside in self.binds:
            argv.append("--bind-ro=%s:%s" % (host, inside))
        own = _own_cgroup(name)
        try:
            return self._record(["(unbooted)", "/bin/sh", "-c", script], None,
                                lambda: _run(own.wrap(argv + ["--", "/bin/sh", "-c", script]), timeout))
        finally:
            _remove_cgroup(own, self.log)

    def run(self, argv, user=None, timeout=60, check=False, env=(), unit=None):
        """A command inside, as a transient unit (named unit, when given); its
        output and exit status. A unit that never ran the command stops the
        test here, saying so: its exit status is systemd's, not the command's."""
        cmd = ["timeout", "-k", "5", str(timeout), "nsenter", "-t", str(self.leader), "-a",
               "systemd-run", "--wait", "--pipe", "-q", "--collect"]
        if unit:
            cmd += ["--unit=" + unit]
        if user:
            cmd += ["-p", "User=" + user]
        for e in env:
            cmd += ["-E", e]
        r = self._record(argv, user, lambda: _run(cmd + ["--"] + _literal(argv), timeout + 15))
        failure = unit_failure(r)
        if failure:
            raise ContainerError("%s did not run in %s: %s\n%s%s" % (" ".join(argv), self.name, failure, r.stdout,
                                                                     r.stderr))
        if check and r.returncode != 0:
            raise ContainerError("%s failed (%d):\n%s%s" % (" ".join(argv), r.returncode, r.stdout, r.stderr))
        return r

    def start(self, argv, unit, env=()):
        """A long-running command inside, as a service of its own."""
        cmd = ["timeout", "20", "nsenter", "-t", str(self.leader), "-a", "systemd-run", "-q", "--unit=" + unit]
        for e in env:
            cmd += ["-E", e]
        r = self._record(["(unit %s)" % unit] + argv, None, lambda: _run(cmd + ["--"] + _literal(argv), 30))
        if r.returncode != 0:
            raise ContainerError("could not start %s: %s%s" % (unit, r.stdout, r.stderr))

    def power_off(self, timeout=20):
        if self.proc is None:
            return
        if self.proc.poll() is None and self.leader:
            try:
                _run(["timeout", "10", "nsenter", "-t", str(self.leader), "-a", "systemctl", "poweroff", "--no-block"], 15)
            except ContainerError:
                pass
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.log("the container did not power off within %d s: ending systemd-nspawn" % timeout)
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(10)
        self.proc = None
        self.leader = None
        if self.cgroup:
            _remove_cgroup(self.cgroup, self.log)
            self.cgroup = None
