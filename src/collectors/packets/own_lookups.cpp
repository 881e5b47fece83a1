#include "collectors/packets/own_lookups.hpp"

#include <algorithm>
#include <unordered_map>

#include "collectors/packets.hpp"
#include "collectors/packets/app_layer.hpp"
#include "collectors/packets/reverse_dns.hpp"
#include "collectors/packets/transport.hpp"
#include "keyed_hash.hpp"
#include "own_connections.hpp"
#include "theme.hpp"

namespace lumacord::collectors::packets {

namespace {

constexpr std::uint8_t fin_bit = 0x01;
constexpr std::uint8_t syn_bit = 0x02;
constexpr std::uint8_t rst_bit = 0x04;
constexpr std::uint8_t ack_bit = 0x10;

// The question a DNS message asks (or answers), in lower case.
std::optional<std::string> question(Bytes message) {
    auto name = dns_question_name(message);
    if (!name) return std::nullopt;
    return lowercase(*name);
}

// RFC 1035 4.1.1: TC, the second bit of the third header byte, says the answer was cut to fit a
// UDP datagram and the client should ask again over TCP.
bool truncated(Bytes message) { return message.size() >= 3 && (message[2] & 0x02) != 0; }

std::int64_t nanoseconds(std::chrono::seconds s) { return std::chrono::nanoseconds(s).count(); }

// A TCP connection's addresses and ports, the client's first.
struct FlowView {
    std::string_view client;
    std::uint16_t client_port = 0;
    std::string_view server;
    std::uint16_t server_port = 0;
    bool operator==(const FlowView&) const = default;
};

struct Flow {
    std::string client;
    std::uint16_t client_port = 0;
    std::string server;
    std::uint16_t server_port = 0;
    FlowView view() const { return {client, client_port, server, server_port}; }
};

// Addresses and ports come from the network: hashed under this table's own secret.
struct FlowHash {
    using is_transparent = void;
    keyed_hash::HashKey key = keyed_hash::HashKey::random();
    std::size_t operator()(const FlowView& f) const noexcept {
        keyed_hash::SipHasher h(key);
        h.write_text(f.client);
        h.write_int(f.client_port);
        h.write_text(f.server);
        h.write_int(f.server_port);
        return static_cast<std::size_t>(h.finish());
    }
    std::size_t operator()(const Flow& f) const noexcept { return (*this)(f.view()); }
};

struct FlowEqual {
    using is_transparent = void;
    static FlowView view(const FlowView& f) { return f; }
    static FlowView view(const Flow& f) { return f.view(); }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
        return view(a) == view(b);
    }
};

// One connection of a lookup, from its SYN on.
struct TcpLookup {
    std::string name;  // the lookup's question
    std::uint32_t isn = 0;
    bool asked = false;
    bool client_fin = false, server_fin = false, reset = false;
    std::int64_t last_ns = 0;
};

}  // namespace

// The TCP connections of the program's own lookups: the truncated answers that send `host` over
// to TCP, and the connections it opened after them, by their addresses and ports.
class OwnLookupMarker::TcpConnections {
public:
    // A query answered with TC set: `host` asks the same server again over TCP.
    void truncated_answer(const OpenQuery& q, std::int64_t at_ns) {
        auto same = std::find_if(retries_.begin(), retries_.end(), [&](const Retry& r) {
            return r.serial == q.serial && r.client == q.client && r.server == q.server &&
                   r.server_port == q.server_port;
        });
        if (same != retries_.end()) return;
        retries_.push_back(Retry{q.serial, q.name, q.client, q.server, q.server_port, 0, at_ns});
        if (retries_.size() > max_lookups_kept) retries_.pop_front();
    }

