"""The lab's DNS responder, message by message (no network needed), and its modes that push
clients onto TCP, through its sockets on loopback."""

import ipaddress
import os
import random
import socket
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import dns_responder as dns  # noqa: E402

A, PTR, MX, AAAA, ANY = 1, 12, 15, 28, 255


def encode_name(name):
    if not name:
        return b"\0"
    return b"".join(bytes([len(p)]) + p for p in (x.encode() for x in name.split("."))) + b"\0"


def query(name, qtype, qid=0x1234, flags=0x0100, qclass=1):
    return struct.pack(">HHHHHH", qid, flags, 1, 0, 0, 0) + encode_name(name) + struct.pack(">HH", qtype, qclass)


def read_name(msg, pos):
    """Reads an uncompressed name; a compression pointer fails the test."""
    labels = []
    while True:
        length = msg[pos]
        assert length & 0xC0 == 0, f"compressed or extended label at {pos}"
        pos += 1
        if length == 0:
            return ".".join(labels), pos
        labels.append(msg[pos:pos + length].decode("ascii"))
        pos += length


def parse(msg):
    qid, flags, qd, an, ns, ar = struct.unpack_from(">HHHHHH", msg, 0)
    pos, questions, answers = 12, [], []
    for _ in range(qd):
        name, pos = read_name(msg, pos)
        questions.append((name,) + struct.unpack_from(">HH", msg, pos))
        pos += 4
    for _ in range(an):
        name, pos = read_name(msg, pos)
        rrtype, rrclass, ttl, rdlen = struct.unpack_from(">HHIH", msg, pos)
        pos += 10
        rdata = msg[pos:pos + rdlen]
        assert len(rdata) == rdlen, "rdata runs past the end"
        pos += rdlen
        if rrtype == A or rrtype == AAAA:
            value = str(ipaddress.ip_address(rdata))
        elif rrtype == PTR:
            value, end = read_name(rdata, 0)
            assert end == rdlen
        else:
            value = rdata
        answers.append((name, rrtype, rrclass, ttl, value))
    assert pos == len(msg), "trailing bytes after the records"
    assert ns == 0 and ar == 0
    return {"id": qid, "flags": flags, "rcode": flags & 0xF, "questions": questions, "answers": answers}


NIBBLES_FD77_2 = ipaddress.ip_address("fd77::2").reverse_pointer


