#include "collectors/packets/streams.hpp"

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
    std::optional<std::uint32_t> add(const Pkt& p) {
        ++number;
        const Bytes payload(p.payload, 'x');
        return t.track(p.src, p.sport, p.dst, p.dport, !p.flags, payload, number, "12:00:00.000", p.flags,
                       static_cast<std::int64_t>(number));
    }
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
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.src) + " -> " + c.dst);
        const StreamKey k(false, c.src, c.sport, c.dst, c.dport);
        EXPECT_EQ(k.a_addr, c.a_addr);
        EXPECT_EQ(k.a_port, c.a_port);
        EXPECT_EQ(k, StreamKey(false, c.dst, c.dport, c.src, c.sport));
        EXPECT_EQ(StreamKeyHash{}(k), StreamKeyHash{}(StreamKey(false, c.dst, c.dport, c.src, c.sport)));
    }
    EXPECT_NE(StreamKey(true, "10.0.0.1", 1, "10.0.0.2", 2), StreamKey(false, "10.0.0.1", 1, "10.0.0.2", 2));
}

TEST(StreamTracker, GroupsBothDirectionsAndCountsEach) {
    Tracker tr;
    EXPECT_EQ(tr.add({"10.0.0.2", 5000, "10.0.0.1", 80, ACK, 100}), 0u);
    EXPECT_EQ(tr.add({"10.0.0.1", 80, "10.0.0.2", 5000, ACK, 300}), 0u);
    EXPECT_EQ(tr.add({"10.0.0.2", 5000, "10.0.0.1", 80, ACK, 0}), 0u);
    EXPECT_EQ(tr.add({"10.0.0.2", 5000, "10.0.0.1", 80, std::nullopt, 10}), 1u);  // UDP: its own stream
    ASSERT_EQ(tr.t.streams().size(), 2u);

    const PacketStream& s = tr.t.streams().at(0);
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
    EXPECT_EQ(&tr.t.streams().at(0), tr.t.find(StreamKey(false, "10.0.0.1", 80, "10.0.0.2", 5000)));

    // Both ends the same socket: everything counts as coming from endpoint a.
    const auto self = tr.add({"10.0.0.3", 53, "10.0.0.3", 53, std::nullopt, 5});
    tr.add({"10.0.0.3", 53, "10.0.0.3", 53, std::nullopt, 7});
    EXPECT_EQ(tr.t.streams().at(*self).bytes_a_to_b, 12u);
    EXPECT_EQ(tr.t.streams().at(*self).bytes_b_to_a, 0u);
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
        const auto& hs = tr.t.streams().at(0).handshake;
        ASSERT_EQ(hs.has_value(), c.syn.has_value());
        if (!hs) continue;
        EXPECT_EQ(hs->syn_ns, *c.syn);
        EXPECT_EQ(hs->synack_ns, c.synack);
        EXPECT_EQ(hs->ack_ns, c.ack);
    }
    Tracker udp;
    udp.add({"10.0.0.2", 5000, "10.0.0.1", 53, std::nullopt});
    EXPECT_FALSE(udp.t.streams().at(0).handshake);
}

TEST(StreamTracker, PerStreamPayloadLimits) {
    Tracker count_limit;
    for (std::size_t i = 0; i < StreamTracker::max_segments + 1; ++i) count_limit.add({"a", 1, "b", 2, ACK, 1});
    const auto& s = count_limit.t.streams().at(0);
    EXPECT_EQ(s.segments.size(), StreamTracker::max_segments);
    EXPECT_EQ(s.bytes_a_to_b, StreamTracker::max_segments + 1);
    EXPECT_EQ(s.stored_bytes, StreamTracker::max_segments);

    // One payload may carry the stream past 2 MiB; then nothing more is stored.
    Tracker byte_limit;
    byte_limit.add({"a", 1, "b", 2, ACK, 0x1FFFFF});
    byte_limit.add({"a", 1, "b", 2, ACK, 10});
    byte_limit.add({"a", 1, "b", 2, ACK, 10});
    const auto& big = byte_limit.t.streams().at(0);
    EXPECT_EQ(big.segments.size(), 2u);
    EXPECT_EQ(big.stored_bytes, 0x1FFFFFu + 10);
    EXPECT_EQ(big.bytes_a_to_b, 0x1FFFFFu + 20);
}

