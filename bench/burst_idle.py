#!/usr/bin/env python3
"""Whether lumacord comes back to idle after many conversations: its CPU and memory while nothing
happens, before and after a burst of short UDP conversations (or a long session of them), beside
another build of it measured at the same time.

Each build runs on the Dashboard in tmux in the host namespace of a lab of its own, with a
temporary HOME whose config.toml sets refresh_rate_ms; every phase runs in all labs at once, so
both builds see the same machine load. The phases:
  baseline  idle, after a warm-up: CPU per 30 s window and the resident set;
  burst     two senders in the peer send to the host 20,000 datagrams/s each for 15 s, from
            40,000 source ports, each sending to two destination ports in turn: 80,000 new
            conversations (a conversation is a (source port, destination port) pair). The Packets
            tab is read before and after, to show how many packets and new stream ids the capture
            saw and how many the kernel dropped;
  session   (--session instead of the burst) short exchanges from the host with an echo server in
            the peer at a steady pace, 380 new conversations a minute for 25 minutes by default,
            UDP or TCP; --compress N runs the same conversations N times faster;
  idle      five minutes: CPU per 30 s window and the resident set at the end of each.
Work done every refresh should follow what is listed, not the conversations seen: the idle CPU
after should be that of before, and the resident set should level off. A table per refresh rate
shows, per window, each build's CPU (% of one core, utime + stime of all its threads from
/proc/<pid>/stat) and VmRSS, the machine's busy share of all cores and its load average; then,
per build, the idle CPU after over the idle CPU before (median of the idle windows past --settle
seconds over the median of the baseline windows).

Run by hand, as root, from the worktree:
    bench/burst_idle.py [--bin build/lumacord] [--against REV_OR_BINARY] [--refresh-ms 1000 100]
                        [--warmup 20] [--baseline-windows 2] [--idle-minutes 5] [--window 30] [--settle 60]
                        [--pps 20000] [--seconds 15] [--source-ports 40000] [--size 64]
                        [--session [--per-minute 380] [--session-minutes 25] [--compress 1] [--tcp]]
REV_OR_BINARY is a lumacord executable or a git revision, which is built once into
build/against-<rev> (a worktree of this repository under build/against-<rev>-src).
Exit status 1 when this build's idle CPU after is above 1.5 times its idle CPU before at any rate.
"""

import argparse
import contextlib
import os
import re
import statistics
import subprocess
import sys
import time

from lab_session import DEFAULT_BIN, Lab, cpu_seconds, lab, machine_busy, resolve_build, rss_mb, start_session

LIMIT = 1.5
BURST_PORTS = (9990, 9991)  # on the host; each source port is a conversation with each
ECHO_PORT = 9992            # on the peer, UDP and TCP
FIRST_SOURCE_PORT = 20000
SENDERS = 2

# Run as `python3 -c PORT_SWEEP_SENDER dst rate seconds first_port ports size dst_port...`: `size`
# byte datagrams at a fixed rate, the source ports first_port, first_port + 1 ... taken in turn,
# each for an equal share of the datagrams, which go to the destination ports in turn; prints how
# many were sent, from how many ports, in how many seconds. Ports change by count, not by time, so
# a sender that falls behind still makes every conversation.
PORT_SWEEP_SENDER = r"""
import socket, struct, sys, time
dst, rate, seconds, first, ports, size = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
dports = [int(p) for p in sys.argv[7:]]
total, pad, sent, s, bound = int(rate * seconds), bytes(max(0, size - 8)), 0, None, -1
start = time.monotonic()
while sent < total:
    due = min(total, int((time.monotonic() - start) * rate) + 1)
    while sent < due:
        port = sent * ports // total
        if port != bound:
            if s: s.close()
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
            try:
                s.bind(("", first + port))
            except OSError:
                pass  # taken: the kernel's choice is a new conversation all the same
            bound = port
        try:
            s.sendto(struct.pack('!Q', sent) + pad, (dst, dports[sent % len(dports)]))
        except OSError:
            pass
        sent += 1
    time.sleep(0.0002)
print(sent, bound + 1, time.monotonic() - start)
"""

