"""The remote metrics stream end to end, in tmux inside the lab, against stub collectors in the
lab's host namespace: what the first POST carries and where the key goes; that a collector
answering 500 with escape sequences, or not at all, never shows on the screen or holds up the keys
and quitting; and that a `df` that never ends is killed while the frames keep coming."""

import json
import os
import re
import select
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "lab")]

from tmux_harness import WAIT, InLab, TmuxSession, style_at, wait_until  # noqa: E402

BIN = os.environ["LUMACORD_BIN"]
SOURCE = os.environ.get("LUMACORD_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
STUB = os.path.join(SOURCE, "tests", "stubs", "http_stub.py")
KEY = "k 1 x"
PERIOD = 15
LABELS = ["[1] Dashboard", "[2] Connections", "[3] Interfaces", "[4] Packets", "[5] Stats", "[6] Topology",
          "[7] Timeline", "[8] Processes"]


class Collector:
    """The loopback stub collector, run in the lab's host namespace where lumacord runs."""

    def __init__(self, lab, directory):
        self.log = os.path.join(directory, "requests.log")
        self.routes = os.path.join(directory, "routes.json")
        self.set_routes({})
        self.proc = lab.popen_host("/usr/bin/python3", STUB, "--log", self.log, "--routes", self.routes,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 30)
        line = self.proc.stdout.readline() if ready else ""
        if not line.startswith("PORT "):
            raise AssertionError(f"the stub collector did not start: {line!r}")
        self.port = int(line.split()[1])

    def set_routes(self, routes):
        with open(self.routes + ".tmp", "w") as f:
            json.dump(routes, f)
        os.rename(self.routes + ".tmp", self.routes)

    def requests(self):
        try:
            with open(self.log) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def wait_requests(self, n, timeout):
        wait_until(lambda: len(self.requests()) >= n, timeout, f"{n} POSTs at the stub collector")
        return self.requests()


def header(request, name):
    values = [v for k, v in request["headers"] if k.lower() == name.lower()]
    return values[0] if values else None


class Remote(InLab, unittest.TestCase):
    def test_stream_reaches_the_collector_and_never_the_screen(self):
        with tempfile.TemporaryDirectory() as tmp:
            a_dir, b_dir, bin_dir = (os.path.join(tmp, n) for n in ("a", "b", "bin"))
            for d in (a_dir, b_dir, bin_dir):
                os.mkdir(d)
            # B's df never ends; each start is logged with its pid.
            df_log = os.path.join(tmp, "df.log")
            with open(os.path.join(bin_dir, "df"), "w") as f:
                # Its start as the kernel stamped it (field 22 of its stat, in clock ticks since boot):
                # when lumacord started it, however late a busy machine runs the script.
                f.write(f"#!/bin/sh\necho \"$$ $(cut -d' ' -f22 /proc/$$/stat)\" >> {df_log}\nexec sleep 1000000\n")
            os.chmod(os.path.join(bin_dir, "df"), 0o755)

            a_stub, b_stub = Collector(self.lab, a_dir), Collector(self.lab, b_dir)
            a_argv = [BIN, "--remote", f"http://127.0.0.1:{a_stub.port}/c/", "--api-key", KEY]
            b_argv = [BIN, "--remote", f"http://127.0.0.1:{b_stub.port}", "--api-key", "k"]
            b_env = {**self.env, "PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")}
            with TmuxSession(a_argv, width=200, height=50, netns=self.lab.host_ns, env=self.env) as a, \
                    TmuxSession(b_argv, width=200, height=50, netns=self.lab.host_ns, env=b_env) as b:
                started = time.monotonic()
                a.wait_for("◉ LumaCord ")
                b.wait_for("◉ LumaCord ")
                title = a._format("#{pane_title}")

                # A: the first POST one period after the start, not a period later, as a new user
                # would run it (the sender's second period would end 30 s after the start).
                first = a_stub.wait_requests(1, 2 * PERIOD + WAIT)[0]
                self.assertLess(first["time"] - started, 2 * PERIOD)
                a_stub.set_routes({"*": {"status": 500, "body": "\x1b]2;x\x07\x1b[2Jcollector-error-text"}})
                self.assertEqual(first["method"], "POST")
                self.assertEqual(first["path"], "/c/api/v1/ingest")
                self.assertEqual(header(first, "Authorization"), "Bearer " + KEY)
                self.assertEqual(header(first, "Content-Type"), "application/json")
                body = json.loads(first["body"])
                self.assertEqual(list(body), ["agent_version", "host", "snapshots"])
                self.assertEqual(len(body["snapshots"]), 1)
                snapshot = body["snapshots"][0]
                nproc = int(self.lab.host("nproc").stdout.strip())
                with open("/proc/meminfo") as f:
                    mem_total = int(re.search(r"^MemTotal:\s+(\d+) kB", f.read(), re.M).group(1)) * 1024
                self.assertEqual(body["host"]["cpu_cores"], nproc)
                self.assertEqual(snapshot["system"]["memory_total_bytes"], mem_total)
                self.assertEqual(body["host"]["memory_total_bytes"], mem_total)
                self.assertIn(self.lab.env()["LUMACORD_LAB_IFACE"], [i["name"] for i in snapshot["interfaces"]])
                # The key is in its header only.
                self.assertNotIn(KEY, first["path"])
                self.assertNotIn(KEY, first["body"])
                self.assertNotIn(KEY, a.capture())
                with open(f"/proc/{a.pid()}/cmdline", "rb") as f:
                    self.assertNotIn(KEY.encode(), f.read())

                # B: frames keep coming while df hangs; the POST has no disks; each df is killed at 5 s.
                b_first = b_stub.wait_requests(1, 2 * PERIOD + WAIT)[0]
                self.assertEqual(json.loads(b_first["body"])["snapshots"][0]["disk_usage"], [])
                b.wait_clock_moves()
                with open(df_log) as f:
                    runs = [line.split() for line in f if line.strip()]
                starts = [(int(pid), int(ticks) / os.sysconf("SC_CLK_TCK")) for pid, ticks in runs]
                self.assertGreaterEqual(len(starts), 2)
                for (_, t0), (_, t1) in zip(starts, starts[1:]):
                    # Killed at 5 s, then the next tick starts another; never two at once, and one
                    # that were never killed would leave no second start at all.
                    self.assertGreater(t1 - t0, 4.5)
                for pid, _ in starts[:-1]:
                    self.assertFalse(os.path.exists(f"/proc/{pid}"), f"df {pid} still runs")
                b.send_keys("q")
                self.assertEqual(b.wait_exit(10), 0)

                # A: a 500 with escape sequences in its body changes neither the title nor the screen.
                a_stub.wait_requests(2, PERIOD + WAIT)
                a_stub.set_routes({"*": {"delay": 3600}})
                a.wait_clock_moves()
                self.assertEqual(a._format("#{pane_title}"), title)
                lines = a.capture_settled().split("\n")
                self.assertTrue(lines[0].startswith("◉ LumaCord "), lines[0])
                self.assertIn("q:Quit", "\n".join(lines[-3:]))
                self.assertNotIn("collector-error-text", a.capture())

                # A: the collector never answers: keys still switch tabs and q ends at once.
                hung = a_stub.wait_requests(3, PERIOD + WAIT)[2]
                for i in [3, 1]:
                    a.send_keys(str(i))
                    wait_until(lambda: [style_at(a.styled_row(0), label)[1] for label in LABELS] ==
                               [n == i for n in range(1, 9)], WAIT, f"tab {i} shown")
                a.send_keys("q")
                self.assertEqual(a.wait_exit(10), 0)
                # Ended while the hung POST still waited for its answer: the request's own 30 s
                # time-out, counted from when the collector took it, had not come.
                self.assertLess(time.monotonic() - hung["time"], 30)


if __name__ == "__main__":
    unittest.main(verbosity=2)
