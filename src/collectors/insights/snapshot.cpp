// The insight snapshot: what the newest records, the connection list and the health probe say,
// cut to a size that keeps every request to the model small.
#include <algorithm>

#include "collectors/insights.hpp"
#include "collectors/network_intel/events.hpp"

namespace lumacord::collectors::insights {

namespace {

// Destinations are cut after all of them are counted and sorted, while names and expert lines stop
// being added once full and so keep the oldest of the examined records.
constexpr std::size_t TOP_DESTINATIONS = 10;
constexpr std::size_t DNS_NAMES = 20;
constexpr std::size_t EXPERT_LINES = 10;
// Tested before a record adds its two addresses, so the map can end at 51.
constexpr std::size_t RESOLVED_GATE = 50;

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

InsightSnapshot build_insight_snapshot(std::span<const std::shared_ptr<const packets::PacketRecord>> packets,
                                       const std::vector<connections::Connection>& connections,
                                       const health::HealthStatus& health, std::string rx_rate_text,
                                       std::string tx_rate_text) {
    using packets::ExpertLevel;
    InsightSnapshot s;
    s.total_packets = packets.size();
    // span::last must not be asked for more than the span holds, hence the test. With 1200
    // records, those at 700 to 1199 are examined, while total_packets stays 1200.
    const auto examined = packets.size() > EXAMINED_PACKETS ? packets.last(EXAMINED_PACKETS) : packets;

    // The keys and names in both maps are views into the records, which the caller's shared
    // pointers keep alive; they are copied into the snapshot before returning.
    std::map<std::string_view, std::uint64_t> destinations;
    std::map<std::string_view, std::string_view> resolved;
    for (const auto& pointer : examined) {
        const packets::PacketRecord& r = *pointer;
        ++s.protocol_counts[r.protocol];
        if (!r.dst.empty()) ++destinations[r.dst];
        // emplace leaves an existing entry alone, so the first name seen for an address stays. At
        // 49 entries the gate is still open and one record can bring the map to 51.
        if (resolved.size() < RESOLVED_GATE) {
            if (r.dst_host) resolved.emplace(r.dst, *r.dst_host);
            if (r.src_host) resolved.emplace(r.src, *r.src_host);
        }
        // The program's own reverse lookups are neither the host's lookups nor its DNS errors.
        if (packets::counted_dns(r) && contains(r.info, "Query") && !contains(r.info, "response")) {
            // A name is added once, in order of first appearance; the linear search stays cheap
            // because the list ends at 20.
            const auto name = network_intel::queried_name(r.info);
            if (name && s.dns_queries.size() < DNS_NAMES &&
                std::find(s.dns_queries.begin(), s.dns_queries.end(), *name) == s.dns_queries.end()) {
                s.dns_queries.emplace_back(*name);
            }
        }
        // A null pointer means the record adds no line, either because it is one of the program's
        // own lookups or because its level is neither error nor warning.
        auto* lines = r.own_lookup ? nullptr
                      : r.expert == ExpertLevel::Error ? &s.errors
                      : r.expert == ExpertLevel::Warning ? &s.warnings
                                                          : nullptr;
        if (lines && lines->size() < EXPERT_LINES) lines->push_back(r.protocol + " " + r.src + " → " + r.dst + " " + r.info);
    }

    // The map gives addresses in text order and the stable sort keeps it among equals: a 3, b 7, c
    // 3 becomes b, a, c. The cut has to follow the sort, or busy addresses late in the map would
    // be lost.
    s.top_destinations.reserve(destinations.size());
    for (const auto& [address, count] : destinations) s.top_destinations.emplace_back(address, count);
    std::stable_sort(s.top_destinations.begin(), s.top_destinations.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (s.top_destinations.size() > TOP_DESTINATIONS) s.top_destinations.resize(TOP_DESTINATIONS);
    for (const auto& [address, name] : resolved) s.resolved_addresses.emplace_back(address, name);

    // Any state other than this exact text counts as other, and the subtraction cannot wrap
    // because the count never exceeds the list's size.
    s.established = static_cast<std::size_t>(std::count_if(
        connections.begin(), connections.end(), [](const auto& c) { return c.state == "ESTABLISHED"; }));
    s.other_connections = connections.size() - s.established;
    // A missing round-trip time stays missing here, and user_text then leaves out that probe's
    // line.
    s.gateway_rtt_ms = health.gateway_rtt_ms;
    s.dns_rtt_ms = health.dns_rtt_ms;
    s.gateway_loss_pct = health.gateway_loss_pct;
    s.dns_loss_pct = health.dns_loss_pct;
    s.rx_rate_text = std::move(rx_rate_text);
    s.tx_rate_text = std::move(tx_rate_text);
    return s;
}

}  // namespace lumacord::collectors::insights
