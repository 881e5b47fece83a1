// The stream tracker: one hash probe per TCP or UDP packet, counters per direction, the handshake
// timed from each connection's SYN, sequence numbers followed per direction, and payload kept
// within per-stream limits and one budget for the whole table.
#include "collectors/packets/streams.hpp"

#include <algorithm>
#include <array>
#include <functional>

#include "collectors/packets/frame.hpp"

namespace lumacord::collectors::packets {

namespace {

constexpr std::uint8_t tcp_fin = 0x01;
constexpr std::uint8_t tcp_syn = 0x02;
constexpr std::uint8_t tcp_rst = 0x04;
constexpr std::uint8_t tcp_ack = 0x10;

// How far a SYN's sequence number may lie from what its side sent and still belong to the same
// connection; a new connection's initial sequence number lands anywhere in the 2^32 space.
constexpr std::int32_t new_connection_distance = 1 << 20;
// How far past the sender's next sequence number a reset still counts (a receive window).
constexpr std::uint32_t reset_window = 65'535;

}  // namespace

StreamKey::StreamKey(bool udp, std::string_view src_addr, std::uint16_t src_port, std::string_view dst_addr,
                     std::uint16_t dst_port)
    : is_udp(udp) {
    // string_view compares through memcmp: byte by byte as unsigned values, a prefix first.
    const int order = src_addr.compare(dst_addr);
    const bool src_first = order < 0 || (order == 0 && src_port <= dst_port);
    if (src_first) {
        a_addr = src_addr;
        a_port = src_port;
        b_addr = dst_addr;
        b_port = dst_port;
    } else {
        a_addr = dst_addr;
        a_port = dst_port;
        b_addr = src_addr;
        b_port = src_port;
    }
}

std::size_t StreamKeyHash::operator()(const StreamKey& key) const noexcept {
    std::size_t h = std::hash<std::string>{}(key.a_addr);
    const auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
    mix(std::hash<std::string>{}(key.b_addr));
    mix((std::size_t{key.a_port} << 17) | (std::size_t{key.b_port} << 1) | (key.is_udp ? 1u : 0u));
    return h;
}

StreamTracker::Entry& StreamTracker::entry_for(StreamKey&& key) {
    if (auto found = index_.find(key); found != index_.end()) return *found->second;
    if (entries_.size() >= max_streams) let_one_go();
    const std::uint32_t id = next_id_++;
    PacketStream fresh{.handshake = std::nullopt, .key = key, .segments = {}, .initiator = std::nullopt};
    fresh.id = id;
    Entry& entry =
        entries_
            .emplace_hint(entries_.end(), id,
                          Entry{.stream = std::move(fresh), .tcp = {}, .ended = false, .by_activity = {}, .holding = {}})
            ->second;
    index_.emplace(std::move(key), &entry);
    entry.by_activity = by_activity_[0].insert(by_activity_[0].end(), &entry);
    return entry;
}

void StreamTracker::touch(Entry& entry, bool ended) {
    Order& from = by_activity_[entry.ended];
    Order& to = by_activity_[ended];
    to.splice(to.end(), from, entry.by_activity);
    if (entry.holding) holding_[ended].splice(holding_[ended].end(), holding_[entry.ended], *entry.holding);
    entry.ended = ended;
}

StreamTracker::Tracked StreamTracker::track(std::string_view src_addr, std::uint16_t src_port,
                                            std::string_view dst_addr, std::uint16_t dst_port, bool is_udp,
                                            std::span<const std::uint8_t> payload, std::uint64_t number,
                                            std::string_view time, std::optional<std::uint8_t> tcp_flags,
                                            std::int64_t timestamp_ns, std::optional<TcpSegment> segment) {
    Entry& entry = entry_for(StreamKey(is_udp, src_addr, src_port, dst_addr, dst_port));
    PacketStream& stream = entry.stream;
    ++stream.packet_count;
    const bool from_a = src_addr == stream.key.a_addr && src_port == stream.key.a_port;
    if (!stream.initiator) stream.initiator.emplace(std::string(src_addr), src_port);

    Tracked out{.id = stream.id};
    if (!is_udp && tcp_flags) out.retransmission = follow_tcp(entry, !from_a, *tcp_flags, segment, timestamp_ns);
    touch(entry, entry.tcp.ended());

    (from_a ? stream.bytes_a_to_b : stream.bytes_b_to_a) += payload.size();
    keep_payload(entry, payload, number, time, !from_a);
    return out;
}

bool StreamTracker::follow_tcp(Entry& entry, bool from_b, std::uint8_t flags, const std::optional<TcpSegment>& segment,
                               std::int64_t timestamp_ns) {
    const bool syn = (flags & tcp_syn) != 0;
    const bool ack = (flags & tcp_ack) != 0;
    TcpState& tcp = entry.tcp;
    TcpSide& side = tcp.side[from_b];

    // A bare SYN that is not this connection's own SYN again opens a new connection on the same
    // ports: after the old one ended, or from a sequence number far from anything it sent. The
    // stream stays; its sequence tracking and handshake start afresh, so nothing of the new
    // connection reads as a retransmission of the old one.
    if (syn && !ack && tcp.packets > 0) {
        bool fresh = tcp.ended();
        if (!fresh && segment && !(side.isn && *side.isn == segment->seq)) {
            const auto distance = static_cast<std::int32_t>(segment->seq - side.end.value_or(segment->seq));
            fresh = !side.end || distance > new_connection_distance || distance < -new_connection_distance;
        }
        if (fresh) {
            tcp = TcpState{};
            entry.stream.handshake.reset();
        }
    }
    ++tcp.packets;

    auto& hs = entry.stream.handshake;
    if (syn && !ack) {
        if (!hs) hs = TcpHandshake{.syn_ns = timestamp_ns, .synack_ns = std::nullopt, .ack_ns = std::nullopt};
    } else if (syn && ack) {
        if (hs && !hs->synack_ns) hs->synack_ns = timestamp_ns;
    } else if (ack) {
        // Only the third packet of a clean handshake completes it; a later ACK is data flow.
        if (hs && tcp.packets <= 3 && hs->synack_ns && !hs->ack_ns) hs->ack_ns = timestamp_ns;
    }

    if ((flags & tcp_rst) != 0) {
        // A reset ends the connection only where the receiver would take it: at the sender's next
        // sequence number, within a window. One from elsewhere in the sequence space (spoofed,
        // or stale) is ignored by the receiver, and the conversation goes on.
        const bool in_window = !segment || !side.end || static_cast<std::uint32_t>(segment->seq - *side.end) <= reset_window;
        if (in_window) tcp.reset = true;
    }
    if ((flags & tcp_fin) != 0) side.fin = true;
    if (!segment) return false;
    if (syn && !side.isn) side.isn = segment->seq;
    return resends_seen_sequence(side.end, *segment);
}

void StreamTracker::keep_payload(Entry& entry, std::span<const std::uint8_t> payload, std::uint64_t number,
                                 std::string_view time, bool from_b) {
    PacketStream& stream = entry.stream;
    if (payload.empty() || stream.segments.size() >= max_segments || stream.stored_bytes > max_stored_before_segment)
        return;
    while (total_stored_bytes_ + payload.size() > max_total_stored_bytes || total_segments_ >= max_total_segments)
        if (!release_payload(entry)) return;
    stream.stored_bytes += payload.size();
    total_stored_bytes_ += payload.size();
    ++total_segments_;
    stream.segments.push_back(StreamSegment{.time = std::string(time),
                                            .payload = std::vector<std::uint8_t>(payload.begin(), payload.end()),
                                            .number = number,
                                            .from_b = from_b});
    if (!entry.holding) entry.holding = holding_[entry.ended].insert(holding_[entry.ended].end(), &entry);
}

bool StreamTracker::release_payload(const Entry& busy) {
    for (Order& order : {std::ref(holding_[1]), std::ref(holding_[0])}) {
        for (auto it = order.begin(); it != order.end(); ++it) {
            Entry& e = **it;
            if (&e == &busy || (kept_ && e.stream.id == *kept_)) continue;
            PacketStream& s = e.stream;
            total_stored_bytes_ -= s.stored_bytes;
            total_segments_ -= s.segments.size();
            s.released_bytes += s.stored_bytes;
            s.released_segments += s.segments.size();
            s.stored_bytes = 0;
            std::vector<StreamSegment>().swap(s.segments);
            order.erase(it);
            e.holding.reset();
            return true;
        }
    }
    return false;
}

bool resends_seen_sequence(std::optional<std::uint32_t>& seq_end, const TcpSegment& segment) {
    const std::uint32_t occupied =
        segment.payload_length + ((segment.flags & tcp_syn) ? 1u : 0u) + ((segment.flags & tcp_fin) ? 1u : 0u);
    if (occupied == 0) return false;
    const std::uint32_t end = segment.seq + occupied;
    // Sequence numbers wrap at 2^32: a is before b when the distance from b to a, read as signed, is negative.
    const auto before = [](std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; };
    const bool keep_alive = segment.payload_length <= 1 && (segment.flags & (tcp_syn | tcp_fin | tcp_rst)) == 0 &&
                            seq_end && segment.seq == *seq_end - 1;
    const bool resent = seq_end && before(segment.seq, *seq_end) && !keep_alive;
    if (!seq_end || before(*seq_end, end)) seq_end = end;
    return resent;
}

const PacketStream* StreamTracker::find(const StreamKey& key) const {
    auto found = index_.find(key);
    return found == index_.end() ? nullptr : &found->second->stream;
}

const PacketStream* StreamTracker::find(std::uint32_t id) const {
    auto found = entries_.find(id);
    return found == entries_.end() ? nullptr : &found->second.stream;
}

void StreamTracker::let_one_go() {
    for (Order& order : {std::ref(by_activity_[1]), std::ref(by_activity_[0])}) {
        for (auto it = order.begin(); it != order.end(); ++it) {
            Entry& e = **it;
            if (kept_ && e.stream.id == *kept_) continue;
            total_stored_bytes_ -= e.stream.stored_bytes;
            total_segments_ -= e.stream.segments.size();
            if (e.holding) holding_[e.ended].erase(*e.holding);
            order.erase(it);
            index_.erase(e.stream.key);
            entries_.erase(e.stream.id);
            return;
        }
    }
}

void StreamTracker::clear() {
    for (Order& order : by_activity_) order.clear();
    for (Order& order : holding_) order.clear();
    index_.clear();
    entries_.clear();
    kept_.reset();
    next_id_ = 0;
    total_stored_bytes_ = 0;
    total_segments_ = 0;
}

}  // namespace lumacord::collectors::packets
