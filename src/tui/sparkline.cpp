// Sparkline drawing: bar heights in eighths, filled from the bottom row up.
#include "tui/sparkline.hpp"

#include <algorithm>

#include "tui/buffer.hpp"

namespace lumacord::tui {

namespace {
// Holds the product of a 64-bit sample and the bar height in eighths, which can exceed 64 bits for
// large samples.
__extension__ typedef unsigned __int128 u128;
}

void Sparkline::render(Rect area, Buffer& buf) const {
    area = area.intersection(buf.area());
    if (area.is_empty()) return;
    area = render_block(block_, area, buf);
    if (area.is_empty()) return;
    const std::size_t shown = std::min<std::size_t>(data_.size(), area.width);
    std::uint64_t top = 0;
    if (max_) {
        top = *max_;
    } else if (shown > 0) {
        top = *std::max_element(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(shown));
    }
    const std::uint64_t eighths = std::uint64_t{area.height} * 8;
    for (std::size_t i = 0; i < shown; ++i) {
        std::uint64_t h = 0;
        // Scales before dividing to keep the fraction, and clamps samples above the maximum to a
        // full bar. With 2 rows (16 eighths) and a top of 10, a sample of 5 gives 8, one full
        // cell.
        if (top > 0) h = static_cast<std::uint64_t>(std::min<u128>(u128{data_[i]} * eighths / top, eighths));
        Style st = style_;
        if (i < colors_.size()) st.fg = colors_[i];
        const auto x = static_cast<std::uint16_t>(area.x + i);
        for (std::uint16_t r = 0; r < area.height; ++r) {
            const std::uint64_t filled = std::uint64_t{r} * 8;
            // Each row up consumes 8 eighths: h = 11 gives level 8 in the bottom row, then 3, then
            // 0, which writes a blank.
            const std::uint64_t level = h <= filled ? 0 : std::min<std::uint64_t>(h - filled, 8);
            buf.cell(x, static_cast<std::uint16_t>(area.bottom() - 1 - r)).set_symbol(NINE_LEVELS[level]).set_style(st);
        }
    }
}

}  // namespace lumacord::tui
