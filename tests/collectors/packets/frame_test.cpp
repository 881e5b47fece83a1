/*
 * Checks what dissect_frame makes of whole Ethernet frames: the number, addresses, protocol, info
 * text, detail lines, payload text and DNS fields of the resulting PacketRecord. Most tests build
 * a frame layer by layer, run it through the fixture and compare exact strings. Others call the
 * helpers for payload text, expert level, hex dump and address spelling directly. Host names come
 * from a DnsResolver that answers later, so tests that need a name first wait until lookup returns
 * it. One test holds deferred detail lines against those of a full dissection.
 */
#include "collectors/packets/frame.hpp"

#include <chrono>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "../../wait_until.hpp"
#include "frames.hpp"

using namespace lumacord::collectors::packets;
using namespace frames;

namespace {

// The framework makes a new fixture for each test, so the counter starts at zero each time and no
// name learned in one test shows up in another.
struct FrameTest : ::testing::Test {
    PacketCounter counter;
    DnsResolver dns = quiet_resolver();
    std::optional<PacketRecord> run(const frames::Bytes& frame) {
        return dissect_frame(frame, frame.size(), counter, dns);
    }
    // A function that returns a value cannot use ASSERT, so a missing record is reported as a
    // failure and an empty one is returned, which keeps the caller from dereferencing nothing.
    PacketRecord record(const frames::Bytes& frame) {
        auto r = run(frame);
        EXPECT_TRUE(r) << "no record for a frame of " << frame.size() << " bytes";
        return r ? std::move(*r) : PacketRecord{};
    }
};

}  // namespace

TEST_F(FrameTest, FramesWithoutRecordUseNoNumber) {
    // Each short frame is one byte below a minimum: 13 of 14 for Ethernet, 19 of 20 for IPv4, 39
    // of 40 for IPv6. An empty IPv4 payload and an unsupported type complete the set.
    const frames::Bytes refused[] = {
        frames::Bytes(13, 0),
        ethernet(0x0800, {}),                       // 14 bytes: too short for IPv4
        ethernet(0x0800, frames::Bytes(19, 0x45)),  // 33 bytes
        ethernet(0x86DD, frames::Bytes(39, 0x60)),  // 53 bytes
        ethernet(0x8100, frames::Bytes(60, 0)),     // VLAN tag: not dissected
    };
    for (const auto& f : refused) EXPECT_FALSE(run(f)) << f.size() << " bytes";
    // A number is taken only once a record is certain. If refused frames used one up, the records
    // listed to a user would have gaps, and the next frame here would not be number 1.
    EXPECT_EQ(counter.last, 0u);

    auto first = record(ethernet(0x0800, ipv4(1, bytes({8, 0, 0, 0}))));
    auto second = record(ethernet(0x0800, ipv4(1, bytes({0, 0, 0, 0}))));
    EXPECT_EQ(first.number, 1u);
    EXPECT_EQ(second.number, 2u);
}

TEST_F(FrameTest, Arp) {
    const V4 asker{192, 168, 1, 20}, router{192, 168, 1, 1};
    const Mac zero{};
    // Operations 1 and 2 get a sentence of their own, and another value such as 3 falls back to a
    // form showing both ends. An ARP body for IPv4 is 28 bytes, so 26 are reported as truncated,
    // yet still give a record.
    struct Case {
        frames::Bytes frame;
        std::string info;
        std::string line;
    } cases[] = {
        {ethernet(0x0806, arp(1, mac_a, asker, zero, router)), "Who has 192.168.1.1? Tell 192.168.1.20",
         "ARP: Request — Who has 192.168.1.1? Tell 192.168.1.20 (00:11:22:33:44:55)"},
        {ethernet(0x0806, arp(2, mac_b, router, mac_a, asker)), "192.168.1.1 is at 66:77:88:99:aa:bb",
         "ARP: Reply — 192.168.1.1 is at 66:77:88:99:aa:bb"},
        {ethernet(0x0806, arp(3, mac_a, asker, mac_b, router)), "ARP op=3",
         "ARP: op=3, 192.168.1.20 (00:11:22:33:44:55) → 192.168.1.1 (66:77:88:99:aa:bb)"},
        {ethernet(0x0806, frames::Bytes(26, 1)), "ARP (truncated)", "ARP: (truncated)"},  // 40 bytes
    };
    for (const auto& c : cases) {
        auto r = record(c.frame);
        EXPECT_EQ(r.protocol, "ARP");
        EXPECT_EQ(r.info, c.info);
        // This has to be an ASSERT, because the next checks index into the lines and would read
        // past the end of a shorter list.
        ASSERT_EQ(r.details.size(), 3u);
        EXPECT_TRUE(r.details[1].ends_with(", Type: ARP (0x0806)")) << r.details[1];
        EXPECT_EQ(r.details[2], c.line);
        // ARP has no IP header, so both address columns hold a dash; the addresses it carries show
        // up in the info text instead.
        EXPECT_EQ(r.src, "—");
        EXPECT_EQ(r.dst, "—");
        EXPECT_FALSE(r.src_port || r.dst_port || r.tcp_flags);
        EXPECT_EQ(r.expert, ExpertLevel::Chat);
        EXPECT_TRUE(r.payload_text.empty());
    }
}

