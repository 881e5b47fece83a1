"""The Interfaces and Processes tabs end to end: lumacord in tmux at 200x50 inside the lab, with a
veth pair named wlan0/tun0 and an interface whose name is an escape sequence in the host
namespace, a paced TCP stream from the peer into a process named "lab sink", and later a
busy-looping process with a connection of its own."""

import json
import os
import re
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "lab")]

from tmux_harness import WAIT, InLab, TmuxSession, style_at, styled_cells  # noqa: E402

BIN = os.environ["LUMACORD_BIN"]
WIDTH, HEIGHT = 200, 50
RATE = 400_000  # bytes per second of the stream into "lab sink"
SINK_PORT, SPIN_PORT = 9100, 9101
# An OSC that would set the terminal's title, BEL-terminated: 10 bytes, within the 15 allowed.
HOSTILE_NAME = "\x1b]2;pwned\x07"
WARNING = "33"  # the dark palette's yellow as an SGR foreground
UNITS = {"B": 1, "KB": 1000, "MB": 1_000_000}


def poll(session, what, timeout, found):
    """Calls found() until it gives a true value and returns that; fails showing the pane."""
    deadline = time.monotonic() + timeout
    while True:
        result = found()
        if result:
            return result
        if time.monotonic() >= deadline:
            raise AssertionError(f"{what} not within {timeout} s; last pane:\n{session.capture()}")
        time.sleep(0.2)


