#include "collectors/packets/streams.hpp"

#include <set>

#include <gtest/gtest.h>

#include "collectors/packets/frame.hpp"
#include "frames.hpp"

using namespace lumacord::collectors::packets;
using namespace frames;

namespace {

constexpr std::uint8_t SYNACK = SYN | ACK;

// A packet as the capture thread hands it over; the number doubles as the timestamp.
struct Pkt {
    std::string src;
    std::uint16_t sport;
    std::string dst;
    std::uint16_t dport;
    std::optional<std::uint8_t> flags = std::nullopt;  // absent: UDP
    std::size_t payload = 0;
};

struct Tracker {
    StreamTracker t;
    std::uint64_t number = 0;
    std::uint32_t add(const Pkt& p) {
        ++number;
        const Bytes payload(p.payload, 'x');
        return t.track(p.src, p.sport, p.dst, p.dport, !p.flags, payload, number, "12:00:00.000", p.flags,
                       static_cast<std::int64_t>(number))
            .id;
    }
    PacketStream at(std::uint32_t id) const { return *t.find(id); }
};

}  // namespace

TEST(StreamKey, EndpointOrderIsByTextThenPort) {
    struct Case {
        const char* src;
        std::uint16_t sport;
        const char* dst;
        std::uint16_t dport;
        const char* a_addr;
        std::uint16_t a_port;
    } cases[] = {
        {"10.0.0.2", 5000, "10.0.0.1", 80, "10.0.0.1", 80},
        {"10.0.0.9", 1, "10.0.0.10", 2, "10.0.0.10", 2},  // text order, not numeric
        {"fe80:0:0:0:0:0:0:1", 1, "2001:db8:0:0:0:0:0:1", 2, "2001:db8:0:0:0:0:0:1", 2},
        {"10.0.0.1", 9000, "10.0.0.1", 22, "10.0.0.1", 22},  // same address: lower port
        {"10.0.0.1", 7, "10.0.0.10", 1, "10.0.0.1", 7},      // a prefix is smaller
        {"\xff", 1, "a", 2, "a", 2},                         // bytes compare unsigned
    };
    const StreamKeyHash hash;  // one table: both directions must land in the same cell
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.src) + " -> " + c.dst);
        const StreamKey k(false, c.src, c.sport, c.dst, c.dport);
        EXPECT_EQ(k.a_addr, c.a_addr);
        EXPECT_EQ(k.a_port, c.a_port);
        EXPECT_EQ(k, StreamKey(false, c.dst, c.dport, c.src, c.sport));
        EXPECT_EQ(hash(k), hash(StreamKey(false, c.dst, c.dport, c.src, c.sport)));
    }
    EXPECT_NE(StreamKey(true, "10.0.0.1", 1, "10.0.0.2", 2), StreamKey(false, "10.0.0.1", 1, "10.0.0.2", 2));
}

TEST(StreamTracker, GroupsBothDirectionsAndCountsEach) {
    Tracker tr;
    EXPECT_EQ(tr.add({"10.0.0.2", 5000, "10.0.0.1", 80, ACK, 100}), 0u);
    EXPECT_EQ(tr.add({"10.0.0.1", 80, "10.0.0.2", 5000, ACK, 300}), 0u);
    EXPECT_EQ(tr.add({"10.0.0.2", 5000, "10.0.0.1", 80, ACK, 0}), 0u);
    EXPECT_EQ(tr.add({"10.0.0.2", 5000, "10.0.0.1", 80, std::nullopt, 10}), 1u);  // UDP: its own stream
    ASSERT_EQ(tr.t.size(), 2u);

    const PacketStream s = tr.at(0);
    EXPECT_EQ(s.key.a_addr, "10.0.0.1");
    EXPECT_EQ(s.key.a_port, 80);
    EXPECT_EQ(s.packet_count, 3u);
    EXPECT_EQ(s.bytes_b_to_a, 100u);  // the client is endpoint b
    EXPECT_EQ(s.bytes_a_to_b, 300u);
    EXPECT_EQ(s.initiator, std::make_pair(std::string("10.0.0.2"), std::uint16_t{5000}));
    ASSERT_EQ(s.segments.size(), 2u);  // the empty packet stores nothing
    EXPECT_TRUE(s.segments[0].from_b);
    EXPECT_FALSE(s.segments[1].from_b);
    EXPECT_EQ(s.segments[1].number, 2u);
    EXPECT_EQ(s.segments[1].payload.size(), 300u);
    EXPECT_EQ(s.segments[1].time, "12:00:00.000");
    EXPECT_EQ(s.stored_bytes, 400u);
    EXPECT_FALSE(s.handshake);
    EXPECT_EQ(tr.t.find(StreamKey(false, "10.0.0.1", 80, "10.0.0.2", 5000))->id, 0u);

    // Both ends the same socket: everything counts as coming from endpoint a.
    const auto self = tr.add({"10.0.0.3", 53, "10.0.0.3", 53, std::nullopt, 5});
    tr.add({"10.0.0.3", 53, "10.0.0.3", 53, std::nullopt, 7});
    EXPECT_EQ(tr.at(self).bytes_a_to_b, 12u);
    EXPECT_EQ(tr.at(self).bytes_b_to_a, 0u);
}

