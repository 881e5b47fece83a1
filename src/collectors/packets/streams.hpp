// TCP and UDP conversations ("streams"): packets grouped independent of direction, numbered, with
// per-direction byte counts, the TCP handshake times and the kept payload for the stream view.
// The connection refresh builds the same keys from the sockets ss lists to find their byte counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lumacord::collectors::packets {

// The direction-independent identity of a conversation. Endpoint a is the smaller endpoint: the
// address texts compared byte by byte (a prefix is smaller), equal texts by port, and equal
// endpoints keep the source first. Texts are compared as written: callers holding an address
// from elsewhere pass it through canonical_address first.
struct StreamKey {
    std::string a_addr;
    std::uint16_t a_port = 0;
    std::string b_addr;
    std::uint16_t b_port = 0;
    bool is_udp = false;

    StreamKey(bool is_udp, std::string_view src_addr, std::uint16_t src_port, std::string_view dst_addr,
              std::uint16_t dst_port);

    bool operator==(const StreamKey&) const = default;
};

struct StreamKeyHash {
    std::size_t operator()(const StreamKey& key) const noexcept;
};

// Times are the records' timestamp_ns values.
struct TcpHandshake {
    std::int64_t syn_ns = 0;
    std::optional<std::int64_t> synack_ns;
    std::optional<std::int64_t> ack_ns;

    bool operator==(const TcpHandshake&) const = default;
};

struct StreamSegment {
    std::string time;                   // the record's display time
    std::vector<std::uint8_t> payload;  // the transport payload
    std::uint64_t number = 0;           // the record's number
    bool from_b = false;                // sent by endpoint b (shown B→A)
};

struct PacketStream {
    std::optional<TcpHandshake> handshake;  // once a bare SYN was seen; never for UDP
    StreamKey key;
    std::vector<StreamSegment> segments;    // kept payloads in capture order, within the limits
    std::optional<std::pair<std::string, std::uint16_t>> initiator;  // source of the first packet
    std::uint64_t bytes_a_to_b = 0;
    std::uint64_t bytes_b_to_a = 0;
    std::uint64_t stored_bytes = 0;         // payload bytes held in `segments`
    std::uint32_t id = 0;                   // given in order of the first packet, never reused
    std::uint32_t packet_count = 0;
    std::uint64_t activity = 0;             // the tracker's packet count at this stream's last packet
    std::int64_t last_ns = 0;               // timestamp_ns of its last packet
    bool closed = false;                    // a FIN or RST was seen
    // Per direction (a→b, b→a) the sequence number after the highest one sent so far (TCP only).
    std::optional<std::uint32_t> seq_end_a_to_b = std::nullopt;
    std::optional<std::uint32_t> seq_end_b_to_a = std::nullopt;
};

// A TCP segment as the retransmission test sees it: its sequence number, the payload length its
// IP header states (Ethernet padding excluded) and its flags.
struct TcpSegment {
    std::uint32_t seq = 0;
    std::uint32_t payload_length = 0;
    std::uint8_t flags = 0;
};

// Whether `segment` resends sequence space already sent in its direction, whose end so far is
// `seq_end` (absent before the first segment); moves `seq_end` past the segment. Only segments
// that occupy sequence space (payload, SYN, FIN) can be resent; a keep-alive (at most one byte at
// the end minus one) is not a retransmission.
bool resends_seen_sequence(std::optional<std::uint32_t>& seq_end, const TcpSegment& segment);

class StreamTracker {
public:
    // Per stream: at most this many segments, and a segment is stored only while the stream holds
    // at most max_stored_before_segment bytes, so one stream keeps about 2 MiB.
    static constexpr std::size_t max_segments = 10'000;
    static constexpr std::uint64_t max_stored_before_segment = 0x1FFFFF;
    // The whole table: a flood of new conversations (spoofed sources, a port scan) must not grow it
    // without end. Past max_streams a new conversation takes the place of a closed one (FIN or
    // RST), else of the one idle the longest, so every live conversation keeps its counts however
    // many came before; past the total budgets no stream stores further payload.
    static constexpr std::size_t max_streams = 65'536;
    static constexpr std::uint64_t max_total_stored_bytes = 64ull * 1024 * 1024;
    static constexpr std::size_t max_total_segments = 200'000;
    // Conversations that are over let go of their place and payload, so the budgets serve the live
    // ones: a closed one (FIN or RST) after a grace for its last retransmissions, a UDP one once it
    // has been silent this long (UDP has no end of its own), any other after a long silence.
    static constexpr std::int64_t closed_grace_ns = 5'000'000'000;
    static constexpr std::int64_t udp_idle_ns = 30'000'000'000;
    static constexpr std::int64_t idle_ns = 120'000'000'000;

    using StreamMap = std::map<std::uint32_t, PacketStream>;

    // Adds one TCP or UDP packet (flags present for TCP, absent for UDP; `payload` is the transport
    // payload) and gives its stream id.
    std::optional<std::uint32_t> track(std::string_view src_addr, std::uint16_t src_port, std::string_view dst_addr,
                                       std::uint16_t dst_port, bool is_udp, std::span<const std::uint8_t> payload,
                                       std::uint64_t number, std::string_view time,
                                       std::optional<std::uint8_t> tcp_flags, std::int64_t timestamp_ns);

    // Notes a TCP segment of stream `id` sent by (src_addr, src_port), after `track` gave that id;
    // true when it is a retransmission. False for a stream no longer held.
    bool note_tcp_segment(std::uint32_t id, std::string_view src_addr, std::uint16_t src_port,
                          const TcpSegment& segment);

    // The streams held, by id.
    const StreamMap& streams() const { return streams_; }
    std::uint32_t next_id() const { return next_id_; }
    // The stream of a key or of an id, or none.
    const PacketStream* find(const StreamKey& key) const;
    const PacketStream* find(std::uint32_t id) const;
    // An id given out since the last clear whose stream the table has let go (over, or pushed out).
    bool no_longer_held(std::uint32_t id) const { return id < next_id_ && !streams_.contains(id); }

    // Lets go of the conversations that are over at `now_ns` (the packets' clock, epoch
    // nanoseconds); their ids then count as no longer held. Gives the payload bytes released.
    std::uint64_t expire(std::int64_t now_ns);
    // Payload bytes held by all streams.
    std::uint64_t stored_bytes() const { return total_stored_bytes_; }

    // Empties the table; the next new stream gets id 0.
    void clear();

private:
    using ByActivity = std::set<std::pair<std::uint64_t, std::uint32_t>>;  // (activity, id), stalest first
    void let_one_go();
    // Removes the stream from the table and the index; gives its payload bytes.
    std::uint64_t forget(std::uint32_t id);

    StreamMap streams_;
    std::unordered_map<StreamKey, std::uint32_t, StreamKeyHash> index_;
    ByActivity open_;
    ByActivity closed_;
    std::uint64_t packets_seen_ = 0;
    std::uint32_t next_id_ = 0;
    std::uint64_t total_stored_bytes_ = 0;
    std::size_t total_segments_ = 0;
};

}  // namespace lumacord::collectors::packets