TEST(StreamTracker, AFullTableLetsAClosedOrTheIdlestConversationGo) {
    Tracker many;
    for (std::size_t i = 0; i < StreamTracker::max_streams; ++i)
        ASSERT_TRUE(many.add({"10.0.0.1", static_cast<std::uint16_t>(i), "10.0.0.2", 53, std::nullopt}));
    EXPECT_EQ(many.add({"10.0.0.1", 0, "10.0.0.2", 53, std::nullopt, 4}), 0u);  // the oldest is active again

    // A new conversation gets the next id and its counts; the idlest (stream 1) goes.
    const auto fresh = many.add({"10.0.0.9", 1, "10.0.0.2", 53, std::nullopt, 4});
    ASSERT_EQ(fresh, StreamTracker::max_streams);
    EXPECT_EQ(many.t.streams().at(*fresh).bytes_b_to_a, 4u);  // 10.0.0.2 is endpoint a
    EXPECT_EQ(many.t.streams().size(), StreamTracker::max_streams);
    EXPECT_EQ(many.t.find(1), nullptr);
    EXPECT_TRUE(many.t.no_longer_held(1));
    EXPECT_FALSE(many.t.no_longer_held(0));
    EXPECT_FALSE(many.t.no_longer_held(*fresh + 1));  // never given out
    EXPECT_EQ(many.t.find(StreamKey(true, "10.0.0.1", 1, "10.0.0.2", 53)), nullptr);

    // Its packets, should it come back, make a new conversation: ids are never reused.
    EXPECT_EQ(many.add({"10.0.0.1", 1, "10.0.0.2", 53, std::nullopt, 4}), *fresh + 1);

    // A closed TCP conversation goes before any open one, however recent.
    many.add({"10.0.0.1", 40000, "10.0.0.3", 80, SYN});
    const auto closed = many.add({"10.0.0.1", 40000, "10.0.0.3", 80, FIN | ACK});
    const auto next = many.add({"10.0.0.9", 2, "10.0.0.2", 53, std::nullopt, 4});
    EXPECT_TRUE(many.t.no_longer_held(*closed));
    EXPECT_NE(many.t.find(*next), nullptr);
    EXPECT_EQ(many.t.streams().size(), StreamTracker::max_streams);

    // The payload budget: once the table holds it, no stream stores more, though all keep counting.
    Tracker bulk;
    const std::size_t per_stream = 0x200000;
    const std::size_t full = StreamTracker::max_total_stored_bytes / per_stream;
    for (std::size_t i = 0; i < full; ++i)
        bulk.add({"10.0.0.1", static_cast<std::uint16_t>(i), "10.0.0.2", 80, ACK, per_stream});
    const auto last = bulk.add({"10.0.0.1", 60000, "10.0.0.2", 80, ACK, 10});
    EXPECT_TRUE(bulk.t.streams().at(*last).segments.empty());
    EXPECT_EQ(bulk.t.streams().at(*last).bytes_a_to_b, 10u);

    Tracker small;
    const std::size_t streams_for_segments = StreamTracker::max_total_segments / StreamTracker::max_segments;
    for (std::size_t s = 0; s < streams_for_segments; ++s)
        for (std::size_t i = 0; i < StreamTracker::max_segments; ++i)
            small.add({"10.0.0.1", static_cast<std::uint16_t>(s), "10.0.0.2", 80, ACK, 1});
    const auto extra = small.add({"10.0.0.1", 60000, "10.0.0.2", 80, ACK, 1});
    EXPECT_TRUE(small.t.streams().at(*extra).segments.empty());

    // A clear gives the room back and starts the ids again.
    small.t.clear();
    EXPECT_TRUE(small.t.streams().empty());
    EXPECT_EQ(small.add({"10.0.0.1", 1, "10.0.0.2", 80, ACK, 1}), 0u);
    EXPECT_EQ(small.t.streams().at(0).segments.size(), 1u);
    EXPECT_EQ(small.t.next_id(), 1u);
}

