// The Topology tab: this host, the gateway and the second traceroute hop as boxes joined by
// latency-coloured links, the remote hosts of the current connections as LAN and INTERNET peer
// lists, and the HOP DETAIL table of the latest traceroute. The key handler builds the same peer
// lists (one builder), so the highlighted peer is the one the keys act on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/connections.hpp"
#include "collectors/health.hpp"
#include "collectors/traceroute.hpp"
#include "theme.hpp"
#include "tui/frame.hpp"
#include "tui/rect.hpp"
#include "tui/text.hpp"
#include "ui/drawn_rows.hpp"

namespace lumacord {
class App;
}

namespace lumacord::ui::topology {

using collectors::connections::Connection;
using collectors::health::HealthStatus;
using collectors::traceroute::TracerouteHop;
using collectors::traceroute::TracerouteState;

// ---- Peers ----

// One remote host of the current connections.
struct TopologyPeer {
    std::string address;  // host of the remote address: no port, no brackets, IPv4-mapped as IPv4
    std::string name;     // the reverse-DNS name when known, else the address
    std::optional<double> rtt_ms;  // smallest kernel RTT of its connections
    std::optional<std::string> process_name;  // of the first connection that has one
    std::size_t connection_count = 0;
    bool established = false;  // at least one connection is ESTABLISHED

    bool operator==(const TopologyPeer&) const = default;
};

// The two lists in display order: private hosts (LAN), then public ones.
struct TopologyPeers {
    std::vector<TopologyPeer> lan;
    std::vector<TopologyPeer> internet;

    std::size_t size() const { return lan.size() + internet.size(); }
};

// The cached name of an address, none when not known (yet).
using PeerNames = std::function<std::optional<std::string>(std::string_view address)>;

// The host a remote address groups under: 10.0.0.5:22 gives 10.0.0.5, [fe80::1]:22 gives fe80::1,
// [::ffff:10.0.0.5]:22 gives 10.0.0.5; none for "", "*:*", a host "*" or an empty host, and none
// for a socket without a peer (0.0.0.0:*, [::]:*).
std::optional<std::string> peer_host(std::string_view remote_addr);

// The connections grouped by host, in first-seen order, without names.
std::vector<TopologyPeer> group_topology_peers(const std::vector<Connection>& connections);
// Names each peer once through `names` (its address when none), splits by is_private_ip and sorts
// each list stably: established first, then more connections first, then name by bytes; equal
// peers stay in first-seen order.
TopologyPeers order_topology_peers(std::vector<TopologyPeer> peers, const PeerNames& names);
// Both steps.
TopologyPeers build_topology_peers(const std::vector<Connection>& connections, const PeerNames& names);

// The peers of the App's current connection list, named from the capture's reverse-DNS cache.
// They are grouped under the list's lock; the lookups run after it is released.
TopologyPeers topology_peers(const App& app);

// The selected overall index lowered to the last peer (0 without peers).
std::size_t selected_peer(std::size_t topology_selected, const TopologyPeers& peers);

// ---- Where things go ----

// Rows of the tab: header bar, graph, HOP DETAIL, footer.
struct TopologyLayout {
    tui::Rect header, graph, hops, footer;
};
TopologyLayout topology_layout(tui::Rect area);

// The graph's elements inside the outer block's inner area; `fits` is false below 90x8, where
// only the too-small line is drawn.
struct GraphGeometry {
    bool fits = false;
    tui::Rect self_box, lan_list, router_box, isp_box, internet_list;
    std::uint16_t middle_row = 0;  // the links' row
    bool internet_shown = false;   // the INTERNET list is drawn (wide enough)
};
GraphGeometry graph_geometry(tui::Rect inner);

// Top rows of the first `count` peers' two-row slots in a list area (at most five, and only those
// whose two rows lie inside the area), centred below the title row.
std::vector<std::uint16_t> peer_slot_rows(tui::Rect list, std::size_t count);

// ---- Colours and texts ----

// The gateway's node: muted without an RTT; good at 0 % loss under 50 ms; warning under 50 % loss
// and 200 ms; else error.
tui::Color router_color(const Theme& theme, const HealthStatus& health);
// The first answered probe of the first hop numbered 2; none without one.
std::optional<double> isp_rtt(const std::vector<TracerouteHop>& hops);
// The hop table's RTT rule: under 10 good, under 50 warning, under 200 orange, else (and NaN) error.
tui::Color hop_rtt_color(const Theme& theme, std::optional<double> rtt_ms);

// The HOP DETAIL table's columns at one width: the HOST and IP widths and whether LOSS and JITTER
// are shown.
struct HopColumns {
    std::size_t host = 32, ip = 19;
    bool loss = true, jitter = true;

    std::size_t width() const { return 7 + host + 1 + ip + 8 + (loss ? 6 : 0) + (jitter ? 7 : 0); }
    bool full() const { return host == 32 && ip == 19 && loss && jitter; }
};
// The columns that fit a row `width` wide.
HopColumns hop_columns(std::size_t width);
// The column header over rows of these columns.
tui::Line hop_header(const HopColumns& columns);
// One HOP DETAIL row: RTT, LOSS and JITTER of the hop's probes.
tui::Line hop_row(const Theme& theme, const TracerouteHop& hop, const HopColumns& columns = {});

// ---- Drawing ----

// What one frame draws, each copied under its own lock.
struct TopologyData {
    std::vector<Connection> connections;
    HealthStatus health;
    TracerouteState traceroute;
};
TopologyData copy_topology_data(const App& app);

// The graph with its two peer lists, from copies; gives back where each peer was drawn, LAN first.
std::vector<DrawnPeer> render_topology_graph(tui::Frame& frame, const App& app, tui::Rect area,
                                             const TopologyPeers& peers, const TopologyData& data);
// One peer list (LAN, or INTERNET when `internet`), the selection marked when the list holds it;
// gives back where each peer was drawn.
std::vector<DrawnPeer> render_topology_peer_list(tui::Frame& frame, const Theme& theme, tui::Rect area,
                                                 const std::vector<TopologyPeer>& peers, bool holds_selection,
                                                 std::size_t selected, bool internet, std::string_view empty_text,
                                                 std::uint16_t empty_row);
// The HOP DETAIL block of a traceroute state.
void render_hop_detail(tui::Frame& frame, const Theme& theme, tui::Rect area, const TracerouteState& state);

// The whole tab from copies; gives back where each peer was drawn.
std::vector<DrawnPeer> render_topology(tui::Frame& frame, const App& app, tui::Rect area, const TopologyData& data);

}  // namespace lumacord::ui::topology
