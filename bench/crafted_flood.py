#!/usr/bin/env python3
"""What a sender who picks its ports can make lumacord's stream table cost: UDP datagrams from the
peer to the host, one new conversation each, at a fixed rate, their port pairs either crafted to
share one run of cells of the table's index under the fixed hash it had before it was keyed, or
random; beside another build measured at the same time.

Each build runs on the Packets tab in tmux in the host namespace of a lab of its own. The phases,
each started with `x` (the table emptied, so the two lab addresses are the first two the table
numbers, 0 and 1, as the crafting assumes):
  crafted  --pairs crafted port pairs at --pps: past the table's cap of 65,536 conversations when
           --pairs is above it, so the last ones make it let conversations go;
  after    without emptying the table, --after random pairs at the same rate: what ordinary
           conversations cost while the crafted ones are still held;
  random   --pairs random port pairs at --pps.
Per phase and build: the CPU lumacord used (utime + stime of all threads) per packet the capture
saw, split at the cap, and the packets the kernel dropped. Run by hand, as root, from the worktree:
    bench/crafted_flood.py [--bin build/lumacord] [--against REV_OR_BINARY] [--pps 4000] [--pairs 100000]
                           [--after 10000] [--window 5]
"""

import argparse
import contextlib
import os
import subprocess
import sys
import tempfile
import time

from burst_idle import Table, capture_counts, seen
from lab_session import DEFAULT_BIN, Lab, cpu_seconds, lab, resolve_build, start_session

CAP = 65536

# Prints `count` (peer port, host port) pairs, one per line, whose key between the first two
# addresses of the table (ids 0 and 1; the peer's address is the smaller text, so it is endpoint
# a) lands in the first 64 cells of an index of up to 2^18 cells under the fixed hash.
CRAFT_SOURCE = r"""
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
static uint64_t fixed_hash(uint64_t a_port, uint64_t b_port) {
    uint64_t h = 1;  /* (a id 0) << 32 | (b id 1) */
    h ^= ((a_port << 17) | (b_port << 1) | 1u) * 0x9e3779b97f4a7c15ull;
    h ^= h >> 33; h *= 0xff51afd7ed558ccdull; h ^= h >> 33; h *= 0xc4ceb9fe1a85ec53ull; h ^= h >> 33;
    return h;
}
int main(int argc, char** argv) {
    long want = atol(argv[1]), found = 0;
    for (uint32_t a = 1024; a <= 65535 && found < want; ++a)
        for (uint32_t b = 1024; b <= 65535 && found < want; ++b)
            if ((fixed_hash(a, b) & 0x3FFFF) < 64) { printf("%u %u\n", a, b); ++found; }
    return found == want ? 0 : 1;
}
"""

# Run in the peer as `python3 -c PAIR_SENDER dst rate file`: one UDP datagram per line of the file
# ("source-port destination-port"), at a fixed rate, through a raw socket so any source port
# goes; prints how many were sent and in how many seconds.
PAIR_SENDER = r"""
import socket, struct, sys, time
dst, rate, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
pairs = [tuple(map(int, line.split())) for line in open(path)]
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
payload = bytes(16)
sent, start = 0, time.monotonic()
while sent < len(pairs):
    due = min(len(pairs), int((time.monotonic() - start) * rate) + 1)
    while sent < due:
        sport, dport = pairs[sent]
        try:
            s.sendto(struct.pack('!HHHH', sport, dport, 8 + len(payload), 0) + payload, (dst, 0))
        except OSError:
            pass
        sent += 1
    time.sleep(0.0002)
print(sent, time.monotonic() - start)
"""


def crafted_pairs(count, workdir):
    src, exe = os.path.join(workdir, "craft.c"), os.path.join(workdir, "craft")
    with open(src, "w") as f:
        f.write(CRAFT_SOURCE)
    subprocess.run(["cc", "-O2", "-o", exe, src], check=True)
    out = subprocess.run([exe, str(count)], check=True, capture_output=True, text=True).stdout
    return [tuple(map(int, line.split())) for line in out.splitlines()]


def random_pairs(count, seed):
    import random
    rng, seen_pairs, out = random.Random(seed), set(), []
    while len(out) < count:
        p = (rng.randrange(1024, 65536), rng.randrange(1024, 65536))
        if p not in seen_pairs:
            seen_pairs.add(p)
            out.append(p)
    return out