# Run as `python3 -c ECHO_SERVER address port`: answers each UDP datagram with itself, and each
# TCP connection's first read with itself before closing it; the server closes first, so the
# TIME-WAIT sockets stay in its namespace, not among the sockets the host lists.
ECHO_SERVER = r"""
import socket, sys, threading
addr, port = sys.argv[1], int(sys.argv[2])
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind((addr, port))
def echo_udp():
    while True:
        data, peer = u.recvfrom(65536)
        u.sendto(data, peer)
threading.Thread(target=echo_udp, daemon=True).start()
t = socket.socket()
t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
t.bind((addr, port))
t.listen(512)
print("ready", flush=True)
while True:
    c, _ = t.accept()
    c.settimeout(5)
    try:
        c.sendall(c.recv(4096))
    except OSError:
        pass
    c.close()
"""

# Run as `python3 -c SESSION_CLIENT udp|tcp dst port count seconds first_port`: `count` exchanges
# with the echo server, evenly spread over `seconds`, each from a new socket bound to the next
# source port from first_port on (40,000 of them, then again from the first), so each is a
# conversation of its own; prints how many were answered, how many failed, in how many seconds.
SESSION_CLIENT = r"""
import socket, sys, time
proto, dst, port, count, seconds, first = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6])
done = failed = 0
start = time.monotonic()
for i in range(count):
    wait = start + i * seconds / count - time.monotonic()
    if wait > 0:
        time.sleep(wait)
    c = socket.socket(socket.AF_INET, socket.SOCK_STREAM if proto == "tcp" else socket.SOCK_DGRAM)
    try:
        c.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        c.settimeout(5)
        try:
            c.bind(("", first + i % 40000))
        except OSError:
            pass
        c.connect((dst, port))
        c.sendall(b"exchange %d\n" % i)
        answer = c.recv(4096)
        if proto == "tcp":
            while c.recv(4096):
                pass
        done += 1 if answer else 0
        failed += 0 if answer else 1
    except OSError:
        failed += 1
    finally:
        c.close()
print(done, failed, time.monotonic() - start)
"""

# A row of the Packets list: the record's number, its time; the stream id follows the length.
PACKET_ROW = re.compile(r"^│\S?\s+(\d+)\s+\d\d:\d\d:\d\d\.\d+\s")
STREAM_CELL = re.compile(r"\s\d+\s+#(\d+)\s")
DROPPED = re.compile(r"\((\d+) pkts\)\s+(\d+) dropped")


class Build:
    """One lumacord build in its own lab."""

    def __init__(self, name, binary, the_lab, home, config):
        self.name, self.binary, self.lab = name, binary, the_lab
        self.sinks = [the_lab.popen_host(sys.executable, "-c", lab.UDP_SINK, lab.HOST_IP, str(p)) for p in BURST_PORTS]
        self.session = start_session(binary, the_lab, home, config)
        self.pid = self.session.pid()

    def close(self):
        self.session.close()
        for sink in self.sinks:
            sink.terminate()


def capture_counts(s):
    """(newest record number, stream ids given, packets the kernel dropped) as the Packets tab shows
    them; back on the Dashboard after."""
    s.send_keys("4")

    def rows(lines):
        found = [line for line in lines if PACKET_ROW.match(line)]
        return (lines, found) if found else None

    lines, found = s.wait_for_lines("rows on the Packets tab", rows, timeout=20)
    newest = max(int(PACKET_ROW.match(line).group(1)) for line in found)
    ids = [int(m.group(1)) for m in map(STREAM_CELL.search, found) if m]
    drops = next((int(m.group(2)) for m in map(DROPPED.search, lines) if m), 0)
    s.send_keys("1")
    s.wait_for("TOP CONNECTIONS", timeout=20)
    return newest, max(ids, default=-1) + 1, drops


def seen(before, after):
    """What the capture saw between two capture_counts readings."""
    # The list shows the newest rows only: before a load they may hold no stream at all.
    ids = f"#{before[1] - 1} before" if before[1] else "none shown before"
    return (f"the capture saw {after[0] - before[0]} packets, stream ids up to #{after[1] - 1} ({ids}), "
            f"{after[2] - before[2]} dropped by the kernel")


