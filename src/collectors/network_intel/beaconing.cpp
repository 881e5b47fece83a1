// Beaconing detector.
#include "collectors/network_intel/beaconing.hpp"

#include <cmath>

#include <fmt/format.h>

namespace lumacord::collectors::network_intel {

// Detects flows whose SYNs come at a steady pace. Each SYN finds or creates the state of its flow,
// adds the gap since the previous SYN to a short sliding list, and the spread of that list
// relative to its mean decides on an alert. The hash is keyed, and source, destination and port
// all feed it, matching the fields equality compares.
std::size_t FlowKeyHash::operator()(const FlowKey& k) const noexcept {
    keyed_hash::SipHasher h(key);
    h.write_text(k.src);
    h.write_text(k.dst);
    h.write_int(k.port);
    return static_cast<std::size_t>(h.finish());
}

std::optional<AlertDraft> BeaconDetector::observe(const SynEvent& e, Instant now) {
    FlowKey key{e.src, e.dst, e.dst_port};
    BeaconState* known = beacons_.use(key);
    // A new flow starts with `last_seen` at now, so its first gap is zero and is not kept: five
    // intervals take at least six SYNs.
    BeaconState& s = known ? *known : beacons_.add(std::move(key), BeaconState{{}, now, false});
    const Duration interval = now - s.last_seen;
    s.last_seen = now;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
    // Whole seconds are compared, so 4.9 s is rejected and 3600.9 s kept.
    if (whole >= shortest_interval_secs && whole <= longest_interval_secs) {
        s.intervals.push_back(interval);
        if (s.intervals.size() > max_intervals) s.intervals.pop_front();
    }
    if (s.intervals.size() < min_intervals || s.alerted) return std::nullopt;

    const double n = static_cast<double>(s.intervals.size());
    double sum = 0;
    for (Duration d : s.intervals) sum += seconds_of(d);
    const double mean = sum / n;
    if (!(mean > 0)) return std::nullopt;
    double squares = 0;
    for (Duration d : s.intervals) squares += (seconds_of(d) - mean) * (seconds_of(d) - mean);
    // Gaps of 10, 10, 10, 10 and 12 s: mean 10.4, deviation 0.8, ratio about 0.077, which alerts.
    const double cv = std::sqrt(squares / n) / mean;
    if (!(cv < max_jitter)) return std::nullopt;

    s.alerted = true;
    return AlertDraft{AlertSeverity::Warning, AlertCategory::Beaconing,
                      fmt::format("Beaconing: {} → {}:{}", e.src, e.dst, e.dst_port),
                      fmt::format("Regular interval {:.1f}s (jitter {:.1f}%), {} samples", mean, cv * 100,
                                  s.intervals.size())};
}

void BeaconDetector::expire(Instant now) {
    beacons_.erase_if([&](const auto& entry) { return aged(entry.second.last_seen, now, forget_after); });
}

}  // namespace lumacord::collectors::network_intel
