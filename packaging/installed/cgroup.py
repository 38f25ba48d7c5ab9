"""A cgroup of its own for each container of the installed-package test.

systemd-nspawn --keep-unit builds the container's cgroup tree (its payload,
and in it the container's system.slice/<unit>) below the cgroup of the
process that starts it. Started from one shared cgroup, every container here
would share one tree, and each would see the units and processes of the
others. So each start gets fresh directories under the hierarchies that
systemd uses (the unified one and the legacy name=systemd one, whichever this
machine mounts), the launching process moves into them before it becomes
systemd-nspawn, and the directories are removed once the container has ended.
"""
import os
import re
import signal
import time

PREFIX = "kestrune-inst-"


class CgroupError(Exception):
    pass


def _own_paths():
    """Our cgroup in each hierarchy that systemd uses: {"unified"|"systemd": path}."""
    ours = {}
    with open("/proc/self/cgroup") as f:
        for line in f:
            hid, controllers, path = line.rstrip("\n").split(":", 2)
            if hid == "0" and controllers == "":
                ours["unified"] = path
            elif "name=systemd" in controllers.split(","):
                ours["systemd"] = path
    return ours


def hierarchies():
    """The directory of our own cgroup in each hierarchy systemd uses here."""
    ours = _own_paths()
    found = {}
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            sep = fields.index("-")
            fstype, options = fields[sep + 1], fields[sep + 3].split(",")
            root, mountpoint = fields[3], fields[4]
            kind = "unified" if fstype == "cgroup2" else "systemd" if fstype == "cgroup" and "name=systemd" in options else None
            if kind is None or kind not in ours or kind in found:
                continue
            path = ours[kind]
            if root != "/":
                if not (path == root or path.startswith(root + "/")):
                    continue  # our cgroup is not below this mount
                path = path[len(root):]
            found[kind] = os.path.normpath(os.path.join(mountpoint, path.lstrip("/")))
    return [found[k] for k in ("unified", "systemd") if k in found]


def _procs(directory):
    try:
        with open(os.path.join(directory, "cgroup.procs")) as f:
            return [int(p) for p in f.read().split()]
    except (OSError, ValueError):
        return []


def _remove_tree(top, bound=10.0):
    """Removes the cgroup and those below it, innermost first, killing what
    still runs there; what could not be removed, as text ("" when nothing)."""
    deadline = time.monotonic() + bound
    while True:
        if not os.path.isdir(top):
            return ""
        left = []
        for directory, _, _ in os.walk(top, topdown=False):
            procs = _procs(directory)
            for pid in procs:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            try:
                os.rmdir(directory)
            except OSError as e:
                left.append("%s (%s; processes %s)" % (directory, e.strerror, procs or "none"))
        if not left:
            return ""
        if time.monotonic() > deadline:
            return "; ".join(left)
        time.sleep(0.1)


class OwnCgroup:
    """Fresh directories named name under each hierarchy, for one container."""

    def __init__(self, name):
        self.dirs = [os.path.join(base, name) for base in hierarchies()]
        if not self.dirs:
            raise CgroupError("no cgroup hierarchy of systemd's is mounted (see /proc/self/mountinfo)")
        for d in self.dirs:
            # Left by a killed run of the same process id: its processes are gone or strays.
            left = _remove_tree(d)
            if left:
                raise CgroupError("cannot clear an earlier cgroup: " + left)
            os.mkdir(d)

    def wrap(self, argv):
        """argv, started from these cgroups: the shell moves itself into each,
        then becomes argv[0]; exit 125 when it cannot."""
        mover = ('while [ "$1" != -- ]; do echo $$ >"$1/cgroup.procs" || '
                 '{ echo "cannot move into the cgroup $1" >&2; exit 125; }; shift; done; shift; exec "$@"')
        return ["/bin/sh", "-c", mover, "sh"] + self.dirs + ["--"] + list(argv)

    def remove(self):
        """Removes the directories; what was left, as text ("" when nothing)."""
        return "; ".join(filter(None, (_remove_tree(d) for d in self.dirs)))


def remove_orphans(alive, log):
    """Cgroups of earlier runs whose test process is gone."""
    for base in hierarchies():
        try:
            names = os.listdir(base)
        except OSError:
            continue
        for name in names:
            m = re.match(re.escape(PREFIX) + r"(\d+)-\d+$", name)
            if not m or alive(int(m.group(1))):
                continue
            left = _remove_tree(os.path.join(base, name))
            log("removed the cgroup %s of a killed run%s" % (os.path.join(base, name), ": left " + left if left else ""))