class HostTabs(InLab, unittest.TestCase):
    def setUp(self):
        self.links = tempfile.TemporaryDirectory()
        self.addCleanup(self.links.cleanup)

    def named_python(self, name):
        """ss and ps show the kernel's name of a process, which comes from the file executed: a
        link with that name to the interpreter."""
        link = os.path.join(self.links.name, name)
        os.symlink(os.path.realpath(sys.executable), link)
        return link

    def add_interfaces(self):
        host = self.lab.host
        host("ip", "link", "add", "wlan0", "type", "veth", "peer", "name", "tun0", check=True)
        host("ip", "addr", "add", "10.99.0.1/24", "dev", "wlan0", check=True)
        for name in ("wlan0", "tun0"):
            host("ip", "link", "set", name, "up", check=True)
        host("ip", "link", "add", HOSTILE_NAME, "type", "veth", "peer", "name", "evil1", check=True)
        # Pinging a neighbour nobody answers sends ARP requests out of wlan0, received on tun0.
        self.lab.popen_host("ping", "-i", "0.2", "-I", "wlan0", "10.99.0.2",
                            stdout=open(os.devnull, "w"), stderr=open(os.devnull, "w"))
        return json.loads(host("ip", "-j", "link", "show", "wlan0", check=True).stdout)[0]["address"]

    def start_stream(self):
        sink = self.lab.popen_host(self.named_python("lab sink"), "-c", (
            "import socket\n"
            "l=socket.socket();l.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
            f"l.bind(('0.0.0.0',{SINK_PORT}));l.listen()\n"
            "c,_=l.accept()\n"
            "while c.recv(65536): pass\n"))
        self.addCleanup(sink.kill)
        # Paced in 10 ms steps: the count sent keeps up with the clock, so the rate holds even
        # when a step runs late.
        stream = self.lab.popen_peer(sys.executable, "-c", (
            "import socket,time\n"
            f"rate,size=({RATE},4000)\n"
            "for _ in range(200):\n"
            "    try:\n"
            f"        s=socket.create_connection(('{self.lab.host_ip}',{SINK_PORT}));break\n"
            "    except OSError: time.sleep(0.05)\n"
            "payload=b'x'*size;start=time.monotonic();sent=0\n"
            "while True:\n"
            "    due=int((time.monotonic()-start)*rate/size)\n"
            "    while sent<due: s.sendall(payload);sent+=1\n"
            "    time.sleep(0.01)\n"))
        self.addCleanup(stream.kill)

    def start_spinner(self):
        listener = self.lab.popen_peer(sys.executable, "-c", (
            "import socket,time\n"
            "l=socket.socket();l.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
            f"l.bind(('0.0.0.0',{SPIN_PORT}));l.listen()\n"
            "c,_=l.accept();time.sleep(300)\n"))
        self.addCleanup(listener.kill)
        # Raised above the machine's other work, so it spins through most of a core even when every
        # core is busy: its CPU share is what the Processes tab is to show.
        spinner = self.lab.popen_host(self.named_python("lab spin"), "-c", (
            "import os,socket,time\n"
            "os.nice(-10)\n"
            "for _ in range(200):\n"
            "    try:\n"
            f"        c=socket.create_connection(('{self.lab.gateway}',{SPIN_PORT}));break\n"
            "    except OSError: time.sleep(0.05)\n"
            "while True: pass\n"))
        self.addCleanup(spinner.kill)

    def test_interfaces_and_processes(self):
        mac = self.add_interfaces()
        self.start_stream()
        home = self.tmp.name
        config_dir = os.path.join(home, "xdg", "lumacord")
        os.makedirs(config_dir, exist_ok=True)
        with open(os.path.join(config_dir, "config.toml"), "w") as f:
            # wlan0 has an address too: capture must stay on lab0, whose conversation gives the
            # stream's connection the byte rates that RX 60s charts.
            f.write('default_tab = "interfaces"\nrefresh_rate_ms = 1000\ncapture_interface = "lab0"\n')
        s = TmuxSession([BIN], width=WIDTH, height=HEIGHT, netns=self.lab.host_ns, env=self.env)
        self.addCleanup(s.close)
        title = s.start().pane_title()

        # Interfaces, Active filter: the veth pair has traffic both ways.
        s.wait_for(re.compile(r"● wlan0 +10\.99\.0\.1 +wifi "), re.compile(r"● tun0 +— +vpn "), " active ")

        # Wifi lists wlan0 alone, so DETAIL shows it.
        s.send_keys("f", "f")
        s.wait_for(" wlan0  DETAIL ")
        s.wait_for(f"MAC         {mac}")

        # Idle lists the hostile name, its controls replaced; the pane title never changes.
        s.send_keys("f", "f")
        s.wait_for("\ufffd]2;pwned\ufffd")
        self.assertEqual(s.pane_title(), title)

        # Processes: "lab sink" holds the only established socket, so it gets all the traffic.
        s.send_keys("8")
        row = re.compile(r"[●▸] lab sink +\d+ +1 +(\d+) (B|KB|MB)/s")

        def sink_rate():
            m = row.search(s.capture())
            return m and abs(int(m.group(1)) * UNITS[m.group(2)] - RATE) <= 0.2 * RATE and m.group(0)

        poll(s, f"lab sink's RX/s within 20 % of {RATE} B/s", WAIT, sink_rate)
        # The listening socket's peer (0.0.0.0:*) is a remote too, so the peer shares TOP REMOTES.
        s.wait_for(re.compile(r"│10\.77\.0\.1 +\d+ (B|KB|MB) "))
        s.wait_for(re.compile(r" ESTABLISHED +1 "))
        # Under load a late sample can burst past a megabyte a second: any unit will do.
        s.wait_for(re.compile(r"peak \d+ [KMG]?B/s  avg \d+ [KMG]?B/s  p99 \d+ [KMG]?B/s"))

        # Enter: the Connections tab filtered on the process.
        s.send_keys("Enter")
        s.wait_for("filter: lab sink")

        # A busy loop with a connection of its own shows its CPU share in the warning colour.
        self.start_spinner()
        s.send_keys("8")
        cpu = re.compile(r"lab spin .* (\d+\.\d)%")

        def busy():
            for line in s.capture_styled().split("\n"):
                cells = styled_cells(line)
                text = "".join(c for c, _, _ in cells)
                m = cpu.search(text)
                if m and float(m.group(1)) >= 10.0:
                    return style_at(cells, m.group(1) + "%")[0], text
            return None

        colour, text = poll(s, "lab spin with a CPU share of 10 % or more", WAIT, busy)
        self.assertEqual(colour, WARNING, text)

        s.send_keys("q")
        self.assertEqual(s.wait_exit(10), 0)


if __name__ == "__main__":
    unittest.main()
