"""The Stats tab end to end, in tmux at 200x50 inside the lab, as a new user would meet it: pings
from the peer and one `host` query raise PACKETS and DNS and give PROTOCOL an
ICMP row; TOP REMOTES names the gateway by reverse DNS and never lists the host's own IPv6
address after IPv6 pings from the peer; `t` moves the range chip. Then the capture is stopped and
written (`c`, `w` on Packets), and the ICMP, ARP and DNS shares of PROTOCOL are checked against
tshark's protocol hierarchy of that file."""

import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "lab")]

import lab  # noqa: E402
from tmux_harness import InLab, TmuxSession, style_at, styled_cells  # noqa: E402

BIN = os.environ["LUMACORD_BIN"]
TICK_S = 1.0
WIDTH, HEIGHT = 200, 50
RANGE_ROW, TILE_VALUE_ROW = 3, 6
PANEL_TOP = 10        # first row inside the bar panels
PANEL_ROWS = 9
# The three bar panels at 200 columns: the layout gives the two columns left over to the last.
PANELS = ((0, 66), (66, 66), (132, 68))
PROTOCOL, PROCESSES, REMOTES = range(3)
CLASS_OF = {"icmp": "ICMP", "icmpv6": "ICMP", "arp": "ARP", "dns": "DNS"}


def tile(lines, index):
    """The value of counter tile `index` (0 PACKETS ... 4 RETRANS)."""
    return lines[TILE_VALUE_ROW][index * 40 + 2:index * 40 + 39].strip()


def count(text):
    """A tile's count back as a number ("999", "1.2k", "1.00M"); None for anything else."""
    scale = {"k": 1e3, "M": 1e6}.get(text[-1:], 1)
    try:
        return float(text[:-1] if scale != 1 else text) * scale
    except ValueError:
        return None


def tiles(lines, *indexes):
    """The counts of counter tiles `indexes`, once every one of them is drawn; None before."""
    counts = [count(tile(lines, i)) for i in indexes]
    return None if None in counts else counts


def panel(lines, index):
    """The rows of bar panel `index` as (label, number, unit)."""
    x, width = PANELS[index]
    rows = []
    for line in lines[PANEL_TOP:PANEL_TOP + PANEL_ROWS]:
        inner = line[x + 1:x + width - 1]
        m = re.match(r" (.{14}) \S* +(\S+) (\S+)\s*$", inner)
        if m:
            rows.append((m.group(1).rstrip(), float(m.group(2)), m.group(3)))
    return rows


# The dissector takes the IPv6 next header as the transport (only a fragment header is walked), so
# a frame behind other extension headers (MLD reports carry hop-by-hop options) is "other" to it.
AS_DISSECTED = "!ipv6 || ipv6.nxt == 6 || ipv6.nxt == 17 || ipv6.nxt == 44 || ipv6.nxt == 58"


