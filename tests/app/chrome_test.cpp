// Header bar, tab bar and footer drawn into the test backend.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "../ui/screen_text.hpp"
#include "app.hpp"
#include "format.hpp"
#include "tui/buffer.hpp"
#include "ui/chrome.hpp"
#include "ui/common.hpp"

namespace lumacord {
namespace {

using collectors::incident::RecorderState;
using collectors::network_intel::AlertCategory;
using collectors::network_intel::AlertSeverity;
using testing::trimmed;
using ui::chrome::footer_hints;
using ui::chrome::render_header;
using ui::chrome::tab_at_column;

// Compared as bytes with the start of the row. In cells the title and its blank take 0 to 10, so
// `[1]` starts at column 11, and the eight labels with their three-cell separators end at column
// 130.
const std::string EIGHT_TABS =
    "◉ LumaCord [1] Dashboard │ [2] Connections │ [3] Interfaces │ [4] Packets │ [5] Stats │ [6] Topology │ "
    "[7] Timeline │ [8] Processes";

// Draws into a fresh buffer three rows high: the title, tabs, badges, status and clock land on row
// 0, the rule on row 2. The frame draws through to `buf`, so the copy handed back holds the
// finished header. `extra` is what a screen adds after the status.
tui::Buffer draw_header(const App& app, std::uint16_t width, std::span<const tui::Span> extra = {}) {
    tui::Buffer buf(tui::Rect{0, 0, width, 3});
    tui::Frame frame(buf);
    render_header(frame, app, buf.area(), extra);
    return buf;
}

// The column at which `text` starts in the row, counted in cells.
std::uint16_t column_of(const tui::Buffer& buf, std::uint16_t y, const std::string& text) {
    // `find` answers in bytes, but "◉" and "│" take three bytes and one cell each, so the text
    // before the match is counted in characters. Only the first match counts, which is why callers
    // pass text that occurs once or occurs first.
    const std::string row = buf.row(y);
    const auto at = row.find(text);
    // Not fatal: on a miss the test goes on, and `substr(0, npos)` takes the whole row, so the
    // result is the row's length and not a column in it.
    EXPECT_NE(at, std::string::npos) << text;
    return static_cast<std::uint16_t>(char_count(row.substr(0, at)));
}

TEST(Header, TitleTabsAndClockAt200Columns) {
    App app = App::for_tests();
    app.current_tab = Tab::Packets;
    const auto buf = draw_header(app, 200);
    const std::string line = trimmed(buf.row(0));
    // Has to be an ASSERT: the next check takes `substr` from `EIGHT_TABS.size()`, which throws
    // when the line is shorter than that.
    ASSERT_EQ(line.substr(0, EIGHT_TABS.size()), EIGHT_TABS);
    // The clock ends at the terminal's edge.
    EXPECT_TRUE(std::regex_match(line.substr(EIGHT_TABS.size()), std::regex(" {2,}\\d\\d:\\d\\d:\\d\\d"))) << line;
    // Trailing blanks are already trimmed, so a count of 200 means the clock's last digit sits in
    // column 199. The tabs take 131 cells and the clock 8, which leaves 61 blanks between them.
    EXPECT_EQ(char_count(line), 200u);
    // The rule is the area's last row.
    std::string rule;
    for (int i = 0; i < 200; ++i) rule += "─";
    EXPECT_EQ(trimmed(buf.row(1)), "");
    EXPECT_EQ(buf.row(2), rule);

    const Theme& t = app.theme;
    EXPECT_EQ(buf.cell(0, 0).fg, t.accent);
    EXPECT_TRUE(tui::has(buf.cell(0, 0).modifier, tui::Modifier::Bold));
    const std::uint16_t current = column_of(buf, 0, "[4] Packets");
    EXPECT_EQ(buf.cell(current, 0).fg, t.highlight);
    EXPECT_TRUE(tui::has(buf.cell(current, 0).modifier, tui::Modifier::Bold));
    const std::uint16_t other = column_of(buf, 0, "[5] Stats");
    EXPECT_EQ(buf.cell(other, 0).fg, t.tab_inactive);
    EXPECT_FALSE(tui::has(buf.cell(other, 0).modifier, tui::Modifier::Bold));
    // `[5]` starts at column 76, with the separator's blank, bar and blank at 73, 74 and 75, so
    // two cells back is the bar itself.
    EXPECT_EQ(buf.cell(other - 2, 0).fg, t.separator);  // the "│" before it
    EXPECT_EQ(buf.cell(0, 2).fg, t.border);
    // The clock is eight characters long, so in a full line of 200 its first digit is at column
    // 192.
    EXPECT_EQ(buf.cell(static_cast<std::uint16_t>(char_count(line) - 8), 0).fg, t.text_muted);  // the clock
}

TEST(Header, NarrowTerminalsShortenTheTabLabelsAndKeepBadgesStatusAndClock) {
    App app = App::for_tests();
    app.current_tab = Tab::Stats;
    app.paused = true;
    app.intel.push_alert(AlertSeverity::Critical, AlertCategory::PortScan, "scan", "");
    app.recorder.state = RecorderState::Armed;
    app.set_status("Flight recorder armed (5m)");
    // The two blanks ahead of the digits are part of the rule: whatever is drawn before the clock
    // must not touch it.
    const std::regex clock_at_end(".*  \\d\\d:\\d\\d:\\d\\d *$");
    for (const std::uint16_t width : {100, 120, 140, 200}) {
        const std::string row = draw_header(app, width).row(0);
        SCOPED_TRACE(row);
        // Looks only for the start of the status and the bare number of the current tab, which
        // hold at each of the four widths; the full status text is checked at 100 and 120 further
        // down.
        for (const char* kept : {" ⏸ PAUSED ", " ⚠ 1 ", " REC 5m ", "Flight r", "[5]"})
            EXPECT_NE(row.find(kept), std::string::npos) << width << " " << kept;
        EXPECT_TRUE(std::regex_match(row, clock_at_end)) << width;
        for (std::uint8_t i = 0; i < 8; ++i) {  // every tab can still be clicked where it is drawn
            const auto label = "[" + std::to_string(i + 1) + "]";
            // The click lookup is given the same width as the drawing, because the labels move
            // when they are shortened: a column found at 100 means nothing in a layout for 200.
            EXPECT_EQ(tab_at_column(app, column_of(draw_header(app, width), 0, label), width), i) << width;
        }
    }
    // Inactive labels shrink from the right first; at 200 columns the whole line fits as before.
    EXPECT_NE(draw_header(app, 140).row(0).find("[5] Stats │ [6] │ [7] │ [8] ⏸"), std::string::npos);
    // The full line needs 192 cells: 131 for title and tabs, 10, 5 and 8 for the three badges, 2
    // blanks and 26 for the status, then 2 blanks and 8 for the clock. It therefore fits in 200
    // with no label shortened.
    EXPECT_NE(draw_header(app, 200).row(0).find("[8] Processes ⏸ PAUSED"), std::string::npos);
    EXPECT_NE(draw_header(app, 120).row(0).find("Flight recorder armed (5m)  "), std::string::npos);
    // Then the separators and the title's name give way; the status is never cut to keep them.
    EXPECT_EQ(draw_header(app, 100).row(0).rfind("◉ [1] [2] [3] [4] [5] Stats [6] [7] [8] ⏸ PAUSED ", 0), 0u);
    // The blanks on both sides show that the text is whole. This layout fills the row exactly: 39
    // cells of title and tabs, 23 of badges, 2 + 26 + 2 for the status with its gaps and 8 for the
    // clock make 100.
    EXPECT_NE(draw_header(app, 100).row(0).find("  Flight recorder armed (5m)  "), std::string::npos);
}

// `set_status` is given nothing but text, so the colour has to follow from the wording. Both
// messages are under 56 characters and the row is 250 wide, so neither is shortened before its
// colour is looked up.
TEST(Header, AFailedActionIsDrawnAsAFailure) {
    App app = App::for_tests();
    app.set_status("Export failed: Create error: File exists (os error 17)");
    auto buf = draw_header(app, 250);
    EXPECT_EQ(buf.cell(column_of(buf, 0, "Export failed"), 0).fg, app.theme.error);
    app.set_status("Exported 3 connections to /tmp/a.json and /tmp/a.csv");
    buf = draw_header(app, 250);
    EXPECT_EQ(buf.cell(column_of(buf, 0, "Exported"), 0).fg, app.theme.good);
}

TEST(Header, BadgesAndClockStayAfterALongStatusAt80Columns) {
    const std::regex ends_with_clock(".* FROZEN .*  \\d\\d:\\d\\d:\\d\\d *$");
    for (const Tab tab : {Tab::Dashboard, Tab::Connections, Tab::Stats}) {
        App app = App::for_tests();
        app.current_tab = tab;
        app.recorder.state = RecorderState::Frozen;
        // At 64 characters this status alone takes most of an 80-column row. It has to give up its
        // room before the FROZEN badge or the clock loses any.
        app.set_status("Incident bundle saved to /root/lumacord_incident_20261216_225658");
        const std::vector<tui::Span> extra = {tui::Span("  "), tui::Span("3/22 connections"), tui::Span("  "),
                                              tui::Span("filter: 10.0.0.2")};
        for (const std::uint16_t width : {80, 90, 100}) {
            // Only Connections gets the extra spans, which compete for the same room as the
            // status. The empty span in the other branch is spelled out so that both branches have
            // one type and the vector converts to it.
            const std::string row = draw_header(app, width, tab == Tab::Connections ? extra : std::span<const tui::Span>{}).row(0);
            EXPECT_TRUE(std::regex_match(row, ends_with_clock)) << width << ": " << row;
        }
    }
}

TEST(StatusMessages, AFileNameOutlastsItsPath) {
    const std::string bundle = "Incident bundle saved to /root/lumacord_incident_20261216_225658";
    const std::string deep = "Saved 12 packets to /home/alice/captures/2026/lumacord_capture_20261216_225658.pcap";
    const std::string failed =
        "Incident export failed: Failed to write /home/alice/lumacord_incident_20261216_225658/packets.pcap: No space";
    struct Case {
        // A reference, although the last case passes a literal: brace-initialising an aggregate
        // keeps that temporary string alive as long as `cases`. Giving `Case` a constructor would
        // end its life with the declaration.
        const std::string& text;
        std::size_t max;
        std::string shown;
    };
    // The cut is made just before the last slash of the path, so the file name and any words after
    // it survive. With a limit of 60, `Incident bundle saved to ` is 25, `…/` is 2 and the name is
    // 33, which is exactly 60. At 56 the cut moves left into the words before the path. Text with
    // no path is cut at its end.
    const Case cases[] = {
        {bundle, 64, bundle},
        {bundle, 60, "Incident bundle saved to …/lumacord_incident_20261216_225658"},
        {bundle, 56, "Incident bundle saved…/lumacord_incident_20261216_225658"},
        {bundle, 20, "Incident bundle sav…"},  // the name itself does not fit: cut at the end
        {deep, 70, "Saved 12 packets to /home/alice…/lumacord_capture_20261216_225658.pcap"},
        {failed, 90, "Incident export failed: Failed to write /home/alice/lumacord_incid…/packets.pcap: No space"},
        {"Flight recorder armed (5m) and some words of no path at all", 30, "Flight recorder armed (5m) an…"},
    };
    for (const auto& c : cases) {
        const std::string shown = ui::chrome::status_text(c.text, c.max);
        EXPECT_EQ(shown, c.shown) << c.max;
        // The limit is in characters and includes the "…". That mark is three bytes, so a result
        // of 60 characters has 62 bytes and `size()` would be the wrong measure.
        EXPECT_LE(char_count(shown), c.max);
    }
}

// The expected form has 60 characters, more than the 56 at which plain text is cut. With 131 cells
// of tabs, two gaps of 2 and the clock's 8 it would need 203, so a tab label has to give way to
// the name.
TEST(Header, AStatusNamingAFileKeepsTheNameWhereThereIsRoom) {
    App app = App::for_tests();
    app.current_tab = Tab::Stats;
    app.set_status("Incident bundle saved to /root/lumacord_incident_20261216_225658");
    EXPECT_NE(draw_header(app, 200).row(0).find("  Incident bundle saved to …/lumacord_incident_20261216_225658  "),
              std::string::npos)
        << draw_header(app, 200).row(0);
}

TEST(StatusMessages, FailuresAreKnownByTheirText) {
    const std::pair<const char*, bool> cases[] = {
        {"Export failed: Create error: File exists (os error 17)", true},
        {"Incident export failed: Failed to write /x: No space left on device (os error 28)", true},
        {"✗ Must be 100–5000", true},
        {"✗ Save failed: Permission denied", true},
        {"Failed to run traceroute: No such file", true},
        {"GeoIP database /x.mmdb not usable: not a regular file; using the web service", true},
        {"✓ Saved to /home/u/.config/lumacord/config.toml", false},
        {"Saved 12 packets to /tmp/x.pcap", false},
        {"Flight recorder armed (5m)", false},
        {"Incident frozen: critical port scan alert", false},
    };
    // The word "failed" is not the whole test: a leading "✗" is enough, and so is a database that
    // is "not usable". A colon followed by a reason proves nothing, as "Incident frozen: critical
    // port scan alert" counts as no failure.
    for (const auto& [text, failure] : cases) EXPECT_EQ(ui::common::is_failure_message(text), failure) << text;
}

TEST(Header, InsightsAddTheNinthLabel) {
    LumacordConfig config;
    // Off unless set, as the other tests with a default config show: their last label is `[8]`.
    // The two blanks after "Insights" in the expected text show that nothing follows it.
    config.insights_enabled = true;
    App app = App::for_tests(config);
    EXPECT_NE(draw_header(app, 200).row(0).find("[8] Processes │ [9] Insights  "), std::string::npos);
}

TEST(Header, BadgesInOrderWithTheirColours) {
    App app = App::for_tests();
    app.paused = true;
    app.intel.push_alert(AlertSeverity::Warning, AlertCategory::Bandwidth, "a", "");
    app.intel.push_alert(AlertSeverity::Critical, AlertCategory::PortScan, "b", "");
    app.recorder.state = RecorderState::Armed;
    app.set_status("✓ Saved to /tmp/x");
    const std::vector<tui::Span> extra = {tui::Span("EXTRA")};
    // `EXTRA` is expected directly behind the status, with no gap. The header adds none of its own
    // there, so a caller that wants space passes blank spans, as the Connections case above does.
    const auto buf = draw_header(app, 200, extra);
    const std::string row = buf.row(0);
    EXPECT_NE(row.find("[8] Processes ⏸ PAUSED  ⚠ 2  REC 5m   ✓ Saved to /tmp/xEXTRA  "), std::string::npos) << row;

    const Theme& t = app.theme;
    const auto pause = column_of(buf, 0, " ⏸ PAUSED ");
    // The search text begins with the badge's own leading blank, so this also checks that the
    // padding carries the badge's background.
    EXPECT_EQ(buf.cell(pause, 0).bg, t.warning);
    EXPECT_EQ(buf.cell(pause, 0).fg, t.background);
    // Both alerts are counted, the warning as well as the critical one, and a single critical
    // alert among them is enough for the error colour.
    EXPECT_EQ(buf.cell(column_of(buf, 0, " ⚠ 2 "), 0).bg, t.error);
    EXPECT_EQ(buf.cell(column_of(buf, 0, " REC 5m "), 0).bg, t.accent);
    EXPECT_EQ(buf.cell(column_of(buf, 0, "✓ Saved"), 0).fg, t.good);

    // The window of a fresh App is shown as 5m. Ninety seconds must not be rounded to minutes, so
    // it is shown in seconds.
    app.recorder.window = std::chrono::seconds(90);
    EXPECT_NE(draw_header(app, 200).row(0).find(" REC 90s "), std::string::npos);
    app.recorder.window = std::chrono::milliseconds(90'999);  // whole seconds, cut toward zero
    EXPECT_NE(draw_header(app, 200).row(0).find(" REC 90s "), std::string::npos);
    app.recorder.state = RecorderState::Frozen;
    const auto frozen = draw_header(app, 200);
    EXPECT_EQ(frozen.cell(column_of(frozen, 0, " FROZEN "), 0).bg, t.warning);
    // FROZEN takes the place of the REC badge; the two recorder states are never shown side by
    // side.
    EXPECT_EQ(frozen.row(0).find("REC"), std::string::npos);
}

TEST(Header, StatusTextIsCutAfter56CharactersAndHiddenOnPackets) {
    App app = App::for_tests();
    app.current_tab = Tab::Stats;
    const std::string s56(56, 'x');
    app.set_status(s56);
    EXPECT_NE(draw_header(app, 250).row(0).find("  " + s56 + "  "), std::string::npos);
    app.set_status(s56 + "y");
    // The 57 characters become 55 and the "…", so a shortened text is again 56 long. The blanks on
    // both sides rule out a longer run of x.
    EXPECT_NE(draw_header(app, 250).row(0).find("  " + std::string(55, 'x') + "…  "), std::string::npos);
    app.current_tab = Tab::Packets;
    // The row is as wide as before, so only the change of tab can have removed the status.
    EXPECT_EQ(draw_header(app, 250).row(0).find("xxx"), std::string::npos);
}

TEST(Footer, GlobalHintsAfterTheScreensOwn) {
    App app = App::for_tests();
    app.current_tab = Tab::Timeline;
    const std::string global = "R:Rec  F:Freeze  E:Export  q:Quit  ↑↓:Scroll  1-8:Tab  ?:Help";
    for (std::uint16_t width : {120, 200}) {
        tui::Buffer buf(tui::Rect{0, 0, width, 3});
        tui::Frame frame(buf);
        footer_hints(frame, app, buf.area(), {});
        EXPECT_EQ(trimmed(buf.row(1)), " " + global);
        EXPECT_EQ(buf.cell(0, 0).fg, app.theme.border);
        // Three bytes are one "─", so this looks at the first cell only.
        EXPECT_EQ(buf.row(0).substr(0, 3), "─");

        const tui::Style key = tui::fg(app.theme.key_hint).bold();
        const std::vector<tui::Span> own = {tui::Span("p", key), tui::Span(":Pause")};
        // The frame still draws into this buffer. Without the reset, cells of the first footer
        // could show through where the second draws nothing.
        buf.reset();
        footer_hints(frame, app, buf.area(), own);
        EXPECT_EQ(trimmed(buf.row(1)), " p:Pause  " + global);
        EXPECT_EQ(buf.cell(1, 1).fg, app.theme.key_hint);
        // The row starts with one blank, `p:Pause` fills columns 1 to 7 and two blanks follow, so
        // the first global key is at column 10 and its label at 11.
        EXPECT_EQ(buf.cell(10, 1).fg, app.theme.key_hint);  // R
        EXPECT_TRUE(tui::has(buf.cell(10, 1).modifier, tui::Modifier::Bold));
        EXPECT_EQ(buf.cell(11, 1).fg, tui::Color::reset());  // :Rec is plain
    }
}

TEST(Footer, ShortOfRoomHintsGiveWayFromTheRightButQuitAndHelpStay) {
    App app = App::for_tests();
    app.current_tab = Tab::Packets;
    const tui::Style key = tui::fg(app.theme.key_hint).bold();
    // A hint may consist of several spans. `[FOLLOW]` belongs to the `f` hint and goes with it: at
    // 40 columns both are gone together, while `c:Capture` stays.
    const std::vector<tui::Span> own = {tui::Span("c", key), tui::Span(":Capture  "), tui::Span("f", key),
                                        tui::Span(":Follow"), tui::Span(" [FOLLOW]")};
    // The full line takes 92 cells. At 80, dropping the tab hint leaves 83, so the scroll hint
    // goes as well, leaving 72. At 50, dropping Export and Freeze still leaves 52, so Rec goes too
    // and 45 remain. Whole hints are dropped, and the screen's own go only after the global ones
    // that may.
    const std::pair<std::uint16_t, const char*> cases[] = {
        {120, " c:Capture  f:Follow [FOLLOW]  R:Rec  F:Freeze  E:Export  q:Quit  ↑↓:Scroll  1-8:Tab  ?:Help"},
        {80, " c:Capture  f:Follow [FOLLOW]  R:Rec  F:Freeze  E:Export  q:Quit  ?:Help"},
        {50, " c:Capture  f:Follow [FOLLOW]  q:Quit  ?:Help"},
        {40, " c:Capture  q:Quit  ?:Help"},
        {20, " q:Quit  ?:Help"},
        {10, " q:Quit  …"},  // narrower than the two: cut, nothing else in front of them
    };
    for (const auto& [width, expected] : cases) {
        tui::Buffer buf(tui::Rect{0, 0, width, 3});
        tui::Frame frame(buf);
        footer_hints(frame, app, buf.area(), own);
        EXPECT_EQ(trimmed(buf.row(1)), expected) << width;
    }
}

TEST(TabAtColumn, LabelsAndGaps) {
    struct Case {
        std::uint16_t column;
        bool insights;
        std::uint8_t tab;
    };
    // Each label is tried at its first and last column: `[1] Dashboard` covers 11 to 23, then 24
    // to 26 belong to the separator. The value 9 means no tab, since real indices end at 8. Column
    // 134 is the first cell of the ninth label, so its answer depends on whether insights are on.
    const Case cases[] = {
        {0, false, 9},   {10, false, 9},  {11, false, 0},  {23, false, 0}, {24, false, 9}, {26, false, 9},
        {27, false, 1},  {41, false, 1},  {45, false, 2},  {58, false, 2}, {62, false, 3}, {72, false, 3},
        {76, false, 4},  {84, false, 4},  {88, false, 5},  {99, false, 5}, {103, false, 6}, {114, false, 6},
        {118, false, 7}, {130, false, 7}, {134, false, 9}, {134, true, 8}, {145, true, 8}, {146, true, 9},
        {65535, true, 9},
    };
    for (const auto& c : cases) {
        LumacordConfig config;
        config.insights_enabled = c.insights;
        const App app = App::for_tests(config);
        // The columns in the table hold for unshortened labels only, hence a width of 250 and no
        // status or badges set.
        EXPECT_EQ(tab_at_column(app, c.column, 250), c.tab) << c.column << (c.insights ? " with insights" : "");
    }
}

TEST(TabAtColumn, AgreesWithTheDrawnHeader) {
    LumacordConfig config;
    config.insights_enabled = true;
    App app = App::for_tests(config);
    const auto buf = draw_header(app, 200);
    for (std::size_t i = 0; i < TAB_COUNT; ++i) {
        const std::uint16_t at = column_of(buf, 0, "[" + std::to_string(i + 1) + "]");
        EXPECT_EQ(tab_at_column(app, at, 200), i);
        // The cell before a label is always a blank, either the title's or a separator's. The
        // first label starts at column 11, so subtracting one cannot wrap around.
        EXPECT_EQ(tab_at_column(app, static_cast<std::uint16_t>(at - 1), 200), ui::chrome::NO_TAB);
    }
}

}  // namespace
}  // namespace lumacord

namespace lumacord {
namespace {

// Returns the hint row of a three-row footer. At the default 120 columns the hints used here all
// fit, so a missing one was left out on purpose and not for lack of room.
std::string footer_row(const App& app, std::span<const tui::Span> own, std::uint16_t width = 120) {
    tui::Buffer buf(tui::Rect{0, 0, width, 3});
    tui::Frame frame(buf);
    ui::chrome::footer_hints(frame, app, buf.area(), own);
    return testing::trimmed(buf.row(1));
}

// A hint names a key that acts on the tab shown, and each key once.
TEST(Footer, EachKeyOnceAndOnlyWhereItActs) {
    App app = App::for_tests();
    const tui::Style key = tui::fg(app.theme.key_hint).bold();
    // The traceroute popup's own hints name q: the global one is not repeated.
    app.current_tab = Tab::Connections;
    const std::vector<tui::Span> popup = {tui::Span("Esc", key), tui::Span(":Close  "), tui::Span("q", key),
                                          tui::Span(":Quit")};
    // The popup's `q` keeps its place at the front, and the global one is missing from its usual
    // place between Export and the arrows.
    EXPECT_EQ(footer_row(app, popup), " Esc:Close  q:Quit  R:Rec  F:Freeze  E:Export  ↑↓:Scroll  1-8:Tab  ?:Help");
    // A tab that names the arrows itself; tabs where they move nothing.
    app.current_tab = Tab::Topology;
    const std::vector<tui::Span> topology = {tui::Span("↑↓", key), tui::Span(":Select remote")};
    EXPECT_EQ(footer_row(app, topology), " ↑↓:Select remote  R:Rec  F:Freeze  E:Export  q:Quit  1-8:Tab  ?:Help");
    for (const Tab tab : {Tab::Dashboard, Tab::Stats}) {
        app.current_tab = tab;
        EXPECT_EQ(footer_row(app, {}).find("↑↓"), std::string::npos);
    }
    // The screens' own hints name no key that does nothing there: `a` acts only on Insights.
    for (const Tab tab : {Tab::Interfaces, Tab::Stats}) {
        app.current_tab = tab;
        tui::Buffer buf(tui::Rect{0, 0, 200, 50});
        tui::Frame frame(buf);
        // Draws the whole app, because the screens' own hints are built there and not passed in by
        // the test. The footer takes the last three of the 50 rows, so its hint row is 48.
        render_app(frame, app);
        EXPECT_EQ(buf.row(48).find("a:"), std::string::npos) << buf.row(48);
    }
}

// A status the header has no room for stands on the footer's last row while it lasts.
TEST(Footer, TheStatusTheHeaderCannotHoldStandsUnderTheHints) {
    App app = App::for_tests();
    app.current_tab = Tab::Timeline;
    app.recorder.state = RecorderState::Frozen;
    const std::string home(98, 'h');
    // The text is 211 characters long, so at none of the widths below can it be shown without a
    // cut or a second row.
    app.set_status("Incident export failed: Failed to create /" + home +
                   "/lumacord_incident_20261216_225658: Read-only file system (os error 30)");
    // On the row under the hints when it fits there, else on both rows while it lasts.
    const std::pair<std::uint16_t, std::vector<std::string>> cases[] = {
        {120,
         {" R:Rec  F:Freeze  E:Export  q:Quit  ↑↓:Scroll  1-8:Tab  ?:Help",
          " ✗ Incident export failed: Failed to create /hhh…/lumacord_incident_20261216_225658: Read-only file system (os "
          "error 30)"}},
        {80,
         {" ✗ Incident export failed: Failed to create …/lumacord_incident_20261216_225658:",
          "   Read-only file system (os error 30)"}},
        {60, {" ✗ Incident export failed: Failed to create", "   …/lumacord_incident_20261216_225658: Read-only file …"}},
    };
    // `rows` holds footer rows 1 and 2. At 120 the shortened status takes exactly 120 cells and
    // the hints stay. At 80 the first row is full right after the name's colon and the reason
    // wraps, indented by three to stand under the text. At 60 the name no longer fits behind
    // "create", so it opens the second row.
    for (const auto& [width, rows] : cases) {
        tui::Buffer buf(tui::Rect{0, 0, width, 3});
        tui::Frame frame(buf);
        ui::chrome::footer_hints(frame, app, buf.area(), {});
        EXPECT_EQ(testing::trimmed(buf.row(1)), rows[0]) << width;
        EXPECT_EQ(testing::trimmed(buf.row(2)), rows[1]) << width;
        // The status starts on the last row only at 120, where the hints keep theirs; at the other
        // widths it starts one row higher.
        EXPECT_EQ(testing::cell_at(buf, width == 120 ? 2 : 1, "Incident").fg, app.theme.error);
        // Header and footer have to agree on this answer, or the status would appear twice or not
        // at all.
        EXPECT_FALSE(ui::chrome::header_shows_status(app, width));
    }
    // With room in the header it stays there, and the footer shows none.
    app.set_status("Flight recorder armed (5m)");
    EXPECT_TRUE(ui::chrome::header_shows_status(app, 120));
    tui::Buffer buf(tui::Rect{0, 0, 120, 3});
    tui::Frame frame(buf);
    ui::chrome::footer_hints(frame, app, buf.area(), {});
    EXPECT_EQ(testing::trimmed(buf.row(2)), "");
    // A footer of two rows gives the status its hint line while it lasts.
    tui::Buffer two(tui::Rect{0, 0, 60, 2});
    tui::Frame small(two);
    app.set_status("Saved 358 packets to /" + home + "/lumacord_capture_20261216_225658.pcap");
    ui::chrome::footer_hints(small, app, two.area(), {});
    EXPECT_NE(two.row(1).find("lumacord_capture_20261216_225658.pcap"), std::string::npos) << two.row(1);
    // Quit is one of the two hints that outlast all others in a narrow footer, so its absence
    // shows that the whole hint line was replaced.
    EXPECT_EQ(two.row(1).find("Quit"), std::string::npos) << two.row(1);
}

}  // namespace
}  // namespace lumacord

namespace lumacord {
namespace {

// Every tab number, every badge and the clock at every width from 60 columns, nine tabs included;
// what gives way first is the tab names, then the separators and the title's name. The clock ends
// at the terminal's edge: a header that stops short looks like a terminal that counts a symbol
// wider than we do.
TEST(Header, NumbersBadgesAndClockAtEveryWidthFrom60Columns) {
    LumacordConfig config;
    config.insights_enabled = true;
    App app = App::for_tests(config);
    // The loop below tells tab numbers from other digits by colour. `⚠ 1` and the clock contain
    // digits too, so their colours must differ from `highlight` and `tab_inactive`.
    app.theme = testing::distinct_theme();
    app.current_tab = Tab::Timeline;
    app.intel.push_alert(AlertSeverity::Critical, AlertCategory::PortScan, "scan", "");
    app.recorder.state = RecorderState::Frozen;
    // Unlike the patterns further up, this one allows no blanks after the clock, so its last digit
    // must be in the row's last cell.
    const std::regex clock_at_end(".*  \\d\\d:\\d\\d:\\d\\d$");
    for (const bool paused : {false, true}) {
        app.paused = paused;
        for (std::uint16_t width = 60; width <= 200; width += 5) {
            const auto buf = draw_header(app, width);
            const std::string row = buf.row(0);
            SCOPED_TRACE(row);
            EXPECT_TRUE(std::regex_match(row, clock_at_end)) << width;
            for (const char* badge : {" ⚠ 1 ", " FROZEN "}) EXPECT_NE(row.find(badge), std::string::npos) << width;
            if (paused) {
                EXPECT_NE(row.find(" ⏸ PAUSED "), std::string::npos) << width;
            }
            // Each number is drawn once, highlighted on the current tab, and a click on it opens its tab.
            for (std::uint8_t i = 0; i < TAB_COUNT; ++i) {
                const std::string digit = std::to_string(i + 1);
                // Zero can stand for "not found", since column 0 holds the title's "◉".
                std::uint16_t at = 0;
                // Looks for the bare digit and not for `[n]`: with the pause badge's 10 cells
                // added, the layout expected at 60 columns would need 70, so the labels have to be
                // set tighter there.
                for (std::uint16_t x = 0; x < width; ++x)
                    if (buf.cell(x, 0).symbol() == digit &&
                        (buf.cell(x, 0).fg == app.theme.highlight || buf.cell(x, 0).fg == app.theme.tab_inactive))
                        at = x;
                ASSERT_GT(at, 0) << "no " << digit << " at " << width;
                EXPECT_EQ(tab_at_column(app, at, width), i) << width;
            }
        }
    }
    // The loop ends with `paused` set, and the two layouts below are those without the badge.
    app.paused = false;
    // `rfind` with position 0 can match only at the start, so this is a prefix test. The row is
    // full: 37 cells of mark and numbers, 13 of badges, 2 blanks and 8 of clock make 60.
    EXPECT_EQ(draw_header(app, 60).row(0).rfind("◉ [1] [2] [3] [4] [5] [6] [7] [8] [9] ⚠ 1  FROZEN   ", 0), 0u);
    // Here the title's name and the current label fit again, for 78 of 80 cells. Bars in the eight
    // gaps would add 16, so the separators stay away.
    EXPECT_EQ(draw_header(app, 80).row(0).rfind("◉ LumaCord [1] [2] [3] [4] [5] [6] [7] Timeline [8] [9] ⚠ 1  FROZEN ", 0),
              0u);
}

}  // namespace
}  // namespace lumacord
