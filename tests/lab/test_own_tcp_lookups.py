"""lumacord's own reverse lookups asked again over TCP, end to end in tmux at 200x50 inside the lab.
Both name servers truncate every UDP answer, so `host` asks again over TCP: one answers there
REFUSED, the other three seconds late (each `host -W 1` gives up first, and its sockets stay in
FIN-WAIT-2 after it has ended, with no process). The lookups of 40 + 10 new neighbours count
nowhere: no DNS packet or error on the Stats tab, no alert, no Timeline event, also for their
sockets. Another process's lookups over TCP to the same servers count, one error each, and its
connection to the slow server is a Timeline event.

No other process hides its DNS behind one of lumacord's lookups: ten processes that ask the same
name over TCP while the lookup's connection is under way each have their REFUSED answer counted,
and one that rides the lookup (its connection opened as it sees lumacord's, the same name asked
first) has its hundred long random names counted and raises the DNS Tunnel alert."""

import ipaddress
import os
import re
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "e2e")]

import lab  # noqa: E402
from tmux_harness import FOOTER, InLab, TmuxSession, wait_until  # noqa: E402

BIN = os.environ["LUMACORD_BIN"]
WIDTH, HEIGHT = 200, 50
DNS_TILE = 3
TILE_VALUE_ROW, TILE_SUB_ROW = 6, 7
SLOW, REFUSING = "10.77.0.53", "10.77.0.54"
# A name server that keeps each TCP answer half a second (lumacord's try is under way meanwhile),
# then REFUSED; and a slow one for the rider.
REFUSING_LATE, RIDDEN = "10.77.0.55", "10.77.0.56"
SLOW_NEIGHBOURS = [f"10.77.2.{i}" for i in range(1, 11)]
REFUSED_NEIGHBOURS = [f"10.77.3.{i}" for i in range(1, 41)]
FILTERS = ["all", "crit", "warn", "conn", "dns", "rtt", "iface"]
# A wait that only catches a hang: the slow phase asks for about two seconds per neighbour.
HANG = int(os.environ.get("HANG", 300))


# Run as `python3 -c OTHER_CLIENTS server processes extra`: prints "ready", reads a name from stdin,
# then forks `processes` processes, each asking that name (PTR) over a TCP connection of its own;
# with `extra` > 0 each goes on, on the same connection, with that many TXT queries of random
# 60-letter names under ride.lab, 10 ms apart. Waits for each REFUSED or late answer to its first
# question (at most 10 s), prints "done".
OTHER_CLIENTS = r"""
import os, random, socket, string, struct, sys, time
server, processes, extra = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

def query(qid, name, qtype):
    wire = b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\0"
    message = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + wire + struct.pack(">HH", qtype, 1)
    return struct.pack(">H", len(message)) + message

print("ready", flush=True)
name = sys.stdin.readline().strip()
children = []
for n in range(processes):
    pid = os.fork()
    if pid:
        children.append(pid)
        continue
    s = socket.create_connection((server, 53), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(query(0x4000 + n, name, 12))
    rnd = random.Random(n)
    for i in range(extra):
        label = "".join(rnd.choice(string.ascii_lowercase) for _ in range(60))
        s.sendall(query(0x5000 + i, label + ".ride.lab", 16))
        time.sleep(0.01)  # paced: each query a segment of its own
    try:
        s.recv(2)
    except OSError:
        pass
    os._exit(0)
for pid in children:
    os.waitpid(pid, 0)
print("done", flush=True)
"""


def tile(lines, row, index):
    return lines[row][index * 40 + 2:index * 40 + 39].strip()


def ptr_name(address):
    return ipaddress.ip_address(address).reverse_pointer


def start_on_stats(test):
    """lumacord on the Stats tab in the test's lab, at the default refresh: the connection passes
    come two seconds apart, so a lookup's first connection, given up after a second, is never seen
    held by its `host` in one."""
    xdg = test.env["XDG_CONFIG_HOME"]
    os.makedirs(os.path.join(xdg, "lumacord"))
    with open(os.path.join(xdg, "lumacord", "config.toml"), "w") as f:
        f.write('default_tab = "stats"\n')
    s = TmuxSession([BIN], width=WIDTH, height=HEIGHT, netns=test.lab.host_ns, env=test.env)
    test.addCleanup(s.close)
    s.start()
    return s


