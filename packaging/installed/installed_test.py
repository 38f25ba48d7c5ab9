#!/usr/bin/env python3
"""The client's Debian package, installed and used in a booted Debian 12 system.

Builds the test package (and two newer versions of it, and the shipped
package, checked by lintian), boots a container from a cached root with the
package's dependencies, and there: installs the package offline, lets the
client install its helper through pkexec and the product's own polkit action
as an ordinary user, measures the helper's sandbox, connects through the helper
to a node in a namespace of the container (TCP, UDP and DNS), kills the helper,
restarts it (restart, SIGTERM, stop and start, and a restart of its socket
unit) while connected, reboots,
updates through the helper's verified update path, upgrades with apt while
connected, and purges; then, without systemd, installs it again and removes it
under dash. The container is always powered off and everything the test made
removed.

  installed_test.py <source-dir> <build-dir>
"""
import contextlib
import itertools
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from container import UID, USER, Container, ContainerError, cached_root, reap_orphans  # noqa: E402

PRODUCT = "kestrune-network"
UNIT = PRODUCT + "-helper.service"
SOCKET_UNIT = PRODUCT + "-helper.socket"
SOCKET = "/run/%s/helper.sock" % PRODUCT
ACTION = "net.kestrune.desktop.install-helper"
HELPER = "/usr/lib/kestrune/share/kestrune/native/linux-x64/helper"
# systemd-analyze security's exposure of the helper's service (10 is no
# sandbox at all): what its duties leave, dpkg's above all (README).
EXPOSURE_BOUND = 3.5
PACKAGE = PRODUCT
MNT = "/mnt/kestrune"
APP = "/usr/lib/kestrune"  # the application's root: bin/ and share/kestrune
SESSION_DIR = "/tmp/kestrune-session"
NODE_NS = "node"
# Everything of ours that a purge must leave behind: nothing.
OUR_PATHS = [
    "/usr/bin/kestrune", "/usr/lib/kestrune", "/usr/share/kestrune", "/usr/lib/" + PRODUCT,
    "/run/" + PRODUCT, "/var/lib/" + PRODUCT, "/etc/systemd/system/" + UNIT,
    "/etc/systemd/system/multi-user.target.wants/" + UNIT, "/etc/systemd/system/" + SOCKET_UNIT,
    "/etc/systemd/system/sockets.target.wants/" + SOCKET_UNIT,
    "/usr/share/polkit-1/actions/%s.policy" % ACTION,
    "/usr/share/applications/net.kestrune.desktop.desktop", "/usr/share/icons/hicolor/64x64/apps/kestrune.png",
    "/usr/share/man/man1/kestrune.1.gz", "/usr/share/doc/" + PACKAGE,
    "/var/lib/dpkg/info/%s.list" % PACKAGE, "/var/lib/dpkg/info/%s.postrm" % PACKAGE,
]
# How long the client may take to notice a killed helper: a heartbeat period
# and one heartbeat's time limit, with room for scheduling on a busy machine.
HEARTBEAT_NOTICE_S = 0.75 + 1.8 + 2.0
# A call that waited for its time limit (11.5 s) rather than failing at once.
CALL_WAITED_MS = 5000


def log(msg):
    print("[installed] " + msg, flush=True)


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)
    log("ok: " + what)


# Checks that fail the test at its end, so that the later steps still run and
# report.
LATE_FAILURES = []


def expect(cond, what):
    if cond:
        log("ok: " + what)
    else:
        log("FAILED (reported at the end): " + what)
        LATE_FAILURES.append(what)


def bumped(version):
    parts = version.split(".")
    parts[-1] = str(int(parts[-1]) + 1)
    return ".".join(parts)


def package(source, build, out, version=None, lint=True):
    env = dict(os.environ, JOBS=os.environ.get("JOBS", "3"))
    if version:
        env["KESTRUNE_VERSION"] = version
    if not lint:
        env["KESTRUNE_LINTIAN"] = "0"
    r = subprocess.run([os.path.join(source, "scripts/package.sh"), build, out], env=env, capture_output=True,
                       text=True, timeout=3600)
    if r.returncode != 0:
        raise Failed("scripts/package.sh %s failed:\n%s%s" % (build, r.stdout[-2000:], r.stderr[-4000:]))
    return r.stdout.strip().splitlines()[-1]


def deb_field(deb, field):
    return subprocess.run(["dpkg-deb", "-f", deb, field], capture_output=True, text=True, check=True).stdout.strip()


def fields(text):
    """key=value words of a driver's output line."""
    return dict(w.split("=", 1) for w in text.split() if "=" in w)


def line_with(output, prefix):
    for line in output.splitlines():
        if line.startswith(prefix):
            return line
    raise Failed("no %r in the driver's output:\n%s" % (prefix, output))


