"""The test lab: three network namespaces joined by veth pairs.

    host ns  lab0 10.77.0.2/24 fd77::2/64, default routes via the gateway; lumacord runs here
    peer ns  lab0 10.77.0.1/24 fd77::1/64 (gateway, forwarding, DNS on port 53), far0 10.77.1.1/30
    far ns   far0 10.77.1.2/30, 1.1.1.1/32 on lo, default route via 10.77.1.1

    with Lab() as lab:
        lab.host("ping", "-c", "1", lab.gateway)

Veth pairs are created directly inside the namespaces, so nothing ever appears in
the machine's own namespace. Names are "lc" + a random id + "-host"/"-peer"/"-far";
an owner file in /run/lumacord-lab reserves the id and records the owning process,
so a later lab can remove labs whose owner died without cleaning up. A lab is torn
down when its `with` block ends, at interpreter exit, and on SIGTERM, SIGINT and
SIGHUP. Needs root.
"""

import atexit
import os
import re
import secrets
import selectors
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STATE_DIR = "/run/lumacord-lab"
NETNS_RUN_DIR = "/run/netns"
NETNS_ETC_DIR = "/etc/netns"
ROLES = ("host", "peer", "far")

IFACE = "lab0"
FAR_IFACE = "far0"
HOST_IP, HOST_IP6 = "10.77.0.2", "fd77::2"
GATEWAY, GATEWAY6 = "10.77.0.1", "fd77::1"
PEER_FAR_IP, FAR_LINK_IP = "10.77.1.1", "10.77.1.2"
FAR_IP = "1.1.1.1"

COMMAND_TIMEOUT = 30
# A helper says "ready" within a second even on a busy machine; this only catches one that never does.
START_TIMEOUT = 30

# Run as `python3 -c PACED_UDP_SENDER dst port rate seconds every size`: numbered datagrams of
# `size` bytes at a fixed rate, a new socket (a new source port, so a new conversation) every
# `every` seconds; prints how many were sent and in how many seconds.
PACED_UDP_SENDER = r"""
import socket, struct, sys, time
dst, port, rate, seconds, every, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6])
total, pad, sent = int(rate * seconds), bytes(max(0, size - 8)), 0
start = time.monotonic()
s, opened = None, -1
while sent < total:
    now = time.monotonic() - start
    if int(now / every) != opened:
        if s: s.close()
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
        opened = int(now / every)
    due = min(total, int(now * rate) + 1)
    while sent < due:
        try:
            s.sendto(struct.pack('!Q', sent) + pad, (dst, port))
        except OSError:
            pass
        sent += 1
    time.sleep(0.0002)
print(sent, time.monotonic() - start)
"""

# Run as `python3 -c UDP_SINK address port`: a bound port, so datagrams to it get no
# port-unreachable answers.
UDP_SINK = (
    "import socket, sys, time\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
    "s.bind((sys.argv[1], int(sys.argv[2])))\n"
    "time.sleep(86400)\n"
)

# Run as `python3 -c HOLDING_CLIENT address port`: connects as soon as something listens there,
# then holds the connection open.
HOLDING_CLIENT = (
    "import socket, sys, time\n"
    "for _ in range(200):\n"
    "    try:\n"
    "        c = socket.create_connection((sys.argv[1], int(sys.argv[2]))); break\n"
    "    except OSError: time.sleep(0.05)\n"
    "time.sleep(600)\n"
)


def named(name, body):
    """Python source that renames its process (the name ss shows) and then runs `body`."""
    return f"open('/proc/self/comm','w').write({name!r})\n" + body


# Marker frames tell a test when a capture has seen everything sent before them: an interface hands
# frames to each capture in the order they pass, so a capture that shows a marker holds all that went
# before it. They are of the IEEE's local experimental EtherType, between addresses no one holds: no
# host answers them, lumacord keeps no record of an EtherType it does not know, and no comparison
# looks at them. The marker's number is in its source address, which tshark and tcpdump print.
# (tests/lab/lab_support.hpp sends the same frames for the C++ tests.)
MARKER_ETHERTYPE = 0x88B5
MARKER_SOURCE_PREFIX = "02:6c:63:"

