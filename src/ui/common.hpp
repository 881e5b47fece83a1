// Small rules that several screens share: the colour of a latency, which interfaces count as
// active, summed histories, the list window and the option chips.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "collectors/traffic.hpp"
#include "theme.hpp"
#include "tui/block.hpp"
#include "tui/frame.hpp"
#include "tui/layout.hpp"
#include "tui/rect.hpp"
#include "tui/text.hpp"

namespace lumacord::ui::common {

using collectors::traffic::InterfaceInfo;
using collectors::traffic::InterfaceStats;

// Below 50 ms `good`, below 200 ms `warning`, otherwise `error`; a value that is not a number is
// an `error` too.
Color latency_color(const Theme& theme, double rtt_ms);

// The interfaces whose first facts entry of the same name is up, loopback ("lo", "lo0") left
// out, ordered by bytes received plus sent, most first; equal totals keep the list's order. An
// interface without facts is not active. The pointers point into `stats`.
std::vector<const InterfaceStats*> active_interfaces(const std::vector<InterfaceStats>& stats,
                                                     std::span<const InterfaceInfo> infos);

// Element-wise sums of the histories, aligned at their oldest sample; as long as the longest.
// Saturating, so a sum never wraps round to a small rate.
std::vector<std::uint64_t> sum_interface_rx_history(std::span<const InterfaceStats* const> interfaces);
std::vector<std::uint64_t> sum_interface_tx_history(std::span<const InterfaceStats* const> interfaces);

// Index of the first list entry shown when `visible` rows fit: 0 while the selection (lowered to
// the last entry) is on the first screen, else the selection half a screen down, never so far
// that the last screen is not full.
std::size_t window_start(std::size_t selected, std::size_t row_count, std::size_t visible);

// The largest sample and the mean of the samples (integer division, saturating sum); 0 for an
// empty series.
std::uint64_t series_peak(const std::vector<std::uint64_t>& series);
std::uint64_t series_average(const std::vector<std::uint64_t>& series);

// The time axis under a throughput chart `width` columns wide: "-60s", (width - 11) / 2 blanks,
// "-30s", blanks, "now" ending at the width; "-60s-30snow" below 11 columns. The labels are fixed:
// they mark the chart's ends and middle, not the time its samples span.
std::string time_axis_text(std::size_t width);

// An option chip (a filter or a range) " {label} ": the current one in `text` on `selection_bg`,
// bold, the others in `text_secondary`.
tui::Span option_chip(const Theme& theme, std::string_view label, bool current);

// Appends blanks and then `text` so that it ends `margin` columns before the right edge of a row
// `width` wide; leaves the text out whole when it would not fit with two columns to spare.
void push_right_aligned(tui::Line& line, std::string text, tui::Style style, std::size_t width, std::size_t margin);

// Peak, average (the integer quotient of the saturated sum) and 99th percentile (the sample at
// min(floor(n * 0.99), n - 1) in ascending order) of a rate history; all 0 when it is empty.
struct HistoryFigures {
    std::uint64_t peak = 0;
    std::uint64_t avg = 0;
    std::uint64_t p99 = 0;

    bool operator==(const HistoryFigures&) const = default;
};
HistoryFigures history_figures(const std::vector<std::uint64_t>& samples);

// ---- Drawing pieces of the list screens ----

// w - 2, or 0 when narrower.
std::uint16_t less_two(std::uint16_t w);

// A screen's bands: the header (3 rows) and the footer (3 rows, where an input line is typed) get
// their rows first and the body's bands share what is left, so a short terminal gives up body rows,
// never the badges, the key hints or the line being typed. Header, the body's bands, footer.
std::vector<tui::Rect> screen_bands(tui::Rect area, std::vector<tui::Constraint> body);

// The bordered block of a list's DETAIL pane: the title in `warning`, bold, and a muted right title.
tui::Block detail_block(const Theme& theme, std::string title, std::string right);

// A status or settings message that reports a failure ("Export failed: …", "Incident export failed:
// …", "✗ …", "Failed …", "GeoIP database … not usable: …"): drawn in the error colour, never as a
// success.
bool is_failure_message(std::string_view message);
// Narrows a table's `column` toward `least` by as many characters as the row (`row_width` wide)
// is over `width`.
void narrow_column(std::size_t& column, std::size_t least, std::size_t row_width, std::size_t width);

// One field of a line of figures: a label and its value, the gap that goes before it, and its rank:
// short of room the fields of the lowest rank go first.
struct Field {
    std::vector<tui::Span> spans;
    std::string gap = "  ";
    int rank = 0;
};
// The fields in their order, as many as fit in `width` columns: while the line is too wide the
// field of the lowest rank (the last of equal ones) is left out, so a figure shows whole or not at
// all. The first field shown goes without its gap.
tui::Line fitted_fields(std::vector<Field> fields, std::size_t width);

// A rectangle at (x, y) with the coordinates held at the u16 edge.
tui::Rect row_at(std::uint32_t x, std::uint32_t y, std::uint16_t width, std::uint16_t height = 1);
// One line in a one-row rectangle; the line's style covers the whole row.
void draw_line(tui::Frame& frame, tui::Rect at, tui::Line line);

}  // namespace lumacord::ui::common
