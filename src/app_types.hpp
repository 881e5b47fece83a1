// The one-byte view modes the application state keeps for the Connections and Interfaces tabs,
// with the labels their chips show. The keys step each through its values in declaration order.
#pragma once

#include <cstdint>
#include <string_view>

namespace lumacord {

enum class ConnectionStateFilter : std::uint8_t { All = 0, Established = 1, Listen = 2, TimeWait = 3 };
enum class ConnectionGroupMode : std::uint8_t { Process = 0, Remote = 1, None = 2 };
enum class InterfaceFilter : std::uint8_t { Active = 0, All = 1, Wifi = 2, Vpn = 3, Idle = 4 };

constexpr std::string_view label(ConnectionStateFilter f) {
    switch (f) {
        case ConnectionStateFilter::All: return "all";
        case ConnectionStateFilter::Established: return "established";
        case ConnectionStateFilter::Listen: return "listen";
        case ConnectionStateFilter::TimeWait: return "time-wait";
    }
    return "all";
}

constexpr std::string_view label(ConnectionGroupMode m) {
    switch (m) {
        case ConnectionGroupMode::Process: return "process";
        case ConnectionGroupMode::Remote: return "remote";
        case ConnectionGroupMode::None: return "none";
    }
    return "process";
}

constexpr std::string_view label(InterfaceFilter f) {
    switch (f) {
        case InterfaceFilter::Active: return "active";
        case InterfaceFilter::All: return "all";
        case InterfaceFilter::Wifi: return "wifi";
        case InterfaceFilter::Vpn: return "vpn";
        case InterfaceFilter::Idle: return "idle";
    }
    return "active";
}

// The value after `f`, the last one wrapping to the first.
constexpr ConnectionStateFilter next(ConnectionStateFilter f) {
    return static_cast<ConnectionStateFilter>((static_cast<std::uint8_t>(f) + 1) % 4);
}
constexpr ConnectionGroupMode next(ConnectionGroupMode m) {
    return static_cast<ConnectionGroupMode>((static_cast<std::uint8_t>(m) + 1) % 3);
}
constexpr InterfaceFilter next(InterfaceFilter f) {
    return static_cast<InterfaceFilter>((static_cast<std::uint8_t>(f) + 1) % 5);
}

}  // namespace lumacord