TEST_F(FrameTest, LayerLinesOfIpv4AndIpv6) {
    // The lengths add up from the inside: 5 bytes of text and 8 of UDP header give Len 13, 20 more
    // of IPv4 header give 33, and 14 of Ethernet give 47 on the wire.
    auto v4 = record(ethernet(0x0800, ipv4(17, udp(5000, 5001, text("hello")), host_a, host_b, {}, 57)));
    EXPECT_EQ(v4.details, (std::vector<std::string>{
                              "Frame: 47 bytes on wire",
                              "Ethernet: 00:11:22:33:44:55 → 66:77:88:99:aa:bb, Type: IPv4 (0x0800)",
                              "IPv4: 10.0.0.2 → 10.0.0.1, TTL: 57, Proto: UDP (17), Len: 33",
                              "UDP: 5000 (—) → 5001 (—), Len: 13",
                          }));
    EXPECT_EQ(v4.protocol, "UDP");
    EXPECT_EQ(v4.info, "10.0.0.2:5000 → 10.0.0.1:5001 Len=13");
    EXPECT_EQ(v4.payload_text, "hello");
    EXPECT_EQ(v4.length, 47u);
    EXPECT_EQ(v4.raw.size(), 47u);

    // IPv6 addresses are written with all eight groups, without leading zeros and without "::".
    // canonical_address below produces the same spelling, so the two can be compared as strings.
    auto v6 = record(ethernet(0x86DD, ipv6(58, bytes({128, 0, 0, 0, 0, 1, 0, 1}))));
    EXPECT_EQ(v6.src, "fe80:0:0:0:21a:2bff:fe3c:4d5e");
    EXPECT_EQ(v6.dst, "0:0:0:0:0:0:0:1");
    EXPECT_EQ(v6.details[1], "Ethernet: 00:11:22:33:44:55 → 66:77:88:99:aa:bb, Type: IPv6 (0x86dd)");
    EXPECT_EQ(v6.details[2], "IPv6: fe80:0:0:0:21a:2bff:fe3c:4d5e → 0:0:0:0:0:0:0:1, Hop Limit: 64, Next: ICMPv6 (58), "
                             "Payload: 8");
    EXPECT_EQ(v6.protocol, "ICMPv6");
}

TEST_F(FrameTest, Ipv4OptionsAreSkippedAndIpv6ExtensionHeadersAreNot) {
    // Four option bytes make the IPv4 header 24 bytes long. Taking the fixed 20 instead would read
    // the option bytes 0x94 0x04 as source port 37892, and the packet would not be recognised as
    // mDNS.
    auto opts = record(ethernet(0x0800, ipv4(17, udp(5353, 5353, dns_query(7, {"printer", "local"}, 12)), host_a,
                                             V4{224, 0, 0, 251}, bytes({0x94, 0x04, 0, 0}))));  // router alert
    EXPECT_EQ(opts.protocol, "mDNS");
    EXPECT_EQ(opts.info, "10.0.0.2 → 224.0.0.251 DNS Query PTR printer.local");

    // Next header 0 (hop-by-hop) is taken as the transport protocol itself.
    auto hop = record(ethernet(0x86DD, ipv6(0, cat(bytes({58, 0, 5, 2, 0, 0, 1, 0}), bytes({143, 0, 0, 0})))));
    EXPECT_EQ(hop.protocol, "Proto(0)");
    EXPECT_EQ(hop.details.back(), "Proto(0): fe80:0:0:0:21a:2bff:fe3c:4d5e → 0:0:0:0:0:0:0:1");
    EXPECT_EQ(hop.info, "fe80:0:0:0:21a:2bff:fe3c:4d5e → 0:0:0:0:0:0:0:1 Proto(0)");
}

