// IP fragments: only a fragment at offset 0 holds a transport header, so only it gets ports, flags,
// a stream and application fields; later fragments are named by their IP protocol. IPv4 and IPv6
// alike, checked against tshark with its reassembly off (it shows each fragment as captured).
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collectors/network_intel/events.hpp"
#include "collectors/packets/capture.hpp"
#include "collectors/packets/filter.hpp"
#include "collectors/packets/pcap.hpp"
#include "collectors/packets/transport.hpp"
#include "frames.hpp"
#include "tshark_crosscheck.hpp"

using namespace lumacord::collectors::packets;
using namespace frames;
namespace fs = std::filesystem;

namespace {

// A 3,000-byte UDP datagram of "y" with what looks like a UDP header and a DNS query where the
// second fragment starts (`boundary` bytes in): decoded as UDP, that fragment would be a DNS query
// to port 53 with id 0x4242.
Bytes udp_datagram(std::size_t boundary) {
    Bytes payload(2992, 'y');
    const Bytes fake = udp(31097, 53, dns_query(0x4242, {"fake", "lab"}, 1));
    std::copy(fake.begin(), fake.end(), payload.begin() + static_cast<std::ptrdiff_t>(boundary - 8));
    return udp(40000, 5001, payload);
}

// A TCP SYN carrying 2,980 bytes, with what looks like another SYN header where the second
// fragment starts: decoded as TCP, that fragment would be a SYN to port 80 from port 1234.
Bytes tcp_datagram() {
    Bytes payload(2980, 'z');
    const Bytes fake = tcp(1234, 80, SYN);
    std::copy(fake.begin(), fake.end(), payload.begin() + 1460);
    return tcp(40001, 22, SYN, payload);
}

struct Expected {
    std::string protocol, info, fragment_line;
    std::optional<std::uint16_t> src_port, dst_port;
};

struct Case {
    const char* name;
    std::vector<Bytes> frames;
    std::vector<Expected> expected;
    bool is_udp;
};

std::vector<Case> cases() {
    const std::string v6_src = "fe80:0:0:0:21a:2bff:fe3c:4d5e", v6_dst = "0:0:0:0:0:0:0:1";
    return {
        {"udp over ipv4",
         ipv4_fragments(17, udp_datagram(1480), 1480, 1),
         {{"UDP", "", "Fragment: Id: 0x0001, Offset: 0, More Fragments: yes (first fragment)", 40000, 5001},
          {"UDP", "10.0.0.2 → 10.0.0.1 Fragment of UDP (offset 1480, id 0x0001)",
           "Fragment: Id: 0x0001, Offset: 1480, More Fragments: yes", {}, {}},
          {"UDP", "10.0.0.2 → 10.0.0.1 Fragment of UDP (offset 2960, id 0x0001)",
           "Fragment: Id: 0x0001, Offset: 2960, More Fragments: no", {}, {}}},
         true},
        {"tcp over ipv4",
         ipv4_fragments(6, tcp_datagram(), 1480, 0xbeef),
         {{"SSH", "", "Fragment: Id: 0xbeef, Offset: 0, More Fragments: yes (first fragment)", 40001, 22},
          {"TCP", "10.0.0.2 → 10.0.0.1 Fragment of TCP (offset 1480, id 0xbeef)",
           "Fragment: Id: 0xbeef, Offset: 1480, More Fragments: yes", {}, {}},
          {"TCP", "10.0.0.2 → 10.0.0.1 Fragment of TCP (offset 2960, id 0xbeef)",
           "Fragment: Id: 0xbeef, Offset: 2960, More Fragments: no", {}, {}}},
         false},
        {"udp over ipv6",
         ipv6_fragments(17, udp_datagram(1448), 1448, 0x12345678),
         {{"UDP", "", "Fragment: Id: 0x12345678, Offset: 0, More Fragments: yes (first fragment)", 40000, 5001},
          {"UDP", v6_src + " → " + v6_dst + " Fragment of UDP (offset 1448, id 0x12345678)",
           "Fragment: Id: 0x12345678, Offset: 1448, More Fragments: yes", {}, {}},
          {"UDP", v6_src + " → " + v6_dst + " Fragment of UDP (offset 2896, id 0x12345678)",
           "Fragment: Id: 0x12345678, Offset: 2896, More Fragments: no", {}, {}}},
         true},
    };
}

TEST(Fragments, OnlyTheFirstHoldsTransportFields) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.frames.size(), c.expected.size());
        CaptureShared shared = CaptureShared::fresh(true);
        const DnsResolver dns = quiet_resolver();
        // The port of the header-like bytes where the second fragment starts: never on the wire.
        const auto fake_port = parse_display_filter(c.is_udp ? "port 53" : "port 80");
        ASSERT_TRUE(fake_port);
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            SCOPED_TRACE(i);
            const Expected& e = c.expected[i];
            const auto r = capture_frame(c.frames[i], shared, dns);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->protocol, e.protocol);
            EXPECT_EQ(r->src_port, e.src_port);
            EXPECT_EQ(r->dst_port, e.dst_port);
            const std::vector<std::string> details = r->detail_lines();
            EXPECT_NE(std::find(details.begin(), details.end(), e.fragment_line), details.end())
                << ::testing::PrintToString(details);
            const bool first = i == 0;
            EXPECT_EQ(r->stream.has_value(), first);
            EXPECT_FALSE(fake_port->matches(*r));
            if (first) {
                // The stream tracker's copy starts after the transport header, past IPv6's fragment header too.
                const auto payload = transport_payload(c.frames[i], c.frames[i].size(), c.is_udp);
                ASSERT_FALSE(payload.empty());
                EXPECT_EQ(payload.front(), c.is_udp ? 'y' : 'z');
                continue;
            }
            EXPECT_EQ(r->info, e.info);
            EXPECT_FALSE(r->tcp_flags);
            EXPECT_FALSE(r->dns_id);
            EXPECT_TRUE(r->payload_text.empty()) << r->payload_text;
            // Frame, Ethernet, the IP line and the fragment line: no transport or application line.
            EXPECT_EQ(details.size(), 4u) << ::testing::PrintToString(details);
        }
    }
}

