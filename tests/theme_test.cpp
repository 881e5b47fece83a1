/*
 * Pins down the colour themes: finding a palette by name, the colour in each slot, and stepping
 * from one palette to the next. The expected colours are written out here instead of being read
 * from the themes, so a deliberate palette change has to be made in both places. Lookup by name
 * and lookup of a position follow different rules on letter case, and both are checked.
 */
#include "theme.hpp"

#include <gtest/gtest.h>

using namespace lumacord;
using namespace lumacord::tui;

TEST(Theme, FromNameFoldsCaseAndFallsBackToDark) {
    // Only case is forgiven: a leading or trailing space makes the name unknown. The theme that
    // comes back then carries the name "dark", not the text that was asked for.
    struct Case { const char* in; const char* want; } cases[] = {
        {"dark", "dark"}, {"DRACULA", "dracula"}, {"Dracula", "dracula"}, {"Nord", "nord"},
        {"solarized", "solarized"}, {"", "dark"}, {"purple", "dark"}, {" nord", "dark"}, {"nord ", "dark"},
        {"\u212Aelvin", "dark"},
        // Full lower-casing: U+0130 becomes "i" plus a combining dot, so this is no palette name.
        {"L\u0130GHT", "dark"},
    };
    for (const auto& c : cases) EXPECT_EQ(Theme::from_name(c.in).name, c.want) << c.in;
}

TEST(Theme, EverySlotOfEveryPalette) {
    using namespace colors;
    constexpr auto H = Color::hex;
    // Columns: dark, light, ocean, solarized, dracula, nord.
    struct Slot {
        const char* name;
        // A pointer to member, so one loop can read any slot from any theme.
        Color Theme::*field;
        // Indexed by position in THEME_NAMES, so the columns must follow that order. A seventh
        // palette needs a larger array and a new column, because the loop below runs to
        // THEME_NAMES.size().
        Color want[6];
    };
    const Slot slots[] = {
        {"accent", &Theme::accent, {Cyan, H(0x0078B4), H(0x14F0F0), H(0x2AA198), H(0xBD93F9), H(0x88C0D0)}},
        {"highlight", &Theme::highlight, {Yellow, H(0xB46400), H(0xFFFFFF), H(0xB58900), H(0xFF79C6), H(0x8FBCBB)}},
        {"tab_inactive", &Theme::tab_inactive,
         {DarkGray, H(0x8C8C8C), H(0xCBCCCD), H(0x586E75), H(0x6272A4), H(0x5E81AC)}},
        {"border", &Theme::border, {DarkGray, H(0xB4B4B4), H(0xB5B6B7), H(0x586E75), H(0x6272A4), H(0x434C5E)}},
        {"separator", &Theme::separator, {DarkGray, H(0xB4B4B4), H(0xB5B6B7), H(0x586E75), H(0x6272A4), H(0x434C5E)}},
        {"text", &Theme::text, {White, H(0x1E1E1E), H(0xFFFFFF), H(0x839496), H(0xF8F8F2), H(0xD8DEE9)}},
        {"text_secondary", &Theme::text_secondary,
         {Gray, H(0x505050), H(0xCBCCCD), H(0x93A1A1), H(0xC8C8D2), H(0xE5E9F0)}},
        {"text_muted", &Theme::text_muted, {DarkGray, H(0x8C8C8C), H(0xB5B6B7), H(0x586E75), H(0x6272A4), H(0x4C566A)}},
        {"background", &Theme::background, {Black, White, H(0x000000), H(0x002B36), H(0x282A36), H(0x2E3440)}},
        {"good", &Theme::good, {Green, H(0x008C3C), H(0x31E722), H(0x859900), H(0x50FA7B), H(0xA3BE8C)}},
        {"warning", &Theme::warning, {Yellow, H(0xC88C00), H(0xEAEC23), H(0xB58900), H(0xF1FA8C), H(0xEBCB8B)}},
        {"error", &Theme::error, {Red, H(0xC82828), H(0xFC391F), H(0xDC322F), H(0xFF5555), H(0xBF616A)}},
        {"info", &Theme::info, {Cyan, H(0x0078B4), H(0x14F0F0), H(0x2AA198), H(0x8BE9FD), H(0x88C0D0)}},
        {"rx", &Theme::rx, {Green, H(0x008C3C), H(0x31E722), H(0x859900), H(0x50FA7B), H(0xA3BE8C)}},
        {"tx", &Theme::tx, {Blue, H(0x005AB4), H(0x14F0F0), H(0x268BD2), H(0x8BE9FD), H(0x81A1C1)}},
        {"key_hint", &Theme::key_hint, {Yellow, H(0xB46400), H(0xEAEC23), H(0xCB4B16), H(0xFFB86C), H(0xD08770)}},
        {"selection_bg", &Theme::selection_bg,
         {H(0x28283C), H(0xDCE6F0), H(0x216DFF), H(0x073642), H(0x44475A), H(0x3B4252)}},
    };
    for (std::size_t p = 0; p < THEME_NAMES.size(); ++p) {
        const Theme theme = Theme::from_name(THEME_NAMES[p]);
        EXPECT_EQ(theme.name, THEME_NAMES[p]);
        // The member access in slot.field binds before .*, so this reads the field of theme that
        // the slot points to. For "accent" with p = 1, light's accent must equal 0x0078B4.
        for (const Slot& slot : slots) EXPECT_EQ(theme.*slot.field, slot.want[p]) << THEME_NAMES[p] << " " << slot.name;
    }
}

// A named colour and an RGB colour are different values even when they would look alike, so
// replacing one kind with the other in a palette is a change these checks catch.
TEST(Theme, PalettesKeepNamedAndRgbColoursApart) {
    Theme dark = Theme::from_name("dark");
    EXPECT_EQ(dark.accent, colors::Cyan);
    EXPECT_EQ(dark.selection_bg, Color::rgb(0x28, 0x28, 0x3C));
    Theme light = Theme::from_name("light");
    EXPECT_EQ(light.background, colors::White);  // named, not #FFFFFF
    EXPECT_EQ(light.key_hint, Color::rgb(0xB4, 0x64, 0x00));
    Theme ocean = Theme::from_name("ocean");
    EXPECT_EQ(ocean.background, Color::rgb(0, 0, 0));  // RGB black, not the named Black
    EXPECT_NE(ocean.background, colors::Black);
    Theme nord = Theme::from_name("NORD");
    EXPECT_EQ(nord.tx, Color::rgb(0x81, 0xA1, 0xC1));
    EXPECT_EQ(nord.selection_bg, Color::rgb(0x3B, 0x42, 0x52));
    // A default-constructed Theme equals the dark palette, which is also what from_name falls back
    // to.
    EXPECT_EQ(Theme{}, dark);
}

TEST(Theme, StepsThroughAllSixAndWraps) {
    for (auto start : THEME_NAMES) {
        std::string_view name = start;
        // Six is the number of palettes, so six steps must end on the starting name, whichever it
        // was; adding a palette changes this count.
        for (int i = 0; i < 6; ++i) name = next_theme_name(name);
        EXPECT_EQ(name, start);
    }
    EXPECT_EQ(next_theme_name("nord"), "dark");
    EXPECT_EQ(next_theme_name("dark"), "light");
    // Unlike from_name, which accepts "NORD", this finds nothing for "Nord", so a name typed by a
    // user has to be normalised first, for example through the name of the theme from_name
    // returns.
    EXPECT_EQ(theme_position(THEME_NAMES, "Nord"), std::nullopt);  // exact comparison
    EXPECT_EQ(theme_position(THEME_NAMES, "ocean"), 2u);
}
