// Per-process traffic estimated from the interfaces' traffic shared out by connection count (the
// host keeps no per-process counters), with each process's CPU share sampled from `ps`.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "collectors/command.hpp"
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

// The name a connection's process is known by in the estimate and the histories: its process
// name, or "pid:{}" with its pid (0 without one) when it has none.
std::string process_key_name(const connections::Connection& connection);

// The incident-bundle form: keys in declaration order, absent values as null.
nlohmann::ordered_json to_json(const ProcessBandwidth& row);

using CpuMap = std::map<std::uint32_t, double>;

// pid -> %CPU from the output of `ps -A -o pid=,pcpu=`; lines that do not hold both are skipped,
// a later line for a pid replaces an earlier one. A %CPU that is no figure for a host of `cores`
// processors (command::cpu_figure) leaves its pid out: no measurement, shown as "—".
CpuMap parse_ps_cpu_text(std::string_view text, unsigned cores = command::host_cores());

// Runs `ps -A -o pid=,pcpu=`; fails when it cannot be started, none when it does not exit
// successfully.
Result<std::optional<CpuMap>> sample_process_cpu();

// What the CPU sampler shares with the tracker.
struct ProcessCpuShared {
    std::mutex mutex;
    CpuMap cpu_usage;  // the latest successful sample
    std::optional<std::string> error;  // ps could not be started; cleared by the next pass that ran it
    std::atomic<bool> sampling{false};
};

// The sampler thread's body: a failed sample keeps the previous map; the marker is cleared last.
void refresh_process_cpu(ProcessCpuShared& shared);

class ProcessBandwidthTracker {
public:
    ProcessBandwidthTracker();

    // The estimate from the latest connection list and interface statistics; replaces `processes`.
    void update(const std::vector<connections::Connection>& connections,
                const std::vector<traffic::InterfaceStats>& interfaces);
    // Starts one CPU sample on its own thread unless one is running.
    void refresh_cpu();

    bool cpu_sampling() const { return cpu_->sampling.load(); }
    CpuMap cpu_usage() const;
    // Why no CPU figures: ps could not be started ("ps not found (install procps)").
    std::optional<std::string> cpu_error() const;

    // Totals of all interfaces at the first update; the byte estimates count from there.
    std::optional<std::uint64_t> baseline_rx_bytes;
    std::optional<std::uint64_t> baseline_tx_bytes;
    // Highest total rate first.
    std::vector<ProcessBandwidth> processes;

private:
    std::shared_ptr<ProcessCpuShared> cpu_;
};

}  // namespace lumacord::collectors::process_bandwidth
