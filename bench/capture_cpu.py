#!/usr/bin/env python3
"""What capture costs lumacord against another build of it, on the same stream in the same run:
both run side by side on the Dashboard, each in its own tmux session in the lab's host namespace,
capturing lab0, while the peer sends numbered UDP datagrams to the host (50,000 per second for 10 s
by default). A ratio between two builds measured together holds from one machine to the next;
a ratio to another program does not (what tcpdump costs differs twice over between machines
while lumacord's cost stays). `tcpdump -n -i lab0` runs beside them as a reference figure.

Prints, for each run, the CPU seconds each process spent during the stream (utime + stime from
/proc) and the ratio of this build to the other; the limit is at most 0.7 of the other build.

Run by hand, as root, from the worktree:
    bench/capture_cpu.py --against REV_OR_BINARY [--bin build/lumacord] [--pps 50000] [--seconds 10]
                         [--runs 3] [--armed] [--perf perf.data]
REV_OR_BINARY is a lumacord executable or a git revision, which is built once into
build/against-<rev> (a worktree of this repository under build/against-<rev>-src).
Exit status 1 when the median ratio is above the limit.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

from lab_session import DEFAULT_BIN, Lab, cpu_seconds, lab, resolve_build, start_session as start_lumacord

LIMIT = 0.7
PORT = 9998


def start_session(binary, the_lab, home, armed):
    s = start_lumacord(binary, the_lab, home)
    if armed:
        s.send_keys("R")
        s.wait_for("Flight recorder armed")
    return s


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=DEFAULT_BIN)
    parser.add_argument("--against", required=True, help="a lumacord executable or a git revision to compare with")
    parser.add_argument("--pps", type=int, default=50000)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--armed", action="store_true", help="arm the flight recorder of both first (R)")
    parser.add_argument("--perf", metavar="FILE", help="perf record -g this build during the first run into FILE")
    args = parser.parse_args()
    against = resolve_build(args.against)

    with Lab() as the_lab:
        base = os.path.join("/tmp", f"lumacord-cpu-bench-{os.getpid()}")
        # A bound port: the datagrams get no port-unreachable answers.
        sink = the_lab.popen_host(sys.executable, "-c", lab.UDP_SINK, lab.HOST_IP, str(PORT))
        tcpdump = the_lab.popen_host("tcpdump", "-n", "-i", lab.IFACE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        ours = start_session(args.bin, the_lab, os.path.join(base, "this"), args.armed)
        theirs = start_session(against, the_lab, os.path.join(base, "other"), args.armed)
        ratios = []
        try:
            time.sleep(3)
            pids = (ours.pid(), theirs.pid(), tcpdump.pid)
            before = [cpu_seconds(p) for p in pids]
            time.sleep(args.seconds)
            idle = [cpu_seconds(p) - b for p, b in zip(pids, before)]
            print(f"idle {args.seconds:.0f} s: this build {idle[0]:.2f} s CPU, other build {idle[1]:.2f} s, "
                  f"tcpdump {idle[2]:.2f} s")
            for run in range(1, args.runs + 1):
                before = [cpu_seconds(p) for p in pids]
                perf = None
                if args.perf and run == 1:
                    perf = subprocess.Popen(["perf", "record", "-g", "-q", "-o", args.perf, "-p", str(pids[0])],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                # One conversation of 64-byte datagrams for the whole run.
                sent = the_lab.peer(sys.executable, "-c", lab.PACED_UDP_SENDER, lab.HOST_IP, str(PORT), str(args.pps),
                                    str(args.seconds), str(args.seconds + 1), "64",
                                    timeout=args.seconds + 60).stdout.split()
                time.sleep(1)  # the last batches
                if perf:
                    perf.send_signal(2)
                    perf.wait(timeout=60)
                used = [cpu_seconds(p) - b for p, b in zip(pids, before)]
                ratio = used[0] / used[1] if used[1] > 0 else float("inf")
                ratios.append(ratio)
                print(f"run {run}: {sent[0]} datagrams in {float(sent[1]):.1f} s; this build {used[0]:.2f} s CPU, "
                      f"other build {used[1]:.2f} s, tcpdump {used[2]:.2f} s; ratio {ratio:.2f}", flush=True)
                time.sleep(2)
        finally:
            ours.close()
            theirs.close()
            tcpdump.terminate()
            sink.terminate()
        median = statistics.median(ratios)
        print(f"median ratio this build / other build: {median:.2f} (limit {LIMIT})")
        return 0 if median <= LIMIT else 1


if __name__ == "__main__":
    sys.exit(main())
