"""GeoIP and whois end to end: lumacord in tmux at 200x50 inside the lab with its built-in service
addresses, which the lab's hosts file sends to loopback stubs (plain http on 80 for the GeoIP web
service, https on 443 with a test CA in the namespace's trust store for RDAP). The host pings
1.1.1.1; the packet detail shows the Geo line from the fixture databases or the web stub, and
the Whois line from the RDAP stub; `g` hides the Geo lines; silent services never stall keys.
`W` on a dual-stack listener's rows asks RDAP only for the public peer, and by its IPv4 address,
never for a loopback, LAN, documentation or shared-space peer written as [::ffff:a.b.c.d]; a
database truncated under the running program changes nothing."""

import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "lab")]

import lab  # noqa: E402
from lab import named  # noqa: E402
from tmux_harness import WAIT, InLab, TmuxSession, wait_until  # noqa: E402

BIN = os.environ["LUMACORD_BIN"]
STUBS = os.path.join(os.path.dirname(HERE), "stubs")

LOCAL_GEO = "Geo Src: Lab City, Testland (ZZ) — Lab Transit"
WEB_GEO = "Geo Src: Web City, Webland (WL) — Web Org"
WHOIS = "Whois Src: LAB-NET │ ZZ │ 1.1.1.0 - 1.1.1.255 │ Lab Registry"

RDAP_RECORD = {
    "handle": "NET-1-1-1-0-1", "name": "LAB-NET", "startAddress": "1.1.1.0", "endAddress": "1.1.1.255",
    "country": "ZZ",
    "entities": [
        {"roles": ["abuse"], "handle": "ABUSE-1"},
        {"roles": ["registrant"], "vcardArray": ["vcard", [["version", {}, "text", "4.0"],
                                                           ["fn", {}, "text", "Lab Registry"]]]},
    ],
    # A terminal title sequence and a line break inside the remark.
    "remarks": [{"description": ["Lab remark \x1b]0;HACKED\x07 title\nsecond line"]}],
}
WEB_GEO_REPLY = {"status": "success", "country": "Webland", "countryCode": "WL", "city": "Web City", "org": "Web Org"}


