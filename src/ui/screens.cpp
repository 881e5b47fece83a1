// What the screens share with the mouse: the header text each tab adds.
#include "ui/screens.hpp"

#include "app.hpp"
#include "ui/connections.hpp"
#include "ui/packets.hpp"

namespace lumacord::ui {

std::vector<tui::Span> header_spans(const App& app) {
    switch (app.current_tab) {
        case Tab::Connections: return connections::header_spans(app, app.connections.connections());
        case Tab::Packets: return packets::capture_spans(app, app.packets.packets().size());
        default: return {};
    }
}

}  // namespace lumacord::ui
