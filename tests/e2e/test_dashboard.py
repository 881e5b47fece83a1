"""The Dashboard end to end, in tmux at 200x50 inside the lab: the gateway RTT card follows a
delayed gateway, the loss card a gateway that stops answering, the throughput card a steady
stream from the peer, the top connections name a test process with a blank in its name, and the
history keeps growing while the pointer moves without a pause."""

import os
import re
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "lab")]

from lab import RecordedCommands  # noqa: E402
from tmux_harness import WAIT, InLab, TmuxSession, style_at, styled_cells  # noqa: E402

BIN = os.environ["LUMACORD_BIN"]
WIDTH, HEIGHT = 200, 50
CARD = WIDTH // 4          # the four metric cards share the width
VALUE_ROW = 4              # header (3 rows), then the cards' top border
WARNING, ERROR = "33", "31"  # the dark palette's yellow and red as SGR foregrounds

UNITS = {"B/s": 1, "KB/s": 1e3, "MB/s": 1e6, "GB/s": 1e9}


def card(screen_line, index):
    """The text of metric card `index` (0 GW RTT, 1 DNS RTT, 2 LOSS, 3 THROUGHPUT) on a line."""
    return screen_line[index * CARD:(index + 1) * CARD]


def wait_for_value(session, what, timeout, accept):
    """Polls the pane until accept(lines, styled_lines) gives a true result, and returns it."""
    deadline = time.monotonic() + timeout
    while True:
        lines = session.capture_lines()
        styled = session.capture_styled().split("\n")
        result = accept(lines, styled)
        if result:
            return result
        if time.monotonic() >= deadline:
            raise AssertionError(f"{what} not within {timeout} s; last pane:\n" + "\n".join(lines))
        time.sleep(0.2)


def card_reading(lines, styled, index):
    """(value text, unit, dot colour) of a card, or None while it is not drawn."""
    m = re.match(r"│ ● (\S+) (\S+)", card(lines[VALUE_ROW], index))
    if not m:
        return None
    cells = styled_cells(styled[VALUE_ROW])[index * CARD:(index + 1) * CARD]
    return m.group(1), m.group(2), style_at(cells, "●")[0]


