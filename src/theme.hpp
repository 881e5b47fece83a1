// The colour palettes every screen draws with.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tui/style.hpp"

namespace lumacord {

using tui::Color;

inline constexpr std::array<std::string_view, 6> THEME_NAMES = {"dark", "light", "ocean", "solarized", "dracula", "nord"};

struct Theme {
    std::string_view name = "dark";
    Color accent, highlight, tab_inactive, border, separator, text, text_secondary, text_muted, background, good,
        warning, error, info, rx, tx, key_hint, selection_bg;

    // Lower-cases the name (full Unicode); anything that is not a palette gives "dark".
    static Theme from_name(std::string_view name);
    // Theme::default is the dark palette.
    Theme();

    bool operator==(const Theme&) const = default;
};

// Index of the first entry equal to name, compared byte for byte.
std::optional<std::size_t> theme_position(std::span<const std::string_view> names, std::string_view name);
// The palette after `current` in THEME_NAMES, wrapping from the last to the first.
std::string_view next_theme_name(std::string_view current);

// Full Unicode lower-casing, independent of the locale.
std::string lowercase(std::string_view text);

}  // namespace lumacord