TEST(StreamTracker, HandshakeTiming) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> flags;  // client sends SYN and ACK, server the SYN-ACK
        std::optional<std::int64_t> syn, synack, ack;
    } cases[] = {
        {"clean", {SYN, SYNACK, ACK}, 1, 2, 3},
        {"ack fourth after a second syn-ack", {SYN, SYNACK, SYNACK, ACK}, 1, 2, std::nullopt},
        {"retransmitted syn", {SYN, SYN, SYNACK, ACK}, 1, 3, std::nullopt},
        {"syn-ack first", {SYNACK, ACK}, std::nullopt, std::nullopt, std::nullopt},
        {"syn after a lone syn-ack", {SYNACK, SYN, ACK}, 2, std::nullopt, std::nullopt},
        {"fin and rst ignored", {SYN, FIN | ACK, RST}, 1, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tracker tr;
        for (std::uint8_t f : c.flags) {
            if (f == SYNACK) tr.add({"10.0.0.1", 80, "10.0.0.2", 5000, f});
            else tr.add({"10.0.0.2", 5000, "10.0.0.1", 80, f});
        }
        const auto hs = tr.at(0).handshake;
        ASSERT_EQ(hs.has_value(), c.syn.has_value());
        if (!hs) continue;
        EXPECT_EQ(hs->syn_ns, *c.syn);
        EXPECT_EQ(hs->synack_ns, c.synack);
        EXPECT_EQ(hs->ack_ns, c.ack);
    }
    Tracker udp;
    udp.add({"10.0.0.2", 5000, "10.0.0.1", 53, std::nullopt});
    EXPECT_FALSE(udp.at(0).handshake);
}

TEST(StreamTracker, PerStreamPayloadLimits) {
    Tracker count_limit;
    for (std::size_t i = 0; i < StreamTracker::max_segments + 1; ++i) count_limit.add({"a", 1, "b", 2, ACK, 1});
    const auto s = count_limit.at(0);
    EXPECT_EQ(s.segments.size(), StreamTracker::max_segments);
    EXPECT_EQ(s.bytes_a_to_b, StreamTracker::max_segments + 1);
    EXPECT_EQ(s.stored_bytes, StreamTracker::max_segments);

    // One payload may carry the stream past 2 MiB; then nothing more is stored.
    Tracker byte_limit;
    byte_limit.add({"a", 1, "b", 2, ACK, 0x1FFFFF});
    byte_limit.add({"a", 1, "b", 2, ACK, 10});
    byte_limit.add({"a", 1, "b", 2, ACK, 10});
    const auto big = byte_limit.at(0);
    EXPECT_EQ(big.segments.size(), 2u);
    EXPECT_EQ(big.stored_bytes, 0x1FFFFFu + 10);
    EXPECT_EQ(big.bytes_a_to_b, 0x1FFFFFu + 20);
}

