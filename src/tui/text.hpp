// Styled text: a Span is a text with one style, a Line a row of spans, a Text a list of lines.
// Styles nest as patches: Text under Line under Span.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/rect.hpp"
#include "tui/style.hpp"

namespace lumacord::tui {

class Buffer;

enum class Alignment : std::uint8_t { Left, Center, Right };

struct Span {
    std::string content;
    Style style;

    Span() = default;
    Span(std::string text, Style s = {}) : content(std::move(text)), style(s) {}
    Span(std::string_view text, Style s = {}) : content(text), style(s) {}
    Span(const char* text, Style s = {}) : content(text), style(s) {}
    static Span raw(std::string text) { return Span(std::move(text)); }
    static Span styled(std::string text, Style s) { return Span(std::move(text), s); }

    // Display width of the sanitised content.
    std::size_t width() const;
    bool operator==(const Span&) const = default;
};

struct Line {
    std::vector<Span> spans;
    // Laid under every span; a paragraph also lays it over the line's whole row.
    Style style;
    // When unset, the paragraph's or the block's alignment applies.
    std::optional<Alignment> alignment;

    Line() = default;
    // One unstyled span; `s` is the line's style.
    Line(std::string text, Style s = {}) : style(s) { spans.emplace_back(std::move(text)); }
    Line(std::string_view text, Style s = {}) : style(s) { spans.emplace_back(text); }
    Line(const char* text, Style s = {}) : style(s) { spans.emplace_back(text); }
    Line(Span span) { spans.push_back(std::move(span)); }
    Line(std::vector<Span> s, Style line_style = {}) : spans(std::move(s)), style(line_style) {}

    Line& push(Span span) & { spans.push_back(std::move(span)); return *this; }
    Line&& push(Span span) && { spans.push_back(std::move(span)); return std::move(*this); }
    Line& styled(Style s) & { style = s; return *this; }
    Line&& styled(Style s) && { style = s; return std::move(*this); }
    Line& aligned(Alignment a) & { alignment = a; return *this; }
    Line&& aligned(Alignment a) && { alignment = a; return std::move(*this); }
    Line&& left_aligned() && { return std::move(*this).aligned(Alignment::Left); }
    Line&& centered() && { return std::move(*this).aligned(Alignment::Center); }
    Line&& right_aligned() && { return std::move(*this).aligned(Alignment::Right); }

    std::size_t width() const;

    // Whether the line fits in `width` columns, blanks beyond them aside.
    bool fits(std::size_t width) const;
    // The line as it is drawn in `width` columns: whole when it fits; else cut, ending in "…". A
    // cut never splits a number from its digits or its unit ("20 KB/s", "12.4ms", "100%"): it
    // moves back to before the number, so a value shows whole or not at all. Addresses, times and
    // names are cut like any text.
    Line fitted(std::size_t width) const;

    // Draws the spans from (x, y) in at most max_width columns (and inside the buffer), each with
    // base.patch(line style).patch(span style), cut by fitted(). The row's background is not
    // touched beyond the text. Returns the column after the last cell written.
    std::uint16_t render_at(Buffer& buf, std::uint16_t x, std::uint16_t y, std::size_t max_width,
                            const Style& base = {}) const;
    // Draws the line in the first row of `area`, placed by its alignment (or `fallback`); a line
    // wider than the area is shown from its start and cut on the right whatever its alignment.
    void render_in(Buffer& buf, Rect area, Alignment fallback = Alignment::Left, const Style& base = {}) const;

    bool operator==(const Line&) const = default;
};

struct Text {
    std::vector<Line> lines;
    Style style;
    std::optional<Alignment> alignment;

    Text() = default;
    // One line per "\n"-separated part.
    Text(std::string_view text, Style s = {});
    Text(const char* text, Style s = {}) : Text(std::string_view(text), s) {}
    Text(const std::string& text, Style s = {}) : Text(std::string_view(text), s) {}
    Text(Line line) { lines.push_back(std::move(line)); }
    Text(Span span) { lines.emplace_back(std::move(span)); }
    Text(std::vector<Line> l) : lines(std::move(l)) {}

    Text& push(Line line) & { lines.push_back(std::move(line)); return *this; }
    Text&& push(Line line) && { lines.push_back(std::move(line)); return std::move(*this); }

    std::size_t width() const;
    std::size_t height() const { return lines.size(); }
    bool operator==(const Text&) const = default;
};

}  // namespace lumacord::tui
