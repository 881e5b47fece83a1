#!/usr/bin/env python3
"""Memory that neither capture restarts nor big frames may grow, this build beside another one
measured at the same time, each instance on the Packets tab in tmux in a lab of its own.

  restarts  every lab's peer sends 5,000 UDP datagrams of 200 bytes a second to its host (a new
            source port every 10 s) while two instances stop and start the capture (`c` twice,
            waiting for the screen to say so each time) --cycles times: this build and the other;
            a third, this build again, is left alone. Prints the resident set (VmRSS) of each
            after every cycle and after --settle seconds; what this build must keep is its growth
            beyond the instance left alone.
  download  the flight recorder armed (Shift+R; not with --unarmed), the host fetches a file from an HTTP server in
            the peer at full speed for --seconds: the veth hands the capture frames of up to 64 KB
            (segmentation offload). Prints the bytes fetched, and per build the peak resident set
            during the download (VmHWM), sampled RSS along the way and the RSS --settle seconds
            after. A build whose RSS passes --guard-mb has its download stopped there.

Run by hand, as root, from the worktree:
    bench/capture_memory.py restarts [--bin build/lumacord] [--against REV_OR_BINARY] [--cycles 30]
                                     [--running 4] [--stopped 1] [--pps 5000] [--warmup 20] [--settle 30]
    bench/capture_memory.py download [--bin build/lumacord] [--against REV_OR_BINARY] [--seconds 6]
                                     [--settle 10] [--guard-mb 4000] [--unarmed]
REV_OR_BINARY is a lumacord executable or a git revision (built once into build/against-<rev>);
/work/base-build/lumacord is the previous release. --env NAME=VALUE (repeatable) sets a variable for
this build's instances only, e.g. GLIBC_TUNABLES=glibc.malloc.arena_max=1 to see what the malloc
arenas account for.
"""

import argparse
import contextlib
import os
import subprocess
import sys
import tempfile
import time

from burst_idle import DROPPED, PACKET_ROW
from lab_session import DEFAULT_BIN, Lab, lab, peak_rss_mb, resolve_build, rss_mb, start_session

UDP_PORT = 9996
HTTP_PORT = 8000
CAPTURING, STOPPED = "● CAPTURING", "○ STOPPED"


class Instance:
    """One lumacord on the Packets tab with its capture running, in a lab of its own."""

    def __init__(self, stack, name, binary, env, tag):
        self.name = name
        self.lab = stack.enter_context(Lab())
        home = os.path.join("/tmp", f"lumacord-capture-memory-{os.getpid()}-{tag}-{name}")
        self.session = start_session(binary, self.lab, home, "packet_follow = true\n", env)
        stack.callback(self.session.close)
        self.pid = self.session.pid()
        self.session.send_keys("4")
        self.session.wait_for(CAPTURING, timeout=30)

    def rss(self):
        return rss_mb(self.pid)


def instances(stack, args, names, tag):
    binaries = {"this": args.bin, "alone": args.bin, "other": resolve_build(args.against) if args.against else None}
    env = dict(e.split("=", 1) for e in args.env)
    return [Instance(stack, n, binaries[n], env if n != "other" else {}, tag) for n in names if binaries[n]]


def print_row(label, cells):
    print(f"{label:<14}" + "".join(f" {c:>10}" for c in cells), flush=True)


def restarts(args):
    names = ["this", "other", "alone"]
    seconds = args.warmup + args.cycles * (args.running + args.stopped + 4) + args.settle + 120
    with contextlib.ExitStack() as stack:
        runs = instances(stack, args, names, "restarts")
        for i in runs:
            i.lab.popen_host(sys.executable, "-c", lab.UDP_SINK, lab.HOST_IP, str(UDP_PORT))
            i.lab.popen_peer(sys.executable, "-c", lab.PACED_UDP_SENDER, lab.HOST_IP, str(UDP_PORT), str(args.pps),
                             str(seconds), "10", "200", stdout=subprocess.DEVNULL)
        restarting = [i for i in runs if i.name != "alone"]
        time.sleep(args.warmup)
        print_row("RSS MB", [i.name for i in runs])
        start = [i.rss() for i in runs]
        print_row("start", [f"{r:.1f}" for r in start])
        for cycle in range(1, args.cycles + 1):
            for want in (STOPPED, CAPTURING):
                for i in restarting:
                    i.session.send_keys("c")
                for i in restarting:
                    i.session.wait_for(want, timeout=30)
                time.sleep(args.stopped if want == STOPPED else args.running)
            print_row(f"cycle {cycle}", [f"{i.rss():.1f}" for i in runs])
        time.sleep(args.settle)
        end = [i.rss() for i in runs]
        print_row(f"+{args.settle:.0f} s", [f"{r:.1f}" for r in end])
        growth = {i.name: e - s for i, s, e in zip(runs, start, end)}
        print_row("growth", [f"{growth[i.name]:+.1f}" for i in runs])
        for i in restarting:
            if "alone" in growth:
                print(f"{i.name}: {args.cycles} restarts grew it {growth[i.name] - growth['alone']:+.1f} MB beyond "
                      f"the instance left alone", flush=True)


