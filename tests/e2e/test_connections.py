"""The Connections tab end to end, in tmux at 200x50 inside the lab: a test client's TCP connection
to a server behind the gateway is listed with its process and a live receive rate; the text
filter, the state filter, the grouping and the sort picker change the rows; a click selects the
row under the pointer, and one on a tab label drawn in the header (at 120x40) opens that tab; T
traces the connection's host through the lab; Enter shows the Packets tab filtered on it."""

import os
import re
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "lab")]

from tmux_harness import InLab, TmuxSession  # noqa: E402
from lab import named  # noqa: E402

BIN = os.environ["LUMACORD_BIN"]
WIDTH, HEIGHT = 200, 50
SERVER = "10.77.1.2"  # the far namespace's link address: two hops away, through the gateway
PORT = 8080
RATE = 50_000  # bytes per second the server sends to each client
RATE_TEXT = r"(?:—|-|\d+ [KMG]?B/s)"
CLIENT_ROW = re.compile(rf"[▸●] lc-client +\d+ TCP   {re.escape(SERVER)}:{PORT} +ESTABLISHED +({RATE_TEXT}) +({RATE_TEXT})")
LISTENER_ROW = re.compile(r"[▸●] lc-listener +\d+ TCP   0\.0\.0\.0:\* +LISTEN ")


def row_index(lines, pattern):
    return next((i for i, line in enumerate(lines) if pattern.search(line)), None)


