"""What lumacord itself sends is not the host's traffic, end to end in tmux at 200x50 inside the
lab: 25 new neighbours ping the host, lumacord looks up their PTR names (the lab DNS answers
NXDOMAIN), and neither Stats nor the Timeline counts those lookups; another process's failed
query counts one error, and so does each of its refused queries that reuse the ids (and half of
them the names) of lumacord's own lookups. On the Timeline a listener and an unconnected UDP
socket are no "established" connection while a client is, also one whose server answered and
closed at once (HTTP/1.0), and lumacord's own probes are not listed."""

import os
import re
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "lab")]

import lab  # noqa: E402
from lab import named  # noqa: E402
from tmux_harness import InLab, TmuxSession  # noqa: E402

BIN = os.environ["LUMACORD_BIN"]
WIDTH, HEIGHT = 200, 50
TILE_VALUE_ROW, TILE_SUB_ROW = 6, 7
SERVER_PORT = 9100
HTTP10_PORT = 9101
NEIGHBOURS = range(100, 125)
FILTERS = ["all", "crit", "warn", "conn", "dns", "rtt", "iface"]


def tile(lines, row, index):
    """The text of counter tile `index` (0 PACKETS ... 3 DNS) on `row`."""
    return lines[row][index * 40 + 2:index * 40 + 39].strip()


# Run as `python3 -c REFUSED_QUERIES server id:name ...`: one query of class CH (which the lab DNS
# refuses) per id and name, each waited for.
REFUSED_QUERIES = (
    "import socket, struct, sys\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(30)\n"
    "for item in sys.argv[2:]:\n"
    "    qid, name = item.split(':')\n"
    "    wire = b''.join(bytes([len(l)]) + l.encode() for l in name.split('.')) + b'\\0'\n"
    "    s.sendto(struct.pack('>6H', int(qid), 0x0100, 1, 0, 0, 0) + wire + struct.pack('>2H', 12, 3),\n"
    "             (sys.argv[1], 53))\n"
    "    assert s.recvfrom(4096)[0][3] & 0xF == 5\n"
)

# Run as `python3 -c NXDOMAIN_QUERY server`: one A query for a name the lab's DNS server does not
# know, answered NXDOMAIN. A process named apart from lumacord's own `host` lookups: should ss list
# its socket, the Timeline's "lc-query →" is not one of lumacord's.
NXDOMAIN_QUERY = named("lc-query", (
    "import socket, struct, sys\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(30)\n"
    "wire = b''.join(bytes([len(l)]) + l for l in b'no-such-name.lab'.split(b'.')) + b'\\0'\n"
    "s.sendto(struct.pack('>6H', 0x4e58, 0x0100, 1, 0, 0, 0) + wire + struct.pack('>2H', 1, 1), (sys.argv[1], 53))\n"
    "assert s.recvfrom(4096)[0][3] & 0xF == 3\n"))


