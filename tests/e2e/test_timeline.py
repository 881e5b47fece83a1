"""The Timeline tab end to end, in tmux at 200x50 inside the lab, in one lumacord run: a SYN sweep
from the peer lists a critical port-scan alert and colours its ACTIVITY column; a long query name
holding a terminal title sequence lists its alert while the pane title stays; a named client's
connection is listed established, then closed; a click and Enter on it jump to Connections with
the Packets filter on the peer; an NXDOMAIN answer is listed and ages; a delayed gateway gives an
RTT spike; lab0 going down and up gives two interface events."""

import os
import re
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "lab")]

import lab  # noqa: E402
from lab import RecordedCommands, named  # noqa: E402
from tmux_harness import WAIT, InLab, TmuxSession, styled_cells, wait_until  # noqa: E402

BIN = os.environ["LUMACORD_BIN"]
WIDTH, HEIGHT = 200, 50
TICK_MS = 200
ERROR = "31"  # the dark palette's red as an SGR foreground
ACTIVITY_ROWS = range(6, 9)
FILTERS = ["all", "crit", "warn", "conn", "dns", "rtt", "iface"]
SERVER_PORT = 9100
BASELINE_SAMPLES = 5  # gateway RTTs before a spike is told from the baseline


def long_query():
    """A DNS query whose 90-byte first label holds an OSC sequence that would set the title."""
    label = b"\x1b]0;owned-by-the-network\x07" + b"a" * 63
    labels = [label[:63], label[63:], b"example", b"lab"]
    qname = b"".join(bytes([len(part)]) + part for part in labels) + b"\0"
    return struct.pack("!HHHHHH", 0x4242, 0x0100, 1, 0, 0, 0) + qname + struct.pack("!HH", 1, 1)


