#!/usr/bin/env python3
"""How many segments of a reordered or lossy TCP transfer the stream tracker marks as data sent
again, against tshark and against what the capture shows, for this tree and another build, on
one capture.

In a lab, the peer sends --megabytes to the host over one TCP connection through
tests/lab/reordering_link.py (netem's "delay 10ms reorder 25%" in user space: the kernels we run
on have no netem): --reorder of the data segments leave at once, the others --delay-ms later, and
--drop of the data segments are lost before the capture point; --rate paces the link. tcpdump
captures the host's side of the link; then each build's capture path reads that file frame by
frame (bench/replay_marks.cpp, built against the build's library), and tshark reads it too. Printed per build:
  marks          segments the capture path marked as sent again;
  first sendings of those, segments none of whose sequence space an earlier segment of their
                 direction held in the capture;
  missed         segments all of whose sequence space the capture had seen before, not marked;
  last 5,000     marks among the last 5,000 frames (what the Stats tab counts);
and for tshark its resends (retransmission, or out of order over sequence already seen: the
tests' tshark_resends) and how many of those are first sendings, and the most holes a direction
had open at once.

With --joins N,N,..., the same figures again for the capture cut to begin at each frame N: a
capture that joins the connection late, its handshake and everything before N unseen.

Run by hand, as root, from the worktree:
    bench/reorder_resends.py [--against /work/base-build] [--build build] [--megabytes 50]
                             [--reorder 0.25] [--delay-ms 10] [--drop 0] [--rate 0] [--keep DIR]
                             [--joins 20000,40000]
--against and --build are build directories holding liblumacord_core.a (or, for --against, a git
revision, built once into build/against-<rev>).
"""

import argparse
import bisect
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

from lab_session import ROOT, Lab, build_revision, lab

HOST_EXTRA_IP = "10.77.0.200"  # routed through the reordering link in the peer
PORT = 5201
TUN = "tunr"

SINK = (
    "import socket, sys\n"
    "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(1); print('ready', flush=True)\n"
    "c, _ = s.accept(); total = 0\n"
    "while True:\n"
    "    b = c.recv(1 << 20)\n"
    "    if not b: break\n"
    "    total += len(b)\n"
    "print(total, flush=True)\n"
)
SENDER = (
    "import socket, sys\n"
    "c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=600)\n"
    "c.sendall(bytes(int(sys.argv[3]))); c.shutdown(socket.SHUT_WR); c.recv(1); c.close()\n"
)


def ninja_value(build_dir, target_line, key):
    """A variable of one build statement of build.ninja ("FLAGS", "LINK_LIBRARIES" ...)."""
    with open(os.path.join(build_dir, "build.ninja")) as f:
        lines = f.read().splitlines()
    for i, line in enumerate(lines):
        if line.startswith(target_line):
            for follow in lines[i + 1:]:
                if not follow.startswith("  "):
                    break
                name, _, value = follow.strip().partition(" = ")
                if name == key:
                    return value
    raise RuntimeError(f"{key} of {target_line!r} not in {build_dir}/build.ninja")


def build_replay(build_dir, out):
    """bench/replay_marks.cpp compiled against the library of `build_dir`, with its flags."""
    main_o = "build CMakeFiles/lumacord.dir/src/main.cpp.o"
    compile_args = []
    for key in ("DEFINES", "INCLUDES", "FLAGS"):
        compile_args += shlex.split(ninja_value(build_dir, main_o, key))
    libraries = [lib if os.path.isabs(lib) else os.path.join(build_dir, lib)
                 for lib in shlex.split(ninja_value(build_dir, "build lumacord:", "LINK_LIBRARIES"))]
    subprocess.run(["g++", *compile_args, os.path.join(ROOT, "bench", "replay_marks.cpp"), "-o", out,
                    *libraries, "-lpthread"], check=True)
    return out


def against_dir(value):
    if os.path.isfile(os.path.join(value, "liblumacord_core.a")):
        return value
    return os.path.dirname(build_revision(value))


