#include "collectors/packets/own_lookups.hpp"

#include <algorithm>
#include <functional>
#include <unordered_map>

#include "collectors/child_sockets.hpp"
#include "collectors/packets.hpp"
#include "collectors/packets/app_layer.hpp"
#include "collectors/packets/reverse_dns.hpp"
#include "collectors/packets/sequence_holes.hpp"
#include "collectors/packets/transport.hpp"
#include "keyed_hash.hpp"
#include "own_connections.hpp"
#include "socket_address.hpp"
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

// One side of a connection's byte stream: where the data taken so far ends, so a segment wholly
// before it is data sent again.
struct StreamSide {
    std::uint32_t next = 0;
    bool known = false;

    bool resent(const TcpSegment& segment) const {
        return known && !sequence_before(next, segment.seq + segment.payload_length);
    }
    void take(const TcpSegment& segment) {
        const std::uint32_t end = segment.seq + segment.payload_length;
        if (!known || sequence_before(next, end)) next = end;
        known = true;
    }
};

// One connection of a lookup.
struct TcpLookup {
    std::uint64_t serial = 0;
    std::string name;  // the lookup's question
    std::uint32_t isn = 0;
    bool has_isn = false;
    std::int64_t syn_ns = 0, last_ns = 0;
    StreamSide client, server;
    std::uint32_t answer_left = 0;  // bytes of the server's answer still to come
    unsigned queries = 0, answers = 0;
    // Taken up once under way (a read of `host` found its socket): its query may have gone before.
    bool joined = false;
    bool client_fin = false, server_fin = false, reset = false;

    bool closed() const { return reset || (client_fin && server_fin); }
    // `host` has let go of it: an answer from now on is one it no longer reads.
    bool given_up() const { return reset || client_fin; }
};

// A DNS message over TCP (RFC 1035 4.2.2: a two-byte length, then the message) starting a
// segment's payload: its length, the question (lower case) and whether it is a response.
struct FramedMessage {
    std::uint16_t length = 0;
    Bytes message;  // what of it the segment holds
    std::string question;
    bool response = false;
    std::uint8_t rcode = 0;
};

// RFC 1035 4.1.1: a response code.
constexpr std::uint8_t servfail = 2;

std::optional<FramedMessage> framed_message(Bytes payload) {
    if (payload.size() < 2) return std::nullopt;
    FramedMessage m;
    m.length = static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
    m.message = payload.subspan(2);
    if (m.message.size() > m.length || m.message.size() < 3) return std::nullopt;
    auto name = question(m.message);
    if (!name) return std::nullopt;
    m.question = std::move(*name);
    m.response = (m.message[2] & 0x80) != 0;
    m.rcode = m.message[3] & 0x0F;
    return m;
}

}  // namespace

// The TCP connections of the program's own lookups: the lookups whose answer came back truncated,
// which send `host` over to TCP, and the connections of their tries, by addresses and ports.
class OwnLookupMarker::TcpConnections {
public:
    using Address = socket_address::Address;
    using IsLocal = std::function<bool(const std::string&)>;
    using IsResolver = std::function<bool(const Address&)>;

    TcpConnections(IsLocal is_local, IsResolver is_resolver)
        : is_local_(std::move(is_local)), is_resolver_(std::move(is_resolver)) {}

    // A query of the lookup answered with TC set: `host` asks again over TCP, that server first.
    void truncated_answer(const OpenQuery& q, std::int64_t at_ns) {
        const auto server = socket_address::parse_address(q.server);
        if (!server) return;
        Phase* phase = phase_of(q.serial);
        if (!phase) {
            Phase fresh;
            fresh.serial = q.serial;
            fresh.name = q.name;
            fresh.server_port = q.server_port;
            phases_.push_back(std::move(fresh));
            if (phases_.size() > max_lookups_kept) phases_.pop_front();
            phase = &phases_.back();
        }
        phase->at_ns = at_ns;
        if (std::find(phase->servers.begin(), phase->servers.end(), *server) == phase->servers.end())
            phase->servers.push_back(*server);
    }

