#!/usr/bin/env python3
"""How often the sockets of lumacord's own commands show on the Timeline as another process's
connections, this build beside another, each in a lab of its own at the same time.

  starts   (default) lumacord is started --starts times, each time in a new lab, on the Timeline;
           once the start-up traceroute to 1.1.1.1 has ended and a few connection passes have run,
           the Timeline's rows of connections without a process ("— → ...") are counted. A start
           with such a row is one the start-up traceroute (or another command) leaked into.
  lookups  (--lookups) a name server that truncates every UDP answer and answers over TCP slowly
           (--tcp-delay) or REFUSED (--refuse) is the host's resolver; --neighbours new neighbours
           ping the host, one every --every seconds, and lumacord looks each up. At the end, per
           build: the Stats tab's DNS card (DNS packets, errors), the DNS Tunnel alerts, REFUSED
           rows and rows of connections without a process to the name server on the Timeline's
           first page, and lumacord's CPU time over the phase (utime + stime, all threads).
           With --others, another process asks each neighbour's name over TCP too, started at a
           random moment 0 to 0.3 s after the neighbour appeared: with --refuse each of its
           REFUSED answers is one error the DNS card should count.
  ride     (--ride same|other) another process waits for lumacord's lookup of a new neighbour to
           open its TCP connection to the slow name server (it sees it in /proc/net/tcp), opens
           its own to the same server, asks the neighbour's name first (same) or another name
           (other), then --ride-queries TXT queries of random 60-letter names under tunnel.lab
           over --ride-seconds. At the end, per build: the DNS card and the Timeline's crit and
           warn counts.

Run by hand, as root, from the worktree:
    bench/own_sockets.py [--bin build/lumacord] [--against REV_OR_BINARY] [--starts 40] [--parallel 4]
    bench/own_sockets.py --lookups [--neighbours 150] [--every 0.3] [--tcp-delay 3] [--refuse] [--others]
    bench/own_sockets.py --ride same|other [--ride-queries 500] [--ride-seconds 26.7] [--tcp-delay 3]
REV_OR_BINARY is a lumacord executable or a git revision (see lab_session.resolve_build).
"""

import argparse
import concurrent.futures
import ipaddress
import os
import random
import re
import subprocess
import sys
import tempfile
import threading
import time

from lab_session import DEFAULT_BIN, Lab, cpu_seconds, lab, resolve_build, session_env
from tmux_harness import TmuxSession

WIDTH, HEIGHT = 200, 50
RESOLVER = "10.77.0.53"  # a second address of the peer, where the truncating name server listens
NO_PROCESS_ROW = re.compile(r"(INFO|OK) +CONN +— → (\S+) (closed|established) +(TCP|UDP)")
TILE_VALUE_ROW, TILE_SUB_ROW = 6, 7


def tile(lines, row, index):
    return lines[row][index * 40 + 2:index * 40 + 39].strip()


def timeline_rows(s):
    """The Timeline's rows of connections without a process, by remote address and protocol."""
    s.send_keys("7")
    s.wait_for(" EVENTS ", timeout=10)
    rows = {}
    for line in s.capture_lines():
        m = NO_PROCESS_ROW.search(line)
        if m:
            key = f"{m.group(2)} {m.group(4)} {m.group(3)}"
            rows[key] = rows.get(key, 0) + 1
    return rows


def one_start(binary, settle):
    with Lab() as the_lab, tempfile.TemporaryDirectory() as home:
        env = session_env(home, 'default_tab = "timeline"\n')
        s = TmuxSession([binary], width=WIDTH, height=HEIGHT, netns=the_lab.host_ns, env=env)
        try:
            s.start()
            s.wait_for(" EVENTS ", timeout=30)
            time.sleep(settle)
            return timeline_rows(s)
        finally:
            s.close()


def starts(builds, args):
    print(f"{args.starts} starts of each build, {args.parallel} at a time, {args.settle:g} s after each start")
    counts = {name: [] for name, _ in builds}
    with concurrent.futures.ThreadPoolExecutor(args.parallel) as pool:
        jobs = [(name, pool.submit(one_start, binary, args.settle)) for _ in range(args.starts) for name, binary in builds]
        for name, job in jobs:
            counts[name].append(job.result())
    for name, results in counts.items():
        leaked = [r for r in results if r]
        remotes = {}
        for r in leaked:
            for remote, n in r.items():
                remotes[remote] = remotes.get(remote, 0) + n
        print(f"  {name:8} starts with a row of no process: {len(leaked)} of {len(results)}   rows by remote: {remotes}")


