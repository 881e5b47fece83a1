// The Connections tab's data side: which connections it lists and in what order, and the small
// texts its cells use. Everything here works on copies and keeps nothing between calls.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_types.hpp"
#include "collectors/connections.hpp"
#include "collectors/traceroute.hpp"
#include "sort.hpp"

namespace lumacord::ui::connections {

using collectors::connections::Connection;

// The host of an address text: [fe80::1]:443 gives [fe80::1] (brackets kept), 10.0.0.5:22 gives
// 10.0.0.5, *:* gives *, a text without ":" is its own host.
std::string host_part(std::string_view address);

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

}  // namespace lumacord::ui::connections