TEST(Fragments, OnlyTheRealSynReachesThePortScanDetector) {
    PacketCounter counter;
    const DnsResolver dns = quiet_resolver();
    std::vector<std::uint16_t> syn_ports;
    for (const Bytes& f : ipv4_fragments(6, tcp_datagram(), 1480, 7)) {
        const auto r = dissect_frame(f, f.size(), counter, dns);
        ASSERT_TRUE(r);
        if (const auto syn = lumacord::collectors::network_intel::packet_events(*r).syn) syn_ports.push_back(syn->dst_port);
    }
    EXPECT_EQ(syn_ports, std::vector<std::uint16_t>{22});
}

TEST(Fragments, MatchTshark) {
    if (!crosscheck::tshark_available()) GTEST_SKIP() << "tshark is not installed";
    std::vector<PacketRecord> records;
    PacketCounter counter;
    const DnsResolver dns = quiet_resolver();
    for (const Case& c : cases())
        for (const Bytes& f : c.frames) records.push_back(*dissect_frame(f, f.size(), counter, dns));
    const fs::path path = fs::temp_directory_path() / ("lumacord-fragments-" + std::to_string(::getpid()) + ".pcap");
    fs::remove(path);
    ASSERT_TRUE(export_pcap(std::span<const PacketRecord>(records), path.string()).ok());
    const auto result = crosscheck::compare(path.string());
    fs::remove(path);
    for (const auto& m : result.mismatches) ADD_FAILURE() << m;
    EXPECT_EQ(result.frames, records.size());
    EXPECT_EQ(result.compared.count("later fragment") ? result.compared.at("later fragment") : 0, 6);
}

}  // namespace
