#!/usr/bin/env python3
"""What capture costs lumacord next to tcpdump: lumacord on the Dashboard in tmux and
`tcpdump -n -i lab0` (its lines thrown away), both in the lab's host namespace, while the peer
sends numbered UDP datagrams to the host (50,000 per second for 10 s by default). Prints, for each
run, the CPU seconds each process spent during the stream (utime + stime from /proc) and their
ratio; the limit is lumacord at most 0.7 of tcpdump. Also the figures without a stream (idle).

Run by hand, as root, from the worktree:
    bench/capture_cpu.py [--bin build/lumacord] [--pps 50000] [--seconds 10] [--runs 3] [--armed]
                         [--perf perf.data]
Exit status 1 when the median ratio is above the limit.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests", "e2e"), os.path.join(ROOT, "tests", "lab")]

import lab  # noqa: E402
from lab import Lab  # noqa: E402
from tmux_harness import TmuxSession  # noqa: E402

LIMIT = 0.7
PORT = 9998


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the name: state is field 3, so utime (14) and stime (15) are at 11 and 12 here.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "lumacord"))
    parser.add_argument("--pps", type=int, default=50000)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--armed", action="store_true", help="arm the flight recorder first (R)")
    parser.add_argument("--perf", metavar="FILE", help="perf record -g lumacord during the first run into FILE")
    args = parser.parse_args()

    with Lab() as the_lab:
        home = os.path.join("/tmp", f"lumacord-cpu-bench-{os.getpid()}")
        os.makedirs(home, exist_ok=True)
        env = {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "xdg")}
        # A bound port: the datagrams get no port-unreachable answers.
        sink = the_lab.popen_host(sys.executable, "-c", lab.UDP_SINK, lab.HOST_IP, str(PORT))
        tcpdump = the_lab.popen_host("tcpdump", "-n", "-i", lab.IFACE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        ratios = []
        with TmuxSession([args.bin], width=200, height=50, netns=the_lab.host_ns, env=env) as s:
            s.wait_for("◉ LumaCord ", timeout=15)
            s.wait_for("lab0", timeout=15)
            if args.armed:
                s.send_keys("R")
                s.wait_for("Flight recorder armed")
            time.sleep(3)
            ours, theirs = s.pid(), tcpdump.pid
            before = (cpu_seconds(ours), cpu_seconds(theirs))
            time.sleep(args.seconds)
            idle = (cpu_seconds(ours) - before[0], cpu_seconds(theirs) - before[1])
            print(f"idle {args.seconds:.0f} s: lumacord {idle[0]:.2f} s CPU, tcpdump {idle[1]:.2f} s CPU")
            for run in range(1, args.runs + 1):
                before = (cpu_seconds(ours), cpu_seconds(theirs))
                perf = None
                if args.perf and run == 1:
                    perf = subprocess.Popen(["perf", "record", "-g", "-q", "-o", args.perf, "-p", str(ours)],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                # One conversation of 64-byte datagrams for the whole run.
                sent = the_lab.peer(sys.executable, "-c", lab.PACED_UDP_SENDER, lab.HOST_IP, str(PORT), str(args.pps),
                                    str(args.seconds), str(args.seconds + 1), "64", timeout=args.seconds + 60).stdout.split()
                time.sleep(1)  # the last batches
                if perf:
                    perf.send_signal(2)
                    perf.wait(timeout=60)
                used = (cpu_seconds(ours) - before[0], cpu_seconds(theirs) - before[1])
                ratio = used[0] / used[1] if used[1] > 0 else float("inf")
                ratios.append(ratio)
                print(f"run {run}: {sent[0]} datagrams in {float(sent[1]):.1f} s; lumacord {used[0]:.2f} s CPU, "
                      f"tcpdump {used[1]:.2f} s CPU, ratio {ratio:.2f}")
                time.sleep(2)
        tcpdump.terminate()
        sink.terminate()
        median = statistics.median(ratios)
        print(f"median ratio lumacord / tcpdump: {median:.2f} (limit {LIMIT})")
        return 0 if median <= LIMIT else 1


if __name__ == "__main__":
    sys.exit(main())
