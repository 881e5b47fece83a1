// The Stats tab's drawing pieces: the bar panels (label, proportional bar, number, unit) and the
// THROUGHPUT block summed over every interface but loopback.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "app.hpp"
#include "format.hpp"
#include "tui/block.hpp"
#include "tui/text.hpp"
#include "ui/common.hpp"
#include "ui/common/draw.hpp"
#include "ui/stats.hpp"

namespace lumacord::ui::stats {

using tui::Line;
using tui::Span;
namespace draw = common::draw;

namespace {

constexpr std::size_t LABEL_COLUMNS = 14;

// Cut by display width, padded by characters: a label of wide characters keeps its characters and
// the row's end is cut with "…" at the panel's edge.
std::string label_cell(const std::string& label, std::size_t columns) {
    if (columns == 0) return {};
    if (Span(label).width() <= columns) return pad_right(label, columns);
    return pad_right(std::string(take_chars(label, columns - 1)) + "…", columns);
}

}  // namespace

std::string format_duration(std::uint64_t seconds) {
    if (seconds < 60) return fmt::format("{}s", seconds);
    if (seconds < 3600) return fmt::format("{}m {}s", seconds / 60, seconds % 60);
    return fmt::format("{}h {}m", seconds / 3600, seconds % 3600 / 60);
}

std::string bar_string(std::size_t filled, std::size_t width) {
    const std::size_t full = std::min(filled, width);
    return draw::repeat("█", full) + draw::repeat("░", width - full);
}

std::size_t bar_fill(double weight, double denominator, std::size_t width) {
    const std::uint64_t cells = clamp_to_u64(weight / denominator * static_cast<double>(width));
    return static_cast<std::size_t>(std::min<std::uint64_t>(cells, width));
}

void render_bar_panel(tui::Frame& frame, const App& app, tui::Rect area, std::string_view title,
                      std::vector<BarItem> rows) {
    const Theme& t = app.theme;
    const auto block = tui::Block::bordered()
                           .border_style(tui::fg(t.border))
                           .title(Line({Span(fmt::format(" {} ", title), tui::fg(t.accent).bold())}));
    frame.render_widget(block, area);
    const tui::Rect inner = block.inner(area.intersection(frame.area()));
    if (inner.height == 0) return;
    if (rows.empty()) {
        draw::line(frame, draw::spot(inner, inner.x + 1u, inner.y, draw::content_width(inner), 1),
                   Line({Span("no data yet", tui::fg(t.text_muted))}));
        return;
    }
    double denominator = 1.0;
    for (const BarItem& r : rows) denominator = std::max(denominator, r.weight);  // NaN weights are passed over
    const std::size_t bar_width = inner.width > 25 ? inner.width - 25u : 0u;
    // A panel too narrow for the bar gives the label what the number and its unit leave: the
    // number is never the part that is cut.
    std::size_t label_columns = bar_width > 0 ? LABEL_COLUMNS : std::min<std::size_t>(LABEL_COLUMNS, inner.width > 11 ? inner.width - 11u : 0u);
    if (label_columns < 3) label_columns = 0;  // a lone "…" names nothing
    for (std::size_t i = 0; i < rows.size() && i < inner.height; ++i) {
        BarItem& r = rows[i];
        draw::line(frame, draw::spot(inner, inner.x, inner.y + static_cast<std::uint32_t>(i), inner.width, 1),
                   Line({Span(" "), Span(label_cell(r.label, label_columns), tui::fg(t.text)), Span(" "),
                         Span(bar_string(bar_fill(r.weight, denominator, bar_width), bar_width), tui::fg(r.colour)),
                         Span(" "), Span(fmt::format("{:>5.1f}", r.value), tui::fg(t.text)),
                         Span(fmt::format(" {}", r.unit), tui::fg(t.text_muted))}));
    }
}

void render_throughput_chart(tui::Frame& frame, const App& app, tui::Rect area,
                             const std::vector<InterfaceStats>& interfaces, std::uint64_t elapsed_seconds) {
    const Theme& t = app.theme;
    const auto muted = tui::fg(t.text_muted);
    std::vector<const InterfaceStats*> kept;
    for (const InterfaceStats& s : interfaces)
        if (s.name != "lo" && s.name != "lo0") kept.push_back(&s);
    const auto rx = common::sum_interface_rx_history(kept);
    const auto tx = common::sum_interface_tx_history(kept);

    const auto block = draw::panel_block(t, " THROUGHPUT  session ",
                                         Line({Span(fmt::format(" {}  RX/TX ", format_duration(elapsed_seconds)), muted)}));
    frame.render_widget(block, area);
    const tui::Rect inner = block.inner(area.intersection(frame.area()));
    if (inner.height < 4) return;
    const std::uint16_t w = draw::content_width(inner);
    const std::uint32_t x = inner.x + 1u;
    const std::uint32_t h = inner.height - 2u;
    const std::uint32_t hr = h / 2;

    auto rate = [](std::uint64_t v) { return format_rate(static_cast<double>(v)); };
    // Short of room the average goes first, then the TX peak: a rate is never shown in part.
    std::vector<common::Field> legend = {
        {{Span(fmt::format("● RX peak {}", rate(common::series_peak(rx))), tui::fg(t.rx))}, "", 2},
        {{Span(fmt::format("● TX peak {}", rate(common::series_peak(tx))), tui::fg(t.tx))}, "    ", 1},
        {{Span(fmt::format("avg {}", rate(common::series_average(rx))), muted)}, "    ", 0},
    };
    draw::line(frame, draw::spot(inner, x, inner.y, w, 1), common::fitted_fields(std::move(legend), w));
    draw::sparkline(frame, draw::spot(inner, x, inner.y + 1u, w, hr), fixed_width_series(rx, w), t.rx);
    draw::sparkline(frame, draw::spot(inner, x, inner.y + 1u + hr, w, h - hr), fixed_width_series(tx, w), t.tx);
    draw::line(frame, draw::spot(inner, x, inner.y + inner.height - 1u, w, 1),
               Line({Span(common::time_axis_text(w), muted)}));
}

}  // namespace lumacord::ui::stats
