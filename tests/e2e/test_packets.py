"""The Packets tab end to end: lumacord in tmux at 200x50 inside the lab, capturing on lab0 while
the peer pings the host and serves HTTP; the display filter, bookmarks, the stream view, the pcap
export (read back by tshark), stopping and restarting the capture, and a capture that cannot
start."""

import os
import re
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "lab")]

import lab  # noqa: E402
from tmux_harness import CLOCK, WAIT, InLab, TmuxSession  # noqa: E402

BIN = os.environ["LUMACORD_BIN"]
TICK_S = 1.0
# The peer's pings carry 123 bytes of data: 165-byte frames, told apart from lumacord's own
# health pings to the gateway.
PING_SIZE = "123"
PING_ROW = re.compile(r"ICMP\s+165\s+10\.77\.0\.1 → 10\.77\.0\.2 Echo Request")
PKTS = re.compile(r"\((\d+) pkts\)")


def write_config(home, tick_s=TICK_S, **settings):
    directory = os.path.join(home, "xdg", "lumacord")
    os.makedirs(directory, exist_ok=True)
    lines = ['default_tab = "packets"', f"refresh_rate_ms = {int(tick_s * 1000)}", "packet_follow = true"]
    lines += [f'{key} = "{value}"' for key, value in settings.items()]
    with open(os.path.join(directory, "config.toml"), "w") as f:
        f.write("\n".join(lines) + "\n")


def packet_total(text):
    m = PKTS.search(text)
    return int(m.group(1)) if m else None


