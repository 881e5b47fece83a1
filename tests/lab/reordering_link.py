#!/usr/bin/env python3
"""A link that reorders and drops packets, in user space, in place of netem.

The kernels we run on are built without the netem queueing discipline, so `tc qdisc ... netem
delay 10ms reorder 25%` is not available. This program takes its place on one path of the lab:
it opens a TUN device in the namespace it runs in, and every IP packet routed into that device
leaves as an Ethernet frame out of IFACE to DEST_MAC, as netem would send it: a share of them
(--reorder) at once, the others --delay-ms later, in the order they came; --drop of them never;
with --rate, no more than that many a second, the others waiting their turn in order.
The caller brings the device up and routes the traffic it wants shaped into it, for example in
the peer namespace:

    reordering_link.py tunr lab0 <host lab0 MAC> --reorder 0.25 --delay-ms 10
    ip link set tunr up
    ip route add 10.77.0.200/32 dev tunr src 10.77.0.1

The choices are drawn from --seed, so a run's pattern of drops and jumps is the same each time
(where the packets fall in it depends on timing). Only packets of more than 200 bytes are dropped:
data is lost on the way, while the handshake and the acknowledgements, which a test waits for,
are not. The program prints "ready" once the device is open, and again after each line on its
standard input once every packet taken so far has left; when its standard input closes, it prints
how many packets it took, sent at once, delayed and dropped, and exits.
"""

import argparse
import fcntl
import heapq
import os
import random
import selectors
import socket
import struct
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


def mac_bytes(text):
    return bytes(int(part, 16) for part in text.split(":"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tun")
    parser.add_argument("iface")
    parser.add_argument("dest_mac")
    parser.add_argument("--reorder", type=float, default=0.25, help="share sent at once, the others delayed")
    parser.add_argument("--delay-ms", type=float, default=10.0)
    parser.add_argument("--drop", type=float, default=0.0, help="share of the packets over 200 bytes dropped")
    parser.add_argument("--rate", type=float, default=0, help="packets a second at most (0: no limit)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    tun = open_tun(args.tun)
    out = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    out.bind((args.iface, 0))
    with open(f"/sys/class/net/{args.iface}/address") as f:
        source = mac_bytes(f.read().strip())
    header = {4: mac_bytes(args.dest_mac) + source + b"\x08\x00", 6: mac_bytes(args.dest_mac) + source + b"\x86\xdd"}
    choose = random.Random(args.seed)
    delay = args.delay_ms / 1000.0
    spacing = 1.0 / args.rate if args.rate > 0 else 0.0
    next_turn = 0.0  # when the next packet may go on its way, at the rate

    sel = selectors.DefaultSelector()
    sel.register(tun, selectors.EVENT_READ, "tun")
    sel.register(sys.stdin, selectors.EVENT_READ, "stdin")
    due = []  # (time, order taken, frame): frames due at one time leave in the order they came
    taken = at_once = delayed = dropped = 0
    print("ready", flush=True)

    def send(frame):
        try:
            out.send(frame)
        except OSError:
            pass  # the interface's queue is full: lost, as on a real link

    running, asked = True, False
    while running:
        now = time.monotonic()
        while due and due[0][0] <= now:
            send(heapq.heappop(due)[2])
        if asked and not due:
            print("ready", flush=True)
            asked = False
        timeout = max(0.0, due[0][0] - now) if due else None
        for key, _ in sorted(sel.select(timeout), key=lambda event: event[0].data == "stdin"):
            if key.data == "stdin":
                # Read after the device in this round: what it held when asked is taken first.
                if sys.stdin.readline():
                    asked = True
                else:
                    running = False
                continue
            while True:
                try:
                    packet = os.read(tun, 65536)
                except BlockingIOError:
                    break
                version = packet[0] >> 4 if packet else 0
                if version not in header:
                    continue
                taken += 1
                turn = max(time.monotonic(), next_turn)
                next_turn = turn + spacing
                draw = choose.random()
                if draw < args.drop and len(packet) > 200:
                    dropped += 1
                    continue
                if draw < args.drop + (1 - args.drop) * args.reorder:
                    at_once += 1
                else:
                    delayed += 1
                    turn += delay
                heapq.heappush(due, (turn, taken, header[version] + packet))
    for _, _, frame in sorted(due):
        send(frame)
    print(f"taken {taken} at_once {at_once} delayed {delayed} dropped {dropped}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
