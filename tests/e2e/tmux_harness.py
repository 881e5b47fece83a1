"""Runs a terminal program in a detached tmux session for end-to-end tests.

    with TmuxSession([binary, "--flag"], width=120, height=40, netns=lab.host_ns,
                     env={"HOME": home}) as s:
        s.wait_for("Connections")
        s.send_keys("q")
        assert s.wait_exit(5) == 0

Each session has its own tmux server (`tmux -L <unique name>`), so sessions never
see each other; the server is killed when the session closes, at interpreter exit
and on SIGTERM, SIGINT and SIGHUP. The pane stays after the program exits
(remain-on-exit) so its exit status and last screen can be read.

The program runs with exactly the environment given: PATH, TERM=xterm-256color and
LANG=C.UTF-8, updated with `env` (a value of None removes that variable).

Run as a script, this file is the pane's first process (see `_pane_main`).
"""

import os
import re
import resource
import secrets
import select
import shlex
import signal
import subprocess
import sys
import tempfile
import termios
import time
import tty

# The lab's registry of things to close at exit and on a fatal signal is shared with the sessions.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lab"))
from lab import Lab, close_at_exit, forget_at_exit, process_finished  # noqa: E402

TMUX_TIMEOUT = 10
# How long a wait for the screen lasts before it fails. A key is drawn within a second even on a
# loaded machine: this only catches what never comes, so a slow machine never fails a test.
WAIT = 30
DEFAULT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

# remain-on-exit-format "" keeps tmux from writing "Pane is dead" on the last line,
# which would scroll the program's final screen up by one row.
_CONFIG = """\
set -g remain-on-exit on
set -g remain-on-exit-format ""
set -g status off
set -g history-limit 2000
"""

_MOUSE_FLAGS = ("any", "standard", "button", "all", "sgr", "utf8")


class Drawn:
    """Stands for "row `row` of the pane holds text" (from the bottom when negative) among the
    things wait_for waits for. A frame is written from the top row down: a screen whose bottom row
    is drawn holds the whole of a first frame, not one caught half written."""

    def __init__(self, row):
        self.row = row

    def __repr__(self):
        return f"Drawn({self.row})"


# lumacord's key hints, or the filter line being typed, on the second row from the bottom of every
# screen (the last one is left to status messages).
FOOTER = Drawn(-2)

# The header's clock, at the end of its first row: it shows the time of the frame drawn last.
CLOCK = re.compile(r"(\d\d:\d\d:\d\d) *$")


class WaitTimeout(AssertionError):
    """A wait on the pane ran out of time; the message holds the last pane text."""


class TmuxError(RuntimeError):
    """A tmux command failed."""