TEST_F(FrameTest, EthernetPaddingCountsAsPayload) {
    frames::Bytes f = ethernet(0x0800, ipv4(6, tcp(40000, 8000, ACK)));  // 54 bytes, IP packet of 40
    // Sixty bytes is the shortest Ethernet frame without its checksum, so a 54-byte one arrives
    // with 6 bytes of padding. The payload is measured to the end of the frame and not by the IPv4
    // total length, hence 6.
    f.resize(60, 0);
    auto r = record(f);
    EXPECT_EQ(r.payload_text, "[6 bytes binary data]");
    EXPECT_NE(r.info.find("Payload=6"), std::string::npos) << r.info;
}

TEST_F(FrameTest, TruncationAtEachLayer) {
    // Each row cuts one layer short and expects the layers before it to survive: 19 of 20 TCP
    // header bytes, 7 of 8 for UDP, 3 of 4 for ICMP. The protocol then comes from the IP header.
    // In the last two rows the transport header is whole and the DNS message is not, so port 53
    // still names the protocol but the transport line stays last.
    struct Case {
        frames::Bytes frame;
        std::string protocol;
        std::string last_line;
    } cases[] = {
        // A header length pointing past the frame leaves no transport bytes.
        {[] {
             auto f = ethernet(0x0800, ipv4(6, tcp(1, 2, SYN)));
             // The low four bits count the header in 4-byte words: 15 words are 60 bytes, which
             // from offset 14 ends at 74, past this 54-byte frame.
             f[14] = 0x4F;
             return f;
         }(),
         "TCP", "TCP: 10.0.0.2 → 10.0.0.1"},
        {ethernet(0x0800, ipv4(6, frames::Bytes(19, 0))), "TCP", "TCP: 10.0.0.2 → 10.0.0.1"},
        {ethernet(0x0800, ipv4(17, frames::Bytes(7, 0))), "UDP", "UDP: 10.0.0.2 → 10.0.0.1"},
        {ethernet(0x0800, ipv4(1, bytes({8, 0, 0}))), "ICMP", "ICMP: (truncated)"},
        {ethernet(0x86DD, ipv6(58, bytes({128, 0, 0}))), "ICMPv6", "ICMPv6: (truncated)"},
        {ethernet(0x0800, ipv4(6, tcp(40000, 53, PSH | ACK, bytes({0, 11, 0})))), "DNS", "TCP: 40000 (—) → 53 (DNS), "
                                                                                          "Seq: 1000, Flags: [PSH,ACK], "
                                                                                          "Win: 64240, Ack: 0"},
        {ethernet(0x0800, ipv4(17, udp(40000, 53, frames::Bytes(11, 0)))), "DNS", "UDP: 40000 (—) → 53 (DNS), Len: 19"},
    };
    for (const auto& c : cases) {
        auto r = record(c.frame);
        EXPECT_EQ(r.protocol, c.protocol) << c.last_line;
        EXPECT_EQ(r.details.back(), c.last_line);
    }
}

