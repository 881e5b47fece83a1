// The flight recorder's record: what each step takes, the caps, and the window.
#include "collectors/incident.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace lumacord::collectors::incident {

namespace {

template <class Queue>
void drop_beyond(Queue& queue, std::size_t limit) {
    while (queue.size() > limit) queue.pop_front();
}

// A record exactly at the cutoff stays.
template <class Queue>
void drop_older(Queue& queue, Instant cutoff) {
    while (!queue.empty() && queue.front().recorded_at < cutoff) queue.pop_front();
}

InterfaceSnapshot snapshot_of(const traffic::InterfaceStats& s) {
    return InterfaceSnapshot{s.name,      s.rx_rate,   s.tx_rate,  s.rx_bytes, s.tx_bytes,
                             s.rx_errors, s.tx_errors, s.rx_drops, s.tx_drops};
}

}  // namespace

std::string format_local_timestamp(UtcTime when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr && ::gmtime_r(&t, &local) == nullptr) return "0000-00-00 00:00:00 +00:00";
    // tm_gmtoff rather than %z: fmt's %z and %Z differ between zone databases and POSIX TZ strings.
    const long offset = local.tm_gmtoff;
    const long magnitude = std::labs(offset);
    return fmt::format("{:%Y-%m-%d %H:%M:%S} {}{:02}:{:02}", local, offset < 0 ? '-' : '+', magnitude / 3600,
                       magnitude % 3600 / 60);
}

std::string window_text(std::chrono::nanoseconds window) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(window).count();
    if (seconds % 60 == 0) return fmt::format("{}m", seconds / 60);
    return fmt::format("{}s", seconds);
}

void FlightRecorder::reset() {
    packets.clear();
    connection_snapshots.clear();
    health_snapshots.clear();
    bandwidth_snapshots.clear();
    dns_snapshots.clear();
    alert_events.clear();
    freeze_reason.reset();
    frozen_at.reset();
    last_packet_number = 0;
    packet_bytes = 0;
    packets_over_budget = 0;
    budget_drops.clear();
    dropped_packets = 0;
    drop_marks.clear();
    alerts_seen = 0;
}

Result<void> FlightRecorder::freeze(std::string_view reason) {
    if (state != RecorderState::Armed) return fail("Flight recorder is not armed");
    state = RecorderState::Frozen;
    frozen_at = clock_.utc();
    freeze_reason = std::string(reason);
    return {};
}

void FlightRecorder::release_oldest_packet(packets::FedPackets& fed) {
    packet_bytes -= packets::record_weight(*packets.front().packet);
    fed.released.push_back(std::move(packets.front().packet));
    packets.pop_front();
}

void FlightRecorder::count_budget_drops(std::uint64_t count, Instant recorded_at) {
    if (count == 0) return;
    if (budget_drops.empty() || budget_drops.back().recorded_at != recorded_at)
        budget_drops.push_back(BudgetDrop{0, recorded_at});
    budget_drops.back().packets += count;
    packets_over_budget += count;
}

