"""Hostile input end to end, lumacord in tmux in the lab capturing on lab0: a DNS query whose name
is built of clusters tmux draws wider than one cell (a base with six wide marks, flags) selected
on Packets at 90x32 and 200x50 keeps every row's borders and the header on the first row; a paste
of 100,000 characters into the display filter line with 5,000 packets stored costs a few frames,
not one per character, and Ctrl+C then quits."""

import os
import re
import struct
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "lab")]

import lab  # noqa: E402
from tmux_harness import WAIT, InLab, TmuxSession, wait_until  # noqa: E402

BIN = os.environ["LUMACORD_BIN"]
WIDE_MARKS = ("a" + "\u302e" * 6).encode() * 3
FLAGS = "\U0001F1FA\U0001F1F8".encode() * 7
BORDERS = {"│": "│", "┌": "┐", "└": "┘"}
SYNC_BEGIN = b"\x1b[?2026h"  # every frame the program draws begins with it


def dns_query(labels):
    qname = b"".join(bytes([len(label)]) + label for label in labels) + b"\0"
    return struct.pack(">HHHHHH", 0x1234, 0x0100, 1, 0, 0, 0) + qname + struct.pack(">HH", 1, 1)


class HostileText(InLab, unittest.TestCase):
    def session(self, name, width, height):
        home = os.path.join(self.tmp.name, name)
        directory = os.path.join(home, "xdg", "lumacord")
        os.makedirs(directory)
        with open(os.path.join(directory, "config.toml"), "w") as f:
            f.write('default_tab = "packets"\nrefresh_rate_ms = 1000\npacket_follow = true\n')
        env = {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "xdg")}
        return TmuxSession([BIN], width=width, height=height, netns=self.lab.host_ns, env=env)

    def send_query(self, labels):
        code = ("import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                f"s.sendto(bytes.fromhex('{dns_query(labels).hex()}'), ('{lab.GATEWAY}', 53))")
        self.lab.host("python3", "-c", code)

    def assert_screen_intact(self, s, height):
        lines = s.capture_settled().split("\n")[:height]
        self.assertEqual(len(lines), height)
        self.assertTrue(lines[0].startswith("◉ LumaCord "), lines[0])
        for n, line in enumerate(lines):
            if line[:1] in BORDERS:
                self.assertTrue(line.rstrip().endswith(BORDERS[line[0]]), f"row {n}: {line!r}")

    def select_hostile_query(self, name, width, height, labels):
        with self.session(name, width, height) as s:
            s.wait_for("Packet Detail")
            s.wait_capture_open()
            self.send_query(labels)
            s.send_keys("/")
            s.send_text("ztag")
            s.send_keys("Enter")
            s.wait_for("Packets (1 /")
            s.send_keys("f")
            s.send_keys("Enter")
            s.wait_for("ztag, Type: A")
            # A few more frames, each updating the list title and the header figures.
            start = s.capture()
            wait_until(lambda: s.capture() != start, WAIT, "a later frame")
            self.assert_screen_intact(s, height)
            s.send_keys("q")
            s.wait_exit(timeout=10)
            self.assertEqual(s.exit_status(), 0)

    def test_paste_into_the_filter_line_with_5000_packets_stored(self):
        with self.session("paste", 120, 40) as s:
            s.wait_for("Packet Detail")
            s.wait_capture_open()
            flood = ("import socket, time; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                     "for i in range(5200):\n"
                     f"    s.sendto(b'x', ('{lab.HOST_IP}', 9))\n"
                     "    if i % 100 == 99: time.sleep(0.01)\n")
            self.lab.peer("python3", "-c", flood)
            s.wait_for(re.compile(r"Packets \((5\d{3}|[6-9]\d{3}|\d{5,})\)"), timeout=30)
            s.send_keys("/")
            s.wait_for(" / █")
            paste = os.path.join(self.tmp.name, "paste.txt")
            with open(paste, "w") as f:
                f.write("tcp and port 443 or contains x" + "y" * 99_970)
            s._tmux("load-buffer", "-b", "paste", paste)
            output = os.path.join(self.tmp.name, "paste-output")
            s.record_output(output)
            started = time.monotonic()
            s._tmux("paste-buffer", "-b", "paste", "-t", s.target)
            # Ctrl+C waits behind every pasted key: the exit marks the end of the paste.
            s.send_keys("C-c")
            s.wait_exit(timeout=60)
            elapsed = time.monotonic() - started
            with open(output, "rb") as f:
                frames = f.read().count(SYNC_BEGIN)
            print(f"paste and quit took {elapsed:.2f} s and {frames} frames", file=sys.stderr)
            self.assertEqual(s.exit_status(), 0)
            # Keys that came in together are handled before the next frame is drawn: a frame per
            # character would be 100,000 frames, each filtering the 5,000 packets.
            self.assertLess(frames, 1000)

    def test_wide_marks_at_90x32(self):
        # 90 columns for the wide marks; 32 rows so the detail keeps the query line beside the
        # hex dump's three rows, which a shorter screen gives the dump first.
        self.select_hostile_query("marks", 90, 32, [WIDE_MARKS] * 4 + [b"ztag"])

    def test_flags_at_200x50(self):
        self.select_hostile_query("flags", 200, 50, [FLAGS] * 3 + [b"ztag"])


if __name__ == "__main__":
    unittest.main()
