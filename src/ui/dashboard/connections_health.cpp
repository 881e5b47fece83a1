// The Dashboard's fourth row: the busiest peers, one row per process and remote host, and the
// gateway and DNS probe health with the interfaces' error and drop totals.
#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "app.hpp"
#include "format.hpp"
#include "tui/layout.hpp"
#include "ui/common.hpp"
#include "ui/common/draw.hpp"
#include "ui/connections.hpp"
#include "ui/dashboard.hpp"

namespace lumacord::ui::dashboard {

namespace draw = common::draw;

using tui::Constraint;
using tui::Line;
using tui::Span;

namespace {

// Builds the bottom row of the tab: connections are folded into one entry per process and remote
// host, sorted by activity and printed as a table beside the probe results. top_columns decides
// once per frame which columns fit, and the header and every row are then laid out from that one
// decision so that they stay aligned. Receive histories come from `app`, looked up by the same
// process and host strings that form a group's key. The health side reduces both probes to a
// badge, two lines per target and, given enough height, interface totals.
constexpr std::string_view CONNECTIONS_HEADER =
    "  PROCESS         REMOTE                    RX/s        TX/s      RTT     RX 30s";
constexpr std::string_view HEALTH_HEADER = "  TARGET            RTT(60s)         NOW";
// Where the RX 30s column starts, counted from the start of a row's text.
constexpr std::uint32_t SPARK_COLUMN = 72;
// The sparkline needs at least 4 columns after SPARK_COLUMN to be drawn. A text width of 76 gives
// it those 4, and from 86 on it stays at 14.
constexpr std::uint32_t SPARK_MAX_WIDTH = 14;

bool history_has_traffic(const App& app, const PeerGroup& group) {
    // The key has to be spelled as peer_groups spells it, including "—" for a connection without a
    // process name. A history holding only zeros counts as no traffic, the same as no history.
    auto it = app.remote_rx_history.find({group.process, group.host});
    if (it == app.remote_rx_history.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(), [](std::uint64_t v) { return v != 0; });
}

std::string rtt_cell(std::optional<double> rtt_ms) {
    if (!rtt_ms) return "—";
    // Below a millisecond the decimal is kept, since 0.42 would otherwise read as "0ms". The
    // results fill the 5 columns reserved for RTT up to "999ms".
    return *rtt_ms < 1.0 ? fmt::format("{:.1f}ms", *rtt_ms) : fmt::format("{:.0f}ms", *rtt_ms);
}

// The columns of TOP CONNECTIONS that fit a row `width` wide. The process and remote texts
// shrink first (they are cut with "…"), then RTT, TX/s and RX/s are left out, in this order,
// rather than cut: a rate shown in part would read as another rate.
struct TopColumns {
    std::size_t process = 16, peer = 24;
    bool rx = true, tx = true, rtt = true;

