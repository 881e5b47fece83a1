/*
 * Picks, orders and counts the interface rows, reading filter, facts and sort entry from the App
 * without changing them. interface_passes_filter is the shared test: listed_interfaces erases the
 * rows that fail it and then sorts the rest, while interface_summary_counts applies its Active and
 * Idle cases to the list as given. A change to that test therefore moves both the rows and the
 * counts.
 */
#include "ui/interfaces.hpp"

#include <algorithm>
#include <utility>

#include "app.hpp"
#include "format.hpp"
#include "sort.hpp"

namespace lumacord::ui::interfaces {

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
    // Active and Idle are not opposites: a row with traffic whose facts are missing or say down is
    // in neither, so the two counts can add up to less than the total.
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
    // The list is the function's own copy, so the match can be moved out instead of copied again.
    for (auto& entry : list)
        if (entry.name == name) return std::move(entry);
    return std::nullopt;
}

std::vector<InterfaceStats> listed_interfaces(const App& app, std::vector<InterfaceStats> list) {
    std::erase_if(list, [&](const InterfaceStats& row) {
        return !interface_passes_filter(app.interface_filter, app.interfaces, row);
    });
    const auto entry = app.sort_states.find(sort::INTERFACES_TAB);
    if (entry == app.sort_states.end() || list.size() < 2) return list;
    const std::string_view title = sort::column_title(sort::INTERFACE_SORT_COLUMNS, entry->second.column);
    const bool ascending = entry->second.ascending;
    // Stable, so rows that compare equal keep the order they came in and do not swap places
    // between frames.
    std::stable_sort(list.begin(), list.end(), [&](const InterfaceStats& a, const InterfaceStats& b) {
        return sort::compare_interfaces(app.interfaces, title, ascending, a, b);
    });
    return list;
}

InterfaceSummary interface_summary_counts(std::span<const InterfaceStats> stats, std::span<const InterfaceInfo> infos) {
    InterfaceSummary summary;
    summary.total = stats.size();
    for (const InterfaceStats& row : stats) {
        if (interface_passes_filter(InterfaceFilter::Active, infos, row)) ++summary.active;
        if (interface_passes_filter(InterfaceFilter::Idle, infos, row)) ++summary.idle;
    }
    return summary;
}

tui::Line interface_fact_line(std::string_view label, std::string value, tui::Color value_color, std::size_t label_width,
                              const Theme& theme) {
    return tui::Line({tui::Span(" " + pad_right(label, label_width), tui::fg(theme.text_muted)),
                      tui::Span(std::move(value), tui::fg(value_color))});
}

}  // namespace lumacord::ui::interfaces
