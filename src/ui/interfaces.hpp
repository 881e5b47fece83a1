// The Interfaces tab: the kind label of an interface name, the row filter, the rows the tab lists
// (which the arrows also count), the summary counts, and the tab itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_types.hpp"
#include "collectors/traffic.hpp"
#include "theme.hpp"
#include "tui/frame.hpp"
#include "tui/rect.hpp"
#include "tui/text.hpp"
#include "ui/drawn_rows.hpp"

namespace lumacord {
class App;
}

namespace lumacord::ui::interfaces {

using collectors::traffic::InterfaceInfo;
using collectors::traffic::InterfaceStats;

using collectors::traffic::interface_kind;

// Whether the row shows under `filter`. "Up" comes from the first facts entry of the same name
// (none: not up); traffic is a receive or send rate above 0.
bool interface_passes_filter(InterfaceFilter filter, std::span<const InterfaceInfo> infos, const InterfaceStats& row);

// The first entry named exactly `name`.
std::optional<InterfaceStats> find_interface_stats(std::vector<InterfaceStats> list, std::string_view name);

// The rows the tab lists: those of `list` that pass the App's filter, stable-sorted by the tab's
// sort entry (the collector's order, by name, without one). The selection indexes this list, so
// the arrows count it too.
std::vector<InterfaceStats> listed_interfaces(const App& app, std::vector<InterfaceStats> list);

struct InterfaceSummary {
    std::size_t total = 0;   // every entry, loopback included
    std::size_t active = 0;  // up (by its facts) with traffic
    std::size_t idle = 0;    // without traffic

    bool operator==(const InterfaceSummary&) const = default;
};
InterfaceSummary interface_summary_counts(std::span<const InterfaceStats> stats, std::span<const InterfaceInfo> infos);

// One DETAIL fact: " {label:<width}" in `text_muted`, then the value in its colour.
tui::Line interface_fact_line(std::string_view label, std::string value, tui::Color value_color, std::size_t label_width,
                              const Theme& theme);

// The tab's bands: header bar, filter bar, INTERFACES block, DETAIL block, footer.
struct InterfacesLayout {
    tui::Rect header, filters, list, detail, footer;
};
InterfacesLayout interfaces_layout(tui::Rect area);

// What one frame draws: one copy of the collector's interface list.
struct InterfacesData {
    std::vector<InterfaceStats> interfaces;
};
InterfacesData copy_interfaces_data(const App& app);

// The tab from a copy; gives back the name of the interface drawn on each table row.
DrawnRows<std::string> render_interfaces(tui::Frame& frame, const App& app, tui::Rect area, const InterfacesData& data);

}  // namespace lumacord::ui::interfaces
