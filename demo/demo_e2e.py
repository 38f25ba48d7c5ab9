#!/usr/bin/python3
"""The demo as a newcomer meets it, end to end: `kestrune-demo` on a display,
bus and keyring of this test's own (standing for the user's, with a real
installation's key item in it); the window is driven with the pointer and
keyboard: sign in, connect, see it connected (and a page over IPv4 and IPv6 and
a UDP echo in the client namespace really travel through the node), send a
problem report and see its code, disconnect, quit. The user's keyring must come
out untouched. Then demos killed with SIGKILL while connected: the demo alone
(its watchdog ends what it started), then the demo and its watchdog together
(the next start ends what the killed one recorded); each time the next start
must find nothing of the killed one. Screenshots go to a fresh temporary
directory (printed).

usage: demo_e2e.py <kestrune-demo>      (as root)
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import e2e_kit as kit
from e2e_kit import display, fail, netns_inode, pids, proc_stat, wait_for

DEMO = sys.argv[1] if len(sys.argv) > 1 else None
WORK = tempfile.mkdtemp(prefix="kestrune-demo-e2e-")
SHOTS = os.path.join(WORK, "screenshots")
CONFIG = os.path.join(WORK, "config")
EMAIL, PASSWORD = "demo@kestrune.net", "kestrune-demo"
TARGET = "http://192.88.99.2:8080/"
NODE_ADDRESS = "192.88.99.2"
TARGET6 = "http://[3fff:99::2]:8080/"
NODE_ADDRESS6 = "3fff:99::2"
ECHO = ("192.88.99.2", 9000)
PRODUCT_ROOT = "/usr/lib/kestrune-network"
# Root's copy of the build that the window and the helper's install run from.
STAGE = "/run/kestrune-demo-app"
LOCK = "/run/kestrune-demo.lock"
RECORD = "/run/kestrune-demo.record"
APP_ID = "net.kestrune.desktop"
REAL_KEY = b"installed-client-key-32-bytes-xx"
REPORT_NOTE = "demo report"

# Where things are on the 420x700 page, from the window's top left corner.
EMAIL_FIELD, PASSWORD_FIELD, SIGN_IN = (210, 336), (210, 395), (210, 457)
# The settings sheet: its button in the header, its back arrow, the report
# row, and once that is open the note and "发送".
SETTINGS, BACK, REPORT_ROW, REPORT_NOTE_FIELD, REPORT_SEND = (386, 29), (34, 27), (210, 226), (210, 312), (210, 385)
# The settings sheet's 修复 button (the report panel closed).
REPAIR = (357, 375)
# The power button is a white disc centred on x=210; an announcement above it
# moves it down, so the home screen finds it (x=150 passes beside its icon).
DISC_COLUMN = 150

children = []
loose = []  # processes of ours that are no child of ours


def start(argv, **kw):
    p = subprocess.Popen(argv, stdin=kw.pop("stdin", subprocess.DEVNULL), start_new_session=True, **kw)
    children.append(p)
    return p


def stop_all():
    for pid, started in loose:
        st = proc_stat(pid)
        if st and st[3] == started:  # not an id taken again since
            os.kill(pid, signal.SIGKILL)
    for p in reversed(children):
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
    for p in reversed(children):
        try:
            p.wait(20)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()


def session():
    """An X display, a session bus on a socket path and an unlocked keyring
    that holds a real installation's session key: the user's desktop."""
    os.environ["DISPLAY"] = display(start)
    bus = os.path.join(WORK, "bus")
    with open(os.path.join(WORK, "bus.conf"), "w") as f:
        f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"\n'
                ' "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                "<busconfig><type>session</type><listen>unix:path=%s</listen><auth>EXTERNAL</auth>"
                '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n' % bus)
    start(["dbus-daemon", "--nofork", "--config-file=" + os.path.join(WORK, "bus.conf")], stderr=subprocess.DEVNULL)
    wait_for("the session bus", lambda: os.path.exists(bus), 10)
    home = os.path.join(WORK, "home")
    os.makedirs(os.path.join(home, "run"), mode=0o700)
    os.environ.update({"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + bus, "HOME": home,
                       "XDG_RUNTIME_DIR": os.path.join(home, "run")})
    # The window's accessibility bridge is the demo's to set up (this desktop has no accessibility bus).
    os.environ.pop("NO_AT_BRIDGE", None)
    keyring = start(["gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"],
                    stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    keyring.stdin.write(b"demo-e2e-password")
    keyring.stdin.close()
    wait_for("the keyring", lambda: bus_has("org.freedesktop.secrets"), 10)
    r = subprocess.run(["secret-tool", "store", "--label=installed", "service", APP_ID, "account", "session-key"],
                       input=REAL_KEY, capture_output=True, timeout=20)
    if r.returncode != 0 or users_keys() != [REAL_KEY]:
        fail("cannot put the installed key into the keyring: %r" % r.stderr)


def users_keys():
    """What the user's keyring holds under the client's key attributes."""
    r = subprocess.run(["secret-tool", "search", "--all", "--unlock", "service", APP_ID, "account", "session-key"],
                       capture_output=True, text=True, timeout=20)
    return [line.split(" = ", 1)[1].encode() for line in r.stdout.splitlines() if line.startswith("secret = ")]


def bus_call(*args):
    r = subprocess.run(["gdbus", "call", "--session"] + list(args), capture_output=True, text=True, timeout=10)
    if r.returncode != 0:
        print("gdbus", " ".join(args), "->", r.stderr.strip(), flush=True)
    return r.stdout if r.returncode == 0 else None


def bus_has(name):
    out = bus_call("--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                   "--method", "org.freedesktop.DBus.NameHasOwner", name)
    return out is not None and "true" in out


class Screen:
    def __init__(self):
        import gi
        gi.require_version("Gdk", "3.0")
        from gi.repository import Gdk
        Gdk.init([])
        self.Gdk = Gdk
        self.root = Gdk.get_default_root_window()
        self.origin = (0, 0)

    def find_window(self):
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Kestrune Network$"], capture_output=True,
                           text=True)
        ids = r.stdout.split()
        if not ids:
            return None
        geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", ids[0]], capture_output=True, text=True).stdout
        values = dict(line.split("=", 1) for line in geo.split())
        self.origin = (int(values["X"]), int(values["Y"]))
        return int(values["WIDTH"]), int(values["HEIGHT"])

    def pixel(self, at):
        self.Gdk.flush()
        pb = self.Gdk.pixbuf_get_from_window(self.root, self.origin[0] + at[0], self.origin[1] + at[1], 1, 1)
        return tuple(pb.get_pixels()[:3])

    def column(self, x, top, bottom):
        self.Gdk.flush()
        pb = self.Gdk.pixbuf_get_from_window(self.root, self.origin[0] + x, self.origin[1] + top, 1, bottom - top)
        data, stride, n = pb.get_pixels(), pb.get_rowstride(), pb.get_n_channels()
        return [tuple(data[i * stride:i * stride + 3]) for i in range(bottom - top)]

    def power_button(self):
        """The centre of the first white run of 40 px or more down the disc
        column: the power button's disc (the cards below come later)."""
        pixels = self.column(DISC_COLUMN, 40, 520)
        run = 0
        for i, px in enumerate(pixels + [(0, 0, 0)]):
            if min(px) >= 253:
                run += 1
                continue
            if run >= 40:
                return 210, 40 + i - run // 2 - 1
            run = 0
        return None

    def shot(self, name):
        pb = self.Gdk.pixbuf_get_from_window(self.root, self.origin[0], self.origin[1], 420, 700)
        path = os.path.join(SHOTS, name + ".png")
        pb.savev(path, "png", [], [])
        print("screenshot:", path, flush=True)

    def click(self, at):
        subprocess.run(["xdotool", "mousemove", str(self.origin[0] + at[0]), str(self.origin[1] + at[1]), "click", "1"],
                       check=True)

    @staticmethod
    def type(text):
        subprocess.run(["xdotool", "type", "--delay", "30", text], check=True)

    @staticmethod
    def key(name):
        subprocess.run(["xdotool", "key", name], check=True)


