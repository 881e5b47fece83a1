// The Timeline tab's own keys: `f` steps the event filter, `t` the timeline window, Enter jumps
// from a connection event to the Connections tab with the Packets filter on its host. Up, Down
// and the page keys are the central key handler's.
#include "app/keys_timeline.hpp"

#include "app.hpp"
#include "app/keys_connections.hpp"
#include "collectors/packets/frame.hpp"
#include "ui/timeline.hpp"

namespace lumacord {

namespace {

using tui::Key;

// The host Enter filters on: the highlighted event's (the list as the tab shows it, selection
// lowered to its last event), when that is a connection event with a host.
std::optional<std::string> highlighted_host(const App& app) {
    const auto events = ui::timeline::timeline_events(app, std::chrono::steady_clock::now());
    const auto shown = ui::timeline::filter_timeline_events(events, app);
    const auto sel = ui::timeline::selected_event(app.timeline_selected, shown.size());
    if (!sel || !shown[*sel]->remote_addr) return std::nullopt;
    const auto host = split_host_port(*shown[*sel]->remote_addr).host;
    if (!host) return std::nullopt;
    // The packet list writes addresses in the capture's form, as Enter on Connections does.
    return collectors::packets::canonical_address(*host);
}

}  // namespace

void select_timeline_event_at(App& app, std::uint16_t row) {
    // The event drawn there: newer events since push the list down.
    const auto* drawn = app.drawn.timeline.at(row);
    if (!drawn) return;
    const auto events = ui::timeline::timeline_events(app, std::chrono::steady_clock::now());
    if (auto index = ui::timeline::find_drawn_event(ui::timeline::filter_timeline_events(events, app), *drawn))
        app.timeline_selected = *index;
}

void App::handle_timeline_key(const tui::KeyEvent& key) {
    if (key.code.key == Key::Enter) {
        auto host = highlighted_host(*this);
        if (!host) return;
        display_filter_input = *host;
        display_filter = std::move(*host);
        display_filter_editing = false;
        packet_scroll = 0;
        packet_follow = false;
        current_tab = Tab::Connections;
        return;
    }
    if (key.code.key != Key::Char) return;
    if (key.code.ch == U'f') timeline_filter = next(timeline_filter);
    else if (key.code.ch == U't') timeline_window = next(timeline_window);
}

}  // namespace lumacord
