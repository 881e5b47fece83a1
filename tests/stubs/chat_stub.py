#!/usr/bin/env python3
"""A loopback stand-in for a language-model server's chat API, for the insights tests.

POST {prefix}/api/chat answers by the prefix's first part, so the configured endpoint picks the
behaviour ("http://127.0.0.1:PORT/escape" gives the escape reply):
  ok (also no prefix)  Markdown: a heading, blank lines, bold, backticks, an underscored line
  404, 500             that status
  malformed            a body that is not JSON
  null                 message.content is null
  slow                 headers, then one byte a second
  hang                 reads the request and never answers
  huge                 a 50 MB body
  escape               content with OSC and CSI sequences, a lone CR and U+009B
  emoji                content with emoji
  numbered             "reply {n}", n counting this mode's requests from 1
  once                 the ok reply to the first request of this mode, 500 to the others

Prints "PORT <n>" once listening. Each request is logged as one JSON line: path, headers
([name, value] pairs), body, start and end (time.monotonic(), which C++'s steady_clock reads too).
"""
import argparse
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG_LOCK = threading.Lock()
COUNT_LOCK = threading.Lock()
COUNTS = {}

OK = ("## Traffic looks normal\n\n\n"
      "- **DNS** answers come from `10.77.0.1`\n"
      "_nothing else to report_\n")
ESCAPE = ("\x1b]2;pwned\x07Title attack\n"
          "\x1b[2Jscreen wiped\n"
          "carriage\rreturn\n"
          "\u009b31mred")
EMOJI = "🔴 port scan from 10.77.0.1\n🟢 gateway healthy"


def chat(content):
    return json.dumps({"model": "stub", "message": {"role": "assistant", "content": content},
                       "done": True}).encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "stub"
    sys_version = ""

    def log_message(self, *args):
        pass

    def log(self, body, start):
        entry = {"path": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                 "body": body.decode("utf-8", "replace"), "start": start, "end": time.monotonic()}
        if self.server.log_path:
            with LOG_LOCK, open(self.server.log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def head(self, status, length):
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(length))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def reply(self, status, body):
        self.head(status, len(body))
        self.wfile.write(body)

    def send_slowly(self, body, pause):
        self.head(200, len(body))
        for i in range(len(body)):
            self.wfile.write(body[i:i + 1])
            self.wfile.flush()
            time.sleep(pause)

    def do_POST(self):
        start = time.monotonic()
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        parts = self.path.split("?")[0].strip("/").split("/")
        mode = parts[0] if len(parts) > 2 else "ok"
        with COUNT_LOCK:
            COUNTS[mode] = n = COUNTS.get(mode, 0) + 1
        try:
            if parts[-2:] != ["api", "chat"]:
                self.reply(404, b'{"error":"not found"}')
            elif mode == "numbered":
                self.reply(200, chat(f"reply {n}"))
            elif mode == "once" and n > 1:
                self.reply(500, b'{"error":"overloaded"}')
            elif mode in ("404", "500"):
                self.reply(int(mode), b'{"error":"model \\"x\\" not found"}')
            elif mode == "malformed":
                self.reply(200, b'{"message": {"content": "cut off')
            elif mode == "null":
                self.reply(200, b'{"message":{"role":"assistant","content":null}}')
            elif mode == "slow":
                self.send_slowly(chat(OK), 1.0)
            elif mode == "hang":
                time.sleep(3600)
            elif mode == "huge":
                size = 50 * 1000 * 1000
                self.head(200, size)
                chunk = b"x" * 65536
                sent = 0
                while sent < size:
                    n = min(len(chunk), size - sent)
                    self.wfile.write(chunk[:n])
                    sent += n
            elif mode == "escape":
                self.reply(200, chat(ESCAPE))
            elif mode == "emoji":
                self.reply(200, chat(EMOJI))
            else:
                self.reply(200, chat(OK))
        except OSError:
            pass  # the client gave up first, as it should with slow, hang and huge
        self.log(body, start)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log")
    parser.add_argument("--routes", help="ignored: the replies are fixed by the path")
    args = parser.parse_args()
    server = Server((args.bind, args.port), Handler)
    server.log_path = args.log
    print("PORT", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
