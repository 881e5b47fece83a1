"""The application end to end, in tmux inside the lab: the header bar and its tab labels, the
tab keys, the theme key, pausing, the alert badge after a port scan from the peer, and quitting
with the capture stopped."""

import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "lab")]

from tmux_harness import WAIT, InLab, TmuxSession, style_at, wait_until  # noqa: E402

BIN = os.environ["LUMACORD_BIN"]

LABELS = ["[1] Dashboard", "[2] Connections", "[3] Interfaces", "[4] Packets", "[5] Stats", "[6] Topology",
          "[7] Timeline", "[8] Processes"]

class App(InLab, unittest.TestCase):
    def session(self, width=200, height=50):
        return TmuxSession([BIN], width=width, height=height, netns=self.lab.host_ns, env=self.env)

    def test_header_tabs_theme_and_pause(self):
        with self.session() as s:
            footer = "R:Rec  F:Freeze  E:Export  q:Quit  1-8:Tab  ?:Help"
            text = s.wait_for("◉ LumaCord ", footer)
            header = text.split("\n")[0]
            self.assertTrue(header.startswith("◉ LumaCord " + " │ ".join(LABELS) + "  "), header)
            self.assertRegex(header, r"  \d\d:\d\d:\d\d$")

            # The highlighted label is the only bold one.
            for i in [1, 2, 3, 4, 5, 6, 7, 8, 1]:
                s.send_keys(str(i))

                def only_current_bold():
                    cells = s.styled_row(0)
                    return [style_at(cells, label)[1] for label in LABELS] == [n == i for n in range(1, 9)]
                wait_until(only_current_bold, WAIT, f"label {i} highlighted")

            title_before = style_at(s.styled_row(0), "◉")
            s.send_keys("t")
            wait_until(lambda: style_at(s.styled_row(0), "◉") != title_before, WAIT, "the title's new colour")

            s.send_keys("p")
            s.wait_for("⏸ PAUSED")
            # Pausing stops what the tick collects, not the frames: the clock is the wall clock and
            # every tick still redraws it.
            s.wait_clock_moves()
            s.send_keys("p")
            wait_until(lambda: "PAUSED" not in s.capture(), WAIT, "the pause badge gone")

            s.send_keys("q")
            self.assertEqual(s.wait_exit(10), 0)

    def test_port_scan_shows_the_alert_badge_and_q_stops_the_capture(self):
        with self.session() as s:
            s.wait_for("◉ LumaCord ")
            pid = s.pid()
            s.wait_capture_open()
            self.assertNotIn("⚠", s.capture())
            scan = ("import socket\n"
                    "for port in range(2000, 2060):\n"
                    "    c = socket.socket(); c.settimeout(0.2)\n"
                    f"    c.connect_ex(('{self.lab.host_ip}', port)); c.close()\n")
            self.lab.peer(sys.executable, "-c", scan, timeout=60)
            s.wait_for(re.compile(r"⚠ \d+ "))

            # The capture thread is one of the process's threads until q stops and awaits it.
            threads = len(os.listdir(f"/proc/{pid}/task"))
            self.assertGreaterEqual(threads, 3)
            s.send_keys("q")
            # A capture thread that never looked at the stop would hold the exit for good.
            self.assertEqual(s.wait_exit(10), 0)

    def test_port_scan_during_a_udp_flood_raises_one_alert(self):
        # The store keeps only the newest 5,000 records: at tens of thousands of datagrams a
        # second the sweep's SYNs leave it long before the tick, yet each must reach the detectors.
        flood = ("import socket, sys, time\n"
                 "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                 "s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)\n"
                 "rate, end, sent, pad = 20000, time.monotonic() + 12, 0, bytes(64)\n"
                 "start = time.monotonic()\n"
                 "print('flooding', flush=True)\n"
                 "while time.monotonic() < end:\n"
                 "    due = int((time.monotonic() - start) * rate) + 1\n"
                 "    while sent < due:\n"
                 "        try: s.sendto(pad, (sys.argv[1], 9998))\n"
                 "        except OSError: pass\n"
                 "        sent += 1\n"
                 "    time.sleep(0.0002)\n"
                 "print(sent / (time.monotonic() - start), flush=True)\n")
        with self.session() as s:
            s.wait_for("◉ LumaCord ")
            s.wait_capture_open()
            sender = self.lab.popen_peer(sys.executable, "-c", flood, self.lab.host_ip,
                                         stdout=subprocess.PIPE, text=True)
            self.assertEqual(sender.stdout.readline().strip(), "flooding")
            s.wait_clock_moves(2)  # two ticks hand the flood to the detectors: it alone raises nothing
            self.assertNotIn("⚠", s.capture())
            scan = ("import socket\n"
                    "for port in range(20001, 20026):\n"
                    "    c = socket.socket(); c.settimeout(0.2)\n"
                    f"    c.connect_ex(('{self.lab.host_ip}', port)); c.close()\n")
            self.lab.peer(sys.executable, "-c", scan, timeout=60)
            self.assertIsNone(sender.poll(), "the flood ended before the sweep")
            s.wait_for("⚠ 1 ")
            rate = float(sender.communicate(timeout=60)[0])
            # The store turned over within each tick: more than 5,000 records a second.
            self.assertGreater(rate, 10000)
            self.assertIn("⚠ 1 ", s.capture())  # exactly one alert: the scan's
            s.send_keys("q")
            self.assertEqual(s.wait_exit(10), 0)

    def test_small_terminals_keep_the_typed_filter_and_the_alert_badge(self):
        with self.session(80, 24) as s:
            s.wait_for("◉ LumaCord ")
            s.send_keys("4")
            s.wait_for(" c:Stop ")
            s.send_keys("/")
            s.send_keys("icmp or arp")
            s.wait_for(" / icmp or arp█")
            self.assertEqual(s.capture_lines()[22].rstrip(), " / icmp or arp█")
            s.send_keys("q")
            s.send_raw(b"\x03")  # Ctrl+C quits from the input line
            self.assertEqual(s.wait_exit(10), 0)
        with self.session(120, 40) as s:
            s.wait_for("◉ LumaCord ")
            s.wait_capture_open()
            scan = ("import socket\n"
                    "for port in range(21001, 21026):\n"
                    "    c = socket.socket(); c.settimeout(0.2)\n"
                    f"    c.connect_ex(('{self.lab.host_ip}', port)); c.close()\n")
            self.lab.peer(sys.executable, "-c", scan, timeout=60)
            s.wait_for(re.compile(r" ⚠ 1 .*\d\d:\d\d:\d\d"))
            # With the badge and the pause sign, whose width some terminals count as two, the
            # header still ends at the pane's last column.
            s.send_keys("p")
            s.wait_for("⏸ PAUSED")
            header = s.capture_settled().split("\n")[0]
            self.assertEqual(len(header), 120, header)
            self.assertRegex(header, r"  \d\d:\d\d:\d\d$")
            s.send_keys("q")
            self.assertEqual(s.wait_exit(10), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