class TmuxSession:
    def __init__(self, argv, width=120, height=40, netns=None, env=None, cwd=None):
        self.argv = [os.fspath(a) for a in argv]
        self.width, self.height = int(width), int(height)
        self.netns, self.cwd = netns, cwd
        self.socket_name = f"lumacord-e2e-{os.getpid()}-{secrets.token_hex(4)}"
        self.target = "main"
        self._env = {"PATH": os.environ.get("PATH") or DEFAULT_PATH,
                     "TERM": "xterm-256color", "LANG": "C.UTF-8"}
        for key, value in (env or {}).items():
            if value is None:
                self._env.pop(key, None)
            else:
                self._env[key] = str(value)
        self._owner_pid = os.getpid()
        self._dir = None
        self._socket_path = None
        self._server_pid = self._pane_pid = self._pid = None
        self._started = False
        self._closed = False

    # ---- lifetime -----------------------------------------------------------------------

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _pid_file(self):
        return os.path.join(self._dir, "pid")

    def command_argv(self):
        """The argv tmux runs in the pane: this file as the pane's first process, which
        starts the program (inside the namespace when one is given)."""
        runner = [sys.executable, "-I", os.path.abspath(__file__), "--pane", self._pid_file(),
                  *(f"{k}={v}" for k, v in self._env.items()), "--", *self.argv]
        return ["ip", "netns", "exec", self.netns, *runner] if self.netns else runner

    def start(self):
        if self._started:
            return self
        self._started = True
        close_at_exit(self)
        try:
            self._dir = tempfile.mkdtemp(prefix="lumacord-tmux-")
            config = os.path.join(self._dir, "tmux.conf")
            with open(config, "w") as f:
                f.write(_CONFIG)
            cmd = ["new-session", "-d", "-s", self.target, "-x", str(self.width), "-y", str(self.height)]
            if self.cwd is not None:
                cmd += ["-c", os.fspath(self.cwd)]
            # tmux runs a command given as several arguments directly, without a shell.
            self._tmux("-f", config, *cmd, "--", *self.command_argv())
            self._socket_path = self._format("#{socket_path}")
            self._server_pid, self._pane_pid = map(int, self._format("#{pid} #{pane_pid}").split())
        except BaseException:
            self.close()
            raise
        return self

    def close(self):
        """Kills the tmux server and the program; safe to call again and from a signal handler."""
        if self._closed or os.getpid() != self._owner_pid:
            return
        self._closed = True
        try:
            subprocess.run(self._base() + ["kill-server"], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=TMUX_TIMEOUT, env=self._tmux_env())
        except (OSError, subprocess.SubprocessError):
            pass
        # tmux hangs up the pane; a program that ignores SIGHUP is ended by force. The
        # pane's first process leads a session and the program stays in its process group.
        pids = [p for p in (self._pane_pid, self._read_pid()) if p]
        deadline = time.monotonic() + 2
        while not all(map(process_finished, pids)) and time.monotonic() < deadline:
            time.sleep(0.02)
        for pid in pids:
            if not process_finished(pid):
                for kill in (os.killpg, os.kill):
                    try:
                        kill(pid, signal.SIGKILL)
                    except OSError:
                        pass
        deadline = time.monotonic() + 2
        while not all(map(process_finished, pids)) and time.monotonic() < deadline:
            time.sleep(0.02)
        if self._socket_path:
            try:
                os.unlink(self._socket_path)  # tmux leaves its socket behind
            except OSError:
                pass
        if self._dir:
            for name in os.listdir(self._dir):
                try:
                    os.unlink(os.path.join(self._dir, name))
                except OSError:
                    pass
            try:
                os.rmdir(self._dir)
            except OSError:
                pass
        forget_at_exit(self)

    # ---- tmux plumbing ------------------------------------------------------------------

    def _base(self):
        return ["tmux", "-u", "-L", self.socket_name]

    def _tmux_env(self):
        env = {k: v for k, v in os.environ.items() if k not in ("TMUX", "TMUX_PANE")}
        env["LANG"] = "C.UTF-8"
        return env

    def _tmux(self, *args):
        if self._closed:
            raise TmuxError("the session is closed")
        r = subprocess.run(self._base() + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=TMUX_TIMEOUT, env=self._tmux_env())
        if r.returncode != 0:
            raise TmuxError(f"tmux {' '.join(args)}: {r.stderr.decode(errors='replace').strip()}")
        return r.stdout.decode("utf-8", errors="replace")

    def _format(self, fmt):
        return self._tmux("display-message", "-p", "-t", self.target, fmt).rstrip("\n")

    # ---- input --------------------------------------------------------------------------

    def send_keys(self, *keys):
        """Sends tmux key names ("Enter", "C-c", "Up", "F1") or plain characters ("q")."""
        for key in keys:
            if key.endswith(";"):
                # tmux reads a trailing ';' on an argument as a command separator.
                self.send_text(key)
            else:
                self._tmux("send-keys", "-t", self.target, key)

    def send_text(self, text):
        """Types `text` literally, whatever its characters."""
        self.send_raw(text.encode("utf-8"))

    def record_output(self, path):
        """Appends every byte the program writes to its terminal from now on to `path`."""
        self._tmux("pipe-pane", "-o", "-t", self.target, "cat >> " + shlex.quote(os.fspath(path)))

    def send_raw(self, data):
        """Writes raw bytes to the program's terminal (e.g. mouse reports)."""
        if data:
            self._tmux("send-keys", "-t", self.target, "-H", *(f"{b:02x}" for b in bytes(data)))

    # ---- output -------------------------------------------------------------------------

    def capture(self):
        """The visible pane as text, one line per row, trailing blanks removed."""
        return self._tmux("capture-pane", "-p", "-t", self.target)

    def capture_lines(self):
        return self.capture().split("\n")[:self.height]

    def capture_styled(self):
        """The visible pane with its colours and attributes as SGR escape sequences."""
        return self._tmux("capture-pane", "-p", "-e", "-t", self.target)

    def styled_row(self, row):
        """Row `row` of the pane as styled cells (see styled_cells)."""
        return styled_cells(self.capture_styled().split("\n")[row])

    def _shows(self, text, what):
        if isinstance(what, Drawn):
            rows = text.split("\n")[:self.height]
            return len(rows) == self.height and rows[what.row].strip() != ""
        return what.search(text) is not None if isinstance(what, re.Pattern) else what in text

    def wait_for(self, *what, timeout=WAIT, styled=False):
        """Waits until the pane shows every one of `what` at once (substrings, compiled regular
        expressions, or Drawn rows such as FOOTER) and returns the pane text. A test that reads a
        part of the screen waits for that part: a frame may be caught half written. Raises
        WaitTimeout, showing the pane, when they do not come."""
        deadline = time.monotonic() + timeout
        while True:
            finished, status = self._status()
            text = self.capture_styled() if styled else self.capture()
            if all(self._shows(text, w) for w in what):
                return text
            missing = ", ".join(_describe(w) for w in what if not self._shows(text, w))
            if finished:
                # A finished program's screen can no longer change.
                raise WaitTimeout(f"the program exited (status {status}) without showing "
                                  f"{missing}; last pane:\n{text}")
            if time.monotonic() >= deadline:
                raise WaitTimeout(f"{missing} not shown within {timeout} s; last pane:\n{text}")
            time.sleep(0.05)

    def wait_for_lines(self, what, accept, timeout=WAIT):
        """Polls the pane until accept(lines) gives a true result, and returns that result; for
        conditions on parsed figures rather than on text. Raises WaitTimeout, showing the pane,
        when it does not come within `timeout` s."""
        deadline = time.monotonic() + timeout
        while True:
            lines = self.capture_lines()
            result = accept(lines)
            if result:
                return result
            if time.monotonic() >= deadline:
                raise WaitTimeout(f"{what} not within {timeout} s; last pane:\n" + "\n".join(lines))
            time.sleep(0.1)

    def capture_settled(self, timeout=WAIT):
        """The pane once two captures in a row agree: no frame was being written in between. For a
        test that reads the whole screen rather than a part it can wait for."""
        deadline = time.monotonic() + timeout
        text = self.capture()
        while True:
            time.sleep(0.05)
            again = self.capture()
            if again == text:
                return text
            if time.monotonic() >= deadline:
                raise WaitTimeout(f"the pane kept changing for {timeout} s; last pane:\n{again}")
            text = again

    def clock(self):
        """The clock the header drew last (HH:MM:SS), or None."""
        m = CLOCK.search(self.capture_lines()[0])
        return m.group(1) if m else None

    def wait_clock_moves(self, times=1, timeout=WAIT):
        """Waits until the header's clock has moved on `times` times: that many more frames have
        been drawn, each in a later second. A test that needs ticks to pass waits for them this
        way rather than sleeping, so a slow machine cannot cut the ticks short."""
        deadline = time.monotonic() + timeout
        shown, moves = self.clock(), 0
        while moves < times:
            if time.monotonic() >= deadline:
                raise WaitTimeout(f"the clock moved on {moves} of {times} times within {timeout} s; "
                                  f"last pane:\n{self.capture()}")
            time.sleep(0.05)
            now = self.clock()
            if now != shown:
                shown, moves = now, moves + 1

    def wait_capture_open(self, iface="lab0", timeout=WAIT):
        """Waits until the program captures on `iface`: it holds a packet socket bound to the
        interface with its receive ring mapped, so every frame the interface passes from then on
        reaches the capture. Traffic a test means the capture to see is sent after this."""
        pid = self.pid()
        link = subprocess.run(["ip", "-n", self.netns, "-o", "link", "show", "dev", iface] if self.netns
                              else ["ip", "-o", "link", "show", "dev", iface],
                              capture_output=True, text=True, timeout=TMUX_TIMEOUT, check=True).stdout
        index = int(link.split(":", 1)[0])
        wait_until(lambda: _capturing(pid, index), timeout, f"a capture on {iface}")

    # ---- state --------------------------------------------------------------------------

    def _flag(self, name):
        return self._format("#{" + name + "}") == "1"

    def alternate_on(self):
        return self._flag("alternate_on")

    def mouse_flags(self):
        """Which mouse modes the program turned on: any (some mode), standard (1000),
        button (1002), all (1003), sgr (1006), utf8 (1005)."""
        values = self._format(" ".join("#{mouse_" + n + "_flag}" for n in _MOUSE_FLAGS)).split(" ")
        return {name: value == "1" for name, value in zip(_MOUSE_FLAGS, values)}

    def pane_title(self):
        """The pane's title, which a program (or text it prints) can set with an OSC sequence."""
        return self._format("#{pane_title}")

    def cursor_visible(self):
        """Whether the program shows the cursor (tmux reports False once the pane is dead)."""
        return self._flag("cursor_flag")

    def cursor_position(self):
        """(column, row) of the cursor, zero-based."""
        x, y = self._format("#{cursor_x} #{cursor_y}").split()
        return int(x), int(y)

    def size(self):
        w, h = self._format("#{pane_width} #{pane_height}").split()
        return int(w), int(h)

    def resize(self, width, height):
        """Resizes the window, as a user dragging the terminal's edge would."""
        self._tmux("resize-window", "-t", self.target, "-x", str(int(width)), "-y", str(int(height)))

    def _read_pid(self):
        try:
            with open(self._pid_file()) as f:
                return int(f.read().strip() or 0) or None
        except (OSError, TypeError, ValueError):
            return None

    def pid(self, timeout=5):
        """The program's process id (None if it could not be started)."""
        if self._pid is None:
            deadline = time.monotonic() + timeout
            while (pid := self._read_pid()) is None:
                if process_finished(self._pane_pid) or time.monotonic() >= deadline:
                    return None
                time.sleep(0.01)
            self._pid = pid
        return self._pid

    def is_dead(self):
        return self._status()[0]

    def _status(self):
        """(finished, status): status is the exit code, or -N when signal N ended the program."""
        dead, ready, code, sig = self._format(
            "#{pane_dead} #{?pane_dead_time,1,0} [#{pane_dead_status}] [#{pane_dead_signal}]").split(" ")
        # The pane dies when its terminal closes; the status comes a moment later,
        # when tmux has reaped the process (pane_dead_time is set then).
        if dead != "1":
            return False, None
        if ready != "1":
            # tmux 3.3 now and then misses the SIGCHLD and leaves the process a zombie
            # for good; another SIGCHLD makes it reap every child it has.
            try:
                os.kill(self._server_pid, signal.SIGCHLD)
            except OSError:
                pass
            return False, None
        code, sig = code.strip("[]"), sig.strip("[]")
        if code.lstrip("-").isdigit():
            return True, int(code)
        if sig.isdigit():
            return True, -int(sig)
        try:
            return True, -signal.Signals["SIG" + sig].value
        except KeyError:
            return True, None

    def exit_status(self):
        """The exit status once the program ended (-N when signal N ended it); None while it runs."""
        return self._status()[1]

    def wait_exit(self, timeout=10):
        """Waits for the program to end and returns its exit status (-N for signal N)."""
        deadline = time.monotonic() + timeout
        while True:
            finished, status = self._status()
            if finished:
                return status
            if time.monotonic() >= deadline:
                raise WaitTimeout(f"the program still runs after {timeout} s; last pane:\n{self.capture()}")
            time.sleep(0.05)


