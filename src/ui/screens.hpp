// The screen of each tab. Every screen draws the whole frame area it is given: its header bar,
// its body and its footer. The frame draw calls the current tab's one on every frame; a screen
// with a list gives back the rows it drew, for the next click or Enter.
#pragma once

#include <vector>

#include "tui/frame.hpp"
#include "tui/rect.hpp"
#include "tui/text.hpp"
#include "ui/drawn_rows.hpp"

namespace lumacord {
class App;
}

namespace lumacord::ui::dashboard {
void render_dashboard_tab(tui::Frame& frame, const App& app, tui::Rect area);
}
namespace lumacord::ui::connections {
DrawnRows<collectors::connections::ConnectionKey> render_connections_tab(tui::Frame& frame, const App& app, tui::Rect area);
}
namespace lumacord::ui::interfaces {
DrawnRows<std::string> render_interfaces_tab(tui::Frame& frame, const App& app, tui::Rect area);
}
namespace lumacord::ui::packets {
DrawnRows<std::uint64_t> render_packets_tab(tui::Frame& frame, const App& app, tui::Rect area);
}
namespace lumacord::ui::stats {
void render_stats_tab(tui::Frame& frame, const App& app, tui::Rect area);
}
namespace lumacord::ui::topology {
std::vector<DrawnPeer> render_topology_tab(tui::Frame& frame, const App& app, tui::Rect area);
}
namespace lumacord::ui::timeline {
DrawnRows<DrawnEvent> render_timeline_tab(tui::Frame& frame, const App& app, tui::Rect area);
}
namespace lumacord::ui::processes {
DrawnRows<DrawnProcess> render_processes_tab(tui::Frame& frame, const App& app, tui::Rect area);
}
namespace lumacord::ui::insights {
void render_insights_tab(tui::Frame& frame, const App& app, tui::Rect area);
}

namespace lumacord::ui {
// The current tab's own text in the header bar (Connections' count and filter, Packets' capture
// text), as its screen draws it: a click on the header finds the tab labels with the same fitting.
std::vector<tui::Span> header_spans(const App& app);
}