def shape_link(the_lab, args):
    """The peer's route to HOST_EXTRA_IP through the reordering link; the link's process."""
    host_mac = the_lab.host("cat", f"/sys/class/net/{lab.IFACE}/address").stdout.strip()
    the_lab.host("ip", "addr", "add", f"{HOST_EXTRA_IP}/32", "dev", lab.IFACE, check=True)
    link = the_lab.popen_peer(sys.executable, os.path.join(ROOT, "tests", "lab", "reordering_link.py"), TUN,
                              lab.IFACE, host_mac, "--reorder", str(args.reorder), "--delay-ms",
                              str(args.delay_ms), "--drop", str(args.drop), "--rate", str(args.rate),
                              stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    if link.stdout.readline().strip() != "ready":
        raise RuntimeError("the reordering link did not start")
    # Its answers come back over the lab's link, not the way the peer routes to it.
    the_lab.peer("sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=0", f"net.ipv4.conf.{lab.IFACE}.rp_filter=0",
                 check=True)
    the_lab.peer("ip", "link", "set", TUN, "up", check=True)
    the_lab.peer("ip", "route", "add", f"{HOST_EXTRA_IP}/32", "dev", TUN, "src", lab.GATEWAY, check=True)
    return link


def transfer(the_lab, size):
    sink = the_lab.popen_host(sys.executable, "-c", SINK, HOST_EXTRA_IP, str(PORT), stdout=subprocess.PIPE,
                              text=True)
    if sink.stdout.readline().strip() != "ready":
        raise RuntimeError("the sink did not start")
    the_lab.peer(sys.executable, "-c", SENDER, HOST_EXTRA_IP, str(PORT), str(size), timeout=1200, check=True)
    received = int(sink.stdout.readline())
    sink.wait(timeout=60)
    return received


class SeenSpace:
    """Sequence space seen so far in one direction, as sorted disjoint ranges."""

    def __init__(self):
        self.starts, self.ends = [], []

    def covers(self, lo, hi):
        i = bisect.bisect_right(self.starts, lo) - 1
        return i >= 0 and self.ends[i] >= hi

    def overlaps(self, lo, hi):
        i = bisect.bisect_right(self.starts, lo) - 1
        if i >= 0 and self.ends[i] > lo:
            return True
        j = i + 1
        return j < len(self.starts) and self.starts[j] < hi

    def add(self, lo, hi):
        i = bisect.bisect_left(self.ends, lo)  # first range that may touch [lo, hi)
        j = i
        while j < len(self.starts) and self.starts[j] <= hi:
            lo, hi = min(lo, self.starts[j]), max(hi, self.ends[j])
            j += 1
        self.starts[i:j], self.ends[i:j] = [lo], [hi]


def read_capture(path, filter_text):
    """Per TCP frame: (frame number, over some sequence seen before, over only sequence seen before,
    tshark resend); and the most holes one direction had open at once (stretches below the highest
    sequence it sent, not seen yet)."""
    fields = ["frame.number", "ip.src", "tcp.srcport", "tcp.stream", "tcp.seq", "tcp.len", "tcp.flags.syn",
              "tcp.flags.fin", "tcp.analysis.retransmission", "tcp.analysis.spurious_retransmission",
              "tcp.analysis.out_of_order"]
    argv = ["tshark", "-r", path, "-n", "-o", "tcp.analyze_sequence_numbers:TRUE", "-o",
            "tcp.relative_sequence_numbers:TRUE", "-Y", filter_text, "-T", "fields", "-E", "separator=/t",
            "-E", "occurrence=f"]
    for f in fields:
        argv += ["-e", f]
    out = subprocess.run(argv, check=True, capture_output=True, text=True).stdout
    seen, frames, most_holes = {}, [], 0
    flag = lambda v: v in ("1", "True")  # noqa: E731
    for line in out.splitlines():
        f = line.split("\t")
        number, lo = int(f[0]), int(f[4])
        hi = lo + int(f[5]) + flag(f[6]) + flag(f[7])
        space = seen.setdefault((f[3], f[1], f[2]), SeenSpace())
        overlaps = lo < hi and space.overlaps(lo, hi)
        covered = lo < hi and space.covers(lo, hi)
        if lo < hi:
            space.add(lo, hi)
            most_holes = max(most_holes, len(space.starts) - 1)
        tshark = flag(f[8]) or flag(f[9]) or (flag(f[10]) and overlaps)
        frames.append((number, overlaps, covered, tshark))
    return frames, most_holes


def figures(frames, marked, total_frames):
    last = total_frames - 5000
    return {
        "marks": sum(1 for n, *_ in frames if n in marked),
        "first sendings": sum(1 for n, o, _, _ in frames if n in marked and not o),
        "missed": sum(1 for n, _, c, _ in frames if c and n not in marked),
        "last 5,000": sum(1 for n, *_ in frames if n in marked and n > last),
    }


def report(capture, builds, replays):
    info = subprocess.run(["capinfos", "-c", "-M", capture], check=True, capture_output=True, text=True).stdout
    total = int(re.search(r"Number of packets:\s*(\d+)", info).group(1))
    frames, most_holes = read_capture(capture, f"tcp.port == {PORT}")
    print(f"{total} frames, {len(frames)} TCP; at most {most_holes} holes open at once")
    print(f"tshark: {sum(1 for f in frames if f[3])} resends, "
          f"{sum(1 for f in frames if f[3] and not f[1])} of them first sendings, "
          f"{sum(1 for f in frames if f[3] and f[0] > total - 5000)} in the last 5,000; "
          f"{sum(1 for f in frames if f[2])} segments over only sequence seen before, "
          f"{sum(1 for f in frames if f[1] and not f[2])} over some")
    for name, replay in replays.items():
        out = subprocess.run([replay, capture], check=True, capture_output=True, text=True).stdout
        marked = {int(n) for n in out.split()}
        print(f"{name} ({builds[name]}): " + ", ".join(f"{k} {v}" for k, v in figures(frames, marked, total).items()))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--against", default="/work/base-build")
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--megabytes", type=float, default=50)
    parser.add_argument("--reorder", type=float, default=0.25)
    parser.add_argument("--delay-ms", type=float, default=10)
    parser.add_argument("--drop", type=float, default=0)
    parser.add_argument("--rate", type=float, default=0, help="packets a second through the link (0: no limit)")
    parser.add_argument("--keep", help="a directory to keep the capture in")
    parser.add_argument("--joins", default="", help="frame numbers to cut the capture at, comma-separated")
    parser.add_argument("--capture", help="a capture kept before (--keep): no transfer, only the replays")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="lumacord-reorder-")
    try:
        builds = {"this tree": args.build, "against": against_dir(args.against)}
        replays = {name: build_replay(d, os.path.join(work, f"replay-{i}")) for i, (name, d) in enumerate(builds.items())}
        if args.capture:
            capture = args.capture
        else:
            with Lab() as the_lab:
                link = shape_link(the_lab, args)
                dump = the_lab.reference_capture("tcpdump", f"tcp port {PORT}", work)
                received = transfer(the_lab, int(args.megabytes * 1e6))
                dump.stop()
                link.stdin.close()
                link_counts = link.stdout.read().strip()
            print(f"{received} bytes received; link: {link_counts}")
            capture = dump.file
            if args.keep:
                os.makedirs(args.keep, exist_ok=True)
                capture = shutil.copy(dump.file, args.keep)
        report(capture, builds, replays)
        for join in (int(n) for n in args.joins.split(",") if n):
            cut = os.path.join(work, f"joined-{join}.pcap")
            subprocess.run(["editcap", capture, cut, f"1-{join - 1}"], check=True, capture_output=True)
            print(f"-- joined at frame {join}")
            report(cut, builds, replays)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
