"""Shows that the lab is real: pings, DNS and traceroute through it, and a clean teardown."""

import glob
import os
import re
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import lab  # noqa: E402

RUN_IN_LAB = os.path.join(HERE, "run-in-lab")


def ping_times(result):
    return [float(t) for t in re.findall(r"time=([\d.]+) ms", result.stdout)]


def net_inode(ns):
    return os.stat(os.path.join(lab.NETNS_RUN_DIR, ns)).st_ino


def processes_in(inodes):
    """Pids of every process whose network namespace is one of `inodes`."""
    found = []
    for path in glob.glob("/proc/[0-9]*/ns/net"):
        try:
            if os.stat(path).st_ino in inodes:
                found.append(int(path.split("/")[2]))
        except OSError:
            pass
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


class LabTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = lab.Lab().start()

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def test_reachability(self):
        for target in (lab.GATEWAY, lab.GATEWAY6, lab.PEER_FAR_IP, lab.FAR_IP):
            with self.subTest(target=target):
                r = self.lab.host("ping", "-c", "1", "-W", "1", target)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_ping_rtt_follows_the_gateway_delay(self):
        L = self.lab
        try:
            L.host("ping", "-c", "1", "-W", "1", L.gateway)  # neighbour entry first: ARP must not count
            # A delay bounds a round trip from below only: a busy machine adds to it. So the delays
            # go up, each shown to take over from the one before, and then away. With a deadline
            # (-w) ping waits for every reply, however late, rather than two round trips.
            L.netem_delay(20)
            times = ping_times(L.host("ping", "-c", "2", "-i", "0.2", "-w", "30", L.gateway))
            self.assertTrue(times and all(t >= 20 for t in times), times)
            L.netem_delay(50)
            for target in (L.gateway, L.gateway6):
                with self.subTest(target=target):
                    times = ping_times(L.host("ping", "-c", "4", "-i", "0.2", "-w", "30", target))
                    self.assertEqual(len(times), 4)
                    for t in times:
                        self.assertGreaterEqual(t, 50, times)
            L.netem_clear()
            # The kernel answers again: a round trip within the machine, well below either delay.
            times = ping_times(L.host("ping", "-c", "2", "-i", "0.2", "-w", "30", L.gateway))
            self.assertTrue(times and all(t < 20 for t in times), times)

            L.peer_drop_icmp(True)
            for target in (L.gateway, L.gateway6):
                r = L.host("ping", "-c", "1", "-W", "1", target)
                self.assertNotEqual(r.returncode, 0, r.stdout)
            L.peer_drop_icmp(False)
            self.assertEqual(L.host("ping", "-c", "1", "-W", "1", L.gateway).returncode, 0)
        finally:
            L.peer_drop_icmp(False)
            L.netem_clear()

    def test_names_resolve_through_the_lab_dns(self):
        cases = [
            (["host", "-W", "1", "gateway.lab"], 0,
             ["gateway.lab has address 10.77.0.1", "gateway.lab has IPv6 address fd77::1"]),
            (["host", "-W", "1", "10.77.0.1"], 0, ["1.0.77.10.in-addr.arpa domain name pointer gateway.lab."]),
            (["host", "-W", "1", "fd77::2"], 0, ["ip6.arpa domain name pointer host.lab."]),
            (["host", "-W", "1", "1.1.1.1"], 0, ["domain name pointer one.one.one.one."]),
            (["host", "-W", "1", "-T", "far.lab"], 0, ["far.lab has address 1.1.1.1"]),
            (["host", "-W", "1", "host.lab", "fd77::1"], 0, ["host.lab has address 10.77.0.2"]),
            (["host", "-W", "1", "nosuch.lab"], 1, ["NXDOMAIN"]),
            (["getent", "hosts", "gateway.lab"], 0, ["gateway.lab"]),
        ]
        for argv, status, expected in cases:
            with self.subTest(argv=argv):
                r = self.lab.host(*argv)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                for text in expected:
                    self.assertIn(text, r.stdout)

    def test_dns_survives_malformed_queries(self):
        abuse = textwrap.dedent("""
            import socket, sys
            family = socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET
            for data in (b"", b"\\x01", b"\\xff" * 12, b"\\x00\\x01" + b"\\xc0" * 40, bytes(range(256)) * 4):
                u = socket.socket(family, socket.SOCK_DGRAM)
                u.sendto(data, (sys.argv[1], 53))
                u.close()
            for data in (b"\\x00", b"\\x00\\x10abc", b"\\x00\\x0c" + b"\\xff" * 12, b"\\xff" * 300):
                t = socket.create_connection((sys.argv[1], 53), timeout=2)
                t.sendall(data)
                t.close()
        """)
        for server in (lab.GATEWAY, lab.GATEWAY6):
            r = self.lab.host(sys.executable, "-c", abuse, server)
            self.assertEqual(r.returncode, 0, r.stderr)
        for flag in ([], ["-T"]):
            r = self.lab.host("host", "-W", "1", *flag, "gateway.lab")
            self.assertIn("has address 10.77.0.1", r.stdout, r.stderr)

    def test_traceroute_shows_lab_hops(self):
        r = self.lab.host("traceroute", "-n", "-q", "1", "-w", "1", lab.FAR_IP)
        self.assertEqual(r.returncode, 0, r.stderr)
        hops = re.findall(r"^\s*\d+\s+(\S+)", r.stdout, re.M)
        self.assertGreaterEqual(len(hops), 2, r.stdout)
        self.assertTrue(set(hops) <= {lab.GATEWAY, lab.FAR_IP}, r.stdout)
        self.assertEqual(hops[0], lab.GATEWAY)
        self.assertEqual(hops[-1], lab.FAR_IP)

    def test_background_server_in_the_peer(self):
        server = self.lab.popen_peer(sys.executable, "-m", "http.server", "--bind", lab.GATEWAY, "8080",
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        fetch = ("import sys, time, urllib.request\n"
                 "for _ in range(50):\n"
                 "    try: print(urllib.request.urlopen(sys.argv[1], timeout=2).status); break\n"
                 "    except OSError: time.sleep(0.1)\n")
        r = self.lab.host(sys.executable, "-c", fetch, f"http://{lab.GATEWAY}:8080/")
        self.assertEqual(r.stdout.strip(), "200", r.stderr)
        self.assertIsNone(server.poll())

    def test_reference_captures_hold_all_sent_between_start_and_stop(self):
        # Measured with tshark's "Capturing on" as the start and an interrupt right after the
        # traffic as the stop: 0, 13 and 21 of 27 frames in its file.
        # Datagrams between addresses no one holds: answered by nothing, not even by an ICMP error
        # that would spend the gateway's allowance (traceroute's hops need it).
        burst = ("import socket, struct, sys\n"
                 "s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW); s.bind((sys.argv[1], 0))\n"
                 "sys.stdin.readline()\n"
                 "for i in range(27):\n"
                 "    udp = struct.pack('!4H', 40000 + i, 9, 8, 0)\n"
                 "    ip = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 28, 0, 0, 64, 17, 0, bytes([192, 0, 2, 8]),\n"
                 "                     bytes([192, 0, 2, 9]))\n"
                 "    s.send(bytes.fromhex('026c64000000020000000001') + b'\\x08\\x00' + ip + udp)\n"
                 "print('sent', flush=True)\n")
        for tool in ("tshark", "tcpdump"):
            with self.subTest(tool=tool), tempfile.TemporaryDirectory() as directory:
                # Started first, so the datagrams leave the moment the capture is ready.
                sender = self.lab.popen_host(sys.executable, "-c", burst, lab.IFACE, stdin=subprocess.PIPE,
                                             stdout=subprocess.PIPE, text=True)
                capture = self.lab.reference_capture(tool, "udp dst port 9", directory)
                sender.stdin.write("go\n")
                sender.stdin.flush()
                self.assertEqual(sender.stdout.readline().strip(), "sent")
                capture.stop()
                read = self.lab.host("tshark", "-r", capture.file, "-Y", "udp.dstport == 9", check=True)
                self.assertEqual(len(read.stdout.splitlines()), 27)
                self.assertEqual(sum(" > 192.0.2.9.9: " in l or " → 192.0.2.9 " in l for l in capture.printed()), 27)

    def test_environment(self):
        env = self.lab.env()
        self.assertEqual(env["LUMACORD_LAB_HOST_NS"], self.lab.host_ns)
        self.assertEqual(env["LUMACORD_LAB_IFACE"], "lab0")
        self.assertEqual(env["LUMACORD_LAB_DNS"], "10.77.0.1")
        r = self.lab.host("sh", "-c", 'echo "$LUMACORD_LAB_PEER_NS"; cat /etc/resolv.conf')
        self.assertEqual(r.stdout, f"{self.lab.peer_ns}\nnameserver 10.77.0.1\n")
        # The veths were made inside the namespaces: the machine's own namespace never had them.
        links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
        self.assertNotRegex(links, r"\d+: (lab0|far0)[@:]")


class TeardownTest(unittest.TestCase):
    def assert_gone(self, names, inodes, pids=()):
        listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        for ns in names:
            self.assertNotIn(ns, listed)
            self.assertFalse(os.path.exists(os.path.join(lab.NETNS_RUN_DIR, ns)), ns)
            self.assertFalse(os.path.exists(os.path.join(lab.NETNS_ETC_DIR, ns)), ns)
        lab_id = names[0].rsplit("-", 1)[0]
        self.assertFalse(os.path.exists(os.path.join(lab.STATE_DIR, lab_id)))
        # A namespace (and its veths) lives while any process is inside it.
        deadline = time.monotonic() + 30
        while processes_in(inodes) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(processes_in(inodes), [])
        for pid in pids:
            self.assertFalse(alive(pid), pid)
        links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
        self.assertNotRegex(links, r"\d+: (lab0|far0)[@:]")

    def test_close_removes_everything(self):
        L = lab.Lab().start()
        names = [L.host_ns, L.peer_ns, L.far_ns]
        inodes = {net_inode(ns) for ns in names}
        self.assertEqual(len(inodes), 3)
        sleepers = [L.popen_host("sleep", "60"), L.popen_peer("sleep", "60"), L.popen_far("sleep", "60")]
        L.netem_delay(10)  # starts the echo responder too
        # A process that left its group is still found through its namespace.
        L.host("sh", "-c", "setsid sleep 60 >/dev/null 2>&1 < /dev/null &")
        pids = [p.pid for p in sleepers] + processes_in(inodes)
        self.assertGreaterEqual(len(pids), 7)
        L.close()
        self.assert_gone(names, inodes, pids)
        L.close()

    def test_exception_in_with_block_tears_down(self):
        with self.assertRaises(ZeroDivisionError):
            with lab.Lab() as L:
                names = [L.host_ns, L.peer_ns, L.far_ns]
                inodes = {net_inode(ns) for ns in names}
                1 / 0
        self.assert_gone(names, inodes)

    def test_signals_tear_down(self):
        # Dispositions as in a foreground program: a shell starts background jobs with
        # SIGINT ignored, and the lab rightly leaves an ignored signal alone.
        child = textwrap.dedent(f"""
            import signal, sys, time
            signal.signal(signal.SIGINT, signal.default_int_handler)
            signal.signal(signal.SIGHUP, signal.SIG_DFL)
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            sys.path.insert(0, {HERE!r})
            import lab
            with lab.Lab() as L:
                L.popen_peer("sleep", "60")
                print(L.host_ns, L.peer_ns, L.far_ns, flush=True)
                time.sleep(60)
        """)
        runner = [RUN_IN_LAB, "sh", "-c", 'echo "$LUMACORD_LAB_HOST_NS $LUMACORD_LAB_PEER_NS '
                                          '$LUMACORD_LAB_FAR_NS"; exec sleep 60']
        cases = [
            ("lab SIGTERM", [sys.executable, "-c", child], signal.SIGTERM),
            ("lab SIGINT", [sys.executable, "-c", child], signal.SIGINT),
            ("lab SIGHUP", [sys.executable, "-c", child], signal.SIGHUP),
            ("run-in-lab SIGTERM", runner, signal.SIGTERM),
        ]
        for label, argv, sig in cases:
            with self.subTest(label):
                proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    names = proc.stdout.readline().split()
                    self.assertEqual(len(names), 3, proc.stderr.read() if proc.poll() is not None else "")
                    inodes = {net_inode(ns) for ns in names}
                    proc.send_signal(sig)
                    proc.wait(15)
                finally:
                    proc.kill()
                    proc.wait()
                    proc.stdout.close()
                    proc.stderr.close()
                self.assertNotEqual(proc.returncode, 0)
                self.assert_gone(names, inodes)

    def test_run_in_lab_passes_the_status_through(self):
        cases = [
            (["sh", "-c", 'ping -c1 -W1 "$LUMACORD_LAB_GATEWAY" >/dev/null && exit 7'], 7),
            (["sh", "-c", "kill -TERM $$"], 128 + signal.SIGTERM),
            ([], 2),
        ]
        for argv, status in cases:
            with self.subTest(argv=argv):
                r = subprocess.run([RUN_IN_LAB, *argv], capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, status, r.stderr)

    def test_stale_lab_of_a_dead_owner_is_removed(self):
        child = textwrap.dedent(f"""
            import os, signal, sys
            sys.path.insert(0, {HERE!r})
            import lab
            L = lab.Lab().start()
            print(L.host_ns, L.peer_ns, L.far_ns, flush=True)
            os.kill(os.getpid(), signal.SIGKILL)
        """)
        r = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, -signal.SIGKILL)
        names = r.stdout.split()
        for ns in names:
            self.assertTrue(os.path.exists(os.path.join(lab.NETNS_RUN_DIR, ns)), ns)
        inodes = {net_inode(ns) for ns in names}
        lab.cleanup_stale()
        self.assert_gone(names, inodes)

    def test_two_labs_side_by_side(self):
        with lab.Lab() as a, lab.Lab() as b:
            self.assertNotEqual(a.host_ns, b.host_ns)
            for L in (a, b):
                self.assertEqual(L.host("ping", "-c", "1", "-W", "1", L.gateway).returncode, 0)
                self.assertIn("10.77.0.1", L.host("host", "-W", "1", "gateway.lab").stdout)
            b.netem_delay(30)
            self.assertTrue(all(t < 10 for t in ping_times(a.host("ping", "-c", "1", a.gateway))))


if __name__ == "__main__":
    unittest.main()
