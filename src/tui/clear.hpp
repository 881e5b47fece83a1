// Blanks an area (colours and modifiers too) before an overlay is drawn over it.
#pragma once

#include "tui/buffer.hpp"
#include "tui/rect.hpp"

namespace lumacord::tui {

struct Clear {
    void render(Rect area, Buffer& buf) const {
        const Rect a = area.intersection(buf.area());
        for (std::uint16_t y = a.y; y < a.bottom(); ++y)
            for (std::uint16_t x = a.x; x < a.right(); ++x) buf.cell(x, y).reset();
    }
};

}  // namespace lumacord::tui
