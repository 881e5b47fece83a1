// The Interfaces tab's row helpers: the kind label of an interface name, the row filter and the
// lookup of one interface by name. The screen itself draws with these.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app_types.hpp"
#include "collectors/traffic.hpp"

namespace lumacord::ui::interfaces {

using collectors::traffic::InterfaceInfo;
using collectors::traffic::InterfaceStats;

// "loopback", "vpn", "wifi", "apple", "ap", "bridge", "awdl", "llw" by the name's family, else "—".
std::string_view interface_kind(std::string_view name);

// Whether the row shows under `filter`. "Up" comes from the first facts entry of the same name
// (none: not up); traffic is a receive or send rate above 0.
bool interface_passes_filter(InterfaceFilter filter, std::span<const InterfaceInfo> infos, const InterfaceStats& row);

// The first entry named exactly `name`.
std::optional<InterfaceStats> find_interface_stats(std::vector<InterfaceStats> list, std::string_view name);

}  // namespace lumacord::ui::interfaces
