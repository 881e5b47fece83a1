// DNS analysis: per-domain counters, long-name and tunnel detectors, latency pairing.
#include "collectors/network_intel/dns.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace lumacord::collectors::network_intel {

// Follows DNS traffic along two separate paths. The tunnel detector reduces a query name to its
// base domain, bumps a long-lived counter used for the ranking, and updates a short-lived rate
// state that decides on alerts. The counters remember each query under client, server and id until
// its response arrives or it expires, and the two capture times then give a latency. Tables are
// bounded by size as well as by age, so random names cannot grow them without limit.
std::string base_domain(std::string_view name) {
    std::string_view stripped = name;
    while (!stripped.empty() && stripped.back() == '.') stripped.remove_suffix(1);
    const std::size_t last_dot = stripped.rfind('.');
    if (last_dot == std::string_view::npos) return std::string(name);
    // With the only dot at index 0, `last_dot - 1` would wrap around and the search would find
    // that same dot again, turning ".com" into "com".
    const std::size_t second_dot = last_dot == 0 ? std::string_view::npos : stripped.rfind('.', last_dot - 1);
    // "a.b.example.com." has its last two dots at 11 and 3 once stripped, so the result starts at
    // 4: "example.com".
    const std::size_t begin = second_dot == std::string_view::npos ? 0 : second_dot + 1;
    return std::string(stripped.substr(begin));
}

std::optional<AlertDraft> DnsTunnelDetector::observe(const DnsQueryEvent& e, Instant now) {
    const std::string base = base_domain(e.name);
    count(base);

    DomainStats* stats = domain_stats_.use(base);
    if (!stats) stats = &domain_stats_.add(base, DomainStats{now, {}, 0});
    {
        if (stats->count < UINT32_MAX) ++stats->count;
        const std::string_view first_label = std::string_view(e.name).substr(0, e.name.find('.'));
        if (stats->subdomains.size() < max_subdomains)
            stats->subdomains.insert(label_hash_(first_label));
    }

    // Checked after the state is updated, so long names still count towards the tunnel rate, yet a
    // query yields at most one alert.
    if (e.name.size() > long_name_bytes) {
        return AlertDraft{AlertSeverity::Warning, AlertCategory::DnsTunnel,
                          fmt::format("Suspicious DNS: long query name ({}b)", e.name.size()),
                          fmt::format("Query: {}", cut_at_char_boundary(e.name, shown_name_bytes))};
    }
    // The floor of one second avoids dividing by zero on a domain's first query. It also tames
    // bursts: 40 queries within 0.2 s count as 2400 per minute, not 12000.
    const double elapsed = std::max(seconds_of(now - stats->first_seen), 1.0);
    const double rate = static_cast<double>(stats->count) / elapsed * 60.0;
    if (rate > max_queries_per_minute && stats->subdomains.size() >= tunnel_subdomains) {
        return AlertDraft{AlertSeverity::Critical, AlertCategory::DnsTunnel,
                          fmt::format("DNS tunnel suspect: {}", base),
                          fmt::format("{:.0f} queries/min, {} unique subdomains", rate, stats->subdomains.size())};
    }
    return std::nullopt;
}

void DnsTunnelDetector::count(const std::string& base) {
    auto it = domain_counts_.find(base);
    if (it == domain_counts_.end()) {
        // Trimming has to come before the insertion: it rebuilds the map, which would invalidate
        // `it` and could drop the new name while its count is still 0.
        if (domain_counts_.size() >= max_domain_counts) keep_top_counts(domain_counts_kept);
        it = domain_counts_.emplace(base, 0).first;
    }
    if (it->second < UINT32_MAX) ++it->second;
}

void DnsTunnelDetector::expire(Instant now) {
    // Age runs from the first query, not the latest, so even a busy domain starts over with an
    // empty count and label set once its window has passed.
    domain_stats_.erase_if([&](const auto& entry) { return aged(entry.second.first_seen, now, rate_window); });
    if (domain_counts_.size() > trim_domain_counts_above) keep_top_counts(domain_counts_kept);
}

std::vector<DomainCount> DnsTunnelDetector::top_domains(std::size_t keep) const {
    // Ranked by pointer: only the kept names are copied.
    using Entry = const std::pair<const std::string, std::uint32_t>*;
    std::vector<Entry> ranked;
    ranked.reserve(domain_counts_.size());
    for (const auto& entry : domain_counts_) ranked.push_back(&entry);
    // Breaking ties by name gives a total order, so the result does not depend on the map's
    // iteration order.
    const auto order = [](Entry a, Entry b) {
        return a->second != b->second ? a->second > b->second : a->first < b->first;
    };
    // `partial_sort` needs its middle iterator within the range, so asking for more than there is
    // returns everything.
    keep = std::min(keep, ranked.size());
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep), ranked.end(), order);
    std::vector<DomainCount> top;
    top.reserve(keep);
    for (std::size_t i = 0; i < keep; ++i) top.emplace_back(ranked[i]->first, ranked[i]->second);
    return top;
}

void DnsTunnelDetector::keep_top_counts(std::size_t keep) {
    // These are copies, so they survive the `clear` that follows.
    std::vector<DomainCount> top = top_domains(keep);
    domain_counts_.clear();
    for (auto& [name, n] : top) domain_counts_.emplace(std::move(name), n);
}

// Upper bounds are exclusive: 30 ms passes 5, 10 and 25 and lands in bucket 3, exactly 5 ms goes
// to bucket 1, and 500 ms or more ends at 7, the last bucket.
std::size_t latency_bucket(std::int64_t ns) {
    constexpr std::array<std::int64_t, 7> upper_ms{5, 10, 25, 50, 100, 250, 500};
    std::size_t bucket = 0;
    while (bucket < upper_ms.size() && ns >= upper_ms[bucket] * 1'000'000) ++bucket;
    return bucket;
}

void DnsCounters::on_query(const DnsQueryEvent& e, Instant now) {
    ++total_queries_;
    FlowKey key{e.src, e.dst, e.id};
    // Queries that never get an answer (spoofed, multicast) would otherwise pile up for five
    // seconds each; a full table lets the one waiting the longest go.
    PendingQuery* pending = pending_queries_.use(key);
    // A repeated query with the same key overwrites the earlier entry, so latency is measured from
    // the latest one.
    if (!pending) pending = &pending_queries_.add(std::move(key), PendingQuery{});
    *pending = PendingQuery{std::string(cut_at_char_boundary(e.name, kept_name_bytes)), now, e.captured_ns};
}

void DnsCounters::on_response(const DnsResponseEvent& e) {
    ++total_responses_;
    if (e.rcode == 3) ++nxdomain_count_;
    // Client and server stand where the query had source and destination, so both directions build
    // the same key.
    const FlowKey key{e.client, e.server, e.id};
    const auto it = pending_queries_.map().find(key);
    if (it == pending_queries_.map().end()) return;
    const std::int64_t sent = it->second.captured_ns;
    // `sent` is copied first because erasing invalidates `it`. With the entry gone, a duplicate
    // response still adds to the totals but not to the latencies.
    pending_queries_.erase(key);
    // Both capture instants are needed; a wall clock stepped back between them gives no figure.
    if (sent == 0 || e.captured_ns == 0 || e.captured_ns < sent) return;
    ++latency_buckets_[latency_bucket(e.captured_ns - sent)];
}

void DnsCounters::expire(Instant now) {
    pending_queries_.erase_if([&](const auto& entry) { return aged(entry.second.seen_at, now, pending_for); });
}

}  // namespace lumacord::collectors::network_intel
