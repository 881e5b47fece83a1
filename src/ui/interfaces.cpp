#include "ui/interfaces.hpp"

#include <array>
#include <utility>

namespace lumacord::ui::interfaces {

std::string_view interface_kind(std::string_view name) {
    if (name == "lo" || name == "lo0") return "loopback";
    // First match wins, so "ap" must come after "anpi".
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> prefixes = {{
        {"utun", "vpn"},
        {"tun", "vpn"},
        {"wg", "vpn"},
        {"en", "wifi"},
        {"wlan", "wifi"},
        {"wlp", "wifi"},
        {"anpi", "apple"},
        {"ap", "ap"},
        {"bridge", "bridge"},
        {"awdl", "awdl"},
        {"llw", "llw"},
    }};
    for (const auto& [prefix, kind] : prefixes)
        if (name.starts_with(prefix)) return kind;
    return "—";
}

bool interface_passes_filter(InterfaceFilter filter, std::span<const InterfaceInfo> infos, const InterfaceStats& row) {
    bool up = false;
    for (const auto& info : infos) {
        if (info.name == row.name) {
            up = info.is_up;
            break;
        }
    }
    // A NaN rate is not above 0.
    const bool traffic = row.rx_rate > 0 || row.tx_rate > 0;
    switch (filter) {
        case InterfaceFilter::Active: return up && traffic;
        case InterfaceFilter::All: return true;
        case InterfaceFilter::Wifi: return interface_kind(row.name) == "wifi";
        case InterfaceFilter::Vpn: return interface_kind(row.name) == "vpn";
        case InterfaceFilter::Idle: return !traffic;
    }
    return true;
}

std::optional<InterfaceStats> find_interface_stats(std::vector<InterfaceStats> list, std::string_view name) {
    for (auto& entry : list)
        if (entry.name == name) return std::move(entry);
    return std::nullopt;
}

}  // namespace lumacord::ui::interfaces