class AnswerTest(unittest.TestCase):
    def test_lab_names(self):
        cases = [
            ("gateway.lab", A, 0, [(A, "10.77.0.1")]),
            ("gateway.lab", AAAA, 0, [(AAAA, "fd77::1")]),
            ("GateWay.LAB", A, 0, [(A, "10.77.0.1")]),
            ("gateway.lab", ANY, 0, [(A, "10.77.0.1"), (AAAA, "fd77::1")]),
            ("gateway.lab", MX, 0, []),
            ("host.lab", AAAA, 0, [(AAAA, "fd77::2")]),
            ("far.lab", A, 0, [(A, "1.1.1.1")]),
            ("far.lab", AAAA, 0, []),
            ("one.one.one.one", A, 0, [(A, "1.1.1.1")]),
            ("1.0.77.10.in-addr.arpa", PTR, 0, [(PTR, "gateway.lab")]),
            ("2.0.77.10.in-addr.arpa", PTR, 0, [(PTR, "host.lab")]),
            ("1.1.1.1.in-addr.arpa", PTR, 0, [(PTR, "one.one.one.one")]),
            (NIBBLES_FD77_2, PTR, 0, [(PTR, "host.lab")]),
            ("1.0.77.10.in-addr.arpa", A, 0, []),
            ("9.0.77.10.in-addr.arpa", PTR, 3, []),
            ("nosuch.lab", A, 3, []),
            ("lab", A, 3, []),
            ("", A, 3, []),
            ("gateway.lab.example", A, 3, []),
        ]
        for name, qtype, rcode, expected in cases:
            with self.subTest(name=name, qtype=qtype):
                q = query(name, qtype, qid=0xBEEF)
                r = parse(dns.answer(q))
                self.assertEqual(r["id"], 0xBEEF)
                self.assertEqual(r["flags"] & 0xFFF0, 0x8000 | 0x0400 | 0x0100 | 0x0080)  # QR AA RD RA
                self.assertEqual(r["rcode"], rcode)
                # The question comes back byte for byte, case included (0x20 randomisation).
                self.assertEqual(dns.answer(q)[12:12 + len(q) - 12], q[12:])
                self.assertEqual([(t, v) for _, t, _, _, v in r["answers"]], expected)
                for owner, _, rrclass, ttl, _ in r["answers"]:
                    self.assertEqual((owner, rrclass, ttl), (name, 1, dns.TTL))

    def test_a_dot_inside_a_label_is_not_a_separator(self):
        q = struct.pack(">HHHHHH", 1, 0, 1, 0, 0, 0) + b"\x0bgateway.lab\x00" + struct.pack(">HH", A, 1)
        self.assertEqual(parse(dns.answer(q))["rcode"], 3)

    def test_rd_clear_is_echoed(self):
        r = parse(dns.answer(query("gateway.lab", A, flags=0)))
        self.assertEqual(r["flags"] & 0x0100, 0)
        self.assertEqual(len(r["answers"]), 1)

    def test_malformed_queries(self):
        good = query("gateway.lab", A)
        header = struct.pack(">HHHHHH", 7, 0x0100, 1, 0, 0, 0)
        cases = [
            ("empty", b"", None),
            ("short header", good[:11], None),
            ("a response", struct.pack(">H", 7) + struct.pack(">H", 0x8100) + good[4:], None),
            ("opcode STATUS", struct.pack(">HH", 7, 2 << 11) + good[4:], 4),
            ("no question", struct.pack(">HHHHHH", 7, 0, 0, 0, 0, 0), 1),
            ("two questions", struct.pack(">HHHHHH", 7, 0, 2, 0, 0, 0) + good[12:] * 2, 1),
            ("name pointer", header + b"\xc0\x0c" + struct.pack(">HH", A, 1), 1),
            ("extended label", header + b"\x41x\x00" + struct.pack(">HH", A, 1), 1),
            ("label past end", header + b"\x3fgateway", 1),
            ("no terminator", header + b"\x07gateway", 1),
            ("no type and class", header + b"\x07gateway\x03lab\x00\x00", 1),
            ("name over 255", header + b"\x3f" + b"a" * 63 + (b"\x3f" + b"b" * 63) * 3 + b"\x00"
             + struct.pack(">HH", A, 1), 1),
            ("class CHAOS", query("version.bind", 16, qclass=3), 5),
        ]
        for label, msg, rcode in cases:
            with self.subTest(label):
                r = dns.answer(msg)
                if rcode is None:
                    self.assertIsNone(r)
                    continue
                self.assertEqual(struct.unpack_from(">H", r)[0], struct.unpack_from(">H", msg)[0])
                parsed = parse(r)
                self.assertEqual(parsed["rcode"], rcode)
                self.assertEqual(parsed["answers"], [])

    def test_longest_legal_name_is_answered(self):
        name = ".".join(["a" * 63] * 3 + ["b" * 61])  # 255 octets on the wire
        self.assertEqual(len(encode_name(name)), 255)
        self.assertEqual(parse(dns.answer(query(name, A)))["rcode"], 3)

    def test_garbage_never_raises(self):
        rng = random.Random(1234)
        good = query("gateway.lab", AAAA)
        inputs = [good[:n] for n in range(len(good))]
        for i in range(len(good)):
            for value in (0x00, 0x3F, 0xC0, 0xFF):
                inputs.append(good[:i] + bytes([value]) + good[i + 1:])
        inputs += [bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 80))) for _ in range(3000)]
        for msg in inputs:
            r = dns.answer(msg)
            if r is not None:
                self.assertGreaterEqual(len(r), 12)
                self.assertEqual(r[:2], msg[:2])
                self.assertTrue(r[2] & 0x80)


    def test_truncated_and_refused_answers(self):
        for name, qtype in [("gateway.lab", A), ("9.0.77.10.in-addr.arpa", PTR), ("nosuch.lab", A)]:
            with self.subTest(name=name):
                q = query(name, qtype, qid=0x4242)
                cut = parse(dns.answer(q, truncate=True))
                self.assertEqual((cut["id"], cut["flags"] & 0x0200, cut["rcode"]), (0x4242, 0x0200, 0))
                self.assertEqual((cut["questions"], cut["answers"]), ([(name, qtype, 1)], []))
                refused = parse(dns.answer(q, refuse=True))
                self.assertEqual((refused["flags"] & 0x0200, refused["rcode"], refused["answers"]), (0, 5, []))
        # What deserves no answer or a FORMERR still gets that.
        self.assertIsNone(dns.answer(b"\0" * 5, truncate=True))
        bad = struct.pack(">HHHHHH", 7, 0x0100, 2, 0, 0, 0)
        self.assertEqual(parse(dns.answer(bad, truncate=True))["rcode"], 1)


