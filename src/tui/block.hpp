// A bordered box with titles on its top border; other widgets draw inside its inner() area.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/rect.hpp"
#include "tui/style.hpp"
#include "tui/text.hpp"

namespace lumacord::tui {

class Buffer;

enum class Borders : std::uint8_t { None = 0, Top = 1, Right = 2, Bottom = 4, Left = 8, All = 15 };
constexpr Borders operator|(Borders a, Borders b) {
    return static_cast<Borders>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr bool has(Borders set, Borders b) {
    return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(b)) != 0;
}

enum class BorderType : std::uint8_t { Plain, Rounded, Double };

struct BorderSet {
    std::string_view top_left, top_right, bottom_left, bottom_right, vertical, horizontal;
};
inline constexpr BorderSet PLAIN_BORDER{"┌", "┐", "└", "┘", "│", "─"};
inline constexpr BorderSet ROUNDED_BORDER{"╭", "╮", "╰", "╯", "│", "─"};
inline constexpr BorderSet DOUBLE_BORDER{"╔", "╗", "╚", "╝", "║", "═"};

class Block {
public:
    Block() = default;
    // A block with all four borders.
    static Block bordered() { return Block().borders(Borders::All); }

    Block& borders(Borders b) & { borders_ = b; return *this; }
    Block&& borders(Borders b) && { borders_ = b; return std::move(*this); }
    Block& border_type(BorderType t) & { type_ = t; return *this; }
    Block&& border_type(BorderType t) && { type_ = t; return std::move(*this); }
    Block& border_style(Style s) & { border_style_ = s; return *this; }
    Block&& border_style(Style s) && { border_style_ = s; return std::move(*this); }
    // Laid over the whole area before anything is drawn.
    Block& style(Style s) & { style_ = s; return *this; }
    Block&& style(Style s) && { style_ = s; return std::move(*this); }
    // A title on the top row, placed by the line's alignment (left when unset). Several titles of
    // one alignment stand one blank apart. Right titles are never drawn over left ones:
    // short of room they are cut with "…", or left out.
    Block& title(Line t) & { titles_.push_back(std::move(t)); return *this; }
    Block&& title(Line t) && { titles_.push_back(std::move(t)); return std::move(*this); }
    Block& title_right(Line t) & { return title(std::move(t).right_aligned()); }
    Block&& title_right(Line t) && { return std::move(*this).title(std::move(t).right_aligned()); }

    // The area left inside the borders (and below the title row when there is no top border).
    Rect inner(Rect area) const;

    void render(Rect area, Buffer& buf) const;

private:
    void render_titles(Rect area, Buffer& buf) const;

    Borders borders_ = Borders::None;
    BorderType type_ = BorderType::Plain;
    Style border_style_;
    Style style_;
    std::vector<Line> titles_;
};

// A widget's optional block drawn over `area`; returns where the widget's content goes: the
// block's inner area, or the whole area when there is no block.
Rect render_block(const std::optional<Block>& block, Rect area, Buffer& buf);

}  // namespace lumacord::tui