class TimelineInLab(InLab, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        xdg = cls.env["XDG_CONFIG_HOME"]
        os.makedirs(os.path.join(xdg, "lumacord"))
        # A fast tick: connections every 0.4 s, probes as often as a pass allows, interface facts
        # every 2 s.
        with open(os.path.join(xdg, "lumacord", "config.toml"), "w") as f:
            f.write(f'default_tab = "packets"\nrefresh_rate_ms = {TICK_MS}\n')
        cls.server = cls.lab.popen_peer(sys.executable, "-c", (
            "import socket,time\n"
            f"l=socket.socket();l.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);l.bind(('{lab.GATEWAY}',{SERVER_PORT}))\n"
            "l.listen()\n"
            "held=[]\n"
            "while True:\n"
            "    c,_=l.accept();held.append(c)\n"))
        # Steady traffic to the host, so every second of the ACTIVITY strip has a bar; slow enough
        # that a DNS error stays among the newest 200 records for about 20 s.
        cls.pinger = cls.lab.popen_peer("ping", "-q", "-i", "0.2", "-s", "400", lab.HOST_IP,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def setUp(self):
        self.filter = 0

    def set_filter(self, s, name):
        while FILTERS[self.filter] != name:
            s.send_keys("f")
            self.filter = (self.filter + 1) % len(FILTERS)
        s.wait_for(re.compile(r"filter .* " + name + r" \d+ "))

    def test_events_filters_enter_click_and_activity(self):
        ping = RecordedCommands(os.path.join(self.tmp.name, "recorded"), "ping")
        s = TmuxSession([BIN], width=WIDTH, height=HEIGHT, netns=self.lab.host_ns,
                        env={**self.env, "PATH": ping.path(os.environ.get("PATH", "/usr/bin:/bin"))})
        self.addCleanup(s.close)
        s.start()
        s.wait_for("● CAPTURING  on lab0")
        s.wait_capture_open()
        s.send_keys("7")
        s.wait_for(" EVENTS ")
        # The list starts at the selected event: back to the newest.
        s.send_keys("Up", "Up", "Up", "Up", "Up")
        s.wait_for(" ACTIVITY  session ")
        title = s.pane_title()

        # A named client connected to the peer.
        client = self.lab.popen_host(sys.executable, "-c", named("lc-client", lab.HOLDING_CLIENT), lab.GATEWAY,
                                     str(SERVER_PORT))
        s.wait_for(re.compile(r"OK +CONN +lc-client → 10\.77\.0\.1 established +TCP  age \d+s"))

        # A SYN sweep of 25 closed ports: a critical alert, and a red column in the strip.
        sweep = self.lab.peer(sys.executable, "-c", (
            "import socket, sys\n"
            "for port in range(20001, 20026):\n"
            "    s = socket.socket(); s.settimeout(2)\n"
            "    try: s.connect((sys.argv[1], port))\n"
            "    except OSError: pass\n"
            "    finally: s.close()\n"), lab.HOST_IP)
        self.assertEqual(sweep.returncode, 0, sweep.stderr)
        s.wait_for(re.compile(r"CRIT  ALERT  Port Scan  Port scan from 10\.77\.0\.1"))

        def red_column(_lines):
            styled = s.capture_styled().split("\n")
            for row in ACTIVITY_ROWS:
                cells = styled_cells(styled[row])
                if any(fg == ERROR for _, fg, _ in cells[1:WIDTH - 2]):
                    return True
            return False

        s.wait_for_lines("a red ACTIVITY column", red_column)

        # A query name with a title sequence: its alert is listed, the title never changes.
        self.lab.host(sys.executable, "-c", (
            "import socket, sys\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "s.sendto(bytes.fromhex(sys.argv[2]), (sys.argv[1], 53))\n"), lab.GATEWAY, long_query().hex(),
            check=True)
        text = s.wait_for(re.compile(r"WARN  ALERT  DNS Tunnel  Suspicious DNS: long query name \(\d+b\)"))
        self.assertNotIn("\x1b", text)
        self.assertNotIn("\x07", text)
        self.assertEqual(s.pane_title(), title)

        # An NXDOMAIN answer from the lab DNS: a DNS error that ages.
        self.lab.host("host", "-W", "3", "-t", "A", "no-such-name.lab", lab.GATEWAY)
        self.set_filter(s, "dns")
        nxdomain = re.compile(r"(\d+)s ago +WARN +DNS +NXDOMAIN  10\.77\.0\.1 → 10\.77\.0\.2 DNS Response, \d+ a…"
                              r" +from 10\.77\.0\.1:53")
        s.wait_for(nxdomain)

        def aged(lines):
            return any(int(m.group(1)) >= 3 for line in lines for m in [nxdomain.search(line)] if m)

        s.wait_for_lines("an NXDOMAIN row three seconds old", aged)

        # The client goes: its event turns "closed". A click on it and Enter jump to Connections
        # with the Packets filter on the peer.
        client.kill()
        client.wait()
        self.set_filter(s, "conn")
        closed = re.compile(r"INFO +CONN +lc-client → 10\.77\.0\.1 closed")
        s.wait_for(closed)
        row = next(i for i, line in enumerate(s.capture_lines()) if closed.search(line))
        s.send_raw(f"\x1b[<0;40;{row + 1}M\x1b[<0;40;{row + 1}m".encode())
        s.wait_for(re.compile(r"▸ \S+ ago +INFO +CONN +lc-client → 10\.77\.0\.1 closed"))
        s.send_keys("Enter")
        s.wait_for(" CONNECTIONS ")
        s.send_keys("4")
        s.wait_for(" [FILTER: 10.77.0.1]")
        s.send_keys("7")
        s.wait_for(" EVENTS ")
        # The list starts at the selected event: back to the newest.
        s.send_keys("Up", "Up", "Up", "Up", "Up")

        # A delayed gateway after enough probe rounds for a baseline of five gateway RTTs: a pass
        # pings the gateway, then the DNS server (the gateway too, in the lab), and the gateway's
        # figure is kept before the DNS server's ping starts.
        wait_until(lambda: len(ping.runs("ping")) >= 2 * BASELINE_SAMPLES, 4 * WAIT, "the baseline's probe rounds")
        self.lab.netem_delay(200)
        self.set_filter(s, "rtt")
        s.wait_for(re.compile(r"WARN +RTT +gateway RTT spike \d+ms \(baseline [\d.]+ms\) +[\d.]+× normal"),
                   timeout=2 * WAIT)
        self.lab.netem_clear()

        # Last, as the capture may end with its interface: lab0 down, then up.
        self.set_filter(s, "iface")
        self.lab.host("ip", "link", "set", lab.IFACE, "down", check=True)
        s.wait_for(re.compile(r"WARN +IFACE +lab0 down"))
        self.lab.host("ip", "link", "set", lab.IFACE, "up", check=True)
        s.wait_for(re.compile(r"OK +IFACE +lab0 up"), re.compile(r"WARN +IFACE +lab0 down"), " iface 2 ")

        s.send_keys("q")
        self.assertEqual(s.wait_exit(10), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
