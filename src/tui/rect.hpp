// Screen rectangles in cells. Arithmetic saturates at the u16 edges instead of wrapping.
#pragma once

#include <algorithm>
#include <cstdint>

namespace lumacord::tui {

namespace detail {
constexpr std::uint16_t sat_u16(std::uint32_t v) { return v > 0xffff ? std::uint16_t{0xffff} : static_cast<std::uint16_t>(v); }
}  // namespace detail

struct Position {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    constexpr bool operator==(const Position&) const = default;
};

struct Size {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    constexpr bool operator==(const Size&) const = default;
};

struct Margin {
    std::uint16_t horizontal = 0;
    std::uint16_t vertical = 0;
};

struct Rect {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    constexpr std::uint32_t area() const { return std::uint32_t{width} * height; }
    constexpr bool is_empty() const { return width == 0 || height == 0; }
    constexpr std::uint16_t left() const { return x; }
    constexpr std::uint16_t top() const { return y; }
    // One past the last column and row, saturated at 65535.
    constexpr std::uint16_t right() const { return detail::sat_u16(std::uint32_t{x} + width); }
    constexpr std::uint16_t bottom() const { return detail::sat_u16(std::uint32_t{y} + height); }

    constexpr bool contains(Position p) const { return p.x >= x && p.x < right() && p.y >= y && p.y < bottom(); }

    // The rectangle shrunk by the margin on every side; empty (at the shrunk corner) when too small.
    constexpr Rect inner(Margin m) const {
        std::uint16_t nx = detail::sat_u16(std::uint32_t{x} + std::min(m.horizontal, width));
        std::uint16_t ny = detail::sat_u16(std::uint32_t{y} + std::min(m.vertical, height));
        std::uint32_t dw = 2u * m.horizontal;
        std::uint32_t dh = 2u * m.vertical;
        std::uint16_t nw = width > dw ? static_cast<std::uint16_t>(width - dw) : std::uint16_t{0};
        std::uint16_t nh = height > dh ? static_cast<std::uint16_t>(height - dh) : std::uint16_t{0};
        return Rect{nx, ny, nw, nh};
    }

    // The common part; an empty rectangle when they do not overlap.
    constexpr Rect intersection(const Rect& o) const {
        std::uint16_t x1 = std::max(x, o.x);
        std::uint16_t y1 = std::max(y, o.y);
        std::uint16_t x2 = std::min(right(), o.right());
        std::uint16_t y2 = std::min(bottom(), o.bottom());
        if (x2 <= x1 || y2 <= y1) return Rect{x1, y1, 0, 0};
        return Rect{x1, y1, static_cast<std::uint16_t>(x2 - x1), static_cast<std::uint16_t>(y2 - y1)};
    }
    constexpr bool intersects(const Rect& o) const { return !intersection(o).is_empty(); }

    constexpr bool operator==(const Rect&) const = default;
};

}  // namespace lumacord::tui
