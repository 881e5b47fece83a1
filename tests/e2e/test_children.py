"""The commands lumacord starts, end to end in tmux inside the lab: a command caught while it runs
holds nothing of lumacord's past stderr (not the capture socket, not a pipe of another command),
a command that never ends is ended at quit without holding the quit up, and at a stop signal
(kill -TERM, -HUP or -INT), and a missing command is named on screen as a failure."""

import os
import re
import shutil
import signal
import stat
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "lab")]

from tmux_harness import WAIT, InLab, TmuxSession, wait_until  # noqa: E402

BIN = os.environ["LUMACORD_BIN"]
HEADER = "◉ LumaCord "
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
# How long lumacord lets each command run before it kills it (collectors/command.hpp).
TIME_OUTS = {"ss": 10, "ping": 10, "traceroute": 180, "ip": 5}


def now():
    """Seconds since boot, on the clock of /proc/uptime, which the stand-ins note their start on."""
    return time.clock_gettime(time.CLOCK_BOOTTIME)


def alive(pid):
    """Running, not a zombie waiting to be reaped."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


class Children(InLab, unittest.TestCase):
    def fakes(self, *names):
        """A directory of stand-ins that note their pid and start time, then run until they are ended."""
        fake = tempfile.mkdtemp(dir=self.tmp.name)
        pids = os.path.join(fake, "pids")
        for name in names:
            path = os.path.join(fake, name)
            with open(path, "w") as f:
                f.write(f"#!/bin/sh\nread up rest < /proc/uptime\necho \"{name} $$ $up\" >> '{pids}'\nexec sleep 600\n")
            os.chmod(path, stat.S_IRWXU)
        return fake, pids

    def started(self, pids, wanted):
        """The fakes of `wanted` that have started, once each runs `sleep` (its own descriptors
        are then exactly the ones it was given)."""
        found = {}

        def ready():
            try:
                with open(pids) as f:
                    for line in f:
                        name, pid, _ = line.split()
                        found.setdefault(name, int(pid))
            except OSError:
                return False
            return set(wanted) <= set(found) and all(cmdline(found[n])[:1] == [b"sleep"] for n in wanted)

        wait_until(ready, WAIT, f"{wanted} started")
        return found

    def session(self, path):
        s = TmuxSession([BIN], width=160, height=45, netns=self.lab.host_ns,
                        env={**self.env, "PATH": path + ":" + SYSTEM_PATH})
        self.addCleanup(s.close)
        return s

    def running(self, pids):
        """The moment the first of the stand-ins running now would be killed at its time-out."""
        with open(pids) as f:
            runs = [line.split() for line in f]
        return min(float(up) + TIME_OUTS[name] for name, pid, up in runs if alive(int(pid)))

    def assert_ended_before_the_time_outs(self, time_out):
        # The program was gone before any command's own time-out came: it ended them, not waited.
        self.assertLess(now(), time_out)

    def quit_and_check_none_left(self, s, pids):
        time_out = self.running(pids)
        s.send_keys("q")
        self.assertEqual(s.wait_exit(timeout=10), 0)
        self.assert_ended_before_the_time_outs(time_out)
        self.assert_none_left(pids)

    def test_a_running_command_holds_no_descriptor_of_ours_and_ends_at_quit(self):
        fake, pids = self.fakes("ss", "ping", "traceroute")
        s = self.session(fake)
        s.start()
        s.wait_for(HEADER)
        # By now the capture runs (its AF_PACKET socket open) and the three commands hang.
        found = self.started(pids, ["ss", "ping", "traceroute"])
        for name, pid in found.items():
            # Right after its exec, sleep's loader still holds the libraries it maps open (libc as
            # descriptor 3 on a busy machine); one of ours would stay for the command's life.
            def only_standard():
                fds = sorted(int(fd) for fd in os.listdir(f"/proc/{pid}/fd"))
                return fds == [0, 1, 2] or (fds, [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in fds if fd > 2])
            held = only_standard()
            deadline = time.monotonic() + WAIT
            while held is not True and time.monotonic() < deadline:
                time.sleep(0.05)
                held = only_standard()
            self.assertIs(held, True, f"{name} holds {held}")
        self.quit_and_check_none_left(s, pids)

    def assert_none_left(self, pids):
        with open(pids) as f:
            left = [line.split()[:2] for line in f]
        self.assertEqual([(name, pid) for name, pid in left if alive(int(pid))], [])

    # Measured: kill -TERM, kill -HUP and kill -INT left the running commands reparented to init,
    # a traceroute running on for minutes. A shell stays in the pane after lumacord, as the user's
    # shell does: when the pane's first process ends, the terminal's hang-up would end the
    # commands in lumacord's stead.
    def test_stop_signals_end_the_running_commands(self):
        hung = ["ss", "ping", "traceroute"]
        script = '"$0" "$@"; echo "exit=$?"; exec sleep 60'
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(sig.name):
                fake, pids = self.fakes(*hung)
                s = TmuxSession(["sh", "-c", script, BIN], width=160, height=45, netns=self.lab.host_ns,
                                env={**self.env, "PATH": fake + ":" + SYSTEM_PATH})
                self.addCleanup(s.close)
                s.start()
                s.wait_for(HEADER)
                self.started(pids, hung)
                with open(f"/proc/{s.pid()}/task/{s.pid()}/children") as f:
                    lumacord = int(f.read().split()[0])
                time_out = self.running(pids)
                os.kill(lumacord, sig)
                # Ended as the signal ends a program, on the normal screen.
                text = s.wait_for(re.compile(r"exit=\d+"))
                self.assert_ended_before_the_time_outs(time_out)
                self.assertIn(f"exit={128 + sig}", text)
                self.assertFalse(s.alternate_on())
                self.assert_none_left(pids)
                s.close()

    def test_quit_ends_an_ip_that_never_answers(self):
        fake, pids = self.fakes("ip")
        s = self.session(fake)
        s.start()
        s.wait_for(HEADER)
        self.started(pids, ["ip"])
        self.quit_and_check_none_left(s, pids)

    def test_missing_commands_are_failures_on_screen(self):
        # `ip` alone: the gateway is known, and neither ss nor ping is there.
        bare = tempfile.mkdtemp(dir=self.tmp.name)
        os.symlink(shutil.which("ip", path=SYSTEM_PATH), os.path.join(bare, "ip"))
        s = TmuxSession([BIN], width=160, height=45, netns=self.lab.host_ns, env={**self.env, "PATH": bare})
        self.addCleanup(s.close)
        s.start()
        s.wait_for(HEADER)
        s.wait_for("ping not found (install iputils-ping)")
        s.send_keys("2")
        s.wait_for("ss not found (install iproute2)")
        s.send_keys("q")
        self.assertEqual(s.wait_exit(timeout=10), 0)

        # Nothing on PATH: no ip for the gateway and the addresses, no ps for the CPU column.
        empty = tempfile.mkdtemp(dir=self.tmp.name)
        s = TmuxSession([BIN], width=160, height=45, netns=self.lab.host_ns, env={**self.env, "PATH": empty})
        self.addCleanup(s.close)
        s.start()
        s.wait_for(HEADER)
        s.wait_for("ip not found (install iproute2)")
        s.send_keys("3")
        s.wait_for("INTERFACES ─")
        s.wait_for("ip not found (install iproute2) ┐")
        s.send_keys("8")
        s.wait_for("ps not found (install procps) ┐")
        s.send_keys("q")
        self.assertEqual(s.wait_exit(timeout=10), 0)

    def test_names_that_differ_only_in_invalid_bytes_are_two_interfaces(self):
        # A veth pair: both ends in the lab's host namespace.
        r = self.lab.host("sh", "-c", 'ip link add "$(printf "bad\\377")" type veth peer name "$(printf "bad\\376")"')
        self.assertEqual(r.returncode, 0, r.stderr)
        count = int(self.lab.host("sh", "-c", "ls /sys/class/net | wc -l").stdout)
        s = self.session(self.tmp.name)
        s.start()
        s.wait_for(HEADER)
        s.send_keys("3")
        s.send_keys("f")  # every interface, not just the active ones
        s.wait_for(f"all {count}", "bad\ufffd")
        s.send_keys("q")
        self.assertEqual(s.wait_exit(timeout=10), 0)


if __name__ == "__main__":
    unittest.main()
