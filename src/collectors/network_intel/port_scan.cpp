// Port-scan detector.
#include "collectors/network_intel/port_scan.hpp"

#include <fmt/format.h>

namespace lumacord::collectors::network_intel {

// Counts each source's distinct destination ports, whatever the host, in a window that opens at a
// SYN and does not slide; a window gives at most one alert.
std::optional<AlertDraft> PortScanDetector::observe(const SynEvent& e, Instant now) {
    PortScanState* known = port_scans_.use(e.src);
    PortScanState& s = known ? *known : port_scans_.add(e.src, PortScanState{now, now, {}, false});
    // A SYN exactly 30 s in still counts; at 31 s the set restarts, forgetting even 19 ports.
    if (now - s.window_start > window) {
        s.window_start = now;
        s.ports.clear();
        s.alerted = false;
    }
    s.last_seen = now;
    // Repeated ports add nothing, and the set stops growing at 20.
    if (s.ports.size() < port_threshold) s.ports.insert(e.dst_port);
    if (s.ports.size() < port_threshold || s.alerted) return std::nullopt;
    s.alerted = true;
    return AlertDraft{AlertSeverity::Critical, AlertCategory::PortScan, fmt::format("Port scan from {}", e.src),
                      fmt::format("{} → {} unique ports in {}s targeting {}", e.src, s.ports.size(), window.count(),
                                  e.dst)};
}

void PortScanDetector::expire(Instant now) {
    // Aged by the last SYN, not the window's start, so a source still sending stays.
    port_scans_.erase_if([&](const auto& entry) { return aged(entry.second.last_seen, now, forget_after); });
}

}  // namespace lumacord::collectors::network_intel