class OwnTraffic(InLab, unittest.TestCase):
    def test_own_lookups_and_probes_are_left_out(self):
        xdg = self.env["XDG_CONFIG_HOME"]
        os.makedirs(os.path.join(xdg, "lumacord"))
        with open(os.path.join(xdg, "lumacord", "config.toml"), "w") as f:
            f.write('default_tab = "stats"\nrefresh_rate_ms = 200\n')
        self.lab.popen_peer(sys.executable, "-c", (
            "import socket\n"
            f"l=socket.socket();l.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);l.bind(('{lab.GATEWAY}',{SERVER_PORT}))\n"
            "l.listen()\n"
            "held=[]\n"
            "while True:\n"
            "    c,_=l.accept();held.append(c)\n"))
        # An HTTP/1.0 server: answers and closes at once, so its client is first listed in CLOSE-WAIT.
        self.lab.popen_peer(sys.executable, "-c", (
            "import socket\n"
            f"l=socket.socket();l.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);l.bind(('{lab.GATEWAY}',{HTTP10_PORT}))\n"
            "l.listen()\n"
            "while True:\n"
            "    c,_=l.accept();c.recv(4096);c.sendall(b'HTTP/1.0 200 OK\\r\\n\\r\\n'+b'x'*553);c.close()\n"))
        s = TmuxSession([BIN], width=WIDTH, height=HEIGHT, netns=self.lab.host_ns, env=self.env)
        self.addCleanup(s.close)
        s.start()
        s.wait_for("t:Range  R:Rec")
        s.wait_for_lines("capture running", accept=lambda lines: tile(lines, TILE_VALUE_ROW, 0) != "0")

        # A listener and an unconnected UDP socket that nothing talks to, and a client of the peer.
        self.lab.popen_host(sys.executable, "-c", named("mylistener", (
            "import socket,time\n"
            "l=socket.socket();l.bind(('0.0.0.0',9200));l.listen()\n"
            "u=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);u.bind(('0.0.0.0',9201))\n"
            "time.sleep(600)\n")))
        self.lab.popen_host(sys.executable, "-c", named("lc-client", lab.HOLDING_CLIENT), lab.GATEWAY,
                            str(SERVER_PORT))

        self.lab.popen_host(sys.executable, "-c", named("lc-http10", (
            "import socket, sys, time\n"
            "for _ in range(200):\n"
            "    try:\n"
            "        c = socket.create_connection((sys.argv[1], int(sys.argv[2]))); break\n"
            "    except OSError: time.sleep(0.05)\n"
            "c.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n')\n"
            "time.sleep(600)\n")), lab.GATEWAY, str(HTTP10_PORT))

        # lumacord's own queries, as they leave: their ids.
        dump = self.lab.reference_capture("tcpdump", "udp dst port 53", self.tmp.name)
        # 25 neighbours nobody has a PTR name for: lumacord asks the lab DNS about each.
        asked_before = self.lab.udp_received("peer")
        self.lab.peer("sh", "-c", "".join(
            f"ip addr add 10.77.0.{i}/24 dev {lab.IFACE}; ping -c 1 -W 1 -I 10.77.0.{i} {lab.HOST_IP} >/dev/null; "
            for i in NEIGHBOURS), check=True)
        deadline = time.monotonic() + 30
        while self.lab.udp_received("peer") - asked_before < len(NEIGHBOURS) and time.monotonic() < deadline:
            time.sleep(0.5)
        self.assertGreaterEqual(self.lab.udp_received("peer") - asked_before, len(NEIGHBOURS),
                                "lumacord never looked the neighbours up")
        s.wait_clock_moves(2)  # the last answers are captured, handed over and drawn
        lines = s.capture_settled().split("\n")
        self.assertEqual((tile(lines, TILE_VALUE_ROW, 3), tile(lines, TILE_SUB_ROW, 3)), ("0", "0 errors"))

        # Another process's failed query: one query, one error.
        self.lab.host(sys.executable, "-c", NXDOMAIN_QUERY, lab.GATEWAY, check=True)
        lines = s.wait_for_lines("the other process's query counted",
                                 accept=lambda l: tile(l, TILE_SUB_ROW, 3) == "1 errors" and l)
        self.assertEqual(tile(lines, TILE_VALUE_ROW, 3), "2")

        # Another process's refused queries with the ids of lumacord's lookups, every other one for
        # the very name lumacord asked: each counts.
        dump.stop()
        own = re.findall(r" (\d+)\+? PTR\? (\S+?)\.? ", "\n".join(dump.printed()))
        self.assertGreaterEqual(len(own), len(NEIGHBOURS), "lumacord's own queries not seen")
        items = [f"{qid}:{name if i % 2 else 'refused.lab'}" for i, (qid, name) in enumerate(own[:len(NEIGHBOURS)])]
        self.lab.host(sys.executable, "-c", REFUSED_QUERIES, lab.GATEWAY, *items, check=True)
        errors = 1 + len(NEIGHBOURS)
        lines = s.wait_for_lines("the refused queries counted",
                                 accept=lambda l: tile(l, TILE_SUB_ROW, 3) == f"{errors} errors" and l)
        self.assertEqual(tile(lines, TILE_VALUE_ROW, 3), str(2 * errors))

        # The Timeline: those DNS errors, the clients established, the listener and the UDP
        # socket not, and none of lumacord's own probes or lookups.
        s.send_keys("7")
        s.wait_for(" EVENTS ")
        for _ in range(FILTERS.index("conn")):
            s.send_keys("f")
        s.wait_for(re.compile(r"OK +CONN +lc-client → 10\.77\.0\.1 established"))
        s.wait_for(re.compile(r"OK +CONN +lc-http10 → 10\.77\.0\.1 established"))
        s.send_keys("f")
        text = s.wait_for(re.compile(r"WARN +DNS +NXDOMAIN  10\.77\.0\.1 → 10\.77\.0\.2 DNS Response"))
        self.assertRegex(text, rf" dns {errors} ")
        self.assertNotIn("in-addr.arpa", text)
        s.send_keys(*["f"] * 6)  # round to "conn" again
        text = s.wait_for(re.compile(r"OK +CONN +lc-client → 10\.77\.0\.1 established"))
        for word in ("mylistener", "traceroute →", "ping →", "host →"):
            self.assertNotIn(word, text)

        s.send_keys("q")
        self.assertEqual(s.wait_exit(10), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
