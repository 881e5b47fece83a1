// Splitting a rectangle into bands by constraints.
//
// The rule, in three steps over the space left after margins and spacing:
//  1. Every band asks for a size: Length(n), Min(n) and Max(n) ask for n; Percentage(p) for
//     floor(space * p / 100) (p above 100 counts as 100); Ratio(a, b) for floor(space * a / b),
//     at most the space (b = 0 asks for 0); Fill(w) for 0.
//  2. Too little space: bands get what they ask for in order, first to last, until the space runs
//     out; the band where it runs out gets the rest and the bands after it get 0.
//  3. Space left over goes to the Fill bands, shared by weight (all weights 0 share evenly); when
//     there is none, to the Min bands, shared evenly; when there is none either, all of it to the
//     last band that is not a Max. Only when every band is a Max is space left unused (at the end).
//     Shares that do not divide evenly give one cell more to the earlier bands.
// Bands are laid out from the top or left, `spacing` cells apart; nothing fails on zero sizes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "tui/rect.hpp"

namespace lumacord::tui {

enum class Direction : std::uint8_t { Horizontal, Vertical };

struct Constraint {
    enum class Kind : std::uint8_t { Length, Min, Max, Percentage, Ratio, Fill };
    Kind kind = Kind::Length;
    std::uint32_t a = 0;
    std::uint32_t b = 0;

    static constexpr Constraint Length(std::uint32_t n) { return {Kind::Length, n, 0}; }
    static constexpr Constraint Min(std::uint32_t n) { return {Kind::Min, n, 0}; }
    static constexpr Constraint Max(std::uint32_t n) { return {Kind::Max, n, 0}; }
    static constexpr Constraint Percentage(std::uint32_t p) { return {Kind::Percentage, p, 0}; }
    static constexpr Constraint Ratio(std::uint32_t num, std::uint32_t den) { return {Kind::Ratio, num, den}; }
    static constexpr Constraint Fill(std::uint32_t weight) { return {Kind::Fill, weight, 0}; }

    constexpr bool operator==(const Constraint&) const = default;
};

// Sizes of the bands along one axis of `space` cells, by the rule above.
std::vector<std::uint16_t> band_sizes(std::uint16_t space, const std::vector<Constraint>& constraints);

class Layout {
public:
    Layout() = default;
    Layout(Direction direction, std::vector<Constraint> constraints)
        : direction_(direction), constraints_(std::move(constraints)) {}
    static Layout vertical(std::vector<Constraint> constraints) { return {Direction::Vertical, std::move(constraints)}; }
    static Layout horizontal(std::vector<Constraint> constraints) {
        return {Direction::Horizontal, std::move(constraints)};
    }

    Layout& direction(Direction d) { direction_ = d; return *this; }
    Layout& constraints(std::vector<Constraint> c) { constraints_ = std::move(c); return *this; }
    Layout& margin(std::uint16_t m) { margin_ = {m, m}; return *this; }
    Layout& horizontal_margin(std::uint16_t m) { margin_.horizontal = m; return *this; }
    Layout& vertical_margin(std::uint16_t m) { margin_.vertical = m; return *this; }
    Layout& spacing(std::uint16_t s) { spacing_ = s; return *this; }

    // One rectangle per constraint, in order.
    std::vector<Rect> split(Rect area) const;

private:
    Direction direction_ = Direction::Vertical;
    std::vector<Constraint> constraints_;
    Margin margin_;
    std::uint16_t spacing_ = 0;
};

}  // namespace lumacord::tui
