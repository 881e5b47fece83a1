// Alerts as the engine raises them, and the log that keeps them: the last minute for the screens,
// the newest 100 for the flight recorder, and a count of every alert ever raised.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace lumacord::collectors::network_intel {

// Every time inside the engine is a reading of a monotonic clock.
using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// True when at least `limit` has passed from `then` to `now`.
inline bool aged(Instant then, Instant now, Duration limit) { return now - then >= limit; }

// Whole duration in seconds, fractions included.
inline double seconds_of(Duration d) { return std::chrono::duration<double>(d).count(); }

enum class AlertSeverity : std::uint8_t { Warning = 0, Critical = 1 };
enum class AlertCategory : std::uint8_t { PortScan = 0, Beaconing = 1, DnsTunnel = 2, Bandwidth = 3 };

// "Warning", "Critical".
std::string_view severity_name(AlertSeverity severity);
// "Port Scan", "Beaconing", "DNS Tunnel", "Bandwidth".
std::string_view category_name(AlertCategory category);

struct Alert {
    std::string message;  // one-line title
    std::string detail;   // second line
    Instant raised_at;
    AlertSeverity severity = AlertSeverity::Warning;
    AlertCategory category = AlertCategory::PortScan;
};

// What a detector asks to raise; the log stamps it.
struct AlertDraft {
    AlertSeverity severity;
    AlertCategory category;
    std::string message;
    std::string detail;
};

class AlertLog {
public:
    static constexpr std::size_t history_size = 100;
    // Alerts stay recent for this long.
    static constexpr std::chrono::seconds recent_for{60};
    // A tunnel raises an alert per query, so a fast one could fill a minute with far more alerts
    // than any screen shows; beyond this the oldest recent warning goes first (the oldest alert
    // when all are critical).
    static constexpr std::size_t max_recent = 1000;

    void push(AlertDraft draft, Instant now);
    // Drops the recent alerts that are a minute old or more, keeping order.
    void expire(Instant now);

    // Oldest first.
    const std::deque<Alert>& recent_alerts() const { return recent_alerts_; }
    const std::deque<Alert>& alert_history() const { return alert_history_; }
    // Every alert ever pushed: lets a reader of the history tell which alerts are new to it after
    // the history has started dropping its oldest.
    std::uint64_t alerts_raised() const { return alerts_raised_; }

private:
    std::deque<Alert> recent_alerts_;
    std::deque<Alert> alert_history_;
    std::uint64_t alerts_raised_ = 0;
};

// n bytes with one decimal in steps of 1000: "999 B", "1.0 KB", "1.5 MB", "2.0 GB".
std::string format_alert_bytes(std::uint64_t n);

// The longest beginning of `text` of at most `max_bytes` bytes that does not split a UTF-8
// character.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace lumacord::collectors::network_intel
