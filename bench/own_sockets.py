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

Run by hand, as root, from the worktree:
    bench/own_sockets.py [--bin build/lumacord] [--against REV_OR_BINARY] [--starts 40] [--parallel 4]
    bench/own_sockets.py --lookups [--neighbours 150] [--every 0.3] [--tcp-delay 3] [--refuse]
REV_OR_BINARY is a lumacord executable or a git revision (see lab_session.resolve_build).
"""

import argparse
import concurrent.futures
import os
import re
import sys
import tempfile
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


def lookups(builds, args):
    mode = ["--tcp-refuse"] if args.refuse else ["--tcp-delay", f"{args.tcp_delay:g}"]
    print(f"{args.neighbours} new neighbours, one every {args.every:g} s; the resolver truncates over UDP and "
          f"answers over TCP {'REFUSED' if args.refuse else f'after {args.tcp_delay:g} s'}")
    sessions = []
    try:
        for name, binary in builds:
            the_lab = Lab().start()
            home = tempfile.TemporaryDirectory()
            sessions.append((name, the_lab, home))
            the_lab.peer("ip", "addr", "add", f"{RESOLVER}/24", "dev", lab.IFACE, check=True)
            the_lab._start_helper(the_lab.peer_ns, "dns_responder.py", "--watch-stdin", "--truncate-udp", *mode,
                                  RESOLVER)
            with open(f"/etc/netns/{the_lab.host_ns}/resolv.conf", "w") as f:
                f.write(f"nameserver {RESOLVER}\n")
            env = session_env(home.name, 'default_tab = "stats"\n')
            s = TmuxSession([binary], width=WIDTH, height=HEIGHT, netns=the_lab.host_ns, env=env)
            s.start()
            s.wait_for_lines("capture running", timeout=30, accept=lambda l: tile(l, TILE_VALUE_ROW, 0) != "0")
            sessions[-1] = (name, the_lab, home, s)
        cpu_before = {name: cpu_seconds(s.pid()) for name, _, _, s in sessions}
        started = time.monotonic()
        for i in range(args.neighbours):
            address = f"10.77.{2 + i // 250}.{i % 250 + 1}"
            for _, the_lab, _, _ in sessions:
                the_lab.peer("sh", "-c", f"ip addr add {address}/32 dev {lab.IFACE}; "
                             f"ping -c 1 -W 1 -I {address} {lab.HOST_IP} >/dev/null", check=False)
            time.sleep(args.every)
        time.sleep((0 if args.refuse else args.tcp_delay) + 5)
        elapsed = time.monotonic() - started
        for name, _, _, s in sessions:
            cpu = cpu_seconds(s.pid()) - cpu_before[name]
            lines = s.capture_lines()
            dns = (tile(lines, TILE_VALUE_ROW, 3), tile(lines, TILE_SUB_ROW, 3))
            s.send_keys("7")
            s.wait_for(" EVENTS ", timeout=10)
            text = "\n".join(s.capture_lines())
            tunnel = len(re.findall(r"CRIT +ALERT +DNS Tunnel", text))
            refused = len(re.findall(r"WARN +DNS +REFUSED", text))
            rows = sum(1 for line in text.splitlines() if NO_PROCESS_ROW.search(line) and RESOLVER in line)
            print(f"  {name:8} DNS card {dns[0]} packets, {dns[1]}; on the Timeline page: {tunnel} DNS Tunnel "
                  f"alerts, {refused} REFUSED rows, {rows} rows '— → {RESOLVER}'; CPU {cpu:.2f} s in {elapsed:.0f} s "
                  f"({100 * cpu / elapsed:.1f} % of a core)")
    finally:
        for entry in reversed(sessions):
            if len(entry) == 4:
                entry[3].close()
            entry[1].close()
            entry[2].cleanup()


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
    args = parser.parse_args()
    builds = [("this", os.path.abspath(args.bin))]
    if args.against:
        builds.append(("against", resolve_build(args.against)))
    if args.lookups:
        lookups(builds, args)
    else:
        starts(builds, args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
