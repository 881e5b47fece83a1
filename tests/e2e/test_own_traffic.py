"""What lumacord itself sends is not the host's traffic, end to end in tmux at 200x50 inside the
lab: 25 new neighbours ping the host, lumacord looks up their PTR names (the lab DNS answers
NXDOMAIN), and neither Stats nor the Timeline counts those lookups; another process's failed
query counts one error. On the Timeline a listener and an unconnected UDP socket are no
"established" connection while a client is, and lumacord's own probes are not listed."""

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
NEIGHBOURS = range(100, 125)
FILTERS = ["all", "crit", "warn", "conn", "dns", "rtt", "iface"]


def tile(lines, row, index):
    """The text of counter tile `index` (0 PACKETS ... 3 DNS) on `row`."""
    return lines[row][index * 40 + 2:index * 40 + 39].strip()


def udp_delivered(lab_, ns):
    """UDP datagrams delivered to sockets of namespace `ns` so far (the DNS server's queries)."""
    snmp = getattr(lab_, ns)("cat", "/proc/net/snmp", check=True).stdout.splitlines()
    names, values = [l.split() for l in snmp if l.startswith("Udp:")][:2]
    return int(values[names.index("InDatagrams")])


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
        s = TmuxSession([BIN], width=WIDTH, height=HEIGHT, netns=self.lab.host_ns, env=self.env)
        self.addCleanup(s.close)
        s.start()
        s.wait_for("t:Range  R:Rec", timeout=15)
        s.wait_for_lines("capture running", timeout=20, accept=lambda lines: tile(lines, TILE_VALUE_ROW, 0) != "0")

        # A listener and an unconnected UDP socket that nothing talks to, and a client of the peer.
        self.lab.popen_host(sys.executable, "-c", named("mylistener", (
            "import socket,time\n"
            "l=socket.socket();l.bind(('0.0.0.0',9200));l.listen()\n"
            "u=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);u.bind(('0.0.0.0',9201))\n"
            "time.sleep(600)\n")))
        self.lab.popen_host(sys.executable, "-c", named("lc-client", lab.HOLDING_CLIENT), lab.GATEWAY,
                            str(SERVER_PORT))

        # 25 neighbours nobody has a PTR name for: lumacord asks the lab DNS about each.
        asked_before = udp_delivered(self.lab, "peer")
        self.lab.peer("sh", "-c", "".join(
            f"ip addr add 10.77.0.{i}/24 dev {lab.IFACE}; ping -c 1 -W 1 -I 10.77.0.{i} {lab.HOST_IP} >/dev/null; "
            for i in NEIGHBOURS), check=True)
        deadline = time.monotonic() + 30
        while udp_delivered(self.lab, "peer") - asked_before < len(NEIGHBOURS) and time.monotonic() < deadline:
            time.sleep(0.5)
        self.assertGreaterEqual(udp_delivered(self.lab, "peer") - asked_before, len(NEIGHBOURS),
                                "lumacord never looked the neighbours up")
        time.sleep(2)  # the last answers are captured and drawn
        lines = s.capture_lines()
        self.assertEqual((tile(lines, TILE_VALUE_ROW, 3), tile(lines, TILE_SUB_ROW, 3)), ("0", "0 errors"))

        # Another process's failed query: one query, one error.
        self.lab.host("host", "-W", "3", "-t", "A", "no-such-name.lab", lab.GATEWAY)
        lines = s.wait_for_lines("the other process's query counted", timeout=10,
                                 accept=lambda l: tile(l, TILE_SUB_ROW, 3) == "1 errors" and l)
        self.assertEqual(tile(lines, TILE_VALUE_ROW, 3), "2")

        # The Timeline: that one DNS error, the client established, the listener and the UDP
        # socket not, and none of lumacord's own probes or lookups.
        s.send_keys("7")
        s.wait_for(" EVENTS ", timeout=5)
        for _ in range(FILTERS.index("conn")):
            s.send_keys("f")
        s.wait_for(re.compile(r"OK +CONN +lc-client → 10\.77\.0\.1 established"), timeout=15)
        s.send_keys("f")
        text = s.wait_for(re.compile(r"WARN +DNS +NXDOMAIN  10\.77\.0\.1 → 10\.77\.0\.2 DNS Response"), timeout=10)
        self.assertRegex(text, r" dns 1 ")
        self.assertNotIn("in-addr.arpa", text)
        s.send_keys(*["f"] * 6)  # round to "conn" again
        text = s.wait_for(re.compile(r"OK +CONN +lc-client → 10\.77\.0\.1 established"), timeout=5)
        for word in ("mylistener", "traceroute →", "ping →", "host →"):
            self.assertNotIn(word, text)

        s.send_keys("q")
        self.assertEqual(s.wait_exit(10), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