    bool own(const PacketRecord& r, const DnsResolver& dns) {
        // Nothing has been truncated lately: the usual case costs one look.
        if (retries_.empty() && connections_.empty()) return false;
        const auto segment = tcp_segment(r.raw, r.raw.size());
        if (!segment) return false;
        forget_old(r.timestamp_ns);
        const FlowView outgoing{r.src, *r.src_port, r.dst, *r.dst_port};
        auto it = connections_.find(outgoing);
        const bool from_client = it != connections_.end();
        if (!from_client) it = connections_.find(FlowView{r.dst, *r.dst_port, r.src, *r.src_port});

        if ((segment->flags & (syn_bit | ack_bit)) == syn_bit) {
            if (from_client) {
                // A SYN sent again; with another sequence number, the same addresses and ports open
                // another connection, whoever opened it.
                if (it->second.isn == segment->seq) return touch(it->second, *segment, true, r.timestamp_ns);
                connections_.erase(it);
            } else if (it != connections_.end()) {
                return false;
            }
            return open(r, outgoing, segment->seq, dns);
        }
        if (it == connections_.end()) return false;
        TcpLookup& c = it->second;
        if (from_client && !c.asked && segment->payload_length > 0) {
            // Its first bytes must ask the lookup's name: anything else is another process's
            // connection after all, counted from here on.
            const auto payload = transport_payload(r.raw, r.raw.size(), false);
            const auto asked =
                payload.size() > 2 && r.dns_id && !r.dns_rcode ? question(payload.subspan(2)) : std::nullopt;
            if (asked != c.name) {
                connections_.erase(it);
                return false;
            }
            c.asked = true;
        }
        return touch(c, *segment, from_client, r.timestamp_ns);
    }

private:
    struct Retry {
        std::uint64_t serial = 0;
        std::string name, client, server;
        std::uint16_t server_port = 0;
        unsigned connections = 0;
        std::int64_t at_ns = 0;  // when the truncated answer came
    };

    // The client of a retry is the host's: its query was the lookup's.
    bool open(const PacketRecord& r, const FlowView& flow, std::uint32_t isn, const DnsResolver& dns) {
        for (auto retry = retries_.begin(); retry != retries_.end(); ++retry) {
            if (retry->client != r.src || retry->server != r.dst || retry->server_port != *r.dst_port) continue;
            if (dns.own_lookup_at(retry->name, r.timestamp_ns) != retry->serial) continue;
            if (retry->connections >= max_queries_per_lookup) return false;
            ++retry->connections;
            if (connections_.size() >= max_tcp_connections) forget_stalest();
            Flow key{std::string(flow.client), flow.client_port, std::string(flow.server), flow.server_port};
            TcpLookup lookup{retry->name, isn, false, false, false, false, r.timestamp_ns};
            connections_.emplace(std::move(key), std::move(lookup));
            return true;
        }
        return false;
    }

    static bool touch(TcpLookup& c, const TcpSegment& segment, bool from_client, std::int64_t at_ns) {
        c.last_ns = std::max(c.last_ns, at_ns);
        if (segment.flags & rst_bit) c.reset = true;
        if (segment.flags & fin_bit) (from_client ? c.client_fin : c.server_fin) = true;
        return true;
    }

    // At most once a second of capture time: the table is walked, not every segment.
    void forget_old(std::int64_t now_ns) {
        if (now_ns < next_sweep_ns_) return;
        next_sweep_ns_ = now_ns + nanoseconds(std::chrono::seconds(1));
        while (!retries_.empty() && now_ns - retries_.front().at_ns > nanoseconds(tcp_retry_wait)) retries_.pop_front();
        std::erase_if(connections_, [&](const auto& entry) {
            const TcpLookup& c = entry.second;
            const bool closed = c.reset || (c.client_fin && c.server_fin);
            return now_ns - c.last_ns > nanoseconds(closed ? tcp_closed_memory : tcp_idle_memory);
        });
    }

    void forget_stalest() {
        auto stalest = std::min_element(connections_.begin(), connections_.end(), [](const auto& a, const auto& b) {
            return a.second.last_ns < b.second.last_ns;
        });
        if (stalest != connections_.end()) connections_.erase(stalest);
    }

