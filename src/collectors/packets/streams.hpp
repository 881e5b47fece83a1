// TCP and UDP conversations ("streams"): packets grouped independent of direction, numbered, with
// per-direction byte counts, the TCP handshake times and the kept payload for the stream view.
// The connection refresh builds the same keys from the sockets ss lists to find their byte counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collectors/packets/sequence_holes.hpp"
#include "collectors/packets/stream_storage.hpp"
#include "keyed_hash.hpp"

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

// Keyed: a table of these is filled with whatever conversations senders choose.
struct StreamKeyHash {
    keyed_hash::HashKey key = keyed_hash::HashKey::random();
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
// header states (Ethernet padding excluded), its flags and its acknowledgement number.
struct TcpSegment {
    std::uint32_t seq = 0;
    std::uint32_t payload_length = 0;
    std::uint8_t flags = 0;
    std::uint32_t ack = 0;
};

// A stream's payload byte counters as one reading found them, and as the reading before found
// them (none when the stream did not exist then).
struct CounterReading {
    std::pair<std::uint64_t, std::uint64_t> now;  // (a to b, b to a)
    std::optional<std::pair<std::uint64_t, std::uint64_t>> before;
};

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

    std::size_t size() const { return live_; }
    bool empty() const { return live_ == 0; }
    std::uint32_t next_id() const { return next_id_; }

    enum class Payload : bool { without, with };
    // A copy of the stream of an id or of a key, or none; without its payload segments on request
    // (the packet detail wants the handshake, not up to 2 MiB of payload).
    std::optional<PacketStream> find(std::uint32_t id, Payload payload = Payload::with) const;
    std::optional<PacketStream> find(const StreamKey& key, Payload payload = Payload::with) const;
    // Calls f(const PacketStream&) with a copy of every stream held, in id order.
    template <class F>
    void for_each(F&& f) const {
        for (const IdSlot& held : by_id_)
            if (held.slot != no_slot) f(materialize(slots_[held.slot], Payload::with));
    }
    // An id given out since the last clear whose stream a flood of newer conversations pushed out.
    bool no_longer_held(std::uint32_t id) const { return id < next_id_ && slot_of(id) == no_slot; }

    // The byte counters of the streams of these keys (none for a key without a stream), now and at
    // the previous reading. Costs one lookup per key, whatever the table holds: the connection
    // refresh reads the streams of the sockets it lists this way, once per pass.
    std::vector<std::optional<CounterReading>> read_counters(std::span<const StreamKey> keys);

    // The stream the user is reading: its payload stays while others give way.
    void keep_payload_of(std::optional<std::uint32_t> id) { kept_ = id; }
    // Payload bytes and segments held by all streams.
    std::uint64_t stored_bytes() const { return total_stored_bytes_; }
    std::size_t stored_segments() const { return total_segments_; }
    // Cells of the key index looked at so far, and the cell that holds a stream's id: what a
    // crafted set of keys costs, and where a tracker's secret puts a key.
    std::uint64_t index_probes() const { return index_.probes(); }
    std::optional<std::size_t> index_cell(std::uint32_t id) const;

    // Empties the table; the next new stream gets id 0.
    void clear();

private:
    static constexpr std::uint32_t no_slot = UINT32_MAX;

    // A key with both addresses as pool ids.
    struct SlotKey {
        std::uint32_t a_addr = 0;
        std::uint32_t b_addr = 0;
        std::uint16_t a_port = 0;
        std::uint16_t b_port = 0;
        bool is_udp = false;
        bool operator==(const SlotKey&) const = default;
    };
    // Keyed with `hash_key_`: a sender cannot tell which ports and addresses share a run of cells.
    std::size_t hash(const SlotKey& key) const;

    // One direction of a TCP connection, as its sequence numbers show it.
    struct TcpSide {
        std::uint32_t isn = 0;    // the sequence number of its SYN
        std::uint32_t first = 0;  // the lowest sequence number seen: below it the capture saw nothing
        std::uint32_t end = 0;    // the sequence number after the highest one sent
        // The last segment that lay far ahead of `end`.
        std::uint32_t far_start = 0, far_end = 0;
        // Its set in holes_: the stretches below `end` not seen yet, while there are any.
        std::uint32_t holes = SequenceHoles::none;
        bool has_isn : 1 = false;
        bool has_end : 1 = false;
        bool has_far_end : 1 = false;
        bool fin : 1 = false;
    };