# Run in the host namespace as `python3 -c MARKER_SENDER interface`: sends marker N out of the
# interface for each line N on its standard input.
MARKER_SENDER = r"""
import socket, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((sys.argv[1], 0))
print("ready", flush=True)
for line in sys.stdin:
    s.send(bytes.fromhex("026c64000000026c63") + int(line).to_bytes(3, "big") + b"\x88\xb5" + bytes(46))
"""


class LabError(RuntimeError):
    """The lab could not be built, or a lab command failed."""


class CaptureError(AssertionError):
    """A reference capture did not start, did not catch up, or ended badly."""


def _ns_names(lab_id):
    return {role: f"{lab_id}-{role}" for role in ROLES}


def _parse_lab_ns(name):
    """Returns the lab id of a namespace name made by this module, or None."""
    lab_id, sep, role = name.rpartition("-")
    if not sep or role not in ROLES or len(lab_id) != 6 or not lab_id.startswith("lc"):
        return None
    return lab_id if all(c in "0123456789abcdef" for c in lab_id[2:]) else None


def _start_time(pid):
    """The start time of a process in clock ticks (tells a live owner from a reused pid)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
        return int(stat[stat.rindex(b")") + 2:].split()[19])
    except (OSError, ValueError, IndexError):
        return None


def _owner_alive(text):
    try:
        pid_text, start_text = text.split()
        pid, start = int(pid_text), int(start_text)
    except ValueError:
        return False
    return _start_time(pid) == start


def process_finished(pid):
    """True once the process is gone or a zombie (without reaping it: its waiter may be elsewhere)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
        return stat[stat.rindex(b")") + 2:stat.rindex(b")") + 3] in (b"Z", b"X")
    except (OSError, ValueError):
        return True


def _quiet(argv):
    """Runs a teardown command; failures are expected (the thing may already be gone)."""
    try:
        return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=COMMAND_TIMEOUT)
    except (OSError, subprocess.SubprocessError):
        return None


def _ns_pids(ns):
    r = _quiet(["ip", "netns", "pids", ns])
    if r is None or r.returncode != 0:
        return []
    return [int(p) for p in r.stdout.split() if p.isdigit()]


def _remove_namespaces(names, grace=1.0):
    """Kills every process inside the namespaces, then deletes them and their /etc/netns dirs."""
    # A namespace lives on, veths included, while any process is still inside it.
    deadline = time.monotonic() + grace
    sig = signal.SIGTERM
    while True:
        pids = [pid for ns in names for pid in _ns_pids(ns)]
        if not pids:
            break
        if time.monotonic() >= deadline:
            sig = signal.SIGKILL
        for pid in pids:
            try:
                os.kill(pid, sig)
            except OSError:
                pass
        if time.monotonic() > deadline + 5:
            print(f"lab: processes {pids} would not leave {names}", file=sys.stderr)
            break
        time.sleep(0.05)
    for ns in names:
        if os.path.exists(os.path.join(NETNS_RUN_DIR, ns)):
            _quiet(["ip", "netns", "delete", ns])
        shutil.rmtree(os.path.join(NETNS_ETC_DIR, ns), ignore_errors=True)


