// The alert engine: port scans, beaconing, DNS tunnels and bandwidth, fed by the run loop with
// events made from packet records and interface rates. Single-threaded, never blocks, never fails.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "collectors/network_intel/alert.hpp"
#include "collectors/network_intel/bandwidth.hpp"
#include "collectors/network_intel/beaconing.hpp"
#include "collectors/network_intel/dns.hpp"
#include "collectors/network_intel/event_queue.hpp"
#include "collectors/network_intel/events.hpp"
#include "collectors/network_intel/port_scan.hpp"

namespace lumacord::collectors::network_intel {

// The DNS summary taken by the flight recorder.
struct DnsStats {
    std::vector<DomainCount> top_domains;  // at most 20, count descending
    std::uint64_t total_queries = 0;
    std::uint64_t total_responses = 0;
    std::uint64_t nxdomain_count = 0;
    LatencyBuckets latency_buckets{};
};

class NetworkIntel {
public:
    using Clock = std::function<Instant()>;

    static constexpr std::uint64_t default_bandwidth_threshold = 100'000'000;
    static constexpr std::chrono::seconds slow_cleanup_every{30};
    static constexpr std::size_t top_domain_count = 20;

    // Tests pass a clock they move by hand.
    explicit NetworkIntel(Clock now = std::chrono::steady_clock::now);

    void push_alert(AlertSeverity severity, AlertCategory category, std::string message, std::string detail);

    void observe_syn(const SynEvent& e);
    void observe_dns_query(const DnsQueryEvent& e);
    void observe_dns_response(const DnsResponseEvent& e);
    // The same at a given instant of the engine's clock: the capture time of a queued event, so the
    // detectors' windows are measured on the wire rather than on the tick that hands it over.
    void observe_syn(const SynEvent& e, Instant at);
    void observe_dns_query(const DnsQueryEvent& e, Instant at);
    // Queued events in order, each at its capture time; `wall_now_ns` is the wall clock's now
    // (epoch nanoseconds) against which capture times are placed.
    void observe_queued(const std::deque<QueuedEvent>& events, std::int64_t wall_now_ns);
    void check_bandwidth(const InterfaceRate& e);
    // Expires pending queries and old recent alerts on every call; ages the detectors' tables at
    // most every 30 seconds.
    void cleanup();

    DnsStats dns_stats() const;

    const std::deque<Alert>& recent_alerts() const { return alerts_.recent_alerts(); }
    const std::deque<Alert>& alert_history() const { return alerts_.alert_history(); }
    std::uint64_t alerts_raised() const { return alerts_.alerts_raised(); }

    // The detectors' tables, read-only.
    const auto& port_scans() const { return port_scan_.port_scans(); }
    const auto& beacons() const { return beaconing_.beacons(); }
    const auto& domain_counts() const { return dns_tunnel_.domain_counts(); }
    const auto& domain_stats() const { return dns_tunnel_.domain_stats(); }
    const auto& pending_queries() const { return dns_counters_.pending_queries(); }
    const auto& bandwidth() const { return bandwidth_.bandwidth(); }

    // Bytes per second; 0 turns the bandwidth detector off. The application sets it from the
    // configuration. An interface keeps the threshold it was first seen with.
    std::uint64_t bandwidth_threshold = default_bandwidth_threshold;

private:
    void raise(std::optional<AlertDraft> draft, Instant now);

    Clock now_;
    AlertLog alerts_;
    Instant last_cleanup_;
    PortScanDetector port_scan_;
    BeaconDetector beaconing_;
    DnsTunnelDetector dns_tunnel_;
    DnsCounters dns_counters_;
    BandwidthDetector bandwidth_;
};

// Hands one packet record's events to the engine at once.
void observe_packet(NetworkIntel& intel, const packets::PacketRecord& record);

// A capture instant (wall clock, epoch nanoseconds) on the engine's monotonic clock: as long before
// `now` as it lies before `wall_now_ns`, never after `now`; unknown (0) is `now`. A wall clock that
// stepped back thus never puts an event in the future.
Instant capture_instant(std::int64_t captured_ns, Instant now, std::int64_t wall_now_ns);

}  // namespace lumacord::collectors::network_intel