    // One stream. An entry that holds no payload is this slot alone (with a cell of the index and
    // an id entry), so a table of ended conversations stays small: the fields are ordered by size.
    struct Slot {
        std::uint64_t bytes[2] = {0, 0};       // sent by endpoint a, by endpoint b
        std::uint64_t read_bytes[2] = {0, 0};  // `bytes` as they stood at reading `read_at`
        std::int64_t syn_ns = 0, synack_ns = 0, ack_ns = 0;
        std::uint64_t released_bytes = 0;
        std::uint32_t released_segments = 0;
        std::uint32_t id = 0;
        std::uint32_t packet_count = 0;
        std::uint32_t read_at = 0;  // the reading in progress when the stream last grew
        std::uint32_t born_at = 0;  // the reading in progress when the stream began
        std::uint32_t prev = no_slot, next = no_slot;  // in the activity order of its list
        std::uint32_t held = no_slot;                  // its payload, in payloads_
        SlotKey key;
        TcpSide side[2];                               // sent by endpoint a, by endpoint b
        std::uint8_t connection_packets = 0;           // of the current connection, up to 255
        bool has_handshake : 1 = false;
        bool has_synack : 1 = false;
        bool has_ack : 1 = false;
        bool reset : 1 = false;        // an RST within the sequence seen
        bool initiator_b : 1 = false;  // endpoint b sent the first packet
        bool ended_list : 1 = false;   // which activity list holds it
        bool tcp_ended() const { return reset || (side[0].fin && side[1].fin); }
    };

    // The payload one stream holds, while it holds any.
    struct Held {
        std::vector<StreamSegment> segments;
        std::uint64_t stored_bytes = 0;
        std::uint32_t owner = no_slot;
        std::uint32_t prev = no_slot, next = no_slot;  // in the activity order of its list
    };

    // A bare SYN on a live connection that is not its own SYN again: a new connection on the same
    // ports (after an end the capture missed, or a silent drop), or a forgery. It is taken as new
    // once the other side answers it, wherever its sequence number lies; one far from the live
    // sequence also once its side goes on from it.
    struct Candidate {
        std::uint32_t isn = 0;
        std::int64_t syn_ns = 0;
        bool from_b = false;
    };

    // Through the slots (or the held payloads), stalest first.
    using Order = ActivityOrder;

    struct IdSlot {
        std::uint32_t id;
        std::uint32_t slot;
    };

    // Where `id` is or would be in `by_id_`.
    template <class IdSlots>
    static auto id_position(IdSlots& by_id, std::uint32_t id);
    std::uint32_t slot_of(std::uint32_t id) const;
    std::uint32_t new_slot(const SlotKey& key, bool initiator_b);
    void free_slot(std::uint32_t slot);
    void touch(std::uint32_t slot);
    // True when the packet is a retransmission.
    bool follow_tcp(std::uint32_t slot, bool from_b, std::uint8_t flags, const std::optional<TcpSegment>& segment,
                    std::int64_t timestamp_ns);
    // Takes a segment within reach of what the side sent: whether it resends sequence space
    // seen before. Only segments that occupy sequence space (payload, SYN, FIN) can; a keep-alive
    // (at most one byte at the end minus one) does not, nor one that fills a hole, in part or whole,
    // nor one that starts below the lowest sequence number seen.
    bool take(std::uint32_t slot, bool from_b, const TcpSegment& segment);
    void start_connection(std::uint32_t slot, std::int64_t syn_ns);
    void release_holes(std::uint32_t slot);
    void keep_payload(std::uint32_t slot, std::span<const std::uint8_t> payload, std::uint64_t number,
                      std::string_view time, bool from_b);
    // Lets go of the payload of the conversation quiet longest but `busy` and the one kept for
    // the reader; false when no other holds any.
    bool release_payload(std::uint32_t busy);
    void drop_payload(std::uint32_t slot);
    void let_one_go();
    std::optional<SlotKey> slot_key(const StreamKey& key) const;
    std::uint32_t find_slot(const SlotKey& key) const;
    PacketStream materialize(const Slot& slot, Payload payload) const;

    keyed_hash::HashKey hash_key_ = keyed_hash::HashKey::random();  // drawn again at each clear
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_slots_;
    std::vector<Held> payloads_;
    std::vector<std::uint32_t> free_payloads_;
    SlotIndex index_;
    std::vector<IdSlot> by_id_;  // ascending ids; a stream let go leaves no_slot until compaction
    std::size_t gone_ids_ = 0;
    SequenceHoles holes_;  // of the sides, owned by slot * 2 + side
    std::unordered_map<std::uint32_t, Candidate> candidates_;  // by slot
    AddressPool addresses_;
    Order activity_[2];  // open, ended
    Order holding_[2];   // the same orders, of the streams holding payload
    std::optional<std::uint32_t> kept_;
    std::size_t live_ = 0;
    std::uint32_t next_id_ = 0;
    std::uint32_t reading_ = 0;  // readings of the counters taken so far
    std::uint64_t total_stored_bytes_ = 0;
    std::size_t total_segments_ = 0;
};

}  // namespace lumacord::collectors::packets
