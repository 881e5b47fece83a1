"""Interface facts end to end, in tmux inside the lab: on a host with 200 veth interfaces the
first frame comes at once, keys are answered while the interfaces are re-read (`r`), and every
interface gets its own address from the one `ip` run; with an `ip` that never answers, the
first frame still comes and `q` still quits. The minute-long measurement with figures is
bench/interfaces_at_scale.py."""

import os
import stat
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "lab")]

from tmux_harness import InLab, TmuxSession  # noqa: E402

BIN = os.environ["LUMACORD_BIN"]
HEADER = "◉ LumaCord "
HELP = "GLOBAL KEYS"
VETHS = 200


def shown_after(session, text, present, timeout):
    """Seconds until the pane does (or no longer does) show `text`."""
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        if (text in session.capture()) == present:
            return time.monotonic() - start
        time.sleep(0.005)
    raise AssertionError(f"{text!r} {'not shown' if present else 'still shown'} within {timeout} s")


class InterfaceFacts(InLab, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.lab.add_host_veths(VETHS)

    def session(self, env=None):
        s = TmuxSession([BIN], width=200, height=50, netns=self.lab.host_ns, env={**self.env, **(env or {})})
        self.addCleanup(s.close)
        return s

    def test_many_interfaces_cost_neither_the_first_frame_nor_the_keys(self):
        s = self.session()
        started = time.monotonic()
        s.start()
        s.wait_for(HEADER, timeout=10)
        # Before the fix: 1 s here, 2.3 s on a slower host; 0.2 s after it. Generous for a
        # loaded machine.
        self.assertLess(time.monotonic() - started, 1.0)

        # `r` re-reads the interfaces, as every tenth tick does: a key sent right behind it
        # waited most of a second when each interface cost an `ip` of its own on the run loop.
        # (The help overlay keeps the keys while open, so it is closed before the next `r`.)
        waits = []
        for _ in range(4):
            time.sleep(1.3)
            s.send_keys("r")
            s.send_keys("?")
            waits.append(shown_after(s, HELP, True, 10))
            s.send_keys("?")
            shown_after(s, HELP, False, 10)
        self.assertLess(max(waits), 0.3, waits)

        # Each interface has its own address: the list is matched by name.
        s.send_keys("3")
        s.send_keys("f")  # every interface, not just the active ones
        s.wait_for("all 202", timeout=10)
        s.wait_for("cv1 ", timeout=10)
        text = s.capture()
        for name, address in (("cv0 ", "172.20.0.1 "), ("cv1 ", "172.20.0.2 ")):
            line = next((l for l in text.split("\n") if name in l), "")
            self.assertIn(address, line, text)
        s.send_keys("q")
        self.assertEqual(s.wait_exit(timeout=30), 0)

    def test_an_ip_that_never_answers_holds_neither_the_first_frame_nor_quit(self):
        fake = tempfile.mkdtemp(dir=self.tmp.name)
        ip = os.path.join(fake, "ip")
        with open(ip, "w") as f:
            f.write("#!/bin/sh\nexec sleep 600\n")
        os.chmod(ip, stat.S_IRWXU)
        s = self.session({"PATH": fake + ":" + os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")})
        s.start()
        s.wait_for(HEADER, timeout=10)
        s.wait_for("Interfaces", timeout=10)
        time.sleep(1.5)  # a tick or so, with both reads still hanging
        s.send_keys("q")
        self.assertEqual(s.wait_exit(timeout=10), 0)


if __name__ == "__main__":
    unittest.main()
