#include "theme.hpp"

#include <gtest/gtest.h>

using namespace lumacord;
using namespace lumacord::tui;

TEST(Theme, FromNameFoldsCaseAndFallsBackToDark) {
    struct Case { const char* in; const char* want; } cases[] = {
        {"dark", "dark"}, {"DRACULA", "dracula"}, {"Dracula", "dracula"}, {"Nord", "nord"},
        {"solarized", "solarized"}, {"", "dark"}, {"purple", "dark"}, {" nord", "dark"}, {"nord ", "dark"},
        {"\u212Aelvin", "dark"},
    };
    for (const auto& c : cases) EXPECT_EQ(Theme::from_name(c.in).name, c.want) << c.in;
}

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
    EXPECT_EQ(Theme{}, dark);
}

TEST(Theme, StepsThroughAllSixAndWraps) {
    for (auto start : THEME_NAMES) {
        std::string_view name = start;
        for (int i = 0; i < 6; ++i) name = next_theme_name(name);
        EXPECT_EQ(name, start);
    }
    EXPECT_EQ(next_theme_name("nord"), "dark");
    EXPECT_EQ(next_theme_name("dark"), "light");
    EXPECT_EQ(theme_position(THEME_NAMES, "Nord"), std::nullopt);  // exact comparison
    EXPECT_EQ(theme_position(THEME_NAMES, "ocean"), 2u);
}
