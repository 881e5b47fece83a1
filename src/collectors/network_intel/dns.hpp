// DNS analysis: queries counted per base domain, the long-name and tunnel detectors, and the
// pairing of responses with their queries for the latency buckets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "collectors/network_intel/alert.hpp"
#include "collectors/network_intel/beaconing.hpp"
#include "collectors/network_intel/events.hpp"
#include "collectors/network_intel/recency_table.hpp"

namespace lumacord::collectors::network_intel {

// The last two dot-separated pieces after trailing dots are stripped ("a.b.c." gives "b.c",
// "a..b" gives ".b"); a name of fewer pieces is returned unchanged.
std::string base_domain(std::string_view name);

using DomainCount = std::pair<std::string, std::uint32_t>;

struct DomainStats {
    Instant first_seen;
    // Distinct first labels, kept as their keyed hashes: counting them is all they are for, and
    // a label can be hundreds of bytes long. Keyed, no sender can make two labels count as one.
    std::unordered_set<std::uint64_t> subdomains;
    std::uint32_t count = 0;
};

class DnsTunnelDetector {
public:
    static constexpr std::size_t long_name_bytes = 80;   // longer is suspicious
    static constexpr std::size_t shown_name_bytes = 120;  // of a long name, in the alert
    static constexpr double max_queries_per_minute = 50;
    static constexpr std::size_t max_subdomains = 200;
    static constexpr std::size_t tunnel_subdomains = 31;
    static constexpr std::chrono::seconds rate_window{300};
    // Between trims the counters of random names would grow with every query; at this size they
    // are trimmed at once, as the periodic trim would.
    static constexpr std::size_t max_domain_counts = 4000;
    static constexpr std::size_t trim_domain_counts_above = 1000;
    static constexpr std::size_t domain_counts_kept = 500;
    // Rate state for more domains than this in five minutes only comes from a flood; a new domain
    // then takes the place of the one queried least recently.
    static constexpr std::size_t max_domain_stats = 2000;

    // May ask for a long-name alert or, for a shorter name, a tunnel alert.
    std::optional<AlertDraft> observe(const DnsQueryEvent& e, Instant now);
    // Ages the rate state and trims the counters.
    void expire(Instant now);

    // The `keep` most queried base domains, count descending, ties by name.
    std::vector<DomainCount> top_domains(std::size_t keep) const;

    using DomainCounts = std::unordered_map<std::string, std::uint32_t, keyed_hash::KeyedHash>;
    const DomainCounts& domain_counts() const { return domain_counts_; }
    const RecencyTable<std::string, DomainStats>::Map& domain_stats() const { return domain_stats_.map(); }

private:
    void count(const std::string& base);
    void keep_top_counts(std::size_t keep);

    DomainCounts domain_counts_;
    RecencyTable<std::string, DomainStats> domain_stats_{max_domain_stats};
    keyed_hash::KeyedHash label_hash_;
};

struct PendingQuery {
    std::string name;  // cut to the longest legal name
    Instant seen_at;
    std::int64_t captured_ns = 0;
};

using LatencyBuckets = std::array<std::uint64_t, 8>;

// Bucket of a latency: below 5, 10, 25, 50, 100, 250, 500 ms, then 500 ms and more.
std::size_t latency_bucket(std::int64_t nanoseconds);

// Query and response totals, NXDOMAIN count and latency buckets.
class DnsCounters {
public:
    static constexpr std::chrono::seconds pending_for{5};
    static constexpr std::size_t max_pending = 4096;
    static constexpr std::size_t kept_name_bytes = 255;

    void on_query(const DnsQueryEvent& e, Instant now);
    void on_response(const DnsResponseEvent& e);
    // Forgets the queries that waited five seconds or more.
    void expire(Instant now);

    std::uint64_t total_queries() const { return total_queries_; }
    std::uint64_t total_responses() const { return total_responses_; }
    std::uint64_t nxdomain_count() const { return nxdomain_count_; }
    const LatencyBuckets& latency_buckets() const { return latency_buckets_; }
    const RecencyTable<FlowKey, PendingQuery, FlowKeyHash>::Map& pending_queries() const {
        return pending_queries_.map();
    }

private:
    // Full, the query waiting the longest (the least likely to be answered) goes for a new one.
    RecencyTable<FlowKey, PendingQuery, FlowKeyHash> pending_queries_{max_pending};
    std::uint64_t total_queries_ = 0;
    std::uint64_t total_responses_ = 0;
    std::uint64_t nxdomain_count_ = 0;
    LatencyBuckets latency_buckets_{};
};

}  // namespace lumacord::collectors::network_intel
