// Paragraph drawing and its word wrapper.
#include "tui/paragraph.hpp"

#include <array>
#include <vector>

#include "tui/buffer.hpp"
#include "tui/unicode.hpp"

namespace lumacord::tui {

namespace {

// One grapheme with its own copy of the bytes. `span` is the index of the span it came from,
// through which render finds its style after wrapping.
struct Glyph {
    std::array<char, MAX_GRAPHEME_BYTES> sym;
    std::uint8_t len;
    std::uint8_t width;
    std::uint16_t span;
    bool blank;
    std::string_view symbol() const { return {sym.data(), len}; }
};

// Joins the spans into one sequence, so a word that changes style halfway is still wrapped as one
// word.
std::vector<Glyph> glyphs_of(const Line& line) {
    std::vector<Glyph> out;
    for (std::size_t s = 0; s < line.spans.size(); ++s) {
        for_each_grapheme(line.spans[s].content, [&](std::string_view g, std::uint8_t w) {
            // Leaving these out means every glyph advances the row, which wrap_line relies on when
            // it takes w == 0 for an empty row.
            if (w == 0) return;
            Glyph glyph{};
            std::copy(g.begin(), g.end(), glyph.sym.begin());
            glyph.len = static_cast<std::uint8_t>(g.size());
            glyph.width = w;
            glyph.span = static_cast<std::uint16_t>(s);
            // Only a plain space is a place to break; other white space counts as part of a word.
            glyph.blank = g == " ";
            out.push_back(glyph);
        });
    }
    return out;
}

// Half-open range of glyph indexes. Blanks dropped at a break belong to no range.
struct RowRange {
    std::size_t begin;
    std::size_t end;
};

// Splits one line's glyphs into rows of at most `width` columns by the rule of Wrap.
std::vector<RowRange> wrap_line(const std::vector<Glyph>& g, std::uint16_t width, bool trim) {
    // There is at least one row, even for an empty line or one trimmed to nothing, so blank lines
    // keep their height.
    std::vector<RowRange> rows;
    const std::size_t n = g.size();
    std::size_t i = 0;
    if (trim)
        while (i < n && g[i].blank) ++i;
    std::size_t start = i;
    std::size_t w = 0;
    auto close = [&](std::size_t end) { rows.push_back({start, end}); };
    // Glyph by glyph, breaking wherever the row is full.
    auto place = [&](std::size_t from, std::size_t to) {
        // The w > 0 test lets a glyph wider than the row have a row to itself instead of closing
        // empty rows before it. The last row stays open, with `w` as its width, so the next word
        // can join it.
        for (std::size_t p = from; p < to; ++p) {
            if (w > 0 && w + g[p].width > width) {
                close(p);
                start = p;
                w = 0;
            }
            w += g[p].width;
        }
    };
    // Each pass takes a run of blanks [i, j) and the word after it [j, k). For "ab cd efg" at
    // width 5, "ab" and " cd" fill the row exactly; " efg" would make 9, so the row closes at
    // glyph 5 and the next starts at 6, past the blank.
    while (i < n) {
        std::size_t j = i, blanks = 0;
        while (j < n && g[j].blank) blanks += g[j++].width;
        std::size_t k = j, word = 0;
        while (k < n && !g[k].blank) word += g[k++].width;
        if (w + blanks + word <= width) {
            w += blanks + word;
            i = k;
            continue;
        }
        if (k == j) {  // blanks at the end of the line: keep what fits
            std::size_t p = i;
            while (p < j && w + g[p].width <= width) w += g[p++].width;
            close(p);
            return rows;
        }
        // Only the first pass can get here, as later ones have something in the row. Untrimmed, "
        // abcdef" at width 4 becomes "  ab" and "cdef".
        if (w == 0) {  // a row's start: the line's own leading blanks stay, the word is broken
            place(i, k);
            i = k;
            continue;
        }
        close(i);  // break at the blanks, which are dropped
        start = j;
        w = 0;
        if (word > width)
            place(j, k);
        else
            w = word;
        i = k;
    }
    close(n);
    return rows;
}

}  // namespace

// Wraps just as render does, so the counts agree if `width` is what remains inside the block.
// Scrolling is not taken into account.
std::size_t Paragraph::line_count(std::uint16_t width) const {
    if (!wrap_) return text_.lines.size();
    std::size_t rows = 0;
    for (const auto& line : text_.lines) rows += wrap_line(glyphs_of(line), width, wrap_->trim).size();
    return rows;
}

void Paragraph::render(Rect area, Buffer& buf) const {
    area = area.intersection(buf.area());
    if (area.is_empty()) return;
    // The order matters: the paragraph's style covers the block's area too, while the text's style
    // is applied only to what the block leaves.
    buf.set_style(area, style_);
    area = render_block(block_, area, buf);
    if (area.is_empty()) return;
    buf.set_style(area, text_.style);
    // A line's own alignment comes first, then the text's, then the paragraph's.
    const Alignment fallback = text_.alignment.value_or(alignment_);
    const Style unset{};

    if (!wrap_) {
        for (std::uint16_t r = 0; r < area.height; ++r) {
            // Unwrapped, the scroll offset counts whole lines; in the wrapped branch it counts
            // rows after wrapping.
            const std::size_t index = std::size_t{scroll_} + r;
            if (index >= text_.lines.size()) break;
            const Line& line = text_.lines[index];
            const Rect row{area.x, static_cast<std::uint16_t>(area.y + r), area.width, 1};
            if (line.style != unset) buf.set_style(row, line.style);
            line.render_in(buf, row, fallback);
        }
        return;
    }

    std::size_t visual = 0;
    const std::size_t last = std::size_t{scroll_} + area.height;
    for (const Line& line : text_.lines) {
        if (visual >= last) break;
        // Lines above the scroll offset must be wrapped as well, since their row count is not
        // known otherwise.
        const std::vector<Glyph> glyphs = glyphs_of(line);
        for (const RowRange& rr : wrap_line(glyphs, area.width, wrap_->trim)) {
            if (visual >= last) break;
            // `visual` has moved past this row by the time it is used below, hence the - 1. With
            // scroll 2, the third row has visual 3 and lands at offset 0.
            if (visual++ < scroll_) continue;
            const Rect row{area.x, static_cast<std::uint16_t>(area.y + (visual - 1 - scroll_)), area.width, 1};
            if (line.style != unset) buf.set_style(row, line.style);
            std::size_t row_width = 0;
            for (std::size_t p = rr.begin; p < rr.end; ++p) row_width += glyphs[p].width;
            std::size_t x = row.x;
            // A row as wide as the area or wider starts at the left edge, and the unsigned
            // subtraction cannot wrap. Centring 7 columns in 10 leaves 3 free and shifts by 1.
            if (row_width < row.width) {
                const std::size_t free = row.width - row_width;
                switch (line.alignment.value_or(fallback)) {
                    case Alignment::Left: break;
                    case Alignment::Center: x += free / 2; break;
                    case Alignment::Right: x += free; break;
                }
            }
            for (std::size_t p = rr.begin; p < rr.end; ++p) {
                const Glyph& gl = glyphs[p];
                // Stops a double-width glyph from spilling out of an area one column wide.
                if (x + gl.width > row.right()) break;
                const Style st = line.style.patch(line.spans[gl.span].style);
                buf.set_stringn(static_cast<std::uint16_t>(x), row.y, gl.symbol(), gl.width, st);
                x += gl.width;
            }
        }
    }
}

}  // namespace lumacord::tui
