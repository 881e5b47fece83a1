// Reading a drawn screen back as text in the screen tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "theme.hpp"
#include "tui/buffer.hpp"
#include "tui/unicode.hpp"

namespace lumacord::testing {

// The text without its trailing blanks.
inline std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Row y as drawn, trailing blanks dropped.
inline std::string trimmed_row(const tui::Buffer& buf, std::uint16_t y) { return trimmed(buf.row(y)); }

// The symbols of n columns from (x, y); a wide symbol counts for the columns it covers.
inline std::string cells(const tui::Buffer& buf, std::uint16_t x, std::uint16_t y, std::uint16_t n) {
    std::string out;
    for (std::uint16_t i = 0; i < n;) {
        const auto& cell = buf.cell(static_cast<std::uint16_t>(x + i), y);
        out += cell.symbol();
        i = static_cast<std::uint16_t>(i + std::max<std::uint8_t>(cell.width(), 1));
    }
    return out;
}

// Every slot its own colour, so a test can tell `good` from `rx` (equal in every real palette).
inline Theme distinct_theme() {
    Theme t;
    tui::Color* slots[] = {&t.accent, &t.highlight, &t.tab_inactive, &t.border, &t.separator, &t.text,
                           &t.text_secondary, &t.text_muted, &t.background, &t.good, &t.warning, &t.error,
                           &t.info, &t.rx, &t.tx, &t.key_hint, &t.selection_bg};
    std::uint8_t n = 100;
    for (tui::Color* slot : slots) *slot = tui::Color::indexed(n++);
    return t;
}

// The cell where the nth occurrence of `text` starts in row y of a buffer drawn from column 0.
inline const tui::Cell& cell_at(const tui::Buffer& buf, std::uint16_t y, const std::string& text, std::size_t nth = 0) {
    const std::string row = buf.row(y);
    std::size_t at = row.find(text);
    for (std::size_t i = 0; i < nth && at != std::string::npos; ++i) at = row.find(text, at + 1);
    EXPECT_NE(at, std::string::npos) << "'" << text << "' not in row " << y << ": " << row;
    if (at == std::string::npos) at = 0;
    return buf.cell(static_cast<std::uint16_t>(tui::text_width(row.substr(0, at))), y);
}

}  // namespace lumacord::testing
