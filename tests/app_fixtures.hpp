// Hand-made collector facts for the App and screen tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "app.hpp"
#include "collectors/traffic.hpp"
#include "tui/buffer.hpp"
#include "tui/frame.hpp"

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

// One frame as the run loop draws it, into a buffer of `area`'s size: the App keeps the area and
// the rows the lists drew, which clicks and Enter then act on.
inline tui::Buffer draw_app(App& app, tui::Rect area) {
    tui::Buffer buf(area);
    tui::Frame frame(buf);
    render_app(frame, app);
    return buf;
}

}  // namespace lumacord::testing