TEST(PayloadText, TextBinaryAndLongPayloads) {
    // The text is cut after 2048 characters, and the note below it gives the full size, so a
    // reader can tell that something is left out.
    const std::string long_text(3000, 'x');
    EXPECT_EQ(describe_payload(text(long_text)), std::string(2048, 'x') + "\n… (3000 bytes total)");
    // 7 of 10 printable is not more than 0.7.
    EXPECT_EQ(describe_payload(bytes({'a', 'b', 'c', 'd', 'e', 'f', 'g', 0, 1, 2})), "[10 bytes binary data]");
    // 8 of 10 is above 0.7, so this counts as text, and the two control bytes are shown as middle
    // dots to keep their places.
    EXPECT_EQ(describe_payload(bytes({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 1, 2})), "abcdefgh··");
    // Blank lines are dropped and line ends become plain newlines; white space at both ends is
    // trimmed as well.
    EXPECT_EQ(describe_payload(text("GET / HTTP/1.1\r\n\r\nHost: a\r\n")), "GET / HTTP/1.1\nHost: a");
    EXPECT_EQ(describe_payload(text("  \t\r\n  hi  \n\n")), "hi");
    EXPECT_EQ(describe_payload({}), "");
}

TEST(ExpertLevel, FirstMatchingRuleDecides) {
    using E = ExpertLevel;
    // The order of the rules shows where two could apply. FIN on a DNS answer with code 3 gives
    // Note, though the same answer without flags is an Error, so flags come before the code. A
    // zero window lifts a SYN-ACK from Chat to Warning. Codes 2, 3 and 5 are errors, 1 is a
    // warning, and 0 and 4 are notes.
    struct Case {
        std::string protocol, info;
        std::optional<std::uint8_t> flags;
        E level;
        // Empty means that the packet is no DNS response, which differs from code 0, a successful
        // one. Rows without a code can leave it out.
        std::optional<std::uint8_t> rcode = std::nullopt;
    } cases[] = {
        {"HTTPS", "x", RST | ACK, E::Error},
        {"TCP", "x", SYN, E::Chat},
        {"TCP", "x Win=0 Payload=0", SYN | ACK, E::Warning},  // SYN-ACK is not rule 2
        {"TCP", "x", SYN | ACK, E::Chat},
        {"DNS", "a → b DNS Response, 0 answers, Name Error (NXDOMAIN)", FIN | ACK, E::Note, 3},
        {"DNS", "a → b DNS Response, 0 answers, Name Error (NXDOMAIN)", {}, E::Error, 3},
        {"DNS", "a → b DNS Response, 0 answers, Server Failure", {}, E::Error, 2},
        {"DNS", "a → b DNS Response, 0 answers, Refused", {}, E::Error, 5},
        {"DNS", "a → b DNS Response, 0 answers, Format Error", {}, E::Warning, 1},
        {"DNS", "a → b DNS Response, 0 answers, Not Implemented", {}, E::Note, 4},
        {"DNS", "a → b DNS Response, 1 answers, No Error", {}, E::Note, 0},
        {"DNS", "a → b DNS Query A x Win=0 ", {}, E::Chat},
        // The level comes from the code, never from the words of a queried name.
        {"DNS", "a → b DNS Query A nxdomain.Refused.Server Failure.test", {}, E::Chat},
        {"mDNS", "a → b DNS Response, 0 answers, Refused", {}, E::Chat, 5},
        {"ARP", "Who has", {}, E::Chat},
        {"ICMP", "a → b Dest Unreachable: Port Unreachable", {}, E::Warning},
        {"ICMPv6", "a → b Time Exceeded", {}, E::Warning},
        {"ICMP", "a → b Redirect for Host", {}, E::Note},
        {"ICMP", "a → b Echo Request", {}, E::Chat},
        {"TCP", "a:1 → b:2 [ACK] Seq=1 Win=0 Ack=5 Payload=0", ACK, E::Warning},
        {"TLS", "a → b Client Hello (TLS 1.0), SNI: x", ACK, E::Chat},
        {"TLS", "a → b Server Hello (TLS 1.2), Cipher: y", ACK, E::Note},
        {"TLS", "a → b Certificate", ACK, E::Chat},
        {"HTTP", "a → b HTTP/1.1 404 Not Found", ACK, E::Warning},
        {"HTTP", "a → b HTTP/1.0 503 Busy", ACK, E::Warning},
        {"HTTP", "a → b HTTP/1.1 200 OK", ACK, E::Chat},
    };
    for (const auto& c : cases)
        EXPECT_EQ(expert_level(c.protocol, c.info, c.flags, c.rcode), c.level) << c.protocol << " " << c.info;
}

