#!/usr/bin/env python3
"""A tiny authoritative DNS server for the test lab (RFC 1035, UDP and TCP).

It answers A, AAAA and PTR for a fixed set of lab names and NXDOMAIN for every
other name. Answers repeat the owner name in full (no compression pointers) so
any client, however strict, can read them. Malformed queries get FORMERR or are
dropped; nothing a client sends can stop the server.

    dns_responder.py [--port 53] [--watch-stdin] [--truncate-udp]
                     [--tcp-delay SECONDS] [--tcp-refuse] [--print-queries] ADDRESS...

prints "ready" on stdout once every socket is bound. With --watch-stdin it exits
when its standard input closes, so it never outlives the lab that started it.

The other options make a server that pushes its clients onto TCP and is poor
there: --truncate-udp answers every UDP query with the header and question only
and the TC bit set (RFC 1035 4.2.1: the client asks again over TCP);
--tcp-delay waits that long before each TCP answer; --tcp-refuse answers every
TCP query REFUSED. --print-queries prints a line "udp NAME" or "tcp NAME" for each
query as it comes, so a test can wait for the ones it expects.
"""

import argparse
import dataclasses
import ipaddress
import os
import selectors
import socket
import struct
import sys
import threading
import time

TTL = 60
MAX_TCP_CLIENTS = 64
TCP_IDLE_SECONDS = 10

TYPE_A, TYPE_PTR, TYPE_AAAA, TYPE_ANY = 1, 12, 28, 255
CLASS_IN, CLASS_ANY = 1, 255
NOERROR, FORMERR, NXDOMAIN, NOTIMP, REFUSED = 0, 1, 3, 4, 5
TC_BIT = 0x0200

# name -> (IPv4 addresses, IPv6 addresses); the first name listed for an address owns its PTR.
LAB_NAMES = {
    "gateway.lab": (["10.77.0.1"], ["fd77::1"]),
    "host.lab": (["10.77.0.2"], ["fd77::2"]),
    "one.one.one.one": (["1.1.1.1"], []),
    "far.lab": (["1.1.1.1"], []),
}


def _labels(name):
    return tuple(label.encode("ascii").lower() for label in name.rstrip(".").split("."))


def _wire_name(labels):
    return b"".join(bytes([len(label)]) + label for label in labels) + b"\0"


def build_zone(names):
    """Returns {labels tuple: {rrtype: [rdata bytes]}} for the forward and reverse names."""
    zone = {}
    for name, (v4s, v6s) in names.items():
        rrsets = zone.setdefault(_labels(name), {})
        for a in v4s:
            rrsets.setdefault(TYPE_A, []).append(ipaddress.IPv4Address(a).packed)
        for a in v6s:
            rrsets.setdefault(TYPE_AAAA, []).append(ipaddress.IPv6Address(a).packed)
        for a in v4s + v6s:
            reverse = zone.setdefault(_labels(ipaddress.ip_address(a).reverse_pointer), {})
            reverse.setdefault(TYPE_PTR, [_wire_name(_labels(name))])
    return zone


ZONE = build_zone(LAB_NAMES)


class _Malformed(Exception):
    pass


def _parse_question(msg):
    """Returns (labels, offset just past the name, qtype, qclass) of the first question."""
    pos, labels, wire_len = 12, [], 0
    while True:
        if pos >= len(msg):
            raise _Malformed("name runs past the end")
        length = msg[pos]
        if length & 0xC0:
            # Compression in a question has no earlier name to point at, and the
            # 0x40/0x80 label types are obsolete: refuse rather than guess.
            raise _Malformed("pointer or extended label in question")
        wire_len += length + 1
        if wire_len > 255:
            raise _Malformed("name longer than 255 octets")
        if length == 0:
            pos += 1
            break
        if pos + 1 + length > len(msg):
            raise _Malformed("label runs past the end")
        labels.append(bytes(msg[pos + 1:pos + 1 + length]))
        pos += 1 + length
    if pos + 4 > len(msg):
        raise _Malformed("question has no type and class")
    qtype, qclass = struct.unpack_from(">HH", msg, pos)
    return labels, pos, qtype, qclass


