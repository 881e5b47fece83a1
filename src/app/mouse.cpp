// Scrolling and the mouse: the arrows, the page keys and the wheel move the current tab's
// selection or scroll offset; a left press on the header rows switches tabs, one on a list row
// selects the row drawn there.
#include <algorithm>

#include "app.hpp"
#include "app/keys_connections.hpp"
#include "app/keys_interfaces.hpp"
#include "app/keys_packets.hpp"
#include "app/keys_timeline.hpp"
#include "app/keys_topology.hpp"
#include "app/keys_processes.hpp"
#include "ui/chrome.hpp"
#include "ui/interfaces.hpp"
#include "ui/packets.hpp"
#include "ui/screens.hpp"

namespace lumacord {

namespace {

constexpr std::int64_t WHEEL_ROWS = 3;
constexpr std::uint16_t HEADER_ROWS = 3;

// value + delta, not below 0.
std::size_t floored(std::size_t value, std::int64_t delta) {
    const std::int64_t sum = static_cast<std::int64_t>(value) + delta;
    return sum < 0 ? 0 : static_cast<std::size_t>(sum);
}

// value + delta, within 0 ..= n - 1 (0 for an empty list).
std::size_t clamped(std::size_t value, std::int64_t delta, std::size_t n) {
    return std::min(floored(value, delta), n == 0 ? 0 : n - 1);
}

}  // namespace

void App::scroll(std::int64_t delta) {
    switch (current_tab) {
        case Tab::Dashboard: break;
        case Tab::Connections:
            if (traceroute_open) {
                traceroute_scroll = floored(traceroute_scroll, delta);
            } else {
                const std::size_t n = connections.with_connections([](const auto& list) { return list.size(); });
                connection_selected = clamped(connection_selected, delta, n);
            }
            break;
        case Tab::Interfaces: {
            // The rows the tab lists under its filter: a selection past them would light no row.
            const std::size_t n = ui::interfaces::listed_interfaces(*this, traffic.interfaces()).size();
            // Moving up from the first row leaves no row selected.
            if (delta >= 0)
                interface_selected = clamped(interface_selected.value_or(0), interface_selected ? delta : 0, n);
            else if (interface_selected && *interface_selected > 0)
                interface_selected = clamped(*interface_selected, delta, n);
            else
                interface_selected.reset();
            break;
        }
        case Tab::Packets:
            if (stream_view_open) {
                stream_scroll = floored(stream_scroll, delta);
            } else {
                packet_follow = false;
                // The cursor moves through the listed packets, as the drawing and a click count
                // them: under a display filter a store index would select packets the list hides.
                const auto store = packets.packets();
                const auto listed = ui::packets::listed_packets(store, ui::packets::effective_display_filter(*this));
                packet_scroll = clamped(packet_scroll, delta, listed.size());
                if (packet_scroll < listed.size()) selected_packet = listed[packet_scroll]->number;
            }
            break;
        case Tab::Stats: stats_scroll = floored(stats_scroll, delta); break;
        case Tab::Topology:
            if (traceroute_open)
                traceroute_scroll = floored(traceroute_scroll, delta);
            else
                topology_selected = clamped(topology_selected, delta, topology_endpoints().size());
            break;
        case Tab::Timeline: timeline_selected = floored(timeline_selected, delta); break;
        case Tab::Processes:
            process_selected = clamped(process_selected, delta, process_bandwidth.processes.size());
            break;
        case Tab::Insights: insights_scroll = floored(insights_scroll, delta); break;
    }
}

void App::handle_mouse(const tui::MouseEvent& mouse) {
    using tui::MouseEventKind;
    switch (mouse.kind) {
        case MouseEventKind::ScrollUp:
            scroll(-WHEEL_ROWS);
            if (help_open) help_scroll = floored(help_scroll, -WHEEL_ROWS);
            return;
        case MouseEventKind::ScrollDown:
            scroll(WHEEL_ROWS);
            if (help_open) help_scroll += WHEEL_ROWS;
            return;
        case MouseEventKind::Down:
            if (mouse.button != tui::MouseButton::Left) return;
            if (mouse.row < HEADER_ROWS) {
                const std::uint8_t tab =
                    ui::chrome::tab_at_column(*this, mouse.column, frame_area.width, ui::header_spans(*this));
                if (tab != ui::chrome::NO_TAB) current_tab = tab_from_index(tab);
                return;
            }
            // Each list finds the row under the pointer with the window its screen draws with, so
            // a click picks the drawn row however far the list has scrolled.
            switch (current_tab) {
                case Tab::Connections:
                    if (!traceroute_open) select_connection_at(*this, mouse.row);
                    break;
                case Tab::Packets:
                    if (!stream_view_open) select_packet_at(*this, mouse.row);
                    break;
                case Tab::Topology:
                    if (!traceroute_open) select_topology_peer_at(*this, mouse.column, mouse.row);
                    break;
                case Tab::Timeline: select_timeline_event_at(*this, mouse.row); break;
                case Tab::Processes: select_process_at(*this, mouse.row); break;
                case Tab::Interfaces: select_interface_at(*this, mouse.row); break;
                case Tab::Dashboard:
                case Tab::Stats:
                case Tab::Insights: break;
            }
            return;
        default: return;
    }
}

}  // namespace lumacord