TEST_F(FrameTest, RecordTimeNumberAndDumps) {
    // The record's timestamp must lie between two readings of the same clock, since its exact
    // value cannot be known beforehand. For the same reason the time text is checked by its shape
    // only.
    const auto before = std::chrono::system_clock::now();
    auto r = record(ethernet(0x0800, ipv4(1, bytes({8, 0, 0, 0, 0, 1, 0, 7}))));
    const auto after = std::chrono::system_clock::now();
    EXPECT_TRUE(std::regex_match(r.time, std::regex(R"(\d\d:\d\d:\d\d\.\d\d\d)"))) << r.time;
    EXPECT_GE(r.timestamp_ns, std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count());
    EXPECT_LE(r.timestamp_ns, std::chrono::duration_cast<std::chrono::nanoseconds>(after.time_since_epoch()).count());
    // Dissecting a frame alone gives no stream number; capture_frame assigns that from the state
    // it shares between frames.
    EXPECT_FALSE(r.stream);
    EXPECT_EQ(r.info, "10.0.0.2 → 10.0.0.1 Echo Request, Id=1, Seq=7");

    // The frame is 14 + 20 + 8 = 42 bytes, so the dump has two full lines of 16 and one of 10. The
    // last line ends without a newline.
    EXPECT_EQ(r.hex_dump(), "0000  66 77 88 99 aa bb 00 11 22 33 44 55 08 00 45 00\n"
                            "0010  00 1c 00 00 00 00 40 01 00 00 0a 00 00 02 0a 00\n"
                            "0020  00 01 08 00 00 00 00 01 00 07");
    EXPECT_EQ(r.ascii_dump(), "0000  fw......\"3DU..E.\n"
                              "0010  ......@.........\n"
                              "0020  ..........");
    EXPECT_EQ(hex_dump_line(0x100, bytes({0xff})), "1000  ff");
}

TEST_F(FrameTest, DnsIdIsCarriedForDnsOnly) {
    auto query = record(ethernet(0x0800, ipv4(17, udp(40000, 53, dns_query(0xBEEF, {"example", "com"}, 1)))));
    auto answer = record(ethernet(0x0800, ipv4(17, udp(53, 40000, dns_response(0xBEEF, 1, 0)), host_b, host_a)));
    // The prefix says 12 because this response is a bare header with no records behind it.
    // Changing what dns_response writes means changing this length too.
    frames::Bytes tcp_msg = {0, 12};
    tcp_msg = cat(tcp_msg, dns_response(0x0102, 0, 3));
    auto over_tcp = record(ethernet(0x0800, ipv4(6, tcp(53, 40000, PSH | ACK, tcp_msg), host_b, host_a)));
    // The bytes are a valid query, but neither port belongs to DNS, so they are not decoded and no
    // id is set.
    auto other = record(ethernet(0x0800, ipv4(17, udp(40000, 5000, dns_query(1, {"a"}, 1)))));
    EXPECT_EQ(query.dns_id, 0xBEEF);
    EXPECT_EQ(answer.dns_id, 0xBEEF);
    EXPECT_EQ(over_tcp.dns_id, 0x0102);
    EXPECT_EQ(over_tcp.expert, ExpertLevel::Error);
    EXPECT_FALSE(other.dns_id);
}

