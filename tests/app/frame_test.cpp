// One frame: the area is recorded, the tab's screen fills it, the overlays go on top in order.
#include <gtest/gtest.h>

#include "app.hpp"
#include "tui/buffer.hpp"
#include "tui/frame.hpp"

namespace lumacord {
namespace {

// Draws one whole frame into a fresh w by h buffer and returns it. The frame writes into the
// buffer it was given, so buf holds the picture once render_app is back; app is not const because
// drawing also stores the area in it.
tui::Buffer draw(App& app, std::uint16_t w, std::uint16_t h) {
    tui::Buffer buf(tui::Rect{0, 0, w, h});
    tui::Frame frame(buf);
    render_app(frame, app);
    return buf;
}

TEST(Frame, RecordsTheAreaAndDrawsHeaderAndFooter) {
    App app = App::for_tests();
    app.current_tab = Tab::Stats;
    const auto buf = draw(app, 120, 40);
    EXPECT_EQ(app.frame_area, (tui::Rect{0, 0, 120, 40}));
    EXPECT_EQ(buf.row(0).rfind("◉ LumaCord [1] Dashboard", 0), 0u);
    // substr counts bytes and ─ takes three in UTF-8, so this reads just the first cell. Of 40
    // rows, the lower rule is 40 - 3 = 37 and the key hints are 40 - 2 = 38.
    EXPECT_EQ(buf.row(2).substr(0, 3), "─");
    EXPECT_EQ(buf.row(37).substr(0, 3), "─");
    EXPECT_EQ(buf.row(38).rfind(" t:Range  R:Rec  F:Freeze", 0), 0u);
}

TEST(Frame, SettingsCoverHelpAndAPickerOffItsTabDrawsNothing) {
    App app = App::for_tests();
    app.current_tab = Tab::Stats;
    app.help_open = true;
    const auto help = draw(app, 120, 40);
    EXPECT_NE(help.row(4).find(" Help "), std::string::npos);

    // help_open stays set, so both popups are drawn and the settings must win on the rows they
    // share.
    app.settings_open = true;
    const auto both = draw(app, 120, 40);
    EXPECT_NE(both.row(9).find(" Settings "), std::string::npos);
    EXPECT_EQ(both.row(4), help.row(4));  // the help popup is taller: its top shows above the editor

    app.help_open = app.settings_open = false;
    // The flag alone must not draw the picker over Stats: this frame is compared with one drawn
    // after the flag is cleared.
    app.sort_picker.open = true;
    const auto picker = draw(app, 120, 40);
    app.sort_picker.open = false;
    const auto closed = draw(app, 120, 40);
    // Row by row, the header's clock aside: the two frames may fall in different seconds.
    EXPECT_EQ(picker.row(0).substr(0, 100), closed.row(0).substr(0, 100));
    for (std::uint16_t y = 1; y < 40; ++y) EXPECT_EQ(picker.row(y), closed.row(y)) << "row " << y;
}

}  // namespace
}  // namespace lumacord

namespace lumacord {
namespace {

TEST(Frame, EveryTabKeepsHeaderFooterAndInputLineOnSmallTerminals) {
    LumacordConfig config;
    config.insights_enabled = true;
    // One App per size walks through all the tabs, so whatever drawing one tab leaves behind is
    // carried into the next.
    for (const auto& [w, h] : {std::pair<std::uint16_t, std::uint16_t>{80, 24}, {120, 40}}) {
        App app = App::for_tests(config);
        for (std::uint8_t i = 0; i < TAB_COUNT; ++i) {
            app.current_tab = tab_from_index(i);
            const auto buf = draw(app, w, h);
            // i + 1 is an int and prints as a number; a bare uint8_t would print as a character.
            SCOPED_TRACE(testing::Message() << "tab " << i + 1 << " at " << w << "x" << h);
            EXPECT_EQ(buf.row(0).rfind("◉ ", 0), 0u) << buf.row(0);
            EXPECT_NE(buf.row(0).find("[9]"), std::string::npos) << buf.row(0);
            EXPECT_EQ(buf.row(h - 3).substr(0, 3), "─");
            EXPECT_NE(buf.row(h - 2).find("R:Rec"), std::string::npos) << buf.row(h - 2);
        }
        // The lines being typed stay in view too.
        app.current_tab = Tab::Packets;
        app.display_filter_editing = true;
        app.display_filter_input = "tcp and port 443";
        // The line being typed takes the place of the key hints on row h - 2, with █ right after
        // the text.
        EXPECT_EQ(draw(app, w, h).row(h - 2).rfind(" / tcp and port 443█", 0), 0u);
        app.display_filter_editing = false;
        app.current_tab = Tab::Connections;
        app.connection_filter_editing = true;
        app.connection_filter_input = "lab client";
        EXPECT_EQ(draw(app, w, h).row(h - 2).rfind(" / lab client█", 0), 0u);
    }
}

}  // namespace
}  // namespace lumacord
