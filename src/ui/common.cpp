// Latency colour, active-interface rules, summed histories and the list window shared by the screens.
#include "ui/common.hpp"

#include "tui/layout.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "format.hpp"
#include "tui/paragraph.hpp"
#include "tui/unicode.hpp"

namespace lumacord::ui::common {

Color latency_color(const Theme& theme, double rtt_ms) {
    if (rtt_ms < 50.0) return theme.good;
    if (rtt_ms < 200.0) return theme.warning;
    // Every comparison with NaN is false, so such a value passes both tests above and lands here.
    // Testing for the slow case first would need a separate NaN check. The limits are strict:
    // exactly 50.0 is already `warning` and exactly 200.0 `error`.
    return theme.error;
}

std::vector<const InterfaceStats*> active_interfaces(const std::vector<InterfaceStats>& stats,
                                                     std::span<const InterfaceInfo> infos) {
    std::vector<const InterfaceStats*> active;
    for (const InterfaceStats& s : stats) {
        if (s.name == "lo" || s.name == "lo0") continue;
        auto info = std::find_if(infos.begin(), infos.end(), [&](const InterfaceInfo& i) { return i.name == s.name; });
        // The address is that of the element inside `stats`, so the result is usable only while
        // that vector lives and isn't resized.
        if (info != infos.end() && info->is_up) active.push_back(&s);
    }
    // Saturating, so a counter near its limit cannot wrap round to the bottom of the list.
    auto total = [](const InterfaceStats* s) { return saturating_add(s->rx_bytes, s->tx_bytes); };
    // Stability matters for idle interfaces: several with a total of 0 stay in their given order
    // instead of trading places.
    std::stable_sort(active.begin(), active.end(),
                     [&](const InterfaceStats* a, const InterfaceStats* b) { return total(a) > total(b); });
    return active;
}

namespace {

// The member pointer selects the received or the sent history, so both public functions share this
// one loop.
std::vector<std::uint64_t> sum_histories(std::span<const InterfaceStats* const> interfaces,
                                         std::deque<std::uint64_t> InterfaceStats::*history) {
    std::vector<std::uint64_t> sum;
    for (const InterfaceStats* s : interfaces) {
        const auto& samples = s->*history;
        // The sum only grows, and a shorter history adds nothing past its end: {1, 2, 3} and {10,
        // 20} give {11, 22, 3}.
        if (samples.size() > sum.size()) sum.resize(samples.size(), 0);
        for (std::size_t i = 0; i < samples.size(); ++i) sum[i] = saturating_add(sum[i], samples[i]);
    }
    return sum;
}

}  // namespace

std::vector<std::uint64_t> sum_interface_rx_history(std::span<const InterfaceStats* const> interfaces) {
    return sum_histories(interfaces, &InterfaceStats::rx_history);
}

std::vector<std::uint64_t> sum_interface_tx_history(std::span<const InterfaceStats* const> interfaces) {
    return sum_histories(interfaces, &InterfaceStats::tx_history);
}

std::size_t window_start(std::size_t selected, std::size_t row_count, std::size_t visible) {
    const std::size_t sel = row_count == 0 ? 0 : std::min(selected, row_count - 1);
    if (sel < visible) return 0;
    // With 100 rows and 10 visible, selection 9 gives 0, selection 10 gives min(90, 10 - 5) = 5,
    // and selection 98 gives min(90, 93) = 90. The early return guarantees sel >= visible, so the
    // subtraction below cannot wrap.
    const std::size_t last_screen = row_count > visible ? row_count - visible : 0;
    return std::min(last_screen, sel - visible / 2);
}

std::uint64_t series_peak(const std::vector<std::uint64_t>& series) {
    return series.empty() ? 0 : *std::max_element(series.begin(), series.end());
}

std::uint64_t series_average(const std::vector<std::uint64_t>& series) {
    if (series.empty()) return 0;
    std::uint64_t sum = 0;
    for (const std::uint64_t x : series) sum = saturating_add(sum, x);
    return sum / series.size();
}

std::string time_axis_text(std::size_t width) {
    // 11 is the combined length of the three labels (4 + 4 + 3). At width 40 the first gap is 29 /
    // 2 = 14 blanks, and the second takes the remaining 15, so an odd blank falls in the second
    // gap.
    std::string axis = "-60s" + std::string((width > 11 ? width - 11 : 0) / 2, ' ') + "-30s";
    const std::size_t so_far = axis.size();
    axis += std::string(width > so_far + 3 ? width - (so_far + 3) : 0, ' ') + "now";
    return axis;
}

tui::Span option_chip(const Theme& theme, std::string_view label, bool current) {
    std::string chip = fmt::format(" {} ", label);
    if (current) return tui::Span(std::move(chip), tui::fg(theme.text).bg_(theme.selection_bg).bold());
    return tui::Span(std::move(chip), tui::fg(theme.text_secondary));
}

void push_right_aligned(tui::Line& line, std::string text, tui::Style style, std::size_t width, std::size_t margin) {
    std::size_t used = 0;
    for (const tui::Span& s : line.spans) used += char_count(s.content);
    const std::size_t n = char_count(text);
    // Past this test at least three columns are free, and the margin is capped at 2, so the blank
    // count below is at least 1. With width 40, 10 used, a text of 5 and margin 1, it is 24.
    if (width <= used + n + 2) return;
    line.push(tui::Span(std::string(width - used - n - std::min<std::size_t>(margin, 2), ' ')));
    line.push(tui::Span(std::move(text), style));
}

HistoryFigures history_figures(const std::vector<std::uint64_t>& samples) {
    if (samples.empty()) return {};
    std::vector<std::uint64_t> sorted = samples;
    const std::size_t n = sorted.size();
    // 150 samples give index 148, the second largest; 60 give 59, so for short histories this
    // figure equals the peak.
    const std::size_t p99 = std::min(static_cast<std::size_t>(static_cast<double>(n) * 0.99), n - 1);
    // Only position p99 is guaranteed to hold its sorted value afterwards, which is all that is
    // read. The reordering happens in a copy because `samples` must keep its time order.
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(p99), sorted.end());
    return {series_peak(samples), series_average(samples), sorted[p99]};
}