class Table:
    """Windows of all builds measured at the same instants, printed as they end."""

    def __init__(self, builds):
        self.builds = builds
        self.rows = []  # (phase, start s, end s, [cpu %], [rss MB])
        names = "".join(f"  {b.name + ' CPU%':>12} {'RSS MB':>7}" for b in builds)
        print(f"{'phase':<9} {'window':>11}{names}  {'machine busy%':>13} {'load':>5}", flush=True)

    def window(self, phase, seconds, phase_start, until=None):
        """Measures one window of `seconds`, or until `until()` holds if sooner."""
        t0, busy0 = time.monotonic(), machine_busy()
        cpu0 = [cpu_seconds(b.pid) for b in self.builds]
        while time.monotonic() - t0 < seconds and not (until and until()):
            time.sleep(min(0.5, max(0.0, seconds - (time.monotonic() - t0))))
        t1, busy1 = time.monotonic(), machine_busy()
        cpu = [(cpu_seconds(b.pid) - c) / (t1 - t0) * 100 for b, c in zip(self.builds, cpu0)]
        rss = [rss_mb(b.pid) for b in self.builds]
        busy = (busy1[0] - busy0[0]) / max(1, busy1[1] - busy0[1]) * 100
        with open("/proc/loadavg") as f:
            load = float(f.read().split()[0])
        row = (phase, t0 - phase_start, t1 - phase_start, cpu, rss)
        self.rows.append(row)
        cells = "".join(f"  {c:>12.2f} {r:>7.1f}" for c, r in zip(cpu, rss))
        span = f"{row[1]:.0f}-{row[2]:.0f} s"
        print(f"{phase:<9} {span:>11}{cells}  {busy:>13.0f} {load:>5.1f}", flush=True)
        return row

    def windows(self, phase, count, seconds):
        start = time.monotonic()
        for _ in range(count):
            self.window(phase, seconds, start)

    def of(self, phase, since=0.0):
        return [r for r in self.rows if r[0] == phase and r[1] >= since - 1]


def burst(table, builds, args):
    before = {b.name: capture_counts(b.session) for b in builds}
    per_sender = args.source_ports // SENDERS
    senders = [(b, b.lab.popen_peer(sys.executable, "-c", PORT_SWEEP_SENDER, lab.HOST_IP, str(args.pps),
                                    str(args.seconds), str(FIRST_SOURCE_PORT + i * per_sender), str(per_sender),
                                    str(args.size), *map(str, BURST_PORTS), stdout=subprocess.PIPE, text=True))
               for b in builds for i in range(SENDERS)]
    start = time.monotonic()
    table.window("burst", args.seconds + 600, start, until=lambda: all(p.poll() is not None for _, p in senders))
    table.window("burst", 2, start)  # the capture's last batches
    for b in builds:
        sent = [p.stdout.read().split() for o, p in senders if o is b]
        after = capture_counts(b.session)
        print(f"{b.name}: sent {sum(int(s[0]) for s in sent)} datagrams from {sum(int(s[1]) for s in sent)} "
              f"source ports to {len(BURST_PORTS)} ports in {max(float(s[2]) for s in sent):.1f} s; "
              + seen(before[b.name], after), flush=True)


def session(table, builds, args):
    count = round(args.per_minute * args.session_minutes)
    seconds = args.session_minutes * 60 / args.compress
    proto = "tcp" if args.tcp else "udp"
    before = {b.name: capture_counts(b.session) for b in builds}
    for b in builds:
        echo = b.lab.popen_peer(sys.executable, "-c", ECHO_SERVER, lab.GATEWAY, str(ECHO_PORT),
                                stdout=subprocess.PIPE, text=True)
        if echo.stdout.readline().strip() != "ready":
            raise RuntimeError("the echo server did not start")
    clients = [(b, b.lab.popen_host(sys.executable, "-c", SESSION_CLIENT, proto, lab.GATEWAY, str(ECHO_PORT),
                                    str(count), str(seconds), str(FIRST_SOURCE_PORT),
                                    stdout=subprocess.PIPE, text=True)) for b in builds]
    print(f"session: {count} {proto.upper()} exchanges in {seconds / 60:.1f} min "
          f"({count / seconds * 60:.0f} a minute)", flush=True)
    start = time.monotonic()
    finished = lambda: all(p.poll() is not None for _, p in clients)  # noqa: E731
    while not finished():
        # The last window runs on to the end rather than leave a window of a second or two.
        left = seconds - (time.monotonic() - start)
        table.window("session", args.window if left > 1.5 * args.window else left + 600, start, until=finished)
    for b, client in clients:
        done, failed, took = client.stdout.read().split()
        after = capture_counts(b.session)
        print(f"{b.name}: {done} exchanges answered, {failed} failed, in {float(took):.0f} s; "
              + seen(before[b.name], after), flush=True)


