// TCP and UDP conversations ("streams"): packets grouped independent of direction, numbered, with
// per-direction byte counts, the TCP handshake times and the kept payload for the stream view.
// The connection refresh builds the same keys from the sockets ss lists to find their byte counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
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
    std::optional<TcpHandshake> handshake;  // of the latest connection on the key; never for UDP
    StreamKey key;
    std::vector<StreamSegment> segments;    // kept payloads in capture order, within the limits
    std::optional<std::pair<std::string, std::uint16_t>> initiator;  // source of the first packet
    std::uint64_t bytes_a_to_b = 0;
    std::uint64_t bytes_b_to_a = 0;
    std::uint64_t stored_bytes = 0;         // payload bytes held in `segments`
    std::uint32_t id = 0;                   // given in order of the first packet, never reused
    std::uint32_t packet_count = 0;
    // Payload this stream held and let go to make room for other conversations' payload; its
    // packets, counters and handshake stay.
    std::uint64_t released_bytes = 0;
    std::uint64_t released_segments = 0;
};

// A TCP segment as the sequence tracking sees it: its sequence number, the payload length its IP
// header states (Ethernet padding excluded) and its flags.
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
    // A conversation keeps its entry (id, counters, handshake) until the table is cleared; only a
    // flood of new conversations past max_streams ends entries, those quiet longest (ended ones
    // first). The payload of all streams shares one budget: when a new payload does not fit, the
    // payload of the conversations quiet longest goes (ended ones first), so a new conversation
    // always keeps its own.
    static constexpr std::size_t max_streams = 65'536;
    static constexpr std::uint64_t max_total_stored_bytes = 64ull * 1024 * 1024;
    static constexpr std::size_t max_total_segments = 200'000;

    StreamTracker() = default;
    // The orders hold pointers into the table.
    StreamTracker(const StreamTracker&) = delete;
    StreamTracker& operator=(const StreamTracker&) = delete;

    struct Tracked {
        std::uint32_t id = 0;
        bool retransmission = false;  // a TCP segment resending sequence space seen before
    };

    // Adds one TCP or UDP packet (flags present for TCP, absent for UDP; `payload` is the transport
    // payload) and gives its stream id. `segment`, for TCP, lets the tracker follow the sequence
    // numbers: retransmissions, and a new connection on the same key.
    Tracked track(std::string_view src_addr, std::uint16_t src_port, std::string_view dst_addr,
                  std::uint16_t dst_port, bool is_udp, std::span<const std::uint8_t> payload, std::uint64_t number,
                  std::string_view time, std::optional<std::uint8_t> tcp_flags, std::int64_t timestamp_ns,
                  std::optional<TcpSegment> segment = std::nullopt);

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::uint32_t next_id() const { return next_id_; }
    // The stream of a key or of an id, or none.
    const PacketStream* find(const StreamKey& key) const;
    const PacketStream* find(std::uint32_t id) const;
    // Calls f(const PacketStream&) for every stream held, in id order.
    template <class F>
    void for_each(F&& f) const {
        for (const auto& [id, entry] : entries_) f(entry.stream);
    }
    // An id given out since the last clear whose stream a flood of newer conversations pushed out.
    bool no_longer_held(std::uint32_t id) const { return id < next_id_ && !entries_.contains(id); }

    // The stream the user is reading: its payload stays while others give way.
    void keep_payload_of(std::optional<std::uint32_t> id) { kept_ = id; }
    // Payload bytes and segments held by all streams.
    std::uint64_t stored_bytes() const { return total_stored_bytes_; }
    std::size_t stored_segments() const { return total_segments_; }

    // Empties the table; the next new stream gets id 0.
    void clear();

private:
    // One direction of a TCP connection, as its sequence numbers show it.
    struct TcpSide {
        std::optional<std::uint32_t> isn;  // the sequence number of its SYN
        std::optional<std::uint32_t> end;  // the sequence number after the highest one sent
        bool fin = false;
    };
    struct TcpState {
        TcpSide side[2];                    // sent by endpoint a, by endpoint b
        bool reset = false;                 // an RST within the sequence seen
        std::uint32_t packets = 0;          // of the current connection, for the handshake
        bool ended() const { return reset || (side[0].fin && side[1].fin); }
    };
    struct Entry;
    using Order = std::list<Entry*>;  // stalest first
    struct Entry {
        PacketStream stream;
        TcpState tcp;
        bool ended = false;  // which of the two lists of each order holds it
        Order::iterator by_activity;
        std::optional<Order::iterator> holding;  // while it keeps payload
    };

    Entry& entry_for(StreamKey&& key);
    void touch(Entry& entry, bool ended);
    // True when the packet is a retransmission.
    bool follow_tcp(Entry& entry, bool from_b, std::uint8_t flags, const std::optional<TcpSegment>& segment,
                    std::int64_t timestamp_ns);
    void keep_payload(Entry& entry, std::span<const std::uint8_t> payload, std::uint64_t number, std::string_view time,
                      bool from_b);
    // Lets go of the payload of the conversation quiet longest but `busy` and the one kept for
    // the reader; false when no other holds any.
    bool release_payload(const Entry& busy);
    void let_one_go();

    std::map<std::uint32_t, Entry> entries_;  // by id, so copies come in id order
    std::unordered_map<StreamKey, Entry*, StreamKeyHash> index_;
    Order by_activity_[2];                      // open, ended
    Order holding_[2];                          // the same orders, of the streams keeping payload
    std::optional<std::uint32_t> kept_;
    std::uint32_t next_id_ = 0;
    std::uint64_t total_stored_bytes_ = 0;
    std::size_t total_segments_ = 0;
};

}  // namespace lumacord::collectors::packets
