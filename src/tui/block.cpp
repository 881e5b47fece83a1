// Borders and titles of a block.
#include "tui/block.hpp"

#include "tui/buffer.hpp"

namespace lumacord::tui {

namespace {
// A right title cut to fewer columns than this says nothing and is left out.
constexpr std::size_t MIN_CUT_TITLE_WIDTH = 6;

// Stops at 0, so a side without room cannot wrap the size round to 65535.
std::uint16_t dec(std::uint16_t v) { return v > 0 ? static_cast<std::uint16_t>(v - 1) : v; }
}  // namespace

// Each side is taken off what the sides before it left. A fully bordered 10x5 area at (0,0) gives
// 8x3 at (1,1); with width 1 the left border uses the only column and the right one finds 0 and
// leaves it.
Rect Block::inner(Rect area) const {
    Rect r = area;
    if (has(borders_, Borders::Left) && r.width > 0) {
        r.x = detail::sat_u16(r.x + 1u);
        r.width = dec(r.width);
    }
    if ((has(borders_, Borders::Top) || !titles_.empty()) && r.height > 0) {
        r.y = detail::sat_u16(r.y + 1u);
        r.height = dec(r.height);
    }
    if (has(borders_, Borders::Right)) r.width = dec(r.width);
    if (has(borders_, Borders::Bottom)) r.height = dec(r.height);
    return r;
}

void Block::render(Rect area, Buffer& buf) const {
    area = area.intersection(buf.area());
    if (area.is_empty()) return;
    // Only colours and modifiers change here: symbols already inside the area stay, so an overlay
    // has to blank its area first.
    buf.set_style(area, style_);

    const BorderSet& set = type_ == BorderType::Double ? DOUBLE_BORDER
                           : type_ == BorderType::Rounded ? ROUNDED_BORDER
                                                          : PLAIN_BORDER;
    const bool left = has(borders_, Borders::Left);
    const bool right = has(borders_, Borders::Right);
    const bool top = has(borders_, Borders::Top);
    const bool bottom = has(borders_, Borders::Bottom);
    // The area is not empty at this point, so right() - 1 and bottom() - 1 still lie inside it.
    const std::uint16_t x_last = static_cast<std::uint16_t>(area.right() - 1);
    const std::uint16_t y_last = static_cast<std::uint16_t>(area.bottom() - 1);

    if (top || bottom) {
        for (std::uint16_t x = area.x; x < area.right(); ++x) {
            if (top) buf.cell(x, area.y).set_symbol(set.horizontal).set_style(border_style_);
            if (bottom) buf.cell(x, y_last).set_symbol(set.horizontal).set_style(border_style_);
        }
    }
    if (left || right) {
        for (std::uint16_t y = area.y; y < area.bottom(); ++y) {
            if (left) buf.cell(area.x, y).set_symbol(set.vertical).set_style(border_style_);
            if (right) buf.cell(x_last, y).set_symbol(set.vertical).set_style(border_style_);
        }
    }
    // Corners replace the line symbols where two drawn sides meet and keep the border style set
    // above; a side without a neighbour runs straight to the end.
    if (top && left) buf.cell(area.x, area.y).set_symbol(set.top_left);
    if (top && right) buf.cell(x_last, area.y).set_symbol(set.top_right);
    if (bottom && left) buf.cell(area.x, y_last).set_symbol(set.bottom_left);
    if (bottom && right) buf.cell(x_last, y_last).set_symbol(set.bottom_right);

    // Titles go last because they overwrite cells of the top border.
    render_titles(area, buf);
}

void Block::render_titles(Rect area, Buffer& buf) const {
    if (titles_.empty()) return;
    const std::uint16_t x0 = static_cast<std::uint16_t>(area.x + (has(borders_, Borders::Left) ? 1 : 0));
    const std::uint16_t x1 = static_cast<std::uint16_t>(area.right() - (has(borders_, Borders::Right) ? 1 : 0));
    // Titles may use columns x0 up to but not including x1. With both side borders and a width of
    // 2 these are equal, and nothing is drawn.
    if (x1 <= x0) return;
    const std::size_t avail = x1 - x0;

    // Titles of one alignment, one blank apart, starting at `start`.
    auto draw_group = [&](Alignment which, std::size_t start) {
        std::size_t pos = start;
        for (const auto& t : titles_) {
            if (t.alignment.value_or(Alignment::Left) != which) continue;
            // This check keeps x1 - pos from going below zero and pos within 16 bits for the cast.
            if (pos >= x1) break;
            pos = t.render_at(buf, static_cast<std::uint16_t>(pos), area.y, x1 - pos, border_style_) + 1u;
        }
    };
    auto group_width = [&](Alignment which) {
        std::size_t w = 0;
        bool first = true;
        for (const auto& t : titles_) {
            if (t.alignment.value_or(Alignment::Left) != which) continue;
            // Counts one column between neighbours: titles of 5 and 3 columns need 9.
            w += t.width() + (first ? 0 : 1);
            first = false;
        }
        return w;
    };

    const std::size_t cw = group_width(Alignment::Center);
    // Centred titles are drawn first, so left and right ones win where they overlap. With 20
    // columns available, a group of 6 starts 7 columns in.
    if (cw > 0) draw_group(Alignment::Center, x0 + (cw < avail ? (avail - cw) / 2 : 0));
    const std::size_t lw = group_width(Alignment::Left);
    draw_group(Alignment::Left, x0);

    // The right titles take what the left ones leave: cut with "…" when they do not fit, left out
    // below a few columns, never drawn over a left title.
    const std::size_t rw = group_width(Alignment::Right);
    // With x0 = 1, x1 = 21 and lw = 8, 12 columns remain from column 9: a right group of 5 starts
    // at 16, while one of 15 starts at 9 and is cut.
    const std::size_t from = x0 + lw;
    if (rw == 0 || from >= x1) return;
    if (rw <= x1 - from) {
        draw_group(Alignment::Right, x1 - rw);
        return;
    }
    if (x1 - from < MIN_CUT_TITLE_WIDTH) return;
    std::size_t pos = from;
    for (const auto& t : titles_) {
        if (t.alignment.value_or(Alignment::Left) != Alignment::Right) continue;
        if (pos >= x1) break;
        pos = t.render_at(buf, static_cast<std::uint16_t>(pos), area.y, x1 - pos, border_style_) + 1u;
    }
}

// Draw the content after this call, since the block's style covers the whole area and would
// recolour it.
Rect render_block(const std::optional<Block>& block, Rect area, Buffer& buf) {
    if (!block) return area;
    block->render(area, buf);
    return block->inner(area);
}

}  // namespace lumacord::tui