class ConnectionsInLab(InLab, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        xdg = cls.env["XDG_CONFIG_HOME"]
        os.makedirs(os.path.join(xdg, "lumacord"))
        # A faster tick: connections are listed every second tick.
        with open(os.path.join(xdg, "lumacord", "config.toml"), "w") as f:
            f.write("refresh_rate_ms = 300\n")
        # The kernel limits ICMP errors per destination (a burst of six, then one a second): the
        # start-up traceroute to 1.1.1.1 would leave the next one's hops silent.
        cls.lab.no_icmp_ratelimit()
        # Every client gets RATE bytes per second, paced in 10 ms steps.
        cls.server = cls.lab.popen_far(sys.executable, "-c", named("lc-server", (
            "import socket,threading,time\n"
            f"l=socket.socket();l.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);l.bind(('{SERVER}',{PORT}))\n"
            "l.listen()\n"
            "def feed(c):\n"
            "    start=time.monotonic();sent=0\n"
            "    try:\n"
            "        while True:\n"
            f"            due=int((time.monotonic()-start)*{RATE})\n"
            "            if due>sent: c.sendall(b'x'*(due-sent));sent=due\n"
            "            time.sleep(0.01)\n"
            "    except OSError: pass\n"
            "while True:\n"
            "    c,_=l.accept();threading.Thread(target=feed,args=(c,),daemon=True).start()\n")))
        cls.client = cls.lab.popen_host(sys.executable, "-c", named("lc-client", (
            "import socket,time\n"
            "for _ in range(200):\n"
            "    try:\n"
            f"        c=socket.create_connection(('{SERVER}',{PORT}));break\n"
            "    except OSError: time.sleep(0.05)\n"
            "while c.recv(65536): pass\n")))
        cls.listener = cls.lab.popen_host(sys.executable, "-c", named("lc-listener", (
            "import socket,time\n"
            "l=socket.socket();l.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1);l.bind(('0.0.0.0',9000))\n"
            "l.listen();time.sleep(600)\n")))

    def session(self, width=WIDTH, height=HEIGHT):
        s = TmuxSession([BIN], width=width, height=height, netns=self.lab.host_ns, env=self.env)
        self.addCleanup(s.close)
        s.start()
        s.wait_for("[1] Dashboard")
        s.send_keys("2")
        s.wait_for(" CONNECTIONS ", CLIENT_ROW, LISTENER_ROW)
        return s

    def wait_lines(self, s, what, accept):
        """Polls the pane until accept(lines) is true; returns the lines."""
        return s.wait_for_lines(what, lambda lines: accept(lines) and lines)

    def test_list_rate_filters_grouping_and_sort(self):
        s = self.session()

        # The client's row: its process, and a receive rate near the server's once two refreshes
        # have seen the stream grow.
        def receiving(lines):
            i = row_index(lines, CLIENT_ROW)
            rx = CLIENT_ROW.search(lines[i]).group(1) if i is not None else "—"
            m = re.fullmatch(r"(\d+) (KB|B)/s", rx)
            return m and int(m.group(1)) * (1000 if m.group(2) == "KB" else 1) >= RATE / 2

        lines = self.wait_lines(s, "a receive rate of the client", receiving)
        shown = re.search(r" (\d+) shown  group: process ", "\n".join(lines))
        self.assertIsNotNone(shown)
        self.assertGreaterEqual(int(shown.group(1)), 2)

        # "/" with a text narrows the list while typing, and the header counts the matches.
        s.send_keys("/")
        s.send_text("lc-cli")
        s.wait_for(" / lc-cli█")
        lines = self.wait_lines(s, "the typed filter", lambda ls: any(" 1 shown  group: process " in l for l in ls))
        self.assertIsNotNone(row_index(lines, CLIENT_ROW))
        self.assertIsNone(row_index(lines, LISTENER_ROW))
        self.assertRegex(lines[0], r"  1/\d+ connections  filter: lc-cli")
        self.assertIn(" / lc-cli█", lines[-2])
        s.send_keys("Escape")  # leaves the input line, typed text dropped
        self.wait_lines(s, "the full list again", lambda ls: row_index(ls, LISTENER_ROW) is not None)

        # f steps the state filter: established hides the listener, listen shows only it.
        s.send_keys("f")
        lines = self.wait_lines(s, "the established rows", lambda ls: row_index(ls, LISTENER_ROW) is None)
        self.assertIsNotNone(row_index(lines, CLIENT_ROW))
        s.send_keys("f")
        lines = self.wait_lines(s, "the listening rows", lambda ls: row_index(ls, CLIENT_ROW) is None)
        self.assertIsNotNone(row_index(lines, LISTENER_ROW))
        s.send_keys("f", "f")  # time-wait, then all again
        self.wait_lines(s, "every row", lambda ls: None not in (row_index(ls, CLIENT_ROW), row_index(ls, LISTENER_ROW)))

        # G steps the grouping: remote, then none (by the sort column).
        s.send_keys("G")
        s.wait_for("group: remote    f cycles  G groups")
        s.send_keys("G")
        lines = s.wait_for(" shown  group: none ").split("\n")
        # Sorted by process ascending: lc-client before lc-listener.
        self.assertLess(row_index(lines, CLIENT_ROW), row_index(lines, LISTENER_ROW))

        # s opens the picker on the current column; choosing "Remote Address" puts 0.0.0.0:*
        # before 10.77.1.2:8080.
        s.send_keys("s")
        s.wait_for(" Sort by ", "▶ Process ▲")
        s.send_keys("j", "j", "j", "j", "j")
        s.wait_for("▶ Remote Address")
        s.send_keys("Enter")
        self.wait_lines(s, "the rows in remote address order", lambda ls: " Sort by " not in "\n".join(ls) and None not in (
            row_index(ls, CLIENT_ROW), row_index(ls, LISTENER_ROW)) and row_index(ls, LISTENER_ROW) < row_index(ls, CLIENT_ROW))
        # S flips the direction: the client comes first again.
        s.send_keys("S")
        self.wait_lines(s, "the rows in descending remote address order", lambda ls: None not in (
            row_index(ls, CLIENT_ROW), row_index(ls, LISTENER_ROW)) and row_index(ls, CLIENT_ROW) < row_index(ls, LISTENER_ROW))

    def test_a_click_selects_the_row_under_the_pointer(self):
        s = self.session()
        for pattern, name in ((LISTENER_ROW, "lc-listener"), (CLIENT_ROW, "lc-client")):
            lines = s.capture_lines()
            y = row_index(lines, pattern)
            s.send_raw(f"\x1b[<0;40;{y + 1}M\x1b[<0;40;{y + 1}m".encode())
            lines = self.wait_lines(s, f"{name} selected", lambda ls: re.search(rf"DETAIL  {name}  pid \d+", "\n".join(ls)))
            self.assertTrue(pattern.search(lines[y]) and "▸ " in lines[y], lines[y])

    def test_a_click_on_a_drawn_tab_label_opens_that_tab(self):
        # At 120 columns the header's connection count shortens the labels: "[5]" and "[7]" stand
        # where "[4] Packets" would be on a wider terminal.
        s = self.session(width=120, height=40)
        for label, tab_title in (("[5]", "PROTOCOL  by bytes"), ("[7]", " EVENTS ")):
            s.send_keys("2")
            header = self.wait_lines(s, "the Connections header", lambda ls: re.search(r"\d+ connections", ls[0]))[0]
            self.assertIn(label, header)
            self.assertNotIn("[4] Packets", header)  # the labels drawn are not those of a wide header
            column = header.index(label) + 1  # every character of the header is one column wide
            s.send_raw(f"\x1b[<0;{column + 1};1M\x1b[<0;{column + 1};1m".encode())
            s.wait_for(tab_title)

    def test_traceroute_of_a_connection_and_the_jump_to_packets(self):
        s = self.session()
        s.send_keys("/")
        s.send_text("lc-client")
        s.send_keys("Enter")
        s.wait_for("filter: lc-client")

        # T traces the highlighted row's host. A start while the start-up run to 1.1.1.1 is still
        # going is ignored and the popup shows that run; Esc resets it, and T starts ours.
        s.send_keys("T")
        if "Traceroute → 1.1.1.1" in s.wait_for("Traceroute → "):
            s.send_keys("Escape")
            self.wait_lines(s, "the popup closed", lambda ls: "Traceroute →" not in "\n".join(ls))
            s.send_keys("T")
        s.wait_for(f"Traceroute → {SERVER}")
        # Hops: the gateway, then the server.
        lines = s.wait_for(re.compile(rf"│ +\d+   {re.escape(SERVER)} +")).split("\n")
        top = row_index(lines, re.compile(r"┌ Traceroute → "))
        left = lines[top].index("┌")
        hops = []
        for line in lines[top + 1:]:
            m = re.match(r"│ +(\d+)   (\S+) ", line[left:])
            if m:
                hops.append((int(m.group(1)), m.group(2)))
        self.assertEqual(hops, [(1, self.lab.gateway), (2, SERVER)])
        self.assertIn(" Esc:Close  q:Quit", s.capture_lines()[-2])

        s.send_keys("Escape")
        self.wait_lines(s, "the popup closed", lambda ls: "Traceroute →" not in "\n".join(ls))

        # Enter shows the Packets tab filtered on the connection's host and port.
        s.send_keys("Enter")
        s.wait_for(f"{SERVER} and port {PORT}")
        self.assertNotIn(" CONNECTIONS ", s.capture())
        s.wait_for(f"{SERVER}:{PORT}")  # the conversation's packets are listed


if __name__ == "__main__":
    unittest.main()
