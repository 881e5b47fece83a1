// Styled text in an area: cut at the right edge, or word-wrapped; scrolled vertically; aligned
// per line.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "tui/block.hpp"
#include "tui/rect.hpp"
#include "tui/style.hpp"
#include "tui/text.hpp"

namespace lumacord::tui {

class Buffer;

// Word wrap: lines break at blanks, a word longer than the width is broken where it reaches the
// edge, the blanks at a break are dropped and the leading blanks of a line are kept. With `trim`
// the leading blanks are dropped too.
struct Wrap {
    bool trim = false;
};

class Paragraph {
public:
    Paragraph() = default;
    Paragraph(Text text) : text_(std::move(text)) {}

    Paragraph& block(Block b) & { block_ = std::move(b); return *this; }
    Paragraph&& block(Block b) && { block_ = std::move(b); return std::move(*this); }
    // Laid over the whole area first.
    Paragraph& style(Style s) & { style_ = s; return *this; }
    Paragraph&& style(Style s) && { style_ = s; return std::move(*this); }
    Paragraph& wrap(Wrap w) & { wrap_ = w; return *this; }
    Paragraph&& wrap(Wrap w) && { wrap_ = w; return std::move(*this); }
    // Alignment of lines that have none of their own.
    Paragraph& alignment(Alignment a) & { alignment_ = a; return *this; }
    Paragraph&& alignment(Alignment a) && { alignment_ = a; return std::move(*this); }
    // Rows (after wrapping) skipped at the top.
    Paragraph& scroll(std::uint16_t rows) & { scroll_ = rows; return *this; }
    Paragraph&& scroll(std::uint16_t rows) && { scroll_ = rows; return std::move(*this); }

    // Rows the text takes at this width (inside no block), after wrapping.
    std::size_t line_count(std::uint16_t width) const;

    void render(Rect area, Buffer& buf) const;

private:
    Text text_;
    std::optional<Block> block_;
    Style style_;
    std::optional<Wrap> wrap_;
    Alignment alignment_ = Alignment::Left;
    std::uint16_t scroll_ = 0;
};

}  // namespace lumacord::tui
