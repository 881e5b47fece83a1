"""Start-up and quitting end to end, always inside the lab: the options that end before the
terminal is touched run as plain subprocesses there; everything that sets up the terminal runs in
tmux."""

import os
import re
import signal
import subprocess
import sys
import tempfile
import tomllib
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "lab")]

import lab  # noqa: E402
from tmux_harness import WAIT, InLab, TmuxSession, wait_until  # noqa: E402

BIN = os.environ["LUMACORD_BIN"]
SOURCE = os.environ.get("LUMACORD_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
GOLDEN = os.path.join(SOURCE, "tests", "fixtures", "config-default.toml")

DEFAULT_CONFIG = {
    "default_tab": "dashboard", "refresh_rate_ms": 1000, "capture_interface": "", "show_geo": True,
    "timeline_window": "5m", "packet_follow": True, "bpf_filter": "", "geoip_db": "", "geoip_asn_db": "",
    "insights_enabled": False, "insights_model": "llama3.2", "insights_endpoint": "local", "theme": "dark",
    "alerts": {"bandwidth_threshold": 100000000, "port_scan_threshold": 20, "port_scan_window_secs": 30},
}


class OneShotOptions(InLab, unittest.TestCase):
    def one_shot(self, *args, env=None):
        """Runs an invocation that must end before the terminal is touched. stdin is not a terminal,
        so should it ever go further it fails at the terminal set-up instead of starting."""
        full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", **(env or {})}
        return self.lab.host(BIN, *args, stdin=subprocess.DEVNULL, capture_output=True, text=False, env=full_env,
                             timeout=30)

    def test_version_and_help(self):
        r = self.one_shot("-V")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"lumacord 0.14.0-rc.3\n", b""))
        r = self.one_shot("--help", "--version")  # a version request wins wherever it stands
        self.assertEqual(r.stdout, b"lumacord 0.14.0-rc.3\n")
        r = self.one_shot("--generate-config", "-h")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(len(r.stdout), 587)
        self.assertEqual(r.stdout.count(b"\n"), 16)
        self.assertTrue(r.stdout.startswith("lumacord 0.14.0-rc.3 \u2014 real-time".encode()))

    def test_generate_config_writes_the_golden_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            xdg = os.path.join(tmp, "not", "yet")
            path = os.path.join(xdg, "lumacord", "config.toml")
            r = self.one_shot("--generate-config", env={"XDG_CONFIG_HOME": xdg, "HOME": tmp})
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, f"Config written to {path}\n".encode(), b""))
            with open(path, "rb") as f, open(GOLDEN, "rb") as g:
                written = f.read()
                self.assertEqual(written, g.read())
            self.assertEqual(tomllib.loads(written.decode()), DEFAULT_CONFIG)

            # A relative XDG_CONFIG_HOME is ignored in favour of $HOME/.config.
            r = self.one_shot("--generate-config", env={"XDG_CONFIG_HOME": "rel", "HOME": tmp})
            self.assertEqual(r.stdout, f"Config written to {tmp}/.config/lumacord/config.toml\n".encode())

            blocker = os.path.join(tmp, "file")
            open(blocker, "w").close()
            r = self.one_shot("--generate-config", env={"XDG_CONFIG_HOME": blocker})
            self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", b"Error: Not a directory\n"))

    def test_remote_needs_a_clean_key(self):
        r = self.one_shot("--remote", "http://127.0.0.1:9")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", b"error: --remote requires --api-key\n"))
        r = self.one_shot("--remote", "http://127.0.0.1:9\r\nX: y", "--api-key", "k")
        self.assertEqual((r.returncode, r.stderr), (1, b"error: --remote url must not contain CR or LF\n"))
        r = self.one_shot("--remote", "http://127.0.0.1:9", "--api-key", "k\n")
        self.assertEqual((r.returncode, r.stderr), (1, b"error: --api-key must not contain CR or LF\n"))