def purple(px):
    return px[2] > 170 and px[0] < 160 and px[1] < 140


def green(px):
    return px[1] > 120 and px[0] < 110 and px[2] < 140 and px[1] > px[0] + 40


def through_node(namespace, target=TARGET):
    """What a page in the client namespace gets from the target: the node's
    address when it went through the node, None when it could not reach it."""
    r = subprocess.run(["ip", "netns", "exec", namespace, "curl", "-s", "-g", "--max-time", "4", target],
                       capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else None


UDP_ASK = """
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
s.sendto(b"hello", (sys.argv[1], int(sys.argv[2])))
try:
    data, sender = s.recvfrom(1500)
except OSError:
    sys.exit(1)
print("%s %d %s" % (sender[0], sender[1], data.decode()))
"""


def udp_through_node(namespace):
    """What the UDP echo answered, "<from address> <from port> <peer seen> hello",
    or None when nothing came."""
    r = subprocess.run(["ip", "netns", "exec", namespace, "python3", "-c", UDP_ASK, ECHO[0], str(ECHO[1])],
                       capture_output=True, text=True, timeout=10)
    return r.stdout.strip() if r.returncode == 0 else None


def flows(namespace):
    """What TCP over IPv4, TCP over IPv6 and UDP got from the targets."""
    return (through_node(namespace), through_node(namespace, TARGET6), udp_through_node(namespace))


def every_flow_through_node(namespace):
    return flows(namespace) == (NODE_ADDRESS, NODE_ADDRESS6, "%s %d %s hello" % (ECHO[0], ECHO[1], NODE_ADDRESS))


def no_flow_direct(namespace):
    return flows(namespace) == (None, None, None)


def demo_windows():
    """Processes that run with this test's data directory: the demo's window."""
    return kit.demo_windows(CONFIG)


def window_pids():
    """The client itself, not the web processes it started."""
    return kit.window_pids(CONFIG)


def check_staged():
    """The window runs from the stage, and the helper was installed from it."""
    for pid in window_pids():
        exe = os.readlink("/proc/%d/exe" % pid)
        if exe != STAGE + "/bin/kestrune":
            fail("the window runs %s, not the staged client" % exe)
    with open(os.path.join(PRODUCT_ROOT, "install.json")) as f:
        root = json.load(f).get("appRoot")
    if root != STAGE:
        fail("the helper was installed from %r, not the stage" % root)
    if os.path.lexists(os.path.join(STAGE, "planted")):
        fail("the stage kept what an earlier run left in it")
    st = os.stat(STAGE)
    if st.st_uid != 0 or st.st_mode & 0o022:
        fail("the stage is not root's alone: uid %d mode %o" % (st.st_uid, st.st_mode))


def quit_window():
    """Ends the window as the desktop does at log-out: SIGTERM, which passes
    its quit gate (the connection down, the session saved)."""
    pids = window_pids()
    if not pids:
        fail("no window to quit")
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass


def demo_namespaces(demo_pid):
    """The named namespaces of the demo with that process id."""
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return [line.split()[0] for line in out.splitlines() if line.startswith("kestrune-t%d-" % demo_pid)]


def recorded_tmp():
    """The temporary directories the running demo's record names: what it made,
    wherever its programs lie (a clone under /tmp among them)."""
    try:
        with open(RECORD) as f:
            return {line.split()[1] for line in f if line.startswith("tmp ") and len(line.split()) == 2}
    except OSError:
        return set()


def snapshot(demo_pid):
    """Everything of the running demo: its processes (every descendant, every
    process in its namespaces and in the groups of either), its namespaces by
    name and inode, and the temporary files they use."""
    names = demo_namespaces(demo_pid)
    inodes = {os.stat("/run/netns/" + n).st_ino for n in names}
    procs = kit.processes_of({demo_pid}, inodes)
    tmp = recorded_tmp() | {"/tmp/kestrune-demo-%d" % demo_pid}
    # Every namespace its processes were in (a sandbox may make its own), but this machine's.
    inodes |= {netns_inode(pid) for pid in procs} - {None, os.stat("/proc/self/ns/net").st_ino}
    with open("/proc/uptime") as f:
        ticks = int(float(f.read().split()[0]) * os.sysconf("SC_CLK_TCK")) + 1
    # The node servers: the group leaders in its server namespace.
    server = {os.stat("/run/netns/" + n).st_ino for n in names if n.endswith("-server")}
    nodes = sorted(pid for pid in procs if (proc_stat(pid) or (0, 0, 0))[2] == pid and netns_inode(pid) in server)
    return {"pid": demo_pid, "names": names, "inodes": inodes, "ticks": ticks, "procs": procs, "tmp": tmp,
            "nodes": nodes}


def leftovers(snap, running_pid):
    """What is left of the snapshotted demo; running_pid is the demo running now."""
    left = kit.still_running(snap["procs"])
    left += ["namespace " + n for n in snap["names"] if os.path.exists("/run/netns/" + n)]
    left += ["/etc/netns/" + n for n in snap["names"] if os.path.lexists("/etc/netns/" + n)]
    # A namespace of the killed demo lives on only in a process that was
    # there when it was killed (namespace numbers are soon given to others').
    current = {os.stat("/run/netns/" + n).st_ino for n in demo_namespaces(running_pid)}
    held = {}
    for pid in pids():
        ino, st = netns_inode(pid), proc_stat(pid)
        if ino in snap["inodes"] and ino not in current and st and st[3] <= snap["ticks"]:
            held[ino] = pid
    for pid in held.values():
        r = subprocess.run(["nsenter", "--net=/proc/%d/ns/net" % pid, "nft", "list", "tables"], capture_output=True,
                           text=True)
        left.append("a namespace without a name, held by process %d, with %s" %
                    (pid, ", ".join(r.stdout.split("\n")).strip(", ") or "no nft table"))
    left += ["temporary " + t for t in sorted(snap["tmp"]) if os.path.lexists(t)]
    return left


def watchdog_of(demo_pid):
    """The demo's watchdog: its child running the demo's own program."""
    exe = os.path.realpath(DEMO)
    for pid, st in ((p, proc_stat(p)) for p in pids()):
        if st and st[1] == demo_pid:
            try:
                if os.readlink("/proc/%d/exe" % pid) == exe:
                    return pid
            except OSError:
                pass
    return None


def main():
    if os.geteuid() != 0:
        fail("needs root (network namespaces and the helper)")
    if not DEMO:
        fail("usage: demo_e2e.py <kestrune-demo>")
    os.makedirs(SHOTS)
    session()
    screen = Screen()
    # First as a newcomer: sign in, connect, disconnect, report, quit the window.
    road(screen, 1, end="quit")
    # Then a second demo: its panel is a new one that refuses the session the
    # first run kept, so the client asks to sign in again; connected, Ctrl-C.
    # It starts over a stage a killed demo left behind.
    os.makedirs(os.path.join(STAGE, "planted"))
    road(screen, 2, end="interrupt")
    # Killed while connected: the demo alone, then the demo and its watchdog;
    # the next start finds nothing of the killed one either way.
    killed = road(screen, 3, end="kill")
    # Its watchdog ends what it started and removes its record: the numbers in
    # it go to whoever the kernel hands them to next, here a stranger.
    wait_for("the watchdog to end the killed demo", lambda: not os.path.exists(LOCK), 60)
    if os.path.exists(RECORD):
        fail("the watchdog kept the killed demo's record once it had ended everything")
    strangers = [stranger_in_namespace(killed["inodes"])]
    killed = road(screen, 4, end="kill-all", killed=killed, strangers=strangers)
    # Killed with its watchdog, its record stays for the next start. Meanwhile
    # its server side ends (its nodes gone, its namespace's name removed, as
    # another program's clean-up may do) and strangers take the numbers.
    road(screen, 5, end="interrupt", killed=killed, strangers=free_and_take(killed))
    if os.path.exists(LOCK):
        fail("the demo's lock file stays after the demo")
    print("demo end to end: signed in, connected through the node, a report kept and its code shown, disconnected, quit; "
          "a second demo: signed in again, connected, interrupted; demos killed while connected left nothing to the "
          "next, whose start spared the strangers that took their numbers", flush=True)


KEPT_INDEX = []  # the release index the client kept after each demo that ended in order


# Starts a program at the process id given (clone3 with set_tid, as root),
# leading a group of its own, away from our pipes; prints the id.
PID_AT = r"""
my ($pid, @cmd) = @ARGV;
my $tid = pack("l", $pid);
my $args = pack("Q11", 0, 0, 0, 0, 17, 0, 0, 0, unpack("Q", pack("p", $tid)), 1, 0);
my $got = syscall(435, $args, 88);
if ($got == 0) {
    setpgrp(0, 0);
    open(STDIN, "<", "/dev/null"); open(STDOUT, ">", "/dev/null"); open(STDERR, ">", "/dev/null");
    exec @cmd; exit 127;
}
print "$got\n";
"""


def stranger_in_namespace(inodes):
    """Another's process in a new namespace that took one of the numbers. The
    kernel hands out the lowest free number, but frees a namespace's only once
    its clean-up has run, which a loaded machine defers; meanwhile another
    program may take one. So strangers are made until one takes a number the
    killed demo had, for as long as a clean-up may take: each below those
    numbers is held (the lower ones stay taken), each above let go."""
    own = os.stat("/proc/self/ns/net").st_ino
    held = []
    deadline = time.monotonic() + 120
    try:
        while time.monotonic() < deadline:
            p = start(["unshare", "--net", "sleep", "900"])
            ino = wait_for("a stranger's namespace", lambda: (netns_inode(p.pid) or own) != own and netns_inode(p.pid), 10)
            if ino in inodes:
                print("a stranger took namespace number %d" % ino, flush=True)
                return ("a process in namespace %d, a number the killed demo had" % ino, p.pid, proc_stat(p.pid)[3])
            if ino < max(inodes):
                held.append(p)
                continue
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            children.remove(p)
            time.sleep(0.05)
        holders = ["%d in %d" % (pid, netns_inode(pid)) for pid in pids() if netns_inode(pid) in inodes]
        fail("no new namespace took a number the killed demo had in 120 s: %r (held by: %s)" %
             (inodes, ", ".join(holders) or "none"))
    finally:
        for p in held:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()


def stranger_in_group(group):
    """Another's process in a group of the id given, whose leader is gone."""
    def members():
        return [pid for pid, st in ((p, proc_stat(p)) for p in pids()) if st and st[0] != "Z" and st[2] == group]

    wait_for("group %d to end" % group, lambda: not members(), 10)
    r = wait_for("process id %d to be free" % group,
                 lambda: (lambda r: r if r.returncode == 0 and r.stdout.strip() == str(group) else None)(
                     subprocess.run(["perl", "-e", PID_AT, str(group), "/bin/sh", "-c", "sleep 900 & exit 0"],
                                    capture_output=True, text=True)), 60)
    member = wait_for("the stranger's group without its leader",
                      lambda: (lambda m: m[0] if len(m) == 1 and m[0] != group else None)(members()), 10)
    print("a stranger took group id %d" % group, flush=True)
    loose.append((member, proc_stat(member)[3]))
    return ("a process in group %d, an id the killed demo's leader had" % group, member, proc_stat(member)[3])


def free_and_take(snap):
    """Ends the killed demo's server side by hand (what is left in it, then the
    namespace's name) and lets strangers take its namespace number and a node's
    group id (the nodes went with the demo)."""
    server = [n for n in snap["names"] if n.endswith("-server")]
    if len(server) != 1 or not snap["nodes"]:
        fail("no server namespace with nodes among %r" % snap)
    inode = os.stat("/run/netns/" + server[0]).st_ino
    inside = [pid for pid in pids() if netns_inode(pid) == inode]
    for pid in inside:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    wait_for("the server side to end", lambda: not [p for p in pids() if netns_inode(p) == inode and
                                                    (proc_stat(p) or ("Z",))[0] != "Z"], 10)
    subprocess.run(["ip", "netns", "del", server[0]], check=True)
    return [stranger_in_namespace({inode}), stranger_in_group(snap["nodes"][0])]


def check_strangers(strangers):
    """Each still runs; then it is ended."""
    for what, pid, started in strangers:
        st = proc_stat(pid)
        if not st or st[0] == "Z" or st[3] != started:
            fail("the next start killed %s" % what)
    for what, pid, started in strangers:
        os.kill(pid, signal.SIGKILL)


def panel_nodes(namespace):
    """The node list the panel hands the demo's account, signed in by hand."""
    def curl(*args):
        r = subprocess.run(["ip", "netns", "exec", namespace, "curl", "-s", "--max-time", "10"] + list(args),
                           capture_output=True, text=True)
        return r.stdout if r.returncode == 0 else ""

    login = curl("-H", "Content-Type: application/json", "--data",
                 json.dumps({"email": EMAIL, "password": PASSWORD}), "https://127.0.0.1:18443/api/v1/passport/auth/login")
    try:
        token = json.loads(login)["data"]["token"]
    except (ValueError, KeyError, TypeError):
        fail("signing in to the demo's panel by hand failed: %r" % login)
    import base64
    listing = curl("https://localhost:18444/api/v1/client/subscribe?token=" + token)
    return base64.b64decode(listing + "=" * (-len(listing) % 4)).decode().split()


NODE_LISTS = []  # what the panel listed in each demo


def road(screen, run, end, killed=None, strangers=()):
    """One demo from start to end; `end` is how: "quit" (a report, disconnect,
    then the window quits), "interrupt" (Ctrl-C while connected), "kill"
    (SIGKILL to the demo while connected) or "kill-all" (SIGKILL to the demo
    and its watchdog together). `killed` is the snapshot of a killed demo
    before: once this one has started, nothing of that one may be left.
    Gives the snapshot of this demo when it was killed."""
    log = open(os.path.join(WORK, "demo-%d.log" % run), "w+")
    demo = start([DEMO, "--config-home", CONFIG], stdout=log, stderr=subprocess.STDOUT)

    def text():
        log.flush()
        with open(log.name) as f:
            return f.read()

    def banner():
        said = text()
        if demo.poll() is not None:
            fail("the demo ended early:\n" + said)
        return re.search(r"run in the namespace (\S+)\.", said) if "Ctrl-C ends the demo" in said else None

    namespace = wait_for("the demo's services", banner, 120).group(1)
    if killed:
        left = leftovers(killed, demo.pid)
        if left:
            fail("the next start left what the killed demo (%s) started: %s" % (killed["pid"], "; ".join(left)))
    check_strangers(strangers)
    for line in ("e-mail:   " + EMAIL, "password: " + PASSWORD):
        if line not in text():
            fail("the banner does not say " + line)
    if "SUDO_UID" not in os.environ:
        # Root that came without sudo: its commands must run as they stand.
        if "sudo ip netns exec" in text() or "忘记密码" not in text():
            fail("the banner to root asks for sudo or leaves 忘记密码 out of the links:\n" + text())

    if run == 1:
        # A second demo meanwhile must leave the running one alone.
        second = subprocess.run([DEMO, "--config-home", os.path.join(WORK, "second")], capture_output=True,
                                text=True, timeout=60)
        if second.returncode != 1 or "another demo is running" not in second.stderr:
            fail("a second demo was not refused: %d %s" % (second.returncode, second.stderr))
        if namespace not in subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout:
            fail("the second demo took the first one's namespace")

    size = wait_for("the window", screen.find_window, 60)
    if size != (420, 700):
        fail("the window is %sx%s, not 420x700" % size)
    check_staged()
    if not no_flow_direct(namespace):
        fail("a target answered a direct request: the namespace is not set up as it should be: " +
             str(flows(namespace)))
    # The same nodes, so the same ids, in every demo: one picked in a run is
    # there in the next.
    nodes = panel_nodes(namespace)
    if len(nodes) != 4 or (NODE_LISTS and nodes != NODE_LISTS[0]):
        fail("demo %d's panel lists other nodes than the first's: %r, then %r" % (run, NODE_LISTS[:1], nodes))
    NODE_LISTS.append(nodes)
    session_file = os.path.join(CONFIG, "net.kestrune.desktop", "session.v2.enc")
    wait_for("the sign-in screen", lambda: purple(screen.pixel(SIGN_IN)), 60)
    screen.shot("%d-1-sign-in" % run)
    screen.click(EMAIL_FIELD)
    screen.type(EMAIL)
    screen.click(PASSWORD_FIELD)
    screen.type(PASSWORD)
    screen.key("Return")
    wait_for("the signed-in session on disk", lambda: os.path.exists(session_file), 60)
    wait_for("the home screen", lambda: not purple(screen.pixel(SIGN_IN)), 30)
    time.sleep(2)  # the announcement may still move the button down
    power = wait_for("the power button", screen.power_button, 30)
    screen.shot("%d-2-home" % run)
    ring = (DISC_COLUMN, power[1])

    screen.click(power)
    wait_for("the connected look", lambda: green(screen.pixel(ring)), 90)
    wait_for("TCP, IPv6 and UDP through the node", lambda: every_flow_through_node(namespace), 30,
             lambda: str(flows(namespace)))
    time.sleep(1)
    screen.shot("%d-3-connected" % run)

    if end in ("kill", "kill-all"):
        snap = snapshot(demo.pid)
        watchdog = watchdog_of(demo.pid)
        if not watchdog:
            fail("the demo runs no watchdog")
        if len(snap["procs"]) < 6 or len(snap["names"]) != 2:
            fail("the snapshot missed the demo's processes or namespaces: %r" % snap)
        os.kill(demo.pid, signal.SIGKILL)
        if end == "kill-all":
            os.kill(watchdog, signal.SIGKILL)
        demo.wait(10)
        return snap
    if end == "quit":
        send_report(screen, run)
        screen.click(BACK)
        time.sleep(1)
        screen.click(power)
        wait_for("the disconnected look", lambda: not green(screen.pixel(ring)), 60)
        wait_for("the direct road again", lambda: no_flow_direct(namespace), 30, lambda: str(flows(namespace)))
        time.sleep(1)
        screen.shot("%d-4-disconnected" % run)
        quit_window()
        said = "The window has quit"
    else:
        if run == 2:
            repair_keeps_connection(screen, run, namespace)
        os.kill(demo.pid, signal.SIGINT)
        said = "Ending the demo"
    try:
        code = demo.wait(90)
    except subprocess.TimeoutExpired:
        fail("the demo did not end (%s)" % end)
    if code != 0:
        fail("the demo ended with %d:\n%s" % (code, text()))
    if said not in text():
        fail("the demo did not say %r:\n%s" % (said, text()))
    if re.search(r"accessibility|AT-SPI|atk-bridge", text(), re.IGNORECASE):
        fail("the window warned of accessibility:\n" + text())
    if not os.path.exists(session_file):
        fail("the session was not kept when the client quit")
    left = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    if (namespace in left or os.path.exists(PRODUCT_ROOT) or os.path.exists("/etc/netns/" + namespace) or
            os.path.lexists(STAGE)):
        fail("the demo left something behind: namespaces %r, helper %s, stage %s" %
             (left, os.path.exists(PRODUCT_ROOT), os.path.lexists(STAGE)))
    if demo_windows():
        fail("a window is still running: %s" % demo_windows())
    if users_keys() != [REAL_KEY]:
        fail("the demo touched the user's keyring: %r" % users_keys())
    if [d for d in os.listdir("/tmp") if d.startswith("kestrune-demo-session-") or d == "kestrune-demo-%d" % demo.pid]:
        fail("the demo's keyring session or temporary files were left behind")
    if os.path.exists(LOCK) or os.path.exists(RECORD):
        fail("the demo left its lock or its record")
    if not os.path.exists(os.path.join(CONFIG, "keyring", "keyrings")):
        fail("the demo kept its key nowhere of its own")
    # The update check found this very build in the signed index: nothing newer.
    index_file = os.path.join(CONFIG, APP_ID, "release-index.json")
    if not os.path.exists(index_file):
        fail("the update check did not verify the demo's release index")
    # Each demo signs an index of its own; the client keeps the newest, so a
    # later demo's must have replaced an earlier one's.
    with open(index_file, "rb") as f:
        index = f.read()
    if KEPT_INDEX and index in KEPT_INDEX:
        fail("demo %d's release index was refused: the client kept an earlier demo's" % run)
    KEPT_INDEX.append(index)
    updates = os.path.join(CONFIG, APP_ID, "updates")
    if os.path.isdir(updates) and os.listdir(updates):
        fail("an update was offered or fetched: %r" % os.listdir(updates))


def system_bus_listens():
    import socket
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect("/run/dbus/system_bus_socket")
        return True
    except OSError:
        return False
    finally:
        s.close()


def repair_keeps_connection(screen, run, namespace):
    """修复 while connected where no administrator prompt can be shown: the
    repair cannot go ahead, so the connection must stay up (it used to be
    taken down first, and the repair then failed anyway)."""
    if system_bus_listens():
        # There the prompt can be shown and the repair goes ahead, as it should.
        print("a system bus listens here: 修复 could show its prompt, so the refused repair is not driven", flush=True)
        return
    screen.click(SETTINGS)
    time.sleep(1)
    screen.click(REPAIR)
    time.sleep(3)
    screen.shot("%d-repair-refused" % run)
    if not every_flow_through_node(namespace):
        fail("修复 that could not go ahead took the connection down: " + str(flows(namespace)))
    screen.click(BACK)
    time.sleep(1)


def send_report(screen, run):
    """Settings, 上报问题, a note, 发送: the collector keeps it and the window
    shows its code in place of the form."""
    reports = os.path.join(CONFIG, "reports")
    before = set(os.listdir(reports)) if os.path.isdir(reports) else set()
    screen.click(SETTINGS)
    time.sleep(1)
    screen.click(REPORT_ROW)
    time.sleep(1)
    screen.click(REPORT_NOTE_FIELD)
    screen.type(REPORT_NOTE)
    if not purple(screen.pixel(REPORT_SEND)):
        screen.shot("%d-report-form" % run)
        fail("no 发送 button where the report form has it")
    screen.click(REPORT_SEND)

    def kept():
        now = set(os.listdir(reports)) if os.path.isdir(reports) else set()
        return sorted(now - before)

    new = wait_for("the report at the collector", kept, 90)
    if len(new) != 1 or not re.fullmatch(r"[A-Z0-9]{6}\.json", new[0]):
        fail("the collector kept %r" % new)
    with open(os.path.join(reports, new[0])) as f:
        body = json.load(f)
    if body.get("note") != REPORT_NOTE or body.get("email") != EMAIL:
        fail("the kept report is not the one sent: %r" % {k: body.get(k) for k in ("note", "email")})
    # The self-check's reference host and resolver answer inside the demo: its
    # first check passes, and no comparison with the resolver failed.
    checks = body.get("checks") or []
    baseline = [c for c in checks if c.get("kind") == "baseline"]
    if len(baseline) != 1 or checks.index(baseline[0]) != 1 or baseline[0].get("ok") is not True or \
            baseline[0].get("doh") != "127.0.0.1":
        fail("the report's reference check did not pass: %r" % baseline)
    failed = [c for c in checks if str(c.get("doh", "")).startswith("error")]
    if failed:
        fail("the report's resolver comparisons failed: %r" % failed)
    # The code replaces the form (and its purple 发送).
    wait_for("the report's code in the window", lambda: not purple(screen.pixel(REPORT_SEND)), 30)
    time.sleep(1)
    screen.shot("%d-report-code-%s" % (run, new[0][:6]))
    print("report code:", new[0][:6], flush=True)

if __name__ == "__main__":
    # A timeout's SIGTERM still ends what the test started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    try:
        main()
    finally:
        stop_all()
        shutil.rmtree(os.path.join(WORK, "home"), ignore_errors=True)
        print("screenshots in", SHOTS, flush=True)
