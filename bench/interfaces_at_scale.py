#!/usr/bin/env python3
"""A host with many interfaces, as a container host looks to a new user: 200 veth interfaces in
the lab's host namespace (one end of each of 200 pairs, their other ends in the peer namespace),
each up with an IPv4 address, and lumacord started there at 200x50 in tmux.

Measures, and prints:
  - the first frame: from starting the program to the pane showing the header;
  - key latency: for `--seconds` (60) a `?` every 1.3 s, the time until the help overlay has
    opened or closed on the pane (the worst and the median); each opening `?` comes right behind
    an `r`, which re-reads the interfaces;
  - idle CPU of the child processes: the growth of the program's cutime + cstime (the reaped
    children's CPU time) over the run, as a share of one core.

Run by hand, as root, from the build directory's parent:
    bench/interfaces_at_scale.py [--bin build/lumacord] [--count 200] [--seconds 60]
The limits it checks (first frame 0.5 s, every key 100 ms, children 2 % of a core) make the exit
status 1 when one is exceeded.
"""

import argparse
import os
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(ROOT, "tests", "e2e"), os.path.join(ROOT, "tests", "lab")]

from lab import Lab  # noqa: E402
from tmux_harness import TmuxSession  # noqa: E402

HEADER = "◉ LumaCord "
HELP = "GLOBAL KEYS"


def child_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the name: state is field 3, so cutime (16) and cstime (17) are at 13 and 14 here.
    return (int(fields[13]) + int(fields[14])) / os.sysconf("SC_CLK_TCK")


def wait_shown(session, text, present, timeout):
    start = time.monotonic()
    while time.monotonic() - start < timeout:
        if (text in session.capture()) == present:
            return time.monotonic()
        time.sleep(0.002)
    raise AssertionError(f"{text!r} {'not shown' if present else 'still shown'} within {timeout} s")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(ROOT, "build", "lumacord"))
    parser.add_argument("--count", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--interval", type=float, default=1.3)
    args = parser.parse_args()

    with Lab() as lab:
        lab.add_host_veths(args.count)
        home = f"/tmp/lumacord-bench-{os.getpid()}"
        os.makedirs(home, exist_ok=True)
        env = {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "xdg")}
        session = TmuxSession([os.path.abspath(args.bin)], width=200, height=50, netns=lab.host_ns, env=env)
        try:
            started = time.monotonic()
            session.start()
            shown = wait_shown(session, HEADER, True, 60)
            first_frame = shown - started
            pid = session.pid()
            cpu_before, wall_before = child_cpu_seconds(pid), time.monotonic()

            waits = []
            open_now = False
            end = time.monotonic() + args.seconds
            while time.monotonic() < end:
                time.sleep(args.interval)
                open_now = not open_now
                if open_now:
                    session.send_keys("r")  # re-reads the interfaces, as every tenth tick does
                sent = time.monotonic()
                session.send_keys("?")
                waits.append(wait_shown(session, HELP, open_now, 30) - sent)

            cpu = (child_cpu_seconds(pid) - cpu_before) / (time.monotonic() - wall_before)
            session.send_keys("q")
            status = session.wait_exit(timeout=30)
        finally:
            session.close()

    worst, median = max(waits), statistics.median(waits)
    print(f"interfaces in the host namespace: {args.count} veths + lo + {lab.iface}")
    print(f"first frame:        {first_frame * 1000:.0f} ms")
    print(f"key waits ({len(waits)} keys): worst {worst * 1000:.0f} ms, median {median * 1000:.0f} ms, "
          f"over 100 ms: {sum(w > 0.1 for w in waits)}")
    print(f"children's CPU:     {cpu * 100:.1f} % of a core")
    print(f"exit status:        {status}")
    ok = first_frame <= 0.5 and worst <= 0.1 and cpu <= 0.02 and status == 0
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
