// Drawing steps the panels of the Dashboard, Stats and Topology share: the panel box, one line of
// spans at a spot, a one-colour sparkline. Every spot is clipped to the area it belongs to, so a short terminal cuts
// a panel off instead of letting it draw over its neighbours.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "theme.hpp"
#include "tui/block.hpp"
#include "tui/frame.hpp"
#include "tui/paragraph.hpp"
#include "tui/rect.hpp"
#include "tui/sparkline.hpp"
#include "tui/text.hpp"

namespace lumacord::ui::common::draw {

// The rectangle at (x, y) of the given size, cut to `within`.
inline tui::Rect spot(tui::Rect within, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
    const auto u16 = [](std::uint32_t v) { return tui::detail::sat_u16(v); };
    return tui::Rect{u16(x), u16(y), u16(width), u16(height)}.intersection(within);
}

// Width of a panel's content: the inner width less a blank on each side.
inline std::uint16_t content_width(tui::Rect inner) {
    return inner.width >= 2 ? static_cast<std::uint16_t>(inner.width - 2) : std::uint16_t{0};
}

// A box with all borders in the `border` colour and a left title in `accent`, bold.
inline tui::Block panel_block(const Theme& theme, std::string title, tui::Line right_title) {
    return tui::Block::bordered()
        .border_style(tui::fg(theme.border))
        .title(tui::Line({tui::Span(std::move(title), tui::fg(theme.accent).bold())}))
        .title_right(std::move(right_title));
}

inline void line(tui::Frame& frame, tui::Rect area, tui::Line text) {
    if (area.is_empty()) return;
    frame.render_widget(tui::Paragraph(tui::Text(std::move(text))), area);
}

inline void sparkline(tui::Frame& frame, tui::Rect area, std::vector<std::uint64_t> series, tui::Color color) {
    if (area.is_empty()) return;
    frame.render_widget(tui::Sparkline(std::move(series)).style(tui::fg(color)), area);
}

// `text` repeated `count` times.
inline std::string repeat(std::string_view text, std::size_t count) {
    std::string out;
    out.reserve(text.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += text;
    return out;
}

}  // namespace lumacord::ui::common::draw