TEST_F(FrameTest, ADnsErrorIsAResponseWhoseCodeIsNotZero) {
    // Turns a dotted name into length-prefixed labels, so "a.bc" becomes 1 'a' 2 'b' 'c' 0,
    // followed by type A and class IN. It lets a response carry a name of the test's choosing.
    const auto question = [](std::string_view name) {
        frames::Bytes q;
        for (std::size_t at = 0; at < name.size();) {
            // After the last dot find returns npos; the minimum turns it into the end of the name,
            // so the last label gets its true length and the step past it ends the loop.
            const std::size_t dot = std::min(name.find('.', at), name.size());
            q.push_back(static_cast<std::uint8_t>(dot - at));
            q = cat(q, text(name.substr(at, dot - at)));
            at = dot + 1;
        }
        return cat(q, bytes({0, 0, 1, 0, 1}));
    };
    // An empty rcode marks the message as a query, and the loop below uses that to choose the
    // direction of the packet.
    struct Case {
        frames::Bytes message;
        std::optional<std::uint8_t> rcode;
        bool error;
    };
    const Case cases[] = {
        // A successful answer about a name holding the error words.
        {cat(dns_response(1, 1, 0), question("nxdomain-is-fine.example.test")), 0, false},
        {dns_query(2, {"nxdomain-is-fine", "refused", "test"}, 1), std::nullopt, false},  // a query is none
        {dns_response(3, 0, 1), 1, true},
        {dns_response(4, 0, 2), 2, true},
        {dns_response(5, 0, 3), 3, true},
        {dns_response(6, 0, 5), 5, true},
        {dns_response(7, 0, 9), 9, true},  // "Unknown" by name, an error by its code
    };
    for (const Case& c : cases) {
        const bool response = c.rcode.has_value();
        // Responses travel from port 53 on host_b, and queries go the other way, so each message
        // sits in a packet that fits it.
        auto r = response ? record(ethernet(0x0800, ipv4(17, udp(53, 40000, c.message), host_b, host_a)))
                          : record(ethernet(0x0800, ipv4(17, udp(40000, 53, c.message))));
        EXPECT_EQ(r.dns_rcode, c.rcode) << r.info;
        EXPECT_EQ(dns_error(r), c.error) << r.info;
    }
    // mDNS answers are not the DNS figures' concern, whatever their code.
    auto mdns = record(ethernet(0x0800, ipv4(17, udp(5353, 5353, dns_response(8, 0, 3)), host_b, host_a)));
    // The code is still kept in the record; it is dns_error that leaves mDNS out.
    EXPECT_EQ(mdns.dns_rcode, 3);
    EXPECT_FALSE(dns_error(mdns));
}

TEST(FrameHosts, NameLineOnceTheResolverKnowsANameAndNeverWaits) {
    PacketCounter counter;
    DnsResolver dns = quiet_resolver({{"10.0.0.1", "gateway.lab"}});
    const auto frame = ethernet(0x0800, ipv4(1, bytes({8, 0, 0, 0})));
    auto first = dissect_frame(frame, frame.size(), counter, dns);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->src_host || first->dst_host);
    // rfind with position 0 tests for a prefix. With no name known yet, the last line belongs to
    // ICMP and not to the name line.
    EXPECT_NE(first->details.back().rfind("DNS:", 0), 0u);

    // Names are looked up in the background, so the test polls until the answer is there before it
    // dissects the same frame again.
    ASSERT_TRUE(lumacord::testing::wait_until([&] { return dns.lookup("10.0.0.1").has_value(); }));
    auto second = dissect_frame(frame, frame.size(), counter, dns);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->dst_host, "gateway.lab");
    EXPECT_FALSE(second->src_host);
    EXPECT_EQ(second->details.back(), "DNS: 10.0.0.2 → gateway.lab");
}