def free_port():
    """A port free for both UDP and TCP on 127.0.0.1 when asked."""
    while True:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t, socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            t.bind(("127.0.0.1", 0))
            try:
                u.bind(("127.0.0.1", t.getsockname()[1]))
            except OSError:
                continue
            return t.getsockname()[1]


class ServerModesTest(unittest.TestCase):
    """The server itself on loopback: over UDP every answer is truncated, over TCP the same query
    is answered in full, or REFUSED."""

    def serve(self, *options):
        port = free_port()
        proc = subprocess.Popen([sys.executable, dns.__file__, "--port", str(port), "--watch-stdin", *options,
                                 "127.0.0.1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(proc.wait, 30)
        self.addCleanup(proc.stdin.close)
        self.assertEqual(proc.stdout.readline().strip(), "ready")
        return port, proc

    @staticmethod
    def ask_udp(port, msg):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(30)
            s.sendto(msg, ("127.0.0.1", port))
            return parse(s.recvfrom(65535)[0])

    @staticmethod
    def ask_tcp(port, msg):
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(struct.pack(">H", len(msg)) + msg)
            data = b""
            while len(data) < 2 or len(data) < 2 + struct.unpack_from(">H", data)[0]:
                chunk = s.recv(65535)
                if not chunk:
                    break
                data += chunk
            return parse(data[2:])

    def test_truncating_server(self):
        q = query("gateway.lab", A, qid=0x5151)
        for options, tcp_rcode, tcp_answers in [(["--truncate-udp", "--tcp-delay", "0.2"], 0, [(A, "10.77.0.1")]),
                                                (["--truncate-udp", "--tcp-refuse"], 5, [])]:
            with self.subTest(options=options):
                port, proc = self.serve("--print-queries", *options)
                over_udp = self.ask_udp(port, q)
                self.assertEqual((over_udp["flags"] & 0x0200, over_udp["answers"]), (0x0200, []))
                over_tcp = self.ask_tcp(port, q)
                self.assertEqual((over_tcp["id"], over_tcp["flags"] & 0x0200, over_tcp["rcode"]), (0x5151, 0, tcp_rcode))
                self.assertEqual([(t, v) for _, t, _, _, v in over_tcp["answers"]], tcp_answers)
                self.assertEqual([proc.stdout.readline().strip() for _ in range(2)], ["udp gateway.lab", "tcp gateway.lab"])

    def test_plain_server_answers_over_udp(self):
        port, _ = self.serve()
        r = self.ask_udp(port, query("host.lab", A))
        self.assertEqual((r["flags"] & 0x0200, [(t, v) for _, t, _, _, v in r["answers"]]), (0, [(A, "10.77.0.2")]))


if __name__ == "__main__":
    unittest.main()
