// The flight recorder: while armed it keeps a rolling record of the last five minutes of packets,
// alerts and per-tick collector snapshots, which can be frozen and written out as an incident
// bundle (a directory of JSON files, a Markdown summary and a pcap file).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collectors/connections.hpp"
#include "collectors/health.hpp"
#include "collectors/network_intel.hpp"
#include "collectors/packets.hpp"
#include "collectors/process_bandwidth.hpp"
#include "collectors/traffic.hpp"
#include "result.hpp"

namespace lumacord::collectors::incident {

enum class RecorderState : std::uint8_t { Off = 0, Armed = 1, Frozen = 2 };

// Wall-clock instants: when the recorder was armed and frozen, and the times its texts show.
using UtcTime = std::chrono::system_clock::time_point;
// Monotonic instants: only for ageing, so that a clock step neither wipes nor pins the record.
using Instant = std::chrono::steady_clock::time_point;

// "2026-12-16 19:40:31 +05:30": local time with the local offset from UTC.
std::string format_local_timestamp(UtcTime when);

// The window as the header and the summary show it: "5m" for whole minutes, else "90s" (whole
// seconds, cut toward zero).
std::string window_text(std::chrono::nanoseconds window);

struct RecordedPacket {
    // The store's own record: the recorder holds it as long as it needs it, without a copy.
    std::shared_ptr<const packets::PacketRecord> packet;
    Instant recorded_at;
};

struct ConnectionSnapshot {
    std::string timestamp;
    // Shared with the previous snapshot while the list has not changed.
    std::shared_ptr<const std::vector<connections::Connection>> connections;
    Instant recorded_at;
};

struct HealthSnapshot {
    std::string timestamp;
    std::optional<double> gateway_rtt_ms;
    double gateway_loss_pct = 0;
    std::optional<double> dns_rtt_ms;
    double dns_loss_pct = 0;
    Instant recorded_at;
};

struct InterfaceSnapshot {
    std::string name;
    double rx_rate = 0;  // bytes per second
    double tx_rate = 0;
    std::uint64_t rx_bytes_total = 0;
    std::uint64_t tx_bytes_total = 0;
    std::uint64_t rx_errors = 0;
    std::uint64_t tx_errors = 0;
    std::uint64_t rx_drops = 0;
    std::uint64_t tx_drops = 0;
};

struct BandwidthSnapshot {
    std::string timestamp;
    std::vector<InterfaceSnapshot> interfaces;  // in the traffic collector's order
    std::vector<process_bandwidth::ProcessBandwidth> top_processes;  // the first 10, highest total rate first
    Instant recorded_at;
};

struct DnsSnapshot {
    std::string timestamp;
    std::uint64_t total_queries = 0;
    std::uint64_t total_responses = 0;
    std::uint64_t nxdomain_count = 0;
    network_intel::LatencyBuckets latency_buckets{};
    std::vector<network_intel::DomainCount> top_domains;  // count descending, at most 20
    Instant recorded_at;
};

struct AlertEvent {
    std::string timestamp;  // when the recorder took the alert, not when it was raised
    std::string severity;   // "Warning", "Critical"
    std::string category;   // "Port Scan", "Beaconing", "DNS Tunnel", "Bandwidth"
    std::string message;
    std::string detail;
    Instant recorded_at;
};

// The capture's count of packets the kernel dropped, as one recording step read it, and how far
// the packets taken by then went: the drops between two steps belong to the packets of the later.
struct DropMark {
    std::uint64_t last_packet_number = 0;
    std::uint64_t capture_drops = 0;
    Instant recorded_at;
};

// Packets the byte budget let go of, where the count alone would have kept them: how many of those
// recorded at one instant (or, let go before they reached the record, taken at it).
struct BudgetDrop {
    std::uint64_t packets = 0;
    Instant recorded_at;
};

// Where the recorder reads the time; tests move both by hand.
struct RecorderClock {
    std::function<UtcTime()> utc = [] { return std::chrono::system_clock::now(); };
    std::function<Instant()> monotonic = [] { return std::chrono::steady_clock::now(); };
};

class FlightRecorder {
public:
    static constexpr std::size_t packet_limit = 20'000;
    // Frames joined by segmentation offload reach 64 KB: 20,000 of them would be 1.3 GB. The
    // packets are bounded in bytes as well (record_weight), oldest first as for the count, by a
    // budget that 20,000 ordinary packets stay within. The feed holds as much again.
    static constexpr std::size_t packet_byte_budget = packets::RecorderFeed::default_byte_budget;
    static constexpr std::size_t snapshot_limit = 600;
    static constexpr std::size_t alert_limit = 200;
    static constexpr std::size_t top_process_count = 10;

