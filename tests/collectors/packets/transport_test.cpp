/*
 * Checks how the bytes after an IP header become a protocol name, ports, an info line and detail
 * lines, and where the payload starts. Most tests go through decode(), which runs
 * dissect_transport on a bare segment and collects both of its outputs. The last two start from
 * whole Ethernet frames instead, since transport_payload and tcp_segment find the IP and transport
 * headers themselves. Much of the input is too short or carries odd header values, and the tests
 * fix which fallback text or empty result it gives.
 */
#include "collectors/packets/transport.hpp"

#include <gtest/gtest.h>

#include "collectors/packets/port_names.hpp"
#include "frames.hpp"

using namespace lumacord::collectors::packets;
using namespace frames;

namespace {

// dissect_transport returns one part and writes the other into a collector; this holds both, so a
// case can check them together.
struct Decoded {
    TransportInfo info;
    std::vector<std::string> details;
};

// The addresses are only text for the output lines, which is why the ICMPv6 cases can keep the
// IPv4 defaults. The lines are taken after the call, once the dissector has added its own.
Decoded decode(std::uint8_t protocol, const frames::Bytes& t, std::string_view src = "10.0.0.2",
               std::string_view dst = "10.0.0.1") {
    Decoded d;
    DetailLines lines;
    d.info = dissect_transport(protocol, t, src, dst, lines);
    d.details = lines.take();
    return d;
}

}  // namespace

TEST(PortNames, TableAndUnknownPorts) {
    EXPECT_EQ(service_name(5353), "mDNS");
    EXPECT_EQ(service_name(67), "DHCP-S");
    EXPECT_EQ(service_name(68), "DHCP-C");
    EXPECT_EQ(service_name(27017), "MongoDB");
    EXPECT_EQ(service_name(20), "FTP-Data");
    // Both ends of the port range and one unlisted port in between: the answer is a dash, not an
    // empty text.
    for (std::uint16_t port : {0, 8000, 65535}) EXPECT_EQ(service_name(port), "—") << port;
}

// Type and code need four bytes, Id and Seq eight: an echo request of six bytes is still named but
// shows no fields, and three bytes are "(truncated)". Id and Seq are big-endian, so 0x12 0x34
// reads as 4660. An unlisted code under a known type falls back to a general text, while an
// unlisted type prints both numbers.
TEST(Icmp, TypesCodesAndEchoFields) {
    struct Case {
        frames::Bytes bytes;
        std::string line;
    } cases[] = {
        {bytes({8, 0, 0, 0, 0, 1, 0, 7}), "ICMP: Echo Request, Id=1, Seq=7"},
        {bytes({8, 0, 0, 0, 0, 1}), "ICMP: Echo Request"},
        {bytes({0, 0, 0, 0, 0x12, 0x34, 0xff, 0xff}), "ICMP: Echo Reply, Id=4660, Seq=65535"},
        {bytes({3, 3, 0, 0}), "ICMP: Dest Unreachable: Port Unreachable"},
        {bytes({3, 13, 0, 0}), "ICMP: Dest Unreachable: Administratively Prohibited"},
        {bytes({3, 9, 0, 0}), "ICMP: Dest Unreachable: Unreachable"},
        {bytes({5, 1, 0, 0}), "ICMP: Redirect for Host"},
        {bytes({5, 2, 0, 0}), "ICMP: Redirect "},
        {bytes({11, 0, 0, 0}), "ICMP: Time Exceeded: TTL Exceeded"},
        {bytes({11, 1, 0, 0}), "ICMP: Time Exceeded: Fragment Reassembly Exceeded"},
        {bytes({42, 7, 0, 0}), "ICMP: Type 42 Code 7"},
        {bytes({8, 0, 0}), "ICMP: (truncated)"},
    };
    for (const auto& c : cases) {
        auto d = decode(1, c.bytes);
        EXPECT_EQ(d.details, std::vector<std::string>{c.line});
        EXPECT_EQ(d.info.protocol, "ICMP");
        // ICMP leaves no payload: the offset is the full length, even for a truncated message.
        EXPECT_EQ(d.info.payload_offset, c.bytes.size());
        EXPECT_FALSE(d.info.src_port || d.info.dst_port || d.info.tcp_flags);
    }
    EXPECT_EQ(decode(1, bytes({5, 2, 0, 0})).info.info, "10.0.0.2 → 10.0.0.1 Redirect ");
    // Too short for a type text, so the info line ends in the protocol name, while the detail line
    // says "(truncated)".
    EXPECT_EQ(decode(1, bytes({1, 2})).info.info, "10.0.0.2 → 10.0.0.1 ICMP");
}

