"""lumacord under a steady load, in tmux inside the lab, as a new user would run it: the flight
recorder keeps every datagram of a burst far larger than the packet store; after a minute of
short UDP conversations, or a flood over a thousand ports, a new HTTP conversation still has its
payload in the stream view; a conversation stays one stream through a half-close answered seconds
later and through a long silence; and the 64 KB frames of a download keep memory within bounds."""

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
from tmux_harness import WAIT, InLab, TmuxSession  # noqa: E402

BIN = os.environ["LUMACORD_BIN"]
FLOOD_PORT = 9997
QUIET_PORT = 9300      # a UDP conversation silent for longer than 30 s
HALF_CLOSE_PORT = 9301  # a TCP request whose client shuts its side, answered 7 s later
SILENCE = 35
# A row of the Packets list: its packet number; and the length of a segment of the download.
PACKET_ROW = re.compile(r"^│\S?\s+(\d+)\s+\d\d:\d\d:\d\d\.\d+\s")
DATA_LENGTH = re.compile(r"\sTCP\s+(\d+)\s+#\d+\s+10\.77\.0\.1:8000 → ")
# The first packet of the host's request to the peer's web server, as the list shows it.
HTTP_ROW = re.compile(r"TCP\s+74\s+#\d+\s+10\.77\.0\.2:\d+ → 10\.77\.0\.1:8000")

# Run in the host namespace as `python3 -c HALF_CLOSE_SERVER address port`: reads a request until
# the client shuts its side down, answers 7 s later and closes.
HALF_CLOSE_SERVER = r"""
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(1)
print("ready", flush=True)
c, _ = s.accept()
while c.recv(65536):
    pass
time.sleep(7)
c.sendall(b"ANSWER-SEVEN-SECONDS-LATER\n")
c.close()
"""

# Run in the peer as `python3 -c HALF_CLOSE_CLIENT address port`.
HALF_CLOSE_CLIENT = r"""
import socket, sys
c = socket.create_connection((sys.argv[1], int(sys.argv[2])))
c.sendall(b"REQUEST-THEN-HALF-CLOSE\n")
c.shutdown(socket.SHUT_WR)
print(c.recv(65536).decode().strip(), flush=True)
"""

# Run in the peer as `taskset -c 0 python3 -c MARKER address`: one datagram to the discard port.
# Sent from the CPU the flood was sent from, it reaches lab0 after every datagram of the flood: a
# CPU hands what it sends on to the receiving side in the order sent. Once the capture shows it, the
# capture has seen the whole flood.
MARKER = r"""
import socket, sys
socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"FLOOD-SENT", (sys.argv[1], 9))
"""
MARKER_ROW = re.compile(r"UDP\s+\d+\s+#\d+\s+10\.77\.0\.1:\d+ → 10\.77\.0\.2:9 ")
SENDING_CPU = "0"

