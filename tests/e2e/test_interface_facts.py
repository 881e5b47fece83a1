"""Interface facts end to end, in tmux inside the lab: on a host with 200 veth interfaces every
interface gets its own address from one `ip` run, the first frame comes while that run is still
held and a key sent behind `r` (which re-reads the interfaces) is answered while its run is held;
with an `ip` that never answers, the first frame still comes and `q` still quits. How long the
first frame and the keys take is measured by bench/interfaces_at_scale.py."""

import os
import re
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "lab")]

from lab import RecordedCommands, process_finished  # noqa: E402
from tmux_harness import FOOTER, WAIT, InLab, TmuxSession, wait_until  # noqa: E402

BIN = os.environ["LUMACORD_BIN"]
HEADER = "◉ LumaCord "
HELP = "GLOBAL KEYS"
VETHS = 200
ADDRESSES = "-o addr show"  # the one run that reads every interface's addresses


class InterfaceFacts(InLab, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.lab.add_host_veths(VETHS)

    def session(self, path):
        s = TmuxSession([BIN], width=200, height=50, netns=self.lab.host_ns, env={**self.env, "PATH": path})
        self.addCleanup(s.close)
        return s

    def held_run(self, ip, after):
        """The first run of `ip -o addr show` after the first `after` runs, once it is held."""
        wait_until(lambda: len([r for r in ip.runs("ip")[after:] if r.args == ADDRESSES]) > 0, WAIT,
                   "a held run of ip " + ADDRESSES)
        return next(r for r in ip.runs("ip")[after:] if r.args == ADDRESSES)

    def test_many_interfaces_cost_neither_the_first_frame_nor_the_keys(self):
        # Measured before: each interface had an `ip` of its own, run on the run loop, so the first
        # frame took a second and a key behind `r` waited as long. The runs are held here: the
        # frame and the key come while the one run is held, whatever the machine's speed.
        ip = RecordedCommands(tempfile.mkdtemp(dir=self.tmp.name), "ip")
        ip.hold("ip")
        s = self.session(ip.path(os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")))
        s.start()
        first = self.held_run(ip, 0)
        s.wait_for(HEADER, FOOTER)
        self.assertFalse(process_finished(first.pid), "the first frame waited for the held ip")
        ip.release("ip")
        wait_until(lambda: all(r.status is not None or process_finished(r.pid) for r in ip.runs("ip")), WAIT,
                   "the held runs' end")

        # `r` re-reads the interfaces, as every tenth tick does; the help overlay keeps the keys
        # while open, so it is closed again at the end.
        ip.hold("ip")
        runs = len(ip.runs("ip"))
        s.send_keys("r")
        held = self.held_run(ip, runs)
        s.send_keys("?")
        s.wait_for(HELP)
        self.assertFalse(process_finished(held.pid), "the key behind r waited for the held ip")
        ip.release("ip")
        s.send_keys("?")
        wait_until(lambda: HELP not in s.capture(), WAIT, "the help closed")

        # Each interface has its own address: the list is matched by name, read from one run per pass.
        s.send_keys("3")
        s.send_keys("f")  # every interface, not just the active ones
        s.wait_for("all 202", re.compile(r"cv0 .*172\.20\.0\.1 "), re.compile(r"cv1 .*172\.20\.0\.2 "))
        s.send_keys("q")
        self.assertEqual(s.wait_exit(timeout=30), 0)
        self.assertEqual({r.args for r in ip.runs("ip")} - {"route"}, {ADDRESSES})

    def test_an_ip_that_never_answers_holds_neither_the_first_frame_nor_quit(self):
        ip = RecordedCommands(tempfile.mkdtemp(dir=self.tmp.name), "ip")
        ip.hold("ip")  # never released: every run hangs until it is killed
        s = self.session(ip.path(os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin")))
        s.start()
        s.wait_for(HEADER, "Interfaces")
        # Both reads are hanging: the routes and the addresses.
        hanging = lambda: {r.args for r in ip.runs("ip") if not process_finished(r.pid)}  # noqa: E731
        wait_until(lambda: {"route", ADDRESSES} <= hanging(), WAIT, "both ip runs hanging")
        s.send_keys("q")
        self.assertEqual(s.wait_exit(timeout=10), 0)


if __name__ == "__main__":
    unittest.main()
