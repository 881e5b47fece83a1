#include "theme.hpp"

#include <utf8proc.h>

namespace lumacord {

namespace {

using namespace tui::colors;
constexpr Color H(std::uint32_t v) { return Color::hex(v); }

struct Palette {
    std::string_view name;
    Color slots[17];
};

// Slot order: accent, highlight, tab_inactive, border, separator, text, text_secondary, text_muted,
// background, good, warning, error, info, rx, tx, key_hint, selection_bg.
// Dark uses the terminal's named colours so it follows the user's own scheme.
const Palette PALETTES[] = {
    {"dark", {Cyan, Yellow, DarkGray, DarkGray, DarkGray, White, Gray, DarkGray, Black, Green, Yellow, Red, Cyan,
              Green, Blue, Yellow, H(0x28283C)}},
    {"light", {H(0x0078B4), H(0xB46400), H(0x8C8C8C), H(0xB4B4B4), H(0xB4B4B4), H(0x1E1E1E), H(0x505050),
               H(0x8C8C8C), White, H(0x008C3C), H(0xC88C00), H(0xC82828), H(0x0078B4), H(0x008C3C), H(0x005AB4),
               H(0xB46400), H(0xDCE6F0)}},
    {"ocean", {H(0x14F0F0), H(0xFFFFFF), H(0xCBCCCD), H(0xB5B6B7), H(0xB5B6B7), H(0xFFFFFF), H(0xCBCCCD),
               H(0xB5B6B7), H(0x000000), H(0x31E722), H(0xEAEC23), H(0xFC391F), H(0x14F0F0), H(0x31E722),
               H(0x14F0F0), H(0xEAEC23), H(0x216DFF)}},
    {"solarized", {H(0x2AA198), H(0xB58900), H(0x586E75), H(0x586E75), H(0x586E75), H(0x839496), H(0x93A1A1),
                   H(0x586E75), H(0x002B36), H(0x859900), H(0xB58900), H(0xDC322F), H(0x2AA198), H(0x859900),
                   H(0x268BD2), H(0xCB4B16), H(0x073642)}},
    {"dracula", {H(0xBD93F9), H(0xFF79C6), H(0x6272A4), H(0x6272A4), H(0x6272A4), H(0xF8F8F2), H(0xC8C8D2),
                 H(0x6272A4), H(0x282A36), H(0x50FA7B), H(0xF1FA8C), H(0xFF5555), H(0x8BE9FD), H(0x50FA7B),
                 H(0x8BE9FD), H(0xFFB86C), H(0x44475A)}},
    {"nord", {H(0x88C0D0), H(0x8FBCBB), H(0x5E81AC), H(0x434C5E), H(0x434C5E), H(0xD8DEE9), H(0xE5E9F0),
              H(0x4C566A), H(0x2E3440), H(0xA3BE8C), H(0xEBCB8B), H(0xBF616A), H(0x88C0D0), H(0xA3BE8C),
              H(0x81A1C1), H(0xD08770), H(0x3B4252)}},
};

void fill(Theme& t, const Palette& p) {
    t.name = p.name;
    Color* slots[] = {&t.accent, &t.highlight, &t.tab_inactive, &t.border, &t.separator, &t.text,
                      &t.text_secondary, &t.text_muted, &t.background, &t.good, &t.warning, &t.error,
                      &t.info, &t.rx, &t.tx, &t.key_hint, &t.selection_bg};
    for (std::size_t i = 0; i < 17; ++i) *slots[i] = p.slots[i];
}

}  // namespace

Theme::Theme() { fill(*this, PALETTES[0]); }

Theme Theme::from_name(std::string_view name) {
    std::string lower = lowercase(name);
    Theme t;
    for (const Palette& p : PALETTES)
        if (p.name == lower) fill(t, p);
    return t;
}

std::optional<std::size_t> theme_position(std::span<const std::string_view> names, std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return std::nullopt;
}

std::string_view next_theme_name(std::string_view current) {
    auto pos = theme_position(THEME_NAMES, current);
    if (!pos) return THEME_NAMES[0];
    return THEME_NAMES[(*pos + 1) % THEME_NAMES.size()];
}

std::string lowercase(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {  // not UTF-8: keep the byte as it is
            out.push_back(static_cast<char>(*p));
            ++p;
            --left;
            continue;
        }
        p += n;
        left -= n;
        // utf8proc maps one code point to one; U+0130 is the one letter whose full lower case is
        // two ("i" and a combining dot above), so "İNSIGHTS" is not "insights". Capital sigma
        // always becomes the medial form: a word-final form would stop a search matching inside
        // a longer word.
        if (cp == 0x130) {
            out += "i\xCC\x87";
            continue;
        }
        utf8proc_uint8_t buf[4];
        utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
    }
    return out;
}

}  // namespace lumacord