// Protocol 58 has its own type table: 129 is the echo reply here. An unknown type prints without
// its code, unlike in ICMP.
TEST(Icmpv6, Types) {
    EXPECT_EQ(decode(58, bytes({135, 0, 0, 0})).details[0], "ICMPv6: Neighbor Solicitation");
    EXPECT_EQ(decode(58, bytes({4, 0, 0, 0})).details[0], "ICMPv6: Type 4");
    EXPECT_EQ(decode(58, bytes({129, 5, 0, 0})).info.info, "10.0.0.2 → 10.0.0.1 Echo Reply");
    EXPECT_EQ(decode(58, bytes({129})).details[0], "ICMPv6: (truncated)");
}

// Names come in a fixed order, from FIN to URG, however the flags were combined. ECE and CWR have
// no name, so a segment with just these reads "NONE", and 0xFF lists six names.
TEST(Tcp, FlagTextsAndLines) {
    struct Case {
        unsigned flags;
        std::string text;
    } cases[] = {
        {SYN, "SYN"},           {SYN | ACK, "SYN,ACK"},           {FIN | PSH | ACK, "FIN,PSH,ACK"},
        {RST | ACK, "RST,ACK"}, {URG | ACK | PSH, "PSH,ACK,URG"}, {ECE, "NONE"},
        {CWR | ECE, "NONE"},    {0, "NONE"},                      {0xFF, "FIN,SYN,RST,PSH,ACK,URG"},
    };
    for (const auto& c : cases) EXPECT_EQ(tcp_flags_text(static_cast<std::uint8_t>(c.flags)), c.text);

    // After the payload, tcp() takes the sequence number, the acknowledgment number, the window
    // and the options.
    auto synack = decode(6, tcp(22, 50000, SYN | ACK, {}, 7, 8, 1024));
    EXPECT_EQ(synack.details[0], "TCP: 22 (SSH) → 50000 (—), Seq: 7, Flags: [SYN,ACK], Win: 1024, Ack: 8");
    EXPECT_EQ(synack.info.info, "10.0.0.2:22 → 10.0.0.1:50000 [SYN,ACK] Seq=7 Win=1024 Ack=8 Payload=0");
    EXPECT_EQ(synack.info.protocol, "SSH");
    EXPECT_EQ(synack.info.tcp_flags, SYN | ACK);
    EXPECT_EQ(synack.info.src_port, 22);
    EXPECT_EQ(synack.info.payload_offset, 20u);

    // Without the ACK flag the line has no Ack field. The four option bytes raise the data offset
    // from 5 to 6 words, so the payload starts at 24. Neither port has a service name, which
    // leaves "TCP".
    auto syn = decode(6, tcp(50000, 9999, SYN, {}, 1, 0, 0, bytes({2, 4, 5, 0xb4})));
    EXPECT_EQ(syn.info.info, "10.0.0.2:50000 → 10.0.0.1:9999 [SYN] Seq=1 Win=0 Payload=0");
    EXPECT_EQ(syn.info.protocol, "TCP");
    EXPECT_EQ(syn.info.payload_offset, 24u);

    // A known port on either side names the protocol.
    EXPECT_EQ(decode(6, tcp(443, 50000, ACK)).info.protocol, "HTTPS");
    EXPECT_EQ(decode(6, tcp(50000, 22, ACK)).info.protocol, "SSH");
}