class Run:
    def __init__(self, source, build):
        self.source, self.build = source, build
        self.driver = os.path.join(build, "packaging/installed_driver")
        self.rundir = tempfile.mkdtemp(prefix="kestrune-installed-%d-" % os.getpid(), dir="/var/tmp")
        os.chmod(self.rundir, 0o755)
        self.debs = os.path.join(self.rundir, "debs")
        os.makedirs(self.debs)
        self.box = None
        self.neighbour = None
        self.clients = itertools.count(1)
        self.step = "building the packages"

    def report(self):
        """What the failed step ran inside and what the container said, for a
        log that is read without the machine."""
        if not self.box:
            return
        log("failed in %s; the last commands run inside the container:\n%s" % (self.step, self.box.recent_commands()))
        log("the container's journal (last lines):\n" + self.box.journal())
        if self.box.proc:
            log("console:\n" + self.box.console()[-3000:])

    # --- inside the container -------------------------------------------
    def sh(self, script, user=None, timeout=60, check_rc=True):
        r = self.box.run(["/bin/sh", "-c", script], user=user, timeout=timeout)
        if check_rc and r.returncode != 0:
            raise Failed("%r exited %d:\n%s%s" % (script, r.returncode, r.stdout, r.stderr))
        return r.stdout

    def drive(self, *args, user=None, timeout=120, check_rc=True):
        r = self.box.run([MNT + "/bin/installed_driver"] + list(args), user=user, timeout=timeout)
        if check_rc and r.returncode != 0:
            raise Failed("installed_driver %s exited %d:\n%s%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
        return r.stdout

    def inside(self, path):
        return "/proc/%d/root%s" % (self.box.leader, path)

    @contextlib.contextmanager
    def background_client(self, args, timeout):
        """The driver as the user on a thread of its own, for the body of the
        with: the thread and the dictionary that gets its result as "r". When
        the body fails, the client is ended rather than left to wait out its
        course; a client whose unit never ran fails the step."""
        unit = "kestrune-test-client-%d" % next(self.clients)
        result = {}

        def client():
            try:
                result["r"] = self.box.run([MNT + "/bin/installed_driver"] + list(args), user=USER, timeout=timeout,
                                           unit=unit)
            except ContainerError as e:
                result["error"] = e

        t = threading.Thread(target=client)
        t.start()
        try:
            yield t, result
        except BaseException:
            try:
                self.box.run(["systemctl", "kill", "--signal=KILL", unit + ".service"], timeout=20)
            except ContainerError as e:
                log("could not end the client: %s" % e)
            raise
        finally:
            t.join()
        if "error" in result:
            raise result["error"]

    def await_file(self, path, client, bound=120):
        """Whether the client made the file (inside) before it ended or the bound passed."""
        deadline = time.monotonic() + bound
        while not os.path.exists(self.inside(path)) and client.is_alive() and time.monotonic() < deadline:
            time.sleep(0.05)
        return os.path.exists(self.inside(path))

    def helper_pid(self):
        return int(self.sh("systemctl show -p MainPID --value " + UNIT).strip() or 0)

    def tables(self):
        return self.sh("nft list tables")

    def network_state(self):
        return {"rules": self.sh("ip rule; ip -6 rule"), "routes": self.sh("ip route show table all; ip -6 route show table all")}

    def node_namespace(self):
        """The node's namespace joined to the container by a veth pair. Its
        targets answer only the node itself, except the open one on 8081.
        Made once per boot."""
        if re.search(r"^%s\b" % NODE_NS, self.sh("ip netns list"), re.M):
            return
        self.sh("ip netns add %s && ip link add vk type veth peer name vn netns %s && "
                "ip addr add 198.18.0.1/30 dev vk && ip link set vk up && ip route add default via 198.18.0.2 && "
                "ip -n %s addr add 198.18.0.2/30 dev vn && ip -n %s link set vn up && ip -n %s link set lo up && "
                "ip -n %s addr add 1.1.1.1/32 dev lo" % ((NODE_NS,) * 6))
        self.sh("ip netns exec %s nft 'add table inet guard; add chain inet guard input { type filter hook input "
                "priority 0; }; add rule inet guard input iifname \"vn\" tcp dport 8080 reject with tcp reset; "
                "add rule inet guard input iifname \"vn\" udp dport { 53, 9090 } drop'" % NODE_NS)

    def start_targets(self):
        """The node and the targets in the node's namespace; the node's port."""
        self.sh("systemctl stop kestrune-test-targets 2>/dev/null; systemctl reset-failed kestrune-test-targets 2>/dev/null; "
                "rm -f /run/kestrune-node-port", check_rc=False)
        self.box.start(["ip", "netns", "exec", NODE_NS, MNT + "/bin/installed_driver", "targets",
                        "/run/kestrune-node-port"], unit="kestrune-test-targets")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                with open(self.inside("/run/kestrune-node-port")) as f:
                    return int(f.read().strip())
            except (OSError, ValueError):
                time.sleep(0.1)
        raise Failed("the node's targets did not start:\n" +
                     self.sh("journalctl -u kestrune-test-targets --no-pager | tail -30", check_rc=False))

    # --- the steps --------------------------------------------------------
    def build_packages(self):
        version = open(os.path.join(self.source, "assets/version.txt")).read().strip()
        out = os.path.join(self.build, "deb/installed")
        self.deb = package(self.source, "test", os.path.join(out, "test"))
        self.newer_version = bumped(version)
        self.newer = package(self.source, "test", os.path.join(out, "newer"), version=self.newer_version, lint=False)
        self.newest_version = bumped(self.newer_version)
        self.newest = package(self.source, "test", os.path.join(out, "newest"), version=self.newest_version, lint=False)
        shipped = package(self.source, "shipped", os.path.join(out, "shipped"))
        for deb in (self.deb, shipped):
            r = subprocess.run([os.path.join(self.source, "scripts/check_package.sh"), deb], capture_output=True, text=True)
            check(r.returncode == 0, "%s holds what users need%s" % (os.path.basename(deb), "" if r.returncode == 0 else ":\n" + r.stderr))
        check("(test build)" in deb_field(self.deb, "Description"), "the test package says it is the test build")
        check("test build" not in deb_field(shipped, "Description"), "the shipped package does not")
        check(deb_field(self.newer, "Version") == self.newer_version, "the newer package is " + self.newer_version)
        depends = deb_field(self.deb, "Depends")
        check(deb_field(shipped, "Depends") == depends, "both builds depend on the same: " + depends)
        for name in ("v2ray", "nftables", "pkexec", "polkitd", "libre2-9", "libcurl4", "libvectorscan5"):
            check(re.search(r"(^|, )%s( |,|$)" % re.escape(name), depends) is not None, "Depends names " + name)
        log("installed size %s KiB" % deb_field(self.deb, "Installed-Size"))
        for deb in (self.deb, self.newer, self.newest):
            shutil.copy(deb, self.debs)
        os.makedirs(os.path.join(self.rundir, "bin"))
        shutil.copy(self.driver, os.path.join(self.rundir, "bin"))
        shutil.copy(os.path.join(self.source, "testing/keys/update-test-key.pem"), os.path.join(self.rundir, "bin"))
        return depends

    def step1_install(self):
        self.baseline = self.network_state()
        self.sh("apt-get install -y -q --no-install-recommends -o Acquire::Retries=0 %s/debs/%s"
                % (MNT, os.path.basename(self.deb)), timeout=300)
        for prog in ("/usr/bin/kestrune", APP + "/share/kestrune/native/linux-x64/helper",
                     APP + "/share/kestrune/native/linux-x64/xray"):
            out = self.sh("ldd " + prog)
            check("not found" not in out, prog + " finds every library")
        r = self.box.run([APP + "/share/kestrune/native/linux-x64/helper"])
        check(r.returncode == 2 and "usage: helper" in r.stderr, "the helper starts (usage, exit 2)")
        r = self.box.run(["/usr/bin/kestrune"], user=USER, timeout=30)
        # Its installation checks come first: with them passed, it finds no display here.
        check(r.returncode == 1 and "未找到图形显示" in r.stderr and "error while loading" not in r.stderr,
              "the client starts, checks its installation and says it found no display: %r" % r.stderr.strip()[-200:])
        check(self.sh("systemctl is-enabled v2ray.service", check_rc=False).strip() == "disabled",
              "Debian's v2ray.service is disabled")
        check(":10086" not in self.sh("ss -Hltn"), "nothing listens on port 10086")
        check(not os.path.lexists(self.inside("/usr/lib/" + PRODUCT)) and PRODUCT not in self.sh("systemctl list-unit-files --no-legend"),
              "nothing runs as root before the client asks for it")
        action = self.sh("pkaction --action-id %s --verbose" % ACTION, check_rc=False)
        check("org.freedesktop.policykit.exec.path -> " + HELPER in action and "implicit active:   auth_admin\n" in action,
              "polkit knows the product's action for the packaged helper, asking the administrator every time:\n" + action)

    def step2_helper(self):
        # The container's polkit allows the user the product's action alone:
        # a root shell through pkexec would be refused.
        # (Not exec'd: pkexec refuses any program whose parent is init; no
        # agent: an action that needs a password is then refused outright.)
        r = self.box.run(["/bin/sh", "-c", "pkexec --disable-internal-agent /bin/true"], user=USER)
        check(r.returncode != 0 and ("Not authorized" in r.stderr or "No authentication agent found" in r.stderr),
              "pkexec of anything else is refused (%d: %s)" % (r.returncode, r.stderr.strip()[-200:]))
        out = self.drive("install", user=USER)
        check(fields(line_with(out, "verified_before="))["verified_before"] == "0", "the client finds no helper")
        check(fields(line_with(out, "verified="))["verified"] == "1",
              "the client installed its helper through pkexec under the product's action")
        check(self.sh("systemctl is-active " + UNIT).strip() == "active", "the helper's unit is active")
        check(self.sh("systemctl is-enabled %s %s" % (UNIT, SOCKET_UNIT)).split() == ["enabled", "enabled"],
              "its service and socket units are enabled")
        check(self.sh("systemctl is-active " + SOCKET_UNIT).strip() == "active", "the socket unit holds the socket")
        sock = self.sh("stat -c '%U:%G %a' " + SOCKET).strip()
        check(sock == "root:%s 660" % USER, "the socket is root:%s 0660 (%s)" % (USER, sock))
        report = self.sh("systemd-analyze security --no-pager " + UNIT, check_rc=False)
        m = re.search(r"Overall exposure level for %s: ([0-9.]+)" % re.escape(UNIT), report)
        log("systemd-analyze security:\n" + "\n".join(l for l in report.splitlines() if l.startswith("✗"))[-6000:])
        check(m is not None and float(m.group(1)) <= EXPOSURE_BOUND,
              "the helper's sandbox: exposure %s of 10 (at most %.1f)" % (m.group(1) if m else "?", EXPOSURE_BOUND))

    def step2b_foreign_key(self):
        """A user allowed the product's action alone runs the packaged helper
        through pkexec with the packaged configuration but her own update
        key (and for another product, and as an uninstall): each is refused,
        the running helper keeps the packaged keys, and an update signed by
        her key is never staged."""
        action = self.sh("pkaction --action-id %s --verbose" % ACTION, check_rc=False)
        check("org.freedesktop.policykit.exec.argv1 -> install" in action,
              "the product's action covers the helper's install alone:\n" + action)
        config = "/usr/lib/%s/build-config.json" % PRODUCT
        keys_before = self.sh("cat " + config)
        pid = self.helper_pid()
        canary = "/var/lib/kestrune-canary"
        self.sh("mkdir -p %s && touch %s/kept" % (canary, canary))
        hers = "/tmp/kestrune-hers"
        self.sh("rm -rf %s; install -d -o %s -m 0700 %s" % (hers, USER, hers))
        out = self.drive("foreign", hers + "/key.pem", user=USER)
        log("her attempts:\n" + out)
        for what, name in (("key", "an install with her own update key and the launcher's true digest"),
                           ("product", "an install for another product"),
                           ("uninstall", "an uninstall of another product"),
                           ("own_uninstall", "an uninstall of the helper, which the action does not cover")):
            check(fields(line_with(out, "refused_%s=" % what))["refused_" + what] == "1", "pkexec as %s: %s is refused" % (USER, name))
        check(self.sh("cat " + config) == keys_before, "the installed helper keeps the packaged update keys")
        check(self.helper_pid() == pid and self.sh("systemctl is-active " + UNIT).strip() == "active",
              "and goes on running, untouched")
        check(self.sh("test -e %s/kept && echo kept" % canary, check_rc=False).strip() == "kept",
              "another product's state is untouched")
        check(not os.path.lexists(self.inside("/usr/lib/kestrune-canary")), "no helper of another product was installed")
        self.sh("rm -rf " + canary)
        version = self.sh("dpkg-query -W -f '${Version}' " + PACKAGE).strip()
        out = self.drive("stage", "%s/debs/%s" % (MNT, os.path.basename(self.newer)), self.newer_version,
                         hers + "/key.pem", user=USER, timeout=200, check_rc=False)
        staged = fields(line_with(out, "staged="))
        check(staged["staged"] == "0" and staged.get("code") == "UPDATE_VERIFY_FAILED",
              "her %s signed with her own key is refused (%s)" % (self.newer_version, out.strip()))
        check(self.sh("ls -A /var/lib/%s/staging 2>/dev/null || true" % PRODUCT).strip() == "", "nothing is staged")
        check(self.sh("dpkg-query -W -f '${Version}' " + PACKAGE).strip() == version, "the package stays " + version)
        self.sh("rm -rf " + hers)

    def step3_connection(self):
        self.node_namespace()
        port = self.start_targets()
        self.sh("install -d -o %s -m 0755 %s" % (USER, SESSION_DIR))
        with self.background_client(["client", str(port), SESSION_DIR], 180) as (t, result):
            check(self.await_file(SESSION_DIR + "/connected", t), "the client signed in and connected through the helper")
            check("table inet " + PRODUCT in self.tables(), "the connection's table is there")
            before = self.helper_pid()
            killed = time.time()
            self.sh("kill -9 %d" % before)
            gone = None
            # The supervisor takes it down as soon as it sees the daemon end:
            # only a clean-up that never came misses this bound.
            while time.time() - killed < 20:
                if "table inet " + PRODUCT not in self.tables():
                    gone = time.time() - killed
                    break
                time.sleep(0.05)
            check(gone is not None, "the table is gone %.2f s after kill -9 of the helper" % (gone or -1))
            back = None
            while time.time() - killed < 10:
                pid = self.helper_pid()
                if pid and pid != before and self.sh("systemctl is-active " + UNIT, check_rc=False).strip() == "active":
                    back = time.time() - killed
                    break
                time.sleep(0.05)
            check(back is not None, "systemd brought the helper back (%.2f s)" % (back or -1))
        r = result["r"]
        out = r.stdout
        log("client:\n" + out + r.stderr[-2000:])
        check(fields(line_with(out, "helper_ready="))["helper_ready"] == "1", "the signed-in client finds its helper ready")
        direct = fields(line_with(out, "direct "))
        check(direct["tcp"] == "0" and direct["udp"] == "0" and direct["dns"] == "0", "nothing reaches the targets directly")
        check(direct["open_peer"] == "198.18.0.1", "the open target sees the container itself")
        check(fields(line_with(out, "view="))["view"] == "Connected", "the view shows the connection")
        # The connection is in "rule" mode: the helper matched the rules' names
        # with the multi-pattern engine, which runs on this processor.
        helper_log = self.sh("journalctl -b --no-pager -o cat -u " + UNIT, check_rc=False)
        check("libhs.so" in self.sh("ldd " + APP + "/share/kestrune/native/linux-x64/helper"),
              "the helper links the multi-pattern engine")
        check("cannot run the multi-pattern engine" not in helper_log, "the multi-pattern engine runs here")
        connected = fields(line_with(out, "connected "))
        check(connected["tcp"] == "1", "TCP passes the node")
        check(connected["dns"] == "1", "DNS passes the node")
        loss = fields(line_with(out, "view_after_loss="))
        noticed = int(loss["at_ms"]) / 1000.0 - killed
        check(noticed <= HEARTBEAT_NOTICE_S, "the view left Connected (for %s) %.2f s after the kill, within the heartbeat's time"
              % (loss["view_after_loss"], noticed))
        # Each of these fails the test at its end, so that the later steps
        # still run and report.
        recovered_view = fields(line_with(out, "view_recovered="))
        expect(recovered_view["view_recovered"] == "Connected",
               "the client's recovery reconnected (the view shows the error %s)" % recovered_view.get("error"))
        recovered = fields(line_with(out, "recovered "))
        expect(recovered["tcp"] == "1" and recovered["dns"] == "1", "TCP and DNS pass the node again")
        expect(fields(line_with(out, "view_end="))["view_end"] == "Disconnected" and r.returncode == 0,
               "the client disconnected")
        expect(fields(line_with(out, "disconnected "))["open_peer"] == "198.18.0.1", "the network is direct again")
        expect(connected["udp"] == "1", "UDP passes the node (the target saw %s)" % connected["udp_peer"])

    def step3b_restarts(self):
        """The helper restarted gracefully while connected: the socket unit
        holds the socket, calls wait in its queue, and the client's connection
        stands again (or was never lost)."""
        port = self.start_targets()
        session = SESSION_DIR + "-restarts"
        self.sh("rm -rf %s; install -d -o %s -m 0755 %s" % (session, USER, session))
        actions = [("systemctl restart", "systemctl restart " + UNIT),
                   ("SIGTERM of the main process", None),
                   ("stop, then start", "systemctl stop %s; sleep 1; systemctl start %s" % (UNIT, UNIT)),
                   # The socket is gone for a moment and calls made then fail.
                   ("restart of the socket unit", "systemctl restart " + SOCKET_UNIT)]
        with self.background_client(["restarts", str(port), session, str(len(actions))], 600) as (t, result):
            for n, (name, command) in enumerate(actions, 1):
                if not self.await_file("%s/ready-%d" % (session, n), t):
                    break
                before = self.helper_pid()
                if command is None:
                    command = "kill -TERM %d" % before
                self.sh(command)
                back = None
                started = time.monotonic()
                while time.monotonic() - started < 20:
                    pid = self.helper_pid()
                    if pid and pid != before and self.sh("systemctl is-active " + UNIT, check_rc=False).strip() == "active":
                        back = time.monotonic() - started
                        break
                    time.sleep(0.05)
                expect(back is not None, "%s: the helper is back (%.2f s)" % (name, back if back is not None else -1))
                expect(self.sh("test -S %s && echo yes" % SOCKET, check_rc=False).strip() == "yes",
                       "%s: the socket is there" % name)
                self.sh("echo 1 > %s/done-%d" % (session, n))
        r = result["r"]
        log("client:\n" + r.stdout + r.stderr[-2000:])
        check(line_with(r.stdout, "view=").startswith("view=Connected"), "the client connected without a prompt")
        for n, (name, _) in enumerate(actions, 1):
            line = line_with(r.stdout, "round=%d " % n)
            f = fields(line)
            expect(f["view"] == "Connected" and f["tcp"] == "1" and f["dns"] == "1",
                   "%s while connected: the connection stands again (lost=%s, %s)" % (name, f["lost"], line))
        expect(fields(line_with(r.stdout, "view_end="))["view_end"] == "Disconnected", "the client disconnected")
        # A helper that is really gone: no socket, and calls fail at once.
        self.sh("systemctl stop %s %s" % (UNIT, SOCKET_UNIT))
        check(self.sh("test -e %s || echo gone" % SOCKET).strip() == "gone", "stopped with its socket unit, the socket is gone")
        out = self.drive("status", check_rc=False)
        f = fields(line_with(out, "answers="))
        check(f["answers"] == "0" and int(f.get("took_ms", "99999")) < CALL_WAITED_MS,
              "a call to a helper that is gone fails at once (%s)" % out.strip())
        self.sh("systemctl start %s %s" % (SOCKET_UNIT, UNIT))
        check(fields(line_with(self.drive("status"), "answers="))["answers"] == "1", "started again, it answers")

    def step4_reboot(self):
        self.box.power_off()
        self.box.boot()
        check(self.sh("systemctl is-active " + UNIT, check_rc=False).strip() == "active", "after a reboot the helper runs")
        check(self.sh("systemctl is-active " + SOCKET_UNIT, check_rc=False).strip() == "active", "its socket unit too")
        check(fields(line_with(self.drive("status"), "answers="))["answers"] == "1", "and answers")
        check("table inet " + PRODUCT not in self.tables(), "no table of ours before the client connects")
        check(self.network_state() == self.baseline, "no policy rule or route of ours")

    def foreign_root(self, app, spelled):
        """The helper installed from another root-owned tree of the package
        (app): refused to the user under the product's action, installed by
        an administrator (the tree's own helper, by sudo) with the app root
        spelled so; the helper's pid."""
        before = self.helper_pid()
        r = self.box.run(["/bin/sh", "-c", "pkexec --disable-internal-agent %s install --app %s" % (HELPER, app)],
                         user=USER)
        check(r.returncode != 0 and "alone, not from " + app in r.stderr,
              "under the product's action %s may not install the helper from %s (%d: %s)"
              % (USER, app, r.returncode, r.stderr.strip()[-300:]))
        check(self.helper_pid() == before, "the running helper is untouched")
        self.sh("SUDO_UID=$(id -u %s) %s%s install --app %s" % (USER, app, HELPER[len(APP):], spelled))
        record = json.loads(self.sh("cat /usr/lib/%s/install.json" % PRODUCT))
        check(record["appRoot"] == app, "an administrator installed it from %s, stored in one spelling (%s)"
              % (spelled, record["appRoot"]))
        pid = self.helper_pid()
        check(pid not in (0, before), "and it runs")
        return pid

    def replaced_helpers(self):
        """Processes that still run a program of ours that an upgrade replaced."""
        out = self.sh("for p in /proc/[0-9]*; do l=$(readlink $p/exe) || continue; "
                      "case \"$l\" in */kestrune*' (deleted)') echo \"${p#/proc/} $l\";; esac; done 2>/dev/null",
                      check_rc=False)
        return out.strip()

    def step5_update(self):
        """The client's own update, after root copied the package's tree to
        /tmp and installed the helper from the copy: the update's postinst
        replaces that helper too, and nothing of it runs afterwards."""
        copy = "/tmp/kestrune-copy"
        self.sh("rm -rf %s && cp -a %s %s" % (copy, APP, copy))
        pid = self.foreign_root(copy, copy)
        out = self.drive("stage", "%s/debs/%s" % (MNT, os.path.basename(self.newer)), self.newer_version,
                         MNT + "/bin/update-test-key.pem", user=USER, timeout=200)
        check(fields(line_with(out, "staged="))["staged"] == "1", "the helper staged the verified update")
        installed = None
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            installed = self.sh("dpkg-query -W -f '${Version} ${db:Status-Abbrev}' " + PACKAGE, check_rc=False).strip()
            if installed.startswith(self.newer_version + " ii"):
                break
            time.sleep(0.5)
        check(installed.startswith(self.newer_version + " ii"), "after the client quit the helper installed %s (%s)" % (self.newer_version, installed))
        # The package's scripts replaced the helper once the helper's dpkg had
        # ended (dpkg was not cut short: the package is configured, "ii").
        status = {}
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            status = fields(line_with(self.drive("status", check_rc=False), "answers="))
            if status.get("packaged_build") == "1" and status.get("answers") == "1":
                break
            time.sleep(0.5)
        check(status.get("packaged_build") == "1" and status.get("answers") == "1",
              "the upgrade replaced the helper with the new build's, which answers (%s)" % status)
        check(self.helper_pid() not in (0, pid), "and started it again")
        check(json.loads(self.sh("cat /usr/lib/%s/install.json" % PRODUCT))["appRoot"] == APP,
              "it is the package's helper now")
        check(self.replaced_helpers() == "", "nothing runs the copy's helper any more: %s" % self.replaced_helpers())
        said = ""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and "helper: upgrade: " not in said:
            said = self.sh("journalctl -b --no-pager -o cat -u %s-helper-upgrade" % PRODUCT, check_rc=False)
            time.sleep(0.5)
        expect("helper: upgrade: the helper of %s was replaced with %s's" % (copy, APP) in said,
               "the journal says which helper the upgrade replaced:\n" + said[-1500:])
        self.sh("rm -rf " + copy)
        out = self.drive("install", user=USER)
        check(fields(line_with(out, "verified_before="))["verified_before"] == "1",
              "the new client finds its helper ready, with no administrator prompt")

    def step5b_apt_upgrade(self):
        """apt upgrade while a client is connected, the helper installed from
        an administrator's extraction of the package under /var/tmp: the
        running helper is replaced and restarted at once, nothing of the
        extraction's runs afterwards, and the new client connects."""
        self.node_namespace()
        port = self.start_targets()
        extracted = "/var/tmp/kestrune-x"
        self.sh("rm -rf %s && install -d -m 0755 %s && dpkg-deb -x %s/debs/%s %s"
                % (extracted, extracted, MNT, os.path.basename(self.newer), extracted))
        # An administrator whose shell completed the app root with a slash.
        foreign = extracted + APP
        self.foreign_root(foreign, foreign + "/")
        session = SESSION_DIR + "-upgrade"
        self.sh("rm -rf %s; install -d -o %s -m 0755 %s" % (session, USER, session))
        with self.background_client(["restarts", str(port), session, "1"], 400) as (t, result):
            check(self.await_file(session + "/ready-1", t), "a client is connected")
            check("table inet " + PRODUCT in self.tables(), "through the helper")
            pid = self.helper_pid()
            out = self.sh("apt-get install -y -q --no-install-recommends -o Acquire::Retries=0 %s/debs/%s 2>&1"
                          % (MNT, os.path.basename(self.newest)), timeout=300)
            log("apt:\n" + out[-3000:])
            expect("helper: upgrade: the helper of %s was replaced with %s's" % (foreign, APP) in out,
                   "the upgrade says which helper it replaced")
            self.sh("echo 1 > %s/done-1" % session)
        r = result["r"]
        log("old client:\n" + r.stdout + r.stderr[-2000:])
        installed = self.sh("dpkg-query -W -f '${Version} ${db:Status-Abbrev}' " + PACKAGE, check_rc=False).strip()
        check(installed.startswith(self.newest_version + " ii"), "apt installed %s (%s)" % (self.newest_version, installed))
        check(self.helper_pid() not in (0, pid), "the upgrade restarted the helper")
        status = fields(line_with(self.drive("status"), "answers="))
        check(status["answers"] == "1" and status["packaged_build"] == "1", "it is the new build's helper, and answers")
        check(self.replaced_helpers() == "", "nothing runs the extraction's helper any more: %s" % self.replaced_helpers())
        self.sh("rm -rf " + extracted)
        round1 = fields(line_with(r.stdout, "round=1 "))
        check(round1["lost"] == "1" and round1["tcp"] == "0" and round1["open_peer"] == "198.18.0.1",
              "the old client lost the connection, and the machine is not left redirected (%s)" % round1)
        self.sh("install -d -o %s -m 0755 %s/new" % (USER, session))
        out = self.drive("restarts", str(port), session + "/new", "0", user=USER, check_rc=False)
        log("new client:\n" + out)
        check(line_with(out, "view=").startswith("view=Connected"), "the new client connects, with no prompt")
        check(fields(line_with(out, "connected "))["tcp"] == "1", "through the node")
        # The node is the test's, not the package's: gone before the purge looks.
        self.sh("systemctl stop kestrune-test-targets", check_rc=False)

    def step6_purge(self):
        self.node_namespace()
        # A helper that crashed until systemd gave up on it (here at once,
        # its restarts off for the moment): its service ends failed, and the
        # purge must not leave it listed.
        dropin = "/run/systemd/system/%s.d" % UNIT
        self.sh("mkdir -p %s && printf '[Service]\\nRestart=no\\n' >%s/crash.conf && systemctl daemon-reload && "
                "systemctl kill --signal=KILL %s" % (dropin, dropin, UNIT))
        state = ""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and state != "failed":
            state = self.sh("systemctl is-failed %s" % UNIT, check_rc=False).strip()
            time.sleep(0.1)
        self.sh("rm -rf %s && systemctl daemon-reload" % dropin)
        check(self.sh("systemctl is-failed %s" % UNIT, check_rc=False).strip() == "failed",
              "the helper's service failed (%s)" % state)
        # What the helper's own update leaves while its dpkg runs: the
        # replacement waiting in its transient unit for that dpkg to end.
        upgrade = PRODUCT + "-helper-upgrade.service"
        self.box.start(["sleep", "900"], unit="kestrune-test-waited")
        waited = self.sh("systemctl show -p MainPID --value kestrune-test-waited").strip()
        self.box.start([HELPER, "upgrade", "--after", waited], unit=upgrade)
        check(self.sh("systemctl is-active " + upgrade, check_rc=False).strip() == "active",
              "a replacement of the helper waits in " + upgrade)
        out = self.sh("apt-get purge -y -q %s 2>&1" % PACKAGE, timeout=300)
        self.sh("systemctl stop kestrune-test-waited", check_rc=False)
        expect("helper: %s had failed" % UNIT in out, "the purge says the helper's service had failed:\n" + out[-1500:])
        expect("helper: %s was still to replace the helper; it is stopped" % upgrade in out,
               "the purge says it stopped the waiting replacement")
        check("Error" not in out and "No such file" not in out,
              "the purge reports no error for what is simply absent:\n" + out[-1500:])
        for path in OUR_PATHS:
            check(not os.path.lexists(self.inside(path)), "no " + path)
        check(self.sh("dpkg-query -W -f '${db:Status-Abbrev}' %s 2>/dev/null || true" % PACKAGE).strip() in ("", "pn"),
              "the package is purged")
        self.check_no_unit()
        procs = self.sh("ps -eo pid=,args=")
        ours = [line for line in procs.splitlines()
                if re.search(r"kestrune|xray|v2ray", line) and "ps -eo" not in line]
        check(not ours, "no process of ours: %s" % ours)
        check("table inet " + PRODUCT not in self.tables(), "no nftables table of ours")
        state = self.network_state()
        check(state["rules"] == self.baseline["rules"], "no policy rule of ours")
        # The test's own veth and route to the node's namespace aside.
        routes = [line for line in state["routes"].splitlines() if line not in self.baseline["routes"].splitlines()
                  and "198.18.0." not in line and not re.search(r"\bvk\b", line)]
        check(not routes, "no route of ours: %s" % routes)
        self.start_targets()
        direct = fields(line_with(self.drive("direct", user=USER), "direct "))
        check(direct["open_peer"] == "198.18.0.1", "the direct network works")
        check(direct["tcp"] == "0", "and nothing is carried through a node any more")

    def check_no_unit(self):
        """No unit named for us is loaded, in any state, nor installed. Only
        names count: a transient unit of this test's own commands describes
        itself by its command line, which may name the package, for as long
        as systemd keeps it loaded."""
        listings = {
            "loaded": "systemctl list-units --all --no-legend --plain --full",
            "failed": "systemctl list-units --failed --all --no-legend --plain --full",
            "installed": "systemctl list-unit-files --no-legend --plain --full",
        }
        found, named = [], []
        for kind, command in listings.items():
            for line in self.sh(command).splitlines():
                if PRODUCT not in line:
                    continue
                words = line.split()
                (found if words and PRODUCT in words[0] else named).append("%s: %s" % (kind, line.strip()))
        if named:
            log("units that are not ours but name the package (commands of this test's):\n" + "\n".join(named))
        if found:
            log("units of ours after the purge:\n" + "\n".join(found))
            log("their journal:\n" + self.sh("journalctl -b --no-pager -o short-monotonic -u '%s*' | tail -60" % PRODUCT,
                                                check_rc=False)[-6000:])
        check(not found, "no unit of ours" + ("" if not found else ", but:\n" + "\n".join(found)))

    def step7_without_systemd(self):
        """Installed where no systemd runs (the detached helper under its own
        supervisor, and a core's process group), then removed by dpkg under
        dash with both helper programs unusable: the plain clean-up of postrm
        must still end every process and leave nothing. Then updated twice
        through the helper's own road: the replacement's line reaches the
        helper's log where no syslog daemon listens, and the system log where
        one does."""
        self.box.power_off()
        deb = "%s/debs/%s" % (MNT, os.path.basename(self.deb))
        # Twice: with the helper running (its supervisor must go first, or it
        # starts the daemon again), and after the helper crashed, leaving
        # the core's process group behind (ended as a group, under dash).
        values = {"deb": deb, "mnt": MNT, "product": PRODUCT, "helper": HELPER, "package": PACKAGE, "uid": str(UID),
                  "user": USER, "newer": "%s/debs/%s" % (MNT, os.path.basename(self.newer)),
                  "newer_version": self.newer_version, "newest": "%s/debs/%s" % (MNT, os.path.basename(self.newest)),
                  "newest_version": self.newest_version}
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "without_systemd.sh")) as f:
            script = "".join("%s=%s\n" % (k, shlex.quote(v)) for k, v in sorted(values.items())) + f.read()
        r = self.box.run_unbooted(script, timeout=600)
        log("without systemd:\n" + r.stdout + r.stderr[-2000:])
        check("sh=/usr/bin/dash" in r.stdout, "/bin/sh is dash")
        check("end" in r.stdout.splitlines() and r.returncode == 0, "the script ran to its end")
        check("running before: 2" in r.stdout, "the detached supervisor and daemon ran")
        check("crashed before: 2" in r.stdout, "a crashed helper left the core's group of two behind")
        check("running left: " not in r.stdout,
              "removed while running: no process, table, policy rule, route or file of ours is left")
        check("crashed left: " not in r.stdout,
              "removed after a crash, its table gone: no process, policy rule, route or file of ours is left")
        check("Illegal number" not in r.stdout + r.stderr, "postrm is plain sh")
        replaced = "helper: upgrade: the helper of %s was replaced with this build's and started" % APP
        check(re.search(r"^helper log: %s$" % re.escape(replaced), r.stdout, re.M) is not None,
              "without systemd or a syslog daemon, the replacement's line is in the helper's log")
        check(re.search(r"^syslog: <\d+>.* %s-helper-upgrade: %s$" % (re.escape(PRODUCT), re.escape(replaced)), r.stdout,
                        re.M) is not None, "with a syslog daemon, in the system log")

    def start_neighbour(self, root, binds):
        """A second container beside the test's, from the same root, with the
        package installed and its helper running throughout: neither may see
        the other's units or processes (each starts from a cgroup of its own)."""
        rundir = os.path.join(self.rundir, "neighbour")
        os.makedirs(rundir)
        self.neighbour = Container(root, rundir, binds, log)
        self.neighbour.boot()
        r = self.neighbour.run(["/bin/sh", "-c", "apt-get install -y -q --no-install-recommends -o Acquire::Retries=0 "
                                "%s/debs/%s >/dev/null && %s/bin/installed_driver install-root"
                                % (MNT, os.path.basename(self.deb), MNT)], timeout=300)
        check(r.returncode == 0, "a second container has the package and its helper%s" %
              ("" if r.returncode == 0 else ":\n" + r.stdout + r.stderr))
        self.neighbour_pid = self.neighbour_helper()
        check(self.neighbour_pid != 0, "the second container (%s) runs the helper (pid %d inside) beside the test's"
              % (self.neighbour.name, self.neighbour_pid))

    def neighbour_helper(self):
        """The second container's helper: its main process while active, else 0."""
        r = self.neighbour.run(["/bin/sh", "-c", "systemctl is-active --quiet %s && systemctl show -p MainPID --value %s"
                                % (UNIT, UNIT)])
        return int(r.stdout.strip() or 0) if r.returncode == 0 else 0

    def run(self):
        depends = self.build_packages()
        root = cached_root(depends, log)
        # The driver's test kit reads the test keys and contract from the source tree.
        binds = [(self.rundir, MNT), (self.source, self.source)]
        self.box = Container(root, self.rundir, binds, log)
        self.box.boot()
        self.step = "start_neighbour"
        self.start_neighbour(root, binds)
        for step in (self.step1_install, self.step2_helper, self.step2b_foreign_key, self.step3_connection, self.step3b_restarts,
                     self.step4_reboot, self.step5_update, self.step5b_apt_upgrade, self.step6_purge,
                     self.step7_without_systemd):
            self.step = step.__name__
            log("== " + step.__name__)
            step()
        self.step = "the second container"
        pid = self.neighbour_helper()
        check(pid == self.neighbour_pid, "the second container's helper ran undisturbed throughout (pid %d, now %d)"
              % (self.neighbour_pid, pid))
        if LATE_FAILURES:
            raise Failed("; ".join(LATE_FAILURES))

    def close(self):
        for box in (self.box, self.neighbour):
            if box:
                try:
                    box.power_off()
                except Exception as e:  # noqa: BLE001 - the run directory goes in any case
                    log("power off: %s" % e)
        shutil.rmtree(self.rundir, ignore_errors=True)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("installed_test: needs root (debootstrap, systemd-nspawn)", file=sys.stderr)
        return 1
    reap_orphans(log)
    run = Run(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]))

    def report():
        try:
            run.report()
        except Exception as e:  # noqa: BLE001 - the container is powered off in any case
            log("could not report what the container said: %s" % e)

    # A stop request (ctest's time limit, Ctrl-C) still reports, powers the container
    # off and removes the run's files; the steps' threads end with the process.
    def stop(signum, _frame):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        log("stopped by signal %d: powering off" % signum)
        report()
        run.close()
        os._exit(128 + signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    failure = None
    try:
        run.run()
    except (Failed, ContainerError) as e:
        failure = str(e)
    except Exception:  # noqa: BLE001 - a fault of the test itself is read from the same log
        failure = traceback.format_exc()
    finally:
        if failure:
            report()
        run.close()
    if failure:
        print("FAILED: " + failure, file=sys.stderr)
        return 1
    log("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
