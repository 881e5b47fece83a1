// The alert engine: routes events to the detectors and raises what they ask for.
#include "collectors/network_intel.hpp"

#include <utility>

namespace lumacord::collectors::network_intel {

NetworkIntel::NetworkIntel(Clock now) : now_(std::move(now)), last_cleanup_(now_()) {}

void NetworkIntel::push_alert(AlertSeverity severity, AlertCategory category, std::string message,
                              std::string detail) {
    alerts_.push(AlertDraft{severity, category, std::move(message), std::move(detail)}, now_());
}

void NetworkIntel::raise(std::optional<AlertDraft> draft, Instant now) {
    if (draft) alerts_.push(std::move(*draft), now);
}

void NetworkIntel::observe_syn(const SynEvent& e) {
    const Instant now = now_();
    raise(port_scan_.observe(e, now), now);
    raise(beaconing_.observe(e, now), now);
}

void NetworkIntel::observe_dns_query(const DnsQueryEvent& e) {
    const Instant now = now_();
    raise(dns_tunnel_.observe(e, now), now);
    dns_counters_.on_query(e, now);
}

void NetworkIntel::observe_dns_response(const DnsResponseEvent& e) { dns_counters_.on_response(e); }

void NetworkIntel::check_bandwidth(const InterfaceRate& e) {
    raise(bandwidth_.observe(e, bandwidth_threshold), now_());
}

void NetworkIntel::cleanup() {
    const Instant now = now_();
    if (now - last_cleanup_ > slow_cleanup_every) {
        last_cleanup_ = now;
        port_scan_.expire(now);
        beaconing_.expire(now);
        dns_tunnel_.expire(now);
    }
    dns_counters_.expire(now);
    alerts_.expire(now);
}

DnsStats NetworkIntel::dns_stats() const {
    return DnsStats{dns_tunnel_.top_domains(top_domain_count), dns_counters_.total_queries(),
                    dns_counters_.total_responses(), dns_counters_.nxdomain_count(), dns_counters_.latency_buckets()};
}

void observe_packet(NetworkIntel& intel, const packets::PacketRecord& record) {
    PacketEvents events = packet_events(record);
    if (events.syn) intel.observe_syn(*events.syn);
    if (events.dns_query) intel.observe_dns_query(*events.dns_query);
    if (events.dns_response) intel.observe_dns_response(*events.dns_response);
}

}  // namespace lumacord::collectors::network_intel
