// The help overlay: the text, its key rows and the popup at several terminal sizes.
#include "ui/help.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app.hpp"
#include "screen_text.hpp"
#include "theme.hpp"
#include "tui/buffer.hpp"

namespace lumacord::ui::help {
namespace {

using lumacord::testing::cells;
using lumacord::testing::trimmed;
using lumacord::testing::trimmed_row;
using tui::Rect;

// Takes a string piece, not a char, because box-drawing characters such as "─" are several bytes
// in UTF-8 and std::string(n, ch) can't repeat them. A count of 0 gives an empty string.
std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Joins the spans in order and drops their styles, so wording can be compared without regard to
// how a line is split up.
std::string text_of(const tui::Line& line) {
    std::string out;
    for (const auto& span : line.spans) out += span.content;
    return out;
}

// Each call starts from a fresh buffer. The frame draws into buf itself, so buf can be returned
// once render_help is done. The app is const here, so drawing can't change help_scroll.
tui::Buffer draw(const App& app, std::uint16_t width, std::uint16_t height) {
    tui::Buffer buf(Rect{0, 0, width, height});
    tui::Frame frame(buf);
    render_help(frame, app, frame.area());
    return buf;
}

TEST(HelpLines, HeadingsRowsAndGaps) {
    const auto lines = help_lines();
    // The total is 14 headings + 77 rows + 13 gaps. It is an ASSERT because the fixed indexes
    // further down, up to 103, would otherwise read past the end.
    ASSERT_EQ(lines.size(), 104u);
    std::vector<std::string> headings;
    std::size_t rows = 0, empty = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& line = lines[i];
        // A gap may have no spans or only spans without text. It must be tested first, or a gap
        // holding a single empty span would be counted as a heading.
        if (line.spans.empty() || text_of(line).empty()) {
            ++empty;
            // One empty line before every heading but the first, and only there.
            ASSERT_LT(i + 1, lines.size());
            EXPECT_EQ(lines[i + 1].spans.size(), 1u) << "line " << i;
        } else if (line.spans.size() == 1) {
            headings.push_back(text_of(line));
            // The heading's colour is on the line as a whole, while key rows carry theirs on the
            // spans.
            EXPECT_EQ(line.style, tui::fg(tui::colors::Cyan).bold());
        } else {
            ++rows;
        }
    }
    EXPECT_EQ(rows, 77u);
    EXPECT_EQ(empty, 13u);
    const std::vector<std::string> want = {"GLOBAL KEYS",
                                           "DASHBOARD (Tab 1)",
                                           "SORT PICKER (any table tab)",
                                           "CONNECTIONS (Tab 2)",
                                           "INTERFACES (Tab 3)",
                                           "PACKETS (Tab 4)",
                                           "STREAM VIEW (in Packets tab)",
                                           "STATS (Tab 5)",
                                           "TOPOLOGY (Tab 6)",
                                           "TIMELINE (Tab 7)",
                                           "PROCESSES (Tab 8)",
                                           "DISPLAY FILTER SYNTAX",
                                           "TCP HANDSHAKE TIMING",
                                           "EXPERT INFO INDICATORS"};
    EXPECT_EQ(headings, want);
    EXPECT_EQ(text_of(lines[0]), "GLOBAL KEYS");
    // Two blanks of indent plus a 16-wide key column put the description at column 18: "(space)"
    // is 7 characters, followed by 9 blanks.
    EXPECT_EQ(text_of(lines[103]), "  (space)         Chat: SYN, DNS query, ARP, normal traffic");
    EXPECT_EQ(text_of(lines[89]), "  contains \"text\" Search in info/payload");
}

TEST(HelpRow, KeysArePaddedByCharacters) {
    struct Case {
        const char* key;
        const char* want;
    };
    // The key column is 16 characters wide. "↑↓ / j/k" takes 12 bytes, so padding by bytes would
    // add only 4 blanks and shift the description left.
    const Case cases[] = {
        {"q", "q               "},
        {"↑↓ / j/k", "↑↓ / j/k        "},  // 8 characters, 8 blanks, whatever the bytes
        {"⏱ in stream header", "⏱ in stream header"},  // longer: neither cut nor followed by a blank
        {"0123456789abcdef", "0123456789abcdef"},
        {"tcp, udp, dns, icmp, arp", "tcp, udp, dns, icmp, arp"},
    };
    for (const Case& c : cases) {
        const auto line = help_row(c.key, "Does");
        ASSERT_EQ(line.spans.size(), 3u);
        EXPECT_EQ(line.spans[0], tui::Span("  "));
        EXPECT_EQ(line.spans[1], tui::Span(c.want, tui::fg(tui::colors::Yellow).bold())) << c.key;
        EXPECT_EQ(line.spans[2], tui::Span("Does", tui::fg(tui::colors::White)));
    }
}

TEST(RenderHelp, PopupAt100x30) {
    App app = App::for_tests();
    const auto lines = help_lines();
    // The popup is 24 rows high; two borders and the hint row leave 21 for text, so the last page
    // starts at 104 - 21 = 83. The offsets cover the top, the middle, exactly the last page and
    // far beyond it.
    for (const std::size_t scroll : {0u, 40u, 83u, 500u}) {
        SCOPED_TRACE(scroll);
        app.help_scroll = scroll;
        const auto buf = draw(app, 100, 30);
        EXPECT_EQ(trimmed(cells(buf, 10, 3, 80)), "┌ Help " + repeat("─", 72) + "┐");
        EXPECT_EQ(trimmed(cells(buf, 10, 26, 80)), "└" + repeat("─", 78) + "┘");
        // The rows just above and below the popup must stay untouched.
        EXPECT_EQ(trimmed_row(buf, 2), "");
        EXPECT_EQ(trimmed_row(buf, 27), "");
        // 21 text rows from the first line wanted, at most from the last page (line 83).
        const std::size_t first = std::min<std::size_t>(scroll, 83);
        for (std::uint16_t i = 0; i < 21; ++i)
            EXPECT_EQ(trimmed(cells(buf, 11, static_cast<std::uint16_t>(4 + i), 78)), trimmed(text_of(lines[first + i])))
                << "row " << 4 + i;
        // The hint keeps the last inner row whatever the scroll. It is 22 characters wide, so
        // centring it in 78 leaves (78 - 22) / 2 = 28 blanks.
        EXPECT_EQ(trimmed(cells(buf, 11, 25, 78)), std::string(28, ' ') + "↑↓:Scroll  ?/Esc:Close");
    }
    // Colours: the border and its title Cyan, headings Cyan and bold, keys Yellow and bold,
    // descriptions White, hint keys Yellow and bold with plain labels.
    app.help_scroll = 0;
    const auto buf = draw(app, 100, 30);
    struct Colour {
        std::uint16_t x, y;
        tui::Color fg;
        bool bold;
    };
    // Text starts at x = 11, so a key is at 11 + 2 = 13 and its description at 13 + 16 = 29. The
    // hint starts at 11 + 28 = 39, with its two arrows at 39 and 40 and the plain label from 41.
    const Colour colours[] = {
        {10, 3, tui::colors::Cyan, false},   {12, 3, tui::colors::Cyan, false},  {11, 4, tui::colors::Cyan, true},
        {13, 5, tui::colors::Yellow, true},  {29, 5, tui::colors::White, false}, {39, 25, tui::colors::Yellow, true},
        {41, 25, tui::colors::Reset, false},
    };
    for (const Colour& c : colours) {
        EXPECT_EQ(buf.cell(c.x, c.y).fg, c.fg) << c.x << "," << c.y;
        EXPECT_EQ(tui::has(buf.cell(c.x, c.y).modifier, tui::Modifier::Bold), c.bold) << c.x << "," << c.y;
    }
}

TEST(RenderHelp, PopupSizes) {
    struct Case {
        std::uint16_t width, height;
        Rect popup;
    };
    // The popup is centred at 80 % of each side, with a floor of 60x20 that is itself limited to
    // the screen. For 70x24 the height would be 19, so it is raised to 20, giving x = (70 - 60) /
    // 2 = 5 and y = (24 - 20) / 2 = 2.
    const Case cases[] = {
        {100, 30, {10, 3, 80, 24}},
        {70, 24, {5, 2, 60, 20}},  // 80 % of 70 is 56, raised to 60
        {50, 15, {0, 0, 50, 15}},  // smaller than the floor: all of it
        {200, 50, {20, 5, 160, 40}},
    };
    const App app = App::for_tests();
    for (const Case& c : cases) {
        EXPECT_EQ(help_popup_area(Rect{0, 0, c.width, c.height}), c.popup);
        const auto buf = draw(app, c.width, c.height);
        EXPECT_EQ(cells(buf, c.popup.x, c.popup.y, 7), "┌ Help ");
        EXPECT_EQ(cells(buf, c.popup.x + 1, c.popup.y + 1, 11), "GLOBAL KEYS");
        // right() and bottom() are one past the popup, so the corner cell is at one less on both
        // axes.
        EXPECT_EQ(cells(buf, static_cast<std::uint16_t>(c.popup.right() - 1), static_cast<std::uint16_t>(c.popup.bottom() - 1), 1), "┘");
    }
    // Everything under the popup is blanked; a 50x15 popup has 12 text rows and cuts long lines.
    tui::Buffer buf(Rect{0, 0, 50, 15});
    // With every cell preset to 'x', any cell the popup fails to overwrite shows up in the rows
    // compared below.
    for (std::uint16_t y = 0; y < 15; ++y) buf.set_string(0, y, std::string(50, 'x'), {});
    tui::Frame frame(buf);
    render_help(frame, app, frame.area());
    // The inner width is 48, so a longer line keeps 47 characters and ends in "…". Row 4 shows
    // lines[3], as row 0 is the border.
    EXPECT_EQ(trimmed_row(buf, 4), "│  1-8             Switch tab (Dash/Conn/Iface/P…│");
    EXPECT_EQ(trimmed_row(buf, 12), "│  t               Cycle theme (dark/light/solar…│");
    EXPECT_EQ(trimmed_row(buf, 13), "│             ↑↓:Scroll  ?/Esc:Close             │");
}

TEST(RenderHelp, SameUnderEveryThemeAndSafeInTinyAreas) {
    App app = App::for_tests();
    // A scroll in the middle of the text makes the comparison cover more than the first page.
    app.help_scroll = 30;
    const auto reference = draw(app, 100, 30);
    for (const auto name : THEME_NAMES) {
        app.theme = Theme::from_name(name);
        const auto buf = draw(app, 100, 30);
        // The help colours are fixed and not taken from the theme, so the whole buffer has to
        // match the one drawn before any theme was set.
        EXPECT_TRUE(buf == reference) << name;
    }
    const std::pair<std::uint16_t, std::uint16_t> tiny[] = {{1, 1}, {0, 10}, {10, 0}, {80, 3}, {2, 2}, {80, 2}};
    // There is nothing to compare here: the test passes if each call returns. The sizes include
    // zero width, zero height, borders with no inner row, and a single inner row, all with the
    // scroll still at 30.
    for (const auto& [w, h] : tiny) draw(app, w, h);
}

}  // namespace
}  // namespace lumacord::ui::help