def cleanup_stale():
    """Removes labs whose owning process has died (killed before it could tear down)."""
    live_ids = set()
    try:
        owner_files = os.listdir(STATE_DIR)
    except FileNotFoundError:
        owner_files = []
    for lab_id in owner_files:
        path = os.path.join(STATE_DIR, lab_id)
        try:
            with open(path) as f:
                owner = f.read()
        except OSError:
            continue
        if _owner_alive(owner):
            live_ids.add(lab_id)
            continue
        _remove_namespaces(list(_ns_names(lab_id).values()), grace=0)
        try:
            os.unlink(path)
        except OSError:
            pass
    # A namespace without an owner file is stale too: the file is written before the
    # first namespace is made and removed only after the last one is deleted.
    leftovers = set()
    for directory in (NETNS_RUN_DIR, NETNS_ETC_DIR):
        try:
            entries = os.listdir(directory)
        except FileNotFoundError:
            continue
        for name in entries:
            lab_id = _parse_lab_ns(name)
            if lab_id and lab_id not in live_ids and not os.path.exists(os.path.join(STATE_DIR, lab_id)):
                leftovers.add(name)
    if leftovers:
        _remove_namespaces(sorted(leftovers), grace=0)


# Everything of this process that is not torn down yet (labs, and the tmux sessions of the
# end-to-end tests), for the exit and signal paths; closed newest first, so a session ends
# before the lab it runs in.
_live = {}
_live_lock = threading.RLock()
_hooks_installed = False
_previous_handlers = {}


def close_at_exit(thing):
    """Has `thing.close()` called at interpreter exit and on SIGTERM, SIGINT and SIGHUP."""
    _install_hooks()
    with _live_lock:
        _live[thing] = None


def forget_at_exit(thing):
    with _live_lock:
        _live.pop(thing, None)


def _teardown_all():
    with _live_lock:
        things = list(_live)
    for thing in reversed(things):
        thing.close()


def _on_signal(signum, frame):
    _teardown_all()
    previous = _previous_handlers.get(signum)
    if callable(previous):
        previous(signum, frame)
        return
    # Die of the same signal, as the process would have without us.
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


def _install_hooks():
    global _hooks_installed
    if _hooks_installed:
        return
    _hooks_installed = True
    atexit.register(_teardown_all)
    if threading.current_thread() is not threading.main_thread():
        return  # signal handlers can only be set from the main thread; atexit still covers exit
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        previous = signal.getsignal(signum)
        if previous == signal.SIG_IGN:
            continue  # e.g. SIGHUP under nohup: the owner wants to survive it, and so does the lab
        _previous_handlers[signum] = previous
        signal.signal(signum, _on_signal)


def named(name, body):
    """Python source that renames its process (the name ss and ps show) and then runs `body`."""
    return f"open('/proc/self/comm','w').write({name!r})\n" + body


class Run:
    """One run of a recorded command: its pid, arguments, standard output and exit status (None
    while it runs, or when it was killed before it ended)."""

    def __init__(self, pid, args):
        self.pid, self.args, self.output, self.status = pid, args, "", None

    def __repr__(self):
        return f"Run({self.pid}, {self.args!r}, status {self.status})"


class RecordedCommands:
    """Stand-ins for real commands that note every run (tests/lab/recorded): put `path(...)` first
    on the PATH of the program under test and read back what each run printed.

        ping = RecordedCommands(directory, "ping")
        env = {"PATH": ping.path(os.environ["PATH"])}
        ... ping.runs("ping")[-1].output ...
    """

    def __init__(self, directory, *names):
        self.directory = os.path.abspath(directory)
        os.makedirs(self.directory, exist_ok=True)
        for name in names:
            os.symlink(os.path.join(HERE, "recorded"), os.path.join(self.directory, name))

    def path(self, rest):
        return self.directory + ":" + rest

    def runs(self, name):
        """Every run of `name` so far, in the order they started."""
        try:
            with open(os.path.join(self.directory, name + ".log"), errors="replace") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        runs, by_pid, output = [], {}, []
        for line in lines:
            kind, _, rest = line.partition(" ")
            if kind == "start":
                pid, _, args = rest.partition(" ")
                by_pid[pid] = Run(int(pid), args)
                runs.append(by_pid[pid])
            elif kind == "|":
                output.append(rest)
            elif kind == "end":
                pid, status = rest.split()
                by_pid[pid].output = "\n".join(output)
                by_pid[pid].status = int(status)
            if kind != "|":
                output = []
        return runs

    def ping_rtts(self, address):
        """The average round trips in ms that the runs of ping to `address` printed, of the runs
        that lost no reply, in the order they started."""
        rtts = []
        for run in self.runs("ping"):
            avg = re.search(r"min/avg/max/mdev = [\d.]+/([\d.]+)/", run.output)
            if run.args.endswith(" " + address) and avg and " 0% packet loss" in run.output:
                rtts.append(float(avg.group(1)))
        return rtts

    def hold(self, name):
        """Runs of `name` from now on wait, once noted, until release(name)."""
        open(os.path.join(self.directory, name + ".hold"), "w").close()

    def release(self, name):
        try:
            os.unlink(os.path.join(self.directory, name + ".hold"))
        except FileNotFoundError:
            pass