// A tracker on the packets' clock, moved by hand in seconds.
struct TimedTracker {
    StreamTracker t;
    std::uint64_t number = 0;
    std::int64_t now_ns = 1'797'450'031'000'000'000;
    std::optional<std::uint32_t> add(const Pkt& p) {
        const Bytes payload(p.payload, 'x');
        return t.track(p.src, p.sport, p.dst, p.dport, !p.flags, payload, ++number, "12:00:00.000", p.flags, now_ns);
    }
    std::uint64_t wait(double seconds) {
        now_ns += static_cast<std::int64_t>(seconds * 1e9);
        return t.expire(now_ns);
    }
};

TEST(StreamTracker, ConversationsThatAreOverLetGoOfPlaceAndPayload) {
    struct Case {
        const char* what;
        Pkt last;
        double kept_for;  // seconds of silence still held; one more second lets it go
    } cases[] = {
        {"closed by FIN", {"10.0.0.1", 40000, "10.0.0.2", 80, FIN | ACK, 0}, 4},
        {"closed by RST", {"10.0.0.1", 40000, "10.0.0.2", 80, RST, 0}, 4},
        {"silent UDP", {"10.0.0.1", 40000, "10.0.0.2", 53, std::nullopt, 10}, 29},
        {"silent open TCP", {"10.0.0.1", 40000, "10.0.0.2", 80, ACK, 10}, 119},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TimedTracker tt;
        Pkt data = c.last;
        data.flags = c.last.flags ? std::optional<std::uint8_t>(ACK) : std::nullopt;
        data.payload = 1000;
        const auto id = tt.add(data);
        // A busy neighbour that must stay.
        const auto busy = tt.add({"10.0.0.3", 1, "10.0.0.2", 53, std::nullopt, 10});
        tt.add(c.last);
        for (double left = c.kept_for; left > 0; left -= 20) {
            EXPECT_EQ(tt.wait(std::min(left, 20.0)), 0u);
            tt.add({"10.0.0.3", 1, "10.0.0.2", 53, std::nullopt, 10});
        }
        ASSERT_NE(tt.t.find(*id), nullptr);
        EXPECT_EQ(tt.wait(1), 1000u + c.last.payload);
        EXPECT_TRUE(tt.t.no_longer_held(*id));
        EXPECT_EQ(tt.t.find(StreamKey(!c.last.flags, c.last.src, c.last.sport, c.last.dst, c.last.dport)), nullptr);
        EXPECT_NE(tt.t.find(*busy), nullptr);
        EXPECT_EQ(tt.t.stored_bytes(), tt.t.find(*busy)->stored_bytes);
        // Its packets, should they come back, open a new conversation with a new id.
        EXPECT_GT(tt.add(data), *busy);
    }

    // A half-closed conversation that goes on sending is not over.
    TimedTracker half;
    const auto id = half.add({"10.0.0.1", 40000, "10.0.0.2", 80, FIN | ACK, 0});
    for (int i = 0; i < 10; ++i) {
        half.wait(3);
        half.add({"10.0.0.2", 80, "10.0.0.1", 40000, ACK, 100});
    }
    EXPECT_NE(half.t.find(*id), nullptr);
}

// The measured fault: conversations that had ended kept the table's payload budget, so after a few
// minutes of short conversations every new one stored nothing. Here 25 conversations, one after the
// other, each fill their own segment limit (together more than the table's budget) and end.
TEST(StreamTracker, EveryNewConversationGetsItsPayloadAfterManyHaveEnded) {
    TimedTracker tt;
    const std::size_t conversations = StreamTracker::max_total_segments / StreamTracker::max_segments + 5;
    for (std::size_t c = 0; c < conversations; ++c) {
        const auto port = static_cast<std::uint16_t>(10000 + c);
        for (std::size_t i = 0; i < StreamTracker::max_segments; ++i) {
            tt.add({"10.0.0.1", port, "10.0.0.2", 9000, std::nullopt, 1});
            if (i % 1000 == 999) tt.wait(1);  // 10 s per conversation, an expiry each second
        }
    }
    const auto fresh = tt.add({"10.0.0.1", 50000, "10.0.0.2", 80, ACK, 3});
    EXPECT_EQ(tt.t.find(*fresh)->segments.size(), 1u);
    EXPECT_LE(tt.t.streams().size(), 5u);  // the ones still within their 30 s of silence
    // When the load ends, the table empties.
    tt.wait(StreamTracker::idle_ns / 1e9);
    EXPECT_TRUE(tt.t.streams().empty());
    EXPECT_EQ(tt.t.stored_bytes(), 0u);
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
    const PacketStream* s = t.find(from_socket);
    ASSERT_NE(s, nullptr);
    const bool local_is_a = from_socket.a_addr == canonical_address("fd77::2") && from_socket.a_port == 40000;
    EXPECT_EQ(local_is_a ? s->bytes_a_to_b : s->bytes_b_to_a, 5u);  // what the local end sent
}

