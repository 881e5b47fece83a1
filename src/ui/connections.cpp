/*
 * Works out the connection list the tab shows and the short texts in its cells, apart from any
 * drawing. The list takes one path: the state filter, then the text filter, then a single
 * ordering, by group or by sort column. The plain overloads take their settings as arguments,
 * while the App overloads read them from the App and forward. Filtering and sorting happen in a
 * vector passed by value, so the App stays unchanged. The selection is an index into the finished
 * list.
 */
#include "ui/connections.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app.hpp"
#include "format.hpp"
#include "theme.hpp"
#include "tui/block.hpp"
#include "tui/layout.hpp"
#include "ui/common.hpp"

namespace lumacord::ui::connections {

// Each field is searched on its own, so a text spanning two fields finds nothing, and an absent
// process name counts as empty. Dashes and underscores stay distinct here: "time_wait" does not
// find "TIME-WAIT".
bool connection_matches_filter(const Connection& connection, std::string_view filter) {
    if (filter.empty()) return true;
    const std::string needle = lowercase(filter);
    auto contains = [&needle](std::string_view text) { return lowercase(text).find(needle) != std::string::npos; };
    return contains(connection.process_name.value_or("")) || contains(connection.state) ||
           contains(connection.remote_addr);
}

void apply_state_filter(std::vector<Connection>& connections, ConnectionStateFilter filter) {
    std::string_view wanted;
    switch (filter) {
        case ConnectionStateFilter::All: return;
        case ConnectionStateFilter::Established: wanted = "ESTABLISHED"; break;
        case ConnectionStateFilter::Listen: wanted = "LISTEN"; break;
        case ConnectionStateFilter::TimeWait: wanted = "TIME_WAIT"; break;
    }
    std::erase_if(connections, [wanted](const Connection& c) { return !state_name_equal(c.state, wanted); });
}

void apply_text_filter(std::vector<Connection>& connections, std::string_view filter) {
    if (filter.empty()) return;
    std::erase_if(connections, [filter](const Connection& c) { return !connection_matches_filter(c, filter); });
}

std::optional<std::string_view> effective_filter_text(const std::optional<std::string>& committed,
                                                      std::string_view typed, bool editing) {
    // A committed text wins over what is being typed, even when it is empty. The returned view
    // points into the caller's string and must not outlive it.
    if (committed) return std::string_view(*committed);
    if (editing && !typed.empty()) return typed;
    return std::nullopt;
}

void sort_connections_by_column(std::vector<Connection>& connections, std::size_t column, bool ascending) {
    if (connections.size() < 2) return;
    const std::string_view title = sort::column_title(sort::CONNECTION_SORT_COLUMNS, column);
    if (title.empty()) return;
    // The direction goes into the comparison because negating its result would make equal elements
    // compare true, which breaks the strict weak ordering std::stable_sort requires.
    std::stable_sort(connections.begin(), connections.end(), [title, ascending](const auto& a, const auto& b) {
        return sort::compare_connections(title, ascending, a, b);
    });
}

std::vector<Connection> visible_connections(std::vector<Connection> connections, ConnectionStateFilter state_filter,
                                            std::optional<std::string_view> text_filter,
                                            ConnectionGroupMode group_mode,
                                            const std::optional<sort::SortState>& sort_state) {
    apply_state_filter(connections, state_filter);
    if (text_filter) apply_text_filter(connections, *text_filter);
    // Grouping replaces the column sort, so sort_state counts only under None.
    switch (group_mode) {
        case ConnectionGroupMode::Process:
            std::stable_sort(connections.begin(), connections.end(), sort::compare_by_process);
            break;
        case ConnectionGroupMode::Remote:
            std::stable_sort(connections.begin(), connections.end(), sort::compare_by_remote_host);
            break;
        case ConnectionGroupMode::None: {
            const sort::SortState state = sort_state.value_or(sort::SortState{0, true});
            sort_connections_by_column(connections, state.column, state.ascending);
            break;
        }
    }
    return connections;
}

std::optional<std::size_t> selected_row(std::size_t selected, std::size_t row_count) {
    // Checked first because row_count - 1 would wrap for zero. With 3 rows, a stored selection of
    // 7 gives row 2.
    if (row_count == 0) return std::nullopt;
    return std::min(selected, row_count - 1);
}

// Appends to out without clearing it. Both texts are nine characters wide for times below 10000
// ms, so the cells line up.
void format_probe_rtt(std::span<const std::optional<double>> rtts, std::size_t begin, std::size_t end,
                      std::vector<std::string>& out) {
    for (std::size_t i = begin; i < end; ++i) {
        if (i < rtts.size() && rtts[i])
            out.push_back(fmt::format("{:>7.2f}ms", *rtts[i]));
        else
            out.emplace_back("      *  ");
    }
}

std::array<std::string, 3> format_probe_rtt(const collectors::traceroute::TracerouteHop& hop) {
    std::vector<std::string> cells;
    // The range [0, 3) pushes exactly three cells even when rtts is shorter, which makes the three
    // indexes below valid.
    format_probe_rtt(hop.rtts, 0, 3, cells);
    return {std::move(cells[0]), std::move(cells[1]), std::move(cells[2])};
}

std::optional<std::string_view> effective_filter_text(const App& app) {
    return effective_filter_text(app.connection_filter, app.connection_filter_input, app.connection_filter_editing);
}

std::vector<Connection> visible_connections(const App& app, std::vector<Connection> list) {
    std::optional<sort::SortState> sort_state;
    // Looked up with find because the App is const and [] would insert; no entry leaves sort_state
    // empty.
    if (auto entry = app.sort_states.find(sort::CONNECTIONS_TAB); entry != app.sort_states.end())
        sort_state = entry->second;
    return visible_connections(std::move(list), app.state_filter, effective_filter_text(app), app.group_mode,
                               sort_state);
}

std::vector<Connection> visible_connections(const App& app) {
    return visible_connections(app, app.connections.connections());
}

std::string format_connection_age(const ConnectionTracker& tracker, const Connection& connection,
                                  std::chrono::steady_clock::time_point now) {
    const auto* entry = tracker.find(collectors::connections::ConnectionKey::of(connection));
    if (entry == nullptr) return "—";
    // A first_seen later than now would give a negative age, so it counts as 0. Units are whole:
    // 3599 seconds give "59m" and 90000 give "1d".
    const auto seconds = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(now - entry->first_seen).count());
    if (seconds < 60) return fmt::format("{}s", seconds);
    if (seconds < 3600) return fmt::format("{}m", seconds / 60);
    if (seconds < 86400) return fmt::format("{}h", seconds / 3600);
    return fmt::format("{}d", seconds / 86400);
}

ConnectionsLayout connections_layout(tui::Rect area) {
    using tui::Constraint;
    const auto bands = common::screen_bands(area, {Constraint::Length(2), Constraint::Min(8), Constraint::Length(10)});
    return {bands[0], bands[1], bands[2], bands[3], bands[4]};
}


}  // namespace lumacord::ui::connections
