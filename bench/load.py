#!/usr/bin/env python3
"""A busy machine to run the test suite on: busy loops on every core (four per core by default),
and two lumacord instances in a lab of their own capturing a flood of 20,000 UDP datagrams a
second from its peer. The suite must pass beside this as it does on an idle machine.

Run as root, from the worktree:
    bench/load.py [--bin build/lumacord] [--loops-per-core 4] [--instances 2] [--pps 20000] -- COMMAND [ARG...]
        runs COMMAND under the load, stops the load and exits with COMMAND's status, e.g.
        bench/load.py -- ctest --test-dir build -j 8
    bench/load.py [options]
        holds the load until interrupted (Ctrl+C or SIGTERM), then stops it.
The machine's load average is printed every minute meanwhile.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import threading

from burst_idle import PORT_SWEEP_SENDER
from lab_session import DEFAULT_BIN, Lab, lab, start_session
from lab import close_at_exit, forget_at_exit

FLOOD_PORTS = ("9990", "9991")  # on the lab's host; nothing listens there
FLOOD_SOURCE_PORTS = 1000
FLOOD_SECONDS = 7 * 24 * 3600  # for as long as the load is held: the sender is ended with the lab


class BusyLoops:
    """`count` shells spinning in `while :; do :; done`, each ended by its own pid."""

    def __init__(self, count):
        self.procs = []
        close_at_exit(self)
        for _ in range(count):
            self.procs.append(subprocess.Popen(["sh", "-c", "while :; do :; done"], stdin=subprocess.DEVNULL))

    def close(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
        for proc in self.procs:
            proc.wait()
        self.procs = []
        forget_at_exit(self)


def report_load(stop):
    while not stop.wait(60):
        with open("/proc/loadavg") as f:
            print("load:", " ".join(f.read().split()[:3]), file=sys.stderr, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=DEFAULT_BIN)
    parser.add_argument("--loops-per-core", type=int, default=4)
    parser.add_argument("--instances", type=int, default=2)
    parser.add_argument("--pps", type=int, default=20000)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if os.geteuid() != 0:
        parser.error("needs root (it builds a lab of network namespaces)")

    stop = threading.Event()
    homes = tempfile.TemporaryDirectory(prefix="lumacord-load-")
    loops = None
    with Lab() as the_lab:
        sessions = [start_session(os.path.abspath(args.bin), the_lab, os.path.join(homes.name, str(i)))
                    for i in range(args.instances)]
        the_lab.popen_peer(sys.executable, "-c", PORT_SWEEP_SENDER, lab.HOST_IP, str(args.pps), str(FLOOD_SECONDS),
                           "20000", str(FLOOD_SOURCE_PORTS), "64", *FLOOD_PORTS, stdout=subprocess.DEVNULL)
        loops = BusyLoops(args.loops_per_core * os.cpu_count())
        print(f"load: {len(loops.procs)} busy loops, {len(sessions)} lumacord instances capturing "
              f"{args.pps} datagrams a second in lab {the_lab.id}", file=sys.stderr, flush=True)
        threading.Thread(target=report_load, args=(stop,), daemon=True).start()
        try:
            if command:
                status = subprocess.run(command).returncode
            else:
                # Ctrl+C or SIGTERM: the lab's handlers end the sessions, the lab and the loops.
                try:
                    stop.wait()
                except KeyboardInterrupt:
                    pass
                status = 0
        finally:
            stop.set()
            loops.close()
            for s in sessions:
                s.close()
    homes.cleanup()
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