// Marked as tshark's tcp.analysis.retransmission marks ordinary cases: sequence space sent before
// in the same direction; a keep-alive and a window probe are not retransmissions.
TEST(StreamTracker, MarksSegmentsThatResendSequenceSpace) {
    struct Step {
        const char* what;
        bool from_client;
        std::uint8_t flags;
        std::uint32_t seq;
        std::uint32_t length;
        bool resent;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    constexpr std::uint32_t C = 1000;        // the client's initial sequence number
    constexpr std::uint32_t S = 4'000'000;   // the server's
    constexpr std::uint32_t W = 0xFFFFFF00;  // 256 before the wrap
    const std::vector<Case> cases = {
        {"new data, then resent data",
         {{"syn", true, SYN, C, 0, false},
          {"syn-ack", false, SYNACK, S, 0, false},
          {"ack", true, ACK, C + 1, 0, false},
          {"data 1", true, ACK | PSH, C + 1, 100, false},
          {"data 2", true, ACK | PSH, C + 101, 100, false},
          {"data 1 again", true, ACK | PSH, C + 1, 100, true},
          {"data 2 again, overlapping new data", true, ACK | PSH, C + 101, 200, true},
          {"pure ack again", true, ACK, C + 301, 0, false},
          {"the server's own data is new", false, ACK | PSH, S + 1, 100, false}}},
        {"SYN and SYN-ACK resent",
         {{"syn", true, SYN, C, 0, false},
          {"syn again", true, SYN, C, 0, true},
          {"syn-ack", false, SYNACK, S, 0, false},
          {"syn-ack again", false, SYNACK, S, 0, true}}},
        {"FIN resent",
         {{"data", true, ACK | PSH, C, 10, false},
          {"fin", true, FIN | ACK, C + 10, 0, false},
          {"fin again", true, FIN | ACK, C + 10, 0, true},
          {"ack after the fin", true, ACK, C + 11, 0, false}}},
        {"keep-alives",
         {{"data", true, ACK | PSH, C, 10, false},
          {"zero bytes at seq - 1", true, ACK, C + 9, 0, false},
          {"one byte at seq - 1", true, ACK, C + 9, 1, false},
          {"two bytes at seq - 2 are data", true, ACK, C + 8, 2, true}}},
        {"window probe: one byte at the next sequence number",
         {{"data", true, ACK | PSH, C, 10, false},
          {"probe", true, ACK, C + 10, 1, false},
          {"probe again", true, ACK, C + 10, 1, false}}},
        {"sequence wrap",
         {{"before the wrap", true, ACK | PSH, W, 200, false},
          {"across the wrap", true, ACK | PSH, W + 200, 200, false},
          {"after the wrap", true, ACK | PSH, W + 400, 200, false},
          {"across the wrap again", true, ACK | PSH, W + 200, 200, true},
          {"before the wrap again", true, ACK | PSH, W, 100, true}}},
    };
    for (const Case& c : cases) {
        Tracker t;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(std::string(c.name) + ": " + s.what);
            const Pkt p = s.from_client ? Pkt{"10.0.0.2", 5000, "10.0.0.1", 80, s.flags, s.length}
                                        : Pkt{"10.0.0.1", 80, "10.0.0.2", 5000, s.flags, s.length};
            const auto id = t.add(p);
            ASSERT_TRUE(id);
            EXPECT_EQ(t.t.note_tcp_segment(*id, p.src, p.sport, TcpSegment{s.seq, s.length, s.flags}), s.resent);
        }
    }
    Tracker t;
    EXPECT_FALSE(t.t.note_tcp_segment(7, "10.0.0.2", 5000, TcpSegment{C, 10, ACK}));  // no such stream
}