    bool own(const PacketRecord& r, const DnsResolver& dns) {
        // No lookup has gone over to TCP lately: the usual case costs one look.
        if (phases_.empty() && connections_.empty()) return false;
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
                if (it->second.has_isn && it->second.isn == segment->seq) {
                    touch(it->second, *segment, true, r.timestamp_ns);
                    return true;
                }
                connections_.erase(it);
            } else if (it != connections_.end()) {
                return false;
            }
            return open(r, outgoing, *segment, dns);
        }
        if (it == connections_.end()) {
            it = adopt(r);
            if (it == connections_.end()) return false;
            const bool client_side = it->first.client == r.src && it->first.client_port == *r.src_port;
            return carry(it, r, *segment, client_side, dns);
        }
        return carry(it, r, *segment, from_client, dns);
    }

private:
    // A lookup that has gone over to TCP.
    struct Phase {
        std::uint64_t serial = 0;
        std::string name;
        std::uint16_t server_port = 0;
        std::vector<Address> servers;  // that truncated its answers
        std::int64_t at_ns = 0;        // the last truncated answer
        unsigned tries = 0;
        std::optional<Flow> current;  // the try under way
        bool answered = false;        // a try had its answer: `host` opens no more
    };
    // A connection a read of the commands' sockets did not know, at that read's generation; or one
    // that stopped carrying its lookup's exchange, which is never taken back.
    struct Checked {
        Flow flow;
        std::uint64_t generation = 0;
        bool dropped = false;
    };
    using Connections = std::unordered_map<Flow, TcpLookup, FlowHash, FlowEqual>;

    Phase* phase_of(std::uint64_t serial) {
        auto it = std::find_if(phases_.begin(), phases_.end(), [&](const Phase& p) { return p.serial == serial; });
        return it == phases_.end() ? nullptr : &*it;
    }

    // The phase a connection from `client` to `server`:`server_port` could be a try of: from the
    // host's address to one of the lookup's servers or the resolver's. With `dns`, the lookup must
    // be running at `at_ns`.
    Phase* phase_for(const std::string& client, const std::string& server, std::uint16_t server_port,
                     std::int64_t at_ns, const DnsResolver* dns) {
        // The port first: every TCP segment captured while a lookup is over TCP comes through here.
        if (std::none_of(phases_.begin(), phases_.end(), [&](const Phase& p) { return p.server_port == server_port; }))
            return nullptr;
        const auto address = socket_address::parse_address(server);
        if (!address || !is_local_(client)) return nullptr;
        std::optional<bool> resolver;
        for (auto phase = phases_.rbegin(); phase != phases_.rend(); ++phase) {
            if (phase->server_port != server_port) continue;
            if (std::find(phase->servers.begin(), phase->servers.end(), *address) == phase->servers.end()) {
                if (!resolver) resolver = is_resolver_(*address);
                if (!*resolver) continue;
            }
            if (dns && dns->own_lookup_at(phase->name, at_ns) != phase->serial) continue;
            return &*phase;
        }
        return nullptr;
    }

    // Whether a read of `host` found it holding this connection's socket. A connection found not
    // held is looked for again only once a read has found a socket not known before.
    bool held_by_host(const FlowView& flow) {
        const auto local = socket_address::parse_address(flow.client);
        const auto peer = socket_address::parse_address(flow.server);
        if (!local || !peer) return false;
        auto& memory = command::remembered_sockets();
        const std::uint64_t generation = memory.generation();
        auto checked = find_checked(flow);
        if (checked != checked_.end() && (checked->dropped || checked->generation == generation)) return false;
        if (memory.held("TCP", {*local, flow.client_port}, {*peer, flow.server_port})) return true;
        remember_checked(flow, generation, false);
        return false;
    }

    std::deque<Checked>::iterator find_checked(const FlowView& flow) {
        return std::find_if(checked_.begin(), checked_.end(), [&](const Checked& c) { return c.flow.view() == flow; });
    }

    void remember_checked(const FlowView& flow, std::uint64_t generation, bool dropped) {
        if (auto checked = find_checked(flow); checked != checked_.end()) {
            checked->generation = generation;
            checked->dropped = checked->dropped || dropped;
            return;
        }
        checked_.push_back(Checked{
            Flow{std::string(flow.client), flow.client_port, std::string(flow.server), flow.server_port}, generation,
            dropped});
        if (checked_.size() > max_checked) checked_.pop_front();
    }

    // Whether the phase's try under way is over, so another may start.
    bool try_over(const Phase& phase, std::int64_t at_ns) const {
        if (!phase.current) return true;
        const auto it = connections_.find(phase.current->view());
        if (it == connections_.end() || it->second.serial != phase.serial) return true;
        const TcpLookup& c = it->second;
        return c.given_up() || c.server_fin || c.answers > 0 ||
               at_ns - c.syn_ns >= std::chrono::nanoseconds(tcp_try_wait).count();
    }

    bool open(const PacketRecord& r, const FlowView& flow, const TcpSegment& segment, const DnsResolver& dns) {
        Phase* phase = phase_for(r.src, r.dst, *r.dst_port, r.timestamp_ns, &dns);
        if (!phase) return false;
        // Where no read of `host` found the socket, the order tells (the read comes every 100 ms,
        // and a REFUSED answer ends a connection within milliseconds).
        if (!held_by_host(flow)) {
            if (phase->answered || phase->tries >= max_tcp_tries || !try_over(*phase, r.timestamp_ns)) return false;
        }
        ++phase->tries;
        Flow key{std::string(flow.client), flow.client_port, std::string(flow.server), flow.server_port};
        phase->current = key;
        TcpLookup lookup = lookup_of(*phase, r.timestamp_ns);
        lookup.isn = segment.seq;
        lookup.has_isn = true;
        lookup.client.next = segment.seq + 1;
        lookup.client.known = true;
        insert(std::move(key), std::move(lookup));
        return true;
    }

    // A segment of a connection whose SYN was not taken for a try (or not seen) that a read of
    // `host` found: the lookup's after all, from here on.
    Connections::iterator adopt(const PacketRecord& r) {
        for (const bool outgoing : {true, false}) {
            const std::string& client = outgoing ? r.src : r.dst;
            const std::string& server = outgoing ? r.dst : r.src;
            const std::uint16_t client_port = outgoing ? *r.src_port : *r.dst_port;
            const std::uint16_t server_port = outgoing ? *r.dst_port : *r.src_port;
            // `host` may have ended by now: its socket was read while it ran.
            Phase* phase = phase_for(client, server, server_port, r.timestamp_ns, nullptr);
            if (!phase) continue;
            const FlowView flow{client, client_port, server, server_port};
            if (!held_by_host(flow)) return connections_.end();
            Flow key{client, client_port, server, server_port};
            TcpLookup lookup = lookup_of(*phase, r.timestamp_ns);
            lookup.joined = true;
            return insert(std::move(key), std::move(lookup));
        }
        return connections_.end();
    }

    static TcpLookup lookup_of(const Phase& phase, std::int64_t at_ns) {
        TcpLookup lookup;
        lookup.serial = phase.serial;
        lookup.name = phase.name;
        lookup.syn_ns = lookup.last_ns = at_ns;
        return lookup;
    }

    Connections::iterator insert(Flow key, TcpLookup lookup) {
        if (connections_.size() >= max_tcp_connections) forget_stalest();
        return connections_.insert_or_assign(std::move(key), std::move(lookup)).first;
    }

    // A segment of one of the lookups' connections: whether it carries that lookup's exchange and
    // nothing else. From the first that does not, the connection is another process's.
    bool carry(Connections::iterator it, const PacketRecord& r, const TcpSegment& segment, bool from_client,
               const DnsResolver& dns) {
        TcpLookup& c = it->second;
        StreamSide& side = from_client ? c.client : c.server;
        if ((segment.flags & syn_bit) && !from_client && !c.server.known) {
            c.server.next = segment.seq + 1;
            c.server.known = true;
        }
        if (segment.payload_length == 0 || side.resent(segment)) {
            touch(c, segment, from_client, r.timestamp_ns);
            return true;
        }
        const Bytes payload = transport_payload(r.raw, r.raw.size(), false);
        if (!(from_client ? client_asks(c, payload, r.timestamp_ns, dns) : server_answers(c, payload))) {
            remember_checked(it->first.view(), 0, true);
            connections_.erase(it);
            return false;
        }
        side.take(segment);
        touch(c, segment, from_client, r.timestamp_ns);
        return true;
    }

    // The client's data: a whole query of the lookup's name, while the lookup runs.
    static bool client_asks(TcpLookup& c, Bytes payload, std::int64_t at_ns, const DnsResolver& dns) {
        if (c.queries >= max_queries_per_connection || dns.own_lookup_at(c.name, at_ns) != c.serial) return false;
        const auto m = framed_message(payload);
        if (!m || m->response || m->message.size() != m->length || m->question != c.name) return false;
        ++c.queries;
        return true;
    }

    // The server's data: an answer to one of the queries asked, or the rest of one.
    bool server_answers(TcpLookup& c, Bytes payload) {
        if (c.answer_left > 0) {
            if (payload.size() > c.answer_left) return false;
            c.answer_left -= static_cast<std::uint32_t>(payload.size());
            return true;
        }
        const auto m = framed_message(payload);
        const unsigned asked = c.joined ? std::max(c.queries, max_queries_per_connection) : c.queries;
        if (!m || !m->response || m->question != c.name || c.answers >= asked) return false;
        ++c.answers;
        c.answer_left = m->length - static_cast<std::uint32_t>(m->message.size());
        // A try that had its answer ends the lookup's tries, unless `host` had already let go of it
        // or the server failed (then `host` asks the next one: measured).
        if (!c.given_up() && m->rcode != servfail)
            if (Phase* phase = phase_of(c.serial)) phase->answered = true;
        return true;
    }

    static void touch(TcpLookup& c, const TcpSegment& segment, bool from_client, std::int64_t at_ns) {
        c.last_ns = std::max(c.last_ns, at_ns);
        if (segment.flags & rst_bit) c.reset = true;
        if (segment.flags & fin_bit) (from_client ? c.client_fin : c.server_fin) = true;
    }

    // At most once a second of capture time: the table is walked, not every segment.
    void forget_old(std::int64_t now_ns) {
        if (now_ns < next_sweep_ns_) return;
        next_sweep_ns_ = now_ns + nanoseconds(std::chrono::seconds(1));
        while (!phases_.empty() && now_ns - phases_.front().at_ns > nanoseconds(tcp_retry_wait)) phases_.pop_front();
        std::erase_if(connections_, [&](const auto& entry) {
            const TcpLookup& c = entry.second;
            return now_ns - c.last_ns > nanoseconds(c.closed() ? tcp_closed_memory : tcp_idle_memory);
        });
    }

    void forget_stalest() {
        auto stalest = std::min_element(connections_.begin(), connections_.end(), [](const auto& a, const auto& b) {
            return a.second.last_ns < b.second.last_ns;
        });
        if (stalest != connections_.end()) connections_.erase(stalest);
    }

    static constexpr std::size_t max_checked = 64;

    IsLocal is_local_;
    IsResolver is_resolver_;
    std::deque<Phase> phases_;  // newest last
    Connections connections_;
    std::deque<Checked> checked_;
    std::int64_t next_sweep_ns_ = 0;
};

OwnLookupMarker::OwnLookupMarker()
    : tcp_(std::make_unique<TcpConnections>([this](const std::string& address) { return local(address); },
                                            [this](const socket_address::Address& address) {
                                                std::lock_guard guard(lock_);
                                                return std::find(resolvers_.begin(), resolvers_.end(), address) !=
                                                       resolvers_.end();
                                            })) {}
OwnLookupMarker::~OwnLookupMarker() = default;

void OwnLookupMarker::set_local_addresses(std::unordered_set<std::string> addresses) {
    std::lock_guard guard(lock_);
    local_ = std::move(addresses);
}

void OwnLookupMarker::set_resolvers(const std::vector<std::string>& servers) {
    std::vector<socket_address::Address> addresses;
    for (const auto& server : servers)
        if (auto address = socket_address::parse_address(server)) addresses.push_back(*address);
    std::lock_guard guard(lock_);
    resolvers_ = std::move(addresses);
}

bool OwnLookupMarker::local(const std::string& address) {
    std::lock_guard guard(lock_);
    return local_.contains(address);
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
    if (!local(r.src)) return std::nullopt;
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
