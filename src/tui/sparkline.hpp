// A bar chart of samples, one column per sample from the left, in eighths of a row.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tui/block.hpp"
#include "tui/rect.hpp"
#include "tui/style.hpp"

namespace lumacord::tui {

class Buffer;

// Symbols for an empty cell and for one to eight eighths of a cell.
inline constexpr std::array<std::string_view, 9> NINE_LEVELS = {" ", "▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};

class Sparkline {
public:
    Sparkline() = default;
    explicit Sparkline(std::vector<std::uint64_t> data) : data_(std::move(data)) {}

    Sparkline& data(std::vector<std::uint64_t> d) & { data_ = std::move(d); return *this; }
    Sparkline&& data(std::vector<std::uint64_t> d) && { data_ = std::move(d); return std::move(*this); }
    // The value of a full-height bar; without it, the largest value shown.
    Sparkline& max(std::uint64_t m) & { max_ = m; return *this; }
    Sparkline&& max(std::uint64_t m) && { max_ = m; return std::move(*this); }
    Sparkline& style(Style s) & { style_ = s; return *this; }
    Sparkline&& style(Style s) && { style_ = s; return std::move(*this); }
    // A foreground colour per bar, laid over the style; bars past the list's end keep the style.
    Sparkline& bar_colors(std::vector<Color> c) & { colors_ = std::move(c); return *this; }
    Sparkline&& bar_colors(std::vector<Color> c) && { colors_ = std::move(c); return std::move(*this); }
    Sparkline& block(Block b) & { block_ = std::move(b); return *this; }
    Sparkline&& block(Block b) && { block_ = std::move(b); return std::move(*this); }

    // Only the first `width` samples are shown, one per column.
    void render(Rect area, Buffer& buf) const;

private:
    std::vector<std::uint64_t> data_;
    std::optional<std::uint64_t> max_;
    Style style_;
    std::vector<Color> colors_;
    std::optional<Block> block_;
};

}  // namespace lumacord::tui
