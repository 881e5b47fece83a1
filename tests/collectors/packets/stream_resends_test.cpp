// What the stream tracker marks as sent again: TCP segments over sequence space their direction
// sent before, and not those that fill a hole (reordered on the way, or lost before the capture),
// nor keep-alives, window probes or the SYN of a new connection on the same ports.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "collectors/packets/streams.hpp"
#include "frames.hpp"

using namespace lumacord::collectors::packets;
using namespace frames;

namespace {

constexpr std::uint8_t SYNACK = SYN | ACK;

// TCP conversations between a client at 10.0.0.2 and a server at 10.0.0.1:80, segment by segment
// as the capture thread hands them over; the packet number doubles as the timestamp.
struct Conversations {
    StreamTracker tracker;
    std::uint64_t number = 0;

    StreamTracker::Tracked send(bool from_client, std::uint8_t flags, std::uint32_t seq, std::uint32_t length,
                                std::uint32_t ack = 0, std::uint16_t client_port = 5000) {
        const Bytes payload(length, 'x');
        ++number;
        const char* client = "10.0.0.2";
        const char* server = "10.0.0.1";
        return tracker.track(from_client ? client : server, from_client ? client_port : 80,
                             from_client ? server : client, from_client ? 80 : client_port, false, payload, number,
                             "t", flags, static_cast<std::int64_t>(number), TcpSegment{seq, length, flags, ack});
    }
};

}  // namespace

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
        std::uint32_t ack = 0;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::optional<std::int64_t> handshake = std::nullopt;  // the SYN time, by step number from 1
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
        // The measured reuse: after the old connection's FIN and RST, a new one from the same
        // port with a lower initial sequence number had every segment marked.
        {"ports reused after the end, lower sequence numbers",
         {{"syn", true, SYN, C + 5000, 0, false},
          {"syn-ack", false, SYNACK, S, 0, false},
          {"data", true, ACK | PSH, C + 5001, 1000, false},
          {"fin", true, FIN | ACK, C + 6001, 0, false},
          {"server fin", false, FIN | ACK, S + 1, 0, false},
          {"rst", true, RST, C + 6002, 0, false},
          {"new syn", true, SYN, C, 0, false},
          {"new syn-ack", false, SYNACK, S - 100, 0, false},
          {"new ack", true, ACK, C + 1, 0, false},
          {"new data", true, ACK | PSH, C + 1, 500, false},
          {"new answer", false, ACK | PSH, S - 99, 500, false},
          {"new data resent", true, ACK | PSH, C + 1, 500, true}},
         7},
        {"ports reused after an RST at the sender's next sequence number",
         {{"data", true, ACK | PSH, C + 5000, 10, false},
          {"rst", true, RST | ACK, C + 5010, 0, false},
          {"new syn", true, SYN, C, 0, false},
          {"new data", true, ACK | PSH, C + 1, 10, false}},
         3},
        // An end the capture missed: the new SYN lies far from anything the old connection sent.
        {"new connection far below the old sequence",
         {{"data", true, ACK | PSH, C + 50'000'000, 10, false},
          {"new syn", true, SYN, C, 0, false},
          {"new data", true, ACK | PSH, C + 1, 10, false}},
         2},
        // A lone SYN on a live connection near its sequence numbers opens nothing new, and sends
        // none of the data seen there again: its one sequence number is a SYN's.
        {"SYN within the live sequence",
         {{"syn", true, SYN, C, 0, false},
          {"data", true, ACK | PSH, C + 1, 100, false},
          {"odd syn", true, SYN, C + 50, 0, false},
          {"odd syn again", true, SYN, C + 50, 0, true},
          {"more data", true, ACK | PSH, C + 101, 100, false},
          {"data resent", true, ACK | PSH, C + 1, 100, true}},
         1},
        // An RST from outside the window ends nothing: a SYN after it with the old sequence
        // numbers is a retransmission as before.
        {"spoofed RST",
         {{"syn", true, SYN, C, 0, false},
          {"data", true, ACK | PSH, C + 1, 100, false},
          {"spoofed rst", true, RST, C + 0x40000000, 0, false},
          {"data resent", true, ACK | PSH, C + 1, 100, true}},
         1},
        // Data that arrives after later data fills the hole it left: seen for the first time.
        {"reordered new data",
         {{"data 1", true, ACK | PSH, C, 100, false},
          {"data 3 first", true, ACK | PSH, C + 200, 100, false},
          {"data 2 after it", true, ACK | PSH, C + 100, 100, false},
          {"data 2 again", true, ACK | PSH, C + 100, 100, true},
          {"data 4", true, ACK | PSH, C + 300, 100, false}}},
        // Measured before: only the newest hole was kept, so filling an older one was marked.
        {"sent once each in the order 0, 2, 4, 1, 3",
         {{"0", true, ACK | PSH, C, 100, false},
          {"2", true, ACK | PSH, C + 200, 100, false},
          {"4", true, ACK | PSH, C + 400, 100, false},
          {"1", true, ACK | PSH, C + 100, 100, false},
          {"3", true, ACK | PSH, C + 300, 100, false}}},
        {"three holes filled late, then data sent again",
         {{"0", true, ACK | PSH, C, 100, false},
          {"2", true, ACK | PSH, C + 200, 100, false},
          {"4", true, ACK | PSH, C + 400, 100, false},
          {"6", true, ACK | PSH, C + 600, 100, false},
          {"5", true, ACK | PSH, C + 500, 100, false},
          {"1 to 3 in one, over 2", true, ACK | PSH, C + 100, 300, false},
          {"3 again", true, ACK | PSH, C + 300, 100, true},
          {"all again", true, ACK | PSH, C, 700, true}}},
        {"a hole filled in parts: its middle, its start, its rest with seen data",
         {{"data", true, ACK | PSH, C, 100, false},
          {"after a hole of 400", true, ACK | PSH, C + 500, 100, false},
          {"its middle", true, ACK | PSH, C + 250, 100, false},
          {"its middle again", true, ACK | PSH, C + 250, 100, true},
          {"its start, up to the middle", true, ACK | PSH, C + 100, 150, false},
          {"its rest and seen data after it", true, ACK | PSH, C + 300, 300, false},
          {"all of it again", true, ACK | PSH, C + 100, 400, true}}},
        {"a hole across the sequence wrap",
         {{"before the wrap", true, ACK | PSH, W, 100, false},
          {"after the hole", true, ACK | PSH, W + 300, 100, false},
          {"the hole", true, ACK | PSH, W + 100, 200, false},
          {"the hole again", true, ACK | PSH, W + 100, 200, true}}},
        // One forged packet changes nothing of how the connection's own segments read. Measured
        // before: after a SYN or a segment forged far ahead, every later segment was marked.
        {"forged SYN far from the live sequence",
         {{"syn", true, SYN, C, 0, false},
          {"syn-ack", false, SYNACK, S, 0, false, C + 1},
          {"ack", true, ACK, C + 1, 0, false},
          {"data", true, ACK | PSH, C + 1, 100, false},
          {"forged syn", true, SYN, C + 0x7000'0000, 0, false},
          {"more data", true, ACK | PSH, C + 101, 100, false},
          {"answer", false, ACK | PSH, S + 1, 100, false},
          {"data resent", true, ACK | PSH, C + 101, 100, true}},
         1},
        {"forged data far ahead",
         {{"data", true, ACK | PSH, C, 100, false},
          {"forged", true, ACK | PSH, C + 0x4000'0000, 100, false},
          {"more data", true, ACK | PSH, C + 100, 100, false},
          {"data resent", true, ACK | PSH, C + 100, 100, true}}},
        // FINs far off end nothing, so a SYN after them is no new connection.
        {"forged FINs",
         {{"syn", true, SYN, C, 0, false},
          {"data", true, ACK | PSH, C + 1, 100, false},
          {"answer", false, ACK | PSH, S, 100, false},
          {"forged fin", true, FIN | ACK, C + 0x4000'0000, 0, false},
          {"forged server fin", false, FIN | ACK, S + 0x4000'0000, 0, false},
          {"forged syn", true, SYN, C - 0x4000'0000, 0, false},
          {"data resent", true, ACK | PSH, C + 1, 100, true}},
         1},
        // Data the capture missed: what lies far ahead counts once its side goes on from it.
        {"a gap in the capture",
         {{"data", true, ACK | PSH, C, 100, false},
          {"after the gap", true, ACK | PSH, C + 0x20'0000, 100, false},
          {"goes on", true, ACK | PSH, C + 0x20'0064, 100, false},
          {"resent after the gap", true, ACK | PSH, C + 0x20'0000, 100, true}}},
        // An end the capture missed, the new connection answered by its SYN-ACK: both sides
        // start afresh there, the server's far below its old sequence.
        {"new connection answered by its SYN-ACK",
         {{"data", true, ACK | PSH, C + 50'000'000, 10, false},
          {"answer", false, ACK | PSH, S + 50'000'000, 10, false},
          {"new syn", true, SYN, C, 0, false},
          {"new syn again", true, SYN, C, 0, true},
          {"new syn-ack", false, SYNACK, S, 0, false, C + 1},
          {"new ack", true, ACK, C + 1, 0, false},
          {"new answer", false, ACK | PSH, S + 1, 10, false}},
         3},
        // A stack with a slow initial sequence clock reconnecting after a silent drop: the new SYN
        // lies within what the old connection sent, and so does the new SYN-ACK. Measured before:
        // the SYN, the request and the data over the old sequence were marked, and the old
        // handshake was kept.
        {"reconnect near the old sequence, within its data, answered",
         {{"syn", true, SYN, C, 0, false},
          {"syn-ack", false, SYNACK, S, 0, false, C + 1},
          {"ack", true, ACK, C + 1, 0, false},
          {"request", true, ACK | PSH, C + 1, 20'000, false},
          {"answer", false, ACK | PSH, S + 1, 20'000, false},
          {"new syn", true, SYN, C + 5000, 0, false},
          {"new syn-ack", false, SYNACK, S + 3000, 0, false, C + 5001},
          {"new ack", true, ACK, C + 5001, 0, false},
          {"new request", true, ACK | PSH, C + 5001, 100, false},
          {"new answer", false, ACK | PSH, S + 3001, 1000, false},
          {"new request resent", true, ACK | PSH, C + 5001, 100, true}},
         6},
        {"reconnect 5,000 past the old data, answered from within the other side's",
         {{"request", true, ACK | PSH, C, 100, false},
          {"answer", false, ACK | PSH, S, 100, false},
          {"new syn", true, SYN, C + 5100, 0, false},
          {"new syn-ack", false, SYNACK, S + 50, 0, false, C + 5101},
          {"new ack", true, ACK, C + 5101, 0, false},
          {"new answer", false, ACK | PSH, S + 51, 100, false},
          {"new answer resent", false, ACK | PSH, S + 51, 100, true}},
         3},
    };
    for (const Case& c : cases) {
        Conversations t;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(std::string(c.name) + ": " + s.what);
            const auto tracked = t.send(s.from_client, s.flags, s.seq, s.length, s.ack);
            EXPECT_EQ(tracked.id, 0u);
            EXPECT_EQ(tracked.retransmission, s.resent);
        }
        if (c.handshake) {
            const auto stream = t.tracker.find(0);
            ASSERT_TRUE(stream && stream->handshake);
            EXPECT_EQ(stream->handshake->syn_ns, *c.handshake);
        }
    }
}

// A direction whose start the capture did not see (it began mid-connection, after a clear, or
// after a stretch it missed) has seen only what it saw: what was sent below or between is seen
// for the first time when it comes, and only what comes again over bytes seen is marked.
// Measured before: 50, 52, 51, 49, 48 marked 49 and 48; past a gap, 800 and 799 were marked.
TEST(StreamTracker, ADirectionJoinedLateHasSeenOnlyWhatTheCaptureSaw) {
    constexpr std::uint32_t C = 1000;  // the client's initial sequence number
    constexpr std::uint32_t MSS = 1400;
    struct Step {
        std::int64_t segment;  // its data starts at C + 1 + segment * MSS
        std::uint32_t segments = 1;
        bool resent = false;
    };
    struct Case {
        const char* name;
        bool handshake;             // the client's SYN and ten segments, 0 to 9, seen first
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"no handshake: 50, 52, 51, 49, 48 sent once each", false, {{50}, {52}, {51}, {49}, {48}}},
        // 1.1 MB on while the capture was stopped: beyond the reach of what the side sent.
        {"resumed past a 1.1 MB gap: 801, 802, 803, 800, 799, then 801 again",
         true,
         {{801}, {802}, {803}, {800}, {799}, {801, 1, true}}},
        {"no handshake: a true resend", false, {{50}, {51}, {52}, {51, 1, true}}},
        {"no handshake: below the first, then that again", false, {{50}, {49}, {49, 1, true}, {50, 1, true}}},
        {"no handshake: over the first and below it in one, then the first again",
         false,
         {{50}, {51}, {49, 2}, {50, 1, true}, {49, 3, true}}},
        {"no handshake: a gap below the first", false, {{50}, {46}, {48}, {47}, {49}, {48, 1, true}, {46, 4, true}}},
        {"no handshake: forged far behind moves nothing", false, {{50}, {-800}, {49}, {-800}, {49, 1, true}}},
    };
    for (const Case& c : cases) {
        Conversations t;
        if (c.handshake) {
            t.send(true, SYN, C, 0);
            for (std::uint32_t k = 0; k < 10; ++k) t.send(true, ACK | PSH, C + 1 + k * MSS, MSS);
        }
        int marks = 0, expected = 0;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(fmt::format("{}: segment {}", c.name, s.segment));
            const auto seq = static_cast<std::uint32_t>(C + 1 + s.segment * MSS);
            const bool resent = t.send(true, ACK | PSH, seq, s.segments * MSS).retransmission;
            EXPECT_EQ(resent, s.resent);
            marks += resent;
            expected += s.resent;
        }
        EXPECT_EQ(marks, expected) << c.name;
    }
}

// What the holes cost is bounded: a direction keeps its newest holes, and the table room for so
// many holes, letting go of the directions' holes touched longest ago. A hole let go reads as
// seen, so filling it is marked; the holes kept still read as holes.
TEST(StreamTracker, HolesKeptAreBoundedOldestFirst) {
    Conversations t;
    const auto send = [&t](std::uint16_t port, std::uint32_t seq, std::uint32_t length) {
        return t.send(true, ACK, seq, length, 0, port).retransmission;
    };
    constexpr std::uint32_t C = 1000;
    // 100 bytes, then a hole of 100 before each next segment.
    const auto open_holes = [&send](std::uint16_t port, std::uint32_t holes) {
        send(port, C, 100);
        for (std::uint32_t k = 1; k <= holes; ++k) send(port, C + 200 * k, 100);
    };
    constexpr std::uint32_t per_direction = SequenceHoles::max_per_direction;
    open_holes(1, per_direction + 1);
    EXPECT_TRUE(send(1, C + 100, 100)) << "the oldest hole went";
    // Split with no room for one more hole: the oldest part goes, the low part of this hole.
    EXPECT_FALSE(send(1, C + 330, 40));
    EXPECT_TRUE(send(1, C + 300, 30));
    EXPECT_FALSE(send(1, C + 370, 30));
    EXPECT_FALSE(send(1, C + 200 * (per_direction + 1) - 100, 100));

    // Directions as full of holes as the table has room for, besides conversation 1's.
    constexpr auto full = static_cast<std::uint16_t>(SequenceHoles::max_holes / per_direction);
    for (std::uint16_t port = 2; port < 2 + full; ++port) open_holes(port, per_direction);
    EXPECT_TRUE(send(1, C + 500, 100)) << "conversation 1 was touched longest ago";
    EXPECT_FALSE(send(2, C + 100, 100));
    EXPECT_FALSE(send(1 + full, C + 100, 100));
}

// Segments of random places and lengths, against the plain reading of the rule: a segment is
// marked when it starts below the highest sequence seen and all of it below there was seen
// before. Across the sequence wrap; never more holes open than a direction keeps.
TEST(StreamTracker, MarksAsTheSequenceSeenSaysInAnyOrder) {
    constexpr std::uint32_t first = 0xFFFF'F000;  // the space wraps 4,096 bytes in
    constexpr std::uint32_t space = 10'000;
    // The capture joins in the middle: what lies below its first segment it has not seen.
    constexpr std::uint32_t joined_at = 5'000;
    std::mt19937 random(7);
    Conversations t;
    std::vector<bool> seen(space + 100, false);
    std::uint32_t end = 0;  // past the highest offset seen
    for (int i = 0; i < 5000; ++i) {
        const std::uint32_t offset = i == 0 ? joined_at : random() % space;
        const std::uint32_t length = 2 + random() % 60;
        SCOPED_TRACE(fmt::format("segment {}: {} bytes at {}", i, length, offset));
        const bool below_end = offset < end;
        bool all_seen = true;
        for (std::uint32_t k = offset; k < std::min(offset + length, end); ++k) all_seen = all_seen && seen[k];
        ASSERT_EQ(t.send(true, ACK, first + offset, length).retransmission, i > 0 && below_end && all_seen);
        for (std::uint32_t k = offset; k < offset + length; ++k) seen[k] = true;
        end = std::max(end, offset + length);
    }
}
