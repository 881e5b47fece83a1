#include "collectors/packets/own_lookups.hpp"

#include <fmt/format.h>

#include "collectors/network_intel/events.hpp"
#include "collectors/packets.hpp"
#include "collectors/packets/reverse_dns.hpp"

namespace lumacord::collectors::packets {

namespace {

std::string query_key(std::string_view client, std::string_view server, std::uint16_t id) {
    return fmt::format("{} {} {}", client, server, id);
}

}  // namespace

void OwnLookupMarker::set_local_addresses(std::unordered_set<std::string> addresses) {
    std::lock_guard guard(lock_);
    local_ = std::move(addresses);
}

bool OwnLookupMarker::own(const PacketRecord& r, const DnsResolver& dns) {
    if (r.protocol != "DNS" || !r.dns_id) return false;
    if (r.dns_rcode) {
        std::lock_guard guard(lock_);
        return !open_.empty() && open_.contains(query_key(r.dst, r.src, *r.dns_id));
    }
    const auto name = network_intel::queried_name(r.info);
    if (!name || !dns.asked_lately(*name)) return false;
    std::lock_guard guard(lock_);
    if (!local_.contains(r.src)) return false;
    auto key = query_key(r.src, r.dst, *r.dns_id);
    if (open_.insert(key).second) {
        open_order_.push_back(std::move(key));
        if (open_order_.size() > max_open_queries) {
            open_.erase(open_order_.front());
            open_order_.pop_front();
        }
    }
    return true;
}

}  // namespace lumacord::collectors::packets