class GeoWhois(InLab, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        tmp = cls.tmp.name
        subprocess.run(["perl", os.path.join(STUBS, "make_geo_db.pl"), tmp], check=True)
        etc = os.path.join(lab.NETNS_ETC_DIR, cls.lab.host_ns)
        with open(os.path.join(etc, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost ip-api.com rdap.org\n::1 localhost\n")
        cls.routes = os.path.join(tmp, "routes.json")
        cls.set_routes({"/json/1.1.1.1": {"body": json.dumps(WEB_GEO_REPLY)},
                        "/ip/1.1.1.1": {"body": json.dumps(RDAP_RECORD)}})
        cls.log = os.path.join(tmp, "requests.log")
        tls = os.path.join(tmp, "tls")
        os.makedirs(tls)
        cls.https = cls.start_stub("--port", "443", "--tls-dir", tls, "--tls-names", "rdap.org")
        cls.http = cls.start_stub("--port", "80")
        # The namespace's /etc/ssl trusts the test CA alone.
        certs = os.path.join(etc, "ssl", "certs")
        os.makedirs(certs)
        shutil.copy(os.path.join(tls, "ca.pem"), os.path.join(certs, "ca-certificates.crt"))
        if os.path.exists("/etc/ssl/openssl.cnf"):
            shutil.copy("/etc/ssl/openssl.cnf", os.path.join(etc, "ssl", "openssl.cnf"))

    @classmethod
    def start_stub(cls, *args):
        proc = cls.lab.popen_host(sys.executable, os.path.join(STUBS, "http_stub.py"), "--bind", "127.0.0.1",
                                  "--log", cls.log, "--routes", cls.routes, *args,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = proc.stdout.readline()
        if not line.startswith("PORT"):
            raise RuntimeError(f"stub {args} did not start: {line!r}")
        return proc

    @classmethod
    def set_routes(cls, routes):
        with open(cls.routes + ".tmp", "w") as f:
            json.dump(routes, f)
        os.replace(cls.routes + ".tmp", cls.routes)

    def requests(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def session(self, name, **settings):
        home = os.path.join(self.tmp.name, name)
        config = os.path.join(home, "xdg", "lumacord")
        os.makedirs(config)
        lines = ['default_tab = "packets"', "refresh_rate_ms = 1000", "packet_follow = true"]
        lines += [f'{key} = "{value}"' for key, value in settings.items()]
        with open(os.path.join(config, "config.toml"), "w") as f:
            f.write("\n".join(lines) + "\n")
        env = {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, "xdg")}
        return TmuxSession([BIN], width=200, height=50, netns=self.lab.host_ns, env=env)

    def select_reply_from_1111(self, s):
        s.wait_for("● CAPTURING  on lab0")
        pinger = self.lab.popen_host("ping", "-i", "0.5", "1.1.1.1", stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.addCleanup(pinger.kill)
        s.send_keys("/")
        s.send_text("ip.src == 1.1.1.1")
        s.send_keys("Enter")
        s.wait_for("Echo Reply")
        s.send_keys("Enter")
        s.wait_for("Protocol Detail")

    def test_local_databases_whois_and_g(self):
        tmp = self.tmp.name
        before = len(self.requests())
        with self.session("local", geoip_db=os.path.join(tmp, "city.mmdb"),
                          geoip_asn_db=os.path.join(tmp, "asn.mmdb")) as s:
            title = s.pane_title()
            self.select_reply_from_1111(s)
            s.wait_for(LOCAL_GEO)
            # The RDAP stub answers the detail's own lookup within 5 s.
            text = s.wait_for(WHOIS, "Lab remark \ufffd]0;HACKED\ufffd title\ufffdsecond line")
            self.assertEqual(s.pane_title(), title)
            s.send_keys("g")
            wait_until(lambda: "Geo Src" not in s.capture(), WAIT, "the Geo line hidden by g")
            s.wait_for(WHOIS)
            s.send_keys("g")
            s.wait_for(LOCAL_GEO)
            s.send_keys("q")
            self.assertEqual(s.wait_exit(timeout=10), 0)
        paths = [r["path"] for r in self.requests()[before:]]
        self.assertEqual(paths, ["/ip/1.1.1.1"])  # the databases answered: no web GeoIP request

    def test_web_service_without_databases(self):
        with self.session("web") as s:
            self.select_reply_from_1111(s)
            s.wait_for(WEB_GEO)
            s.wait_for(WHOIS)
            s.send_keys("q")
            self.assertEqual(s.wait_exit(timeout=10), 0)

    def test_w_on_mapped_rows_asks_only_for_the_public_peer(self):
        port = 8470
        # One dual-stack listener with three peers, each from its own source port: loopback, the
        # host's own LAN address (both written [::ffff:…] by ss) and 1.1.1.1 from the far namespace.
        server = self.lab.popen_host(sys.executable, "-c", named("lc-dual", (
            "import socket,time\n"
            "l=socket.socket(socket.AF_INET6);l.setsockopt(socket.IPPROTO_IPV6,socket.IPV6_V6ONLY,0)\n"
            "l.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
            f"l.bind(('::',{port}));l.listen();print('ready',flush=True);keep=[]\n"
            "while True: keep.append(l.accept()[0])\n")), stdout=subprocess.PIPE, text=True)
        self.addCleanup(server.kill)
        self.assertEqual(server.stdout.readline().strip(), "ready")
        client = ("import socket,sys,time\n"
                  "c=socket.socket();c.bind((sys.argv[1],int(sys.argv[2])));c.connect((sys.argv[3],int(sys.argv[4])))\n"
                  "time.sleep(3600)\n")
        # Special-purpose addresses on the far side: documentation and shared address space.
        specials = ["192.0.2.1", "198.51.100.7", "100.64.0.1"]
        for address in specials:
            self.lab.far("ip", "addr", "add", f"{address}/32", "dev", "lo", check=True)
            self.lab.peer("ip", "route", "add", f"{address}/32", "via", lab.FAR_LINK_IP, check=True)
        peers = [("host", "127.0.0.1", 40471, "127.0.0.1"), ("host", lab.HOST_IP, 40472, lab.HOST_IP)]
        peers += [("far", address, 40474 + i, lab.HOST_IP) for i, address in enumerate(specials)]
        peers += [("far", lab.FAR_IP, 40473, lab.HOST_IP)]
        for ns, source, source_port, target in peers:
            popen = self.lab.popen_host if ns == "host" else self.lab.popen_far
            proc = popen(sys.executable, "-c", client, source, str(source_port), target, str(port))
            self.addCleanup(proc.kill)
        before = len(self.requests())
        with self.session("mapped") as s:
            s.wait_for("● CAPTURING")
            s.send_keys("2")
            s.wait_for(" CONNECTIONS ")
            for _, source, source_port, _ in peers:
                row = f"[::ffff:{source}]:{source_port}"
                # Esc drops the previous filter; sent apart from "/", which it would make Alt+/.
                s.send_keys("Escape")
                wait_until(lambda: "filter: " not in s.capture(), WAIT, "the filter dropped")
                s.send_keys("/")
                s.send_text(row)
                s.send_keys("Enter")
                s.wait_for(f"filter: {row}")
                s.wait_for(row)
                s.send_keys("W")
            wait_until(lambda: any(r["path"] == f"/ip/{lab.FAR_IP}" for r in self.requests()[before:]), WAIT,
                       "the public peer asked for")
            s.send_keys("q")
            self.assertEqual(s.wait_exit(timeout=10), 0)
        # The worker serves in order: the other peers, asked first, would have gone first.
        paths = [r["path"] for r in self.requests()[before:]]
        self.assertEqual([p for p in paths if p.startswith("/ip/")], [f"/ip/{lab.FAR_IP}"])
        self.assertEqual([p for p in paths if any(a in p for a in specials)], [])

    def test_a_database_truncated_under_the_program_changes_nothing(self):
        # 203.0.113.5, in the fixture database, on the far side: an address not yet looked up.
        self.lab.far("ip", "addr", "add", "203.0.113.5/32", "dev", "lo", check=True)
        self.lab.peer("ip", "route", "add", "203.0.113.5/32", "via", lab.FAR_LINK_IP, check=True)
        city = os.path.join(self.tmp.name, "truncated-city.mmdb")
        shutil.copy(os.path.join(self.tmp.name, "city.mmdb"), city)
        with self.session("truncated", geoip_db=city) as s:
            self.select_reply_from_1111(s)
            s.wait_for("Geo Src: Lab City, Testland (ZZ)")
            os.truncate(city, 0)
            pinger = self.lab.popen_host("ping", "-i", "0.5", "203.0.113.5", stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            self.addCleanup(pinger.kill)
            s.send_keys("Escape")  # the 1.1.1.1 filter goes
            wait_until(lambda: "[FILTER: " not in s.capture(), WAIT, "the filter dropped")
            s.send_keys("/")
            s.send_text("ip.src == 203.0.113.5")
            s.send_keys("Enter")
            s.wait_for(re.compile(r"203\.0\.113\.5 .*Echo Reply"))
            s.send_keys("Enter")
            s.wait_for("Geo Src: London, United Kingdom (GB)")
            self.assertFalse(s.is_dead())
            s.send_keys("q")
            self.assertEqual(s.wait_exit(timeout=10), 0)

    def test_silent_services_never_stall_the_keys(self):
        self.set_routes({"*": {"delay": 3600, "body": "{}"}})
        self.addCleanup(self.set_routes, {"/json/1.1.1.1": {"body": json.dumps(WEB_GEO_REPLY)},
                                          "/ip/1.1.1.1": {"body": json.dumps(RDAP_RECORD)}})
        before = len(self.requests())
        with self.session("silent") as s:
            self.select_reply_from_1111(s)
            wait_until(lambda: len(self.requests()) >= before + 2, WAIT, "both services asked")
            asked = self.requests()[before]["time"]
            s.send_keys("2")
            s.wait_for(" CONNECTIONS ")
            s.send_keys("4")
            s.wait_for("Protocol Detail")
            s.send_keys("q")
            self.assertEqual(s.wait_exit(timeout=10), 0)
            # Ended while both requests still waited for an answer: their own 30 s time-out,
            # counted from when the stubs took them, had not come.
            self.assertLess(time.monotonic() - asked, 30)


if __name__ == "__main__":
    unittest.main()
