// Dissection of real traffic, cross-checked against tshark: inside the lab's host namespace
// (tests/lab/run-in-lab) the test captures lab0 with tcpdump while it pings the gateway, queries
// the lab DNS over UDP and TCP, fetches pages from python3 -m http.server, makes a TLS handshake
// with openssl, sends NTP and SSDP datagrams and datagrams too large for one frame; then every
// frame of the file is dissected and compared with tshark field by field. Set LUMACORD_DISSECT_KEEP_PCAP to a path to keep the file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../collectors/packets/tshark_crosscheck.hpp"
#include "collectors/command.hpp"
#include "lab_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace command = lumacord::collectors::command;
using lumacord::testing::Child;
using lumacord::testing::env_or_empty;
using lumacord::testing::ipv4_socket_address;
using lumacord::testing::Lab;
using lumacord::testing::ReferenceCapture;
using lumacord::testing::wait_until;

bool can_connect(const char* address, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = ipv4_socket_address(address, static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

void run(std::vector<std::string> argv) {
    auto r = command::run(argv, {.timeout = 20s});
    ASSERT_TRUE(r.ok()) << argv[0] << ": " << r.error();
}

}  // namespace

TEST(DissectLab, RealTrafficMatchesTshark) {
    const Lab lab;
    if (!lab.inside()) GTEST_SKIP() << "not inside the lab (tests/lab/run-in-lab)";
    ASSERT_TRUE(crosscheck::tshark_available());
    const std::string& gw = lab.gateway;
    const std::string& gw6 = lab.gateway6;
    const std::string& iface = lab.iface;

    char dir_template[] = "/tmp/lumacord-dissect-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const fs::path dir = dir_template;
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "1", "-subj", "/CN=tls.lab"});
    {
        // Large enough for full-size segments of readable payload.
        std::ofstream page(dir / "index.html");
        page << "<html><body>\n";
        for (int i = 0; i < 400; ++i) page << "<p>line " << i << " of the lab page, plain text for the payload view</p>\n";
        page << "</body></html>\n";
    }

    fs::path pcap;
    {
        // Servers with their stdin held open: openssl s_server ends when its input does.
        Child http(lab.in_peer({"python3", "-m", "http.server", "80", "--bind", gw, "--directory", dir.string()}),
                   {.stdin_pipe = true});
        Child tls(lab.in_peer({"openssl", "s_server", "-accept", "443", "-cert", (dir / "cert.pem").string(), "-key",
                               (dir / "key.pem").string(), "-quiet"}),
                  {.stdin_pipe = true});
        ASSERT_TRUE(http.running() && tls.running());
        ASSERT_TRUE(wait_until([&] { return can_connect(gw.c_str(), 80) && can_connect(gw.c_str(), 443); }, 10s, 50ms));

        ReferenceCapture capture(ReferenceCapture::Tool::tcpdump, iface, dir, "");
        ASSERT_EQ(capture.failure(), "");
        // An empty neighbour cache makes the first packet to the gateway an ARP exchange. Flushed
        // only now: anything the peer sent earlier may have filled the cache again.
        run({"ip", "neigh", "flush", "dev", iface});

        run({"ping", "-c", "2", "-i", "0.2", gw});
        run({"ping", "-6", "-c", "1", gw6});
        run({"host", "-t", "A", "host.lab", gw});
        run({"host", "-t", "AAAA", "gateway.lab", gw});
        run({"host", "-t", "PTR", gw, gw});
        run({"host", "-t", "A", "nosuch.lab", gw});
        run({"host", "-T", "-t", "A", "far.lab", gw});
        run({"host", "-t", "A", "one.one.one.one", gw6});
        run({"python3", "-c",
             "import http.client\n"
             "for path, headers in (('/index.html', {}), ('/missing.html', {'Host': 'web.lab'})):\n"
             "    c = http.client.HTTPConnection('" + gw + "', 80, timeout=5)\n"
             "    c.request('GET', path, headers=headers)\n"
             "    c.getresponse().read()\n"
             "    c.close()\n"});
        run({"openssl", "s_client", "-connect", gw + ":443", "-servername", "tls.lab"});
        run({"openssl", "s_client", "-connect", gw + ":443", "-noservername"});
        run({"python3", "-c",
             "import socket\n"
             "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
             "s.sendto(b'\\x23' + bytes(47), ('" + gw + "', 123))\n"
             "s.sendto(b'M-SEARCH * HTTP/1.1\\r\\nHOST: 239.255.255.250:1900\\r\\nMAN: \"ssdp:discover\"\\r\\n"
             "MX: 1\\r\\nST: ssdp:all\\r\\n\\r\\n', ('239.255.255.250', 1900))\n"});
        // Datagrams larger than the link's MTU leave in fragments, over IPv4 and IPv6.
        run({"ping", "-c", "1", "-s", "3000", gw});
        run({"python3", "-c",
             "import socket\n"
             "socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b'y' * 3000, ('" + gw + "', 9))\n"
             "socket.socket(socket.AF_INET6, socket.SOCK_DGRAM).sendto(b'y' * 3000, ('" + gw6 + "', 9))\n"});
        // tcpdump lags behind the senders on a loaded machine, and loses what it has not read when
        // it is stopped: stop() waits until it has shown a marker sent after all of the above.
        ASSERT_TRUE(capture.stop());
        pcap = capture.file();
    }

    const auto result = crosscheck::compare(pcap.string());
    for (const auto& m : result.mismatches) ADD_FAILURE() << m;
    // Frames compared: the markers in the file are not.
    EXPECT_GT(result.compared.count("address") ? result.compared.at("address") : 0, 40);
    // Every kind of traffic made it into the file and was compared.
    for (const char* kind : {"arp", "address", "transport", "port", "icmp", "dns", "dns query", "tls client hello",
                             "tls sni", "http request", "http response", "ntp", "ssdp", "later fragment"})
        EXPECT_GT(result.compared.count(kind) ? result.compared.at(kind) : 0, 0) << kind;

    // Kept without the markers: the file may become a fixture.
    if (const std::string keep = env_or_empty("LUMACORD_DISSECT_KEEP_PCAP"); !keep.empty())
        lumacord::testing::run_ok({"tcpdump", "-r", pcap.string(), "-Z", "root", "-w", keep,
                                   fmt::format("not ether proto {:#x}", lumacord::testing::marker_ethertype)});
    fs::remove_all(dir);
}