# Run as `python3 -c ASKER server name delay`: after `delay` seconds asks `name` (PTR) over a TCP
# connection of its own and waits for the answer (at most 10 s).
ASKER = r"""
import socket, struct, sys, time
server, name, delay = sys.argv[1], sys.argv[2], float(sys.argv[3])
time.sleep(delay)
wire = b"".join(bytes([len(l)]) + l.encode() for l in name.split(".")) + b"\0"
message = struct.pack(">HHHHHH", 0x4242, 0x0100, 1, 0, 0, 0) + wire + struct.pack(">HH", 12, 1)
s = socket.create_connection((server, 53), timeout=10)
s.sendall(struct.pack(">H", len(message)) + message)
try:
    s.recv(2)
except OSError:
    pass
"""

# Run as `python3 -c RIDER server name first count seconds`: waits (at most 60 s) for a TCP
# connection from this host to server:53 to show in /proc/net/tcp, then at once opens its own,
# asks `name` (PTR) when `first` is "same" or other.lab (A) when it is "other", then `count` TXT
# queries of random 60-letter names under tunnel.lab, evenly over `seconds`; prints how many it sent.
RIDER = r"""
import random, socket, string, struct, sys, time
server, name, first, count, seconds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
a, b, c, d = (int(x) for x in server.split("."))
remote = "%02X%02X%02X%02X:0035" % (d, c, b, a)
def seen():
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[2] == remote and fields[3] in ("01", "02"):
                return True
    return False
deadline = time.monotonic() + 60
while not seen():
    if time.monotonic() > deadline:
        print(0)
        sys.exit(1)
    time.sleep(0.001)
def query(qid, qname, qtype):
    wire = b"".join(bytes([len(l)]) + l.encode() for l in qname.split(".")) + b"\0"
    message = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0) + wire + struct.pack(">HH", qtype, 1)
    return struct.pack(">H", len(message)) + message
s = socket.create_connection((server, 53), timeout=10)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
s.sendall(query(1, name, 12) if first == "same" else query(1, "other.lab", 1))
start, sent = time.monotonic(), 0
for i in range(count):
    time.sleep(max(0.0, start + seconds * i / count - time.monotonic()))
    label = "".join(random.choice(string.ascii_lowercase) for _ in range(60))
    s.sendall(query(2 + i, label + ".tunnel.lab", 16))
    sent += 1
print(sent)
"""


def start_in_labs(builds, mode, settle=0):
    """Each build on the Stats tab in a lab of its own whose resolver is a name server that truncates
    over UDP and answers over TCP as `mode` (dns_responder.py options) says; its capture running.
    With `settle`, once no lab's name server has been asked anything for that many seconds."""
    sessions = []
    try:
        for name, binary in builds:
            the_lab = Lab().start()
            home = tempfile.TemporaryDirectory()
            sessions.append((name, the_lab, home))
            the_lab.peer("ip", "addr", "add", f"{RESOLVER}/24", "dev", lab.IFACE, check=True)
            server = the_lab._start_helper(the_lab.peer_ns, "dns_responder.py", "--watch-stdin", "--truncate-udp",
                                           "--print-queries", *mode, RESOLVER)
            queries = QueryTimes(server)
            with open(f"/etc/netns/{the_lab.host_ns}/resolv.conf", "w") as f:
                f.write(f"nameserver {RESOLVER}\n")
            env = session_env(home.name, 'default_tab = "stats"\n')
            s = TmuxSession([binary], width=WIDTH, height=HEIGHT, netns=the_lab.host_ns, env=env)
            s.start()
            s.wait_capture_open()
            sessions[-1] = (name, the_lab, home, s)
        if settle:
            # The addresses lumacord meets at its start are looked up first: what follows is alone.
            queries.wait_quiet(settle)
    except BaseException:
        close_labs(sessions)
        raise
    return sessions


class QueryTimes:
    """When the name server last printed a query."""

    def __init__(self, proc):
        self.last = time.monotonic()
        threading.Thread(target=self._read, args=(proc.stdout,), daemon=True).start()

    def _read(self, out):
        for _ in out:
            self.last = time.monotonic()

    def wait_quiet(self, seconds):
        while time.monotonic() - self.last < seconds:
            time.sleep(0.1)


def close_labs(sessions):
    for entry in reversed(sessions):
        if len(entry) == 4:
            entry[3].close()
        entry[1].close()
        entry[2].cleanup()


def new_neighbour(the_lab, address):
    the_lab.peer("sh", "-c", f"ip addr add {address}/32 dev {lab.IFACE}; "
                 f"ping -c 1 -W 1 -I {address} {lab.HOST_IP} >/dev/null", check=False)


def screen_figures(s):
    """The DNS card (packets, errors), then on the Timeline: its crit and warn counts, and the text
    of its first page."""
    lines = s.capture_settled().split("\n")
    dns = (tile(lines, TILE_VALUE_ROW, 3), tile(lines, TILE_SUB_ROW, 3))
    s.send_keys("7")
    text = s.wait_for(" EVENTS ", timeout=10)
    crit = re.search(r" crit (\d+) ", text)
    warn = re.search(r" warn (\d+) ", text)
    return dns, int(crit.group(1)) if crit else 0, int(warn.group(1)) if warn else 0, text


