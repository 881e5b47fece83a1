"""lumacord under a steady load, in tmux inside the lab, as a new user would run it: the flight
recorder keeps every datagram of a burst far larger than the packet store, and after a minute of
short UDP conversations a new HTTP conversation still has its payload in the stream view."""

import glob
import json
import os
import re
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "lab")]

import lab  # noqa: E402
from tmux_harness import InLab, TmuxSession  # noqa: E402

BIN = os.environ["LUMACORD_BIN"]
FLOOD_PORT = 9997



def tshark_lines(path, *args):
    r = subprocess.run(["tshark", "-r", path, *args], capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise AssertionError(f"tshark failed on {path}: {r.stderr}")
    return r.stdout.splitlines()


def write_config(home, *lines):
    directory = os.path.join(home, "xdg", "lumacord")
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "config.toml"), "w") as f:
        f.write("\n".join(lines) + "\n")


class CaptureLoad(InLab, unittest.TestCase):
    def home(self, name, *config):
        home = os.path.join(self.tmp.name, name)
        os.makedirs(home)
        write_config(home, *config)
        return home, {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "xdg")}

    def send(self, rate, seconds, every, size):
        r = self.lab.peer(sys.executable, "-c", lab.PACED_UDP_SENDER, lab.HOST_IP, str(FLOOD_PORT), str(rate), str(seconds),
                          str(every), str(size), timeout=seconds + 60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return int(r.stdout.split()[0])

    def test_the_recorder_keeps_every_datagram_of_8000_per_second(self):
        # Measured before: the recorder read the 5,000-record store once per tick and kept about
        # 12,100 of these 16,000.
        home, env = self.home("recorder")
        with TmuxSession([BIN], width=200, height=50, netns=self.lab.host_ns, env=env) as s:
            s.wait_for("◉ LumaCord ", timeout=15)
            s.send_keys("R")
            s.wait_for("Flight recorder armed (5m)")
            self.assertEqual(self.send(8000, 2, 10, 64), 16000)
            time.sleep(1.5)  # the capture's last batch and a tick
            s.send_keys("F")
            s.wait_for("Incident frozen: manual freeze")
            s.send_keys("E")
            s.wait_for("Incident bundle saved to ", timeout=30)
            s.send_keys("q")
            self.assertEqual(s.wait_exit(10), 0)

        bundles = glob.glob(os.path.join(home, "lumacord_incident_*"))
        self.assertEqual(len(bundles), 1, bundles)
        with open(os.path.join(bundles[0], "manifest.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        pcap = os.path.join(bundles[0], "packets.pcap")
        self.assertEqual(len(tshark_lines(pcap)), manifest["packet_count"])
        numbers = tshark_lines(pcap, "-d", f"udp.port=={FLOOD_PORT},data", "-Y", f"udp.dstport == {FLOOD_PORT} && !icmp",
                               "-T", "fields", "-e", "data.data")
        self.assertEqual(len(numbers), 16000)
        self.assertEqual(len({n[:16] for n in numbers}), 16000)
        self.assertEqual(manifest["dropped_packets"], 0)

    def test_a_new_conversation_has_its_payload_after_a_minute_of_short_ones(self):
        # Measured before: ended conversations kept the table's payload budget, and after a few
        # minutes every new conversation's stream view was empty ("0 segments … Lines: 0").
        www = os.path.join(self.tmp.name, "www")
        os.makedirs(www)
        with open(os.path.join(www, "hello.txt"), "w") as f:
            f.write("hello from the peer\n")
        home, env = self.home("streams", 'default_tab = "packets"', "packet_follow = true")
        with TmuxSession([BIN], width=200, height=50, netns=self.lab.host_ns, env=env) as s:
            s.wait_for("● CAPTURING  on lab0", timeout=15)
            self.send(5000, 60, 1, 64)

            server = self.lab.popen_peer("python3", "-m", "http.server", "--bind", lab.GATEWAY, "8000", cwd=www,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                deadline = time.monotonic() + 10
                while ":8000 " not in self.lab.peer("ss", "-Hltn").stdout:
                    self.assertLess(time.monotonic(), deadline, "the HTTP server did not start")
                    time.sleep(0.1)
                fetch = ("import sys, urllib.request\n"
                         "print(urllib.request.urlopen(f'http://{sys.argv[1]}:8000/hello.txt', timeout=5)"
                         ".read().decode())")
                r = self.lab.host("python3", "-c", fetch, lab.GATEWAY)
                self.assertEqual(r.stdout.strip(), "hello from the peer", r.stderr)
            finally:
                server.terminate()
                server.wait(timeout=10)

            s.send_keys("/")
            s.send_text("port 8000")
            s.send_keys("Enter")
            s.wait_for(re.compile(r"TCP\s+74\s+#\d+\s+10\.77\.0\.2:\d+ → 10\.77\.0\.1:8000"), timeout=5)
            s.send_keys("Enter")
            s.wait_for(" Protocol Detail ")
            s.send_keys("s")
            text = s.wait_for(re.compile(r" TCP Stream #\d+ ── 10\.77\.0\.1:8000 ↔ 10\.77\.0\.2:\d+"))
            self.assertIn("GET /hello.txt HTTP/1.1", text)
            self.assertNotIn(" 0 segments", text)
            s.send_keys("q")


if __name__ == "__main__":
    unittest.main(verbosity=2)
