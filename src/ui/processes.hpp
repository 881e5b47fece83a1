// The Processes tab: the per-process traffic estimate as a table in the tab's sort order, a bar
// with the sort chips, and a detail block for the selected process (its remote hosts, its socket
// states and its received-rate chart). It keeps nothing between frames.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/connections.hpp"
#include "collectors/process_bandwidth.hpp"
#include "tui/frame.hpp"
#include "tui/rect.hpp"
#include "ui/drawn_rows.hpp"

namespace lumacord {
class App;
}

namespace lumacord::ui::processes {

using collectors::connections::Connection;
using collectors::process_bandwidth::ProcessBandwidth;

// The rows as the tab lists them: the tracker's rows stable-sorted by the tab's sort entry (the
// tracker's order without one). The table, the detail, Enter and a click all use this order.
std::vector<ProcessBandwidth> sorted_processes(const App& app, std::vector<ProcessBandwidth> rows);
std::vector<ProcessBandwidth> sorted_processes(const App& app);

// The tab's bands: header bar, summary bar, PROCESSES block, detail block, footer.
struct ProcessesLayout {
    tui::Rect header, summary, list, detail, footer;
};
ProcessesLayout processes_layout(tui::Rect area);

// One remote host of a process with its connection count, busiest first.
struct RemoteCount {
    std::string host;
    std::size_t count = 0;

    bool operator==(const RemoteCount&) const = default;
};

// Whether the connection belongs to the row's process: the same key name and the same pid.
bool connection_of(const ProcessBandwidth& process, const Connection& connection);

// The hosts of the process's connections (host parts, empty ones skipped) by count, descending,
// then by host text.
std::vector<RemoteCount> top_remotes(const ProcessBandwidth& process, const std::vector<Connection>& connections);

// The six socket-state groups of the detail, in display order.
inline constexpr std::string_view SOCKET_STATE_GROUPS[] = {"ESTABLISHED", "LISTEN", "TIME_WAIT",
                                                           "CLOSE_WAIT", "FIN_WAIT", "SYN"};
// The process's connections counted per group; states in no group are not counted.
std::array<std::size_t, 6> socket_state_counts(const ProcessBandwidth& process,
                                               const std::vector<Connection>& connections);

// What one frame draws, copied from the collectors one lock at a time.
struct ProcessesData {
    std::vector<ProcessBandwidth> rows;  // in the tab's order
    std::vector<Connection> connections;  // the collector's whole latest list
    std::optional<std::string> cpu_error;  // ps could not be started
};
ProcessesData copy_processes_data(const App& app);

// The tab from copies; gives back the process drawn on each table row.
DrawnRows<DrawnProcess> render_processes(tui::Frame& frame, const App& app, tui::Rect area, const ProcessesData& data);
// The detail block of the row at the App's selection (lowered to the last row).
void render_process_detail(tui::Frame& frame, const App& app, const ProcessesData& data, tui::Rect area);

}  // namespace lumacord::ui::processes
