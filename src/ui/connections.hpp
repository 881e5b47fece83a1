// The Connections tab: which connections it lists and in what order, the small texts its cells
// use, where its rows lie on the screen, and the tab itself. Everything here works on copies and
// keeps nothing between frames.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_types.hpp"
#include "collectors/connection_history.hpp"
#include "collectors/connections.hpp"
#include "collectors/traceroute.hpp"
#include "format.hpp"
#include "sort.hpp"
#include "theme.hpp"
#include "tui/frame.hpp"
#include "tui/rect.hpp"
#include "tui/text.hpp"
#include "ui/drawn_rows.hpp"

namespace lumacord {
class App;
}

namespace lumacord::ui::connections {

using collectors::connections::Connection;
using collectors::connections::ConnectionKey;
using collectors::connections::ConnectionTracker;
using collectors::traceroute::TracerouteState;

using lumacord::host_part;

// The filter text, lower-cased, occurs in the process name, the state or the remote address
// (not the local one). The empty text matches everything.
bool connection_matches_filter(const Connection& connection, std::string_view filter);

// Keeps, in order, the connections whose state passes `filter`. Dash and underscore count alike,
// so TimeWait keeps ss's "TIME-WAIT" as well as "TIME_WAIT"; case counts.
void apply_state_filter(std::vector<Connection>& connections, ConnectionStateFilter filter);
// Keeps, in order, the connections that match the filter text.
void apply_text_filter(std::vector<Connection>& connections, std::string_view filter);

// The text filter in force: the committed text when there is one; else, while the input line is
// open, what has been typed so far unless that is empty; else none.
std::optional<std::string_view> effective_filter_text(const std::optional<std::string>& committed,
                                                      std::string_view typed, bool editing);

// Stable sort by the column of CONNECTION_SORT_COLUMNS; a column past the table leaves the order.
void sort_connections_by_column(std::vector<Connection>& connections, std::size_t column, bool ascending);

// The list the tab shows: state filter, text filter, then the order of the group mode (None: by
// the tab's sort state, or by process ascending without one).
std::vector<Connection> visible_connections(std::vector<Connection> connections, ConnectionStateFilter state_filter,
                                            std::optional<std::string_view> text_filter,
                                            ConnectionGroupMode group_mode,
                                            const std::optional<sort::SortState>& sort_state);

// The row shown as selected: the stored selection lowered to the last row; none for an empty list.
// The keys acting on "the selected connection" use this too, so they act on the highlighted row.
std::optional<std::size_t> selected_row(std::size_t selected, std::size_t row_count);

// Cell texts of traceroute probes: for every index in [begin, end), "{:>7.2}ms" of the probe's
// RTT, or "      *  " for a probe without an answer or past the end of the list.
void format_probe_rtt(std::span<const std::optional<double>> rtts, std::size_t begin, std::size_t end,
                      std::vector<std::string>& out);
// The three cells of a hop's probes.
std::array<std::string, 3> format_probe_rtt(const collectors::traceroute::TracerouteHop& hop);

// ---- The App's view of the list ----

// The App's text filter in force (committed, else the non-empty typed text while editing).
std::optional<std::string_view> effective_filter_text(const App& app);
// The list the tab shows, from `list` (a copy of the collector's) with the App's state filter,
// text filter, group mode and Connections sort entry.
std::vector<Connection> visible_connections(const App& app, std::vector<Connection> list);
// The same from a fresh copy of the collector's latest list.
std::vector<Connection> visible_connections(const App& app);

// How long ago the tracker first saw the connection (same protocol, addresses and pid): "{}s",
// "{}m", "{}h" or "{}d", rounded down; "—" for a connection it has not seen.
std::string format_connection_age(const ConnectionTracker& tracker, const Connection& connection,
                                  std::chrono::steady_clock::time_point now);

// ---- Where things are ----

// The tab's bands: header bar, chips bar, CONNECTIONS block, DETAIL block, footer.
struct ConnectionsLayout {
    tui::Rect header, chips, list, detail, footer;
};
ConnectionsLayout connections_layout(tui::Rect area);

// ---- The tab ----

// What one frame draws, copied from the collectors one lock at a time.
struct ConnectionsData {
    std::vector<Connection> connections;        // the collector's whole latest list
    std::optional<std::string> error;           // why it is empty: ss could not be started
    std::optional<TracerouteState> traceroute;  // copied only while the popup is open
    std::chrono::steady_clock::time_point now;  // the AGE texts count to this
};
ConnectionsData copy_connections_data(const App& app);

// The header's own text: "{n} connections", or under a filter "{m}/{n} connections" and the filter.
std::vector<tui::Span> header_spans(const App& app, const std::vector<Connection>& list);

// The tab drawn from copies; the view state, the theme, the history and the rate samples come
// from `app`. Gives back the connection drawn on each table row.
DrawnRows<ConnectionKey> render_connections(tui::Frame& frame, const App& app, tui::Rect area,
                                            const ConnectionsData& data);

// The traceroute popup's rectangle: 70 % of the tab's area (at least 50 by 10, at most 4 less
// than the area), centred.
tui::Rect traceroute_popup_area(tui::Rect area);
// The popup over the tab: the state's target and status, the hops from line `scroll` on.
void render_traceroute_popup(tui::Frame& frame, const Theme& theme, tui::Rect area, const TracerouteState& state,
                             std::size_t scroll);

}  // namespace lumacord::ui::connections
