"""Files a new user's session touches, end to end in tmux inside the lab: two incidents frozen and
exported within one second give two bundles that each hold their own packets, and a FIFO planted
at config.toml or at a bundle's file name blocks nothing (the clock keeps ticking, q quits)."""

import glob
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "lab")]

import lab  # noqa: E402
from tmux_harness import InLab, TmuxSession, wait_until  # noqa: E402

BIN = os.environ["LUMACORD_BIN"]
TICK = 1.0  # the default refresh_rate_ms
CLOCK = re.compile(r"\d\d:\d\d:\d\d$")


def pcap_count(path):
    r = subprocess.run(["tshark", "-r", path], capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise AssertionError(f"tshark failed on {path}: {r.stderr}")
    return len(r.stdout.splitlines())


class Files(InLab, unittest.TestCase):
    def home(self):
        home = tempfile.mkdtemp(dir=self.tmp.name)
        return home, {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "xdg")}

    def assert_clock_ticks(self, s):
        clock = CLOCK.search(s.capture_lines()[0]).group(0)
        wait_until(lambda: not s.capture_lines()[0].endswith(clock), 3 * TICK, "the clock moving on")

    def test_two_incidents_within_one_second_get_two_consistent_bundles(self):
        home, env = self.home()
        with TmuxSession([BIN], width=200, height=50, netns=self.lab.host_ns, env=env) as s:
            s.wait_for("◉ LumaCord ", timeout=15)
            s.send_keys("R")
            s.wait_for("Flight recorder armed (5m)")
            self.lab.peer("ping", "-i", "0.2", "-c", "5", lab.HOST_IP, stdout=subprocess.DEVNULL, timeout=30)
            time.sleep(1.5 * TICK)  # a tick takes the pings into the record
            # Freeze, export, re-arm, freeze, export, all in one wall-clock second.
            while time.time() % 1 > 0.3:
                time.sleep(0.02)
            s.send_text("FERFE")
            # The header shows the start of the status only; the directories tell the rest.
            wait_until(lambda: len(glob.glob(os.path.join(home, "lumacord_incident_*", "summary.md"))) == 2,
                       15, "two bundles")
            s.wait_for("Incident bundle saved to ")
            self.assert_clock_ticks(s)
            s.send_keys("q")
            self.assertEqual(s.wait_exit(10), 0)

        bundles = sorted(glob.glob(os.path.join(home, "lumacord_incident_*")))
        self.assertEqual(len(bundles), 2, bundles)
        self.assertEqual(bundles[1], bundles[0] + "-2")
        counts = []
        for bundle in bundles:
            with open(os.path.join(bundle, "manifest.json"), encoding="utf-8") as f:
                manifest = json.load(f)
            self.assertEqual(manifest["state"], "frozen")
            pcap = os.path.join(bundle, "packets.pcap")
            held = pcap_count(pcap) if os.path.exists(pcap) else 0
            self.assertEqual(manifest["packet_count"], held, bundle)
            counts.append(held)
        self.assertGreaterEqual(counts[0], 5)  # the pings, at least

    def test_a_fifo_at_config_or_at_a_bundle_file_blocks_nothing(self):
        home, env = self.home()
        config_dir = os.path.join(home, "xdg", "lumacord")
        os.makedirs(config_dir)
        os.mkfifo(os.path.join(config_dir, "config.toml"))
        # Bundle names for the next minute, each already holding a FIFO manifest.json.
        start = time.time()
        for second in range(0, 60):
            name = time.strftime("lumacord_incident_%Y%m%d_%H%M%S", time.localtime(start + second))
            os.makedirs(os.path.join(home, name))
            os.mkfifo(os.path.join(home, name, "manifest.json"))

        with TmuxSession([BIN], width=200, height=50, netns=self.lab.host_ns, env=env) as s:
            s.wait_for("◉ LumaCord ", timeout=15)
            s.wait_for("Config not read (not a regular file): defaults in use")
            self.assert_clock_ticks(s)
            s.send_keys("R")
            s.wait_for("Flight recorder armed (5m)")
            s.send_keys("E")
            s.wait_for("Incident bundle saved to ", timeout=15)
            self.assert_clock_ticks(s)
            s.send_keys("q")
            self.assertEqual(s.wait_exit(10), 0)

        made = glob.glob(os.path.join(home, "lumacord_incident_*-2"))
        self.assertEqual(len(made), 1, made)
        with open(os.path.join(made[0], "manifest.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["state"], "frozen")


if __name__ == "__main__":
    unittest.main(verbosity=2)