class DashboardInLab(InLab, unittest.TestCase):
    def setUp(self):
        self.lab.netem_clear()
        self.lab.peer_drop_icmp(False)

    def session(self, env=None):
        s = TmuxSession([BIN], width=WIDTH, height=HEIGHT, netns=self.lab.host_ns, env={**self.env, **(env or {})})
        self.addCleanup(s.close)
        s.start()
        s.wait_for("TOP CONNECTIONS")
        return s

    def test_gateway_rtt_follows_a_delay_and_loss_a_silent_gateway(self):
        self.lab.netem_delay(80)
        ping = RecordedCommands(tempfile.mkdtemp(dir=self.tmp.name), "ping")
        s = self.session({"PATH": ping.path(os.environ.get("PATH", "/usr/bin:/bin"))})

        # The card shows what ping itself measured in one of its runs, which the delay bounds from
        # below; a run without loss and under 200 ms reads as a warning.
        def delayed_rtt(lines, styled):
            reading = card_reading(lines, styled, 0)
            if reading is None or reading[0] == "—":
                return None
            clean = [f"{rtt:.1f}" for rtt in ping.ping_rtts(self.lab.gateway) if rtt <= 200]
            return reading if reading[0] in clean else None

        value, unit, dot = wait_for_value(s, "a gateway RTT that ping measured without loss", WAIT, delayed_rtt)
        self.assertGreaterEqual(float(value), 80)
        self.assertEqual((unit, dot), ("ms", WARNING), value)
        self.assertIn("GW RTT", s.capture_lines()[VALUE_ROW - 1])

        # LOSS shows 0 % once the DNS server (the gateway too, in the lab) has answered as well;
        # silence makes it 100 %.
        wait_for_value(s, "a loss of 0 %", WAIT,
                       lambda lines, styled: (card_reading(lines, styled, 2) or ("",))[0] == "0")
        self.lab.peer_drop_icmp(True)

        def silent(lines, styled):
            loss, gateway = card_reading(lines, styled, 2), card_reading(lines, styled, 0)
            # A drop in the middle of a pass silences the DNS probe (pinged second) first: wait for both.
            return loss and gateway and loss[0] == "100" and gateway[0] == "—" and (loss, gateway)

        loss, gateway = wait_for_value(s, "a loss of 100 % and no gateway RTT", WAIT, silent)
        self.assertEqual(loss, ("100", "%", ERROR))
        self.assertEqual(gateway, ("—", "ms", ERROR))

    # Measured: without a default route LOSS read the DNS server's "● 0 %" in green, HEALTH
    # " all nominal ", the GW card kept its sparkline and trend, and Insights showed "gateway
    # packet loss spiked to 100%".
    def test_no_default_route_reads_as_no_gateway(self):
        r = self.lab.host("ip", "route", "del", "default")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.addCleanup(self.lab.host, "ip", "route", "replace", "default", "via", self.lab.gateway)
        # Insights on, its model server a closed loopback port.
        xdg = tempfile.mkdtemp(dir=self.tmp.name)
        os.makedirs(os.path.join(xdg, "lumacord"))
        with open(os.path.join(xdg, "lumacord", "config.toml"), "w") as f:
            f.write('insights_enabled = true\ninsights_endpoint = "http://127.0.0.1:9"\n')
        s = TmuxSession([BIN], width=WIDTH, height=HEIGHT, netns=self.lab.host_ns,
                        env={**self.env, "XDG_CONFIG_HOME": xdg})
        self.addCleanup(s.close)
        s.start()
        # The DNS server, on the lab's own link, still answers: its loss is 0 %.
        answered = wait_for_value(s, "a DNS RTT", WAIT,
                                  lambda lines, styled: (card_reading(lines, styled, 1) or ("—",))[0] != "—" and
                                  (lines, styled))
        lines, styled = answered
        self.assertEqual(card_reading(lines, styled, 0), ("no", "gateway", WARNING))
        self.assertEqual(card_reading(lines, styled, 2), ("no", "gateway", WARNING))
        health = next(line for line in lines if "HEALTH" in line)
        self.assertIn(" no gateway ┐", health)
        s.send_keys("9")
        text = s.wait_for("no default gateway")
        self.assertNotIn("spiked", text)
        s.send_keys("q")
        self.assertEqual(s.wait_exit(10), 0)

    def test_throughput_of_a_steady_stream_from_the_peer(self):
        rate = 1_000_000  # bytes of UDP payload per second
        sink = self.lab.popen_host(sys.executable, "-c", (
            "import socket\n"
            "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.bind(('0.0.0.0',9099))\n"
            "while True: s.recv(65536)\n"))
        self.addCleanup(sink.kill)
        # Paced in 10 ms steps: the count sent keeps up with the clock, so the rate holds even
        # when a step runs late.
        stream = self.lab.popen_peer(sys.executable, "-c", (
            "import socket,time\n"
            f"rate,size,to={rate},1000,('{self.lab.host_ip}',9099)\n"
            "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);payload=b'x'*size\n"
            "start=time.monotonic();sent=0\n"
            "while True:\n"
            "    due=int((time.monotonic()-start)*rate/size)\n"
            "    while sent<due: s.sendto(payload,to);sent+=1\n"
            "    time.sleep(0.01)\n"))
        self.addCleanup(stream.kill)
        s = self.session()

        def steady(lines, styled):
            reading = card_reading(lines, styled, 3)
            if reading is None or reading[1] not in UNITS:
                return None
            shown = float(reading[0]) * UNITS[reading[1]]
            # On the wire the stream is a little above 1 MB/s (headers); a second in which the
            # sender fell behind on a busy machine reads in KB/s, and the next one catches up.
            return (shown, reading) if abs(shown - rate) <= 0.15 * rate and reading[1] == "MB/s" else None

        wait_for_value(s, f"a throughput in MB/s within 15 % of {rate} B/s", WAIT, steady)
        # The interface panel names the busy interface, the only one that counts as active.
        s.wait_for("THROUGHPUT  lab0  last")

    def test_top_connections_name_a_process_with_a_blank(self):
        listener = self.lab.popen_peer(sys.executable, "-c", (
            "import socket,time\n"
            "l=socket.socket();l.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
            "l.bind(('0.0.0.0',8088));l.listen()\n"
            "c,_=l.accept();time.sleep(120)\n"))
        self.addCleanup(listener.kill)
        # ss shows the kernel's name of a process, which comes from the file executed: a link
        # named "lab client" to the interpreter.
        with tempfile.TemporaryDirectory() as tmp:
            link = os.path.join(tmp, "lab client")
            os.symlink(os.path.realpath(sys.executable), link)
            client = self.lab.popen_host(link, "-c", (
                "import socket,time\n"
                "for _ in range(100):\n"
                "    try:\n"
                f"        c=socket.create_connection(('{self.lab.gateway}',8088));break\n"
                "    except OSError: time.sleep(0.05)\n"
                "time.sleep(120)\n"))
            self.addCleanup(client.kill)
            s = self.session()
            row = re.compile(r"│ ● lab client {7}10\.77\.0\.1 ")
            s.wait_for(row)

    def test_ticks_keep_their_pace_while_the_pointer_moves(self):
        s = self.session()
        window = re.compile(r"THROUGHPUT +\S+ +last (\d+)s")

        def seconds_shown():
            return s.wait_for_lines("the throughput history", lambda lines: (m := window.search("\n".join(lines)))
                                    and int(m.group(1)))

        wait_for_value(s, "a throughput history of 2 s", WAIT, lambda *_: seconds_shown() >= 2)
        before = seconds_shown()
        # Every-motion reporting is on: a pointer moving over the cards is continuous input.
        start = time.monotonic()
        i = 0
        while time.monotonic() - start < 8:
            x = 20 + i % 100
            s.send_raw(f"\x1b[<35;{x};10M\x1b[<35;{x + 1};10M".encode())
            i += 1
            time.sleep(0.03)
        after = seconds_shown()
        # Motion that held the ticks back would leave the history where it was; a loaded machine
        # may lose a tick or two of eight, never half of them.
        self.assertGreaterEqual(after - before, 4, f"{before} s before, {after} s after 8 s of motion")


if __name__ == "__main__":
    unittest.main()
