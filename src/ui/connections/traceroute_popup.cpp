// The traceroute popup of the Connections tab: the run's status, or its hops with three probe
// cells each, coloured by the hop's first answer.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "format.hpp"
#include "tui/block.hpp"
#include "tui/clear.hpp"
#include "tui/paragraph.hpp"
#include "ui/connections.hpp"

namespace lumacord::ui::connections {

namespace {

using collectors::traceroute::TracerouteHop;
using Kind = collectors::traceroute::TracerouteStatus::Kind;
using tui::Line;
using tui::Span;
using tui::Style;

// Subtraction that stops at 0; a plain one would wrap in the unsigned type, turning 3 less 4 into
// 65535.
std::uint16_t less(std::uint16_t value, std::uint16_t by) { return value > by ? static_cast<std::uint16_t>(value - by) : 0; }

tui::Color status_color(const Theme& t, Kind kind) {
    switch (kind) {
        case Kind::Idle: return t.text_muted;
        case Kind::Running: return t.warning;
        case Kind::Done: return t.accent;
        case Kind::Error: return t.error;
    }
    return t.text_muted;
}

// The first answered probe decides for the whole hop; later answers are not weighed in. The limits
// are exclusive, so exactly 10.0 ms already gets the warning colour.
tui::Color probe_color(const Theme& t, const TracerouteHop& hop) {
    const auto first = std::find_if(hop.rtts.begin(), hop.rtts.end(), [](const auto& r) { return r.has_value(); });
    if (first == hop.rtts.end()) return t.text_muted;
    // One star follows the iterator, the other opens the optional, which holds a value because
    // find_if matched on has_value.
    const double v = **first;
    if (v < 10.0) return t.good;
    if (v < 50.0) return t.warning;
    if (v < 100.0) return tui::Color::rgb(255, 165, 0);
    return t.error;
}

std::string host_text(const TracerouteHop& hop) {
    if (hop.host && hop.ip) return fmt::format("{} ({})", *hop.host, *hop.ip);
    if (hop.host) return *hop.host;
    if (hop.ip) return *hop.ip;
    return "*";
}

// The host column and how many probe cells fit a popup `width` wide: the host gives way first
// (cut with "…", down to 12 columns), then the last probes; a probe's time is never cut.
struct HopColumns {
    std::size_t host = 40;
    std::size_t probes = 3;
};
constexpr std::size_t HOP_COLUMN = 6;  // " 12 " and two blanks
constexpr std::size_t PROBE_COLUMN = 10;  // a blank and "{:>7.2f}ms"

// A row is the hop column, the host, then the cells, the first directly after the host; hence the
// - 1. A width of 47 leaves 12 for the host beside three probes. At 46 only 11 would remain, so
// one probe goes and the host gets 21. Once a single probe is left the host shrinks on, down to 1.
HopColumns hop_columns(std::size_t width) {
    HopColumns c;
    const auto room = [&]() -> std::size_t {
        const std::size_t used = HOP_COLUMN + c.probes * PROBE_COLUMN - 1;
        return width > used ? width - used : 0;
    };
    while (c.probes > 1 && room() < 12) --c.probes;
    c.host = std::clamp<std::size_t>(room(), 1, 40);
    return c;
}

Line hop_line(const Theme& t, const TracerouteHop& hop, const HopColumns& c) {
    // A silent hop whose probes were not even listed still shows three stars.
    std::array<std::string, 3> cells = hop.ip || !hop.rtts.empty() ? format_probe_rtt(hop)
                                                                   : std::array<std::string, 3>{"*", "*", "*"};
    const Style probes = tui::fg(probe_color(t, hop));
    Line line({Span(fmt::format(" {:>2} ", hop.hop), tui::fg(t.accent)), Span("  "),
               Span(pad_right(truncate_with_ellipsis(host_text(hop), c.host), c.host), tui::fg(hop.ip ? t.text : t.text_muted))});
    // c.probes is at most 3, the size of cells; on a narrow popup the last times are left out.
    for (std::size_t i = 0; i < c.probes; ++i) {
        if (i > 0) line.push(Span(" "));
        line.push(Span(cells[i], probes));
    }
    return line;
}

std::vector<Line> popup_lines(const Theme& t, const TracerouteState& state, std::size_t width) {
    // Only Done goes on to the table; the other states return a single line whatever hops holds.
    switch (state.status.kind) {
        case Kind::Idle: return {Line(Span(" No traceroute data", tui::fg(t.text_muted)))};
        case Kind::Running: return {Line(Span(" ⏳ Running traceroute...", tui::fg(t.warning)))};
        case Kind::Error: return {Line(Span(fmt::format(" ✗ Error: {}", state.status.message), tui::fg(t.error)))};
        case Kind::Done: break;
    }
    const Style head = tui::fg(t.accent).bold();
    const HopColumns c = hop_columns(width);
    Line titles({Span(" Hop", head), Span("  "), Span(pad_right("Host / IP", c.host), head)});
    // "RTT 1" and five blanks make 10, the PROBE_COLUMN, so each title starts over its cell; the
    // last one needs no blanks after it.
    for (std::size_t i = 0; i < c.probes; ++i)
        titles.push(Span("RTT " + std::to_string(i + 1) + (i + 1 < c.probes ? "     " : ""), head));
    std::vector<Line> lines{
        std::move(titles),
        Line(Span(" " + [&] {
            std::string rule;
            // Appended piece by piece because the rule character takes several bytes in UTF-8. The
            // count stays one under the width, for the leading blank, and stops at 67.
            for (std::size_t i = 0; i < std::min<std::size_t>(67, width > 1 ? width - 1 : 0); ++i) rule += "─";
            return rule;
        }(), tui::fg(t.text_muted))),
    };
    if (state.hops.empty()) lines.emplace_back(Span(" No hops received", tui::fg(t.text_muted)));
    for (const TracerouteHop& hop : state.hops) lines.push_back(hop_line(t, hop, c));
    return lines;
}

}  // namespace

tui::Rect traceroute_popup_area(tui::Rect area) {
    auto side = [](std::uint16_t whole, std::uint16_t least) {
        const auto share = static_cast<std::uint16_t>(std::uint32_t{whole} * 70 / 100);
        // The upper bound is applied last and so beats the least size: 120 columns give 84, 60
        // give 50 and 40 give 36.
        return std::min(std::max(share, least), less(whole, 4));
    };
    const std::uint16_t width = side(area.width, 50);
    const std::uint16_t height = side(area.height, 10);
    return {static_cast<std::uint16_t>(area.x + (area.width - width) / 2),
            static_cast<std::uint16_t>(area.y + (area.height - height) / 2), width, height};
}

void render_traceroute_popup(tui::Frame& frame, const Theme& theme, tui::Rect area, const TracerouteState& state,
                             std::size_t scroll) {
    const tui::Rect popup = traceroute_popup_area(area).intersection(frame.area());
    // Wipes the tab's cells first; otherwise they would show through wherever the popup draws
    // nothing.
    frame.render_widget(tui::Clear{}, popup);
    const auto block = tui::Block::bordered()
                           .border_style(tui::fg(status_color(theme, state.status.kind)))
                           .title(Line(Span(fmt::format(" Traceroute → {} ", state.target))));
    frame.render_widget(block, popup);
    const tui::Rect inner = block.inner(popup);

    std::vector<Line> lines = popup_lines(theme, state, inner.width);
    // Scrolling ends when the last line reaches the bottom: 20 hops make 22 lines, so with 15 rows
    // at most 7 are skipped, however large scroll is. The titles and the rule are part of lines
    // and scroll away with them.
    const std::size_t skipped = std::min(lines.size() > inner.height ? lines.size() - inner.height : 0, scroll);
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(skipped));
    if (lines.size() > inner.height) lines.resize(inner.height);
    frame.render_widget(tui::Paragraph(tui::Text(std::move(lines))), inner);
}

}  // namespace lumacord::ui::connections