std::uint16_t less_two(std::uint16_t w) { return w >= 2 ? static_cast<std::uint16_t>(w - 2) : 0; }

tui::Rect row_at(std::uint32_t x, std::uint32_t y, std::uint16_t width, std::uint16_t height) {
    return {static_cast<std::uint16_t>(std::min<std::uint32_t>(x, 0xffff)),
            static_cast<std::uint16_t>(std::min<std::uint32_t>(y, 0xffff)), width, height};
}

void narrow_column(std::size_t& column, std::size_t least, std::size_t row_width, std::size_t width) {
    // Column 30 with least 12 in a row of 100 becomes 20 for width 90. For width 70 it stops at 12
    // and the row is still 12 too wide. `row_width` isn't updated, so narrowing a second column
    // needs the row measured again.
    const std::size_t over = row_width > width ? row_width - width : 0;
    column -= std::min(over, column > least ? column - least : 0);
}

tui::Line fitted_fields(std::vector<Field> fields, std::size_t width) {
    const auto line_width = [&] {
        std::size_t w = 0;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i > 0) w += tui::text_width(fields[i].gap);
            for (const auto& span : fields[i].spans) w += span.width();
        }
        return w;
    };
    // The width is measured anew after each removal, because dropping the first field also drops
    // the gap of the one that becomes first. A single field wider than the row is removed too,
    // leaving an empty line.
    while (!fields.empty() && line_width() > width) {
        auto lowest = fields.begin();
        for (auto it = fields.begin(); it != fields.end(); ++it)
            if (it->rank <= lowest->rank) lowest = it;
        fields.erase(lowest);
    }
    tui::Line line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) line.push(tui::Span(fields[i].gap));
        for (auto& span : fields[i].spans) line.push(std::move(span));
    }
    return line;
}

void draw_line(tui::Frame& frame, tui::Rect at, tui::Line line) {
    if (at.is_empty()) return;
    frame.render_widget(tui::Paragraph(tui::Text(std::move(line))), at);
}

std::vector<tui::Rect> screen_bands(tui::Rect area, std::vector<tui::Constraint> body) {
    constexpr std::uint16_t chrome_rows = 3;
    const std::uint16_t header = std::min(chrome_rows, area.height);
    // The header is served before the footer: a height of 4 gives 3 header rows, 1 footer row and
    // none for the body. Neither subtraction can go below zero.
    const std::uint16_t footer = std::min<std::uint16_t>(chrome_rows, area.height - header);
    const tui::Rect middle{area.x, static_cast<std::uint16_t>(area.y + header), area.width,
                           static_cast<std::uint16_t>(area.height - header - footer)};
    std::vector<tui::Rect> bands{tui::Rect{area.x, area.y, area.width, header}};
    for (const tui::Rect& band : tui::Layout::vertical(std::move(body)).split(middle)) bands.push_back(band);
    bands.push_back(tui::Rect{area.x, static_cast<std::uint16_t>(middle.y + middle.height), area.width, footer});
    return bands;
}

tui::Block detail_block(const Theme& theme, std::string title, std::string right) {
    return tui::Block::bordered()
        .border_style(tui::fg(theme.border))
        .title(tui::Line(tui::Span(std::move(title), tui::fg(theme.warning).bold())))
        .title_right(tui::Line(tui::Span(std::move(right), tui::fg(theme.text_muted))));
}

bool is_failure_message(std::string_view message) {
    // Matching is case-sensitive: a capital "Failed" counts only at the start, while lowercase
    // "failed" below counts anywhere, as in "Export failed: …".
    if (message.starts_with("✗") || message.starts_with("Failed") || message.starts_with("Error")) return true;
    return message.find("failed") != std::string_view::npos || message.find(" not usable: ") != std::string_view::npos;
}

}  // namespace lumacord::ui::common
