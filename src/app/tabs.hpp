// The tabs and the one-byte view modes of the Packets, Stats and Timeline tabs, with the labels
// their screens show. The keys step each mode through its values in declaration order.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumacord {

enum class Tab : std::uint8_t {
    Dashboard = 0,
    Connections = 1,
    Interfaces = 2,
    Packets = 3,
    Stats = 4,
    Topology = 5,
    Timeline = 6,
    Processes = 7,
    Insights = 8,
};

inline constexpr std::size_t TAB_COUNT = 9;
inline constexpr std::array<std::string_view, TAB_COUNT> TAB_NAMES = {
    "Dashboard", "Connections", "Interfaces", "Packets", "Stats", "Topology", "Timeline", "Processes", "Insights"};

constexpr std::uint8_t tab_index(Tab tab) { return static_cast<std::uint8_t>(tab); }
// Indexes past the last tab give the Dashboard.
constexpr Tab tab_from_index(std::uint8_t index) {
    return index < TAB_COUNT ? static_cast<Tab>(index) : Tab::Dashboard;
}
constexpr std::string_view tab_name(Tab tab) { return TAB_NAMES[tab_index(tab)]; }

enum class StreamDirection : std::uint8_t { Both = 0, AtoB = 1, BtoA = 2 };
enum class StatsRange : std::uint8_t { OneMinute = 0, FiveMinutes = 1, FifteenMinutes = 2, OneHour = 3, Day = 4, Session = 5 };
enum class TimelineFilter : std::uint8_t { All = 0, Crit = 1, Warn = 2, Conn = 3, Dns = 4, Rtt = 5, Iface = 6 };
enum class TimelineWindow : std::uint8_t {
    OneMinute = 0,
    FiveMinutes = 1,
    FifteenMinutes = 2,
    ThirtyMinutes = 3,
    OneHour = 4,
};

constexpr std::string_view label(StreamDirection d) {
    switch (d) {
        case StreamDirection::Both: return "[a] Both";
        case StreamDirection::AtoB: return "[→] A→B";
        case StreamDirection::BtoA: return "[←] B→A";
    }
    return "[a] Both";
}

constexpr std::string_view label(StatsRange r) {
    constexpr std::array<std::string_view, 6> labels = {"1m", "5m", "15m", "1h", "24h", "session"};
    const auto i = static_cast<std::size_t>(r);
    return i < labels.size() ? labels[i] : labels.back();
}

constexpr std::string_view label(TimelineFilter f) {
    constexpr std::array<std::string_view, 7> labels = {"all", "crit", "warn", "conn", "dns", "rtt", "iface"};
    const auto i = static_cast<std::size_t>(f);
    return i < labels.size() ? labels[i] : labels.front();
}

constexpr std::string_view label(TimelineWindow w) {
    constexpr std::array<std::string_view, 5> labels = {"1m", "5m", "15m", "30m", "1h"};
    const auto i = static_cast<std::size_t>(w);
    return i < labels.size() ? labels[i] : labels[1];
}

constexpr std::chrono::seconds window_length(TimelineWindow w) {
    constexpr std::array<std::int64_t, 5> seconds = {60, 300, 900, 1800, 3600};
    const auto i = static_cast<std::size_t>(w);
    return std::chrono::seconds(i < seconds.size() ? seconds[i] : seconds[1]);
}

// "1m" 0, "15m" 2, "30m" 3, "1h" 4, exactly; any other text (including "5m") the 5-minute window.
constexpr TimelineWindow timeline_window_from_name(std::string_view name) {
    if (name == "1m") return TimelineWindow::OneMinute;
    if (name == "15m") return TimelineWindow::FifteenMinutes;
    if (name == "30m") return TimelineWindow::ThirtyMinutes;
    if (name == "1h") return TimelineWindow::OneHour;
    return TimelineWindow::FiveMinutes;
}

// The value after the given one, the last wrapping to the first.
constexpr StatsRange next(StatsRange r) { return static_cast<StatsRange>((static_cast<std::uint8_t>(r) + 1) % 6); }
constexpr TimelineFilter next(TimelineFilter f) {
    return static_cast<TimelineFilter>((static_cast<std::uint8_t>(f) + 1) % 7);
}
constexpr TimelineWindow next(TimelineWindow w) {
    return static_cast<TimelineWindow>((static_cast<std::uint8_t>(w) + 1) % 5);
}

// An interface change found by the tick; the Timeline lists them.
enum class InterfaceEventKind : std::uint8_t { Up = 0, Down = 1, IpChanged = 2, Added = 3, Removed = 4 };

constexpr std::string_view label(InterfaceEventKind k) {
    constexpr std::array<std::string_view, 5> labels = {"up", "down", "ip-changed", "added", "removed"};
    return labels[static_cast<std::size_t>(k) % labels.size()];
}

struct InterfaceEvent {
    std::string iface;
    std::string detail;
    std::chrono::steady_clock::time_point time;  // the tick that found it; one reading shares it
    InterfaceEventKind kind = InterfaceEventKind::Up;

    bool operator==(const InterfaceEvent&) const = default;
};

}  // namespace lumacord
