#include "collectors/packets/own_lookups.hpp"

#include <algorithm>

#include "collectors/packets.hpp"
#include "collectors/packets/app_layer.hpp"
#include "collectors/packets/reverse_dns.hpp"
#include "collectors/packets/transport.hpp"
#include "own_connections.hpp"
#include "theme.hpp"

namespace lumacord::collectors::packets {

namespace {

constexpr std::uint8_t syn_bit = 0x02;
constexpr std::uint8_t ack_bit = 0x10;

// The question a UDP DNS record asks (or answers), in lower case, from its own bytes.
std::optional<std::string> udp_question(const PacketRecord& r) {
    const auto payload = transport_payload(r.raw, r.raw.size(), true);
    auto name = dns_question_name(payload);
    if (!name) return std::nullopt;
    return lowercase(*name);
}

}  // namespace

void OwnLookupMarker::set_local_addresses(std::unordered_set<std::string> addresses) {
    std::lock_guard guard(lock_);
    local_ = std::move(addresses);
}

bool OwnLookupMarker::own(const PacketRecord& r, const DnsResolver& dns) {
    const std::int64_t wait_ns = std::chrono::nanoseconds(answer_wait).count();
    while (!open_.empty() && (open_.front().expires_ns < r.timestamp_ns || open_.size() > max_open_queries))
        open_.pop_front();
    // The resolver asks over UDP; a TCP record is never one of its lookups.
    if (r.protocol != "DNS" || !r.dns_id || !r.src_port || !r.dst_port || r.tcp_flags) return false;
    const auto name = udp_question(r);
    if (!name) return false;
    if (r.dns_rcode) return own_answer(r, *name);
    if (!own_query(r, *name, dns)) return false;
    open_.push_back(OpenQuery{r.src, r.dst, *name, *r.src_port, *r.dst_port, *r.dns_id, r.timestamp_ns + wait_ns});
    return true;
}

bool OwnLookupMarker::own_query(const PacketRecord& r, const std::string& name, const DnsResolver& dns) {
    {
        std::lock_guard guard(lock_);
        if (!local_.contains(r.src)) return false;
    }
    const auto serial = dns.own_lookup_at(name, r.timestamp_ns);
    if (!serial) return false;
    auto lookup = std::find_if(lookups_.begin(), lookups_.end(), [&](const Lookup& l) { return l.serial == *serial; });
    if (lookup == lookups_.end()) {
        // The lookup's first query: its id is the one every query of this `host` run carries.
        lookups_.push_back(Lookup{*serial, *r.dns_id, 1});
        if (lookups_.size() > max_lookups_kept) lookups_.pop_front();
        return true;
    }
    if (lookup->id != *r.dns_id || lookup->queries >= max_queries_per_lookup) return false;
    ++lookup->queries;
    return true;
}

bool OwnLookupMarker::own_answer(const PacketRecord& r, const std::string& name) {
    auto query = std::find_if(open_.begin(), open_.end(), [&](const OpenQuery& q) {
        return q.id == *r.dns_id && q.client_port == *r.dst_port && q.server_port == *r.src_port && q.client == r.dst &&
               q.server == r.src && q.name == name;
    });
    if (query == open_.end()) return false;
    open_.erase(query);
    return true;
}

void mark_own_traffic(PacketRecord& record, OwnLookupMarker& marker, const DnsResolver& dns) {
    record.own_lookup = marker.own(record, dns);
    // Only the SYN opening a connection feeds the detectors: the registry is asked about no other.
    if (record.tcp_flags && (*record.tcp_flags & (syn_bit | ack_bit)) == syn_bit && record.src_port && record.dst_port)
        record.own_connection =
            own_connections::own_at(*record.src_port, record.dst, *record.dst_port, record.timestamp_ns);
}

}  // namespace lumacord::collectors::packets
