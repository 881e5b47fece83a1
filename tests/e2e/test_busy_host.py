"""A busy host end to end, in tmux at 200x50 inside the lab: the tables fed by the network are full
of other peers' entries before the traffic that matters arrives. 1,200 one-SYN clients from as
many (spoofed) sources raise no alert, not even through the PTR lookups lumacord makes for them,
and a port sweep after them is still caught; after 70,000 UDP conversations a new download still
gets its byte rate on Connections."""

import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "lab")]

from tmux_harness import WAIT, InLab, TmuxSession, wait_until  # noqa: E402
from lab import named  # noqa: E402

BIN = os.environ["LUMACORD_BIN"]

# One TCP SYN from each of `count` sources 10.200.x.y to port 80 of the host, built by hand (a raw
# socket with our own IP header), as a public server's one-connection clients look on the wire.
SPOOFED_SYNS = r"""
import socket, struct, sys
dst, count = sys.argv[1], int(sys.argv[2])
def checksum(data):
    if len(data) % 2: data += b'\0'
    s = sum(struct.unpack('!%dH' % (len(data) // 2), data))
    while s >> 16: s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff
raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
d = socket.inet_aton(dst)
for i in range(count):
    src = socket.inet_aton('10.200.%d.%d' % (i // 250, i % 250 + 1))
    tcp = struct.pack('!HHIIBBHHH', 40000 + i % 20000, 80, i, 0, 5 << 4, 0x02, 64240, 0, 0)
    tcp = tcp[:16] + struct.pack('!H', checksum(src + d + struct.pack('!BBH', 0, 6, len(tcp)) + tcp)) + tcp[18:]
    ip = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(tcp), i & 0xffff, 0, 64, 6, 0, src, d)
    raw.sendto(ip + tcp, (dst, 0))
"""

SWEEP = ("import socket, sys\n"
         "for port in range(20001, 20026):\n"
         "    c = socket.socket(); c.settimeout(0.2)\n"
         "    c.connect_ex((sys.argv[1], port)); c.close()\n")

# 70,000 UDP conversations: two sockets (two source ports) to 35,000 destination ports each.
UDP_CONVERSATIONS = ("import socket, sys\n"
                     "socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]\n"
                     "for s in socks: s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)\n"
                     "for port in range(20000, 55000):\n"
                     "    for s in socks:\n"
                     "        try: s.sendto(b'x', (sys.argv[1], port))\n"
                     "        except OSError: pass\n")

SERVER, PORT, RATE = "10.77.1.2", 8081, 200_000
LOOKUPS = 40
CLIENT_ROW = re.compile(rf"[▸●] busy-client +\d+ TCP   {re.escape(SERVER)}:{PORT} +ESTABLISHED +(\S+(?: [KMG]?B/s)?) ")


class BusyHost(InLab, unittest.TestCase):
    def session(self):
        s = TmuxSession([BIN], width=200, height=50, netns=self.lab.host_ns, env=self.env)
        self.addCleanup(s.close)
        s.start()
        s.wait_for("◉ LumaCord ")
        s.wait_capture_open()
        return s

    def test_one_syn_clients_raise_nothing_and_a_sweep_after_them_is_caught(self):
        s = self.session()
        asked = self.lab.udp_received("peer")
        self.lab.peer(sys.executable, "-c", SPOOFED_SYNS, self.lab.host_ip, "1200", timeout=60)
        # The ticks hand every SYN over, and more PTR lookups of the new sources go out through the
        # lab's DNS, and are answered, than any detector's threshold (30 names, 20 ports) before
        # two more ticks hand their answers over too.
        wait_until(lambda: self.lab.udp_received("peer") - asked >= LOOKUPS, 2 * WAIT, f"{LOOKUPS} PTR lookups")
        s.wait_clock_moves(2)
        self.assertNotIn("⚠", s.capture())

        self.lab.peer(sys.executable, "-c", SWEEP, self.lab.host_ip, timeout=60)
        s.wait_for("⚠ 1 ")
        s.wait_clock_moves(2)
        self.assertIn("⚠ 1 ", s.capture())  # the sweep's one alert, nothing else
        s.send_keys("q")
        self.assertEqual(s.wait_exit(10), 0)

    def test_a_download_after_70000_conversations_has_its_rate(self):
        s = self.session()
        self.lab.peer(sys.executable, "-c", UDP_CONVERSATIONS, self.lab.host_ip, timeout=120)
        self.lab.popen_far(sys.executable, "-c", named("busy-server", (
            "import socket,threading,time\n"
            f"l=socket.socket();l.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);l.bind(('{SERVER}',{PORT}))\n"
            "l.listen()\n"
            "c,_=l.accept();start=time.monotonic();sent=0\n"
            "while True:\n"
            f"    due=int((time.monotonic()-start)*{RATE})\n"
            "    if due>sent: c.sendall(b'x'*(due-sent));sent=due\n"
            "    time.sleep(0.01)\n")))
        self.lab.popen_host(sys.executable, "-c", named("busy-client", (
            "import socket,time\n"
            "for _ in range(200):\n"
            "    try:\n"
            f"        c=socket.create_connection(('{SERVER}',{PORT}));break\n"
            "    except OSError: time.sleep(0.05)\n"
            "while c.recv(65536): pass\n")))
        s.send_keys("2")

        def receiving():
            m = CLIENT_ROW.search(s.capture())
            return m is not None and re.fullmatch(r"\d+ [KMG]?B/s", m.group(1)) is not None
        wait_until(receiving, WAIT, "a receive rate on the download's row")
        s.send_keys("q")
        self.assertEqual(s.wait_exit(10), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