def _describe(what):
    return f"/{what.pattern}/" if isinstance(what, re.Pattern) else repr(what)


def _capturing(pid, ifindex):
    """Whether process `pid` holds a packet socket bound to interface `ifindex` whose ring it has
    mapped (libpcap maps the ring last, once the socket is bound and set up)."""
    try:
        with open(f"/proc/{pid}/net/packet") as f:
            bound = {fields[8] for fields in (line.split() for line in f.readlines()[1:])
                     if len(fields) >= 9 and int(fields[4]) == ifindex}
        with open(f"/proc/{pid}/maps") as f:
            maps = f.read()
    except (OSError, ValueError):
        return False
    return any(f"socket:[{inode}]" in maps for inode in bound)


def wait_until(predicate, timeout, what):
    """Polls `predicate` until it holds; an AssertionError naming `what` after `timeout` s."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() >= deadline:
            raise AssertionError(f"{what} not within {timeout} s")
        time.sleep(0.05)


class InLab:
    """A mixin for a unittest.TestCase class whose tests share one lab (`cls.lab`) and one
    temporary HOME (`cls.tmp`); `cls.env` sets HOME and an XDG_CONFIG_HOME below it."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.lab = Lab().start()
        cls.tmp = tempfile.TemporaryDirectory()
        cls.env = {"HOME": cls.tmp.name, "XDG_CONFIG_HOME": os.path.join(cls.tmp.name, "xdg")}

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()
        cls.tmp.cleanup()
        super().tearDownClass()


