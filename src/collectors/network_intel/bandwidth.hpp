// Bandwidth detector: an interface over its threshold on two samples since the rates last fell
// below 90 % of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "collectors/network_intel/alert.hpp"
#include "collectors/network_intel/events.hpp"

namespace lumacord::collectors::network_intel {

struct BandwidthState {
    // Copied from the engine's threshold when the interface is first seen.
    std::uint64_t rx_threshold = 0;
    std::uint64_t tx_threshold = 0;
    std::uint32_t over_count = 0;
    bool alerted = false;
};

class BandwidthDetector {
public:
    // A threshold of 0 turns the detector off: it then neither alerts nor learns interfaces.
    std::optional<AlertDraft> observe(const InterfaceRate& e, std::uint64_t threshold);

    const std::unordered_map<std::string, BandwidthState>& bandwidth() const { return bandwidth_; }

private:
    std::unordered_map<std::string, BandwidthState> bandwidth_;
};

}  // namespace lumacord::collectors::network_intel
