/*
 * Checks how packet records become SYN, DNS query and DNS response events, and what those events
 * do once an engine has seen them. The first two tests build records by hand and run tables of
 * them through packet_events, so each field can be varied on its own. The last two start from raw
 * frames: dissect_frame makes the record and packet_events or observe_packet reads it, so they
 * also hold the dissector's output to what the event code expects. In the pairing test the query
 * has to be observed before its response, because the response is matched against the pending
 * queries.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "../packets/frames.hpp"
#include "clock.hpp"
#include "collectors/packets.hpp"

using namespace lumacord::collectors::network_intel;
using lumacord::collectors::packets::PacketRecord;
using namespace intel_test;

namespace {

PacketRecord tcp_record(std::optional<std::uint8_t> flags, std::string dst = "10.0.0.1",
                        std::optional<std::uint16_t> dst_port = 22) {
    PacketRecord r;
    r.protocol = "TCP";
    r.src = "10.0.0.2";
    r.dst = std::move(dst);
    r.src_port = 40000;
    r.dst_port = dst_port;
    r.tcp_flags = flags;
    // This text stays the same in every case, even when the flags, address or port passed in say
    // otherwise. The SYN-ACK case therefore shows that the decision comes from the record's fields
    // and not from the word SYN here.
    r.info = "10.0.0.2:40000 → 10.0.0.1:22 [SYN] Seq=1 Win=64240 Payload=0";
    return r;
}

PacketRecord dns_record(std::string protocol, std::string info, std::optional<std::uint16_t> id = 0x1234,
                        std::optional<std::uint8_t> rcode = std::nullopt) {
    PacketRecord r;
    r.dns_rcode = rcode;
    r.protocol = std::move(protocol);
    r.src = "10.0.0.2";
    r.dst = "10.0.0.1";
    r.info = std::move(info);
    r.dns_id = id;
    // The number needs more than 16 bits, so the case without a DNS id can tell truncation from
    // copying: 0x10005 cut to 16 bits is 5.
    r.number = 0x10005;
    r.timestamp_ns = 42;
    return r;
}

}  // namespace

// The deciding bits are SYN (0x02) and ACK (0x10). 0x06 has SYN and RST but no ACK, so it gives an
// event; 0x12 has both and gives none. An event also needs a destination address and a destination
// port.
TEST(PacketEvents, SynWithoutAck) {
    const struct {
        const char* name;
        PacketRecord record;
        bool syn;
    } cases[] = {
        {"SYN", tcp_record(0x02), true},
        {"SYN with RST still has no ACK", tcp_record(0x06), true},
        {"SYN-ACK", tcp_record(0x12), false},
        {"ACK", tcp_record(0x10), false},
        {"no flags (not TCP)", tcp_record(std::nullopt), false},
        {"empty destination", tcp_record(0x02, ""), false},
        {"no destination port", tcp_record(0x02, "10.0.0.1", std::nullopt), false},
    };
    for (const auto& c : cases) {
        const PacketEvents e = packet_events(c.record);
        // This is an ASSERT because the checks below dereference e.syn. A mismatch ends the whole
        // test, so later cases do not run.
        ASSERT_EQ(e.syn.has_value(), c.syn) << c.name;
        EXPECT_FALSE(e.dns_query || e.dns_response) << c.name;
        if (c.syn) {
            EXPECT_EQ(e.syn->src, "10.0.0.2");
            EXPECT_EQ(e.syn->dst, "10.0.0.1");
            EXPECT_EQ(e.syn->dst_port, 22);
        }
    }
}

// A query's name is all the text after the record type, blanks included: "TXT a b.example" gives
// "a b.example". Text that stops at the type gives no event, while a literal "?" is kept as a
// name.
TEST(PacketEvents, DnsQueriesAndResponses) {
    const struct {
        const char* name;
        PacketRecord record;
        std::optional<std::string> query_name;
        // Empty means that no response event is expected, which differs from 0. A response whose
        // code was not read is still an event, with code 0, even when its text says NXDOMAIN.
        std::optional<std::uint8_t> rcode;  // for a response
    } cases[] = {
        {"query", dns_record("DNS", "10.0.0.2 → 10.0.0.1 DNS Query A example.com"), "example.com", {}},
        {"mDNS query", dns_record("mDNS", "10.0.0.2 → 224.0.0.251 DNS Query PTR _ipp._tcp.local"), "_ipp._tcp.local",
         {}},
        {"name with a blank", dns_record("DNS", "10.0.0.2 → 10.0.0.1 DNS Query TXT a b.example"), "a b.example", {}},
        {"unknown type, no name", dns_record("DNS", "10.0.0.2 → 10.0.0.1 DNS Query ? ?"), "?", {}},
        {"nothing after the type", dns_record("DNS", "10.0.0.2 → 10.0.0.1 DNS Query A"), {}, {}},
        {"response", dns_record("DNS", "10.0.0.1 → 10.0.0.2 DNS Response, 1 answers, No Error", 0x1234, 0), {}, 0},
        {"NXDOMAIN", dns_record("DNS", "10.0.0.1 → 10.0.0.2 DNS Response, 0 answers, Name Error (NXDOMAIN)", 0x1234, 3),
         {}, 3},
        // The code is the header's, not a word of the text.
        {"refused", dns_record("DNS", "10.0.0.1 → 10.0.0.2 DNS Response, 0 answers, Refused", 0x1234, 5), {}, 5},
        {"no code read", dns_record("DNS", "10.0.0.1 → 10.0.0.2 DNS Response, 0 answers, NXDOMAIN"), {}, 0},
        {"not DNS", dns_record("HTTP", "GET /Query HTTP/1.1"), {}, {}},
        {"neither word", dns_record("DNS", "10.0.0.1 → 10.0.0.2 something"), {}, {}},
    };
    for (const auto& c : cases) {
        const PacketEvents e = packet_events(c.record);
        EXPECT_FALSE(e.syn) << c.name;
        ASSERT_EQ(e.dns_query.has_value(), c.query_name.has_value()) << c.name;
        ASSERT_EQ(e.dns_response.has_value(), c.rcode.has_value()) << c.name;
        if (e.dns_query) {
            EXPECT_EQ(e.dns_query->name, *c.query_name) << c.name;
            EXPECT_EQ(e.dns_query->src, "10.0.0.2");
            EXPECT_EQ(e.dns_query->id, 0x1234);
            EXPECT_EQ(e.dns_query->captured_ns, 42);
        }
        if (e.dns_response) {
            EXPECT_EQ(e.dns_response->rcode, *c.rcode) << c.name;
            // The response travels from the server to the client.
            EXPECT_EQ(e.dns_response->client, "10.0.0.1");
            EXPECT_EQ(e.dns_response->server, "10.0.0.2");
            EXPECT_EQ(e.dns_response->id, 0x1234);
            EXPECT_EQ(e.dns_response->captured_ns, 42);
        }
    }
    // Without a message id nothing can pair; the record number's low bits stand in.
    EXPECT_EQ(packet_events(dns_record("DNS", "a → b DNS Query A x", std::nullopt)).dns_query->id, 5);
}

// Follows one exchange from frames to statistics. The response swaps the hosts and ports of the
// query and repeats its id 0xBEEF, as a real answer would.
TEST(PacketEvents, DissectedQueryPairsWithItsResponse) {
    using namespace frames;
    lumacord::collectors::packets::PacketCounter counter;
    auto dns = quiet_resolver();
    const auto dissect = [&](const Bytes& frame) {
        return lumacord::collectors::packets::dissect_frame(frame, frame.size(), counter, dns);
    };
    auto q = dissect(ethernet(0x0800, ipv4(17, udp(40000, 53, dns_query(0xBEEF, {"www", "example", "com"}, 1)))));
    auto r = dissect(ethernet(0x0800, ipv4(17, udp(53, 40000, dns_response(0xBEEF, 1, 0)), host_b, host_a)));
    ASSERT_TRUE(q && r);
    // The records get their capture times by hand so that the latency is known: 1,120,000,000 -
    // 1,000,000,000 ns is 120 ms, which is counted in the sixth of the eight buckets checked
    // below.
    q->timestamp_ns = 1'000'000'000;
    r->timestamp_ns = 1'120'000'000;

    FakeClock clock;
    NetworkIntel intel(clock.fn());
    observe_packet(intel, *q);
    // The query waits here under its full name until its answer comes. The size is asserted first
    // because begin() of an empty map must not be dereferenced.
    ASSERT_EQ(intel.pending_queries().size(), 1u);
    EXPECT_EQ(intel.pending_queries().begin()->second.name, "www.example.com");
    observe_packet(intel, *r);
    const DnsStats s = intel.dns_stats();
    EXPECT_EQ(s.latency_buckets, (LatencyBuckets{0, 0, 0, 0, 0, 1, 0, 0}));
    EXPECT_EQ(s.top_domains, (std::vector<DomainCount>{{"example.com", 1}}));
    // The response has to remove the query it matched, or a finished exchange would still look
    // unanswered.
    EXPECT_TRUE(intel.pending_queries().empty());
}

TEST(PacketEvents, SynCarryingADnsQueryGivesBoth) {
    using namespace frames;
    lumacord::collectors::packets::PacketCounter counter;
    auto dns = quiet_resolver();
    Bytes message = dns_query(7, {"example", "com"}, 1);
    Bytes segment;
    // DNS over TCP puts a two-byte length before each message. Without it, the message's own first
    // bytes, its id 7, would stand where the length belongs.
    put16(segment, static_cast<unsigned>(message.size()));
    segment = cat(segment, message);
    const Bytes frame = ethernet(0x0800, ipv4(6, tcp(40000, 53, SYN, segment)));
    auto record = lumacord::collectors::packets::dissect_frame(frame, frame.size(), counter, dns);
    ASSERT_TRUE(record);
    // The record is labelled DNS although TCP carried it, so the SYN event below cannot depend on
    // the protocol being "TCP".
    ASSERT_EQ(record->protocol, "DNS");
    const PacketEvents e = packet_events(*record);
    ASSERT_TRUE(e.syn && e.dns_query);
    EXPECT_EQ(e.syn->dst_port, 53);
    EXPECT_EQ(e.dns_query->name, "example.com");
}