def lookups(builds, args):
    mode = ["--tcp-refuse"] if args.refuse else ["--tcp-delay", f"{args.tcp_delay:g}"]
    others = "; another process asks each one's name over TCP 0 to 0.3 s after it appears" if args.others else ""
    print(f"{args.neighbours} new neighbours, one every {args.every:g} s; the resolver truncates over UDP and "
          f"answers over TCP {'REFUSED' if args.refuse else f'after {args.tcp_delay:g} s'}{others}")
    sessions = start_in_labs(builds, mode)
    try:
        cpu_before = {name: cpu_seconds(s.pid()) for name, _, _, s in sessions}
        started = time.monotonic()
        delays = random.Random(1)
        askers = []
        for i in range(args.neighbours):
            address = f"10.77.{2 + i // 250}.{i % 250 + 1}"
            delay = delays.uniform(0, 0.3)
            for _, the_lab, _, _ in sessions:
                if args.others:
                    askers.append(the_lab.popen_host(
                        sys.executable, "-c", ASKER, RESOLVER, ipaddress.ip_address(address).reverse_pointer,
                        f"{delay:.3f}", stdout=subprocess.DEVNULL))
                new_neighbour(the_lab, address)
            time.sleep(args.every)
        for asker in askers:
            asker.wait()
        time.sleep((0 if args.refuse else args.tcp_delay) + 5)
        elapsed = time.monotonic() - started
        for name, _, _, s in sessions:
            cpu = cpu_seconds(s.pid()) - cpu_before[name]
            dns, _, _, text = screen_figures(s)
            tunnel = len(re.findall(r"CRIT +ALERT +DNS Tunnel", text))
            refused = len(re.findall(r"WARN +DNS +REFUSED", text))
            rows = sum(1 for line in text.splitlines() if NO_PROCESS_ROW.search(line) and RESOLVER in line)
            print(f"  {name:8} DNS card {dns[0]} packets, {dns[1]}; on the Timeline page: {tunnel} DNS Tunnel "
                  f"alerts, {refused} REFUSED rows, {rows} rows '— → {RESOLVER}'; CPU {cpu:.2f} s in {elapsed:.0f} s "
                  f"({100 * cpu / elapsed:.1f} % of a core)")
    finally:
        close_labs(sessions)


def ride(builds, args):
    print(f"another process rides a lookup's TCP connection to a server answering after {args.tcp_delay:g} s: "
          f"its first question {'the same name' if args.ride == 'same' else 'another name'}, then "
          f"{args.ride_queries} random names over {args.ride_seconds:g} s")
    sessions = start_in_labs(builds, ["--tcp-delay", f"{args.tcp_delay:g}"], settle=8)
    try:
        neighbour = "10.77.2.1"
        riders = []
        for _, the_lab, _, _ in sessions:
            rider = the_lab.popen_host(sys.executable, "-c", RIDER, RESOLVER,
                                       ipaddress.ip_address(neighbour).reverse_pointer, args.ride,
                                       str(args.ride_queries), str(args.ride_seconds), stdout=subprocess.PIPE, text=True)
            riders.append(rider)
        for _, the_lab, _, _ in sessions:
            new_neighbour(the_lab, neighbour)
        sent = [rider.communicate()[0].strip() for rider in riders]
        time.sleep(5)
        for (name, _, _, s), n in zip(sessions, sent):
            dns, crit, warn, _ = screen_figures(s)
            print(f"  {name:8} {n} queries sent; DNS card {dns[0]} packets, {dns[1]}; Timeline crit {crit}, warn {warn}")
    finally:
        close_labs(sessions)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=DEFAULT_BIN)
    parser.add_argument("--against", help="a lumacord executable or a git revision to run beside this build")
    parser.add_argument("--starts", type=int, default=40)
    parser.add_argument("--parallel", type=int, default=4)
    parser.add_argument("--settle", type=float, default=6, help="seconds to wait after the Timeline shows")
    parser.add_argument("--lookups", action="store_true")
    parser.add_argument("--neighbours", type=int, default=150)
    parser.add_argument("--every", type=float, default=0.3, help="seconds between two new neighbours")
    parser.add_argument("--tcp-delay", type=float, default=3)
    parser.add_argument("--refuse", action="store_true")
    parser.add_argument("--others", action="store_true", help="another process asks each neighbour's name too")
    parser.add_argument("--ride", choices=["same", "other"])
    parser.add_argument("--ride-queries", type=int, default=500)
    parser.add_argument("--ride-seconds", type=float, default=26.7)
    args = parser.parse_args()
    builds = [("this", os.path.abspath(args.bin))]
    if args.against:
        builds.append(("against", resolve_build(args.against)))
    if args.ride:
        ride(builds, args)
    elif args.lookups:
        lookups(builds, args)
    else:
        starts(builds, args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
