// One frame: the current tab's screen over the whole area, then the open overlays in a fixed
// order (help, settings, sort picker), so a later one covers an earlier one.
#include "app.hpp"
#include "sort.hpp"
#include "tui/renderer.hpp"
#include "tui/terminal.hpp"
#include "ui/help.hpp"
#include "ui/screens.hpp"
#include "ui/settings.hpp"
#include "ui/sort_picker.hpp"

namespace lumacord {

// The empty span for a tab without a sort is a signal that the key code relies on: `s` opens no
// picker on such a tab, and a picker left open there closes at the next key. The column number
// kept in a SortState is an index into the span returned here.
std::span<const std::string_view> sort_columns(Tab tab) {
    switch (tab) {
        case Tab::Connections: return sort::CONNECTION_SORT_COLUMNS;
        case Tab::Interfaces: return sort::INTERFACE_SORT_COLUMNS;
        case Tab::Processes: return sort::PROCESS_SORT_COLUMNS;
        default: return {};
    }
}

void render_app(tui::Frame& frame, App& app) {
    const tui::Rect area = frame.area();
    // The mouse handler maps clicks onto the layout and the rows that were drawn last.
    app.frame_area = area;
    // Built anew for each frame, so a tab that returns no list, or is not current, leaves its
    // member at the default and no rows of an earlier tab stay clickable.
    ui::DrawnLists drawn;
    const App& view = app;
    switch (view.current_tab) {
        case Tab::Dashboard: ui::dashboard::render_dashboard_tab(frame, view, area); break;
        case Tab::Connections: drawn.connections = ui::connections::render_connections_tab(frame, view, area); break;
        case Tab::Interfaces: drawn.interfaces = ui::interfaces::render_interfaces_tab(frame, view, area); break;
        case Tab::Packets: drawn.packets = ui::packets::render_packets_tab(frame, view, area); break;
        case Tab::Stats: ui::stats::render_stats_tab(frame, view, area); break;
        case Tab::Topology: drawn.topology = ui::topology::render_topology_tab(frame, view, area); break;
        case Tab::Timeline: drawn.timeline = ui::timeline::render_timeline_tab(frame, view, area); break;
        case Tab::Processes: drawn.processes = ui::processes::render_processes_tab(frame, view, area); break;
        case Tab::Insights: ui::insights::render_insights_tab(frame, view, area); break;
    }
    // `view` refers to `app` itself, so until this assignment the screen being drawn still sees
    // the previous frame's lists.
    app.drawn = std::move(drawn);
    if (view.help_open) ui::help::render_help(frame, view, area);
    if (view.settings_open) ui::settings::render_settings(frame, view, area);
    if (view.sort_picker.open) {
        std::optional<sort::SortState> current;
        // A tab whose sort was never chosen has no entry, and the picker is then given an empty
        // `current`.
        if (auto entry = view.sort_states.find(tab_index(view.current_tab)); entry != view.sort_states.end())
            current = entry->second;
        ui::sort_picker::render_sort_picker(frame, view.sort_picker, sort_columns(view.current_tab), current,
                                            view.theme, area);
    }
}

Result<void> draw_frame(const tui::Terminal& terminal, tui::Renderer& renderer, App& app) {
    auto size = terminal.size();
    // A failed size query returns before the renderer is touched, so app.drawn and app.frame_area
    // keep the values of the last drawn frame.
    if (!size) return fail(size.error());
    return renderer.draw(*size, [&](tui::Frame& frame) { render_app(frame, app); });
}

}  // namespace lumacord
