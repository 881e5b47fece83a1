// Hand-made collector facts for the App and screen tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "collectors/traffic.hpp"

namespace lumacord::testing {

inline collectors::traffic::InterfaceInfo iface(std::string name, bool up, std::optional<std::string> ipv4 = {},
                                                std::optional<std::uint32_t> mtu = {}) {
    collectors::traffic::InterfaceInfo i;
    i.name = std::move(name);
    i.is_up = up;
    i.ipv4 = std::move(ipv4);
    i.mtu = mtu;
    return i;
}

}  // namespace lumacord::testing
