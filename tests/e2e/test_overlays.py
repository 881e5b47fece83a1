"""The settings editor, the help overlay, the mouse and the connection export end to end, in tmux
at 200x50 inside the lab, in one run: ',' steps the theme and commits and saves the refresh rate
(read back with tomllib); '?' and the wheel reach the last help row; a press on a tab label
switches tabs; 'e' writes every connection, a client named "a,b" included, as JSON and CSV that
Python reads back; a link planted at the coming names is never written through."""

import csv
import glob
import json
import os
import re
import sys
import time
import tomllib
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "lab")]

from tmux_harness import WAIT, InLab, TmuxSession, wait_until  # noqa: E402

BIN = os.environ["LUMACORD_BIN"]
WIDTH, HEIGHT = 200, 50
PORT = 9123


def wheel_down(column, row):
    return f"\x1b[<65;{column + 1};{row + 1}M".encode()


def left_press(column, row):
    return f"\x1b[<0;{column + 1};{row + 1}M\x1b[<0;{column + 1};{row + 1}m".encode()


class OverlaysInLab(InLab, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # A client whose process name holds a comma, connected over loopback to a plain listener.
        cls.server = cls.lab.popen_host(sys.executable, "-c", (
            "import socket,time\n"
            f"l=socket.socket();l.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);l.bind(('127.0.0.1',{PORT}))\n"
            "l.listen();c,_=l.accept();time.sleep(600)\n"))
        cls.client = cls.lab.popen_host(sys.executable, "-c", (
            "import ctypes,socket,time\n"
            "ctypes.CDLL(None).prctl(15, b'a,b', 0, 0, 0)\n"  # PR_SET_NAME
            "for _ in range(200):\n"
            "    try:\n"
            f"        c=socket.create_connection(('127.0.0.1',{PORT}));break\n"
            "    except OSError: time.sleep(0.05)\n"
            "time.sleep(600)\n"))

    def test_settings_help_mouse_and_export(self):
        home = self.env["HOME"]
        config = os.path.join(self.env["XDG_CONFIG_HOME"], "lumacord", "config.toml")
        s = TmuxSession([BIN], width=WIDTH, height=HEIGHT, netns=self.lab.host_ns, env=self.env)
        self.addCleanup(s.close)
        s.start()
        s.wait_for("[1] Dashboard")

        # Settings: Right steps the theme; row 2 rejects 99 and takes +250; S saves the file.
        s.send_keys(",")
        s.wait_for(f" Settings — {config} ")
        s.wait_for("▸ Theme                 ◀ dark ▶")
        s.send_keys("Right")
        s.wait_for("◀ light ▶")
        s.send_keys("Down", "Down", "Enter")
        s.wait_for("▸ Refresh Rate (ms)     1000▏")
        s.send_keys(*["BSpace"] * 4)
        s.send_text("99")
        s.send_keys("Enter")
        s.wait_for("✗ Must be 100–5000")
        s.send_keys("Enter", *["BSpace"] * 4)
        s.send_text("+250")
        s.send_keys("Enter")
        s.wait_for("✓ Applied")
        s.wait_for("▸ Refresh Rate (ms)     250")
        s.send_keys("S")
        s.wait_for(f"✓ Saved to {config}")
        with open(config, "rb") as f:
            saved = tomllib.load(f)
        self.assertEqual(saved["theme"], "light")
        self.assertEqual(saved["refresh_rate_ms"], 250)
        s.send_keys("Escape")
        # A key right behind Esc would read as Alt and that key: wait for the popup to close.
        wait_until(lambda: " Settings — " not in s.capture(), WAIT, "the settings popup to close")

        # Help: the wheel scrolls it to its last row.
        s.send_keys("?")
        s.wait_for("GLOBAL KEYS")
        self.assertNotIn("(space)", s.capture())
        for _ in range(30):
            s.send_raw(wheel_down(100, 25))
        s.wait_for(re.compile(r"\(space\) +Chat: SYN, DNS query, ARP, normal traffic"))
        s.send_keys("?")

        # A press on the "[4] Packets" label (columns 62-72 of the header) switches to Packets.
        s.send_raw(left_press(65, 1))
        s.wait_for(re.compile(r" Packets \(\d+"))

        # Export from Connections: every connection, the "a,b" client whole in both files.
        s.send_keys("2")
        s.wait_for(" CONNECTIONS ")
        s.wait_for(re.compile(rf"a,b +\d+ TCP +127\.0\.0\.1:{PORT} +ESTABLISHED"))
        s.send_keys("e")
        text = s.wait_for(re.compile(r"Exported \d+ connections to \S+\.json \+ \.csv"))
        count = int(re.search(r"Exported (\d+) connections", text).group(1))
        [json_path] = glob.glob(os.path.join(home, "lumacord_connections_*.json"))
        [csv_path] = glob.glob(os.path.join(home, "lumacord_connections_*.csv"))
        self.assertEqual(json_path[:-5], csv_path[:-4])
        with open(json_path, encoding="utf-8") as f:
            records = json.load(f)
        with open(csv_path, newline="", encoding="utf-8") as f:
            rows = list(csv.reader(f))
        self.assertEqual(len(records), count)
        self.assertEqual(rows[0], ["process", "pid", "protocol", "state", "local_address", "remote_address"])
        self.assertEqual(len(rows), count + 1)
        self.assertTrue(all(len(r) == 6 for r in rows), rows)
        client_rows = [r for r in rows if r[0] == "a,b" and r[5] == f"127.0.0.1:{PORT}"]
        self.assertEqual(len(client_rows), 1, rows)
        self.assertEqual(client_rows[0][1], str(self.client.pid))
        client_records = [r for r in records if r["process"] == "a,b" and r["remote_address"] == f"127.0.0.1:{PORT}"]
        self.assertEqual(len(client_records), 1, records)
        self.assertEqual(client_records[0]["pid"], self.client.pid)
        self.assertEqual(sorted(client_records[0]), ["local_address", "pid", "process", "protocol",
                                                     "remote_address", "state"])

        # Links at the names of the coming seconds: the export moves on to "-2" and the target is
        # untouched.
        target = os.path.join(home, "target")
        with open(target, "w") as f:
            f.write("untouched")
        now = time.time()
        for second in range(-2, 30):
            stamp = time.strftime("%Y%m%d_%H%M%S", time.localtime(now + second))
            link = os.path.join(home, f"lumacord_connections_{stamp}.json")
            if not os.path.lexists(link):
                os.symlink(target, link)
        s.send_keys("e")
        s.wait_for(re.compile(r"Exported \d+ connections to \S+-2\.json \+ \.csv"))
        with open(target) as f:
            self.assertEqual(f.read(), "untouched")
        self.assertEqual(len(glob.glob(os.path.join(home, "lumacord_connections_*-2.csv"))), 1)

        s.send_keys("q")
        self.assertEqual(s.wait_exit(10), 0)


if __name__ == "__main__":
    unittest.main()
