// The Topology tab's own keys: traceroute of the selected peer, and Enter's jump with its address
// as the Packets display filter. The arrows are the central key handler's (App::scroll).
#include "app/keys_topology.hpp"

#include <algorithm>

#include "app.hpp"
#include "collectors/packets/frame.hpp"
#include "ui/topology.hpp"

namespace lumacord {

void select_topology_peer_at(App& app, std::uint16_t column, std::uint16_t row) {
    // The peer drawn there: a refresh since may have re-ordered or emptied the lists.
    const auto& drawn = app.drawn.topology;
    const auto hit = std::find_if(drawn.begin(), drawn.end(),
                                  [&](const ui::DrawnPeer& p) { return p.area.contains({column, row}); });
    if (hit == drawn.end()) return;
    const auto endpoints = app.topology_endpoints();
    const auto at = std::find_if(endpoints.begin(), endpoints.end(),
                                 [&](const TopologyEndpoint& e) { return e.address == hit->address; });
    if (at != endpoints.end()) app.topology_selected = static_cast<std::size_t>(at - endpoints.begin());
}

void App::handle_topology_key(const tui::KeyEvent& key) {
    using tui::Key;
    const bool enter = key.code.key == Key::Enter;
    const bool trace = key.code.key == Key::Char && key.code.ch == U'T';
    if (!enter && !trace) return;
    if (enter && traceroute_open) return;
    // The peer the last frame drew chosen; a refresh since may have re-ordered the lists.
    const auto drawn_chosen = std::find_if(drawn.topology.begin(), drawn.topology.end(),
                                           [](const ui::DrawnPeer& p) { return p.selected; });
    std::string address;
    if (drawn_chosen != drawn.topology.end()) {
        address = drawn_chosen->address;
    } else {
        const auto endpoints = topology_endpoints();
        if (topology_selected >= endpoints.size()) return;
        address = endpoints[topology_selected].address;
    }
    if (trace) {
        // The collector refuses anything but an address, and ignores a start while a run is on.
        passes.traceroute(address);
        traceroute_scroll = 0;
        return;
    }
    // The packet list writes addresses in the capture's form (fd77:0:0:0:0:0:0:1 where ss printed
    // fd77::1): the filter must use it to find the peer's packets.
    display_filter = collectors::packets::canonical_address(address);
    display_filter_input = *display_filter;
    display_filter_editing = false;
    packet_scroll = 0;
    packet_follow = false;
    current_tab = Tab::Connections;
}

}  // namespace lumacord