    explicit FlightRecorder(RecorderClock clock = {}) : clock_(std::move(clock)) {}

    // Empties what was recorded; `state` and `armed_at` are the caller's.
    void reset();

    // Only an armed recorder freezes: "Flight recorder is not armed" otherwise, nothing changed.
    Result<void> freeze(std::string_view reason);

    // One step of recording while armed (nothing otherwise): the packets fed since the last call
    // (those numbered above `last_packet_number`), the alerts raised since the last call, one
    // snapshot of each kind; then the caps and the window. `alerts_raised` is the engine's count of
    // alerts ever raised, which tells the new ones apart once the history (`alerts`, oldest first)
    // has stopped growing. `capture_drops` is the capture's count of packets the kernel dropped,
    // ever growing: what it grows by within the span of the packets kept is `dropped_packets`.
    // The records taken from `fed.records` are moved out of it; those the record lets go of (past
    // the caps or the window) are moved into `fed.released`, for the feed to have them freed.
    // `fed.over_budget` counts packets the feed let go of over the byte budget.
    void record(packets::FedPackets& fed, const std::vector<connections::Connection>& connections,
                const health::HealthStatus& health, const std::vector<traffic::InterfaceStats>& interfaces,
                const std::vector<process_bandwidth::ProcessBandwidth>& processes, const network_intel::DnsStats& dns,
                const std::deque<network_intel::Alert>& alerts, std::uint64_t alerts_raised,
                std::uint64_t capture_drops = 0);

    // Writes the incident bundle into `directory` and gives the bundle directory's path. Changes
    // nothing in the recorder.
    Result<std::string> export_bundle(const std::string& directory) const;

    UtcTime utc_now() const { return clock_.utc(); }

    std::deque<RecordedPacket> packets;
    std::deque<ConnectionSnapshot> connection_snapshots;
    std::deque<HealthSnapshot> health_snapshots;
    std::deque<BandwidthSnapshot> bandwidth_snapshots;
    std::deque<DnsSnapshot> dns_snapshots;
    std::deque<AlertEvent> alert_events;
    std::optional<std::string> freeze_reason;
    std::chrono::nanoseconds window = std::chrono::seconds(300);
    std::uint64_t last_packet_number = 0;
    // record_weight of the packets held.
    std::size_t packet_bytes = 0;
    // Packets of the window that the byte budget let go of (the count would have kept them): the
    // record starts later than the window says. `budget_drops` ages them as the packets would have.
    std::uint64_t packets_over_budget = 0;
    std::deque<BudgetDrop> budget_drops;
    // Packets missing inside the record's own time span: those the kernel dropped before the
    // capture read them, from the step before the oldest packet kept to the newest step. Packets
    // older than the window or beyond the cap are the window's edge, not a loss.
    std::uint64_t dropped_packets = 0;
    std::deque<DropMark> drop_marks;
    // Counted in alerts ever raised (see `record`), not in positions of the history.
    std::uint64_t alerts_seen = 0;
    std::optional<UtcTime> armed_at;
    std::optional<UtcTime> frozen_at;
    RecorderState state = RecorderState::Off;

private:
    void release_oldest_packet(packets::FedPackets& fed);
    void count_budget_drops(std::uint64_t count, Instant recorded_at);

    RecorderClock clock_;
};

// The bundle's "summary.md": a one-page reading of the record for a person. Texts from outside
// (names, addresses, domains, alert texts, the reason) pass through the terminal sanitiser, so
// printing the file runs no escape sequence.
std::string write_incident_summary(const FlightRecorder& recorder);

}  // namespace lumacord::collectors::incident
