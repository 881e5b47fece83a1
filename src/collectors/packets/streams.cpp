// The stream tracker: one hash probe per TCP or UDP packet, counters per direction, the handshake
// timed from the first SYN, payload kept within per-stream and whole-table limits, and ended or
// silent conversations let go.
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

std::optional<std::uint32_t> StreamTracker::track(std::string_view src_addr, std::uint16_t src_port,
                                                  std::string_view dst_addr, std::uint16_t dst_port, bool is_udp,
                                                  std::span<const std::uint8_t> payload, std::uint64_t number,
                                                  std::string_view time, std::optional<std::uint8_t> tcp_flags,
                                                  std::int64_t timestamp_ns) {
    StreamKey key(is_udp, src_addr, src_port, dst_addr, dst_port);
    PacketStream* found_stream = nullptr;
    if (auto found = index_.find(key); found != index_.end()) {
        found_stream = &streams_.at(found->second);
        (found_stream->closed ? closed_ : open_).erase({found_stream->activity, found_stream->id});
    } else {
        if (streams_.size() >= max_streams) let_one_go();
        const std::uint32_t id = next_id_++;
        index_.emplace(key, id);
        PacketStream fresh{.handshake = std::nullopt, .key = std::move(key), .segments = {}, .initiator = std::nullopt};
        fresh.id = id;
        found_stream = &streams_.emplace_hint(streams_.end(), id, std::move(fresh))->second;
    }

    PacketStream& stream = *found_stream;
    const std::uint32_t id = stream.id;
    ++stream.packet_count;
    stream.activity = ++packets_seen_;
    stream.last_ns = timestamp_ns;
    if (tcp_flags && (*tcp_flags & (tcp_fin | tcp_rst)) != 0) stream.closed = true;
    (stream.closed ? closed_ : open_).emplace(stream.activity, id);
    const bool from_a = src_addr == stream.key.a_addr && src_port == stream.key.a_port;
    if (!stream.initiator) stream.initiator.emplace(std::string(src_addr), src_port);

    if (!is_udp && tcp_flags) {
        const bool syn = (*tcp_flags & tcp_syn) != 0;
        const bool ack = (*tcp_flags & tcp_ack) != 0;
        auto& hs = stream.handshake;
        if (syn && !ack) {
            if (!hs) hs = TcpHandshake{.syn_ns = timestamp_ns, .synack_ns = std::nullopt, .ack_ns = std::nullopt};
        } else if (syn && ack) {
            if (hs && !hs->synack_ns) hs->synack_ns = timestamp_ns;
        } else if (ack) {
            // Only the third packet of a clean handshake completes it; a later ACK is data flow.
            if (hs && stream.packet_count <= 3 && hs->synack_ns && !hs->ack_ns) hs->ack_ns = timestamp_ns;
        }
    }

    (from_a ? stream.bytes_a_to_b : stream.bytes_b_to_a) += payload.size();

    const bool table_has_room =
        total_stored_bytes_ < max_total_stored_bytes && total_segments_ < max_total_segments;
    if (!payload.empty() && stream.segments.size() < max_segments &&
        stream.stored_bytes <= max_stored_before_segment && table_has_room) {
        stream.stored_bytes += payload.size();
        total_stored_bytes_ += payload.size();
        ++total_segments_;
        stream.segments.push_back(StreamSegment{.time = std::string(time),
                                                .payload = std::vector<std::uint8_t>(payload.begin(), payload.end()),
                                                .number = number,
                                                .from_b = !from_a});
    }
    return id;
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

bool StreamTracker::note_tcp_segment(std::uint32_t id, std::string_view src_addr, std::uint16_t src_port,
                                     const TcpSegment& segment) {
    auto found = streams_.find(id);
    if (found == streams_.end()) return false;
    PacketStream& stream = found->second;
    const bool from_a = src_addr == stream.key.a_addr && src_port == stream.key.a_port;
    return resends_seen_sequence(from_a ? stream.seq_end_a_to_b : stream.seq_end_b_to_a, segment);
}

const PacketStream* StreamTracker::find(const StreamKey& key) const {
    auto found = index_.find(key);
    return found == index_.end() ? nullptr : &streams_.at(found->second);
}

const PacketStream* StreamTracker::find(std::uint32_t id) const {
    auto found = streams_.find(id);
    return found == streams_.end() ? nullptr : &found->second;
}

std::uint64_t StreamTracker::forget(std::uint32_t id) {
    auto victim = streams_.find(id);
    if (victim == streams_.end()) return 0;
    const std::uint64_t released = victim->second.stored_bytes;
    total_stored_bytes_ -= released;
    total_segments_ -= victim->second.segments.size();
    index_.erase(victim->second.key);
    streams_.erase(victim);
    return released;
}

void StreamTracker::let_one_go() {
    ByActivity& from = closed_.empty() ? open_ : closed_;
    if (from.empty()) return;
    const std::uint32_t id = from.begin()->second;
    from.erase(from.begin());
    forget(id);
}

std::uint64_t StreamTracker::expire(std::int64_t now_ns) {
    std::uint64_t released = 0;
    const auto silent_for = [&](std::uint32_t id) { return now_ns - streams_.at(id).last_ns; };
    // Both sets run stalest first, and packets come in time order, so each walk stops at the first
    // stream still too recent to go.
    while (!closed_.empty() && silent_for(closed_.begin()->second) >= closed_grace_ns) {
        released += forget(closed_.begin()->second);
        closed_.erase(closed_.begin());
    }
    for (auto it = open_.begin(); it != open_.end() && silent_for(it->second) >= udp_idle_ns;) {
        const PacketStream& stream = streams_.at(it->second);
        if (stream.key.is_udp || silent_for(it->second) >= idle_ns) {
            released += forget(it->second);
            it = open_.erase(it);
        } else {
            ++it;
        }
    }
    return released;
}

void StreamTracker::clear() {
    streams_.clear();
    index_.clear();
    open_.clear();
    closed_.clear();
    packets_seen_ = 0;
    next_id_ = 0;
    total_stored_bytes_ = 0;
    total_segments_ = 0;
}

}  // namespace lumacord::collectors::packets
