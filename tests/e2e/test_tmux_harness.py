"""Self-test of the tmux harness against a tiny full-screen program."""

import os
import re
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "lab")]

import lab  # noqa: E402
from tmux_harness import Drawn, TmuxError, TmuxSession, WaitTimeout, style_at, styled_cells, wait_until  # noqa: E402

# Enters the alternate screen, turns on mouse reports (1000, 1002, SGR 1006), hides
# the cursor, then shows on row 3 how many bytes it has read and the hex of the last
# 48, leaving the cursor at row 10, column 5. "r" restores the terminal, "q" exits
# with $EXIT_STATUS.
APP = textwrap.dedent(r"""
    import os, sys, termios, tty
    w = lambda s: os.write(1, s.encode())
    old = termios.tcgetattr(0)
    tty.setraw(0)
    w("\x1b[?1049h\x1b[?1000h\x1b[?1002h\x1b[?1006h\x1b[?25l\x1b[H\x1b[2J")
    w("READY term=%s probe=%s leak=%s cwd=%s\r\n" % (os.environ.get("TERM"), os.environ.get("PROBE"),
      os.environ.get("HARNESS_LEAK", "-"), os.getcwd()))
    w("\x1b[31mRED\x1b[0m wide=\u6f22\u5b57 \u2502\r\n\x1b[10;5H")
    seen = b""
    while True:
        data = os.read(0, 256)
        if not data:
            break
        seen += data
        w("\x1b[3;1H\x1b[2Kgot %d %s\x1b[10;5H" % (len(seen), seen[-48:].hex()))
        if data == b"r":
            w("\x1b[?1006l\x1b[?1002l\x1b[?1000l\x1b[?25h\x1b[?1049lBYE\r\n")
        if data == b"q":
            break
    termios.tcsetattr(0, termios.TCSADRAIN, old)
    sys.exit(int(os.environ.get("EXIT_STATUS", "0")))
""")


def app_argv():
    return [sys.executable, "-c", APP]


def tmux_server_alive(socket_name):
    return subprocess.run(["tmux", "-L", socket_name, "has-session"], capture_output=True).returncode == 0


def process_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