TEST(Tcp, ShortSegmentsAndOddDataOffsets) {
    // One byte less than the smallest TCP header: no ports are read, and the lines show addresses
    // only.
    auto short_segment = decode(6, frames::Bytes(19, 0));
    EXPECT_EQ(short_segment.details, std::vector<std::string>{"TCP: 10.0.0.2 → 10.0.0.1"});
    EXPECT_EQ(short_segment.info.info, "10.0.0.2 → 10.0.0.1 TCP");
    EXPECT_FALSE(short_segment.info.src_port);

    // A data offset of 0 is not corrected: the whole segment counts as payload.
    auto zero = tcp(50000, 9999, ACK);
    // The high four bits of byte 12 give the header length in 4-byte words.
    zero[12] = 0;
    EXPECT_EQ(decode(6, zero).info.payload_offset, 0u);
    EXPECT_NE(decode(6, zero).info.info.find("Payload=20"), std::string::npos);
    // A data offset past the end leaves no payload.
    auto beyond = tcp(50000, 9999, ACK);
    // 15 words are 60 bytes, 40 more than the segment has.
    beyond[12] = 0xF0;
    EXPECT_NE(decode(6, beyond).info.info.find("Payload=0"), std::string::npos);
}

TEST(Udp, ServiceNamingWithoutADissector) {
    // Len counts the 8 header bytes too: 8 + 3 = 11.
    auto unknown = decode(17, udp(5000, 5001, text("xyz")));
    EXPECT_EQ(unknown.info.protocol, "UDP");
    EXPECT_EQ(unknown.info.info, "10.0.0.2:5000 → 10.0.0.1:5001 Len=11");
    EXPECT_EQ(unknown.details[0], "UDP: 5000 (—) → 5001 (—), Len: 11");
    EXPECT_EQ(unknown.info.payload_offset, 8u);

    auto redis = decode(17, udp(5000, 6379, {}));
    EXPECT_EQ(redis.info.protocol, "Redis");
    EXPECT_EQ(redis.info.info, "10.0.0.2:5000 → 10.0.0.1:6379 Len=8 (Redis)");
    EXPECT_EQ(decode(17, udp(3389, 40000, {})).info.protocol, "RDP");

    // One byte short of a UDP header, so the line falls back to the addresses.
    EXPECT_EQ(decode(17, frames::Bytes(7, 0)).details[0], "UDP: 10.0.0.2 → 10.0.0.1");
}

TEST(Transport, OtherProtocols) {
    EXPECT_EQ(ip_protocol_name(2), "IGMP");
    EXPECT_EQ(ip_protocol_name(41), "IPv6-encap");
    EXPECT_EQ(ip_protocol_name(132), "SCTP");
    // A number without a name is shown in brackets.
    EXPECT_EQ(ip_protocol_name(0), "Proto(0)");
    auto gre = decode(47, frames::Bytes(8, 0));
    EXPECT_EQ(gre.info.protocol, "GRE");
    EXPECT_EQ(gre.details[0], "GRE: 10.0.0.2 → 10.0.0.1");
    EXPECT_EQ(gre.info.payload_offset, 8u);
}

TEST(Transport, ApplicationResultFollowsTheTransportLine) {
    // The datagram has no payload, so the DHCP result can only come from the ports. It replaces
    // the protocol name and adds its line second, but the ports of the transport stay.
    auto d = decode(17, udp(68, 67, {}));
    EXPECT_EQ(d.details, (std::vector<std::string>{"UDP: 68 (DHCP-C) → 67 (DHCP-S), Len: 8", "DHCP: DHCP"}));
    EXPECT_EQ(d.info.protocol, "DHCP");
    EXPECT_EQ(d.info.src_port, 68);
    // TLS application data is neither TLS nor HTTP: the transport's naming stands.
    auto appdata = decode(6, tcp(443, 50000, PSH | ACK, tls_record(frames::Bytes(40, 1), 3, 3, 0x17)));
    EXPECT_EQ(appdata.info.protocol, "HTTPS");
    EXPECT_EQ(appdata.details.size(), 1u);
}

