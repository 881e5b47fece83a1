// The cell grid that widgets draw into and the renderer diffs. Every text written into a cell goes
// through the sanitiser of unicode.hpp.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tui/rect.hpp"
#include "tui/style.hpp"
#include "tui/unicode.hpp"

namespace lumacord::tui {

// One screen cell: one grapheme with its colours and modifiers, 32 bytes and no heap. A cell with
// a two-column grapheme covers the cell to its right, which the renderer then never draws.
class alignas(8) Cell {
public:
    Color fg = Color::reset();
    Color bg = Color::reset();
    Modifier modifier = Modifier::None;

    std::string_view symbol() const { return {sym_, len_}; }
    // Display width of the symbol: 1 or 2.
    std::uint8_t width() const { return width_; }

    // Sets the first grapheme of `text`, sanitised; a text without a visible grapheme (empty, or
    // starting with a zero-width character) gives a blank.
    Cell& set_symbol(std::string_view text);
    Cell& set_char(char32_t c);

    // Lays `style` over the cell: its colours where set, its modifiers added and removed.
    Cell& set_style(const Style& style) {
        if (style.fg) fg = *style.fg;
        if (style.bg) bg = *style.bg;
        modifier = (modifier & ~style.sub_modifier) | style.add_modifier;
        return *this;
    }
    Style style() const { return Style{fg, bg, modifier, Modifier::None}; }

    // A blank with default colours and no modifiers.
    void reset() { *this = Cell(); }

    bool operator==(const Cell& o) const { return std::memcmp(this, &o, sizeof(Cell)) == 0; }

private:
    friend class Buffer;
    // For graphemes already sanitised and measured.
    void set_grapheme(std::string_view g, std::uint8_t width) {
        std::memset(sym_, 0, sizeof sym_);
        std::memcpy(sym_, g.data(), g.size());
        len_ = static_cast<std::uint8_t>(g.size());
        width_ = width;
    }

    std::uint8_t width_ = 1;
    std::uint8_t len_ = 1;
    char sym_[MAX_GRAPHEME_BYTES] = {' '};
};
static_assert(sizeof(Cell) == 32);
static_assert(std::has_unique_object_representations_v<Cell>, "Cell is compared with memcmp");

class Buffer {
public:
    Buffer() = default;
    // A buffer of blank cells covering `area`.
    explicit Buffer(Rect area) : area_(area), cells_(area.area()) {}

    const Rect& area() const { return area_; }
    // Resizes and blanks every cell.
    void resize(Rect area);
    // Blanks every cell.
    void reset();

    // The cell at the absolute position; outside the buffer, a scratch cell whose contents are
    // thrown away (reading it gives a blank), so a widget can never write outside the buffer.
    Cell& cell(std::uint16_t x, std::uint16_t y);
    const Cell& cell(std::uint16_t x, std::uint16_t y) const;
    Cell& cell(Position p) { return cell(p.x, p.y); }
    const Cell& cell(Position p) const { return cell(p.x, p.y); }

    std::vector<Cell>& content() { return cells_; }
    const std::vector<Cell>& content() const { return cells_; }

    // Lays `style` over every cell of `area` that lies inside the buffer.
    void set_style(Rect area, const Style& style);

    // Writes the sanitised text from (x, y) rightwards in at most `max_width` columns, stopping at
    // the buffer's edge; each cell written gets `style` laid over it. A wide grapheme that does not
    // fit whole is not drawn, and nothing after it. Zero-width graphemes (only possible at the start
    // of the text; combining marks inside the text join the grapheme before them) are skipped.
    // Returns the column after the last cell written.
    std::uint16_t set_stringn(std::uint16_t x, std::uint16_t y, std::string_view text, std::size_t max_width,
                              const Style& style) {
        return write_text(x, y, text, max_width, style).end;
    }
    std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style) {
        return set_stringn(x, y, text, static_cast<std::size_t>(-1), style);
    }

    // set_stringn that also tells whether the text was cut (by the width, the buffer's edge or a
    // wide grapheme that did not fit), so a caller drawing several texts in a row can stop.
    struct Written {
        std::uint16_t end;
        bool cut;
    };
    Written write_text(std::uint16_t x, std::uint16_t y, std::string_view text, std::size_t max_width,
                       const Style& style);

    // How many texts written since the last reset lost visible characters at an edge (blanks
    // beyond it aside):
    // text that goes through tui::Line is cut with "…" before it is written, so a screen test
    // expects none.
    std::size_t bare_cuts() const { return bare_cuts_; }

    // The symbols of one row as text, skipping the cells covered by wide graphemes; rows() gives
    // every row. This is what screen tests compare.
    std::string row(std::uint16_t y) const;
    std::vector<std::string> rows() const;

    bool operator==(const Buffer& o) const { return area_ == o.area_ && cells_ == o.cells_; }

private:
    Rect area_;
    std::vector<Cell> cells_;
    Cell scratch_;
    std::size_t bare_cuts_ = 0;
};

}  // namespace lumacord::tui
