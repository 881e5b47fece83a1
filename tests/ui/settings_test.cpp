// The settings editor: validation of each row, the values shown, and the popup.
#include "ui/settings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../scoped_env.hpp"
#include "app.hpp"
#include "screen_text.hpp"
#include "tui/buffer.hpp"

namespace lumacord::ui::settings {
namespace {

using lumacord::testing::cells;
using lumacord::testing::trimmed;
using tui::Rect;

// Each case applies one text to one row of a fresh config and expects either a changed field or an
// exact message. Rows 0 to 14 are the settings in the order the popup lists them, and 15 is the
// first index past the end. Theme and tab names ignore case, so "Nord" is stored as "nord", but a
// leading blank is refused. Timeline windows do not ignore case: "5M" fails.
TEST(ApplySetting, RulesAndMessages) {
    const std::string themes = "Invalid theme. Use: dark, light, ocean, solarized, dracula, nord";
    const std::string tabs =
        "Invalid tab. Use: dashboard, connections, interfaces, packets, stats, topology, timeline, insights";
    const std::string windows = "Use: 1m, 5m, 15m, 30m, 1h";
    struct Case {
        std::size_t row;
        std::string text;
        std::string error;  // empty: accepted
        // Does nothing by default, so the cases that expect an error can leave it out; it runs
        // only after an accepted text.
        std::function<void(const LumacordConfig&)> check = [](const LumacordConfig&) {};
    };
    // Numeric cases sit at the edges. 99 and 5001 fall just outside the refresh range, and "+250"
    // is a number while a lone "+" is not. 18446744073709551615 is the largest unsigned 64-bit
    // value and is accepted on row 10; one more no longer fits and is reported on row 2 as not a
    // number, not as out of range.
    const Case cases[] = {
        {0, "Nord", "", [](const LumacordConfig& c) { EXPECT_EQ(c.theme, "nord"); }},
        {0, " nord", themes},
        {1, "Stats", "", [](const LumacordConfig& c) { EXPECT_EQ(c.default_tab, "stats"); }},
        {1, "processes", tabs},
        {2, "+250", "", [](const LumacordConfig& c) { EXPECT_EQ(c.refresh_rate_ms, 250u); }},
        {2, "5000", "", [](const LumacordConfig& c) { EXPECT_EQ(c.refresh_rate_ms, 5000u); }},
        {2, "99", "Must be 100–5000"},
        {2, "5001", "Must be 100–5000"},
        {2, "1e3", "Must be a number"},
        {2, "-100", "Must be a number"},
        {2, " 250", "Must be a number"},
        {2, "", "Must be a number"},
        {2, "+", "Must be a number"},
        {2, "18446744073709551616", "Must be a number"},
        {3, "", "", [](const LumacordConfig& c) { EXPECT_EQ(c.capture_interface, ""); }},
        {4, "YES", "", [](const LumacordConfig& c) { EXPECT_TRUE(c.show_geo); }},
        {4, "enabled", "Use on/off"},
        {5, "15m", "", [](const LumacordConfig& c) { EXPECT_EQ(c.timeline_window, "15m"); }},
        {5, "5M", windows},
        {6, "No", "", [](const LumacordConfig& c) { EXPECT_FALSE(c.packet_follow); }},
        {10, "0", "", [](const LumacordConfig& c) { EXPECT_EQ(c.alerts.bandwidth_threshold, 0u); }},
        {10, "18446744073709551615", "",
         [](const LumacordConfig& c) { EXPECT_EQ(c.alerts.bandwidth_threshold, 18446744073709551615u); }},
        {10, "1 MB", "Must be a number (bytes/sec)"},
        {11, "0", "", [](const LumacordConfig& c) { EXPECT_EQ(c.alerts.port_scan_threshold, 0u); }},
        {11, "21.5", "Must be a number"},
        {12, "On", "", [](const LumacordConfig& c) { EXPECT_TRUE(c.insights_enabled); }},
        {13, "", "Model name cannot be empty"},
        {13, " ", "", [](const LumacordConfig& c) { EXPECT_EQ(c.insights_model, " "); }},
        {14, "", "", [](const LumacordConfig& c) { EXPECT_EQ(c.insights_endpoint, ""); }},
        {15, "x", "No such setting"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "row " << c.row << " '" << c.text << "'");
        LumacordConfig config;
        // Both flags start opposite to what the "YES" and "No" cases expect, so an apply that did
        // nothing would fail them.
        config.show_geo = false;
        config.packet_follow = true;
        const LumacordConfig before = config;
        const auto applied = apply_setting(config, c.row, c.text);
        if (c.error.empty()) {
            // ASSERT leaves the whole test at the first wrong outcome: check needs a config that
            // was really changed, and the other branch reads an error that exists only when the
            // apply failed.
            ASSERT_TRUE(applied) << applied.error();
            c.check(config);
        } else {
            ASSERT_FALSE(applied);
            EXPECT_EQ(applied.error(), c.error);
            EXPECT_EQ(config, before);  // an error changes nothing
        }
    }
}

// A setting has two texts: the one listed while browsing, and the raw one that editing starts
// from. They differ where a placeholder or a unit is shown, so "(auto)" or "100 MB/s" must not end
// up in the edit field, where it would be taken as the value or refused.
TEST(SettingShownText, PlaceholdersAndRates) {
    struct Case {
        std::size_t row;
        std::function<void(LumacordConfig&)> set;
        std::string shown;
        std::string editing;
    };
    // Rates use steps of 1000 and drop the remainder: 1999999 shows as "1 MB/s", not 2, while its
    // editing text keeps every digit. A threshold of 0 shows as "disabled" but is edited as "0".
    // Cases with an empty lambda pin the defaults of the config.
    const Case cases[] = {
        {3, [](LumacordConfig& c) { c.capture_interface = ""; }, "(auto)", ""},
        {3, [](LumacordConfig& c) { c.capture_interface = "eth0"; }, "eth0", "eth0"},
        {7, [](LumacordConfig& c) { c.bpf_filter = ""; }, "(none)", ""},
        {8, [](LumacordConfig& c) { c.geoip_db = ""; }, "(none)", ""},
        {9, [](LumacordConfig& c) { c.geoip_asn_db = "/x.mmdb"; }, "/x.mmdb", "/x.mmdb"},
        {10, [](LumacordConfig& c) { c.alerts.bandwidth_threshold = 0; }, "disabled", "0"},
        {10, [](LumacordConfig& c) { c.alerts.bandwidth_threshold = 999; }, "999 B/s", "999"},
        {10, [](LumacordConfig& c) { c.alerts.bandwidth_threshold = 1500; }, "1 KB/s", "1500"},
        {10, [](LumacordConfig& c) { c.alerts.bandwidth_threshold = 1999999; }, "1 MB/s", "1999999"},
        {10, [](LumacordConfig&) {}, "100 MB/s", "100000000"},
        {10, [](LumacordConfig& c) { c.alerts.bandwidth_threshold = 2500000000; }, "2 GB/s", "2500000000"},
        {4, [](LumacordConfig& c) { c.show_geo = true; }, "on", "on"},
        {12, [](LumacordConfig& c) { c.insights_enabled = false; }, "off", "off"},
        {2, [](LumacordConfig&) {}, "1000", "1000"},
    };
    for (const Case& c : cases) {
        LumacordConfig config;
        c.set(config);
        EXPECT_EQ(setting_shown_text(config, c.row), c.shown) << "row " << c.row;
        EXPECT_EQ(setting_value_text(config, c.row), c.editing) << "row " << c.row;
    }
}

// The second argument is the width in columns for the whole title, blanks included. In the cut
// title " Settings — " takes 12 columns, the shortened path 35 and the closing blank 1, which is
// exactly 48, the inner width of a 50 column popup.
TEST(SettingsTitle, WithAndWithoutAPath) {
    EXPECT_EQ(settings_title(std::nullopt), " Settings ");
    // Too long for the popup: the directory is cut in its middle, the file's name stays.
    EXPECT_EQ(settings_title(std::filesystem::path("/home/a-user-with-a-long-name/.config/lumacord/config.toml"), 48),
              " Settings — /home/a-user-with-a-lo…/config.toml ");
    EXPECT_EQ(settings_title(std::filesystem::path("/h/.config/lumacord/config.toml")),
              " Settings — /h/.config/lumacord/config.toml ");
    // The byte 0xff can never occur in valid UTF-8, so the title carries the replacement character
    // in its place.
    EXPECT_EQ(settings_title(std::filesystem::path("/h/\xff/config.toml")), " Settings — /h/\uFFFD/config.toml ");
}

// A drawn screen together with the place where the popup is expected, so tests can address cells
// relative to its border.
struct Drawn {
    tui::Buffer buf;
    Rect popup;
};

// Works out the popup's place on its own instead of asking render_settings, so a change to the
// popup's size or centring must be repeated here. Width is 60 percent of the screen, at least 50,
// but leaves 4 columns free: 80 gives max(48, 50) = 50 at x = 15, and 200 gives 120 at x = 40.
Drawn draw(const App& app, std::uint16_t width, std::uint16_t height) {
    tui::Buffer buf(Rect{0, 0, width, height});
    tui::Frame frame(buf);
    render_settings(frame, app, frame.area());
    // Below 4 the subtraction would go negative and wrap to a huge value as uint16_t, hence the 0.
    const std::uint16_t w = std::min<std::uint16_t>(width < 4 ? 0 : width - 4, std::max(width * 60 / 100, 50));
    const std::uint16_t h = std::min<std::uint16_t>(height < 4 ? 0 : height - 4, 22);
    // The frame draws into buf by reference, so buf may be moved out only after rendering. An odd
    // spare column or row ends up right of or below the popup.
    return {std::move(buf), Rect{static_cast<std::uint16_t>((width - w) / 2), static_cast<std::uint16_t>((height - h) / 2), w, h}};
}

// Row i inside the border, trimmed.
std::string inside(const Drawn& d, std::uint16_t i) {
    return trimmed(cells(d.buf, d.popup.x + 1, static_cast<std::uint16_t>(d.popup.y + 1 + i), d.popup.width - 2));
}

class RenderSettings : public ::testing::Test {
protected:
    // The title shows the path of the config file, so the directory is fixed to give the same
    // title on every machine.
    void SetUp() override { env.set("XDG_CONFIG_HOME", "/cfg"); }
    lumacord::testing::ScopedEnv env;
};

// The 20 row popup has 18 rows inside: 15 settings, a gap, the message and the key hints, so
// nothing is cut.
TEST_F(RenderSettings, BrowsingAt80x24) {
    App app = App::for_tests();
    app.settings_open = true;
    app.settings_message = "✗ Must be 100–5000";
    const auto d = draw(app, 80, 24);
    EXPECT_EQ(d.popup, (Rect{15, 2, 50, 20}));
    EXPECT_EQ(cells(d.buf, 15, 2, 40), "┌ Settings — /cfg/lumacord/config.toml ─");
    const std::vector<std::string> want = {
        "▸ Theme                 ◀ dark ▶",
        "  Default Tab           dashboard",
        "  Refresh Rate (ms)     1000",
        "  Capture Interface     (auto)",
        "  Show GeoIP            on",
        "  Timeline Window       5m",
        "  Packet Follow         on",
        "  BPF Filter            (none)",
        "  GeoIP DB Path         (none)",
        "  GeoIP ASN DB Path     (none)",
        "  Bandwidth Threshold   100 MB/s",
        "  Port Scan Threshold   20",
        "  AI Insights           off",
        "  AI Model              llama3.2",
        "  AI Endpoint           local",
        "",
        "  ✗ Must be 100–5000",
        "    ←→:Cycle  ↑↓:Navigate  S:Save  Esc:Close",
    };
    for (std::uint16_t i = 0; i < want.size(); ++i) EXPECT_EQ(inside(d, i), want[i]) << "row " << i;
    const auto& t = app.theme;
    // Counts from the first cell inside the border, (16, 3). Column 0 holds the marker, 2 the
    // label and 24 the value.
    auto cell = [&](std::uint16_t col, std::uint16_t i) { return d.buf.cell(16 + col, 3 + i); };
    EXPECT_EQ(d.buf.cell(15, 2).fg, t.accent);
    EXPECT_EQ(d.buf.cell(17, 2).fg, t.accent);  // the title takes the border's colour
    EXPECT_EQ(cell(0, 0).fg, t.highlight);
    EXPECT_TRUE(tui::has(cell(2, 0).modifier, tui::Modifier::Bold));
    EXPECT_EQ(cell(24, 0).fg, t.text);
    EXPECT_EQ(cell(2, 1).fg, t.accent);
    EXPECT_FALSE(tui::has(cell(2, 1).modifier, tui::Modifier::Bold));
    EXPECT_EQ(cell(24, 1).fg, t.text_muted);
    EXPECT_EQ(cell(2, 16).fg, t.error);  // a failure is never drawn as a success
    EXPECT_EQ(cell(4, 17).fg, t.key_hint);
    EXPECT_EQ(cell(6, 17).fg, tui::colors::Reset);
}

TEST_F(RenderSettings, EditingAndOtherRows) {
    App app = App::for_tests();
    app.settings_open = true;
    app.settings_row = 2;
    // On 200x50 the popup reaches its full height of 22. The hints stay on the last inner row, 19,
    // and are centred: 42 columns in 118 leave 38 blanks before them.
    const auto browsing = draw(app, 200, 50);
    EXPECT_EQ(browsing.popup, (Rect{40, 14, 120, 22}));
    EXPECT_EQ(inside(browsing, 2), "▸ Refresh Rate (ms)     1000");
    EXPECT_EQ(browsing.buf.cell(65, 17).fg, app.theme.text);
    // The arrows around the theme appear only while its row is selected.
    EXPECT_EQ(inside(browsing, 0), "  Theme                 dark");
    EXPECT_EQ(inside(browsing, 16), "");
    EXPECT_EQ(trimmed(inside(browsing, 19)), std::string(38, ' ') + "↑↓:Navigate  Enter:Edit  S:Save  Esc:Close");

    app.settings_editing = true;
    app.settings_input = "25";
    const auto editing = draw(app, 200, 50);
    EXPECT_EQ(inside(editing, 2), "▸ Refresh Rate (ms)     25▏");
    // Three cells are highlighted: the two digits and the cursor bar after them.
    for (std::uint16_t x = 65; x < 68; ++x) {
        EXPECT_EQ(editing.buf.cell(x, 17).bg, app.theme.selection_bg);
        EXPECT_EQ(editing.buf.cell(x, 17).fg, app.theme.text);
    }
    EXPECT_EQ(trimmed(inside(editing, 19)), std::string(47, ' ') + "Enter:Apply  Esc:Cancel");
}

TEST_F(RenderSettings, ShortTerminalsAndUnsafeTexts) {
    App app = App::for_tests();
    app.settings_open = true;
    // Height 20: popup 16 high, 13 content rows; rows 13 and 14, the gap and the message are cut.
    app.settings_message = "✓ Applied";
    auto d = draw(app, 80, 20);
    EXPECT_EQ(d.popup, (Rect{15, 2, 50, 16}));
    EXPECT_EQ(inside(d, 12), "  AI Insights           off");
    EXPECT_EQ(inside(d, 13), "    ←→:Cycle  ↑↓:Navigate  S:Save  Esc:Close");

    // Controls and broken UTF-8 never reach the terminal; long values stop at the border.
    app.config.bpf_filter = "port 53\x1b[2J\xff" + std::string(100, 'x');
    d = draw(app, 80, 24);
    const std::string row = inside(d, 7);
    EXPECT_EQ(row.find('\x1b'), std::string::npos);
    EXPECT_NE(row.find("\uFFFD"), std::string::npos);
    EXPECT_EQ(d.buf.cell(64, 10).symbol(), "│");

    // Nothing is compared here; drawing only has to finish. The sizes cover an empty screen, a
    // popup of no size (4x4) and one with borders but no row inside (80x6).
    for (const auto& [w, h] : std::vector<std::pair<std::uint16_t, std::uint16_t>>{{1, 1}, {0, 10}, {10, 0}, {80, 3}, {4, 4}, {80, 6}})
        draw(app, w, h);
}

}  // namespace
}  // namespace lumacord::ui::settings
