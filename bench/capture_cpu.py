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


def build_revision(rev):
    """The lumacord executable of a git revision, built once and kept under build/."""
    sha = subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", rev], check=True, capture_output=True,
                         text=True).stdout.strip()
    src = os.path.join(ROOT, "build", f"against-{sha}-src")
    out = os.path.join(ROOT, "build", f"against-{sha}")
    binary = os.path.join(out, "lumacord")
    if os.path.exists(binary):
        return binary
    if not os.path.exists(src):
        subprocess.run(["git", "-C", ROOT, "worktree", "add", "--detach", src, sha], check=True)
    subprocess.run(["cmake", "-S", src, "-B", out, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                    "-DLUMACORD_WERROR=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", out, "--target", "lumacord"], check=True)
    return binary


def start_session(binary, the_lab, home, armed):
    env = {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "xdg")}
    os.makedirs(home, exist_ok=True)
    s = TmuxSession([binary], width=200, height=50, netns=the_lab.host_ns, env=env)
    s.__enter__()
    s.wait_for("◉ LumaCord ", timeout=15)
    s.wait_for("lab0", timeout=15)
    if armed:
        s.send_keys("R")
        s.wait_for("Flight recorder armed")
    return s


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "lumacord"))
    parser.add_argument("--against", required=True, help="a lumacord executable or a git revision to compare with")
    parser.add_argument("--pps", type=int, default=50000)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--armed", action="store_true", help="arm the flight recorder of both first (R)")
    parser.add_argument("--perf", metavar="FILE", help="perf record -g this build during the first run into FILE")
    args = parser.parse_args()
    against = args.against if os.path.isfile(args.against) else build_revision(args.against)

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
