// The Dashboard's third row: the busiest interface that is up with the other live and the idle
// ones, and the summed receive and transmit rates of the active interfaces as two sparklines.
#include <algorithm>

#include <fmt/format.h>

#include "app.hpp"
#include "format.hpp"
#include "tui/layout.hpp"
#include "ui/common.hpp"
#include "ui/common/draw.hpp"
#include "ui/dashboard.hpp"

namespace lumacord::ui::dashboard {

namespace draw = common::draw;

using tui::Constraint;
using tui::Line;
using tui::Span;

namespace {

// Draws two side-by-side panels from one list of interface statistics. render_interface_panels
// splits the area, picks the active interfaces once and hands that same list to both renderers, so
// they agree on which interface comes first. The left panel joins each statistics entry with its
// InterfaceInfo by name for address, MTU and state. The right one sums the current rates and the
// histories over the active list. Nothing is kept between draws, and the lists hold pointers into
// the caller's statistics, which must stay alive and unchanged until both panels are drawn.
constexpr std::size_t OTHER_ACTIVE_SHOWN = 3;
// Limits the names only: the count in front of them still covers every idle interface.
constexpr std::size_t IDLE_NAMES_SHOWN = 8;

// Linear search by exact name. The pointer returned points into `infos`, so it is good only while
// that vector is unchanged. Null means that no record carries the name, and callers have to test
// for it.
const InterfaceInfo* facts_of(const std::vector<InterfaceInfo>& infos, const std::string& name) {
    auto it = std::find_if(infos.begin(), infos.end(), [&](const InterfaceInfo& i) { return i.name == name; });
    return it == infos.end() ? nullptr : &*it;
}

// Traffic in one direction is enough, so an interface that only sends still counts as live.
bool has_traffic(const InterfaceStats& s) { return s.rx_rate > 0 || s.tx_rate > 0; }

// An interface without a record and one without an IPv4 address both give the dash.
std::string ipv4_text(const InterfaceInfo* facts) {
    return facts && facts->ipv4 ? *facts->ipv4 : std::string("—");
}

void render_active_interface(tui::Frame& frame, const App& app, tui::Rect area,
                             const std::vector<InterfaceStats>& interfaces,
                             const std::vector<const InterfaceStats*>& active) {
    const Theme& t = app.theme;
    const auto muted = tui::fg(t.text_muted);

    // Idle is judged over all interfaces, live only over the active list. An active interface with
    // both rates at zero is therefore counted as idle, and one with traffic that is not in the
    // active list is in neither count.
    std::vector<const InterfaceStats*> idle;
    for (const InterfaceStats& s : interfaces)
        if (s.rx_rate == 0 && s.tx_rate == 0) idle.push_back(&s);
    const auto live = std::count_if(active.begin(), active.end(), [](const InterfaceStats* s) { return has_traffic(*s); });

    const auto block = draw::panel_block(t, " ACTIVE INTERFACE ",
                                         Line({Span(fmt::format(" {} live  {} idle ", live, idle.size()), muted)}));
    frame.render_widget(block, area);
    // Clipping to the frame first keeps the inner area inside the buffer when the panel reaches
    // past the terminal's edge.
    const tui::Rect inner = block.inner(area.intersection(frame.area()));
    if (inner.height == 0) return;
    const std::uint16_t w = draw::content_width(inner);

    std::vector<Line> lines;
    if (active.empty()) {
        lines.push_back(Line({Span("No active interface", muted)}));
    } else {
        const InterfaceStats& top = *active.front();
        const InterfaceInfo* facts = facts_of(app.interfaces, top.name);
        const std::string_view kind = interface_kind_text(top.name);
        // Without a record the state is not known to be up, and the row shows DOWN.
        const bool up = facts && facts->is_up;
        // Short of room the kind goes first, then the MTU: "MTU 9000" is never shown in part.
        std::vector<common::Field> first = {
            {{Span(top.name, tui::fg(t.accent).bold())}, "", 4},
            {{Span(ipv4_text(facts), tui::fg(t.text))}, "  ", 3},
            {{Span(std::string(kind), muted)}, "  ", 0},
        };
        // An MTU that is absent or zero gets no field at all. The last number of a field ranks
        // what to keep, the lowest being dropped first; the left-to-right order is the order of
        // insertion.
        if (facts && facts->mtu && *facts->mtu != 0)
            first.push_back({{Span(fmt::format("MTU {}", *facts->mtu), muted)}, "  ", 1});
        // Added after the optional MTU so that the state stands last on the row, although its rank
        // of 2 keeps it longer than the kind or the MTU.
        first.push_back({{up ? Span("● UP", tui::fg(t.good)) : Span("● DOWN", tui::fg(t.error))}, "  ", 2});
        lines.push_back(common::fitted_fields(std::move(first), w));
        lines.emplace_back("");
        lines.push_back(Line({Span("RX ", muted), Span(format_rate(top.rx_rate), tui::fg(t.rx).bold()), Span("    "),
                              Span("TX ", muted), Span(format_rate(top.tx_rate), tui::fg(t.tx).bold())}));
        lines.push_back(Line({Span(fmt::format("   total {}", format_bytes(top.rx_bytes)), muted), Span("  "),
                              Span(fmt::format("   total {}", format_bytes(top.tx_bytes)), muted)}));
        lines.push_back(Line({Span(draw::repeat("─", w), tui::fg(t.border))}));
        lines.push_back(Line({Span("OTHER ACTIVE", muted)}));
        // Counts rows drawn, not entries visited, so silent interfaces use up none of the three
        // places. With a, b, c, d, e active and b silent, a is the headline and c, d, e are
        // listed.
        std::size_t shown = 0;
        // Starting one past the beginning is valid because this branch has at least one active
        // interface.
        for (auto it = active.begin() + 1; it != active.end() && shown < OTHER_ACTIVE_SHOWN; ++it) {
            const InterfaceStats& other = **it;
            if (!has_traffic(other)) continue;
            lines.push_back(Line({Span(pad_right(other.name, 8), tui::fg(t.text)),
                                  Span(fmt::format(" {}  ", pad_left(format_rate(other.rx_rate), 9)), tui::fg(t.rx)),
                                  Span(ipv4_text(facts_of(app.interfaces, other.name)), muted)}));
            ++shown;
        }
        if (!idle.empty()) {
            std::string names;
            for (std::size_t i = 0; i < idle.size() && i < IDLE_NAMES_SHOWN; ++i) {
                if (i > 0) names += ",";
                names += idle[i]->name;
            }
            // With 11 idle interfaces the row reads "11 IDLE:" followed by the first eight names.
            lines.push_back(Line({Span(fmt::format("{} IDLE: {}", idle.size(), names), muted)}));
        }
    }
    const tui::Rect text_area = draw::spot(inner, inner.x + 1u, inner.y, w, inner.height);
    if (!text_area.is_empty()) frame.render_widget(tui::Paragraph(tui::Text(std::move(lines))), text_area);
}

void render_throughput(tui::Frame& frame, const App& app, tui::Rect area, const std::vector<const InterfaceStats*>& active) {
    const Theme& t = app.theme;
    const auto muted = tui::fg(t.text_muted);

    // These are the rates of this moment for the legend; the peaks and averages come from the
    // summed histories.
    double rx_now = 0, tx_now = 0;
    for (const InterfaceStats* s : active) {
        rx_now += s->rx_rate;
        tx_now += s->tx_rate;
    }
    const auto rx = common::sum_interface_rx_history(active);
    const auto tx = common::sum_interface_tx_history(active);
    const std::string name = active.empty() ? std::string("—") : active.front()->name;
    const std::string window = time_window_label(std::max(rx.size(), tx.size()), area.width, app.config.refresh_rate_ms);
    const auto block = draw::panel_block(t, fmt::format(" THROUGHPUT  {}  {} ", name, window),
                                         Line({Span(" RX/TX ", muted)}));
    frame.render_widget(block, area);
    const tui::Rect inner = block.inner(area.intersection(frame.area()));
    // Four rows are the least that hold the legend, one row for each sparkline and the time axis.
    // The check also keeps the subtraction below from wrapping. The border and title are already
    // drawn by then.
    if (inner.height < 4) return;
    const std::uint16_t w = draw::content_width(inner);
    const std::uint32_t hc = inner.height - 2u;
    const std::uint32_t x = inner.x + 1u;

    // Peaks and averages cover the whole summed history, not only what the sparklines show.
    // Short of room the averages go first, then the peaks: a rate is never shown in part.
    const auto rate = [](std::uint64_t v) { return format_rate(static_cast<double>(v)); };
    // As space runs out the fields go by rank: TX average, RX average, TX peak, RX peak, and the
    // two current rates last.
    std::vector<common::Field> legend = {
        {{Span("● RX ", tui::fg(t.rx)), Span(format_rate(rx_now), tui::fg(t.rx).bold())}, "", 5},
        {{Span("peak " + rate(common::series_peak(rx)), muted)}, "  ", 3},
        {{Span("avg " + rate(common::series_average(rx)), muted)}, "  ", 1},
        {{Span("● TX ", tui::fg(t.tx)), Span(format_rate(tx_now), tui::fg(t.tx).bold())}, "    ", 4},
        {{Span("peak " + rate(common::series_peak(tx)), muted)}, "  ", 2},
        {{Span("avg " + rate(common::series_average(tx)), muted)}, "  ", 0},
    };
    draw::line(frame, draw::spot(inner, x, inner.y, w, 1), common::fitted_fields(std::move(legend), w));
    draw::sparkline(frame, draw::spot(inner, x, inner.y + 1u, w, hc / 2), fixed_width_series(rx, w), t.rx);
    // TX gets the odd row. An inner height of 7 leaves 5 rows for the graphs, 2 for RX and 3 for
    // TX.
    draw::sparkline(frame, draw::spot(inner, x, inner.y + 1u + hc / 2, w, hc - hc / 2), fixed_width_series(tx, w), t.tx);

    draw::line(frame, draw::spot(inner, x, inner.y + inner.height - 1u, w, 1),
               Line({Span(common::time_axis_text(w), muted)}));
}

}  // namespace

// Guesses the kind from the name alone. Loopback needs an exact match, the others a prefix:
// "utun3" gives "vpn" and "enp3s0" gives "ethernet/wifi". A name such as "eth0" matches nothing
// and gives an empty text. The views returned refer to string literals, so they outlive the
// argument.
std::string_view interface_kind_text(std::string_view name) {
    auto starts = [&](std::initializer_list<std::string_view> prefixes) {
        return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
    };
    if (name == "lo" || name == "lo0") return "loopback";
    if (starts({"utun", "tun", "wg"})) return "vpn";
    if (starts({"en", "wlan", "wlp"})) return "ethernet/wifi";
    if (starts({"anpi", "ap"})) return "apple";
    if (starts({"bridge"})) return "bridge";
    if (starts({"awdl"})) return "awdl";
    return "";
}

// With 60 samples, a panel 44 columns wide and a refresh of 1000 ms, 40 samples are shown and the
// label is "last 40s". The window is never given as less than one second, even with no samples.
std::string time_window_label(std::size_t samples, std::uint16_t panel_width, std::uint64_t refresh_ms) {
    // The test comes first because the subtraction would wrap to a huge number on a panel narrower
    // than four columns.
    const std::size_t room = panel_width > 4 ? panel_width - 4u : 0u;
    const std::size_t shown = std::min(samples, room);
    // One sample a tick: the window is the samples shown times the refresh interval, not their count.
    const std::uint64_t seconds = std::max<std::uint64_t>(shown * refresh_ms / 1000, 1);
    // Minutes start at 120 seconds and are rounded down, so 119 gives "last 119s" and 150 gives
    // "last 2m".
    if (seconds <= 119) return fmt::format("last {}s", seconds);
    return fmt::format("last {}m", seconds / 60);
}

void render_active_interface_panel(tui::Frame& frame, const App& app, tui::Rect area) {
    render_interface_panels(frame, app, area, app.traffic.interfaces());
}

void render_interface_panels(tui::Frame& frame, const App& app, tui::Rect area,
                             const std::vector<InterfaceStats>& interfaces) {
    // The left panel asks for a fixed 42 columns and the throughput panel takes the rest, so extra
    // width goes to the sparklines.
    const auto panels = tui::Layout::horizontal({Constraint::Length(42), Constraint::Min(0)}).split(area);
    const auto active = common::active_interfaces(interfaces, app.interfaces);
    render_active_interface(frame, app, panels[0], interfaces, active);
    render_throughput(frame, app, panels[1], active);
}

}  // namespace lumacord::ui::dashboard
