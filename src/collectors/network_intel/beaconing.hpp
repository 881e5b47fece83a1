// Beaconing detector: SYNs of one flow at regular intervals (coefficient of variation below 0.15
// over at least five kept intervals between 5 s and an hour).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "collectors/network_intel/alert.hpp"
#include "collectors/network_intel/events.hpp"
#include "collectors/network_intel/recency_table.hpp"
#include "keyed_hash.hpp"

namespace lumacord::collectors::network_intel {

// (src, dst, a 16-bit value): the destination port for beacons, the DNS id for pending queries.
struct FlowKey {
    std::string src;
    std::string dst;
    std::uint16_t port = 0;
    bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
    keyed_hash::HashKey key = keyed_hash::HashKey::random();
    std::size_t operator()(const FlowKey& k) const noexcept;
};

struct BeaconState {
    std::deque<Duration> intervals;  // at most 8, oldest first
    Instant last_seen;
    bool alerted = false;  // never cleared while the flow is remembered
};

class BeaconDetector {
public:
    static constexpr std::size_t max_intervals = 8;
    static constexpr std::size_t min_intervals = 5;
    static constexpr std::int64_t shortest_interval_secs = 5;
    static constexpr std::int64_t longest_interval_secs = 3600;
    static constexpr double max_jitter = 0.15;
    static constexpr std::size_t max_flows = 500;
    static constexpr std::chrono::seconds forget_after{300};

    std::optional<AlertDraft> observe(const SynEvent& e, Instant now);
    // Forgets the flows quiet for five minutes or more.
    void expire(Instant now);

    const std::unordered_map<FlowKey, BeaconState, FlowKeyHash>& beacons() const { return beacons_.map(); }

private:
    // Full, it lets the flow quiet the longest go for a new one.
    RecencyTable<FlowKey, BeaconState, FlowKeyHash> beacons_{max_flows};
};

}  // namespace lumacord::collectors::network_intel