class PacketsTab(InLab, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.www = os.path.join(cls.tmp.name, "www")
        os.makedirs(cls.www)
        with open(os.path.join(cls.www, "hello.txt"), "w") as f:
            f.write("hello from the peer\n")

    def session(self, home):
        env = {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "xdg")}
        return TmuxSession([BIN], width=200, height=50, netns=self.lab.host_ns, env=env)

    def home(self, name, tick_s=TICK_S, **settings):
        home = os.path.join(self.tmp.name, name)
        os.makedirs(home)
        write_config(home, tick_s, **settings)
        return home

    def start_http_server(self):
        server = self.lab.popen_peer("python3", "-m", "http.server", "--bind", lab.GATEWAY, "8000",
                                     cwd=self.www, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Waits for the listening socket without connecting: a probe connection would be one more
        # conversation on port 8000 in the list.
        deadline = time.monotonic() + WAIT
        while ":8000 " not in self.lab.peer("ss", "-Hltn").stdout:
            self.assertLess(time.monotonic(), deadline, "the HTTP server did not start")
            time.sleep(0.1)
        return server

    def test_live_capture_filter_bookmark_stream_export_and_stop(self):
        home = self.home("live")
        with self.session(home) as s:
            s.wait_for("● CAPTURING  on lab0")
            s.wait_capture_open()

            # Pings from the peer show as ICMP rows.
            self.lab.popen_peer("ping", "-i", "0.2", "-s", PING_SIZE, lab.HOST_IP,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            s.wait_for(PING_ROW)

            # The display filter narrows the list and the title counts both.
            s.send_keys("/")
            s.send_text("icmp")
            s.wait_for(" / icmp█")
            s.send_keys("Enter")
            text = s.wait_for(re.compile(r" Packets \((\d+) / (\d+)\) "))
            shown, total = map(int, re.search(r" Packets \((\d+) / (\d+)\) ", text).groups())
            self.assertLess(shown, total)
            self.assertIn("[FILTER: icmp]", text)
            rows = [line for line in s.capture_lines()[5:30] if line.startswith("│") and line[1:].strip(" │")]
            self.assertTrue(rows)
            for row in rows:
                self.assertRegex(row, r" ICMP(v6)? ", row)

            # Follow off, Enter selects the top row shown, m bookmarks it.
            s.send_keys("f")
            s.wait_for("f:Follow [FILTER: icmp]")
            s.send_keys("Enter")
            s.wait_for(" Protocol Detail ")
            s.send_keys("m")
            text = s.wait_for(re.compile(r" Packets \(\d+ / \d+\) ★1 "))
            first_row = s.capture_lines()[5]
            self.assertTrue(first_row.startswith("│★ "), first_row)

            # A click selects the packet drawn under the pointer (row 7, the third in the list);
            # m marks it too.
            clicked = s.capture_lines()[7].split()[1]
            s.send_raw(b"\x1b[<0;60;8M\x1b[<0;60;8m")
            s.send_keys("m")
            s.wait_for(re.compile(r" Packets \(\d+ / \d+\) ★2 "))
            marked = [line for line in s.capture_lines()[5:30] if line.startswith("│★ ")]
            self.assertIn(clicked, [line.split()[1] for line in marked], marked)

            # The stream view of an HTTP conversation: request and response text, then hex.
            server = self.start_http_server()
            fetch = ("import sys, urllib.request\n"
                     "print(urllib.request.urlopen(f'http://{sys.argv[1]}:8000/hello.txt', timeout=30)"
                     ".read().decode())")
            r = self.lab.host("python3", "-c", fetch, lab.GATEWAY)
            self.assertEqual(r.stdout.strip(), "hello from the peer", r.stderr)
            s.send_keys("Escape")
            # Esc clears the filter; a key sent right after it would be read as Alt+key.
            s.wait_for("f:Follow  R:Rec")
            s.send_keys("/")
            s.send_text("port 8000")
            s.send_keys("Enter")
            s.wait_for(re.compile(r"TCP\s+74\s+#\d+\s+10\.77\.0\.2:\d+ → 10\.77\.0\.1:8000"))
            s.send_keys("Enter")
            s.wait_for(" Protocol Detail ")
            s.send_keys("s")
            s.wait_for(re.compile(r" TCP Stream #\d+ ── 10\.77\.0\.1:8000 ↔ 10\.77\.0\.2:\d+  \[a\] Both"),
                       "← GET /hello.txt HTTP/1.1")
            s.send_keys("Right")  # A→B: the server's side
            text = s.wait_for("→ HTTP/1.0 200 OK")
            self.assertNotIn("← GET", text)
            s.send_keys("PageDown")
            s.wait_for("→ hello from the peer")
            s.send_keys("PageUp")
            s.send_keys("h")
            s.wait_for("→ 48 54 54 50 2f 31 2e 30 20 32 30 30 20 4f 4b 0d   HTTP/1.0 200 OK.")
            s.send_keys("Left")
            s.wait_for("← 47 45 54 20 2f 68 65 6c 6c 6f 2e 74 78 74 20 48   GET /hello.txt H")
            s.send_keys("Escape")
            s.wait_for(" Protocol Detail ")
            server.terminate()

            # w writes what the list shows; tshark reads as many packets as the status line says.
            s.send_keys("w")
            text = s.wait_for(re.compile(r"✓ Saved \d+ packets to \S+\.pcap"))
            count, path = re.search(r"✓ Saved (\d+) packets to (\S+\.pcap)", text).groups()
            self.assertTrue(path.startswith(home + "/lumacord_capture_"), path)
            read = subprocess.run(["tshark", "-r", path], capture_output=True, text=True, timeout=60)
            self.assertEqual(read.returncode, 0, read.stderr)
            self.assertEqual(len(read.stdout.splitlines()), int(count))
            self.assertGreaterEqual(int(count), 10)  # handshake, request, response, teardown

            # c stops the capture: no new packets over two ticks while the peer keeps pinging; c
            # starts it again.
            s.send_keys("c")
            s.wait_for("○ STOPPED  on lab0", " c:Capture ")
            stopped_at = packet_total(s.capture())
            s.wait_clock_moves(2)
            text = s.capture()
            self.assertIn("○ STOPPED", text)
            self.assertEqual(packet_total(text), stopped_at)
            s.send_keys("c")
            s.wait_for("● CAPTURING  on lab0")
            s.wait_for_lines("new packets", lambda lines: (packet_total("\n".join(lines)) or 0) > stopped_at)

            s.send_keys("q")
            self.assertEqual(s.wait_exit(10), 0)

    def test_clicks_during_a_100_per_second_stream_select_the_drawn_packet(self):
        # Measured before: at about 90 packets a second, follow on, 9 of 10 clicks selected a packet
        # 18-104 numbers after the one drawn under the pointer, and at 80x24 half of them one that
        # was never drawn. Each click here comes 0.4 s after the frame it aims at, while some 40
        # packets arrive; m then marks what the click selected. Ticks are 5 s apart, so the click
        # lands before the next tick draws another frame however slow the machine.
        home = self.home("clicks", tick_s=5.0)
        env = {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "xdg")}
        with TmuxSession([BIN], width=80, height=24, netns=self.lab.host_ns, env=env) as s:
            s.wait_for("● CAPTURING")
            s.wait_capture_open()
            self.lab.popen_host(sys.executable, "-c", lab.UDP_SINK, lab.HOST_IP, "9996",
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            sender = self.lab.popen_peer(sys.executable, "-c", lab.PACED_UDP_SENDER, lab.HOST_IP, "9996", "100", "120",
                                         "60", "64", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            rows = range(5, 8)  # the list's three rows at 80x24
            for click in range(6):
                # A frame just drawn by a tick: the next one is five seconds away.
                shown = s.clock()
                lines = s.wait_for_lines("a frame drawn by a tick", lambda ls: CLOCK.search(ls[0]) and
                                         CLOCK.search(ls[0]).group(1) != shown and ls)
                row = rows[click % 3]
                drawn = lines[row].split()[1]
                self.assertTrue(drawn.isdigit(), lines[row])
                time.sleep(0.4)
                s.send_raw(f"\x1b[<0;40;{row + 1}M\x1b[<0;40;{row + 1}m".encode())
                s.send_keys("m")
                s.wait_for(re.compile(rf"┌ Packets \(\d+\) ★{click + 1} "))
                marked = [line.split()[1] for line in s.capture_lines()[5:8] if line.startswith("│★ ")]
                self.assertIn(drawn, marked, f"click {click + 1} on row {row}:\n" + "\n".join(lines))
                s.send_keys("f")
                s.wait_for("[FOLLOW]")
            sender.terminate()
            s.send_keys("q")
            self.assertEqual(s.wait_exit(10), 0)

    def test_capture_failure_is_shown(self):
        home = self.home("nosuch", capture_interface="nosuch0")
        with self.session(home) as s:
            s.wait_for(re.compile(r" ⚠ Capture failed: .+"))
            text = s.wait_for("○ STOPPED  on nosuch0  (0 pkts)")
            self.assertRegex(text, r" Packets \(0\) ")
            s.send_keys("q")
            self.assertEqual(s.wait_exit(10), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
