// The stream tracker: one hash probe per TCP or UDP packet, counters per direction, the handshake
// timed from each connection's SYN, sequence numbers followed per direction, and payload kept
// within per-stream limits and one budget for the whole table. Streams live in slots of one
// vector with their addresses pooled, so the tens of thousands of ended conversations a long
// session gathers cost little each.
#include "collectors/packets/streams.hpp"

#include <algorithm>
#include <functional>
#include <limits>

namespace lumacord::collectors::packets {

namespace {

constexpr std::uint8_t tcp_fin = 0x01;
constexpr std::uint8_t tcp_syn = 0x02;
constexpr std::uint8_t tcp_rst = 0x04;
constexpr std::uint8_t tcp_ack = 0x10;

// How far from what its side sent a segment may lie and still belong to the connection. A new
// connection's initial sequence number lands anywhere in the 2^32 space, and so does a blind
// forgery; a real sender stays within its window of what it sent before.
constexpr std::int32_t sequence_reach = 1 << 20;
// How far past the sender's next sequence number a reset still counts (a receive window).
constexpr std::uint32_t reset_window = 65'535;

// The signed distance from `from` to `to` in the wrapping sequence space.
std::int32_t distance(std::uint32_t from, std::uint32_t to) { return static_cast<std::int32_t>(to - from); }

bool within_reach(std::uint32_t from, std::uint32_t to) {
    const std::int32_t d = distance(from, to);
    return d <= sequence_reach && d >= -sequence_reach;
}

std::uint32_t occupied(const TcpSegment& segment) {
    return segment.payload_length + ((segment.flags & tcp_syn) ? 1u : 0u) + ((segment.flags & tcp_fin) ? 1u : 0u);
}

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

std::size_t StreamKeyHash::operator()(const StreamKey& k) const noexcept {
    keyed_hash::SipHasher h(key);
    h.write_text(k.a_addr);
    h.write_text(k.b_addr);
    h.write_u64((std::uint64_t{k.a_port} << 17) | (std::uint64_t{k.b_port} << 1) | (k.is_udp ? 1u : 0u));
    return static_cast<std::size_t>(h.finish());
}

std::size_t StreamTracker::hash(const SlotKey& key) const {
    const std::uint64_t words[2] = {
        (std::uint64_t{key.a_addr} << 32) | key.b_addr,
        (std::uint64_t{key.a_port} << 17) | (std::uint64_t{key.b_port} << 1) | (key.is_udp ? 1u : 0u)};
    return static_cast<std::size_t>(keyed_hash::siphash13(hash_key_, words, sizeof words));
}

// --- slots ---

template <class IdSlots>
auto StreamTracker::id_position(IdSlots& by_id, std::uint32_t id) {
    return std::lower_bound(by_id.begin(), by_id.end(), id,
                            [](const IdSlot& held, std::uint32_t wanted) { return held.id < wanted; });
}

std::uint32_t StreamTracker::slot_of(std::uint32_t id) const {
    const auto it = id_position(by_id_, id);
    return it != by_id_.end() && it->id == id ? it->slot : no_slot;
}

std::uint32_t StreamTracker::new_slot(const SlotKey& key, bool initiator_b) {
    std::uint32_t at = 0;
    if (free_slots_.empty()) {
        at = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    } else {
        at = free_slots_.back();
        free_slots_.pop_back();
        slots_[at] = Slot{};
    }
    Slot& s = slots_[at];
    s.id = next_id_++;
    s.key = key;
    s.initiator_b = initiator_b;
    s.read_at = s.born_at = reading_;
    index_.insert(at, hash(key), [this](std::uint32_t slot) { return hash(slots_[slot].key); });
    by_id_.push_back(IdSlot{s.id, at});
    link(slots_, activity_[0], at);
    ++live_;
    return at;
}

void StreamTracker::free_slot(std::uint32_t at) {
    Slot& s = slots_[at];
    drop_payload(at);
    unlink(slots_, activity_[s.ended_list], at);
    index_.erase(at, hash(s.key), [this](std::uint32_t slot) { return hash(slots_[slot].key); });
    candidates_.erase(at);
    release_holes(at);
    id_position(by_id_, s.id)->slot = no_slot;
    // Ids only grow and leave in any order: the holes are squeezed out once they are half the list.
    if (++gone_ids_ * 2 > by_id_.size()) {
        std::erase_if(by_id_, [](const IdSlot& held) { return held.slot == no_slot; });
        gone_ids_ = 0;
    }
    addresses_.release(s.key.a_addr);
    addresses_.release(s.key.b_addr);
    free_slots_.push_back(at);
    --live_;
}

void StreamTracker::touch(std::uint32_t at) {
    Slot& s = slots_[at];
    const bool ended = s.tcp_ended();
    unlink(slots_, activity_[s.ended_list], at);
    link(slots_, activity_[ended], at);
    if (s.held != no_slot) {
        unlink(payloads_, holding_[s.ended_list], s.held);
        link(payloads_, holding_[ended], s.held);
    }
    s.ended_list = ended;
}

std::uint32_t StreamTracker::find_slot(const SlotKey& key) const {
    return index_.find(hash(key), [&](std::uint32_t slot) { return slots_[slot].key == key; });
}

std::optional<StreamTracker::SlotKey> StreamTracker::slot_key(const StreamKey& key) const {
    const auto a = addresses_.find(key.a_addr);
    const auto b = a ? addresses_.find(key.b_addr) : std::nullopt;
    if (!b) return std::nullopt;
    return SlotKey{*a, *b, key.a_port, key.b_port, key.is_udp};
}

// --- tracking ---

StreamTracker::Tracked StreamTracker::track(std::string_view src_addr, std::uint16_t src_port,
                                            std::string_view dst_addr, std::uint16_t dst_port, bool is_udp,
                                            std::span<const std::uint8_t> payload, std::uint64_t number,
                                            std::string_view time, std::optional<std::uint8_t> tcp_flags,
                                            std::int64_t timestamp_ns, std::optional<TcpSegment> segment) {
    // The endpoint order of StreamKey, without building one.
    const int order = src_addr.compare(dst_addr);
    const bool src_is_a = order < 0 || (order == 0 && src_port <= dst_port);
    const std::string_view a_text = src_is_a ? src_addr : dst_addr;
    const std::string_view b_text = src_is_a ? dst_addr : src_addr;
    const std::uint16_t a_port = src_is_a ? src_port : dst_port;
    const std::uint16_t b_port = src_is_a ? dst_port : src_port;

    std::uint32_t at = no_slot;
    const auto a_id = addresses_.find(a_text);
    const auto b_id = a_id ? addresses_.find(b_text) : std::nullopt;
    if (b_id) at = find_slot(SlotKey{*a_id, *b_id, a_port, b_port, is_udp});
    if (at == no_slot) {
        if (live_ >= max_streams) let_one_go();
        const SlotKey key{addresses_.acquire(a_text), addresses_.acquire(b_text), a_port, b_port, is_udp};
        at = new_slot(key, !src_is_a);
    }

    // With both ends the same socket, everything counts as from endpoint a.
    const bool from_b = !src_is_a;
    {
        Slot& s = slots_[at];
        ++s.packet_count;
        if (s.read_at != reading_) {
            s.read_bytes[0] = s.bytes[0];
            s.read_bytes[1] = s.bytes[1];
            s.read_at = reading_;
        }
        s.bytes[from_b] += payload.size();
    }

    Tracked out{.id = slots_[at].id};
    if (!is_udp && tcp_flags) out.retransmission = follow_tcp(at, from_b, *tcp_flags, segment, timestamp_ns);
    touch(at);
    keep_payload(at, payload, number, time, from_b);
    return out;
}

void StreamTracker::start_connection(std::uint32_t at, std::int64_t syn_ns) {
    release_holes(at);
    Slot& s = slots_[at];
    s.side[0] = TcpSide{};
    s.side[1] = TcpSide{};
    s.reset = false;
    s.connection_packets = 0;
    s.has_handshake = true;
    s.has_synack = s.has_ack = false;
    s.syn_ns = syn_ns;
}

bool StreamTracker::follow_tcp(std::uint32_t at, bool from_b, std::uint8_t flags,
                               const std::optional<TcpSegment>& segment, std::int64_t timestamp_ns) {
    Slot& s = slots_[at];
    const bool syn = (flags & tcp_syn) != 0;
    const bool ack = (flags & tcp_ack) != 0;
    TcpSide& side = s.side[from_b];

    // Whether the segment lies where its sender could have sent it. Without sequence numbers, or
    // before the side sent anything, there is nothing to judge by.
    const bool near_live = segment && side.has_end && within_reach(side.end, segment->seq);
    const bool credible = !segment || !side.has_end || near_live;

    // A bare SYN that is not this connection's own SYN again opens a new connection on the same
    // ports after the old one ended. On a live connection it is a new connection whose old one
    // ended unseen (or was dropped silently), or a forgery: it waits for the other side's SYN-ACK,
    // or, far from anything its side sent, for its own side to go on from it, so one forged
    // packet changes nothing. Near the live sequence it may lie over data seen before: a stack
    // with a slow initial sequence clock reconnects there. It resends none of that data.
    bool resent_candidate = false;
    if (syn && !ack && s.connection_packets > 0 && !(segment && side.has_isn && side.isn == segment->seq)) {
        if (s.tcp_ended()) {
            candidates_.erase(at);
            start_connection(at, timestamp_ns);
        } else if (segment) {
            auto [it, fresh] = candidates_.try_emplace(at, Candidate{segment->seq, timestamp_ns, from_b});
            if (!fresh) {
                resent_candidate = it->second.from_b == from_b && it->second.isn == segment->seq;
                if (!resent_candidate) it->second = Candidate{segment->seq, timestamp_ns, from_b};
            }
            return resent_candidate;
        }
    } else if (segment && !candidates_.empty()) {
        if (auto it = candidates_.find(at); it != candidates_.end()) {
            const Candidate c = it->second;
            const bool answered = syn && ack && c.from_b != from_b && segment->ack == c.isn + 1;
            const bool went_on = !syn && c.from_b == from_b && !near_live &&
                                 static_cast<std::uint32_t>(segment->seq - (c.isn + 1)) <= sequence_reach;
            if (answered || went_on) {
                candidates_.erase(it);
                start_connection(at, c.syn_ns);
                TcpSide& opener = s.side[c.from_b];
                opener.isn = opener.first = c.isn;
                opener.end = c.isn + 1;
                opener.has_isn = opener.has_end = true;
                s.connection_packets = 1;
                return follow_tcp(at, from_b, flags, segment, timestamp_ns);
            }
        }
    }
    if (s.connection_packets < std::numeric_limits<std::uint8_t>::max()) ++s.connection_packets;

    if (syn && !ack) {
        if (!s.has_handshake) {
            s.has_handshake = true;
            s.has_synack = s.has_ack = false;
            s.syn_ns = timestamp_ns;
        }
    } else if (syn && ack) {
        if (s.has_handshake && !s.has_synack) {
            s.has_synack = true;
            s.synack_ns = timestamp_ns;
        }
    } else if (ack) {
        // Only the third packet of a clean handshake completes it; a later ACK is data flow.
        if (s.has_handshake && s.connection_packets <= 3 && s.has_synack && !s.has_ack) {
            s.has_ack = true;
            s.ack_ns = timestamp_ns;
        }
    }

    if ((flags & tcp_rst) != 0) {
        // A reset ends the connection only where the receiver would take it: at the sender's next
        // sequence number, within a window. One from elsewhere in the sequence space (spoofed,
        // or stale) is ignored by the receiver, and the conversation goes on.
        const bool in_window = !segment || !side.has_end || static_cast<std::uint32_t>(segment->seq - side.end) <= reset_window;
        if (in_window) s.reset = true;
    }
    if (!segment) {
        if ((flags & tcp_fin) != 0) side.fin = true;
        return false;
    }
    bool taken = credible;
    if (!credible && distance(side.end, segment->seq) > 0) {
        // Far ahead of what its side sent: a forgery, or data the capture missed. It counts only
        // once the side goes on from it; until then it neither ends nor moves the connection.
        const bool goes_on = side.has_far_end && side.far_end == segment->seq;
        const std::uint32_t far_start = side.far_start;
        side.far_start = segment->seq;
        side.far_end = segment->seq + occupied(*segment);
        side.has_far_end = true;
        if (!goes_on) return false;
        // What lay between went by unseen (the capture stopped, or dropped it): a hole, so what
        // comes of it late is seen for the first time. The far segment before this one was seen.
        if (sequence_before(side.end, far_start)) holes_.open(side.holes, at * 2 + from_b, side.end, far_start);
        side.end = segment->seq;
        taken = true;
    }
    // A FIN far behind is an old one resent or a forgery: it ends nothing.
    if ((flags & tcp_fin) != 0 && taken) side.fin = true;
    if (syn && !side.has_isn) {
        side.isn = segment->seq;
        side.has_isn = true;
    }
    return take(at, from_b, *segment);
}

void StreamTracker::keep_payload(std::uint32_t at, std::span<const std::uint8_t> payload, std::uint64_t number,
                                 std::string_view time, bool from_b) {
    if (payload.empty()) return;
    if (const std::uint32_t h = slots_[at].held; h != no_slot) {
        const Held& held = payloads_[h];
        if (held.segments.size() >= max_segments || held.stored_bytes > max_stored_before_segment) return;
    }
    while (total_stored_bytes_ + payload.size() > max_total_stored_bytes || total_segments_ >= max_total_segments)
        if (!release_payload(at)) return;
    Slot& s = slots_[at];
    if (s.held == no_slot) {
        if (free_payloads_.empty()) {
            s.held = static_cast<std::uint32_t>(payloads_.size());
            payloads_.emplace_back();
        } else {
            s.held = free_payloads_.back();
            free_payloads_.pop_back();
        }
        payloads_[s.held].owner = at;
        link(payloads_, holding_[s.ended_list], s.held);
    }
    Held& held = payloads_[s.held];
    held.stored_bytes += payload.size();
    total_stored_bytes_ += payload.size();
    ++total_segments_;
    held.segments.push_back(StreamSegment{.time = std::string(time),
                                          .payload = std::vector<std::uint8_t>(payload.begin(), payload.end()),
                                          .number = number,
                                          .from_b = from_b});
}

void StreamTracker::drop_payload(std::uint32_t at) {
    Slot& s = slots_[at];
    if (s.held == no_slot) return;
    Held& held = payloads_[s.held];
    total_stored_bytes_ -= held.stored_bytes;
    total_segments_ -= held.segments.size();
    unlink(payloads_, holding_[s.ended_list], s.held);
    std::vector<StreamSegment>().swap(held.segments);
    held.stored_bytes = 0;
    held.owner = no_slot;
    free_payloads_.push_back(s.held);
    s.held = no_slot;
}

bool StreamTracker::release_payload(std::uint32_t busy) {
    for (const Order& order : {holding_[1], holding_[0]}) {
        for (std::uint32_t h = order.first; h != no_slot; h = payloads_[h].next) {
            const std::uint32_t owner = payloads_[h].owner;
            Slot& s = slots_[owner];
            if (owner == busy || (kept_ && s.id == *kept_)) continue;
            s.released_bytes += payloads_[h].stored_bytes;
            s.released_segments += static_cast<std::uint32_t>(payloads_[h].segments.size());
            drop_payload(owner);
            return true;
        }
    }
    return false;
}

void StreamTracker::let_one_go() {
    for (const Order& order : {activity_[1], activity_[0]}) {
        for (std::uint32_t at = order.first; at != no_slot; at = slots_[at].next) {
            if (kept_ && slots_[at].id == *kept_) continue;
            free_slot(at);
            return;
        }
    }
}

// --- reading ---

PacketStream StreamTracker::materialize(const Slot& s, Payload payload) const {
    StreamKey key(s.key.is_udp, addresses_.text(s.key.a_addr), s.key.a_port, addresses_.text(s.key.b_addr),
                  s.key.b_port);
    std::optional<TcpHandshake> handshake;
    if (s.has_handshake)
        handshake = TcpHandshake{.syn_ns = s.syn_ns,
                                 .synack_ns = s.has_synack ? std::optional(s.synack_ns) : std::nullopt,
                                 .ack_ns = s.has_ack ? std::optional(s.ack_ns) : std::nullopt};
    PacketStream out{.handshake = handshake, .key = key, .segments = {}, .initiator = std::nullopt};
    out.initiator.emplace(s.initiator_b ? key.b_addr : key.a_addr, s.initiator_b ? key.b_port : key.a_port);
    out.bytes_a_to_b = s.bytes[0];
    out.bytes_b_to_a = s.bytes[1];
    out.id = s.id;
    out.packet_count = s.packet_count;
    out.released_bytes = s.released_bytes;
    out.released_segments = s.released_segments;
    if (s.held != no_slot) {
        const Held& held = payloads_[s.held];
        out.stored_bytes = held.stored_bytes;
        if (payload == Payload::with) out.segments = held.segments;
    }
    return out;
}

std::optional<PacketStream> StreamTracker::find(std::uint32_t id, Payload payload) const {
    const std::uint32_t at = slot_of(id);
    if (at == no_slot) return std::nullopt;
    return materialize(slots_[at], payload);
}

std::optional<PacketStream> StreamTracker::find(const StreamKey& key, Payload payload) const {
    const auto k = slot_key(key);
    if (!k) return std::nullopt;
    const std::uint32_t at = find_slot(*k);
    if (at == no_slot) return std::nullopt;
    return materialize(slots_[at], payload);
}

std::optional<std::size_t> StreamTracker::index_cell(std::uint32_t id) const {
    const std::uint32_t at = slot_of(id);
    if (at == no_slot) return std::nullopt;
    return index_.cell_of(at, hash(slots_[at].key));
}

std::vector<std::optional<CounterReading>> StreamTracker::read_counters(std::span<const StreamKey> keys) {
    std::vector<std::optional<CounterReading>> out;
    out.reserve(keys.size());
    const std::uint32_t reading = reading_;
    for (const StreamKey& key : keys) {
        const auto k = slot_key(key);
        const std::uint32_t at = k ? find_slot(*k) : no_slot;
        if (at == no_slot) {
            out.emplace_back();
            continue;
        }
        const Slot& s = slots_[at];
        CounterReading r{.now = {s.bytes[0], s.bytes[1]}, .before = std::nullopt};
        // Present at the previous reading unless it began after it (or there was none). A stream
        // that has not grown since holds its counters as that reading found them.
        if (reading > 0 && s.born_at < reading) {
            if (s.read_at == reading) r.before = std::pair{s.read_bytes[0], s.read_bytes[1]};
            else r.before = r.now;
        }
        out.emplace_back(r);
    }
    ++reading_;
    return out;
}

bool StreamTracker::take(std::uint32_t at, bool from_b, const TcpSegment& segment) {
    TcpSide& side = slots_[at].side[from_b];
    const std::uint32_t length = occupied(segment);
    if (length == 0) return false;
    const std::uint32_t seg_end = segment.seq + length;
    if (!side.has_end) {
        side.first = segment.seq;
        side.end = seg_end;
        side.has_end = true;
        return false;
    }
    const bool keep_alive = segment.payload_length <= 1 && (segment.flags & (tcp_syn | tcp_fin | tcp_rst)) == 0 &&
                            segment.seq == side.end - 1;
    if (keep_alive) return false;
    const std::uint32_t owner = at * 2 + from_b;
    std::uint32_t from = segment.seq;
    bool unseen_below = false;
    if (sequence_before(segment.seq, side.first)) {
        // Sent before the first segment the capture saw of this side (it joined the connection
        // late: started mid-connection, or after a clear): seen now for the first time. One far
        // behind is a forgery, and moves nothing.
        if (!within_reach(side.end, segment.seq)) return false;
        if (sequence_before(seg_end, side.first)) holes_.open_below(side.holes, owner, seg_end, side.first);
        from = side.first;
        side.first = segment.seq;
        if (!sequence_before(from, seg_end)) return false;
        unseen_below = true;
    }
    if (sequence_before(from, side.end)) {
        // Over what its side has sent: sent again, unless some of it was never seen.
        const std::uint32_t below_end = sequence_before(seg_end, side.end) ? seg_end : side.end;
        const bool filled = holes_.fill(side.holes, owner, from, below_end);
        if (sequence_before(side.end, seg_end)) side.end = seg_end;
        return !filled && !unseen_below;
    }
    if (sequence_before(side.end, from)) holes_.open(side.holes, owner, side.end, from);
    side.end = seg_end;
    return false;
}

void StreamTracker::release_holes(std::uint32_t at) {
    for (std::uint32_t b = 0; b < 2; ++b) holes_.release(slots_[at].side[b].holes, at * 2 + b);
}

void StreamTracker::clear() {
    // Swapped out rather than cleared: the memory of a table that a flood filled goes back.
    std::vector<Slot>().swap(slots_);
    std::vector<std::uint32_t>().swap(free_slots_);
    std::vector<Held>().swap(payloads_);
    std::vector<std::uint32_t>().swap(free_payloads_);
    std::vector<IdSlot>().swap(by_id_);
    index_.clear();
    hash_key_ = keyed_hash::HashKey::random();
    gone_ids_ = 0;
    candidates_ = {};
    holes_.clear();
    addresses_.clear();
    for (Order& order : activity_) order = Order{};
    for (Order& order : holding_) order = Order{};
    kept_.reset();
    live_ = 0;
    next_id_ = 0;
    total_stored_bytes_ = 0;
    total_segments_ = 0;
}

}  // namespace lumacord::collectors::packets
