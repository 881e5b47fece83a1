#!/usr/bin/env python3
"""Answers ICMP and ICMPv6 echo requests after a set delay, in place of the kernel.

The lab uses it to give the gateway a round-trip time: the kernels we run on are
built without the netem queueing discipline, so `tc qdisc ... netem delay` is not
available. The lab first tells the kernel to ignore echo requests
(net.ipv4.icmp_echo_ignore_all, net.ipv6.icmp.echo_ignore_all) in the namespace,
then runs this program there.

    slow_echo.py

Each line on standard input is a command: a number sets the delay in
milliseconds, "pause" stops answering (requests are dropped). The program
starts paused, prints "ready" once its sockets are open and exits when its
standard input closes.
"""

import heapq
import os
import selectors
import socket
import struct
import sys
import time

ICMP_ECHO_REQUEST, ICMP_ECHO_REPLY = 8, 0
ICMP6_ECHO_REQUEST, ICMP6_ECHO_REPLY = 128, 129


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def echo_reply_v4(packet):
    """Builds the IPv4 reply (IP header included) to an echo request, or None."""
    if len(packet) < 20:
        return None
    ihl = (packet[0] & 0x0F) * 4
    if packet[0] >> 4 != 4 or ihl < 20 or len(packet) < ihl + 8:
        return None
    icmp = packet[ihl:]
    if icmp[0] != ICMP_ECHO_REQUEST or icmp[1] != 0:
        return None
    src, dst = packet[12:16], packet[16:20]
    body = bytes([ICMP_ECHO_REPLY, 0, 0, 0]) + icmp[4:]
    body = body[:2] + struct.pack("!H", checksum(body)) + body[4:]
    # The kernel fills in the total length, the ID and the header checksum of a
    # header-included raw packet; we choose the source so the reply comes from the
    # address that was pinged.
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 0, 0, 0, 64, socket.IPPROTO_ICMP, 0, dst, src)
    return header + body


def echo_reply_v6(icmp):
    """Builds the ICMPv6 reply to an echo request; the kernel computes its checksum."""
    if len(icmp) < 8 or icmp[0] != ICMP6_ECHO_REQUEST or icmp[1] != 0:
        return None
    return bytes([ICMP6_ECHO_REPLY, 0, 0, 0]) + icmp[4:]


class SlowEcho:
    def __init__(self):
        self.delay = None  # seconds; None while paused
        self.queue = []
        self.seq = 0
        self.rx4 = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        self.tx4 = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        self.s6 = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
        self.s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVPKTINFO, 1)
        for s in (self.rx4, self.s6):
            s.setblocking(False)

    def _schedule(self, send):
        if self.delay is None:
            return
        self.seq += 1
        heapq.heappush(self.queue, (time.monotonic() + self.delay, self.seq, send))

    def _on_v4(self):
        packet, _ = self.rx4.recvfrom(65535)
        reply = echo_reply_v4(packet)
        if reply is not None:
            dst = socket.inet_ntoa(reply[16:20])
            self._schedule(lambda: self.tx4.sendto(reply, (dst, 0)))

    def _on_v6(self):
        icmp, ancdata, _, peer = self.s6.recvmsg(65535, socket.CMSG_SPACE(20))
        reply = echo_reply_v6(icmp)
        if reply is None:
            return
        # Answer from the address that was pinged, on the interface it came in on.
        pktinfo = [data for level, kind, data in ancdata
                   if level == socket.IPPROTO_IPV6 and kind == socket.IPV6_PKTINFO]
        anc = [(socket.IPPROTO_IPV6, socket.IPV6_PKTINFO, pktinfo[0])] if pktinfo else []
        self._schedule(lambda: self.s6.sendmsg([reply], anc, 0, peer))

    def _on_command(self):
        data = os.read(sys.stdin.fileno(), 4096)
        if not data:
            return False
        for line in data.decode("ascii", "replace").split():
            if line == "pause":
                self.delay = None
                self.queue.clear()
            else:
                try:
                    self.delay = max(0.0, float(line)) / 1000.0
                except ValueError:
                    print(f"slow_echo: unknown command {line!r}", file=sys.stderr, flush=True)
        return True

    def run(self):
        sel = selectors.DefaultSelector()
        sel.register(self.rx4, selectors.EVENT_READ, self._on_v4)
        sel.register(self.s6, selectors.EVENT_READ, self._on_v6)
        sel.register(sys.stdin.fileno(), selectors.EVENT_READ, None)
        print("ready", flush=True)
        while True:
            timeout = max(0.0, self.queue[0][0] - time.monotonic()) if self.queue else None
            for key, _ in sel.select(timeout):
                if key.data is None:
                    if not self._on_command():
                        return
                    continue
                try:
                    key.data()
                except OSError:
                    pass
            now = time.monotonic()
            while self.queue and self.queue[0][0] <= now:
                _, _, send = heapq.heappop(self.queue)
                try:
                    send()
                except OSError:
                    pass  # the asker is gone; nothing to tell


if __name__ == "__main__":
    try:
        SlowEcho().run()
    except KeyboardInterrupt:
        pass