# Run in the peer as `python3 -c QUIET_SENDER source destination port seconds`: one datagram, a
# silence, then another from the same socket.
QUIET_SENDER = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 45000))
s.sendto(b"FIRST-DATAGRAM", (sys.argv[2], int(sys.argv[3])))
time.sleep(float(sys.argv[4]))
s.sendto(b"RESUMED-DATAGRAM", (sys.argv[2], int(sys.argv[3])))
"""



def peak_rss_mb(pid):
    """The highest resident set the process has had (VmHWM)."""
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:")) / 1024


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
        r = self.lab.peer("taskset", "-c", SENDING_CPU, sys.executable, "-c", lab.PACED_UDP_SENDER, lab.HOST_IP,
                          str(FLOOD_PORT), str(rate), str(seconds), str(every), str(size), timeout=seconds + 60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return int(r.stdout.split()[0])

    def freeze_export_and_quit(self, s, home):
        """F, E and q; the one incident bundle written into `home`."""
        s.send_keys("F")
        s.wait_for("Incident frozen: manual freeze")
        s.send_keys("E")
        s.wait_for("Incident bundle saved to ", timeout=120)
        s.send_keys("q")
        self.assertEqual(s.wait_exit(30), 0)
        bundles = glob.glob(os.path.join(home, "lumacord_incident_*"))
        self.assertEqual(len(bundles), 1, bundles)
        return bundles[0]

    def wait_flood_captured(self, s):
        """Waits until the capture has seen every datagram sent so far (see MARKER); leaves the
        Packets tab showing the marker."""
        self.lab.peer("taskset", "-c", SENDING_CPU, sys.executable, "-c", MARKER, lab.HOST_IP, check=True)
        s.send_keys("4", "/")
        s.send_text("port 9")
        s.send_keys("Enter")
        s.wait_for(MARKER_ROW)

    def test_the_recorder_keeps_every_datagram_of_8000_per_second(self):
        # Measured before: the recorder read the 5,000-record store once per tick and kept about
        # 12,100 of these 16,000.
        home, env = self.home("recorder")
        with TmuxSession([BIN], width=200, height=50, netns=self.lab.host_ns, env=env) as s:
            s.wait_for("◉ LumaCord ")
            s.wait_capture_open()
            s.send_keys("R")
            s.wait_for("Flight recorder armed (5m)")
            self.assertEqual(self.send(8000, 2, 10, 64), 16000)
            self.wait_flood_captured(s)  # freezing takes in what the capture has seen
            bundle = self.freeze_export_and_quit(s, home)

        with open(os.path.join(bundle, "manifest.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        pcap = os.path.join(bundle, "packets.pcap")
        self.assertEqual(len(tshark_lines(pcap)), manifest["packet_count"])
        numbers = tshark_lines(pcap, "-d", f"udp.port=={FLOOD_PORT},data", "-Y", f"udp.dstport == {FLOOD_PORT} && !icmp",
                               "-T", "fields", "-e", "data.data")
        self.assertEqual(len(numbers), 16000)
        self.assertEqual(len({n[:16] for n in numbers}), 16000)
        self.assertEqual(manifest["dropped_packets"], 0)

    def test_a_new_conversation_has_its_payload_after_a_minute_of_short_ones(self):
        # Measured before: ended conversations kept the table's payload budget, and after a few
        # minutes every new conversation's stream view was empty ("0 segments … Lines: 0").
        home, env = self.home("streams", 'default_tab = "packets"', "packet_follow = true")
        with TmuxSession([BIN], width=200, height=50, netns=self.lab.host_ns, env=env) as s:
            s.wait_for("● CAPTURING  on lab0")
            s.wait_capture_open()
            self.send(5000, 60, 1, 64)

            server = self.http_server("www", "hello from the peer")
            try:
                self.assertEqual(self.fetch_hello(), "hello from the peer")
            finally:
                server.terminate()
                server.wait(timeout=10)

            text = self.show_stream(s, "port 8000", HTTP_ROW, "GET /hello.txt HTTP/1.1")
            self.assertNotIn(" 0 segments", text)
            s.send_keys("q")

    def test_the_big_frames_of_a_download_stay_within_the_memory_bounds(self):
        # The veth hands the capture frames of up to 64 KB (segmentation offload). Measured before:
        # with the recorder armed, 20,000 of them were held whatever they weighed, and a 6-second
        # download took the resident set from 18 to 1,371 MB.
        home, env = self.home("download", 'default_tab = "packets"', "packet_follow = true")
        server = self.http_server("www-download", "big.bin follows")
        with open(os.path.join(self.tmp.name, "www-download", "big.bin"), "wb") as f:
            f.truncate(1 << 30)  # sparse: read as zeros
        try:
            with TmuxSession([BIN], width=200, height=50, netns=self.lab.host_ns, env=env) as s:
                s.wait_for("● CAPTURING  on lab0")
                s.wait_capture_open()
                pid = s.pid()
                s.send_keys("R")
                s.wait_for("Flight recorder armed (5m)")
                # Fetched again until the capture has taken more packets than the recorder's count
                # holds: counted alone, they would be gigabytes.
                newest, longest, fetches = 0, 0, 0
                while newest < 25000:
                    self.assertLess(fetches, 50, "the capture never took 25,000 packets")
                    r = self.lab.host("curl", "-s", "-o", "/dev/null", f"http://{lab.GATEWAY}:8000/big.bin", timeout=600)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    fetches += 1
                    lines = s.capture().splitlines()
                    newest = max([newest, *(int(m.group(1)) for m in map(PACKET_ROW.match, lines) if m)])
                    longest = max([longest, *(int(m.group(1)) for m in map(DATA_LENGTH.search, lines) if m)])
                if longest <= 1514:
                    self.skipTest("the lab's veth joined no segments: no big frames to hold")
                self.assertLess(peak_rss_mb(pid), 512)
                bundle = self.freeze_export_and_quit(s, home)
        finally:
            server.terminate()
            server.wait(timeout=10)

        with open(os.path.join(bundle, "manifest.json"), encoding="utf-8") as f:
            self.assertLess(json.load(f)["packet_count"], 20000)
        with open(os.path.join(bundle, "summary.md"), encoding="utf-8") as f:
            self.assertRegex(f.read(), r"\n- Packets let go for memory: `[1-9]\d*` \(big packets filled the ")

    def http_server(self, name, text):
        """A web server in the peer on port 8000 whose hello.txt holds `text`, listening."""
        www = os.path.join(self.tmp.name, name)
        os.makedirs(www)
        with open(os.path.join(www, "hello.txt"), "w") as f:
            f.write(text + "\n")
        server = self.lab.popen_peer("python3", "-m", "http.server", "--bind", lab.GATEWAY, "8000", cwd=www,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + WAIT
        while ":8000 " not in self.lab.peer("ss", "-Hltn").stdout:
            self.assertLess(time.monotonic(), deadline, "the HTTP server did not start")
            time.sleep(0.1)
        return server

    def fetch_hello(self):
        fetch = ("import sys, urllib.request\n"
                 "print(urllib.request.urlopen(f'http://{sys.argv[1]}:8000/hello.txt', timeout=30).read().decode())")
        r = self.lab.host("python3", "-c", fetch, lab.GATEWAY)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.strip()

    def show_stream(self, s, display_filter, row, *shown):
        """Filters the list, selects the first row, opens its stream and gives the Stream View once
        it shows `shown`."""
        s.send_keys("/")
        s.send_text(display_filter)
        s.send_keys("Enter")
        s.wait_for(row)
        s.send_keys("Enter")
        s.wait_for(" Protocol Detail ")
        s.send_keys("s")
        return s.wait_for(re.compile(r" (TCP|UDP) Stream #\d+ ── "), *shown)

    def close_stream(self, s):
        s.send_keys("Escape")
        s.wait_for(" Protocol Detail ")
        s.send_keys("Escape")  # the filter
        # A key sent on the heels of Esc would read as Alt+key.
        s.wait_for_lines("the filter cleared", lambda lines: not any("[FILTER:" in line for line in lines))

    def test_conversations_stay_whole_through_a_flood_a_half_close_and_a_silence(self):
        # Measured before: the flood's silent conversations held the table's segment budget, so
        # a conversation started right after kept none ("12 packets, 0 segments"); the answer to a
        # half-closed request 7 s later was another stream, and a UDP conversation silent 36 s
        # came back as a new one.
        home, env = self.home("whole", 'default_tab = "packets"', "packet_follow = true")
        sinks = [self.lab.popen_host(sys.executable, "-c", lab.UDP_SINK, lab.HOST_IP, str(port))
                 for port in (FLOOD_PORT, QUIET_PORT)]
        server = self.http_server("www-flood", "hello after the flood")
        half_close = self.lab.popen_host(sys.executable, "-c", HALF_CLOSE_SERVER, lab.HOST_IP, str(HALF_CLOSE_PORT),
                                         stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(half_close.stdout.readline().strip(), "ready")
            with TmuxSession([BIN], width=200, height=50, netns=self.lab.host_ns, env=env) as s:
                s.wait_for("● CAPTURING  on lab0")
                s.wait_capture_open()
                # 300,000 datagrams over 1,000 source ports.
                self.assertEqual(self.send(50000, 6, 0.006, 64), 300000)
                self.assertEqual(self.fetch_hello(), "hello after the flood")

                quiet = self.lab.popen_peer(sys.executable, "-c", QUIET_SENDER, lab.GATEWAY, lab.HOST_IP,
                                            str(QUIET_PORT), str(SILENCE))
                started = time.monotonic()
                client = self.lab.peer(sys.executable, "-c", HALF_CLOSE_CLIENT, lab.HOST_IP, str(HALF_CLOSE_PORT),
                                       timeout=30)
                self.assertEqual(client.stdout.strip(), "ANSWER-SEVEN-SECONDS-LATER", client.stderr)

                text = self.show_stream(s, "port 8000", HTTP_ROW, "GET /hello.txt HTTP/1.1")
                self.assertNotIn(" 0 segments", text)
                self.close_stream(s)

                half_close_row = re.compile(rf"TCP\s+74\s+#\d+\s+10\.77\.0\.1:\d+ → 10\.77\.0\.2:{HALF_CLOSE_PORT}")
                text = self.show_stream(s, f"port {HALF_CLOSE_PORT}", half_close_row, "REQUEST-THEN-HALF-CLOSE",
                                        "ANSWER-SEVEN-SECONDS-LATER")
                self.assertNotIn("no longer held", text)
                self.close_stream(s)

                quiet.wait(timeout=SILENCE + 30)
                self.assertGreaterEqual(time.monotonic() - started, SILENCE)
                s.send_keys("/")
                s.send_text(f"port {QUIET_PORT}")
                s.send_keys("Enter")
                row = re.compile(rf"UDP\s+\d+\s+#(\d+)\s+10\.77\.0\.1:45000 → 10\.77\.0\.2:{QUIET_PORT}")

                def both_rows(lines):
                    ids = [m.group(1) for m in map(row.search, lines) if m]
                    return ids if len(ids) == 2 else None

                streams = s.wait_for_lines("both datagrams", both_rows)
                self.assertEqual(streams[0], streams[1], "the resumed datagram is in another stream")
                s.send_keys("Enter")
                s.wait_for(" Protocol Detail ")
                s.send_keys("s")
                s.wait_for(re.compile(r" UDP Stream #\d+ ── "), "FIRST-DATAGRAM", "RESUMED-DATAGRAM")
                s.send_keys("q")
        finally:
            for p in [*sinks, server, half_close]:
                p.terminate()
                p.wait(timeout=10)


if __name__ == "__main__":
    unittest.main(verbosity=2)