def _argv(args):
    if len(args) == 1 and isinstance(args[0], (list, tuple)):
        args = args[0]
    return [os.fspath(a) if not isinstance(a, str) else a for a in args]


class Lab:
    iface = IFACE
    host_ip, host_ip6 = HOST_IP, HOST_IP6
    gateway, gateway6 = GATEWAY, GATEWAY6
    dns = GATEWAY
    far_ip = FAR_IP

    def __init__(self):
        self.id = None
        self.host_ns = self.peer_ns = self.far_ns = None
        self._owner_pid = os.getpid()
        self._owner_file = None
        self._procs = []
        self._inflight = None
        self._dns = None
        self._echo = None
        self._markers = None
        self._delay_ms = 0
        self._drop_icmp = False
        self._closed = False

    # ---- building ------------------------------------------------------------------------

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def start(self):
        if self.id is not None:
            return self
        if os.geteuid() != 0:
            raise LabError("the lab needs root (network namespaces)")
        for tool in ("ip", "sysctl"):
            if shutil.which(tool) is None:
                raise LabError(f"the lab needs '{tool}' on PATH")
        cleanup_stale()
        try:
            self._reserve_id()
            self._build()
        except BaseException:
            self.close()
            raise
        return self

    def _reserve_id(self):
        os.makedirs(STATE_DIR, mode=0o755, exist_ok=True)
        owner = f"{os.getpid()} {_start_time(os.getpid())}\n"
        for _ in range(100):
            lab_id = "lc" + secrets.token_hex(2)
            path = os.path.join(STATE_DIR, lab_id)
            names = _ns_names(lab_id)
            if any(os.path.exists(os.path.join(NETNS_RUN_DIR, n)) for n in names.values()):
                continue
            try:
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
            except FileExistsError:
                continue
            with os.fdopen(fd, "w") as f:
                f.write(owner)
            self.id, self._owner_file = lab_id, path
            self.host_ns, self.peer_ns, self.far_ns = names["host"], names["peer"], names["far"]
            close_at_exit(self)
            return
        raise LabError("no free lab id")

    def _run(self, argv, input=None):
        """Runs a setup command; the signal path waits for it before tearing down."""
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE if input else subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self._inflight = proc
        try:
            out, err = proc.communicate(input, timeout=COMMAND_TIMEOUT)
        except BaseException:
            proc.kill()
            raise
        finally:
            self._inflight = None
        if proc.returncode != 0:
            raise LabError(f"{' '.join(argv)} failed ({proc.returncode}): {err.strip()}")
        return out

    def _batch(self, ns, lines):
        self._run(["ip", "-n", ns, "-batch", "-"], input="\n".join(lines) + "\n")

    def _sysctl(self, ns, *settings):
        self._run(["ip", "netns", "exec", ns, "sysctl", "-q", "-w", *settings])

    def _build(self):
        h, p, f = self.host_ns, self.peer_ns, self.far_ns
        for ns in (h, p, f):
            # /etc/netns/<ns>/resolv.conf is bind-mounted over /etc/resolv.conf by
            # `ip netns exec`, so nothing in the lab ever asks the machine's resolver.
            etc = os.path.join(NETNS_ETC_DIR, ns)
            os.makedirs(etc, exist_ok=True)
            with open(os.path.join(etc, "resolv.conf"), "w") as out:
                out.write(f"nameserver {GATEWAY}\n")
            self._run(["ip", "netns", "add", ns])
        # No duplicate address detection: addresses are usable at once, not seconds later.
        no_dad = ["net.ipv6.conf.all.accept_dad=0", "net.ipv6.conf.default.accept_dad=0"]
        self._sysctl(h, *no_dad)
        self._sysctl(p, *no_dad, "net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1")
        self._sysctl(f, *no_dad)
        self._run(["ip", "link", "add", IFACE, "netns", h, "type", "veth", "peer", "name", IFACE, "netns", p])
        self._run(["ip", "link", "add", FAR_IFACE, "netns", p, "type", "veth", "peer", "name", FAR_IFACE,
                   "netns", f])
        self._batch(h, [
            "link set lo up",
            f"link set {IFACE} up",
            f"addr add {HOST_IP}/24 dev {IFACE}",
            f"addr add {HOST_IP6}/64 dev {IFACE} nodad",
            f"route add default via {GATEWAY}",
            f"route add ::/0 via {GATEWAY6}",
        ])
        self._batch(p, [
            "link set lo up",
            f"link set {IFACE} up",
            f"link set {FAR_IFACE} up",
            f"addr add {GATEWAY}/24 dev {IFACE}",
            f"addr add {GATEWAY6}/64 dev {IFACE} nodad",
            f"addr add {PEER_FAR_IP}/30 dev {FAR_IFACE}",
            f"route add {FAR_IP}/32 via {FAR_LINK_IP}",
        ])
        self._batch(f, [
            "link set lo up",
            f"addr add {FAR_IP}/32 dev lo",
            f"addr add {FAR_LINK_IP}/30 dev {FAR_IFACE}",
            f"link set {FAR_IFACE} up",
            f"route add default via {PEER_FAR_IP}",
        ])
        self._dns = self._start_helper(p, "dns_responder.py", "--watch-stdin", GATEWAY, GATEWAY6)

    def _start_helper(self, ns, script, *args):
        """Starts one of the lab's own servers and waits for its "ready" line."""
        proc = self._popen(ns, [sys.executable, os.path.join(HERE, script), *args],
                           {"stdin": subprocess.PIPE, "stdout": subprocess.PIPE, "text": True})
        sel = selectors.DefaultSelector()
        sel.register(proc.stdout, selectors.EVENT_READ)
        ready = sel.select(START_TIMEOUT)
        sel.close()
        line = proc.stdout.readline() if ready else ""
        if line.strip() != "ready":
            raise LabError(f"{script} did not start in {ns} (exit status {proc.poll()})")
        return proc

    # ---- running things inside ----------------------------------------------------------------

    def env(self):
        return {
            "LUMACORD_LAB_HOST_NS": self.host_ns,
            "LUMACORD_LAB_PEER_NS": self.peer_ns,
            "LUMACORD_LAB_FAR_NS": self.far_ns,
            "LUMACORD_LAB_IFACE": IFACE,
            "LUMACORD_LAB_HOST_IP": HOST_IP,
            "LUMACORD_LAB_HOST_IP6": HOST_IP6,
            "LUMACORD_LAB_GATEWAY": GATEWAY,
            "LUMACORD_LAB_GATEWAY6": GATEWAY6,
            "LUMACORD_LAB_DNS": GATEWAY,
        }

    def netns_argv(self, ns, *argv):
        """The argv that runs `argv` inside namespace `ns` (a name, or "host"/"peer"/"far")."""
        ns = _ns_names(self.id).get(ns, ns)
        return ["ip", "netns", "exec", ns, *_argv(argv)]

    def _exec(self, ns, argv, kw):
        opts = dict(kw)
        if not {"stdout", "stderr", "capture_output"} & opts.keys():
            opts["capture_output"] = True
        if not {"text", "universal_newlines", "encoding", "errors"} & opts.keys():
            opts["text"] = True
        opts.setdefault("timeout", 60)
        opts.setdefault("env", {**os.environ, **self.env()})
        return subprocess.run(self.netns_argv(ns, *argv), **opts)

    def host(self, *argv, **kw):
        """subprocess.run inside the host namespace (output captured as text unless told otherwise)."""
        return self._exec(self.host_ns, argv, kw)

    def peer(self, *argv, **kw):
        return self._exec(self.peer_ns, argv, kw)

    def far(self, *argv, **kw):
        return self._exec(self.far_ns, argv, kw)

    def _popen(self, ns, argv, kw):
        opts = dict(kw)
        opts.setdefault("start_new_session", True)  # so teardown can end its whole process group
        opts.setdefault("env", {**os.environ, **self.env()})
        proc = subprocess.Popen(self.netns_argv(ns, *argv), **opts)
        self._procs.append(proc)
        return proc

    def popen_host(self, *argv, **kw):
        """A background process in the host namespace, ended at teardown."""
        return self._popen(self.host_ns, _argv(argv), kw)

    def popen_peer(self, *argv, **kw):
        return self._popen(self.peer_ns, _argv(argv), kw)

    def popen_far(self, *argv, **kw):
        return self._popen(self.far_ns, _argv(argv), kw)

    def udp_received(self, ns):
        """UDP datagrams delivered to sockets of namespace `ns` ("host", "peer" or "far") so far: the
        lab's DNS server's queries, in the peer."""
        snmp = self._exec(ns, ["cat", "/proc/net/snmp"], {"check": True}).stdout.splitlines()
        names, values = [line.split() for line in snmp if line.startswith("Udp:")][:2]
        return int(values[names.index("InDatagrams")])

    def reference_capture(self, tool, capture_filter, directory):
        """tshark or tcpdump capturing the host's lab interface, started (see ReferenceCapture)."""
        return ReferenceCapture(self, tool, capture_filter, directory).start()

    def extra_dns_server(self, address, *options):
        """Another DNS responder in the peer namespace, on `address` (added to the peer's lab
        interface), with dns_responder.py's `options`; returns its process, whose standard output
        goes on after "ready" with --print-queries."""
        self._batch(self.peer_ns, [f"addr add {address}/24 dev {IFACE}"])
        return self._start_helper(self.peer_ns, "dns_responder.py", "--watch-stdin", *options, address)

    def use_dns_server(self, address):
        """Points the host namespace's resolv.conf at `address`, for the commands started after."""
        with open(os.path.join(NETNS_ETC_DIR, self.host_ns, "resolv.conf"), "w") as out:
            out.write(f"nameserver {address}\n")

    def send_marker(self, number):
        """Sends marker frame `number` out of the host's lab interface."""
        if self._markers is None:
            self._markers = self._popen(self.host_ns, [sys.executable, "-c", MARKER_SENDER, IFACE],
                                        {"stdin": subprocess.PIPE, "stdout": subprocess.PIPE, "text": True})
            if self._markers.stdout.readline().strip() != "ready":
                raise LabError(f"the marker sender did not start (exit status {self._markers.poll()})")
        self._markers.stdin.write(f"{number}\n")
        self._markers.stdin.flush()

    def add_host_veths(self, count):
        """`count` more veth pairs, up, as on a container host: the "cv<i>" ends in the host
        namespace, each with an IPv4 address of its own (a /32, so no two routes clash), the
        "cp<i>" ends in the peer namespace."""
        self._run(["ip", "-batch", "-"], input="".join(
            f"link add cv{i} netns {self.host_ns} type veth peer name cp{i} netns {self.peer_ns}\n"
            for i in range(count)))
        self._batch(self.host_ns, [line for i in range(count) for line in
                                   (f"addr add 172.20.{i // 250}.{i % 250 + 1}/32 dev cv{i}", f"link set cv{i} up")])
        self._batch(self.peer_ns, [f"link set cp{i} up" for i in range(count)])

    # ---- shaping the gateway ------------------------------------------------------------------

    def netem_delay(self, ms):
        """The gateway answers pings (IPv4 and IPv6) `ms` milliseconds late."""
        self._delay_ms = max(0.0, float(ms))
        self._apply_echo()

    def netem_clear(self):
        self._delay_ms = 0
        self._apply_echo()

    def no_icmp_ratelimit(self):
        """The gateway and the far end send every ICMP error: the kernel's limit per destination
        (a burst of six, then one a second) would leave a traceroute soon after another silent."""
        self._sysctl(self.peer_ns, "net.ipv4.icmp_ratelimit=0")
        self._sysctl(self.far_ns, "net.ipv4.icmp_ratelimit=0")

    def peer_drop_icmp(self, on=True):
        """The gateway stops answering pings (IPv4 and IPv6); other ICMP is untouched."""
        self._drop_icmp = bool(on)
        self._apply_echo()

    def _apply_echo(self):
        userspace = self._drop_icmp or self._delay_ms > 0
        if userspace and self._echo is None:
            self._echo = self._start_helper(self.peer_ns, "slow_echo.py")

        def tell_responder():
            if self._echo is not None:
                command = "pause" if self._drop_icmp or not userspace else f"{self._delay_ms:g}"
                self._echo.stdin.write(command + "\n")
                self._echo.stdin.flush()

        def tell_kernel(ignore):
            self._sysctl(self.peer_ns, f"net.ipv4.icmp_echo_ignore_all={ignore}",
                         f"net.ipv6.icmp.echo_ignore_all={ignore}")

        # Ordered so that a ping in between goes unanswered rather than answered twice.
        if userspace:
            tell_kernel(1)
            tell_responder()
        else:
            tell_responder()
            tell_kernel(0)

    # ---- teardown -------------------------------------------------------------------------

    def close(self):
        """Tears the lab down; safe to call again, and from a signal handler."""
        if self._closed or os.getpid() != self._owner_pid or self.id is None:
            return
        inflight = self._inflight
        if inflight is not None:
            # A setup command interrupted by a signal may still create what we are about to delete.
            deadline = time.monotonic() + 5
            while not process_finished(inflight.pid) and time.monotonic() < deadline:
                time.sleep(0.01)
        for proc in self._procs:
            for pipe in (proc.stdin,):
                try:
                    if pipe:
                        pipe.close()
                except OSError:
                    pass
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except OSError:
                    pass
        _remove_namespaces([self.host_ns, self.peer_ns, self.far_ns])
        for proc in self._procs:
            # Started outside the namespaces' reach (a child that left them) still ends here.
            if proc.poll() is None:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except OSError:
                    pass
            deadline = time.monotonic() + 2
            while proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.01)
            for pipe in (proc.stdout, proc.stderr):
                try:
                    if pipe:
                        pipe.close()
                except OSError:
                    pass
        try:
            os.unlink(self._owner_file)
        except OSError:
            pass
        self._closed = True
        forget_at_exit(self)