// The arguments are the frame, the captured length and whether it is UDP. A captured length of
// 1000 lies beyond each of these frames, so there the frame's own end is the limit.
TEST(TransportPayload, IsWhatFollowsTheHeaders) {
    // std::span has no ==, so the bytes are copied into a vector that EXPECT_EQ can compare.
    const auto copy = [](std::span<const std::uint8_t> s) { return frames::Bytes(s.begin(), s.end()); };
    const auto payload = text("0123456789");
    EXPECT_EQ(copy(transport_payload(ethernet(0x0800, ipv4(17, udp(1, 2, payload))), 1000, true)), payload);
    EXPECT_EQ(copy(transport_payload(ethernet(0x0800, ipv4(6, tcp(1, 2, ACK, payload, 1, 0, 1, bytes({1, 1, 1, 1})))), 1000,
                                false)),
              payload);
    EXPECT_EQ(copy(transport_payload(ethernet(0x86DD, ipv6(17, udp(1, 2, payload))), 1000, true)), payload);
    // Four option bytes make the IPv4 header 24 bytes long, so a fixed 20 would start the payload
    // too early.
    const auto with_options = ethernet(0x0800, ipv4(17, udp(1, 2, payload), host_a, host_b, bytes({1, 1, 1, 0})));
    EXPECT_EQ(copy(transport_payload(with_options, with_options.size(), true)), payload);
    // The captured length bounds it.
    const auto f = ethernet(0x0800, ipv4(17, udp(1, 2, payload)));
    // The headers take 14 + 20 + 8 = 42 of the 52 bytes; with 48 captured, six payload bytes
    // remain.
    EXPECT_EQ(copy(transport_payload(f, f.size() - 4, true)), text("012345"));

    // Each of these gives an empty result: no data after the UDP header, an ARP frame, a frame one
    // byte short of an Ethernet header, and a TCP header cut at 10 bytes.
    EXPECT_TRUE(transport_payload(ethernet(0x0800, ipv4(17, udp(1, 2, {}))), 1000, true).empty());
    EXPECT_TRUE(transport_payload(ethernet(0x0806, frames::Bytes(28, 0)), 1000, true).empty());
    EXPECT_TRUE(transport_payload(frames::Bytes(13, 0), 13, true).empty());
    EXPECT_TRUE(transport_payload(ethernet(0x0800, ipv4(6, frames::Bytes(10, 0))), 1000, false).empty());
}

TEST(TcpSegment, LengthFromTheIpHeaderWithoutPadding) {
    const auto payload = text("0123456789");
    // The IP total length is 50; less 20 for each of the two headers, 10 remain.
    const auto data = ethernet(0x0800, ipv4(6, tcp(1, 2, ACK | PSH, payload, 77)));
    auto segment = tcp_segment(data, data.size());
    ASSERT_TRUE(segment);
    EXPECT_EQ(segment->seq, 77u);
    EXPECT_EQ(segment->payload_length, 10u);
    EXPECT_EQ(segment->flags, ACK | PSH);

    // A bare ACK padded to Ethernet's 60 bytes: the padding is no payload, or every repeated ACK
    // would read as a resent byte.
    auto padded = ethernet(0x0800, ipv4(6, tcp(1, 2, ACK, {}, 5)));
    padded.resize(60, 0);
    segment = tcp_segment(padded, padded.size());
    ASSERT_TRUE(segment);
    EXPECT_EQ(segment->payload_length, 0u);
    // 14 + 20 + 20 = 54 bytes of headers, so padding to 60 adds six.
    EXPECT_EQ(transport_payload(padded, padded.size(), false).size(), 6u);  // the payload copy keeps it

    // IPv6 states its length without its own 40-byte header, so the sum differs from IPv4. A SYN
    // uses up a sequence number but still counts as no payload.
    const auto v6 = ethernet(0x86DD, ipv6(6, tcp(1, 2, SYN, {}, 9)));
    segment = tcp_segment(v6, v6.size());
    ASSERT_TRUE(segment);
    EXPECT_EQ(segment->seq, 9u);
    EXPECT_EQ(segment->payload_length, 0u);
    EXPECT_EQ(segment->flags, SYN);

    // Without a full TCP header, or without IP at all, there is no segment, rather than one filled
    // with zeros.
    EXPECT_FALSE(tcp_segment(ethernet(0x0800, ipv4(6, frames::Bytes(10, 0))), 1000));
    EXPECT_FALSE(tcp_segment(ethernet(0x0806, frames::Bytes(28, 0)), 1000));
}
