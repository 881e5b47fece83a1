"""The Topology tab end to end, in tmux at 200x50 inside the lab, in one run: the start-up
traceroute fills HOP DETAIL and the ISP GATEWAY box; a gateway that answers pings 80 ms late
colours the ROUTER link; a test client connected to the gateway (over IPv4 and an IPv4-mapped
IPv6 socket) and to 1.1.1.1 gives one LAN and one INTERNET peer named by reverse DNS; the arrows
move the selection, T traces the selected peer, Enter jumps with its address as the Packets
filter, and a narrow terminal shows only the too-small line."""

import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "lab")]

from tmux_harness import InLab, TmuxSession, styled_cells  # noqa: E402
from lab import RecordedCommands, named  # noqa: E402

BIN = os.environ["LUMACORD_BIN"]
WIDTH, HEIGHT = 200, 50
WARNING = "33"  # the dark palette's yellow as an SGR foreground
PORT = 8080
# At 200x50 the graph's inner area is 198x33 from (1, 4): the links' row is 20 and the SELF
# link's dot sits where the ROUTER link reaches its box.
LINK_ROW, SELF_DOT_COLUMN = 20, 81

LAN_PEER = re.compile(r"▸ gateway\.lab +— ●")
LAN_COUNT = re.compile(r"^│  2× lab client ")
INTERNET_PEER = re.compile(r"● —  +one\.one\.one\.one  ")
INTERNET_MARKED = re.compile(r"● —  +one\.one\.one\.one ◂")


def listener(address):
    return ("import socket,time\n"
            f"l=socket.socket();l.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);l.bind(('{address}',{PORT}))\n"
            "l.listen();held=[]\n"
            "while True: held.append(l.accept()[0])\n")


class TopologyInLab(InLab, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        xdg = cls.env["XDG_CONFIG_HOME"]
        os.makedirs(os.path.join(xdg, "lumacord"))
        # A faster tick: connections every second tick, health every fifth.
        with open(os.path.join(xdg, "lumacord", "config.toml"), "w") as f:
            f.write("refresh_rate_ms = 300\n")
        # The kernel limits ICMP errors per destination: a second traceroute would see silent hops.
        cls.lab.no_icmp_ratelimit()
        cls.lab.popen_peer(sys.executable, "-c", listener(cls.lab.gateway))
        cls.lab.popen_far(sys.executable, "-c", listener(cls.lab.far_ip))
        cls.lab.popen_host(sys.executable, "-c", named("lab client", (
            "import socket,time\n"
            "def connect(family,address):\n"
            "    for _ in range(200):\n"
            "        s=socket.socket(family)\n"
            "        try:\n"
            "            s.connect(address);return s\n"
            "        except OSError: s.close();time.sleep(0.05)\n"
            f"held=[connect(socket.AF_INET,('{cls.lab.gateway}',{PORT})),\n"
            f"      connect(socket.AF_INET6,('::ffff:{cls.lab.gateway}',{PORT})),\n"
            f"      connect(socket.AF_INET,('{cls.lab.far_ip}',{PORT}))]\n"
            "time.sleep(600)\n")))
        # The gateway answers pings 80 ms late; traceroute's probes are not pings.
        cls.lab.netem_delay(80)

    def test_graph_peers_hops_and_keys(self):
        ping = RecordedCommands(os.path.join(self.tmp.name, "recorded"), "ping")
        s = TmuxSession([BIN], width=WIDTH, height=HEIGHT, netns=self.lab.host_ns,
                        env={**self.env, "PATH": ping.path(os.environ.get("PATH", "/usr/bin:/bin"))})
        self.addCleanup(s.close)
        s.start()
        s.wait_for("[1] Dashboard")
        s.send_keys("6")
        s.wait_for(" TOPOLOGY ")

        # The start-up traceroute to 1.1.1.1: two hops without loss, the second in ISP GATEWAY.
        hops = [re.compile(rf"│ ● +{hop}  {re.escape(address)} +{re.escape(address)} +\d+\.\dms +0% ")
                for hop, address in ((1, self.lab.gateway), (2, self.lab.far_ip))]
        text = s.wait_for(" 2 hops ", " HOP DETAIL  self → 1.1.1.1 ", *hops, re.compile(r"│ 1\.1\.1\.1 +│"),
                          re.compile(r"│────│ up  \d+\.\dms +│"))
        self.assertRegex(text.split("\n")[LINK_ROW], r"│────│ up  \d+\.\dms +│")

        # The delayed gateway: ROUTER reads what ping itself measured in one of its runs, which
        # the delay bounds from below, and under 200 ms the SELF link's dot turns warning.
        def delayed(_lines):
            cells = styled_cells(s.capture_styled().split("\n")[LINK_ROW])
            m = re.search(r"│ up  (\d+\.\d)ms +│────│ up  ", "".join(c for c, _, _ in cells))
            clean = [f"{rtt:.1f}" for rtt in ping.ping_rtts(self.lab.gateway) if rtt < 200]
            return m and m.group(1) in clean and (float(m.group(1)), cells[SELF_DOT_COLUMN][:2])

        rtt, dot = s.wait_for_lines("a ROUTER RTT that ping measured without loss", delayed)
        self.assertGreaterEqual(rtt, 80)
        self.assertEqual(dot, ("●", WARNING))

        # The client's peers, named once the reverse lookups have answered; the LAN one is
        # selected, Down moves the marker to the INTERNET one.
        s.wait_for_lines("the LAN and INTERNET peers", self.peers_shown)
        s.send_keys("Down")
        s.wait_for_lines("the INTERNET peer marked", lambda lines: INTERNET_MARKED.search("\n".join(lines))
                         and not any("▸ " in line for line in lines))
        s.send_keys("Up")
        s.wait_for(LAN_PEER)

        # T traces the selected LAN peer, the gateway: one hop.
        s.send_keys("T")
        text = s.wait_for(re.compile(r" HOP DETAIL  self → 10\.77\.0\.1 .* 1 hops "),
                          re.compile(r"│ ● +1  10\.77\.0\.1 +10\.77\.0\.1 +\d+\.\dms +0% "))
        self.assertNotIn(f"  {self.lab.far_ip} ", text.split(" HOP DETAIL ")[1])

        # Enter shows Connections; the Packets tab is filtered on the peer's address.
        s.send_keys("Enter")
        s.wait_for(" CONNECTIONS ")
        s.send_keys("4")
        s.wait_for(f"[FILTER: {self.lab.gateway}]")

        # 91 columns leave the graph an inner width of 89: only the too-small line.
        s.send_keys("6")
        s.wait_for(" TOPOLOGY ")
        s._tmux("resize-window", "-t", s.target, "-x", "91", "-y", str(HEIGHT))
        text = s.wait_for("│ Terminal too small for graph view", " HOP DETAIL ")
        self.assertNotIn("SELF", text)

    def peers_shown(self, lines):
        text = "\n".join(lines)
        return (LAN_PEER.search(text) and INTERNET_PEER.search(text)
                and any(LAN_COUNT.search(line) for line in lines))


if __name__ == "__main__":
    unittest.main()