void FlightRecorder::record(packets::FedPackets& fed, const std::vector<connections::Connection>& connections,
                            const health::HealthStatus& health, const std::vector<traffic::InterfaceStats>& interfaces,
                            const std::vector<process_bandwidth::ProcessBandwidth>& processes,
                            const network_intel::DnsStats& dns, const std::deque<network_intel::Alert>& alerts,
                            std::uint64_t alerts_raised, std::uint64_t capture_drops) {
    if (state != RecorderState::Armed) return;
    const Instant now = clock_.monotonic();
    const std::string timestamp = format_local_timestamp(clock_.utc());

    // The feed is in number order; anything at or below the newest packet taken is already held.
    auto& fed_records = fed.records;
    const auto first_new = std::upper_bound(fed_records.begin(), fed_records.end(), last_packet_number,
                                            [](std::uint64_t n, const auto& record) { return n < record->number; });
    if (drop_marks.empty()) drop_marks.push_back(DropMark{last_packet_number, capture_drops, now});
    for (auto it = first_new; it != fed_records.end(); ++it) {
        last_packet_number = (*it)->number;
        packet_bytes += packets::record_weight(**it);
        packets.push_back(RecordedPacket{std::move(*it), now});
    }
    while (packets.size() > packet_limit) release_oldest_packet(fed);
    // What goes for its bytes, the count would have kept; it counts for as long as it would have
    // stayed in the window. Those the feed let go of are counted as taken now.
    while (packet_bytes > packet_byte_budget && !packets.empty()) {
        count_budget_drops(1, packets.front().recorded_at);
        release_oldest_packet(fed);
    }
    count_budget_drops(std::exchange(fed.over_budget, 0), now);

    // Alerts raised while the history was full pushed out as many old ones, so the new ones are
    // always its newest entries.
    const std::uint64_t new_alerts = alerts_raised > alerts_seen ? alerts_raised - alerts_seen : 0;
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(new_alerts, alerts.size()));
    for (auto it = alerts.end() - static_cast<std::ptrdiff_t>(take); it != alerts.end(); ++it) {
        alert_events.push_back(AlertEvent{timestamp, std::string(network_intel::severity_name(it->severity)),
                                          std::string(network_intel::category_name(it->category)), it->message,
                                          it->detail, now});
    }
    alerts_seen = std::max(alerts_seen, alerts_raised);
    drop_beyond(alert_events, alert_limit);

    // Sockets change far less often than ticks come: an unchanged list is shared, not copied.
    auto connection_list = !connection_snapshots.empty() && *connection_snapshots.back().connections == connections
                               ? connection_snapshots.back().connections
                               : std::make_shared<const std::vector<connections::Connection>>(connections);
    connection_snapshots.push_back(ConnectionSnapshot{timestamp, std::move(connection_list), now});
    drop_beyond(connection_snapshots, snapshot_limit);

    health_snapshots.push_back(HealthSnapshot{timestamp, health.gateway_rtt_ms, health.gateway_loss_pct,
                                              health.dns_rtt_ms, health.dns_loss_pct, now});
    drop_beyond(health_snapshots, snapshot_limit);

    BandwidthSnapshot bandwidth{timestamp, {}, {}, now};
    bandwidth.interfaces.reserve(interfaces.size());
    for (const auto& stats : interfaces) bandwidth.interfaces.push_back(snapshot_of(stats));
    const std::size_t top = std::min(processes.size(), top_process_count);
    bandwidth.top_processes.assign(processes.begin(), processes.begin() + static_cast<std::ptrdiff_t>(top));
    bandwidth_snapshots.push_back(std::move(bandwidth));
    drop_beyond(bandwidth_snapshots, snapshot_limit);

    dns_snapshots.push_back(DnsSnapshot{timestamp, dns.total_queries, dns.total_responses, dns.nxdomain_count,
                                        dns.latency_buckets, dns.top_domains, now});
    drop_beyond(dns_snapshots, snapshot_limit);

    const Instant cutoff = now - window;
    while (!packets.empty() && packets.front().recorded_at < cutoff) release_oldest_packet(fed);
    while (!budget_drops.empty() && budget_drops.front().recorded_at < cutoff) {
        packets_over_budget -= budget_drops.front().packets;
        budget_drops.pop_front();
    }
    drop_older(connection_snapshots, cutoff);
    drop_older(health_snapshots, cutoff);
    drop_older(bandwidth_snapshots, cutoff);
    drop_older(dns_snapshots, cutoff);
    drop_older(alert_events, cutoff);

    // The span's first mark is the last one taken before the oldest packet kept (or, with no
    // packet kept, the last one before the window).
    drop_marks.push_back(DropMark{last_packet_number, capture_drops, now});
    const auto before_span = [&](const DropMark& mark) {
        return packets.empty() ? mark.recorded_at < cutoff : mark.last_packet_number < packets.front().packet->number;
    };
    while (drop_marks.size() >= 2 && before_span(drop_marks[1])) drop_marks.pop_front();
    const std::uint64_t first = drop_marks.front().capture_drops;
    dropped_packets = capture_drops > first ? capture_drops - first : 0;
}

}  // namespace lumacord::collectors::incident
