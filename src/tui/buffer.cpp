// Cell grid writes: clipping, wide graphemes and the sanitised text path.
#include "tui/buffer.hpp"

#include <algorithm>

namespace lumacord::tui {

Cell& Cell::set_symbol(std::string_view text) {
    bool done = false;
    for_each_grapheme(text, [&](std::string_view g, std::uint8_t w) {
        if (done) return;
        done = true;
        if (w == 0)
            set_grapheme(" ", 1);
        else
            set_grapheme(g, w);
    });
    if (!done) set_grapheme(" ", 1);
    return *this;
}

Cell& Cell::set_char(char32_t c) {
    char tmp[4];
    return set_symbol(std::string_view(tmp, detail::encode_utf8(c > 0x10ffff ? 0xfffd : c, tmp)));
}

void Buffer::resize(Rect area) {
    area_ = area;
    cells_.assign(area.area(), Cell());
    bare_cuts_ = 0;
}

void Buffer::reset() {
    const Cell blank;
    std::fill(cells_.begin(), cells_.end(), blank);
    bare_cuts_ = 0;
}

Cell& Buffer::cell(std::uint16_t x, std::uint16_t y) {
    if (!area_.contains({x, y})) {
        scratch_.reset();
        return scratch_;
    }
    return cells_[std::size_t{static_cast<std::uint16_t>(y - area_.y)} * area_.width + (x - area_.x)];
}

const Cell& Buffer::cell(std::uint16_t x, std::uint16_t y) const {
    static const Cell blank;
    if (!area_.contains({x, y})) return blank;
    return cells_[std::size_t{static_cast<std::uint16_t>(y - area_.y)} * area_.width + (x - area_.x)];
}

void Buffer::set_style(Rect area, const Style& style) {
    // Most rows and cells carry no style of their own: nothing to lay over.
    if (!style.fg && !style.bg && style.add_modifier == Modifier::None && style.sub_modifier == Modifier::None) return;
    const Rect a = area.intersection(area_);
    for (std::uint16_t y = a.y; y < a.bottom(); ++y) {
        Cell* row = &cells_[std::size_t{static_cast<std::uint16_t>(y - area_.y)} * area_.width + (a.x - area_.x)];
        for (std::uint16_t i = 0; i < a.width; ++i) row[i].set_style(style);
    }
}

Buffer::Written Buffer::write_text(std::uint16_t x, std::uint16_t y, std::string_view text, std::size_t max_width,
                                   const Style& style) {
    if (!area_.contains({x, y})) return {x, !text.empty()};
    const std::size_t room = std::size_t{area_.right()} - x;
    const std::size_t limit = std::size_t{x} + (max_width < room ? max_width : room);
    Cell* row = &cells_[std::size_t{static_cast<std::uint16_t>(y - area_.y)} * area_.width];
    const std::uint16_t x0 = area_.x;
    std::size_t pos = x;
    // A wide grapheme just left of the start would hang over the first cell written: blank it.
    if (pos > x0 && pos < limit && row[pos - 1 - x0].width() == 2) row[pos - 1 - x0].set_grapheme(" ", 1);
    bool stopped = false, lost = false;
    for_each_grapheme(text, [&](std::string_view g, std::uint8_t w) {
        if (w == 0) return;
        if (stopped || pos + w > limit) {
            stopped = true;
            lost = lost || g != " ";
            return;
        }
        Cell& c = row[pos - x0];
        c.set_grapheme(g, w);
        c.set_style(style);
        if (w == 2) {
            Cell& covered = row[pos + 1 - x0];
            covered.set_grapheme(" ", 1);
            covered.set_style(style);
        }
        pos += w;
    });
    // The cell after the text may be the covered half of a wide grapheme whose first half was
    // overwritten; it is already a blank, so the grid stays consistent.
    if (lost) ++bare_cuts_;
    return {static_cast<std::uint16_t>(pos), stopped};
}

std::string Buffer::row(std::uint16_t y) const {
    std::string out;
    if (y < area_.y || y >= area_.bottom()) return out;
    const Cell* r = &cells_[std::size_t{static_cast<std::uint16_t>(y - area_.y)} * area_.width];
    for (std::uint16_t i = 0; i < area_.width;) {
        out.append(r[i].symbol());
        i = static_cast<std::uint16_t>(i + std::max<std::uint8_t>(r[i].width(), 1));
    }
    return out;
}

std::vector<std::string> Buffer::rows() const {
    std::vector<std::string> out;
    out.reserve(area_.height);
    for (std::uint16_t y = area_.y; y < area_.bottom(); ++y) out.push_back(row(y));
    return out;
}

}  // namespace lumacord::tui
