// The help overlay. Its colours are fixed terminal colours, whatever the theme.
//
// The key list itself is still to be written: until then the popup shows its frame and hint.
#include "ui/help.hpp"

#include <algorithm>

#include "app.hpp"
#include "tui/block.hpp"
#include "tui/clear.hpp"
#include "tui/paragraph.hpp"

namespace lumacord::ui::help {

namespace {

std::uint16_t popup_side(std::uint16_t whole, std::uint16_t floor) {
    const auto share = static_cast<std::uint16_t>(std::uint32_t{whole} * 80 / 100);
    return std::min(std::max(share, floor), whole);
}

}  // namespace

tui::Rect help_popup_area(tui::Rect area) {
    const std::uint16_t w = popup_side(area.width, 60);
    const std::uint16_t h = popup_side(area.height, 20);
    return tui::Rect{static_cast<std::uint16_t>(area.x + (area.width - w) / 2),
                     static_cast<std::uint16_t>(area.y + (area.height - h) / 2), w, h};
}

void render_help(tui::Frame& frame, const App&, tui::Rect area) {
    using tui::Span;
    const tui::Rect popup = help_popup_area(area);
    frame.render_widget(tui::Clear{}, popup);
    const auto block = tui::Block::bordered().border_style(tui::fg(tui::colors::Cyan)).title(tui::Line(" Help "));
    const tui::Rect inner = block.inner(popup);
    frame.render_widget(block, popup);
    if (inner.height == 0) return;

    const tui::Style key = tui::fg(tui::colors::Yellow).bold();
    tui::Line hint(std::vector<Span>{Span("↑↓", key), Span(":Scroll  "), Span("?", key), Span("/"), Span("Esc", key),
                                     Span(":Close")});
    const tui::Rect last_row{inner.x, static_cast<std::uint16_t>(inner.bottom() - 1), inner.width, 1};
    hint.render_in(frame.buffer(), last_row, tui::Alignment::Center);
}

}  // namespace lumacord::ui::help