class ReferenceCapture:
    """tshark or tcpdump capturing the host's lab interface into a file, as the reference a test
    compares with (tests/lab/lab_support.hpp has the same for the C++ tests).

        dump = lab.reference_capture("tcpdump", "udp dst port 53", directory)
        ... traffic ...
        dump.stop()
        text = "\n".join(dump.printed())

    Neither tool says truly when it captures: tshark prints "Capturing on" before its dumpcap has
    opened the interface (measured: the first 100 ms and more of frames missed on a busy machine),
    and either one stopped right after the traffic drops what it has not read yet (measured: 0,
    13 and 21 of 27 frames sent just before). So each prints a line per frame as it writes it (-l),
    and marker frames are sent until it shows one: in start(), so nothing of the test is sent
    before it captures, and in stop(), so its file is whole when it has ended."""

    _next_marker = 1

    def __init__(self, lab, tool, capture_filter, directory):
        if tool not in ("tshark", "tcpdump"):
            raise ValueError(tool)
        self.lab, self.tool = lab, tool
        self.file = os.path.join(directory, "tshark.pcapng" if tool == "tshark" else "tcpdump.pcap")
        self._printed = os.path.join(directory, f"{tool}.out")
        self._errors = os.path.join(directory, f"{tool}.err")
        marked = f"({capture_filter}) or ether proto {MARKER_ETHERTYPE:#x}" if capture_filter else ""
        if tool == "tshark":
            # -P prints each frame while -w writes it.
            self._argv = ["tshark", "-i", IFACE, "-n", "-l", "-P", "-w", self.file] + (["-f", marked] if marked else [])
        else:
            # As root, so it can write into the test's private directory.
            self._argv = ["tcpdump", "-i", IFACE, "-n", "-l", "-U", "--print", "-Z", "root", "-w", self.file]
            self._argv += [marked] if marked else []
        self._proc = None
        self._status = None

    @classmethod
    def _number(cls):
        number = cls._next_marker
        cls._next_marker = cls._next_marker % 0xFFFFFF + 1
        return number

    def start(self, timeout=60):
        """Starts the tool and returns once it captures (on a busy machine tshark alone takes seconds)."""
        with open(self._printed, "w") as out, open(self._errors, "w") as err:
            self._proc = self.lab.popen_host(*self._argv, stdout=out, stderr=err)
        if not self.caught_up(timeout):
            self._proc.kill()
            self._proc.wait(timeout=30)
            raise CaptureError(f"{self.tool} never showed a marker frame; its errors: {self._read(self._errors)}")
        return self

    def caught_up(self, timeout=30):
        """Sends markers until the tool has shown one sent by this call: every frame the interface
        passed before the call is in its file then. False when that does not come in time."""
        first = number = self._number()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self._proc.poll() is None:
            self.lab.send_marker(number)
            shown_by = time.monotonic() + 0.1
            while time.monotonic() < shown_by:
                if max(self._markers_shown(), default=0) >= first:
                    return True
                time.sleep(0.01)
            number = self._number()
        return False

    def stop(self):
        """Waits until the tool has captured all that was sent so far, stops it (interrupted, both
        finish their file) and checks that it ended well; only then is its file whole."""
        if self._status is not None:
            return
        caught = self.caught_up()
        self._proc.send_signal(signal.SIGINT)
        try:
            self._status = self._proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self._proc.kill()
            self._status = self._proc.wait(timeout=30)
        if not caught:
            raise CaptureError(f"{self.tool} did not show the last marker")
        if self._status != 0:
            raise CaptureError(f"{self.tool} ended with status {self._status}: {self._read(self._errors)}")

    def printed(self):
        """The lines the tool printed, once stopped, markers (and tcpdump's dump of them) left out."""
        if self._status != 0:
            raise CaptureError(f"{self.tool} has not stopped well")
        lines, in_marker = [], False
        for line in self._read(self._printed).splitlines():
            if MARKER_SOURCE_PREFIX in line:
                in_marker = True
            elif not (in_marker and line.lstrip().startswith("0x")):
                in_marker = False
                lines.append(line)
        return lines

    @staticmethod
    def _read(path):
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def _markers_shown(self):
        text = self._read(self._printed)
        at = text.find(MARKER_SOURCE_PREFIX)
        while at >= 0:
            digits = text[at + len(MARKER_SOURCE_PREFIX):at + len(MARKER_SOURCE_PREFIX) + 8]
            if len(digits) == 8:
                yield int(digits.replace(":", ""), 16)
            at = text.find(MARKER_SOURCE_PREFIX, at + 1)
