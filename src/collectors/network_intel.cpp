// The alert engine: routes events to the detectors and raises what they ask for.
#include "collectors/network_intel.hpp"

#include <type_traits>
#include <utility>
#include <variant>

namespace lumacord::collectors::network_intel {

// Passes each event to the detectors concerned and puts any alert draft they return into one
// shared log. Overloads without an instant read the injected clock and forward, while queued
// events get an instant derived from their capture time, so both routes end in the same code.
// Responses touch only the DNS counters, which pair them with earlier queries, so a query has to
// be observed before its response. Entries expire by age only when `cleanup` is called.
NetworkIntel::NetworkIntel(Clock now) : now_(std::move(now)), last_cleanup_(now_()) {}

void NetworkIntel::push_alert(AlertSeverity severity, AlertCategory category, std::string message,
                              std::string detail) {
    alerts_.push(AlertDraft{severity, category, std::move(message), std::move(detail)}, now_());
}

void NetworkIntel::raise(std::optional<AlertDraft> draft, Instant now) {
    if (draft) alerts_.push(std::move(*draft), now);
}

void NetworkIntel::observe_syn(const SynEvent& e) { observe_syn(e, now_()); }

void NetworkIntel::observe_syn(const SynEvent& e, Instant at) {
    raise(port_scan_.observe(e, at), at);
    raise(beaconing_.observe(e, at), at);
}

void NetworkIntel::observe_dns_query(const DnsQueryEvent& e) { observe_dns_query(e, now_()); }

void NetworkIntel::observe_dns_query(const DnsQueryEvent& e, Instant at) {
    raise(dns_tunnel_.observe(e, at), at);
    dns_counters_.on_query(e, at);
}

// Both clocks are sampled once per batch, so the spacing between events comes from their capture
// times alone and not from how long the loop takes.
void NetworkIntel::observe_queued(const std::deque<QueuedEvent>& events, std::int64_t wall_now_ns) {
    const Instant now = now_();
    for (const QueuedEvent& queued : events) {
        const Instant at = capture_instant(queued.captured_ns, now, wall_now_ns);
        std::visit(
            [&](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, SynEvent>) {
                    observe_syn(e, at);
                } else if constexpr (std::is_same_v<E, DnsQueryEvent>) {
                    observe_dns_query(e, at);
                } else {
                    observe_dns_response(e);
                }
            },
            queued.event);
    }
}

void NetworkIntel::observe_dns_response(const DnsResponseEvent& e) { dns_counters_.on_response(e); }

void NetworkIntel::check_bandwidth(const InterfaceRate& e) {
    raise(bandwidth_.observe(e, bandwidth_threshold), now_());
}

void NetworkIntel::cleanup() {
    const Instant now = now_();
    // `cleanup` may run far more often than the slow tables need. Exactly 30 s is not yet enough,
    // since the comparison is strict.
    if (now - last_cleanup_ > slow_cleanup_every) {
        last_cleanup_ = now;
        port_scan_.expire(now);
        beaconing_.expire(now);
        dns_tunnel_.expire(now);
    }
    // Pending queries live five seconds, too short to wait for the slow pass.
    dns_counters_.expire(now);
    alerts_.expire(now);
}

DnsStats NetworkIntel::dns_stats() const {
    return DnsStats{dns_tunnel_.top_domains(top_domain_count), dns_counters_.total_queries(),
                    dns_counters_.total_responses(), dns_counters_.nxdomain_count(), dns_counters_.latency_buckets()};
}

Instant capture_instant(std::int64_t captured_ns, Instant now, std::int64_t wall_now_ns) {
    // Past this check 0 < captured_ns < wall_now_ns, so the subtraction below is positive and
    // cannot overflow. Captured at 7 s with the wall clock at 10 s gives `now` minus 3 s.
    if (captured_ns <= 0 || captured_ns >= wall_now_ns) return now;
    return now - std::chrono::nanoseconds(wall_now_ns - captured_ns);
}

void observe_packet(NetworkIntel& intel, const packets::PacketRecord& record) {
    PacketEvents events = packet_events(record);
    if (events.syn) intel.observe_syn(*events.syn);
    if (events.dns_query) intel.observe_dns_query(*events.dns_query);
    if (events.dns_response) intel.observe_dns_response(*events.dns_response);
}

}  // namespace lumacord::collectors::network_intel
