// Bandwidth detector.
#include "collectors/network_intel/bandwidth.hpp"

#include <fmt/format.h>

namespace lumacord::collectors::network_intel {

namespace {

// 90 % of t, rounded down, without going through floating point.
std::uint64_t ninety_percent(std::uint64_t t) { return t / 10 * 9 + t % 10 * 9 / 10; }

}  // namespace

std::optional<AlertDraft> BandwidthDetector::observe(const InterfaceRate& e, std::uint64_t threshold) {
    if (threshold == 0) return std::nullopt;
    auto it = bandwidth_.find(e.name);
    if (it == bandwidth_.end()) it = bandwidth_.emplace(e.name, BandwidthState{threshold, threshold, 0, false}).first;
    BandwidthState& s = it->second;

    const bool over = e.rx_rate > s.rx_threshold || e.tx_rate > s.tx_threshold;
    if (!over) {
        // Between 90 % and 100 % the count is kept, so a rate hovering at the line cannot
        // re-arm the alert on every dip.
        if (e.rx_rate < ninety_percent(s.rx_threshold) && e.tx_rate < ninety_percent(s.tx_threshold)) {
            s.over_count = 0;
            s.alerted = false;
        }
        return std::nullopt;
    }
    if (s.over_count < UINT32_MAX) ++s.over_count;
    if (s.over_count < 2 || s.alerted) return std::nullopt;
    s.alerted = true;
    return AlertDraft{AlertSeverity::Warning, AlertCategory::Bandwidth,
                      fmt::format("{}: bandwidth threshold exceeded", e.name),
                      fmt::format("RX: {}/s, TX: {}/s (threshold: {}/s)", format_alert_bytes(e.rx_rate),
                                  format_alert_bytes(e.tx_rate), format_alert_bytes(s.rx_threshold))};
}

}  // namespace lumacord::collectors::network_intel