// The capture leaves the detail lines and the payload text to be made when a record is shown:
// made then from the frame and the names the record kept, they are what a full dissection writes.
TEST(FrameHosts, DeferredDetailsAreTheLinesOfAFullDissection) {
    PacketCounter counter;
    DnsResolver dns = quiet_resolver({{"10.0.0.1", "gateway.lab"}});
    // Without this wait the name could arrive between the two dissections of a frame, and their
    // lines would differ for a reason that has nothing to do with deferring.
    ASSERT_TRUE(lumacord::testing::wait_until([&] { return dns.lookup("10.0.0.1").has_value(); }));
    // The set covers UDP, HTTP, DNS, ICMP, ARP, ICMPv6, a cut TCP header and a later fragment,
    // each with detail lines of its own. The checks after the loop use entries 1 and 3 by index,
    // so new frames belong at the end.
    const std::vector<Bytes> frames = {
        ethernet(0x0800, ipv4(17, udp(40000, 9998, text("0123456789")))),
        ethernet(0x0800, ipv4(6, tcp(40000, 80, ACK | PSH, text("GET / HTTP/1.1\r\nHost: a\r\n\r\n")))),
        ethernet(0x0800, ipv4(17, udp(40000, 53, dns_query(7, {"host", "lab"}, 1)))),
        ethernet(0x0800, ipv4(1, bytes({8, 0, 0, 0, 0, 1, 0, 1}))),
        ethernet(0x0806, arp(1, mac_a, host_a, Mac{}, host_b)),
        ethernet(0x86DD, ipv6(58, bytes({135, 0, 0, 0}))),
        ethernet(0x0800, ipv4(6, bytes({1, 2, 3}))),
        ipv4_fragments(17, udp(40000, 9998, Bytes(2000, 0x41)), 1480, 7).at(1),
    };
    for (const Bytes& frame : frames) {
        // Both calls take a number from the same counter, so the two records are compared field by
        // field and their numbers are left out.
        const auto built = dissect_frame(frame, frame.size(), counter, dns);
        const auto deferred = dissect_frame(frame, frame.size(), counter, dns, DetailMode::Deferred);
        ASSERT_TRUE(built && deferred);
        SCOPED_TRACE(::testing::PrintToString(built->details));
        EXPECT_TRUE(deferred->details.empty());
        EXPECT_EQ(deferred->detail_lines(), built->details);
        // detail_lines must also work on a record whose lines were already made, and return those
        // unchanged, so callers need not know which mode was used.
        EXPECT_EQ(built->detail_lines(), built->details);
        EXPECT_EQ(deferred->info, built->info);
        EXPECT_TRUE(deferred->payload_text.empty());
        EXPECT_EQ(deferred->payload_preview(), built->payload_text);
        EXPECT_EQ(built->payload_preview(), built->payload_text);
    }
    const auto tcp = dissect_frame(frames[1], frames[1].size(), counter, dns, DetailMode::Deferred);
    EXPECT_EQ(tcp->payload_preview(), "GET / HTTP/1.1\nHost: a");
    // The name line comes from the names kept in the record, not from what the resolver knows now.
    auto deferred = dissect_frame(frames[3], frames[3].size(), counter, dns, DetailMode::Deferred);
    ASSERT_TRUE(deferred);
    EXPECT_EQ(deferred->detail_lines().back(), "DNS: 10.0.0.2 → gateway.lab");
    // The resolver still knows the name at this point. If it were asked again the name line would
    // come back; instead the ICMP line is last.
    deferred->dst_host.reset();
    EXPECT_EQ(deferred->detail_lines().back().rfind("ICMP: ", 0), 0u);
}

TEST_F(FrameTest, CapturedLengthBeyondTheBytesIsCut) {
    const auto frame = ethernet(0x0800, ipv4(1, bytes({8, 0, 0, 0})));
    // The claimed length is far above the 38 bytes the frame holds. It is cut to what is there, so
    // later layers cannot read past the buffer.
    auto r = dissect_frame(frame, 100000, counter, dns);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->length, frame.size());
    // The opposite case: the buffer holds a whole frame, but a captured length of 13 counts as
    // less than an Ethernet header, so there is no record.
    EXPECT_FALSE(dissect_frame(frame, 13, counter, dns));
}

TEST(CanonicalAddress, WritesAddressesTheWayTheCaptureDoes) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"10.0.0.5", "10.0.0.5"},
        {"::1", "0:0:0:0:0:0:0:1"},
        {"fe80::21a:2bff:fe3c:4d5e%lab0", "fe80:0:0:0:21a:2bff:fe3c:4d5e"},
        {"FD77::2", "fd77:0:0:0:0:0:0:2"},
        {"fd77:0:0:0:0:0:0:2", "fd77:0:0:0:0:0:0:2"},
        {"::ffff:192.168.1.9", "192.168.1.9"},
        {"::ffff:c0a8:109", "192.168.1.9"},
        {"0.0.0.0%eth0", "0.0.0.0"},
        {"*", "*"},
        {"", ""},
        {"host.lab", "host.lab"},
        {"fe80::1%", "fe80:0:0:0:0:0:0:1"},
        {"10.0.0.256", "10.0.0.256"},
    };
    for (const auto& c : cases) EXPECT_EQ(canonical_address(c.in), c.out) << c.in;
}
