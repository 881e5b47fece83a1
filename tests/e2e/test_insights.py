"""The Insights tab end to end, in tmux at 200x50 inside the lab, with a loopback chat stub in
lumacord's namespace standing in for the language-model server.

Run 1 (first, so no TIME_WAIT of the chat requests is counted), with a stub that never answers:
twelve HTTP requests from the peer to a short-lived server in lumacord's namespace leave twelve
TIME_WAIT sockets, shown as a card; `q` quits at once although a request is in flight.
Run 2: `9` opens the tab; pings from the peer give the first request, whose reply shows as an
INFO card "AI: …" with "AI: {model} ready"; the endpoint switched (settings editor) to the
escape reply leaves the pane title and the frame alone; the stub stopped gives "AI: ollama
unavailable" after the next request."""

import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "lab")]

import lab  # noqa: E402
from tmux_harness import InLab, TmuxSession  # noqa: E402

BIN = os.environ["LUMACORD_BIN"]
STUB = os.path.join(os.path.dirname(HERE), "stubs", "chat_stub.py")
MODEL = "stub-model"
HTTP_PORT = 8088


class InsightsInLab(InLab, unittest.TestCase):
    def start_stub(self):
        stub = self.lab.popen_host(sys.executable, STUB, "--log", os.path.join(self.tmp.name, "chat.log"),
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = stub.stdout.readline()
        self.assertTrue(line.startswith("PORT "), line)
        return stub, int(line.split()[1])

    def write_config(self, endpoint):
        xdg = self.env["XDG_CONFIG_HOME"]
        os.makedirs(os.path.join(xdg, "lumacord"), exist_ok=True)
        with open(os.path.join(xdg, "lumacord", "config.toml"), "w") as f:
            f.write("refresh_rate_ms = 500\ninsights_enabled = true\n"
                    f'insights_model = "{MODEL}"\ninsights_endpoint = "{endpoint}"\n')

    def set_endpoint(self, s, old, new):
        """The settings editor from the Insights tab: `,` lands on "AI Insights"; the endpoint is
        two rows down."""
        s.send_keys(",")
        s.wait_for("AI Endpoint")
        s.send_keys("Down", "Down", "Enter")
        for _ in old:
            s.send_keys("BSpace")
        s.send_text(new)
        s.send_keys("Enter")
        s.wait_for("✓ Applied")
        s.send_keys("Escape")

    def ping_from_peer(self):
        self.lab.peer("ping", "-c", "3", "-i", "0.2", lab.HOST_IP, timeout=30)

    def test_2_ai_cards_and_failure_statuses(self):
        stub, port = self.start_stub()
        ok = f"http://127.0.0.1:{port}/ok"
        self.write_config(ok)
        with TmuxSession([BIN], width=200, height=50, netns=self.lab.host_ns, env=self.env) as s:
            s.wait_for("◉ LumaCord ")
            s.send_keys("9")
            s.wait_for("a:Run AI  ,:AI Settings")
            self.ping_from_peer()
            s.wait_for("AI: Traffic looks normal", f"AI: {MODEL} ready", " INFO ", "- DNS answers come from 10.77.0.1")
            title = s._format("#{pane_title}")

            self.set_endpoint(s, ok, f"http://127.0.0.1:{port}/escape")
            s.wait_for("\ufffd]2;pwned\ufffdTitle attack", "a:Run AI")
            text = s.capture_settled()
            self.assertNotIn("pwned\x07", text)
            self.assertEqual(s._format("#{pane_title}"), title)
            lines = text.split("\n")
            self.assertTrue(lines[0].startswith("◉ LumaCord "), lines[0])
            self.assertIn("a:Run AI", lines[48])
            card = next(i for i, l in enumerate(lines) if "Title attack" in l)
            self.assertTrue(lines[card - 1].startswith("┌") and lines[card - 1].endswith("┐"), lines[card - 1])
            self.assertTrue(lines[card].endswith("│"), lines[card])

            stub.kill()
            stub.wait(timeout=10)
            # The next request comes 15 s after the last one ended; `a` hands it a snapshot.
            deadline = time.monotonic() + 45
            while "AI: ollama unavailable" not in s.capture() and time.monotonic() < deadline:
                s.send_keys("a")
                time.sleep(1)
            s.wait_for("AI: ollama unavailable")
            s.send_keys("q")
            self.assertEqual(s.wait_exit(10), 0)

    def test_1_time_wait_card_and_quit_during_a_request(self):
        stub, port = self.start_stub()
        self.write_config(f"http://127.0.0.1:{port}/hang")
        # The server closes each connection first and the client waits for that, so every one of
        # the twelve leaves its TIME_WAIT on lumacord's side.
        server = self.lab.popen_host(sys.executable, "-c", (
            "import socket\n"
            "l=socket.socket();l.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
            f"l.bind(('{lab.HOST_IP}',{HTTP_PORT}));l.listen()\n"
            "while True:\n"
            "    c=l.accept()[0];c.recv(4096)\n"
            "    c.sendall(b'HTTP/1.0 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok');c.close()\n"))
        fetch = ("import socket, time\n"
                 "for _ in range(12):\n"
                 "    for _ in range(100):\n"
                 "        try:\n"
                 f"            s = socket.create_connection(('{lab.HOST_IP}', {HTTP_PORT}), timeout=5); break\n"
                 "        except OSError: time.sleep(0.1)\n"
                 "    s.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n')\n"
                 "    while s.recv(4096): pass\n"
                 "    s.close()\n")
        with TmuxSession([BIN], width=200, height=50, netns=self.lab.host_ns, env=self.env) as s:
            s.wait_for("◉ LumaCord ")
            s.send_keys("9")
            s.wait_for("a:Run AI  ,:AI Settings")
            r = self.lab.peer(sys.executable, "-c", fetch, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            server.kill()  # no listener left: only the twelve closed connections remain
            s.wait_for("— has 12 sockets in TIME_WAIT")
            s.wait_for(f"AI: analyzing ({MODEL})")
            s.send_keys("q")
            # The request in flight ends at its time-out, 30 s after it began: an exit within 10 s
            # of q did not wait for it.
            self.assertEqual(s.wait_exit(10), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