class Queries:
    """The "udp NAME" / "tcp NAME" lines a responder started with --print-queries prints."""

    def __init__(self, proc):
        self.lines, self._lock = [], threading.Lock()
        threading.Thread(target=self._read, args=(proc.stdout,), daemon=True).start()

    def _read(self, out):
        for line in out:
            with self._lock:
                self.lines.append(line.strip())

    def asked_over_tcp(self, names):
        with self._lock:
            return set(names) <= {line[4:] for line in self.lines if line.startswith("tcp ")}

    def wait_asked_over_tcp(self, name, timeout):
        """Returns as soon as `name` has been asked over TCP: polled every millisecond, so what the
        test does next happens while that connection is under way."""
        deadline = time.monotonic() + timeout
        while not self.asked_over_tcp([name]):
            if time.monotonic() >= deadline:
                with self._lock:
                    raise AssertionError(f"{name} not asked over TCP within {timeout} s; asked: {self.lines}")
            time.sleep(0.001)


class OwnTcpLookups(InLab, unittest.TestCase):
    def new_neighbours(self, addresses):
        """Each address, new on the peer, pings the host once: lumacord looks each one up."""
        self.lab.peer("sh", "-c", "".join(
            f"ip addr add {a}/32 dev {lab.IFACE}; ping -c 1 -W 1 -I {a} {lab.HOST_IP} >/dev/null; " for a in addresses),
            check=True)

    def first_neighbour(self, address, queries):
        """The first packets after the capture has started can go unseen (measured: the pings of the
        first 50 ms): a first neighbour pings once a second until lumacord has looked it up."""
        self.lab.peer("ip", "addr", "add", f"{address}/32", "dev", lab.IFACE, check=True)
        deadline = time.monotonic() + HANG
        while not queries.asked_over_tcp([ptr_name(address)]):
            self.assertLess(time.monotonic(), deadline, "lumacord never looked its first neighbour up")
            self.lab.peer("ping", "-c", "1", "-W", "1", "-I", address, lab.HOST_IP)
            time.sleep(1)

    def test_own_lookups_over_tcp_count_nowhere(self):
        slow = Queries(self.lab.extra_dns_server(SLOW, "--truncate-udp", "--tcp-delay", "3", "--print-queries"))
        refusing = Queries(self.lab.extra_dns_server(REFUSING, "--truncate-udp", "--tcp-refuse", "--print-queries"))
        # The refusing server first: the addresses lumacord meets at its start are looked up at
        # once, not two seconds each (and again while they wait) in front of the neighbours.
        self.lab.use_dns_server(REFUSING)
        s = start_on_stats(self)
        s.wait_for_lines("capture running", accept=lambda lines: tile(lines, TILE_VALUE_ROW, 0) != "0")

        self.first_neighbour(REFUSED_NEIGHBOURS[0], refusing)
        self.new_neighbours(REFUSED_NEIGHBOURS[1:])
        wait_until(lambda: refusing.asked_over_tcp(map(ptr_name, REFUSED_NEIGHBOURS)), HANG,
                   "lumacord's lookups asked the refusing server over TCP")
        self.lab.use_dns_server(SLOW)
        self.new_neighbours(SLOW_NEIGHBOURS)
        wait_until(lambda: slow.asked_over_tcp(map(ptr_name, SLOW_NEIGHBOURS)), HANG,
                   "lumacord's lookups asked the slow server over TCP")
        s.wait_clock_moves(2)  # the last answers are captured, handed over and drawn
        lines = s.capture_settled().split("\n")
        self.assertEqual((tile(lines, TILE_VALUE_ROW, DNS_TILE), tile(lines, TILE_SUB_ROW, DNS_TILE)), ("0", "0 errors"))

        # Another process's lookups over TCP, one to each server: an error each, in that order.
        self.lab.host("host", "-T", "-W", "10", "10.77.9.8", SLOW)
        s.wait_for_lines("the other process's late NXDOMAIN counted", timeout=HANG,
                         accept=lambda l: tile(l, TILE_SUB_ROW, DNS_TILE) == "1 errors")
        self.lab.host("host", "-T", "-W", "10", "10.77.9.9", REFUSING)
        lines = s.wait_for_lines("the other process's REFUSED counted", timeout=HANG,
                                 accept=lambda l: tile(l, TILE_SUB_ROW, DNS_TILE) == "2 errors" and l)
        self.assertNotEqual(tile(lines, TILE_VALUE_ROW, DNS_TILE), "0")

        # The Timeline: no alert, its two DNS errors, its connection to the slow server and no
        # connection of lumacord's lookups, with or without a process.
        s.send_keys("7")
        text = s.wait_for(" EVENTS ", " dns 2 ", FOOTER)
        self.assertRegex(text, r" crit 0 ")
        self.assertNotIn("DNS Tunnel", text)
        for _ in range(FILTERS.index("conn")):
            s.send_keys("f")
        text = s.wait_for(re.compile(r"CONN +host → 10\.77\.0\.53 "), FOOTER)
        rows = re.findall(r"CONN +(\S+) → (10\.77\.0\.5[34]) ", text)
        self.assertEqual(rows.count(("host", SLOW)), 1, text)
        self.assertLessEqual(rows.count(("host", REFUSING)), 1, text)  # its socket may come and go between passes
        self.assertEqual([r for r in rows if r[0] != "host"], [], text)

        s.send_keys("q")
        self.assertEqual(s.wait_exit(10), 0)



