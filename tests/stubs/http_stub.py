#!/usr/bin/env python3
"""A loopback HTTP(S) stub for tests: canned replies by path, a few built-in misbehaviours, and a
log of every request (one JSON line each, with time.monotonic(), the clock C++'s steady_clock
reads on Linux).

Prints "PORT <n>" once listening. Routes come from a JSON file re-read on every request:
{"/path": {"status": 200, "body": "...", "headers": {"K": "V"}, "delay": 0.0}}, matched on the
path without its query; "*" matches any path no other route takes.

Built-in paths (when no route takes them):
  /echo                the request as JSON: method, path, headers ([name, value] pairs), body
  /status/<n>          status n
  /redirect/<n>?to=URL status n with Location URL (URL percent-encoded)
  /bytes/<n>           n bytes of "x"
  /silent              accepts and never answers
  /trickle             promises 1 MB and sends one byte every 0.2 s
"""
import argparse
import json
import os
import socketserver
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG_LOCK = threading.Lock()


def make_certs(directory, names):
    """A CA (ca.pem) and a server certificate for `names` signed by it (server.pem, server.key)."""
    ca_key, ca = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, csr, cert = (os.path.join(directory, n) for n in ("server.key", "server.csr", "server.pem"))
    if os.path.exists(cert):
        return cert, key
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=lumacord test CA", "-keyout", ca_key, "-out", ca], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + names[0],
                    "-keyout", key, "-out", csr], **quiet)
    sans = ",".join(("IP:" if n.replace(".", "").isdigit() or ":" in n else "DNS:") + n for n in names)
    ext = os.path.join(directory, "san.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=" + sans + "\n")
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                    "-days", "2", "-extfile", ext, "-out", cert], **quiet)
    return cert, key


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "stub"
    sys_version = ""

    def log_message(self, *args):
        pass

    def record(self, body):
        entry = {"time": time.monotonic(), "client_port": self.client_address[1], "method": self.command,
                 "path": self.path,
                 "headers": [[k, v] for k, v in self.headers.items()], "body": body.decode("latin-1")}
        if self.server.log_path:
            with LOG_LOCK, open(self.server.log_path, "a") as f:
                f.write(json.dumps(entry) + "\n")
        return entry

    def reply(self, status, body=b"", headers=None):
        self.send_response(status)
        headers = dict(headers or {})
        headers.setdefault("Content-Type", "application/json")
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def routes(self):
        if not self.server.routes_path:
            return {}
        try:
            with open(self.server.routes_path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        entry = self.record(body)
        url = urllib.parse.urlsplit(self.path)
        routes = self.routes()
        route = routes.get(url.path) or routes.get("*")
        if route is not None:
            time.sleep(route.get("delay", 0))
            data = route["body"].encode("utf-8", "surrogateescape") if "body" in route else bytes.fromhex(
                route.get("body_hex", ""))
            return self.reply(route.get("status", 200), data, route.get("headers"))
        parts = url.path.strip("/").split("/")
        if parts[0] == "echo":
            return self.reply(200, json.dumps(entry).encode())
        if parts[0] == "status" and len(parts) == 2:
            return self.reply(int(parts[1]), ("status " + parts[1]).encode())
        if parts[0] == "redirect" and len(parts) == 2:
            target = urllib.parse.parse_qs(url.query).get("to", [""])[0]
            return self.reply(int(parts[1]), b"moved", {"Location": target})
        if parts[0] == "bytes" and len(parts) == 2:
            return self.reply(200, b"x" * int(parts[1]), {"Content-Type": "text/plain"})
        if parts[0] == "silent":
            time.sleep(3600)
            return None
        if parts[0] == "trickle":
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            for _ in range(1000000):
                self.wfile.write(b"x")
                self.wfile.flush()
                time.sleep(0.2)
            return None
        return self.reply(404, b"not found")

    do_GET = handle_any
    do_POST = handle_any



class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a client that hangs up early is normal here


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log")
    parser.add_argument("--routes")
    parser.add_argument("--tls-dir", help="serve https with a CA and certificate made (once) in this directory")
    parser.add_argument("--tls-names", default="127.0.0.1,localhost")
    args = parser.parse_args()

    server = Server((args.bind, args.port), Handler)
    server.log_path, server.routes_path = args.log, args.routes
    if args.tls_dir:
        cert, key = make_certs(args.tls_dir, args.tls_names.split(","))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
