#!/usr/bin/env python3
"""lumacord's memory under a long stream of short UDP conversations, then a flood over many ports,
and after them: lumacord on the Dashboard in tmux in the lab's host namespace while the peer sends
5,000 UDP datagrams per second of 200 bytes to the host, from a new source port (a new
conversation) every 10 s, for 10 minutes; then 300,000 datagrams of 64 bytes over 1,000 source
ports at 50,000 per second; then 5 idle minutes. Prints the resident set (VmRSS) at the start,
every minute, after the load, after the flood and at the end of the idle time.

Every conversation keeps its stream until the table is cleared, so what the stream tracker holds
is bounded by its caps, not by time: the payload of all streams by one budget (64 MiB, 200,000
segments) and the number of streams by the flood cap (65,536). The resident set should level off
under the load and stay within those bounds through the flood.

Run by hand, as root, from the worktree:
    bench/stream_memory.py [--bin build/lumacord] [--pps 5000] [--every 10] [--minutes 10]
                           [--flood 300000] [--flood-ports 1000] [--idle 5]
"""

import argparse
import os
import subprocess
import sys
import time

from lab_session import DEFAULT_BIN, Lab, TmuxSession, lab, rss_mb, session_env

PORT = 9996


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=DEFAULT_BIN)
    parser.add_argument("--pps", type=int, default=5000)
    parser.add_argument("--every", type=float, default=10)
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--flood", type=int, default=300000)
    parser.add_argument("--flood-ports", type=int, default=1000)
    parser.add_argument("--idle", type=float, default=5)
    args = parser.parse_args()

    with Lab() as the_lab:
        home = os.path.join("/tmp", f"lumacord-memory-bench-{os.getpid()}")
        env = session_env(home)
        sink = the_lab.popen_host(sys.executable, "-c", lab.UDP_SINK, lab.HOST_IP, str(PORT))
        with TmuxSession([args.bin], width=200, height=50, netns=the_lab.host_ns, env=env) as s:
            s.wait_for("◉ LumaCord ", timeout=15)
            time.sleep(5)
            pid = s.pid()
            print(f"start: {rss_mb(pid):.1f} MB", flush=True)
            sender = the_lab.popen_peer(sys.executable, "-c", lab.PACED_UDP_SENDER, lab.HOST_IP, str(PORT), str(args.pps),
                                        str(args.minutes * 60), str(args.every), "200", stdout=subprocess.PIPE, text=True)
            started = time.monotonic()
            while sender.poll() is None:
                time.sleep(min(60, max(0.1, 60 - (time.monotonic() - started) % 60)))
                print(f"load {(time.monotonic() - started) / 60:.1f} min: {rss_mb(pid):.1f} MB", flush=True)
            print(f"end of load ({sender.stdout.read().split()[0]} datagrams): {rss_mb(pid):.1f} MB", flush=True)
            if args.flood > 0:
                rate = 50000
                seconds = args.flood / rate
                flood = the_lab.peer(sys.executable, "-c", lab.PACED_UDP_SENDER, lab.HOST_IP, str(PORT), str(rate),
                                     str(seconds), str(seconds / args.flood_ports), "64", timeout=seconds + 120)
                time.sleep(2)
                print(f"after the flood ({flood.stdout.split()[0]} datagrams over {args.flood_ports} ports): "
                      f"{rss_mb(pid):.1f} MB", flush=True)
            idle_from = time.monotonic()
            while time.monotonic() - idle_from < args.idle * 60:
                time.sleep(60)
                print(f"idle {(time.monotonic() - idle_from) / 60:.1f} min: {rss_mb(pid):.1f} MB", flush=True)
        sink.terminate()
    return 0


if __name__ == "__main__":
    sys.exit(main())
