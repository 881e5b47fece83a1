// Reading a drawn screen back as text in the screen tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "tui/buffer.hpp"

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

}  // namespace lumacord::testing