    // Has to match what top_header and group_line print: 2 for the dot and its space, 1 for the
    // gap after the process, 9 for RX/s, then 2 of gap plus 9 for TX/s and 2 plus 5 for RTT. With
    // everything shown that is 70, which ends before SPARK_COLUMN.
    std::size_t width() const { return 2 + process + 1 + peer + (rx ? 9 : 0) + (tx ? 11 : 0) + (rtt ? 7 : 0); }
    bool full() const { return process == 16 && peer == 24 && rx && tx && rtt; }
};

TopColumns top_columns(std::size_t width) {
    TopColumns c;
    // The row width is computed anew on each call, so every step sees what the earlier ones have
    // already saved.
    const auto shrink = [&](std::size_t& column, std::size_t least) { common::narrow_column(column, least, c.width(), width); };
    shrink(c.peer, 16);
    shrink(c.process, 10);
    // Each figure is dropped only if the row is still too wide at that moment. At a width of 50
    // the texts at 16 and 10 leave a row of 56; dropping RTT brings it to 49, and TX/s stays.
    for (bool* figure : {&c.rtt, &c.tx}) {
        if (c.width() > width) *figure = false;
    }
    shrink(c.peer, 12);
    shrink(c.process, 6);
    // RX/s is the last figure to go, being the one the table is sorted by. It still fits at 30
    // columns, 2 + 6 + 1 + 12 + 9, and is left out at 29.
    if (c.width() > width) c.rx = false;
    return c;
}

Line top_header(const TopColumns& c, bool sparklines) {
    // The RX 30s title only over the sparklines it names.
    if (c.full() && sparklines) return Line(std::string(CONNECTIONS_HEADER));
    // Cuts the fixed header right after "RTT", so the text of CONNECTIONS_HEADER can change as
    // long as that word comes before the sparkline's title.
    if (c.full()) return Line(std::string(CONNECTIONS_HEADER.substr(0, CONNECTIONS_HEADER.find("RTT") + 3)));
    std::string text = "  " + pad_right("PROCESS", c.process) + " " + pad_right("REMOTE", c.peer);
    if (c.rx) text += pad_left("RX/s", 9);
    if (c.tx) text += "  " + pad_left("TX/s", 9);
    if (c.rtt) text += "  " + pad_left("RTT", 5);
    return Line(text);
}

Line group_line(const Theme& t, const PeerGroup& g, bool live, const TopColumns& c) {
    const std::string count = fmt::format("  x{}", g.count);
    // The host gives up room so that the count is never cut. With 24 columns and 3 connections, "
    // x3" takes 4, the host at most 19, and one column stays free before the next figure. The
    // count is left out when fewer than 4 columns would remain for the host; the same test keeps
    // the unsigned subtraction from wrapping.
    const std::string peer = g.count > 1 && c.peer > count.size() + 4
                                 ? truncate_with_ellipsis(g.host, c.peer - 1 - count.size()) + count
                                 : truncate_with_ellipsis(g.host, c.peer - 1);
    Line line({Span("● ", tui::fg(live ? t.good : t.info)),
               Span(pad_right(truncate_with_ellipsis(g.process, c.process), c.process), tui::fg(t.text)),
               Span(" " + pad_right(peer, c.peer), tui::fg(t.text_muted))});
    if (c.rx) line.push(Span(pad_left(format_rate(g.rx_rate), 9), tui::fg(t.rx)));
    if (c.tx) line.push(Span("  ")).push(Span(pad_left(format_rate(g.tx_rate), 9), tui::fg(t.tx)));
    if (c.rtt) line.push(Span("  ")).push(Span(pad_left(rtt_cell(g.rtt_ms), 5), tui::fg(t.text)));
    return line;
}

void render_top_connections(tui::Frame& frame, const App& app, tui::Rect area,
                            const std::vector<Connection>& connections) {
    const Theme& t = app.theme;
    const auto muted = tui::fg(t.text_muted);
    const auto block = draw::panel_block(t, " TOP CONNECTIONS ", Line({Span(" by RX  grouped by host ", muted)}));
    frame.render_widget(block, area);
    const tui::Rect inner = block.inner(area.intersection(frame.area()));
    // Too low for a header and a row, the panel stays an empty box. The check also protects the
    // unsigned `inner.height - 2u` further down.
    if (inner.height < 3) return;
    const std::uint16_t w = draw::content_width(inner);
    const std::uint32_t x = inner.x + 1u;

    const TopColumns columns = top_columns(w);
    // The sparkline title depends on the same width test as the drawing in the loop below; the two
    // must change together, or the title would stand over nothing.
    draw::line(frame, draw::spot(inner, x, inner.y, w, 1), top_header(columns, w >= SPARK_COLUMN + 4).styled(muted));
    const auto groups = peer_groups(connections);
    if (groups.empty()) {
        draw::line(frame, draw::spot(inner, x, inner.y + 1u, w, 1),
                   Line({Span("  No established connections", muted)}));
        return;
    }
    // One of the two rows taken off is the header, the other stays free at the bottom: an inner
    // height of 8 shows at most 6 groups, and the rest are not drawn.
    const std::size_t rows = std::min<std::size_t>(groups.size(), inner.height - 2u);
    for (std::size_t i = 0; i < rows; ++i) {
        const PeerGroup& g = groups[i];
        // A peer that is idle now but has traffic in its history still counts as live, so its dot
        // does not change in every short pause.
        const bool live = g.rx_rate > 0 || g.tx_rate > 0 || history_has_traffic(app, g);
        const std::uint32_t y = inner.y + 1u + static_cast<std::uint32_t>(i);
        Line text = group_line(t, g, live, columns);
        // peer_groups returns its entries sorted, so the highlighted first row is the busiest
        // peer.
        if (i == 0) text.style = tui::bg(t.selection_bg);
        draw::line(frame, draw::spot(inner, x, y, w, 1), std::move(text));

        if (w < SPARK_COLUMN + 4) continue;
        auto history = app.remote_rx_history.find({g.process, g.host});
        // A peer without recorded samples keeps its text row and simply has no sparkline.
        if (history == app.remote_rx_history.end() || history->second.empty()) continue;
        const std::size_t width = std::min<std::size_t>(w - SPARK_COLUMN, SPARK_MAX_WIDTH);
        const std::vector<std::uint64_t> samples(history->second.begin(), history->second.end());
        draw::sparkline(frame, draw::spot(inner, x + SPARK_COLUMN, y, static_cast<std::uint32_t>(width), 1),
                        fixed_width_series(samples, width), live ? t.rx : t.text_muted);
    }
}

void render_health_panel(tui::Frame& frame, const App& app, tui::Rect area, const HealthStatus& health,
                         const std::vector<InterfaceStats>& interfaces) {
    const Theme& t = app.theme;
    const auto muted = tui::fg(t.text_muted);
    const double worst = worst_loss(health);
    // The first match wins, so a failed command hides any loss figure. The gateway test has to
    // precede the loss tests: without a gateway loss, worst_loss falls back to the DNS server's,
    // which could otherwise read as "all nominal". A worst loss of 0.6 is nominal, while 1.0 shows
    // "1% loss".
    const Span badge = health.error                ? Span(" ping failed ", tui::fg(t.error))
                       : app.network.gateway_error ? Span(" ip failed ", tui::fg(t.error))
                       : !app.network.gateway      ? Span(fmt::format(" {} ", NO_GATEWAY), tui::fg(t.warning))
                       : !collectors::health::loss_measured(worst) ? Span(" — ", muted)
                       : worst < 1.0 ? Span(" all nominal ", tui::fg(t.good))
                                     : Span(fmt::format(" {:.0f}% loss ", worst), tui::fg(t.warning));
    const auto block = draw::panel_block(t, " HEALTH ", Line({badge}));
    frame.render_widget(block, area);
    const tui::Rect inner = block.inner(area.intersection(frame.area()));
    // Four rows hold the header, the Gateway's two lines and the first line of DNS.
    if (inner.height < 4) return;
    const std::uint16_t w = draw::content_width(inner);
    const std::uint32_t x = inner.x + 1u;

    draw::line(frame, draw::spot(inner, x, inner.y, w, 1), Line({Span(HEALTH_HEADER, muted)}));
    const auto& dns = app.network.dns_servers;
    render_health_row(frame, app, draw::spot(inner, x, inner.y + 1u, w, 2), "Gateway",
                      app.network.gateway ? std::string_view(*app.network.gateway) : std::string_view("—"),
                      health.gateway_rtt_ms, health.gateway_loss_pct, health.gateway_history,
                      app.network.gateway_error ? app.network.gateway_error : health.error);
    render_health_row(frame, app, draw::spot(inner, x, inner.y + 3u, w, 2), "DNS",
                      dns.empty() ? std::string_view("—") : std::string_view(dns.front()), health.dns_rtt_ms,
                      health.dns_loss_pct, health.dns_history, health.error);
    // The header and both targets use five rows, and the rule and the totals sit three and two
    // rows above the bottom, so eight is the lowest height at which they do not overlap.
    if (inner.height < 8) return;

    std::uint64_t errors = 0, drops = 0;
    // Sums every interface in the list, unlike the THROUGHPUT card, which counts the active ones
    // only.
    for (const InterfaceStats& s : interfaces) {
        errors += s.rx_errors + s.tx_errors;
        drops += s.rx_drops + s.tx_drops;
    }
    const std::uint32_t bottom = inner.y + inner.height;
    draw::line(frame, draw::spot(inner, x, bottom - 3u, w, 1), Line({Span(draw::repeat("─", w), tui::fg(t.border))}));
    // The kernel-probe RTT source is never switched on.
    draw::line(frame, draw::spot(inner, x, bottom - 2u, w, 1),
               Line({Span(fmt::format("eBPF off   errors {}   drops {}", errors, drops), muted)}));
}

}  // namespace

std::vector<PeerGroup> peer_groups(const std::vector<Connection>& connections) {
    std::map<std::pair<std::string, std::string>, PeerGroup> by_key;
    for (const Connection& c : connections) {
        if (c.state == "LISTEN" || c.state == "CLOSED" || c.remote_addr.empty()) continue;
        std::string process = c.process_name.value_or("—");
        std::string host = connections::host_part(c.remote_addr);
        // The key is built from copies, which is why both strings can still be moved into the
        // group below. A new key creates a group whose count is 0, and that marks it as not yet
        // named.
        PeerGroup& g = by_key[{process, host}];
        if (g.count == 0) {
            g.process = std::move(process);
            g.host = std::move(host);
        }
        // A connection without a measured rate adds nothing to the sums but is still counted.
        g.rx_rate += c.rx_rate.value_or(0.0);
        g.tx_rate += c.tx_rate.value_or(0.0);
        if (c.kernel_rtt_us) {
            // The source is in microseconds: 1500 becomes 1.5 ms. Connections without an RTT leave
            // the group's minimum alone, so it stays empty only if none of them has one.
            const double ms = *c.kernel_rtt_us / 1000.0;
            g.rtt_ms = g.rtt_ms ? std::min(*g.rtt_ms, ms) : ms;
        }
        ++g.count;
    }
    std::vector<PeerGroup> groups;
    groups.reserve(by_key.size());
    for (auto& entry : by_key) groups.push_back(std::move(entry.second));
    // Process and host together are unique per group, so no two entries compare equal. Idle peers
    // with the same rates therefore keep a fixed order from frame to frame instead of swapping
    // rows.
    std::sort(groups.begin(), groups.end(), [](const PeerGroup& a, const PeerGroup& b) {
        if (a.rx_rate != b.rx_rate) return a.rx_rate > b.rx_rate;
        if (a.tx_rate != b.tx_rate) return a.tx_rate > b.tx_rate;
        if (a.process != b.process) return a.process < b.process;
        return a.host < b.host;
    });
    return groups;
}

void render_connections_health_panel(tui::Frame& frame, const App& app, tui::Rect area) {
    // Hands over the raw status, because the function called here adjusts it.
    render_connections_health(frame, app, area, app.connections.connections(), app.health.status(),
                              app.traffic.interfaces());
}

void render_connections_health(tui::Frame& frame, const App& app, tui::Rect area,
                               const std::vector<Connection>& connections, const HealthStatus& health,
                               const std::vector<InterfaceStats>& interfaces) {
    // HEALTH asks for a fixed 50 columns and the connections take what is left: 30 in an area 80
    // wide.
    const auto panels = tui::Layout::horizontal({Constraint::Min(0), Constraint::Length(50)}).split(area);
    render_top_connections(frame, app, panels[0], connections);
    // Adjusting the status at this point covers both ways into the row, from copies and straight
    // from the collectors.
    render_health_panel(frame, app, panels[1], collectors::health::shown_status(health, app.network.gateway.has_value()),
                        interfaces);
}

void render_health_row(tui::Frame& frame, const App& app, tui::Rect area, std::string_view label,
                       std::string_view target, std::optional<double> rtt_ms, double loss_pct,
                       const RttHistory& history, const std::optional<std::string>& failure) {
    area = area.intersection(frame.area());
    if (area.is_empty()) return;
    const Theme& t = app.theme;
    const auto muted = tui::fg(t.text_muted);
    // A target that has not answered is never shown as healthy, even at 0 % loss; one that is not
    // measured at all (no gateway: loss NaN) shows no figure.
    const bool measured = !std::isnan(loss_pct);
    // NaN has to be caught first: it fails both comparisons and would end up as `error`. An answer
    // with 0.5 % loss is `good`, no answer at 0 % is `warning`, and 50 % or more is `error` even
    // when the latest probe was answered.
    const tui::Color status = !measured                  ? t.text_muted
                              : rtt_ms && loss_pct < 1.0 ? t.good
                              : loss_pct < 50.0          ? t.warning
                                                         : t.error;
    const std::string rtt_text = rtt_ms ? fmt::format("{:.1f}ms", *rtt_ms) : std::string("—");
    const std::uint32_t x = area.x, y = area.y, width = area.width;

    draw::line(frame, draw::spot(area, x, y, 11, 1),
               Line({Span("● ", tui::fg(status)), Span(pad_right(label, 8), tui::fg(t.text).bold())}));
    // The sparkline lies between 11 columns of dot and label and 8 of RTT, together the 19
    // subtracted here. A row 40 wide leaves it 21. At 19 or less there is no room, and the
    // unsigned difference would be zero or wrap.
    if (width > 19 && !history.empty())
        draw::sparkline(frame, draw::spot(area, x + 11, y, width - 19, 1), fixed_width_series(rtt_series(history), width - 19),
                        status);
    // The RTT is set against the right edge. In a row narrower than 8 it starts at the left edge
    // instead, since `width - 8` would wrap.
    draw::line(frame, draw::spot(area, width < 8 ? x : x + width - 8, y, 8, 1),
               Line({Span(pad_left(rtt_text, 7), tui::fg(t.text))}));
    // The failure takes the target's place too: the panel is too narrow for both.
    draw::line(frame, draw::spot(area, x, y + 1, width, 1),
               failure ? Line({Span("  "), Span(*failure, tui::fg(t.error))})
                       : Line({Span("  "), Span(target, muted), Span("  "),
                               Span(measured ? fmt::format("{:.0f}% loss", loss_pct) : std::string("—"), muted)}));
}

}  // namespace lumacord::ui::dashboard