def write_pairs(pairs, path):
    with open(path, "w") as f:
        f.writelines(f"{a} {b}\n" for a, b in pairs)
    return path


class Build:
    def __init__(self, name, binary, the_lab, home):
        self.name, self.binary, self.lab = name, binary, the_lab
        self.session = start_session(binary, the_lab, home, "refresh_rate_ms = 1000\n")
        self.pid = self.session.pid()
        self.session.send_keys("4")


def clear_table(build):
    build.session.send_keys("4")
    build.session.send_keys("x")


def flood(table, builds, phase, path, count, args):
    """Sends the pairs of `path` to every build at once; gives per build (CPU seconds before the cap,
    packets then, CPU seconds past it, packets then, capture readings before and after)."""
    before = {b.name: capture_counts(b.session) for b in builds}
    for b in builds:
        b.session.send_keys("4")
    cpu0 = {b.name: cpu_seconds(b.pid) for b in builds}
    senders = [(b, b.lab.popen_peer(sys.executable, "-c", PAIR_SENDER, lab.HOST_IP, str(args.pps), path,
                                    stdout=subprocess.PIPE, text=True)) for b in builds]
    start = time.monotonic()
    # The cap falls due once that many datagrams went out at the set rate.
    cap_at = min(count, CAP) / args.pps
    split = {}
    while any(p.poll() is None for _, p in senders):
        table.window(phase, args.window, start, until=lambda: all(p.poll() is not None for _, p in senders))
        if not split and time.monotonic() - start >= cap_at:
            split = {b.name: cpu_seconds(b.pid) for b in builds}
    table.window(phase, 2, start)  # the capture's last batches
    out = {}
    for b, p in senders:
        sent, took = p.stdout.read().split()
        after = capture_counts(b.session)
        cpu1 = cpu_seconds(b.pid)
        mid = split.get(b.name, cpu1)
        out[b.name] = (int(sent), float(took), mid - cpu0[b.name], cpu1 - mid, before[b.name], after)
    return out


def report(phase, results, count):
    for name, (sent, took, cpu_first, cpu_rest, before, after) in results.items():
        packets = after[0] - before[0]
        drops = after[2] - before[2]
        first = min(count, CAP)
        per_first = cpu_first / max(1, min(packets, first)) * 1e6
        line = (f"{phase:<8} {name:<6} sent {sent} in {took:.1f} s; {seen(before, after)}; "
                f"CPU {cpu_first + cpu_rest:.2f} s, {per_first:.1f} µs a packet up to the cap")
        if count > CAP:
            per_rest = cpu_rest / max(1, packets - first) * 1e6
            line += f", {per_rest:.1f} µs past it"
        print(line, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bin", default=DEFAULT_BIN)
    parser.add_argument("--against", help="a lumacord executable or a git revision to run beside this build")
    parser.add_argument("--pps", type=int, default=4000)
    parser.add_argument("--pairs", type=int, default=100000)
    parser.add_argument("--after", type=int, default=10000)
    parser.add_argument("--window", type=float, default=5, help="seconds")
    args = parser.parse_args()
    binaries = [("this", args.bin)]
    if args.against:
        binaries.append(("other", resolve_build(args.against)))

    with tempfile.TemporaryDirectory() as work, contextlib.ExitStack() as stack:
        os.chmod(work, 0o755)
        crafted = write_pairs(crafted_pairs(args.pairs, work), os.path.join(work, "crafted"))
        after = write_pairs(random_pairs(args.after, 1), os.path.join(work, "after"))
        plain = write_pairs(random_pairs(args.pairs, 2), os.path.join(work, "random"))
        builds = []
        for name, binary in binaries:
            the_lab = stack.enter_context(Lab())
            home = os.path.join(work, name)
            build = Build(name, binary, the_lab, home)
            stack.callback(build.session.close)
            builds.append(build)
        time.sleep(10)
        table = Table(builds)
        results = []
        for phase, path, count, clear in (("crafted", crafted, args.pairs, True), ("after", after, args.after, False),
                                          ("random", plain, args.pairs, True)):
            if clear:
                for b in builds:
                    clear_table(b)
                time.sleep(1)
            results.append((phase, flood(table, builds, phase, path, count, args), count))
            time.sleep(3)
        print()
        for phase, result, count in results:
            report(phase, result, count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