    std::deque<Retry> retries_;  // newest last
    std::unordered_map<Flow, TcpLookup, FlowHash, FlowEqual> connections_;
    std::int64_t next_sweep_ns_ = 0;
};

OwnLookupMarker::OwnLookupMarker() : tcp_(std::make_unique<TcpConnections>()) {}
OwnLookupMarker::~OwnLookupMarker() = default;

void OwnLookupMarker::set_local_addresses(std::unordered_set<std::string> addresses) {
    std::lock_guard guard(lock_);
    local_ = std::move(addresses);
}

bool OwnLookupMarker::own(const PacketRecord& r, const DnsResolver& dns) {
    const std::int64_t wait_ns = nanoseconds(answer_wait);
    while (!open_.empty() && (open_.front().expires_ns < r.timestamp_ns || open_.size() > max_open_queries))
        open_.pop_front();
    if (!r.src_port || !r.dst_port) return false;
    if (r.tcp_flags) return tcp_->own(r, dns);
    if (r.protocol != "DNS" || !r.dns_id) return false;
    const auto message = transport_payload(r.raw, r.raw.size(), true);
    const auto name = question(message);
    if (!name) return false;
    if (r.dns_rcode) return own_answer(r, *name, truncated(message));
    const auto serial = own_query(r, *name, dns);
    if (!serial) return false;
    open_.push_back(
        OpenQuery{r.src, r.dst, *name, *r.src_port, *r.dst_port, *r.dns_id, r.timestamp_ns + wait_ns, *serial});
    return true;
}

std::optional<std::uint64_t> OwnLookupMarker::own_query(const PacketRecord& r, const std::string& name,
                                                        const DnsResolver& dns) {
    {
        std::lock_guard guard(lock_);
        if (!local_.contains(r.src)) return std::nullopt;
    }
    const auto serial = dns.own_lookup_at(name, r.timestamp_ns);
    if (!serial) return std::nullopt;
    auto lookup = std::find_if(lookups_.begin(), lookups_.end(), [&](const Lookup& l) { return l.serial == *serial; });
    if (lookup == lookups_.end()) {
        // The lookup's first query: its id is the one every query of this `host` run carries.
        lookups_.push_back(Lookup{*serial, *r.dns_id, 1});
        if (lookups_.size() > max_lookups_kept) lookups_.pop_front();
        return serial;
    }
    if (lookup->id != *r.dns_id || lookup->queries >= max_queries_per_lookup) return std::nullopt;
    ++lookup->queries;
    return serial;
}

bool OwnLookupMarker::own_answer(const PacketRecord& r, const std::string& name, bool cut) {
    auto query = std::find_if(open_.begin(), open_.end(), [&](const OpenQuery& q) {
        return q.id == *r.dns_id && q.client_port == *r.dst_port && q.server_port == *r.src_port && q.client == r.dst &&
               q.server == r.src && q.name == name;
    });
    if (query == open_.end()) return false;
    if (cut) tcp_->truncated_answer(*query, r.timestamp_ns);
    open_.erase(query);
    return true;
}

void mark_own_traffic(PacketRecord& record, OwnLookupMarker& marker, const DnsResolver& dns) {
    record.own_lookup = marker.own(record, dns);
    if (record.own_lookup && record.src_port && record.dst_port)
        own_connections::lookup_seen(!record.tcp_flags, record.src, *record.src_port, record.dst, *record.dst_port,
                                     record.timestamp_ns);
    // Only the SYN opening a connection feeds the detectors: the registry is asked about no other.
    if (record.tcp_flags && (*record.tcp_flags & (syn_bit | ack_bit)) == syn_bit && record.src_port && record.dst_port)
        record.own_connection =
            own_connections::own_at(*record.src_port, record.dst, *record.dst_port, record.timestamp_ns);
}

}  // namespace lumacord::collectors::packets
