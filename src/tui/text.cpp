// Measuring and drawing styled lines.
#include "tui/text.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "tui/buffer.hpp"
#include "tui/unicode.hpp"

namespace lumacord::tui {

std::size_t Span::width() const { return text_width(content); }

std::size_t Line::width() const {
    std::size_t w = 0;
    for (const auto& s : spans) w += s.width();
    return w;
}

namespace {

// One grapheme of a line as drawn, with the span it comes from.
struct Glyph {
    std::string text;
    std::uint8_t width;
    std::size_t span;
};

bool is_blank(const Glyph& g) { return g.text == " "; }
bool is_ascii_digit(const Glyph& g) { return g.text.size() == 1 && g.text[0] >= '0' && g.text[0] <= '9'; }

// A measured quantity: an optional bracket and sign, digits with at most one "." or ",", then
// letters, "%", "/" or a closing bracket at most ("12", "-3.5", "12.4ms", "100%", "2.4k",
// "(40)"). Addresses (10.0.0.1) and times (12:00) are not quantities: they are cut like words.
bool is_number(const std::vector<Glyph>& g, std::size_t a, std::size_t b) {
    std::size_t i = a;
    if (i < b && (g[i].text == "(" || g[i].text == "[")) ++i;
    if (i < b && (g[i].text == "+" || g[i].text == "-")) ++i;
    if (i >= b || !is_ascii_digit(g[i])) return false;
    int points = 0;
    for (; i < b && (is_ascii_digit(g[i]) || g[i].text == "." || g[i].text == ","); ++i)
        if (!is_ascii_digit(g[i]) && ++points > 1) return false;
    for (; i < b; ++i) {
        if (g[i].text.size() != 1) return false;
        const char c = g[i].text[0];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '%' || c == '/' || c == ')' || c == ']'))
            return false;
    }
    return true;
}

// A unit written after a number and one blank ("20 KB/s", "3.2 MB", "12 ms").
bool is_unit(const std::vector<Glyph>& g, std::size_t a, std::size_t b) {
    static constexpr std::string_view UNITS[] = {"B",    "KB",   "MB", "GB", "TB", "B/s", "KB/s", "MB/s",
                                                 "GB/s", "TB/s", "ms", "s",  "%",  "k",   "M",    "G"};
    std::string word;
    for (std::size_t i = a; i < b; ++i) word += g[i].text;
    return std::find(std::begin(UNITS), std::end(UNITS), word) != std::end(UNITS);
}

// Where a cut before glyph `keep` must move back to so that no number loses digits or its unit:
// the start of the number it would split, else `keep` itself.
std::size_t cut_outside_numbers(const std::vector<Glyph>& g, std::size_t keep) {
    const std::size_t n = g.size();
    std::size_t a = 0;
    while (a < n && a < keep) {
        if (is_blank(g[a])) {
            ++a;
            continue;
        }
        std::size_t b = a;
        while (b < n && !is_blank(g[b])) ++b;
        std::size_t end = b;
        if (is_number(g, a, b)) {
            std::size_t c = b + 1, d = c;
            while (d < n && !is_blank(g[d])) ++d;
            if (b < n && c < d && is_unit(g, c, d)) end = d;
            if (a < keep && keep < end) return a;
        }
        a = b;
    }
    return keep;
}

}  // namespace

bool Line::fits(std::size_t width) const {
    bool overflows = false;
    std::size_t used = 0;
    for (const auto& span : spans) {
        for_each_grapheme(span.content, [&](std::string_view g, std::uint8_t w) {
            if (overflows || w == 0) return;
            if (used + w > width && g != " ") overflows = true;
            used += w;
        });
        if (overflows) return false;
    }
    return true;
}

Line Line::fitted(std::size_t width) const {
    if (fits(width)) return *this;
    Line out;
    out.style = style;
    out.alignment = alignment;
    if (width == 0) return out;
    std::vector<Glyph> glyphs;
    for (std::size_t s = 0; s < spans.size(); ++s)
        for_each_grapheme(spans[s].content, [&](std::string_view g, std::uint8_t w) {
            if (w > 0) glyphs.push_back(Glyph{std::string(g), w, s});
        });
    std::size_t keep = 0, used = 0;
    while (keep < glyphs.size() && used + glyphs[keep].width <= width - 1) used += glyphs[keep++].width;
    keep = cut_outside_numbers(glyphs, keep);
    for (std::size_t i = 0; i < keep; ++i) {
        if (out.spans.empty() || i == 0 || glyphs[i - 1].span != glyphs[i].span)
            out.spans.emplace_back(std::string(), spans[glyphs[i].span].style);
        out.spans.back().content += glyphs[i].text;
    }
    const std::size_t from = keep < glyphs.size() ? glyphs[keep].span : spans.size() - 1;
    out.spans.emplace_back("…", spans[from].style);
    return out;
}

std::uint16_t Line::render_at(Buffer& buf, std::uint16_t x, std::uint16_t y, std::size_t max_width,
                              const Style& base) const {
    const std::size_t edge = buf.area().right() > x ? std::size_t{buf.area().right()} - x : 0;
    const std::size_t room = std::min(max_width, edge);
    // Fitting lines, the usual case, are drawn as they are; blanks beyond the edge are left off.
    if (!fits(room)) return fitted(room).render_at(buf, x, y, room, base);
    const Style line_base = base.patch(style);
    std::uint16_t pos = x;
    for (const auto& span : spans) {
        const std::size_t done = pos - x;
        if (done >= room) break;
        const auto w = buf.write_text(pos, y, span.content, room - done, line_base.patch(span.style));
        pos = w.end;
        if (w.cut) break;
    }
    return pos;
}

void Line::render_in(Buffer& buf, Rect area, Alignment fallback, const Style& base) const {
    area = area.intersection(buf.area());
    if (area.is_empty()) return;
    const Alignment align = alignment.value_or(fallback);
    std::uint16_t offset = 0;
    if (align != Alignment::Left) {
        const std::size_t w = width();
        if (w < area.width) {
            const auto free = static_cast<std::uint16_t>(area.width - w);
            offset = align == Alignment::Center ? static_cast<std::uint16_t>(free / 2) : free;
        }
    }
    render_at(buf, static_cast<std::uint16_t>(area.x + offset), area.y, area.width - offset, base);
}

Text::Text(std::string_view text, Style s) : style(s) {
    std::size_t start = 0;
    for (;;) {
        std::size_t nl = text.find('\n', start);
        lines.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

std::size_t Text::width() const {
    std::size_t w = 0;
    for (const auto& l : lines) w = std::max(w, l.width());
    return w;
}

}  // namespace lumacord::tui
