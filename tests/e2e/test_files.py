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
from tmux_harness import WAIT, InLab, TmuxSession, wait_until  # noqa: E402

BIN = os.environ["LUMACORD_BIN"]
TICK = 1.0  # the default refresh_rate_ms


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
        # A blocked run loop would draw no frame for good; a tick is a second.
        s.wait_clock_moves(timeout=10 * TICK)

    def test_two_incidents_within_one_second_get_two_consistent_bundles(self):
        home, env = self.home()
        finished = os.path.join(home, "lumacord_incident_*", "summary.md")
        with TmuxSession([BIN], width=200, height=50, netns=self.lab.host_ns, env=env) as s:
            s.wait_for("◉ LumaCord ")
            s.wait_capture_open()
            for attempt in range(5):
                s.send_keys("R")
                s.wait_for("Flight recorder armed (5m)")
                # Freezing takes in what the capture has seen: once every echo reply is listed, every
                # frame of the pings is. Each round's pings have a size of their own.
                pings, size = 5, 100 + attempt
                self.lab.peer("ping", "-i", "0.2", "-c", str(pings), "-s", str(size), lab.HOST_IP,
                              stdout=subprocess.DEVNULL, timeout=60)
                s.send_keys("4")
                reply = re.compile(rf"ICMP +{42 + size} +10\.77\.0\.2 → 10\.77\.0\.1 Echo Reply")
                s.wait_for_lines("every echo reply listed",
                                 lambda lines: sum(1 for line in lines if reply.search(line)) == pings)
                # Freeze, export, re-arm, freeze, export, all in one wall-clock second; again should
                # a busy machine stretch the five keys over the end of one.
                self.at_the_start_of_a_second()
                before = set(glob.glob(finished))
                s.send_text("FERFE")
                # The header shows the start of the status only; the directories tell the rest.
                wait_until(lambda: len(set(glob.glob(finished)) - before) == 2, WAIT, "two bundles")
                bundles = sorted(os.path.dirname(path) for path in set(glob.glob(finished)) - before)
                if bundles[1] == bundles[0] + "-2":
                    break
            s.wait_for("Incident bundle saved to ")
            self.assert_clock_ticks(s)
            s.send_keys("q")
            self.assertEqual(s.wait_exit(10), 0)

        self.assertEqual(bundles[1], bundles[0] + "-2", "no two bundles within one second in five rounds")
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

    def at_the_start_of_a_second(self):
        while time.time() % 1 > 0.3:
            time.sleep(0.02)

    # Measured: a config.toml its owner made read-only got "✓ Saved" and was replaced (comment and
    # theme gone); two w or two e within one second lost the newer export to "File exists", and
    # the e message named no file.
    def test_a_read_only_config_is_kept_and_exports_never_fail_on_a_taken_name(self):
        home, env = self.home()
        config_dir = os.path.join(home, "xdg", "lumacord")
        os.makedirs(config_dir)
        config = os.path.join(config_dir, "config.toml")
        mine = '# my settings\ntheme = "nord"\n'
        with open(config, "w") as f:
            f.write(mine)
        os.chmod(config, 0o444)
        with TmuxSession([BIN], width=200, height=50, netns=self.lab.host_ns, env=env) as s:
            s.wait_for("◉ LumaCord ")
            s.send_keys(",")
            s.wait_for("Settings — ")
            s.send_keys("S")
            s.wait_for(f"✗ Save failed: {config} is read-only, not replaced")
            s.send_keys("Escape")
            # A key right behind Esc would be read as Alt and that key.
            wait_until(lambda: "Settings — " not in s.capture(), WAIT, "the settings closed")

            s.send_keys("4")
            s.wait_for("● CAPTURING  on lab0")
            s.wait_capture_open()
            self.lab.peer("ping", "-c", "2", "-i", "0.2", lab.HOST_IP, stdout=subprocess.DEVNULL, timeout=30)
            self.at_the_start_of_a_second()
            s.send_text("ww")
            wait_until(lambda: len(glob.glob(os.path.join(home, "lumacord_capture_*.pcap"))) == 2, WAIT,
                       "two pcap files")
            s.wait_for(re.compile(r"Saved \d+ packets to \S+\.pcap"))

            s.send_keys("2")
            s.wait_for(" CONNECTIONS ")
            self.at_the_start_of_a_second()
            s.send_text("ee")
            wait_until(lambda: len(glob.glob(os.path.join(home, "lumacord_connections_*"))) == 4, WAIT, "two exports")
            s.wait_for(re.compile(r"Exported \d+ connections to \S+\.json \+ \.csv"))
            s.send_keys("q")
            self.assertEqual(s.wait_exit(10), 0)

        with open(config) as f:
            self.assertEqual(f.read(), mine)
        self.assertEqual(os.stat(config).st_mode & 0o777, 0o444)
        pcaps = sorted(glob.glob(os.path.join(home, "lumacord_capture_*.pcap")))
        # Within one second the second takes "-2"; should the presses straddle a second, each has
        # its own time stamp.
        if pcaps[0][:-5] + "-2.pcap" in pcaps:
            self.assertEqual(pcaps[1], pcaps[0][:-5] + "-2.pcap")
        for pcap in pcaps:
            self.assertGreaterEqual(pcap_count(pcap), 2)
        exports = sorted(glob.glob(os.path.join(home, "lumacord_connections_*")))
        stems = sorted({os.path.splitext(path)[0] for path in exports})
        self.assertEqual(len(stems), 2, exports)
        for stem in stems:
            self.assertTrue(os.path.exists(stem + ".json") and os.path.exists(stem + ".csv"), exports)
            with open(stem + ".json", encoding="utf-8") as f:
                self.assertIsInstance(json.load(f), list)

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
            s.wait_for("◉ LumaCord ")
            s.wait_for("Config not read (not a regular file): defaults in use")
            self.assert_clock_ticks(s)
            s.send_keys("R")
            s.wait_for("Flight recorder armed (5m)")
            s.send_keys("E")
            s.wait_for("Incident bundle saved to ")
            self.assert_clock_ticks(s)
            s.send_keys("q")
            self.assertEqual(s.wait_exit(10), 0)

        made = glob.glob(os.path.join(home, "lumacord_incident_*-2"))
        self.assertEqual(len(made), 1, made)
        with open(os.path.join(made[0], "manifest.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["state"], "frozen")


if __name__ == "__main__":
    unittest.main(verbosity=2)