# ---- reading a styled capture -------------------------------------------------------------

_SGR = re.compile(r"\x1b\[([0-9;:]*)m")


def styled_cells(line):
    """The characters of one line of `capture_styled()`, each with the style it is drawn in:
    (char, fg, bold). fg is the foreground as SGR text ("31", "5;208" for an indexed colour,
    "2;R;G;B" for RGB), None for the default."""
    cells, fg, bold, at = [], None, False, 0
    while at < len(line):
        m = _SGR.match(line, at)
        if not m:
            cells.append((line[at], fg, bold))
            at += 1
            continue
        params = re.split("[;:]", m.group(1)) if m.group(1) else ["0"]
        i = 0
        while i < len(params):
            p = int(params[i] or 0)
            if p == 0:
                fg, bold = None, False
            elif p == 1:
                bold = True
            elif p == 22:
                bold = False
            elif 30 <= p <= 37 or 90 <= p <= 97:
                fg = str(p)
            elif p == 39:
                fg = None
            elif p in (38, 48):
                n = 3 if i + 1 < len(params) and params[i + 1] == "5" else 5
                if p == 38:
                    fg = ";".join(params[i + 1:i + n])
                i += n - 1
            i += 1
        at = m.end()
    return cells


def style_at(cells, text):
    """(fg, bold) of the first character of `text` in `cells` (from styled_cells)."""
    chars = "".join(c for c, _, _ in cells)
    i = chars.find(text)
    if i < 0:
        raise AssertionError(f"{text!r} not in {chars!r}")
    return cells[i][1], cells[i][2]