TEST(StreamTracker, OnlyAFloodPastTheCapEndsEntriesEndedOnesFirst) {
    Tracker many;
    for (std::size_t i = 0; i < StreamTracker::max_streams; ++i)
        many.add({"10.0.0.1", static_cast<std::uint16_t>(i), "10.0.0.2", 53, std::nullopt});
    EXPECT_EQ(many.add({"10.0.0.1", 0, "10.0.0.2", 53, std::nullopt, 4}), 0u);  // the oldest is active again

    // A new conversation gets the next id and its counts; the quietest (stream 1) goes.
    const auto fresh = many.add({"10.0.0.9", 1, "10.0.0.2", 53, std::nullopt, 4});
    ASSERT_EQ(fresh, StreamTracker::max_streams);
    EXPECT_EQ(many.at(fresh).bytes_b_to_a, 4u);  // 10.0.0.2 is endpoint a
    EXPECT_EQ(many.t.size(), StreamTracker::max_streams);
    EXPECT_FALSE(many.t.find(1));
    EXPECT_TRUE(many.t.no_longer_held(1));
    EXPECT_FALSE(many.t.no_longer_held(0));
    EXPECT_FALSE(many.t.no_longer_held(fresh + 1));  // never given out
    EXPECT_FALSE(many.t.find(StreamKey(true, "10.0.0.1", 1, "10.0.0.2", 53)));

    // Its packets, should it come back, make a new conversation: ids are never reused.
    EXPECT_EQ(many.add({"10.0.0.1", 1, "10.0.0.2", 53, std::nullopt, 4}), fresh + 1);

    // A conversation that ended (FIN both ways) goes before any open one, however recent; one
    // closed on one side only is still open.
    const auto ended = many.add({"10.0.0.1", 40000, "10.0.0.3", 80, FIN | ACK});
    many.add({"10.0.0.3", 80, "10.0.0.1", 40000, FIN | ACK});
    const auto half = many.add({"10.0.0.1", 40001, "10.0.0.3", 80, FIN | ACK});
    many.add({"10.0.0.9", 2, "10.0.0.2", 53, std::nullopt, 4});
    EXPECT_TRUE(many.t.no_longer_held(ended));
    EXPECT_FALSE(many.t.no_longer_held(half));
    EXPECT_EQ(many.t.size(), StreamTracker::max_streams);

    // The stream the user reads stays through the flood.
    many.t.keep_payload_of(half);
    for (std::uint16_t p = 0; p < 100; ++p) many.add({"10.0.0.8", p, "10.0.0.2", 53, std::nullopt});
    EXPECT_TRUE(many.t.find(half));

    // A clear starts the ids again.
    many.t.clear();
    EXPECT_TRUE(many.t.empty());
    EXPECT_EQ(many.add({"10.0.0.1", 1, "10.0.0.2", 80, ACK, 1}), 0u);
    EXPECT_EQ(many.at(0).segments.size(), 1u);
    EXPECT_EQ(many.t.next_id(), 1u);
}

