// Colours, text modifiers and styles of terminal cells.
#pragma once

#include <cstdint>
#include <optional>

namespace lumacord::tui {

// One terminal colour in four bytes, where `kind` decides how the other three are read. Equality
// compares all four bytes, so the factories zero the channels a kind does not use; a stray value
// there would make equal colours differ and cause needless redraws.
struct Color {
    enum class Kind : std::uint8_t { Reset, Named, Indexed, Rgb };
    Kind kind = Kind::Reset;
    // Named: 0..15 of the terminal's own palette; Indexed: 0..255; Rgb: r, g, b.
    std::uint8_t r = 0, g = 0, b = 0;

    static constexpr Color reset() { return {}; }
    static constexpr Color named(std::uint8_t n) { return {Kind::Named, n, 0, 0}; }
    static constexpr Color indexed(std::uint8_t n) { return {Kind::Indexed, n, 0, 0}; }
    static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {Kind::Rgb, r, g, b}; }
    // #RRGGBB as a 24-bit number.
    static constexpr Color hex(std::uint32_t v) {
        // Each cast keeps the low 8 bits, so 0x12AB34 splits into 0x12, 0xAB and 0x34, and bits
        // above the 24th are dropped.
        return rgb(static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v));
    }

    constexpr bool operator==(const Color&) const = default;
};

// The 16 colours of the terminal's own palette.
namespace colors {
// Not a palette entry but the terminal's default colour, which the renderer writes as code 39 for
// the foreground and 49 for the background.
inline constexpr Color Reset = Color::reset();
inline constexpr Color Black = Color::named(0);
inline constexpr Color Red = Color::named(1);
inline constexpr Color Green = Color::named(2);
inline constexpr Color Yellow = Color::named(3);
inline constexpr Color Blue = Color::named(4);
inline constexpr Color Magenta = Color::named(5);
inline constexpr Color Cyan = Color::named(6);
inline constexpr Color Gray = Color::named(7);
// Entries from 8 up are the bright half: the renderer writes them from base + 60, so this one is
// 90 as a foreground, while Gray (7) is 37.
inline constexpr Color DarkGray = Color::named(8);
inline constexpr Color LightRed = Color::named(9);
inline constexpr Color LightGreen = Color::named(10);
inline constexpr Color LightYellow = Color::named(11);
inline constexpr Color LightBlue = Color::named(12);
inline constexpr Color LightMagenta = Color::named(13);
inline constexpr Color LightCyan = Color::named(14);
inline constexpr Color White = Color::named(15);
}  // namespace colors

// Bit set of text modifiers.
enum class Modifier : std::uint8_t {
    None = 0,
    Bold = 1 << 0,
    Dim = 1 << 1,
    Italic = 1 << 2,
    Underlined = 1 << 3,
    Reversed = 1 << 4,
};
constexpr Modifier operator|(Modifier a, Modifier b) {
    return static_cast<Modifier>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr Modifier operator&(Modifier a, Modifier b) {
    return static_cast<Modifier>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}
// The mask keeps the complement within the five defined bits: ~Bold is 0x1E, not 0xFE. A new
// modifier needs the mask widened, or its bit would be lost whenever another modifier is removed.
constexpr Modifier operator~(Modifier a) { return static_cast<Modifier>(~static_cast<std::uint8_t>(a) & 0x1F); }
// True when the two sets share at least one bit, so a combined `m` matches on any of its
// modifiers, and None never matches.
constexpr bool has(Modifier set, Modifier m) { return (set & m) != Modifier::None; }

// A style patch: unset colours leave what is under them; modifiers are added and removed.
struct Style {
    // Empty is not the same as Color::reset(): empty keeps the colour underneath, reset replaces
    // it with the terminal's default.
    std::optional<Color> fg;
    std::optional<Color> bg;
    Modifier add_modifier = Modifier::None;
    Modifier sub_modifier = Modifier::None;

    constexpr Style fg_(Color c) const { Style s = *this; s.fg = c; return s; }
    constexpr Style bg_(Color c) const { Style s = *this; s.bg = c; return s; }
    // Moves `m` out of the removed set as well, so a modifier passed to both add and remove ends
    // up only where the last call put it.
    constexpr Style add(Modifier m) const {
        Style s = *this;
        s.add_modifier = s.add_modifier | m;
        s.sub_modifier = s.sub_modifier & ~m;
        return s;
    }
    constexpr Style remove(Modifier m) const {
        Style s = *this;
        s.sub_modifier = s.sub_modifier | m;
        s.add_modifier = s.add_modifier & ~m;
        return s;
    }
    constexpr Style bold() const { return add(Modifier::Bold); }
    constexpr Style dim() const { return add(Modifier::Dim); }
    constexpr Style italic() const { return add(Modifier::Italic); }
    constexpr Style underlined() const { return add(Modifier::Underlined); }
    constexpr Style reversed() const { return add(Modifier::Reversed); }
    // `other` laid over this style.
    constexpr Style patch(const Style& other) const {
        Style s = *this;
        if (other.fg) s.fg = other.fg;
        if (other.bg) s.bg = other.bg;
        // The later style wins on conflict. Bold and Dim patched with a style that removes Bold
        // and adds Italic gives Dim and Italic added, Bold removed; the removal is kept so it
        // still applies to whatever lies below.
        s.add_modifier = (s.add_modifier & ~other.sub_modifier) | other.add_modifier;
        s.sub_modifier = (s.sub_modifier & ~other.add_modifier) | other.sub_modifier;
        return s;
    }
    constexpr bool operator==(const Style&) const = default;
};

inline constexpr Style fg(Color c) { return Style{}.fg_(c); }
inline constexpr Style bg(Color c) { return Style{}.bg_(c); }

}  // namespace lumacord::tui