def download(args):
    names = ["this", "other"]
    with contextlib.ExitStack() as stack:
        served = stack.enter_context(tempfile.TemporaryDirectory(prefix="lumacord-download-"))
        os.chmod(served, 0o755)
        with open(os.path.join(served, "big"), "wb") as f:
            f.truncate(64 << 30)  # sparse: read as zeros, nothing on disk
        runs = instances(stack, args, names, "download")
        for i in runs:
            i.lab.popen_peer(sys.executable, "-m", "http.server", "--bind", lab.GATEWAY, "--directory", served,
                             str(HTTP_PORT), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if not args.unarmed:
                i.session.send_keys("R")
        for i in runs:
            if not args.unarmed:
                i.session.wait_for("Flight recorder armed", timeout=30)
        time.sleep(3)  # the HTTP servers listen
        before = {i.name: i.rss() for i in runs}
        fetches = {i.name: i.lab.popen_host("curl", "-s", "-o", "/dev/null", "--max-time", str(args.seconds),
                                            "-w", "%{size_download} %{speed_download}",
                                            f"http://{lab.GATEWAY}:{HTTP_PORT}/big",
                                            stdout=subprocess.PIPE, text=True) for i in runs}
        samples = {i.name: [] for i in runs}
        guarded = set()
        while any(p.poll() is None for p in fetches.values()):
            for i in runs:
                rss = i.rss()
                samples[i.name].append(rss)
                if rss > args.guard_mb and fetches[i.name].poll() is None:
                    fetches[i.name].terminate()
                    guarded.add(i.name)
            time.sleep(0.2)
        peak = {i.name: peak_rss_mb(i.pid) for i in runs}
        time.sleep(args.settle)
        for i in runs:
            fetched = fetches[i.name].stdout.read().split() or ["0", "0"]
            shown = i.session.capture()
            held = "armed" if "REC" in shown else "not armed (frozen or off)"
            numbers = [int(m.group(1)) for m in map(PACKET_ROW.match, shown.splitlines()) if m]
            drops = next((int(m.group(2)) for m in map(DROPPED.search, shown.splitlines()) if m), 0)
            stopped = f", stopped at the {args.guard_mb} MB guard" if i.name in guarded else ""
            print(f"{i.name}: fetched {int(fetched[0]) / 1e6:.0f} MB at {float(fetched[1]) / 1e6:.0f} MB/s{stopped}; "
                  f"RSS {before[i.name]:.1f} MB before, peak {peak[i.name]:.1f} MB, "
                  f"{args.settle:.0f} s after {i.rss():.1f} MB; recorder {held}; {max(numbers, default=0)} packets "
                  f"captured, {drops} dropped by the kernel", flush=True)
            step = max(1, len(samples[i.name]) // 12)
            print(f"  RSS along the way (MB): " + " ".join(f"{r:.0f}" for r in samples[i.name][::step]), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("mode", choices=["restarts", "download"])
    parser.add_argument("--bin", default=DEFAULT_BIN)
    parser.add_argument("--against", help="a lumacord executable or a git revision to run beside this build")
    parser.add_argument("--env", action="append", default=[], help="NAME=VALUE for this build's instances")
    parser.add_argument("--cycles", type=int, default=30)
    parser.add_argument("--running", type=float, default=4, help="seconds each restarted capture runs")
    parser.add_argument("--stopped", type=float, default=1, help="seconds each capture stays stopped")
    parser.add_argument("--pps", type=int, default=5000)
    parser.add_argument("--warmup", type=float, default=20, help="seconds of traffic before the first restart")
    parser.add_argument("--seconds", type=float, default=6, help="how long the download runs")
    parser.add_argument("--settle", type=float, help="seconds after the load (30 for restarts, 10 for a download)")
    parser.add_argument("--guard-mb", type=float, default=4000)
    parser.add_argument("--unarmed", action="store_true", help="download without arming the flight recorder")
    args = parser.parse_args()
    if args.settle is None:
        args.settle = 30 if args.mode == "restarts" else 10
    (restarts if args.mode == "restarts" else download)(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