// One conversation stays one stream however it goes: silences, a half-close answered later, and
// an RST from outside the sequence space the receiver would take (spoofed or stale) never split
// it. Nothing is let go while the payload budget has room.
TEST(StreamTracker, AConversationStaysOneStreamWithItsPayload) {
    struct Step {
        bool from_client;
        std::uint8_t flags;
        std::uint32_t seq;
        std::size_t payload;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    constexpr std::uint32_t C = 1000, S = 50'000;
    const std::vector<Case> cases = {
        {"half-close, answered later",
         {{true, SYN, C, 0},
          {false, SYN | ACK, S, 0},
          {true, ACK, C + 1, 0},
          {true, ACK | PSH, C + 1, 20},
          {true, FIN | ACK, C + 21, 0},
          {false, ACK | PSH, S + 1, 300},
          {false, FIN | ACK, S + 301, 0}}},
        {"RST out of the window",
         {{true, ACK | PSH, C, 20},
          {false, ACK | PSH, S, 300},
          {false, RST, S + 0x40000000, 0},
          {true, ACK | PSH, C + 20, 20},
          {false, ACK | PSH, S + 300, 300}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tracker tr;
        std::set<std::uint32_t> ids;
        std::size_t bytes = 0;
        for (const Step& s : c.steps) {
            const Pkt p = s.from_client ? Pkt{"10.0.0.2", 5000, "10.0.0.1", 80, s.flags, s.payload}
                                        : Pkt{"10.0.0.1", 80, "10.0.0.2", 5000, s.flags, s.payload};
            const Bytes payload(s.payload, 'x');
            const std::uint64_t n = ++tr.number;
            const auto tracked = tr.t.track(p.src, p.sport, p.dst, p.dport, false, payload, n, "t", p.flags,
                                            static_cast<std::int64_t>(n) * 1'000'000'000'000,  // 1000 s apart
                                            TcpSegment{s.seq, static_cast<std::uint32_t>(s.payload), s.flags});
            ids.insert(tracked.id);
            EXPECT_FALSE(tracked.retransmission);
            bytes += s.payload;
        }
        EXPECT_EQ(ids.size(), 1u);
        const PacketStream stream = tr.at(*ids.begin());
        EXPECT_EQ(stream.packet_count, c.steps.size());
        EXPECT_EQ(stream.stored_bytes, bytes);
        EXPECT_EQ(stream.released_segments, 0u);
    }
}

// The table's payload budget gives way in this order: the payload of conversations that ended,
// quietest first, then of open ones, quietest first; never the one taking the new payload, nor
// the one the Stream View shows. Their counters stay.
TEST(StreamTracker, PayloadGivesWayQuietestEndedFirst) {
    Tracker tr;
    constexpr std::size_t big = 0x200000;  // one segment fills a stream's own limit
    const std::size_t fit = StreamTracker::max_total_stored_bytes / big;
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < fit; ++i)
        ids.push_back(tr.add({"10.0.0.1", static_cast<std::uint16_t>(1000 + i), "10.0.0.2", 80, ACK, big}));
    ASSERT_EQ(tr.t.stored_bytes(), StreamTracker::max_total_stored_bytes);
    // Stream 3 ends (FIN both ways); streams 0 and 1 speak again, so stream 2 is the quietest open one.
    tr.add({"10.0.0.1", 1003, "10.0.0.2", 80, FIN | ACK});
    tr.add({"10.0.0.2", 80, "10.0.0.1", 1003, FIN | ACK});
    tr.add({"10.0.0.1", 1000, "10.0.0.2", 80, ACK});
    tr.add({"10.0.0.1", 1001, "10.0.0.2", 80, ACK});
    tr.t.keep_payload_of(ids[2]);  // ...but the user is reading it

    const std::vector<std::uint32_t> expected_order = {ids[3], ids[4], ids[5]};
    for (std::size_t n = 0; n < expected_order.size(); ++n) {
        const auto fresh = tr.add({"10.0.0.9", static_cast<std::uint16_t>(n), "10.0.0.2", 80, ACK, big});
        EXPECT_EQ(tr.at(fresh).segments.size(), 1u) << "a new conversation keeps its payload";
        for (std::size_t k = 0; k <= n; ++k) {
            const PacketStream gone = tr.at(expected_order[k]);
            EXPECT_TRUE(gone.segments.empty()) << k;
            EXPECT_EQ(gone.stored_bytes, 0u);
            EXPECT_EQ(gone.released_bytes, big);
            EXPECT_EQ(gone.released_segments, 1u);
            EXPECT_EQ(gone.bytes_a_to_b + gone.bytes_b_to_a, big);
        }
        EXPECT_EQ(tr.at(expected_order.back()).segments.empty(), n + 1 == expected_order.size());
        EXPECT_EQ(tr.at(ids[2]).segments.size(), 1u);
        EXPECT_LE(tr.t.stored_bytes(), StreamTracker::max_total_stored_bytes);
    }
    // A stream whose payload went keeps what comes after.
    tr.add({"10.0.0.1", 1003, "10.0.0.2", 80, ACK, 7});
    EXPECT_EQ(tr.at(ids[3]).stored_bytes, 7u);
}

// The measured flood: 300,000 datagrams over 1,000 ports filled the segment budget with silent
// conversations, and one started right after kept no payload ("12 packets, 0 segments").
TEST(StreamTracker, AConversationAfterAFloodKeepsItsPayload) {
    Tracker tr;
    for (std::size_t i = 0; i < 300'000; ++i)
        tr.add({"10.0.0.1", static_cast<std::uint16_t>(20000 + i % 1000), "10.0.0.2", 9000, std::nullopt, 64});
    EXPECT_LE(tr.t.stored_segments(), StreamTracker::max_total_segments);
    EXPECT_LE(tr.t.stored_bytes(), StreamTracker::max_total_stored_bytes);
    std::uint32_t id = 0;
    for (int i = 0; i < 12; ++i) id = tr.add({"10.0.0.2", 40000, "10.0.0.1", 80, ACK, 100});
    EXPECT_EQ(tr.at(id).packet_count, 12u);
    EXPECT_EQ(tr.at(id).segments.size(), 12u);
    EXPECT_EQ(tr.t.size(), 1001u);
}

TEST(CanonicalAddress, SocketFromSsFindsItsCapturedStream) {
    PacketCounter counter;
    const auto dns = quiet_resolver();
    const V6 server{0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const V6 client{0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    const auto frame = ethernet(0x86DD, ipv6(6, tcp(40000, 443, ACK, text("hello")), client, server));
    const auto rec = dissect_frame(frame, frame.size(), counter, dns);
    ASSERT_TRUE(rec);
    StreamTracker t;
    t.track(rec->src, *rec->src_port, rec->dst, *rec->dst_port, false, text("hello"), rec->number, rec->time,
            rec->tcp_flags, rec->timestamp_ns);

    // ss: local [fd77::2]:40000, peer [fd77::1]:443
    const StreamKey from_socket(false, canonical_address("fd77::2"), 40000, canonical_address("fd77::1"), 443);
    const auto s = t.find(from_socket);
    ASSERT_TRUE(s);
    const bool local_is_a = from_socket.a_addr == canonical_address("fd77::2") && from_socket.a_port == 40000;
    EXPECT_EQ(local_is_a ? s->bytes_a_to_b : s->bytes_b_to_a, 5u);  // what the local end sent
}