def summary(table, builds, args):
    """Per build: (name, idle before, idle after, ratio, RSS before, RSS after the load, RSS at the end)."""
    baseline = table.of("baseline")
    idle = table.of("idle")
    settled = table.of("idle", since=args.settle) or idle
    loaded = [r for r in table.rows if r[0] in ("burst", "session")]
    results = []
    for i, b in enumerate(builds):
        before = statistics.median(r[3][i] for r in baseline)
        after = statistics.median(r[3][i] for r in settled)
        ratio = after / before if before > 0 else float("inf")
        rss = (baseline[-1][4][i], loaded[-1][4][i], idle[-1][4][i])
        idle_rss = [r[4][i] for r in idle]
        # Halves rather than the ends: the resident set swings by tens of MB from one window to
        # the next while every refresh copies a large table.
        half = len(idle_rss) // 2
        growth = statistics.mean(idle_rss[half:]) - statistics.mean(idle_rss[:half] or idle_rss)
        trend = "growing" if growth > 2 else "shrinking" if growth < -2 else "flat"
        print(f"{b.name}: idle CPU before {before:.2f} %, after {after:.2f} % (windows from {args.settle:.0f} s): "
              f"after / before {ratio:.2f}; RSS {rss[0]:.1f} MB before, {rss[1]:.1f} after the load, "
              f"{idle_rss[0]:.1f} → {rss[2]:.1f} MB over the idle time, {min(idle_rss):.1f}-{max(idle_rss):.1f}, "
              f"second half {growth:+.1f} MB on the first ({trend})", flush=True)
        results.append((b.name, before, after, ratio, *rss))
    return results


def run(args, refresh_ms, binaries):
    config = f"refresh_rate_ms = {refresh_ms}\npacket_follow = true\n"
    print(f"\n== refresh_rate_ms = {refresh_ms}: " + ", ".join(f"{n} {p}" for n, p in binaries), flush=True)
    with contextlib.ExitStack() as stack:
        builds = []
        for name, binary in binaries:
            the_lab = stack.enter_context(Lab())
            home = os.path.join("/tmp", f"lumacord-burst-idle-{os.getpid()}-{refresh_ms}-{name}")
            build = Build(name, binary, the_lab, home, config)
            stack.callback(build.close)
            builds.append(build)
        time.sleep(args.warmup)
        table = Table(builds)
        table.windows("baseline", args.baseline_windows, args.window)
        if args.session:
            session(table, builds, args)
        else:
            burst(table, builds, args)
        table.windows("idle", round(args.idle_minutes * 60 / args.window), args.window)
        return summary(table, builds, args)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=DEFAULT_BIN)
    parser.add_argument("--against", help="a lumacord executable or a git revision to run beside this build")
    parser.add_argument("--refresh-ms", type=int, nargs="+", default=[1000, 100])
    parser.add_argument("--warmup", type=float, default=20, help="seconds after the start before the baseline")
    parser.add_argument("--baseline-windows", type=int, default=2)
    parser.add_argument("--idle-minutes", type=float, default=5)
    parser.add_argument("--window", type=float, default=30, help="seconds")
    parser.add_argument("--settle", type=float, default=60,
                        help="idle seconds after the load left out of the idle CPU after")
    parser.add_argument("--pps", type=int, default=20000, help="datagrams per second of each of the two senders")
    parser.add_argument("--seconds", type=float, default=15)
    parser.add_argument("--source-ports", type=int, default=40000)
    parser.add_argument("--size", type=int, default=64, help="UDP payload bytes")
    parser.add_argument("--session", action="store_true", help="a long session instead of the burst")
    parser.add_argument("--per-minute", type=float, default=380)
    parser.add_argument("--session-minutes", type=float, default=25)
    parser.add_argument("--compress", type=float, default=1, help="run the session's conversations N times faster")
    parser.add_argument("--tcp", action="store_true", help="session exchanges are TCP connections, not UDP")
    args = parser.parse_args()
    binaries = [("this", args.bin)]
    if args.against:
        binaries.append(("other", resolve_build(args.against)))

    results = {ms: run(args, ms, binaries) for ms in args.refresh_ms}
    print("\nrefresh  build   idle CPU% before  after  after/before  RSS MB before  after load  end")
    for ms, rows in results.items():
        for name, before, after, ratio, rss_before, rss_load, rss_end in rows:
            print(f"{ms:>7}  {name:<6} {before:>16.2f} {after:>6.2f} {ratio:>13.2f} {rss_before:>14.1f} "
                  f"{rss_load:>11.1f} {rss_end:>5.1f}")
    worst = max(rows[0][3] for rows in results.values())
    print(f"this build's idle CPU after / before: at most {worst:.2f} (limit {LIMIT})")
    return 0 if worst <= LIMIT else 1


if __name__ == "__main__":
    sys.exit(main())
