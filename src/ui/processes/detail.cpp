// The Processes tab's detail block: TOP REMOTES with each host's share of the received bytes,
// SOCKET STATES and the RX 60s chart of the selected process.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app.hpp"
#include "format.hpp"
#include "tui/block.hpp"
#include "tui/layout.hpp"
#include "tui/sparkline.hpp"
#include "ui/common.hpp"
#include "ui/connections.hpp"
#include "ui/processes.hpp"

namespace lumacord::ui::processes {

namespace {

using common::draw_line;
using common::row_at;
using tui::Line;
using tui::Rect;
using tui::Span;

// Draws the block that describes the selected process, and works out which connections belong to
// it. render_process_detail finds the row by the table's own selection rule and splits the block
// into three columns. The remotes and the socket states each filter the whole connection list
// through connection_of, while the chart looks up the app's history by name and pid. Bytes per
// host are an estimate: the process's received total is divided by connection count.
constexpr std::size_t MAX_REMOTES = 5;

// ss prints the dashed forms (CLOSE-WAIT, FIN-WAIT-1, SYN-SENT), so names compare dash-blind.
std::optional<std::size_t> state_group(std::string_view state) {
    struct Member {
        std::string_view state;
        std::size_t group;
    };
    // The group numbers index both SOCKET_STATE_GROUPS and the array from socket_state_counts, so
    // reordering the groups means changing all of them, and group_color too.
    static constexpr Member MEMBERS[] = {
        {"ESTABLISHED", 0}, {"LISTEN", 1},    {"TIME_WAIT", 2},  {"CLOSE_WAIT", 3},   {"FIN_WAIT1", 4}, {"FIN_WAIT2", 4},
        {"FIN_WAIT_1", 4},  {"FIN_WAIT_2", 4}, {"SYN_SENT", 5}, {"SYN_RECV", 5}, {"SYN_RECEIVED", 5},
    };
    for (const Member& m : MEMBERS)
        if (state_name_equal(state, m.state)) return m.group;
    // A state such as LAST_ACK has no group. The caller leaves it out, so the counts can add up to
    // less than the process's connections.
    return std::nullopt;
}

tui::Color group_color(const Theme& t, std::size_t group) {
    switch (group) {
        case 0: return t.good;
        case 1: return t.info;
        case 2: return t.warning;
        default: return t.text_muted;
    }
}

void render_remotes(tui::Frame& frame, const Theme& t, Rect area, const ProcessBandwidth& p,
                    const std::vector<Connection>& connections) {
    draw_line(frame, row_at(area.x, area.y, area.width), Line(Span("TOP REMOTES", tui::fg(t.text_muted))));
    const auto hosts = top_remotes(p, connections);
    if (hosts.empty()) {
        draw_line(frame, row_at(area.x, area.y + 1u, area.width), Line(Span("no remotes for this process", tui::fg(t.text_muted))));
        return;
    }
    // Also protects the height - 1u below, which is unsigned and would wrap to a huge number at
    // height zero.
    if (area.height < 2) return;
    std::uint64_t total = 0;
    // Sums over all hosts, not just those shown, so the listed estimates add up to less than the
    // received total when hosts are left out. It can't be zero here, since each host has at least
    // one connection.
    for (const auto& h : hosts) total = saturating_add(total, h.count);
    // Of the ten columns held back, eight are the blank and the seven-character figure, and two
    // stay empty before the next column: 32 wide gives a name of 22. Below 19 the name stays at 8.
    const std::size_t name_width = area.width >= 19 ? area.width - 10u : 8u;
    const std::size_t shown = std::min<std::size_t>(area.height - 1u, MAX_REMOTES);
    for (std::size_t i = 0; i < shown && i < hosts.size(); ++i) {
        const double share = static_cast<double>(hosts[i].count) / static_cast<double>(total);
        // Two hosts with 3 and 1 connections and 1000 bytes received show 750 and 250. The clamp
        // is there because converting a double beyond the range of the integer type is undefined.
        const std::uint64_t estimate = clamp_to_u64(share * static_cast<double>(p.rx_bytes));
        draw_line(frame, row_at(area.x, area.y + 1u + i, area.width),
                  Line({Span(pad_right(truncate_with_ellipsis(hosts[i].host, name_width), name_width), tui::fg(t.text)),
                        Span(" " + pad_left(format_bytes(estimate), 7), tui::fg(t.rx))}));
    }
    // The line goes under the heading and five hosts, so the area must be at least seven rows
    // high. The figure counts hosts, not connections: 8 hosts give "others (3)".
    if (hosts.size() > MAX_REMOTES && area.height - 1u >= 6)
        draw_line(frame, row_at(area.x, area.y + 6u, area.width),
                  Line(Span(fmt::format("others ({})", hosts.size() - MAX_REMOTES), tui::fg(t.text_muted))));
}

void render_states(tui::Frame& frame, const Theme& t, Rect area, const ProcessBandwidth& p,
                   const std::vector<Connection>& connections) {
    draw_line(frame, row_at(area.x, area.y, area.width), Line(Span("SOCKET STATES", tui::fg(t.text_muted))));
    const auto counts = socket_state_counts(p, connections);
    // The heading takes the first row. Adding to i, rather than subtracting from the height, keeps
    // the test right for a height of zero.
    for (std::size_t i = 0; i < counts.size() && i + 1 < area.height; ++i) {
        const tui::Color name = counts[i] > 0 ? group_color(t, i) : t.text_muted;
        draw_line(frame, row_at(area.x, area.y + 1u + i, area.width),
                  Line({Span(pad_right(SOCKET_STATE_GROUPS[i], 14), tui::fg(name)),
                        Span(" " + pad_left(std::to_string(counts[i]), 4), tui::fg(t.text))}));
    }
}

void render_rx_chart(tui::Frame& frame, const App& app, Rect area, const ProcessBandwidth& p) {
    const Theme& t = app.theme;
    // Three rows are the least that works: heading, one row of chart and the figures.
    if (area.width < 8 || area.height < 3) return;
    draw_line(frame, row_at(area.x, area.y, area.width), Line(Span("RX 60s", tui::fg(t.text_muted))));
    const Rect chart = row_at(area.x, area.y + 1u, area.width, static_cast<std::uint16_t>(area.height - 2));
    std::vector<std::uint64_t> samples;
    // The history is kept under the same name and pid pair that identifies a row. A process
    // without an entry yet leaves the samples empty and gets the "collecting…" text.
    if (auto entry = app.process_rx_history.find({p.process_name, p.pid}); entry != app.process_rx_history.end())
        samples.assign(entry->second.begin(), entry->second.end());
    if (samples.empty())
        draw_line(frame, chart, Line(Span("  collecting…", tui::fg(t.text_muted))));
    else
        frame.render_widget(tui::Sparkline(fixed_width_series(samples, area.width)).style(tui::fg(t.rx)), chart);
    // Runs for an empty sample list as well, since the figures line is drawn even while the chart
    // is still collecting.
    const common::HistoryFigures f = common::history_figures(samples);
    // Short of room p99 goes first, then avg: a rate is never shown in part.
    const auto figure = [&](std::string_view label, std::uint64_t v, int rank) {
        return common::Field{{Span(fmt::format("{} {}", label, format_rate(static_cast<double>(v))), tui::fg(t.text_muted))},
                             "  ", rank};
    };
    draw_line(frame, row_at(area.x, area.bottom() - 1u, area.width),
              common::fitted_fields({figure("peak", f.peak, 2), figure("avg", f.avg, 1), figure("p99", f.p99, 0)},
                                    area.width));
}

}  // namespace

// The pid alone is not enough, because it can be absent. The name must come from process_key_name,
// the form the rows carry, and a row without a pid never matches a connection that has one.
bool connection_of(const ProcessBandwidth& process, const Connection& connection) {
    return connection.pid == process.pid && collectors::process_bandwidth::process_key_name(connection) == process.process_name;
}

// Counts are kept per host part, so several connections to different ports of one host add up to
// one entry.
std::vector<RemoteCount> top_remotes(const ProcessBandwidth& process, const std::vector<Connection>& connections) {
    std::map<std::string, std::size_t> counts;
    for (const Connection& c : connections) {
        if (!connection_of(process, c)) continue;
        std::string host = connections::host_part(c.remote_addr);
        if (!host.empty()) ++counts[std::move(host)];
    }
    std::vector<RemoteCount> out;
    out.reserve(counts.size());
    for (auto& [host, count] : counts) out.push_back({host, count});
    // The map gives byte order; the stable sort keeps it among equal counts.
    std::stable_sort(out.begin(), out.end(), [](const RemoteCount& a, const RemoteCount& b) { return a.count > b.count; });
    return out;
}

// Adds one per matching connection in a known group. Two ESTABLISHED, one SYN_SENT and one
// LAST_ACK give 2 in the first place, 1 in the last and nothing for the fourth.
std::array<std::size_t, 6> socket_state_counts(const ProcessBandwidth& process, const std::vector<Connection>& connections) {
    std::array<std::size_t, 6> counts{};
    for (const Connection& c : connections) {
        if (!connection_of(process, c)) continue;
        if (auto group = state_group(c.state)) ++counts[*group];
    }
    return counts;
}

void render_process_detail(tui::Frame& frame, const App& app, const ProcessesData& data, Rect area) {
    const Theme& t = app.theme;
    const auto sel = connections::selected_row(app.process_selected, data.rows.size());
    // Points into the caller's rows, which stay unchanged during the call. Null means there is no
    // row to select, and the title, the right-hand text and the body each have a form for that.
    const ProcessBandwidth* p = sel ? &data.rows[*sel] : nullptr;
    const std::string title =
        p ? fmt::format(" {}  pid {} ", p->process_name, p->pid ? std::to_string(*p->pid) : std::string("—")) : " DETAIL ";
    const std::string right = p ? fmt::format(" {} sockets  {} RX  ↑↓ to switch ", p->connection_count, format_bytes(p->rx_bytes))
                                : std::string(" ↑↓ to switch ");
    const auto block = common::detail_block(t, title, right);
    frame.render_widget(block, area);
    const Rect inner = block.inner(area);
    // Too low for useful columns: the border and its titles are drawn, the inside stays empty.
    if (inner.height < 4) return;
    if (p == nullptr) {
        draw_line(frame, row_at(inner.x + 2u, inner.y + 1u, common::less_two(inner.width)),
                  Line(Span("↑↓ to select a process", tui::fg(t.text_muted))));
        return;
    }
    using tui::Constraint;
    // The first two columns take 54, and the chart gets what is left. As render_rx_chart needs 8,
    // it appears from an inner width of 62.
    const auto columns =
        tui::Layout::horizontal({Constraint::Length(32), Constraint::Length(22), Constraint::Min(0)}).split(inner);
    render_remotes(frame, t, columns[0], *p, data.connections);
    render_states(frame, t, columns[1], *p, data.connections);
    render_rx_chart(frame, app, columns[2], *p);
}

}  // namespace lumacord::ui::processes