class OwnTcpRiders(InLab, unittest.TestCase):
    """In a lab of its own: the slow server's answers to this lumacord's lookups come after it has
    quit, and would be another instance's unknown connections."""

    def others_ask_with_lumacord(self, neighbour, queries, server, processes, extra):
        """A new neighbour pings the host once, and lumacord looks it up; as soon as its lookup has
        asked `server` over TCP, OTHER_CLIENTS asks the same name there."""
        clients = self.lab.popen_host(sys.executable, "-c", OTHER_CLIENTS, server, str(processes), str(extra),
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(clients.kill)
        self.assertEqual(clients.stdout.readline().strip(), "ready")
        self.lab.peer("ip", "addr", "add", f"{neighbour}/32", "dev", lab.IFACE, check=True)
        self.lab.peer("ping", "-c", "1", "-W", "1", "-I", neighbour, lab.HOST_IP)
        queries.wait_asked_over_tcp(ptr_name(neighbour), HANG)
        clients.stdin.write(ptr_name(neighbour) + "\n")
        clients.stdin.flush()
        self.assertEqual(clients.stdout.readline().strip(), "done")

    def test_no_process_hides_its_dns_behind_an_own_lookup(self):
        refusing = Queries(self.lab.extra_dns_server(REFUSING_LATE, "--truncate-udp", "--tcp-refuse", "--tcp-delay",
                                                     "0.5", "--print-queries"))
        ridden = Queries(self.lab.extra_dns_server(RIDDEN, "--truncate-udp", "--tcp-delay", "3", "--print-queries"))
        self.lab.use_dns_server(REFUSING_LATE)
        s = start_on_stats(self)
        s.wait_capture_open()

        # Ten processes ask the name of a new neighbour as soon as lumacord's lookup of it has
        # asked the server over TCP: every REFUSED answer they get is counted, lumacord's none.
        self.others_ask_with_lumacord("10.77.4.1", refusing, REFUSING_LATE, 10, 0)
        s.wait_for_lines("the ten REFUSED answers counted", timeout=HANG,
                         accept=lambda l: tile(l, TILE_SUB_ROW, DNS_TILE) == "10 errors")
        s.wait_clock_moves(2)
        lines = s.capture_settled().split("\n")
        self.assertEqual(tile(lines, TILE_SUB_ROW, DNS_TILE), "10 errors", "lumacord's own REFUSED answer counted")
        before = int(tile(lines, TILE_VALUE_ROW, DNS_TILE).replace(",", ""))

        # One rides lumacord's next lookup: its connection opens as lumacord's is under way, asks
        # the same name first, then a hundred random names. They are counted, and alert.
        self.lab.use_dns_server(RIDDEN)
        self.others_ask_with_lumacord("10.77.4.2", ridden, RIDDEN, 1, 100)
        s.wait_for_lines("the rider's queries counted", timeout=HANG,
                         accept=lambda l: int(tile(l, TILE_VALUE_ROW, DNS_TILE).replace(",", "") or 0) >= before + 101)
        s.send_keys("7")
        text = s.wait_for(" EVENTS ", "DNS tunnel suspect: ride.lab", FOOTER, timeout=HANG)
        self.assertNotRegex(text, r" crit 0 ")

        s.send_keys("q")
        self.assertEqual(s.wait_exit(10), 0)

if __name__ == "__main__":
    unittest.main(verbosity=2)