class TmuxHarnessTest(unittest.TestCase):
    def test_screen_state_input_and_exit(self):
        os.environ["HARNESS_LEAK"] = "leaked"
        try:
            with TmuxSession(app_argv(), width=130, height=30, env={"PROBE": "p1", "EXIT_STATUS": "3"},
                             cwd="/tmp") as s:
                text = s.wait_for("READY")
                self.assertIn("term=xterm-256color probe=p1 leak=- cwd=/tmp", text)
                self.assertEqual(s.size(), (130, 30))
                self.assertTrue(s.alternate_on())
                self.assertFalse(s.cursor_visible())
                self.assertEqual(s.mouse_flags(), {"any": True, "standard": False, "button": True,
                                                   "all": False, "sgr": True, "utf8": False})
                self.assertTrue(process_alive(s.pid()))
                with open(f"/proc/{s.pid()}/cmdline", "rb") as f:
                    self.assertEqual(f.read().split(b"\0")[1:3], [b"-c", APP.encode()])

                self.assertIn("RED wide=漢字 │", s.capture())
                self.assertRegex(s.capture_styled(), r"\x1b\[31mRED")
                self.assertEqual(style_at(s.styled_row(1), "RED"), ("31", False))
                self.assertEqual(style_at(s.styled_row(1), "wide"), (None, False))
                self.assertNotIn("\x1b", s.capture())
                self.assertEqual(len(s.capture_lines()), 30)

                sent = 0
                cases = [
                    (lambda: s.send_keys("x"), b"x"),
                    (lambda: s.send_keys("C-c"), b"\x03"),
                    (lambda: s.send_keys("Enter", "Up"), b"\r\x1b[A"),
                    (lambda: s.send_keys("z;"), b"z;"),
                    (lambda: s.send_text("a;b é \\"), "a;b é \\".encode()),
                    (lambda: s.send_raw(b"\x1b[<0;10;3M\x1b[<0;10;3m"), b"\x1b[<0;10;3M\x1b[<0;10;3m"),
                    (lambda: s.send_raw(b"\xff\x00\x80"), b"\xff\x00\x80"),
                ]
                for send, expected in cases:
                    with self.subTest(expected=expected):
                        send()
                        sent += len(expected)
                        text = s.wait_for(re.compile(rf"got {sent} ([0-9a-f]+)"))
                        shown = re.search(rf"got {sent} ([0-9a-f]+)", text).group(1)
                        self.assertTrue(shown.endswith(expected.hex()), f"{shown} lacks {expected.hex()}")
                        self.assertEqual(s.cursor_position(), (4, 9))

                with self.assertRaises(WaitTimeout) as caught:
                    started = time.monotonic()
                    s.wait_for("never shown", timeout=0.3)
                self.assertLess(time.monotonic() - started, 3)
                self.assertIn("READY term=", str(caught.exception))
                self.assertIsNone(s.exit_status())

                s.send_keys("r")
                s.wait_for("BYE")
                self.assertFalse(s.alternate_on())
                self.assertTrue(s.cursor_visible())
                self.assertFalse(any(s.mouse_flags().values()))
                s.send_keys("q")
                self.assertEqual(s.wait_exit(30), 3)
                # The screen of a finished program cannot change: fail at once, not at the time-out.
                started = time.monotonic()
                with self.assertRaisesRegex(WaitTimeout, r"exited \(status 3\)"):
                    s.wait_for("never shown", timeout=60)
                self.assertLess(time.monotonic() - started, 30)
        finally:
            del os.environ["HARNESS_LEAK"]

    def test_final_screen_of_a_quick_exit_is_kept(self):
        # Run directly by tmux, a program that exits right after writing loses that last
        # output in a few runs out of a hundred; repeat a little to give that a chance to show.
        script = 'pwd; printf "\\033[?1049hinside"; printf "\\033[?1049l"; echo "$PROBE"; exit 4'
        with tempfile.TemporaryDirectory() as cwd:
            for _ in range(10):
                with TmuxSession(["sh", "-c", script], width=80, height=10, env={"PROBE": "two words"},
                                 cwd=cwd) as s:
                    self.assertEqual(s.wait_exit(30), 4)
                    self.assertEqual(s.capture_lines()[:3], [cwd, "two words", ""])
                    self.assertFalse(s.alternate_on())

    def test_a_wait_for_several_parts_and_the_last_row(self):
        # Draws its first row, then on a key its middle row, then on another its last row.
        script = ('printf "\\033[2J\\033[1;1Htop"; read a; printf "\\033[5;1Hmiddle"; read b; '
                  'printf "\\033[10;1Hbottom"; sleep 60')
        with TmuxSession(["sh", "-c", script], width=40, height=10) as s:
            output = os.path.join(tempfile.mkdtemp(), "output")
            s.record_output(output)
            s.wait_for("top")
            with self.assertRaisesRegex(WaitTimeout, r"^'middle', Drawn\(-1\) not shown within 0.3 s"):
                s.wait_for("top", "middle", Drawn(-1), timeout=0.3)
            s.send_keys("Enter")
            with self.assertRaisesRegex(WaitTimeout, r"^Drawn\(-1\) not shown"):
                s.wait_for(re.compile("mid+le"), Drawn(-1), timeout=0.3)
            s.send_keys("Enter")
            text = s.wait_for("top", "middle", Drawn(-1))
            self.assertEqual(text.split("\n")[9], "bottom")
            self.assertEqual(s.capture_settled(), text)
            wait_until(lambda: b"\x1b[10;1Hbottom" in open(output, "rb").read(), 10, "the recorded output")

    def test_program_that_cannot_start(self):
        with TmuxSession(["/nonexistent/program"], width=80, height=10) as s:
            self.assertEqual(s.wait_exit(30), 127)
            self.assertIn("cannot run /nonexistent/program: No such file or directory", s.capture())
            self.assertIsNone(s.pid())

    def test_close_ends_server_and_program(self):
        s = TmuxSession(app_argv(), width=80, height=24)
        with s:
            s.wait_for("READY")
            pid, name = s.pid(), s.socket_name
            socket_path = s._socket_path
            self.assertTrue(tmux_server_alive(name))
        self.assertFalse(tmux_server_alive(name))
        self.assertFalse(process_alive(pid))
        self.assertFalse(os.path.exists(socket_path))
        with self.assertRaises(TmuxError):
            s.capture()

    def test_styled_cells_follow_the_sgr_sequences(self):
        line = "a\x1b[1;31mb\x1b[22;38;5;208mc\x1b[48;2;1;2;3md\x1b[38:2:9:8:7;1me\x1b[39mf\x1b[mg"
        self.assertEqual(styled_cells(line), [
            ("a", None, False), ("b", "31", True), ("c", "5;208", False), ("d", "5;208", False),
            ("e", "2;9;8;7", True), ("f", None, True), ("g", None, False)])
        with self.assertRaises(AssertionError):
            style_at(styled_cells(line), "x")

    def test_program_that_ignores_hangup_is_still_ended(self):
        argv = ["sh", "-c", "trap '' HUP; echo up; while :; do sleep 0.1; done"]
        with TmuxSession(argv, width=80, height=24) as s:
            s.wait_for("up")
            pid = s.pid()
        self.assertFalse(process_alive(pid))

    def test_killed_program_reports_the_signal(self):
        with TmuxSession(["sleep", "30"], width=80, height=24) as s:
            self.assertIsNone(s.exit_status())
            os.kill(s.pid(), signal.SIGTERM)
            self.assertEqual(s.wait_exit(30), -signal.SIGTERM)
            self.assertTrue(s.is_dead())

    def test_runs_inside_a_lab_namespace(self):
        with lab.Lab() as the_lab:
            inode = os.stat(os.path.join(lab.NETNS_RUN_DIR, the_lab.host_ns)).st_ino
            argv = ["sh", "-c", "readlink /proc/self/ns/net; cat /etc/resolv.conf; ping -c1 -W1 \"$GW\""]
            with TmuxSession(argv, width=100, height=20, netns=the_lab.host_ns,
                             env={"GW": the_lab.gateway}) as s:
                self.assertEqual(s.wait_exit(10), 0, s.capture())
                text = s.capture()
                self.assertIn(f"net:[{inode}]", text)
                self.assertIn(f"nameserver {the_lab.dns}", text)
                self.assertIn("1 received", text)

    def test_sigterm_to_the_test_process_ends_its_sessions(self):
        child = textwrap.dedent(f"""
            import sys, time
            sys.path.insert(0, {HERE!r})
            from tmux_harness import TmuxSession
            s = TmuxSession(["sleep", "60"], width=80, height=24).start()
            print(s.socket_name, s.pid(), s._socket_path, flush=True)
            time.sleep(60)
        """)
        proc = subprocess.Popen([sys.executable, "-c", child], stdout=subprocess.PIPE, text=True)
        try:
            name, pid, socket_path = proc.stdout.readline().split()
            self.assertTrue(tmux_server_alive(name))
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(10), -signal.SIGTERM)
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()
        self.assertFalse(tmux_server_alive(name))
        self.assertFalse(process_alive(int(pid)))
        self.assertFalse(os.path.exists(socket_path))


if __name__ == "__main__":
    unittest.main()