# ---- the pane's first process -------------------------------------------------------------

DRAIN_TIMEOUT = 10.0


def _drain_terminal():
    """Returns once tmux has taken in everything written to the terminal so far.

    A device status report (CSI 5 n) is answered by tmux only after it has parsed
    all that came before it, so its answer is the barrier."""
    fd = 0
    try:
        if not os.isatty(fd):
            return
        saved = termios.tcgetattr(fd)
        tty.setraw(fd, termios.TCSANOW)  # no echo of the answer; pending input is kept
        try:
            os.write(1, b"\x1b[5n")
            answer, deadline = b"", time.monotonic() + DRAIN_TIMEOUT
            while b"\x1b[0n" not in answer:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([fd], [], [], left)[0]:
                    return
                data = os.read(fd, 1024)
                if not data:
                    return
                answer += data
        finally:
            termios.tcsetattr(fd, termios.TCSANOW, saved)
    except (OSError, termios.error):
        pass  # the terminal is gone: nothing left to deliver


def _pane_main(args):
    """tmux_harness.py --pane PIDFILE NAME=VALUE... -- PROGRAM ARG...

    Starts PROGRAM with exactly the NAME=VALUE environment, writes its pid to
    PIDFILE, waits for it and ends the same way it did. It stays in between because
    tmux (3.3, Linux) can drop what a program writes just before it exits: it may
    reap the program and close the pane before the last bytes have reached it.
    Holding the terminal open until tmux has read everything keeps the final screen.
    """
    pid_file, rest = args[0], args[1:]
    split = rest.index("--")
    env = dict(item.split("=", 1) for item in rest[:split])
    argv = rest[split + 1:]
    # The program shares our process group, so Ctrl-C from the terminal reaches
    # both: only the program should act on it. A handler (not SIG_IGN) is reset by exec.
    for signum in (signal.SIGINT, signal.SIGQUIT, signal.SIGTSTP):
        signal.signal(signum, lambda *_: None)
    try:
        # Popen looks the program up along the PATH of `env`, as execvpe would.
        child = subprocess.Popen(argv, env=env, close_fds=True, restore_signals=True)
    except OSError as exc:
        os.write(2, f"cannot run {argv[0]}: {exc.strerror}\r\n".encode())
        _drain_terminal()
        return 127
    tmp = pid_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(f"{child.pid}\n")
    os.rename(tmp, pid_file)
    signal.signal(signal.SIGTERM, lambda signum, _: child.send_signal(signum))
    status = child.wait()
    _drain_terminal()
    if status >= 0:
        return status
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # the crash was the program's, not ours to dump
    signal.signal(-status, signal.SIG_DFL)
    os.kill(os.getpid(), -status)
    return 128 - status


if __name__ == "__main__" and len(sys.argv) > 2 and sys.argv[1] == "--pane":
    sys.exit(_pane_main(sys.argv[2:]))
