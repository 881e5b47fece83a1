// The alert log and the texts shared by the detectors.
#include "collectors/network_intel/alert.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace lumacord::collectors::network_intel {

std::string_view severity_name(AlertSeverity severity) {
    return severity == AlertSeverity::Critical ? "Critical" : "Warning";
}

std::string_view category_name(AlertCategory category) {
    switch (category) {
        case AlertCategory::PortScan: return "Port Scan";
        case AlertCategory::Beaconing: return "Beaconing";
        case AlertCategory::DnsTunnel: return "DNS Tunnel";
        case AlertCategory::Bandwidth: return "Bandwidth";
    }
    return "Port Scan";
}

void AlertLog::push(AlertDraft draft, Instant now) {
    Alert alert{std::move(draft.message), std::move(draft.detail), now, draft.severity, draft.category};
    if (recent_alerts_.size() >= max_recent) {
        // A flood of warnings (a tunnel alerts on every query) must not push out a critical alert
        // before the next tick sees it and freezes the flight recorder: the oldest warning goes
        // first, the oldest alert only when every recent one is critical.
        auto oldest = std::find_if(recent_alerts_.begin(), recent_alerts_.end(),
                                   [](const Alert& a) { return a.severity != AlertSeverity::Critical; });
        recent_alerts_.erase(oldest == recent_alerts_.end() ? recent_alerts_.begin() : oldest);
    }
    recent_alerts_.push_back(alert);
    alert_history_.push_back(std::move(alert));
    while (alert_history_.size() > history_size) alert_history_.pop_front();
    ++alerts_raised_;
}

void AlertLog::expire(Instant now) {
    std::erase_if(recent_alerts_, [&](const Alert& a) { return aged(a.raised_at, now, recent_for); });
}

std::string format_alert_bytes(std::uint64_t n) {
    const double v = static_cast<double>(n);
    if (n >= 1'000'000'000) return fmt::format("{:.1f} GB", v / 1e9);
    if (n >= 1'000'000) return fmt::format("{:.1f} MB", v / 1e6);
    if (n >= 1'000) return fmt::format("{:.1f} KB", v / 1e3);
    return fmt::format("{} B", n);
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    const auto continuation = [&](std::size_t i) {
        return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
    };
    // A character is at most four bytes, so its first byte is at most three back. Bytes that are
    // continuations further back than that belong to no character and are cut as they fall.
    std::size_t cut = max_bytes;
    for (int back = 0; back < 3 && cut > 0 && continuation(cut); ++back) --cut;
    if (continuation(cut)) cut = max_bytes;
    return text.substr(0, cut);
}

}  // namespace lumacord::collectors::network_intel
