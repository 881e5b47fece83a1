// The Topology tab's peers, layout and HOP DETAIL table, and the tab itself; the graph with its
// peer lists is in ui/topology/graph.cpp.
#include "ui/topology.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "app.hpp"
#include "app/keys_connections.hpp"
#include "collectors/connection_rates.hpp"
#include "collectors/geo.hpp"
#include "collectors/packets/frame.hpp"
#include "format.hpp"
#include "sort.hpp"
#include "tui/block.hpp"
#include "tui/layout.hpp"
#include "tui/paragraph.hpp"
#include "ui/chrome.hpp"
#include "ui/common.hpp"
#include "ui/common/draw.hpp"
#include "ui/screens.hpp"
#include "keyed_hash.hpp"

namespace lumacord::ui::topology {

using tui::Line;
using tui::Rect;
using tui::Span;
using Kind = collectors::traceroute::TracerouteStatus::Kind;

namespace {

constexpr std::string_view HOP_HEADER =
    "  HOP   HOST                              IP                    RTT      LOSS    JITTER";
// Upper limit per list, however tall it is. Extra height goes into wider spacing between the
// peers, not into more of them.
constexpr std::size_t MAX_SHOWN_PEERS = 5;

std::uint16_t u16(std::uint32_t v) { return tui::detail::sat_u16(v); }

using common::draw::spot;

// Names from the capture's reverse-DNS cache, which is keyed by the address as packets carry it
// (fd77:0:0:0:0:0:0:1, not ss's fd77::1).
PeerNames capture_names(const App& app) {
    // The cache is captured by reference, so the returned function must not outlive the App. An
    // address is rewritten to its canonical form at each lookup, since a short form would miss its
    // entry.
    return [&dns = app.packets.dns()](std::string_view address) {
        return dns.lookup(collectors::packets::canonical_address(address));
    };
}

}  // namespace

// ---- Peers ----

namespace {

// 0.0.0.0, :: and the like: what ss prints for the far end of a socket that has none (a
// listener, an unconnected UDP socket), never an address a packet comes from.
bool is_unspecified(std::string_view host) {
    // A zone such as %eth0 is cut off before parsing; without a '%' the whole host is kept. Text
    // that does not parse as an address is not taken as unspecified.
    const auto address = sort::parse_ip_address(host.substr(0, host.find('%')));
    return address && std::all_of(address->bytes.begin(), address->bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::optional<std::string> peer_host(std::string_view remote_addr) {
    auto host = split_host_port(remote_addr).host;
    if (!host || host->empty()) return std::nullopt;
    // ss shows IPv4 clients of a dual-stack socket as ::ffff:a.b.c.d: the same host as a.b.c.d.
    const std::string_view plain = collectors::connections::strip_ipv4_mapped(*host);
    if (is_unspecified(plain)) return std::nullopt;
    // A changed length means that a prefix was stripped. `plain` is only a view, so the shortened
    // text is copied into a string of its own before `host` goes away; otherwise `host` itself is
    // returned.
    if (plain.size() != host->size()) return std::string(plain);
    return host;
}

std::vector<TopologyPeer> group_topology_peers(const std::vector<Connection>& connections) {
    std::vector<TopologyPeer> peers;
    // Maps a host to its position in `peers`. A pointer would not do, as push_back can move the
    // records.
    std::unordered_map<std::string, std::size_t, keyed_hash::KeyedHash> index_of;
    for (const Connection& c : connections) {
        auto host = peer_host(c.remote_addr);
        if (!host) continue;
        // For a new host the stored position is the current size, exactly where push_back puts the
        // peer below. The key is a copy of the host, so the string can still be moved into the
        // record.
        auto [it, inserted] = index_of.try_emplace(*host, peers.size());
        if (inserted) {
            TopologyPeer peer;
            peer.address = std::move(*host);
            peers.push_back(std::move(peer));
        }
        // Taken only after a possible push_back, which could invalidate an earlier reference.
        TopologyPeer& peer = peers[it->second];
        ++peer.connection_count;
        if (c.state == "ESTABLISHED") peer.established = true;
        if (!peer.process_name) peer.process_name = c.process_name;
        // The kernel gives microseconds, the peer keeps milliseconds: connections with 1500 and
        // 900 give 1.5 and then 0.9. Connections without a value leave the minimum alone.
        if (c.kernel_rtt_us) {
            const double ms = *c.kernel_rtt_us / 1000.0;
            peer.rtt_ms = peer.rtt_ms ? std::min(*peer.rtt_ms, ms) : ms;
        }
    }
    return peers;
}

TopologyPeers order_topology_peers(std::vector<TopologyPeer> peers, const PeerNames& names) {
    // All names are filled in before sorting, because the order falls back on them. An empty
    // `names` function is allowed and leaves each peer with its address as name.
    for (TopologyPeer& peer : peers) {
        auto name = names ? names(peer.address) : std::nullopt;
        peer.name = name ? std::move(*name) : peer.address;
    }
    // Sorting positions, not the records: a peer is five strings' worth of bytes to move.
    std::vector<std::uint32_t> lan, internet;
    // Positions are added in ascending order, which is first-seen order; the stable sort keeps it
    // for peers that compare equal.
    for (std::uint32_t i = 0; i < peers.size(); ++i)
        (collectors::geo::is_private_ip(peers[i].address) ? lan : internet).push_back(i);
    const auto order = [&peers](std::uint32_t i, std::uint32_t j) {
        const TopologyPeer& a = peers[i];
        const TopologyPeer& b = peers[j];
        if (a.established != b.established) return a.established;
        if (a.connection_count != b.connection_count) return a.connection_count > b.connection_count;
        return a.name < b.name;
    };
    TopologyPeers out;
    // The LAN records are moved out before the internet positions are sorted. That works because
    // each position is in just one of the two lists, so the second sort never reads a record that
    // has been moved from.
    for (auto [positions, list] : {std::pair{&lan, &out.lan}, std::pair{&internet, &out.internet}}) {
        std::stable_sort(positions->begin(), positions->end(), order);
        list->reserve(positions->size());
        for (std::uint32_t i : *positions) list->push_back(std::move(peers[i]));
    }
    return out;
}

TopologyPeers build_topology_peers(const std::vector<Connection>& connections, const PeerNames& names) {
    return order_topology_peers(group_topology_peers(connections), names);
}

TopologyPeers topology_peers(const App& app) {
    // Grouped under the list's lock, named after it is released.
    auto grouped = app.connections.with_connections([](const auto& list) { return group_topology_peers(list); });
    return order_topology_peers(std::move(grouped), capture_names(app));
}

// With 3 LAN and 2 internet peers an index of 7 becomes 4. The result is also 0 when there are no
// peers, so a caller must check for that before using it as an index.
std::size_t selected_peer(std::size_t topology_selected, const TopologyPeers& peers) {
    const std::size_t total = peers.size();
    return total == 0 ? 0 : std::min(topology_selected, total - 1);
}

// ---- Where things go ----

TopologyLayout topology_layout(Rect area) {
    using tui::Constraint;
    // The two constraints are for the graph and HOP DETAIL; screen_bands adds the header and
    // footer around them. At its full nine rows HOP DETAIL has space for six hops, after two
    // border rows and the column header.
    const auto rows = common::screen_bands(area, {Constraint::Min(14), Constraint::Length(9)});
    return {rows[0], rows[1], rows[2], rows[3]};
}

GraphGeometry graph_geometry(Rect inner) {
    GraphGeometry g;
    const std::uint32_t x = inner.x, y = inner.y, w = inner.width, h = inner.height;
    // The unsigned subtractions below rely on this test: w - 42, h - 4 and m - 2 cannot wrap once
    // the area is at least 90x8. A smaller area returns with `fits` still false.
    if (w < 90 || h < 8) return g;
    g.fits = true;
    // The 42 columns in the middle are two boxes of 16 and the gaps for the links: 3 before the
    // router, 4 between the boxes and 3 after the second. The rest is split between the two sides,
    // an odd column going to the right: a width of 101 leaves 59, split into 29 and 30.
    const std::uint32_t s1 = (w - 42) / 2;
    const std::uint32_t s2 = (w - 42) - s1;
    // Both middle boxes are four rows high and start two rows above this one, so the links meet
    // them at their third row. At the least height of 8 they cover rows 2 to 5 of the area.
    const std::uint32_t m = y + h / 2;
    g.middle_row = u16(m);
    g.self_box = spot(inner, x, y, s1, 4);
    g.lan_list = spot(inner, x, y + 4, s1, h - 4);
    g.router_box = spot(inner, x + s1 + 3, m - 2, 16, 4);
    g.isp_box = spot(inner, x + s1 + 23, m - 2, 16, 4);
    g.internet_shown = s2 >= 15;
    if (g.internet_shown) g.internet_list = spot(inner, x + s1 + 42, y, s2, h);
    return g;
}

// For a list at y 10 with height 12, 11 rows lie below the title. Three peers get slots of 11 / 3
// = 3 rows, and of the 2 rows left over one goes above, so the slots start at rows 12, 15 and 18.
// With eight peers only five fit, two rows each, starting at row 11.
std::vector<std::uint16_t> peer_slot_rows(Rect list, std::size_t count) {
    std::vector<std::uint16_t> rows;
    const std::size_t a = list.height == 0 ? 0 : list.height - 1u;
    const std::size_t n = std::min({count, MAX_SHOWN_PEERS, a / 2});
    // Also keeps the division by n below from dividing by zero, for an empty list or an area too
    // low for a single slot.
    if (n == 0) return rows;
    const std::size_t r = std::max<std::size_t>(2, a / n);
    const std::size_t start = list.y + 1u + (a - r * n) / 2;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t t = start + i * r;
        // A peer takes two rows, so the second must lie inside the area as well.
        if (t + 1 >= std::size_t{list.y} + list.height) break;
        rows.push_back(u16(static_cast<std::uint32_t>(t)));
    }
    return rows;
}

// ---- Colours and texts ----

tui::Color router_color(const Theme& t, const HealthStatus& health) {
    // An RTT alone is not enough: while the loss has not been measured the node stays muted too.
    if (!health.gateway_rtt_ms || !collectors::health::loss_measured(health.gateway_loss_pct)) return t.text_muted;
    const double rtt = *health.gateway_rtt_ms;
    // Both figures must pass for a colour, so the worse one decides: no loss at 60 ms is a
    // warning, and 60 % loss at 5 ms is an error. Any loss at all rules out good.
    if (health.gateway_loss_pct == 0.0 && rtt < 50.0) return t.good;
    if (health.gateway_loss_pct < 50.0 && rtt < 200.0) return t.warning;
    return t.error;
}

std::optional<double> isp_rtt(const std::vector<TracerouteHop>& hops) {
    // Matched by hop number, not by position in the list. Only the first match is used: if none of
    // its probes was answered there is no RTT, even if a later entry has the same number.
    const auto hop = std::find_if(hops.begin(), hops.end(), [](const TracerouteHop& h) { return h.hop == 2; });
    if (hop == hops.end()) return std::nullopt;
    for (const auto& rtt : hop->rtts)
        if (rtt) return rtt;
    return std::nullopt;
}

// The upper bounds are exclusive: exactly 10 ms is already a warning and exactly 50 ms is orange.
tui::Color hop_rtt_color(const Theme& t, std::optional<double> rtt_ms) {
    if (!rtt_ms) return t.text_muted;
    const double v = *rtt_ms;
    if (v < 10.0) return t.good;
    if (v < 50.0) return t.warning;
    // A fixed colour rather than one from the theme, so it looks the same under every theme.
    if (v < 200.0) return tui::Color::rgb(255, 165, 0);
    return t.error;
}

// The HOP DETAIL columns that fit a row `width` wide: the host and address give way first (cut
// with "…"), then JITTER and LOSS are left out; a figure is never shown in part.
HopColumns hop_columns(std::size_t width) {
    HopColumns c;
    // The current width is worked out anew on each call, so each step sees what the steps before
    // it saved. The full table takes 80 columns.
    const auto shrink = [&](std::size_t& column, std::size_t least) { common::narrow_column(column, least, c.width(), width); };
    shrink(c.host, 12);
    shrink(c.ip, 15);
    // JITTER goes first, and the width is tested again before LOSS, which stays if that was
    // enough. With the host at 12 and the address at 15 a row takes 56 columns, 49 without JITTER
    // and 43 without LOSS as well.
    for (bool* figure : {&c.jitter, &c.loss})
        if (c.width() > width) *figure = false;
    // The last resort, once both figures may be gone: a host of 6 brings the row down to 37
    // columns. Anything narrower is left to the clipping of the row.
    shrink(c.host, 6);
    return c;
}

Line hop_header(const HopColumns& c) {
    if (c.full()) return Line(std::string(HOP_HEADER));
    // The paddings here must agree with hop_row and HopColumns::width(). The 6 and 7 columns
    // counted there for LOSS and JITTER include the space put before each.
    std::string text = "  HOP  " + pad_right("HOST", c.host) + " " + pad_right("IP", c.ip) + pad_left("RTT", 8);
    if (c.loss) text += " " + pad_left("LOSS", 5);
    if (c.jitter) text += " " + pad_left("JITTER", 6);
    return Line(text);
}

// Unanswered probes count towards the loss but not towards the mean or jitter. Probes of 10 ms,
// none and 14 ms give a loss of 33%, a mean of 12.0ms and a jitter of 2.0.
Line hop_row(const Theme& t, const TracerouteHop& hop, const HopColumns& c) {
    std::vector<double> answered;
    for (const auto& rtt : hop.rtts)
        if (rtt) answered.push_back(*rtt);
    const double a = static_cast<double>(answered.size());
    const double n = static_cast<double>(hop.rtts.size());
    // A hop without probes counts as fully lost, which also avoids dividing zero by zero.
    const double loss = hop.rtts.empty() ? 100.0 : (n - a) / n * 100.0;

    std::optional<double> mean;
    std::optional<double> jitter;
    if (!answered.empty()) {
        double sum = 0;
        for (double v : answered) sum += v;
        mean = sum / a;
        // One answer has no spread to measure, so jitter stays empty and is shown as a dash rather
        // than as 0.
        if (answered.size() >= 2) {
            double squares = 0;
            for (double v : answered) squares += (v - *mean) * (v - *mean);
            // The population standard deviation: the divisor is the number of answers, not one
            // less.
            jitter = std::sqrt(squares / a);
        }
    }

    const auto muted = tui::fg(t.text_muted);
    const auto rtt_style = tui::fg(hop_rtt_color(t, mean));
    // The expression makes a temporary string, which the const reference keeps alive to the end of
    // the function. A hop without a host name shows its address in both columns.
    const std::string& name = hop.host ? *hop.host : hop.ip ? *hop.ip : std::string("*");
    const std::string rtt_text = mean ? fmt::format("{:.1f}ms", *mean) : std::string("—");
    const std::string loss_text = loss == 0.0 ? std::string("0%") : fmt::format("{:.0f}%", loss);
    const std::string jitter_text = jitter ? fmt::format("{:.1f}", *jitter) : std::string("—");
    Line row({Span("● ", rtt_style), Span(fmt::format("{:>3} ", hop.hop), muted), Span(" "),
              Span(pad_right(truncate_with_ellipsis(name, c.host), c.host), tui::fg(hop.ip ? t.text : t.text_muted)),
              Span(" "), Span(pad_right(truncate_with_ellipsis(hop.ip.value_or("—"), c.ip), c.ip), muted),
              Span(pad_left(rtt_text, 8), rtt_style)});
    if (c.loss) row.push(Span(" ")).push(Span(pad_left(loss_text, 5), tui::fg(loss == 0.0 ? t.good : t.warning)));
    if (c.jitter) row.push(Span(" ")).push(Span(pad_left(jitter_text, 6), muted));
    return row;
}

// ---- Drawing ----

TopologyData copy_topology_data(const App& app) {
    // The three copies are made one after another, so they can stem from slightly different
    // moments. Drawing then works on them without holding these locks.
    return TopologyData{app.connections.connections(), app.health.status(), app.traceroute.state()};
}

void render_hop_detail(tui::Frame& frame, const Theme& t, Rect area, const TracerouteState& state) {
    Span status;
    switch (state.status.kind) {
        case Kind::Idle: status = Span(" press T to traceroute ", tui::fg(t.text_muted)); break;
        case Kind::Running: status = Span(" ⏳ running… ", tui::fg(t.warning)); break;
        case Kind::Done: status = Span(fmt::format(" {} hops ", state.hops.size()), tui::fg(t.text_muted)); break;
        case Kind::Error: status = Span(" error ", tui::fg(t.error)); break;
    }
    const auto block = tui::Block::bordered()
                           .border_style(tui::fg(t.border))
                           .title(Line(Span(fmt::format(" HOP DETAIL  self → {} ", state.target),
                                            tui::fg(t.warning).bold())))
                           .title_right(Line(std::move(status)));
    frame.render_widget(block, area);
    // Clipped to the frame before the borders are taken off, so the rows below stay inside the
    // buffer even when the area reaches past it.
    const Rect inner = block.inner(area.intersection(frame.area()));
    if (inner.height < 2) return;
    const std::uint32_t x = inner.x, y = inner.y;
    const std::uint16_t w = common::draw::content_width(inner);
    // Chosen once for the whole table, so the header and the rows leave out the same figures.
    const HopColumns columns = hop_columns(w);
    common::draw::line(frame, spot(inner, x + 1, y, w, 1), hop_header(columns).styled(tui::fg(t.text_muted)));

    // An error replaces the table: hops collected before the failure are not drawn.
    if (state.status.kind == Kind::Error) {
        // One row whatever the message holds: the sanitiser shows its line breaks as symbols.
        common::draw::line(frame, spot(inner, x + 2, y + 1, w, 1),
                  Line(Span(fmt::format("✗ {}", state.status.message), tui::fg(t.error))));
        return;
    }
    // The hint appears only without hops; an idle state that still has some falls through and
    // draws them. A running trace without hops yet shows just the column header.
    if (state.status.kind == Kind::Idle && state.hops.empty()) {
        common::draw::line(frame, spot(inner, x + 2, y + 1, w, 1),
                  Line(Span("Press T to run traceroute against the gateway/selected remote.", tui::fg(t.text_muted))));
        return;
    }
    // Hops that do not fit are cut off at the end, so the ones nearest to this host remain.
    const std::size_t rows = std::min<std::size_t>(state.hops.size(), inner.height - 1u);
    for (std::size_t i = 0; i < rows; ++i)
        common::draw::line(frame, spot(inner, x + 1, y + 1 + static_cast<std::uint32_t>(i), w, 1),
                           hop_row(t, state.hops[i], columns));
}

std::vector<DrawnPeer> render_topology(tui::Frame& frame, const App& app, Rect area, const TopologyData& data) {
    const TopologyLayout rows = topology_layout(area);
    chrome::render_header(frame, app, rows.header);
    // Built from the copied connections and not from the App's current list, so the peers match
    // the rest of the data drawn in this frame. Names still come from the App's cache at this
    // moment.
    const TopologyPeers peers = build_topology_peers(data.connections, capture_names(app));
    std::vector<DrawnPeer> drawn = render_topology_graph(frame, app, rows.graph, peers, data);
    render_hop_detail(frame, app.theme, rows.hops, data.traceroute);

    const auto key = tui::fg(app.theme.key_hint).bold();
    const Span hints[] = {Span("↑↓", key),    Span(":Select remote  "), Span("T", key),
                          Span(":Traceroute  "), Span("Enter", key),       Span(":→Connections")};
    chrome::footer_hints(frame, app, rows.footer, hints);
    return drawn;
}

std::vector<DrawnPeer> render_topology_tab(tui::Frame& frame, const App& app, Rect area) {
    return render_topology(frame, app, area, copy_topology_data(app));
}

}  // namespace lumacord::ui::topology
