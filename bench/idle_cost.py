#!/usr/bin/env python3
"""What lumacord costs while nothing happens on its network: its own CPU and its poll calls, this
build beside others, each in a lab of its own at the same time, quiet and on a busy machine.

Each build runs on the Dashboard in tmux in the host namespace of a lab of its own, with a
temporary HOME whose config.toml sets refresh_rate_ms. For each refresh rate and each machine
state the builds are started together, left --warmup seconds, then measured side by side:
  cpu    % of one core, utime + stime of all its threads (/proc/<pid>/stat), over --windows
         windows of --window seconds; the median is printed, and its ratio to the first --against
         build;
  polls  poll and ppoll calls in one window of --poll-window seconds after the CPU windows,
         counted by perf's syscall tracepoints: of all its threads (and of the commands it runs),
         and of the passes alone (the refresh threads the main thread starts, whose counts perf
         adds to the main thread's as each ends: the connection pass waits for ss in them). The
         rest is mostly the capture thread, which waits on its socket between frames.
The machine states: quiet (nothing else runs), and busy (bench/load.py runs meanwhile: busy loops
on every core and two lumacord instances of this build capturing a flood in a lab of their own).

Run by hand, as root, from the worktree:
    bench/idle_cost.py [--bin build/lumacord] [--against REV_OR_BINARY ...] [--refresh-ms 1000 100]
                       [--states quiet busy] [--warmup 20] [--windows 3] [--window 30] [--poll-window 12]
REV_OR_BINARY is a lumacord executable or a git revision (see lab_session.resolve_build).
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from lab_session import DEFAULT_BIN, ROOT, Lab, cpu_seconds, resolve_build, start_session


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def poll_calls(pids, seconds):
    """Per process, over `seconds`, counted at the same time: its poll and ppoll calls (all its
    threads, and the commands it runs), and those of its main thread with the threads it started."""
    counters = [subprocess.Popen(["perf", "stat", "--per-thread", "-x", ",", "-e",
                                  "syscalls:sys_enter_poll,syscalls:sys_enter_ppoll", "-p", str(pid),
                                  "sleep", str(seconds)],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) for pid in pids]
    counts = []
    for pid, counter in zip(pids, counters):
        _, err = counter.communicate()
        total = passes = 0
        for line in err.splitlines():
            fields = line.split(",")
            # thread-tid,count,unit,event,...
            if len(fields) < 4 or not fields[3].startswith("syscalls:") or not fields[1].isdigit():
                continue
            total += int(fields[1])
            if fields[0].rsplit("-", 1)[-1] == str(pid):
                passes += int(fields[1])
        counts.append((total, passes))
    return counts


class BusyMachine:
    """bench/load.py holding its load until closed."""

    def __init__(self, binary):
        self.proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "bench", "load.py"), "--bin", binary],
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stderr.readline()
        if not line.startswith("load:"):
            self.close()
            raise RuntimeError(f"bench/load.py did not start: {line!r}")

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def measure(builds, refresh_ms, args):
    """Starts every build at once, each in a lab of its own; returns per build (median CPU %,
    poll calls) and the load averages seen."""
    labs, sessions, pids = [], [], []
    homes = tempfile.TemporaryDirectory(prefix="lumacord-idle-")
    try:
        for i, (_, binary) in enumerate(builds):
            the_lab = Lab().start()
            labs.append(the_lab)
            s = start_session(binary, the_lab, os.path.join(homes.name, str(i)),
                              f'refresh_rate_ms = {refresh_ms}\n')
            sessions.append(s)
            pids.append(s.pid())
        time.sleep(args.warmup)
        cpu = [[] for _ in builds]
        loads = []
        for _ in range(args.windows):
            before = [cpu_seconds(pid) for pid in pids]
            start = time.monotonic()
            time.sleep(args.window)
            elapsed = time.monotonic() - start
            for i, pid in enumerate(pids):
                cpu[i].append((cpu_seconds(pid) - before[i]) / elapsed * 100)
            loads.append(load_average())
        polls = poll_calls(pids, args.poll_window)
        return [(statistics.median(c), p) for c, p in zip(cpu, polls)], loads
    finally:
        for s in sessions:
            s.close()
        for the_lab in labs:
            the_lab.close()
        homes.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=DEFAULT_BIN)
    parser.add_argument("--against", nargs="*", default=["1b1bfcc"])
    parser.add_argument("--refresh-ms", type=int, nargs="+", default=[1000, 100])
    parser.add_argument("--states", nargs="+", choices=["quiet", "busy"], default=["quiet", "busy"])
    parser.add_argument("--warmup", type=float, default=20)
    parser.add_argument("--windows", type=int, default=3)
    parser.add_argument("--window", type=float, default=30)
    parser.add_argument("--poll-window", type=float, default=12)
    args = parser.parse_args()
    if os.geteuid() != 0:
        parser.error("needs root (it builds labs of network namespaces)")

    builds = [("this build", os.path.abspath(args.bin))]
    builds += [(os.path.basename(rev), os.path.abspath(resolve_build(rev))) for rev in args.against]
    reference = 1 if len(builds) > 1 else 0
    for state in args.states:
        busy = BusyMachine(os.path.abspath(args.bin)) if state == "busy" else None
        try:
            for refresh_ms in args.refresh_ms:
                results, loads = measure(builds, refresh_ms, args)
                print(f"\n{state}, refresh_rate_ms = {refresh_ms}, load averages {'; '.join(loads)}")
                print(f"{'build':<14} {'cpu %':>7} {'ratio':>6} {'polls':>8} {'passes':>8}")
                for (name, _), (cpu, (polls, passes)) in zip(builds, results):
                    ratio = cpu / results[reference][0] if results[reference][0] > 0 else float("nan")
                    print(f"{name:<14} {cpu:7.2f} {ratio:6.2f} {polls:8d} {passes:8d}", flush=True)
        finally:
            if busy:
                busy.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
