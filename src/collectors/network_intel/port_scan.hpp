// Port-scan detector: one source reaching 20 distinct destination ports within 30 seconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "collectors/network_intel/alert.hpp"
#include "collectors/network_intel/events.hpp"
#include "collectors/network_intel/recency_table.hpp"

namespace lumacord::collectors::network_intel {

struct PortScanState {
    Instant window_start;
    Instant last_seen;
    // Never more than `port_threshold`: once that many are seen the source has decided.
    std::unordered_set<std::uint16_t, keyed_hash::KeyedHash> ports;
    bool alerted = false;
};

class PortScanDetector {
public:
    static constexpr std::size_t port_threshold = 20;
    static constexpr std::chrono::seconds window{30};
    static constexpr std::size_t max_sources = 1000;
    static constexpr std::chrono::seconds forget_after{300};

    std::optional<AlertDraft> observe(const SynEvent& e, Instant now);
    // Forgets the sources quiet for five minutes or more.
    void expire(Instant now);

    const RecencyTable<std::string, PortScanState>::Map& port_scans() const { return port_scans_.map(); }

private:
    // Full, it lets the source quiet the longest go for a new one.
    RecencyTable<std::string, PortScanState> port_scans_{max_sources};
};

}  // namespace lumacord::collectors::network_intel