class InTheLab(InLab, unittest.TestCase):
    def session(self, argv):
        return TmuxSession(argv, width=120, height=40, netns=self.lab.host_ns, env=self.env)

    def assert_full_screen(self, s):
        wait_until(s.alternate_on, WAIT, "the alternate screen")
        # tmux keeps only the last tracking mode asked for: any-event tracking, set after the others.
        flags = s.mouse_flags()
        self.assertTrue(flags["all"] and flags["sgr"], flags)
        self.assertFalse(s.cursor_visible())

    def test_quit_keys_restore_the_terminal(self):
        # The shell stays after lumacord so the terminal's state can be read once it has exited.
        script = '"$0" "$@"; echo "exit=$?"; exec sleep 60'
        # A kill signal is not a way to quit, but it must not leave the terminal raw either
        # (the shell reports the signal's death itself).
        for how, shown in (("q", "exit=0"), ("C-c", "exit=0"), ("SIGTERM", "Terminated\nexit=143")):
            with self.subTest(how), self.session(["sh", "-c", script, BIN]) as s:
                self.assert_full_screen(s)
                if how == "SIGTERM":
                    with open(f"/proc/{s.pid()}/task/{s.pid()}/children") as f:
                        os.kill(int(f.read().split()[0]), signal.SIGTERM)
                else:
                    s.send_keys(how)
                text = s.wait_for(re.compile(r"exit=\d+"))
                self.assertEqual(text.strip(), shown)  # nothing printed
                self.assertFalse(s.alternate_on())
                self.assertTrue(s.cursor_visible())
                self.assertFalse(any(s.mouse_flags().values()))

    def test_input_failure_ends_with_an_error_on_the_normal_screen(self):
        # Standard input open for writing only: still the terminal (raw mode works), but the first
        # key makes the read fail, so the reader ends and the loop with it.
        script = '"$0" 0>/dev/tty; echo "exit=$?"; exec sleep 60'
        with self.session(["sh", "-c", script, BIN]) as s:
            self.assert_full_screen(s)
            s.send_keys("x")
            text = s.wait_for(re.compile(r"exit=\d+"))
            # Printed after the terminal was restored, so it stands on the normal screen.
            self.assertEqual(text.strip(), "Error: Event channel closed\nexit=1")
            self.assertFalse(s.alternate_on())
            self.assertTrue(s.cursor_visible())
            self.assertFalse(any(s.mouse_flags().values()))

    def test_other_keys_and_mouse_do_not_quit(self):
        with self.session([BIN]) as s:
            self.assert_full_screen(s)
            s.send_keys("x", "Q", "C-d", "Escape")
            s.send_raw(b"\x1b[<0;10;3M\x1b[<0;10;3m")
            # Keys are handled in order: once `?` has opened the help, those before it were read,
            # and the program still runs (a wait on a program that ended fails at once).
            s.send_keys("?")
            s.wait_for("GLOBAL KEYS")
            self.assertIsNone(s.exit_status())
            s.send_keys("?")
            wait_until(lambda: "GLOBAL KEYS" not in s.capture(), WAIT, "the help closed")
            s.send_keys("M-q")  # Alt+q acts as q
            self.assertEqual(s.wait_exit(10), 0)

    def test_hang_up_leaves_no_process(self):
        # Killed by the hang-up signal, or, when that is ignored, ended by the input failing.
        ignore_hup = ("import os, signal, sys; signal.signal(signal.SIGHUP, signal.SIG_IGN); "
                      "os.execv(sys.argv[1], sys.argv[1:])")
        for name, argv in (("SIGHUP", [BIN]), ("SIGHUP ignored", [sys.executable, "-c", ignore_hup, BIN])):
            with self.subTest(name), self.session(argv) as s:
                self.assert_full_screen(s)
                pid = s.pid()
                subprocess.run(["tmux", "-L", s.socket_name, "kill-pane", "-t", s.target], check=True,
                               capture_output=True, timeout=10)
                wait_until(lambda: lab.process_finished(pid), WAIT, "the end of lumacord")

    def test_api_key_wiped_from_arguments(self):
        argv = [BIN, "--remote", "http://127.0.0.1:9", "--api-key", "s3cr3t-key-123"]
        with self.session(argv) as s:
            self.assert_full_screen(s)
            with open(f"/proc/{s.pid()}/cmdline", "rb") as f:
                cmdline = f.read()
            self.assertIn(b"--api-key", cmdline)
            self.assertNotIn(b"s3cr3t", cmdline)
            s.send_keys("q")
            self.assertEqual(s.wait_exit(10), 0)

    def test_no_terminal_is_an_error(self):
        r = self.lab.host(BIN, stdin=subprocess.DEVNULL, env={"PATH": os.environ.get("PATH", ""), **self.env},
                          timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "")
        self.assertRegex(r.stderr, r"^Error: cannot enable raw mode: .+\n$")


if __name__ == "__main__":
    unittest.main(verbosity=2)