def phs(path, display_filter=None):
    """(depth, protocol, bytes) per line of `tshark -q -z io,phs`; a line's bytes are those of
    every frame in which that protocol appears at that place of the hierarchy."""
    stat = "io,phs" + (f",{display_filter}" if display_filter else "")
    out = subprocess.run(["tshark", "-r", path, "-q", "-z", stat], capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise AssertionError(out.stderr)
    lines = []
    for line in out.stdout.splitlines():
        m = re.match(r"^( *)(\S+)\s+frames:(\d+) bytes:(\d+)$", line)
        if m:
            lines.append((len(m.group(1)) // 2, m.group(2), int(m.group(4))))
    return lines


def phs_shares(path):
    """Per class, the percentage of the file's bytes in frames whose outermost protocol of the
    classes is that one (a DNS query quoted in an ICMP error counts as ICMP)."""
    total = sum(size for depth, _, size in phs(path) if depth == 0)
    shares, stack = {}, []
    for depth, name, size in phs(path, AS_DISSECTED):
        del stack[depth:]
        if name in CLASS_OF and not any(n in CLASS_OF for n in stack):
            shares[CLASS_OF[name]] = shares.get(CLASS_OF[name], 0) + size
        stack.append(name)
    return {c: b * 100.0 / total for c, b in shares.items()}, total


class StatsTab(InLab, unittest.TestCase):
    def test_summary_of_lab_traffic_and_tshark_cross_check(self):
        home = os.path.join(self.tmp.name, "stats")
        os.makedirs(os.path.join(home, "xdg", "lumacord"))
        with open(os.path.join(home, "xdg", "lumacord", "config.toml"), "w") as f:
            f.write(f'default_tab = "stats"\nrefresh_rate_ms = {int(TICK_S * 1000)}\n')
        env = {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "xdg")}
        with TmuxSession([BIN], width=WIDTH, height=HEIGHT, netns=self.lab.host_ns, env=env) as s:
            s.wait_for("t:Range  R:Rec", "PACKETS")
            s.wait_capture_open()
            packets, dns = s.wait_for_lines("the PACKETS and DNS tiles", lambda lines: tiles(lines, 0, 3))

            # Peer pings and one DNS query from the host show.
            pings = self.lab.popen_peer("ping", "-i", "0.2", "-s", "600", lab.HOST_IP,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(pings.kill)
            self.lab.host("host", "-W", "1", "gateway.lab")
            s.wait_for_lines("PACKETS and DNS rising and an ICMP row",
                             accept=lambda lines: (shown := tiles(lines, 0, 3)) and shown[0] > packets
                             and shown[1] > dns and "ICMP" in [r[0] for r in panel(lines, PROTOCOL)])

            # The gateway shows under its reverse-DNS name once the resolver has it.
            s.wait_for_lines("gateway.lab in TOP REMOTES",
                             accept=lambda lines: "gateway.lab" in [r[0] for r in panel(lines, REMOTES)])

            # After IPv6 pings from the peer, its address (or name) is a remote; the host's own
            # IPv6 address, which records write uncompressed, never is.
            pings6 = self.lab.popen_peer("ping", "-6", "-i", "0.2", "-s", "1200", lab.HOST_IP6,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(pings6.kill)

            def peer_ipv6_listed(lines):
                labels = [r[0] for r in panel(lines, REMOTES)]
                return (labels.count("gateway.lab") == 2 or any(l.startswith("fd77:") for l in labels)) and labels

            labels = s.wait_for_lines("the peer's IPv6 address in TOP REMOTES", accept=peer_ipv6_listed)
            for _ in range(3):  # a few more frames: the host's address must not appear later either
                s.wait_clock_moves()
                labels = [r[0] for r in panel(s.capture_lines(), REMOTES)]
                self.assertLessEqual(sum(l.startswith("fd77:") for l in labels), 1, labels)
                self.assertNotIn("host.lab", labels)

            # `t` moves the highlighted chip from "session" to "1m"; the figures stay where they are.
            chips = styled_cells(s.capture_styled().split("\n")[RANGE_ROW])
            self.assertTrue(style_at(chips, "session ")[1])
            self.assertFalse(style_at(chips, "1m ")[1])
            s.send_keys("t")
            s.wait_for_lines("the 1m chip highlighted",
                             accept=lambda _: style_at(styled_cells(s.capture_styled().split("\n")[RANGE_ROW]), "1m ")[1])
            self.assertIn(" THROUGHPUT  session ", s.capture())

            # Stop the capture, write it, and compare the shares with tshark's.
            pings.kill()
            pings6.kill()
            s.send_keys("4")
            s.wait_for("c:Stop")
            s.send_keys("c")
            s.wait_for("○ STOPPED")
            s.send_keys("w")
            text = s.wait_for(re.compile(r"✓ Saved \d+ packets to \S+\.pcap"))
            path = re.search(r"✓ Saved \d+ packets to (\S+\.pcap)", text).group(1)
            s.send_keys("5")
            # The footer is the frame's last row: the panels above it are drawn.
            text = s.wait_for("t:Range  R:Rec")
            shown = {label: value for label, value, unit in panel(text.split("\n"), PROTOCOL)}
            expected, total = phs_shares(path)
            self.assertGreater(total, 0)
            for cls in ("ICMP", "ARP", "DNS"):
                self.assertAlmostEqual(shown.get(cls, 0.0), expected.get(cls, 0.0), delta=0.1,
                                       msg=f"{cls}: Stats {shown}, tshark {expected}")
            self.assertIn("ICMP", shown)
            self.assertIn("DNS", shown)

            s.send_keys("q")
            self.assertEqual(s.wait_exit(10), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