def answer(query, zone=ZONE, truncate=False, refuse=False):
    """Returns the response to one DNS message, or None when it deserves no answer. `truncate`
    gives a well-formed query the header and question of its answer with TC set and no records;
    `refuse` answers it REFUSED."""
    if len(query) < 12:
        return None  # not even a header: there is no ID to answer to
    qid, flags, qdcount = struct.unpack_from(">HHH", query, 0)
    if flags & 0x8000:
        return None  # a response; answering it could start a loop between servers
    opcode = (flags >> 11) & 0xF
    rd = flags & 0x0100

    def reply(rcode, question=b"", answers=(), tc=0):
        out_flags = 0x8000 | (opcode << 11) | 0x0400 | tc | rd | 0x0080 | rcode
        header = struct.pack(">HHHHHH", qid, out_flags, 1 if question else 0, len(answers), 0, 0)
        return header + question + b"".join(answers)

    if opcode != 0:
        return reply(NOTIMP)
    if qdcount != 1:
        return reply(FORMERR)
    try:
        labels, name_end, qtype, qclass = _parse_question(query)
    except _Malformed:
        return reply(FORMERR)
    owner = bytes(query[12:name_end])
    question = bytes(query[12:name_end + 4])
    if refuse:
        return reply(REFUSED, question)
    if truncate:
        return reply(NOERROR, question, tc=TC_BIT)
    if qclass not in (CLASS_IN, CLASS_ANY):
        return reply(REFUSED, question)
    rrsets = zone.get(tuple(label.lower() for label in labels))
    if rrsets is None:
        return reply(NXDOMAIN, question)
    wanted = sorted(rrsets) if qtype == TYPE_ANY else [qtype]
    answers = []
    for rrtype in wanted:
        for rdata in rrsets.get(rrtype, []):
            answers.append(owner + struct.pack(">HHIH", rrtype, CLASS_IN, TTL, len(rdata)) + rdata)
    return reply(NOERROR, question, answers)


def _safe_answer(query, **mode):
    try:
        return answer(query, **mode)
    except Exception as exc:  # the server outlives any query; say what went wrong
        print(f"dns_responder: query dropped: {exc!r}", file=sys.stderr, flush=True)
        return None


def _recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


@dataclasses.dataclass(frozen=True)
class Mode:
    truncate_udp: bool = False
    tcp_delay: float = 0.0
    tcp_refuse: bool = False
    print_queries: bool = False


_print_lock = threading.Lock()


def _note_query(mode, transport, query):
    if not mode.print_queries:
        return
    try:
        labels = _parse_question(query)[0]
    except (_Malformed, struct.error):
        return
    name = ".".join(label.decode("ascii", "replace") for label in labels)
    with _print_lock:
        print(f"{transport} {name}", flush=True)


def _serve_tcp_client(conn, slots, mode):
    try:
        conn.settimeout(TCP_IDLE_SECONDS + mode.tcp_delay)
        while True:
            prefix = _recv_exact(conn, 2)
            if prefix is None:
                return
            (length,) = struct.unpack(">H", prefix)
            query = _recv_exact(conn, length)
            if query is None:
                return
            _note_query(mode, "tcp", query)
            response = _safe_answer(query, refuse=mode.tcp_refuse)
            if response is None:
                return
            time.sleep(mode.tcp_delay)
            conn.sendall(struct.pack(">H", len(response)) + response)
    except OSError:
        pass
    finally:
        conn.close()
        slots.release()


def _bind(address, port):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    socks = []
    for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
        s = socket.socket(family, kind)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind((address, port))
        if kind == socket.SOCK_STREAM:
            s.listen(16)
        s.setblocking(False)
        socks.append(s)
    return socks


def serve(addresses, port, watch_stdin=False, mode=Mode()):
    sel = selectors.DefaultSelector()
    for address in addresses:
        for s in _bind(address, port):
            sel.register(s, selectors.EVENT_READ)
    if watch_stdin:
        sel.register(sys.stdin.fileno(), selectors.EVENT_READ)
    slots = threading.BoundedSemaphore(MAX_TCP_CLIENTS)
    print("ready", flush=True)
    while True:
        for key, _ in sel.select():
            s = key.fileobj
            if not isinstance(s, socket.socket):
                if not os.read(s, 4096):
                    return
                continue
            try:
                if s.type == socket.SOCK_DGRAM:
                    query, peer = s.recvfrom(65535)
                    _note_query(mode, "udp", query)
                    response = _safe_answer(query, truncate=mode.truncate_udp)
                    if response is not None:
                        s.sendto(response, peer)
                else:
                    conn, _ = s.accept()
                    if not slots.acquire(blocking=False):
                        conn.close()
                        continue
                    conn.setblocking(True)
                    threading.Thread(target=_serve_tcp_client, args=(conn, slots, mode), daemon=True).start()
            except OSError:
                continue  # a client that vanished mid-exchange is no reason to stop


def main(argv=None):
    parser = argparse.ArgumentParser(description="DNS responder for the lumacord test lab")
    parser.add_argument("--port", type=int, default=53)
    parser.add_argument("--watch-stdin", action="store_true", help="exit when standard input closes")
    parser.add_argument("--truncate-udp", action="store_true", help="answer over UDP with TC set and no records")
    parser.add_argument("--tcp-delay", type=float, default=0.0, help="seconds to wait before each TCP answer")
    parser.add_argument("--tcp-refuse", action="store_true", help="answer every TCP query REFUSED")
    parser.add_argument("--print-queries", action="store_true", help='print "udp NAME" or "tcp NAME" per query')
    parser.add_argument("addresses", nargs="+")
    args = parser.parse_args(argv)
    mode = Mode(args.truncate_udp, max(0.0, args.tcp_delay), args.tcp_refuse, args.print_queries)
    try:
        serve(args.addresses, args.port, args.watch_stdin, mode)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
