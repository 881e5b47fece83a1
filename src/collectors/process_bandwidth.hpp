// Per-process traffic estimated from the interfaces' traffic shared out by connection count,
// with each process's CPU share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "collectors/connections.hpp"
#include "collectors/traffic.hpp"

namespace lumacord::collectors::process_bandwidth {

struct ProcessBandwidth {
    std::string process_name;  // "pid:{}" for connections without a name
    std::optional<std::uint32_t> pid;
    std::uint64_t rx_bytes = 0;  // estimated since the first update
    std::uint64_t tx_bytes = 0;
    double rx_rate = 0;  // bytes per second
    double tx_rate = 0;
    std::uint32_t connection_count = 0;  // connections in state ESTABLISHED
    std::optional<double> rtt_ms;        // from the kernel RTT, which nothing fills
    std::optional<double> cpu_percent;

    bool operator==(const ProcessBandwidth&) const = default;
};

// Placeholder until the estimate is built: no rows, and neither step does anything yet.
class ProcessBandwidthTracker {
public:
    // The estimate from the latest connection list and interface statistics.
    void update(const std::vector<connections::Connection>&, const std::vector<traffic::InterfaceStats>&) {}
    // Starts one CPU sample (`ps`) on its own thread unless one is running.
    void refresh_cpu() {}

    // Highest total rate first.
    std::vector<ProcessBandwidth> processes;
};

}  // namespace lumacord::collectors::process_bandwidth
