"""The flight recorder end to end, in tmux inside the lab at 200x50 in a zone of +05:30: R arms it,
pings and then a SYN sweep from the peer freeze it on the critical port-scan alert, E writes the
bundle (on a terminal shrunk to 80x24, into a home directory of 98 characters, as a user with a long
path would see its status), and a reader with nothing but python and tshark checks what is in it."""

import glob
import json
import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "lab")]

import lab  # noqa: E402
from tmux_harness import InLab, TmuxSession  # noqa: E402

BIN = os.environ["LUMACORD_BIN"]
JSON_FILES = ["manifest.json", "connections.json", "health.json", "bandwidth.json", "dns.json", "alerts.json"]


def tshark_lines(path, *args):
    r = subprocess.run(["tshark", "-r", path, *args], capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise AssertionError(f"tshark failed on {path}: {r.stderr}")
    return r.stdout.splitlines()


class Incident(InLab, unittest.TestCase):
    def test_arm_freeze_on_a_port_scan_and_export(self):
        # A home of 98 characters: the status must still name the bundle on an 80-column terminal.
        home = os.path.join(self.tmp.name, "deep")
        home = os.path.join(home, "h" * (98 - len(home) - 1))
        os.makedirs(home)
        env = {**self.env, "TZ": "XST-05:30", "HOME": home}
        with TmuxSession([BIN], width=200, height=50, netns=self.lab.host_ns, env=env) as s:
            s.wait_for("◉ LumaCord ")
            s.wait_capture_open()
            s.send_keys("R")
            text = s.wait_for("Flight recorder armed (5m)")
            self.assertIn(" REC 5m ", text)

            pings = self.lab.popen_peer("ping", "-i", "0.2", "-c", "10", lab.HOST_IP,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            pings.wait(timeout=30)
            scan = ("import socket, sys\n"
                    "for port in range(21001, 21026):\n"
                    "    c = socket.socket(); c.settimeout(0.5)\n"
                    "    c.connect_ex((sys.argv[1], port)); c.close()\n")
            self.lab.peer(sys.executable, "-c", scan, lab.HOST_IP, timeout=60)
            text = s.wait_for("Incident frozen: critical port scan alert")
            self.assertIn(" FROZEN ", text)
            self.assertNotIn(" REC 5m ", text)

            # At 80x24 the header keeps every tab number, both badges and the clock; the status,
            # with no room there, stands on the footer with the bundle's name whole.
            s.resize(80, 24)
            header = re.compile(r"^◉ .*\[1\].*\[8\] ⚠ \d+  FROZEN .*  \d\d:\d\d:\d\d *$", re.M)
            s.wait_for(header)
            s.send_keys("E")
            text = s.wait_for(re.compile(r"Incident bundle saved to \S*/(lumacord_incident_\d{8}_\d{6})"))
            shown = re.search(r"Incident bundle saved to \S*/(lumacord_incident_\d{8}_\d{6})", text).group(1)
            self.assertRegex(text.split("\n")[0], header)
            for n in range(1, 9):
                self.assertIn(f"[{n}]", text.split("\n")[0])
            s.send_keys("q")
            self.assertEqual(s.wait_exit(10), 0)

        bundles = glob.glob(os.path.join(home, "lumacord_incident_*"))
        self.assertEqual(len(bundles), 1, bundles)
        self.assertEqual(os.path.basename(bundles[0]), shown)
        self.check_bundle(bundles[0])

    def check_bundle(self, bundle):
        # Every JSON file parses.
        docs = {}
        for name in JSON_FILES:
            with open(os.path.join(bundle, name), encoding="utf-8") as f:
                docs[name] = json.load(f)
        manifest = docs["manifest.json"]
        self.assertEqual(manifest["state"], "frozen")
        self.assertEqual(manifest["freeze_reason"], "critical port scan alert")
        self.assertEqual(manifest["window_seconds"], 300)
        self.assertTrue(manifest["armed_at"].endswith(" +05:30"), manifest["armed_at"])
        self.assertTrue(manifest["frozen_at"].endswith(" +05:30"), manifest["frozen_at"])
        for kind in ["connection_snapshots", "health_snapshots", "bandwidth_snapshots", "dns_snapshots"]:
            self.assertGreaterEqual(manifest[kind], 2, kind)
        self.assertEqual(len(docs["connections.json"]), manifest["connection_snapshots"])
        self.assertEqual(len(docs["alerts.json"]), manifest["alert_events"])

        # tshark reads every kept packet; the sweep's SYNs are among them.
        pcap = os.path.join(bundle, "packets.pcap")
        self.assertEqual(len(tshark_lines(pcap)), manifest["packet_count"])
        syns = tshark_lines(pcap, "-Y", "tcp.flags.syn == 1 && tcp.flags.ack == 0 && tcp.dstport >= 21001")
        self.assertGreaterEqual(len(syns), 20)
        pings = tshark_lines(pcap, "-Y", "icmp.type == 8")
        self.assertGreaterEqual(len(pings), 1)

        scans = [a for a in docs["alerts.json"] if a["category"] == "Port Scan"]
        self.assertEqual(len(scans), 1, docs["alerts.json"])
        self.assertEqual(scans[0]["severity"], "Critical")
        self.assertTrue(scans[0]["timestamp"].endswith(" +05:30"))

        with open(os.path.join(bundle, "summary.md"), encoding="utf-8") as f:
            summary = f.read()
        self.assertIn("- Trigger: `critical port scan alert`\n", summary)
        self.assertIn(f"- Packets retained: `{manifest['packet_count']}`\n", summary)
        self.assertRegex(summary, r"Critical / Port Scan — Port scan from 10\.77\.0\.1 ")


if __name__ == "__main__":
    unittest.main(verbosity=2)
