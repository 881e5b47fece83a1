// The Topology graph: SELF, ROUTER and ISP GATEWAY boxes joined by latency-coloured links, with
// the LAN peers under SELF and the INTERNET peers on the right.
#include <algorithm>

#include <fmt/format.h>

#include "app.hpp"
#include "format.hpp"
#include "tui/block.hpp"
#include "tui/paragraph.hpp"
#include "ui/common.hpp"
#include "ui/common/draw.hpp"
#include "ui/topology.hpp"

namespace lumacord::ui::topology {

using tui::Line;
using tui::Rect;
using tui::Span;
using tui::Style;

namespace {

using common::draw::repeat;
using common::draw::spot;

// An empty rectangle draws nothing, so callers can pass a clipped rectangle without testing it
// first.
void draw_lines(tui::Frame& frame, Rect at, std::vector<Line> lines) {
    if (at.is_empty()) return;
    frame.render_widget(tui::Paragraph(tui::Text(std::move(lines))), at);
}

// The border goes down first, and the two text lines then go into what block.inner leaves of the
// box. Text is not shortened here: a caller whose text may be too wide passes it through box_text
// beforehand.
void render_box(tui::Frame& frame, Rect box, tui::BorderType type, Style border, Line title, Line first,
                Line second) {
    if (box.is_empty()) return;
    const auto block = tui::Block::bordered().border_type(type).border_style(border).title(std::move(title));
    frame.render_widget(block, box);
    draw_lines(frame, block.inner(box), {std::move(first), std::move(second)});
}

// The first interface that is up, has an IPv4 address and is not loopback.
const collectors::traffic::InterfaceInfo* self_interface(const std::vector<collectors::traffic::InterfaceInfo>& list) {
    // List order decides between several candidates. The result points into `list`, so it holds
    // only while that vector is neither changed nor destroyed; nullptr makes the SELF box show
    // dashes.
    for (const auto& i : list)
        if (i.is_up && i.ipv4 && i.name != "lo" && i.name != "lo0") return &i;
    return nullptr;
}

std::string rtt_ms_text(std::optional<double> rtt) { return rtt ? fmt::format("{:.1f}ms", *rtt) : std::string("—"); }

// One blank, then the text, within the box's inner width: a text too wide ends in "…", so a cut
// address never reads as a shorter one (192.168.100.254 as 192.168.100.2).
std::string box_text(std::string_view text, Rect box) {
    // The two border columns come off only when the box is wider than both, because the unsigned
    // subtraction would otherwise wrap to a huge width. A box of 16 columns leaves 14 cells, the
    // leading blank included.
    const std::size_t inner = box.width > 2 ? box.width - 2u : 0u;
    return truncate_with_ellipsis(fmt::format(" {}", text), inner);
}

}  // namespace

// Draws the frame, the boxes, the links and then the peer lists, all placed by one GraphGeometry.
// The result has one entry for each peer that got a slot, LAN peers before internet ones; a peer
// that found no room is not in it.
std::vector<DrawnPeer> render_topology_graph(tui::Frame& frame, const App& app, Rect area, const TopologyPeers& peers,
                                             const TopologyData& data) {
    const Theme& t = app.theme;
    const auto muted = tui::fg(t.text_muted);
    const auto outer = tui::Block::bordered()
                           .border_style(tui::fg(t.border))
                           .title(Line(Span(" TOPOLOGY ", tui::fg(t.accent).bold())))
                           .title_right(Line({Span(" ● ", tui::fg(t.good)), Span("ok  ", muted),
                                              Span("● ", tui::fg(t.warning)), Span(">50ms  ", muted),
                                              Span("● ", tui::fg(t.error)), Span(">200ms / loss ", muted)}));
    frame.render_widget(outer, area);
    // The geometry starts from the area clipped to the frame, so an area reaching past the screen
    // is laid out in its visible part.
    const Rect inner = outer.inner(area.intersection(frame.area()));
    const GraphGeometry g = graph_geometry(inner);
    // Without room for the boxes one line of text replaces the graph, and the empty result says
    // that no peer is on screen.
    if (!g.fits) {
        draw_lines(frame, spot(inner, inner.x, inner.y, inner.width, 1),
                   {Line(Span(" Terminal too small for graph view", muted))});
        return {};
    }
    // Positions are summed in 32 bits, so that x + s1 + 39 cannot wrap as a 16-bit column could.
    const std::uint32_t x = inner.x;
    const std::uint32_t s1 = g.self_box.width;
    const std::uint32_t m = g.middle_row;

    // Boxes.
    const auto* self = self_interface(app.interfaces);
    render_box(frame, g.self_box, tui::BorderType::Double, tui::fg(t.accent),
               Line(Span(" SELF ", tui::fg(t.accent).bold())),
               Line(Span(fmt::format(" {} ", app.network.hostname), tui::fg(t.accent).bold())),
               Line(Span(fmt::format(" {}  {} ", self ? *self->ipv4 : "—", self ? self->name : "—"), muted)));

    // The dot on the ROUTER link and the latency in the ROUTER box both come from this one status,
    // which keeps colour and text in agreement.
    const HealthStatus health = collectors::health::shown_status(data.health, app.network.gateway.has_value());
    const tui::Color router = router_color(t, health);
    render_box(frame, g.router_box, tui::BorderType::Rounded, tui::fg(t.border), Line(Span(" ROUTER ", muted)),
               Line(Span(box_text(app.network.gateway.value_or("—"), g.router_box), tui::fg(t.text))),
               Line(Span(box_text(fmt::format("up  {}", rtt_ms_text(health.gateway_rtt_ms)), g.router_box),
                         muted)));

    const auto& hops = data.traceroute.hops;
    // Hop 2 is found by its number, not by its place in the list, so a missing or reordered entry
    // cannot put another hop's address in the box. The address is a dash both when there is no hop
    // 2 and when it has no IP.
    const auto hop2 = std::find_if(hops.begin(), hops.end(), [](const TracerouteHop& h) { return h.hop == 2; });
    const std::string isp_address = hop2 != hops.end() && hop2->ip ? *hop2->ip : std::string("—");
    const std::optional<double> isp = isp_rtt(hops);
    // Without an ISP latency the links turn muted and the box names the traceroute key in place of
    // a figure.
    const tui::Color isp_color = isp ? common::latency_color(t, *isp) : t.text_muted;
    render_box(frame, g.isp_box, tui::BorderType::Rounded, tui::fg(t.border), Line(Span(" ISP GATEWAY ", muted)),
               Line(Span(box_text(isp_address, g.isp_box), tui::fg(t.text))),
               Line(Span(box_text(isp ? fmt::format("up  {:.1f}ms", *isp) : std::string("T:Traceroute"), g.isp_box),
                         muted)));

    // Links on the middle row. The gap between ROUTER and ISP GATEWAY is too narrow for the ISP's
    // latency ("75.0ms"), which the ISP box shows whole: a label there could show only a part.
    draw_lines(frame, spot(inner, x + s1 + 19, m, 4, 1), {Line(Span(repeat("─", 4), tui::fg(isp_color)))});
    // The link offsets repeat the box layout and must change together with graph_geometry. This
    // link covers s1 to s1 + 2, the one above s1 + 19 to s1 + 22 and the one below s1 + 39 to s1 +
    // 41, which leaves 16 columns each for ROUTER and ISP GATEWAY.
    draw_lines(frame, spot(inner, x + s1, m, 3, 1),
               {Line({Span(repeat("─", 2), tui::fg(t.border)), Span("●", tui::fg(router))})});
    if (g.internet_shown)
        draw_lines(frame, spot(inner, x + s1 + 39, m, 3, 1),
                   {Line({Span("●", tui::fg(isp_color)), Span(repeat("─", 2), tui::fg(t.border))})});

    // The peer lists.
    const std::size_t s = selected_peer(app.topology_selected, peers);
    // The selection is one index over both lists, LAN first: with 3 LAN peers, index 4 is the
    // internet list's entry 4 - 3 = 1, its second.
    const bool in_lan = s < peers.lan.size();
    std::vector<DrawnPeer> drawn =
        render_topology_peer_list(frame, t, g.lan_list, peers.lan, in_lan, s, false, "no LAN peers", g.middle_row);
    // When the internet list is hidden its peers are not returned either, so a selection among
    // them has no chosen entry in the result.
    if (g.internet_shown) {
        // With the selection in the LAN list the index passed is 0, since s - lan.size() would
        // wrap below zero. The emptiness test matters when there are no peers at all: in_lan is
        // then false too, yet nothing is selected.
        auto internet = render_topology_peer_list(frame, t, g.internet_list, peers.internet,
                                                  !in_lan && !peers.internet.empty(), in_lan ? 0 : s - peers.lan.size(),
                                                  true, "no public peers", g.middle_row);
        drawn.insert(drawn.end(), std::make_move_iterator(internet.begin()), std::make_move_iterator(internet.end()));
    }
    return drawn;
}

// Each peer takes two rows: name and latency, then connection count and process. The internet list
// mirrors the LAN list, so that in both the dot sits on the side facing the graph.
std::vector<DrawnPeer> render_topology_peer_list(tui::Frame& frame, const Theme& t, Rect area,
                                                 const std::vector<TopologyPeer>& peers, bool holds_selection,
                                                 std::size_t selected, bool internet, std::string_view empty_text,
                                                 std::uint16_t empty_row) {
    std::vector<DrawnPeer> drawn;
    area = area.intersection(frame.area());
    if (area.is_empty()) return drawn;
    const auto muted = tui::fg(t.text_muted);
    const auto title_style = muted.bold();
    const auto align = internet ? tui::Alignment::Right : tui::Alignment::Left;
    draw_lines(frame, spot(area, area.x, area.y, area.width, 1),
               {Line(Span(internet ? " INTERNET " : " LAN PEERS ", title_style)).aligned(align)});

    // The loop below runs over the slots, not the peers, and reads peers[i], so there must never
    // be more slots than peers.
    const auto slots = peer_slot_rows(area, peers.size());
    if (slots.empty()) {
        // Outside the list's own rectangle when the list is short: the row is the graph's.
        draw_lines(frame, Rect{area.x, empty_row, area.width, 1}.intersection(frame.area()),
                   {Line(Span(empty_text, muted)).aligned(align)});
        return drawn;
    }
    const std::size_t width = area.width;
    // The fixed parts of the first row take 10 columns in either layout: marker 2, latency 5, dot
    // 1 and two blanks. A list 30 wide leaves 20 for the name; one of 10 or less leaves none.
    const std::size_t c = width > 10 ? width - 10 : 0;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const TopologyPeer& p = peers[i];
        const bool chosen = holds_selection && i == selected;
        const std::string rtt = p.rtt_ms ? fmt::format("{:.0f}ms", *p.rtt_ms) : std::string("—");
        // A measured latency decides the colour; without one, an established peer shows as good
        // and any other as muted.
        const tui::Color dot = p.rtt_ms ? common::latency_color(t, *p.rtt_ms) : p.established ? t.good : t.text_muted;
        const std::string name = truncate_with_ellipsis(p.name, c);
        const Style name_style = tui::fg(chosen ? t.accent : t.text).bold();
        const Style marker = tui::fg(t.accent).bold();
        const std::string count = fmt::format("{}× {}", p.connection_count, p.process_name.value_or("—"));
        std::vector<Line> lines;
        if (internet) {
            lines.push_back(Line({Span("●", tui::fg(dot)), Span(" "), Span(pad_right(rtt, 5), muted), Span(" "),
                                  Span(pad_left(name, c), name_style), Span(chosen ? " ◂" : "  ", marker)}));
            // Padding to width - 2 ends this text in the same column as the name above it, with
            // two blanks under the marker.
            lines.push_back(Line({Span(pad_left(count, width > 2 ? width - 2 : 0), muted), Span("  ")}));
        } else {
            lines.push_back(Line({Span(chosen ? "▸ " : "  ", marker), Span(pad_right(name, c), name_style), Span(" "),
                                  Span(pad_left(rtt, 5), muted), Span(" "), Span("●", tui::fg(dot))}));
            lines.push_back(Line({Span("  "), Span(count, muted)}));
        }
        // The same two-row rectangle is drawn into and returned, so the reported place of a peer
        // covers both of its lines.
        const Rect at = spot(area, area.x, slots[i], area.width, 2);
        draw_lines(frame, at, std::move(lines));
        drawn.push_back({at, p.address, chosen});
    }
    return drawn;
}

}  // namespace lumacord::ui::topology
