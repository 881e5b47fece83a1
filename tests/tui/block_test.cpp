/*
 * Draws blocks into small in-memory buffers and compares the rows as text, then single cells for
 * colour and modifier. Each draw gets a Buffer of its own, so nothing carries over from one to the
 * next. The result of inner() has to agree with what render() draws: content goes into that
 * rectangle, and a wrong one would overwrite the border or title.
 */
#include "tui/block.hpp"

#include <gtest/gtest.h>

#include "tui/buffer.hpp"

using namespace lumacord::tui;
using Rows = std::vector<std::string>;

TEST(Block, BordersWithLeftAndRightTitles) {
    Buffer buf(Rect{0, 0, 20, 4});
    const Style border = fg(colors::DarkGray);
    const Block block = Block::bordered()
                            .border_style(border)
                            .title(Line(" GW RTT "))
                            .title_right(Line(" \xe2\x86\x92 ", fg(colors::Cyan).bold()));
    block.render(buf.area(), buf);
    EXPECT_EQ(buf.rows(), (Rows{
                              "┌ GW RTT ─────── → ┐",
                              "│                  │",
                              "│                  │",
                              "└──────────────────┘",
                          }));
    // Each side gives up one cell, so 20 by 4 becomes 18 by 2 with its corner at (1, 1).
    EXPECT_EQ(block.inner(buf.area()), (Rect{1, 1, 18, 2}));
    // A title without a style of its own takes the border's; a styled one keeps its own.
    EXPECT_EQ(buf.cell(2, 0).fg, colors::DarkGray);
    // Columns 1 to 18 lie between the corners, so the three-column right title fills 16 to 18 and
    // its arrow lands on 17.
    EXPECT_EQ(buf.cell(17, 0).fg, colors::Cyan);
    EXPECT_EQ(buf.cell(17, 0).modifier, Modifier::Bold);
    EXPECT_EQ(buf.cell(0, 3).fg, colors::DarkGray);
    // The border style must stay on the border; a cell inside keeps the default colour.
    EXPECT_EQ(buf.cell(5, 1).fg, Color::reset());
}

TEST(Block, ARightTitleShortOfRoomIsCutOrLeftOutNeverDrawnOverTheLeftOne) {
    const auto top_row = [](std::uint16_t width, const char* right) {
        Buffer buf(Rect{0, 0, width, 2});
        Block::bordered().title(" TOP CONNECTIONS ").title_right(Line(right).right_aligned()).render(buf.area(), buf);
        return buf.row(0);
    };
    // The left title takes 17 columns and the right one 24. Width 44 has 42 between the corners,
    // which leaves one border cell; 43 fits both exactly; 40 leaves 21, so the right title keeps
    // 20 columns and the ellipsis.
    EXPECT_EQ(top_row(44, " by RX  grouped by host "), "┌ TOP CONNECTIONS ─ by RX  grouped by host ┐");
    EXPECT_EQ(top_row(43, " by RX  grouped by host "), "┌ TOP CONNECTIONS  by RX  grouped by host ┐");
    EXPECT_EQ(top_row(40, " by RX  grouped by host "), "┌ TOP CONNECTIONS  by RX  grouped by h…┐");
    // At width 25 six columns are left and the title is still cut to fit; at 24 five are left and
    // it is dropped.
    EXPECT_EQ(top_row(25, " by RX  grouped by host "), "┌ TOP CONNECTIONS  by R…┐");
    EXPECT_EQ(top_row(24, " by RX  grouped by host "), "┌ TOP CONNECTIONS ─────┐");  // 5 columns say nothing
    // Ten columns are left: a blank, four characters of two columns each and the ellipsis fill
    // them exactly.
    EXPECT_EQ(top_row(29, " 界界界界界界 "), "┌ TOP CONNECTIONS  界界界界…┐");  // wide text is not half-drawn
    // Titles longer than the border are cut with "…" before the corner.
    Buffer narrow(Rect{0, 0, 6, 1});
    Block().borders(Borders::Top | Borders::Left | Borders::Right).title("abcdefgh").render(narrow.area(), narrow);
    EXPECT_EQ(narrow.row(0), "┌abc…┐");
    Buffer titled(Rect{0, 0, 10, 2});
    Block::bordered().title(" TOP CONNECTIONS ").render(titled.area(), titled);
    EXPECT_EQ(titled.row(0), "┌ TOP CO…┐");
}

TEST(Block, BorderSubsetsAndLineSets) {
    struct Case {
        const char* name;
        Block block;
        Rows rows;
        // Expected inner() for the 5 by 3 buffer; a title without a top border still costs the
        // first row.
        Rect inner;
    };
    const std::vector<Case> cases = {
        {"top only", Block().borders(Borders::Top), {"─────", "     ", "     "}, {0, 1, 5, 2}},
        {"bottom only", Block().borders(Borders::Bottom), {"     ", "     ", "─────"}, {0, 0, 5, 2}},
        {"top only with title", Block().borders(Borders::Top).title("ab"), {"ab───", "     ", "     "}, {0, 1, 5, 2}},
        {"no border, title takes a row", Block().title("ab"), {"ab   ", "     ", "     "}, {0, 1, 5, 2}},
        {"rounded", Block::bordered().border_type(BorderType::Rounded), {"╭───╮", "│   │", "╰───╯"}, {1, 1, 3, 1}},
        {"double", Block::bordered().border_type(BorderType::Double), {"╔═══╗", "║   ║", "╚═══╝"}, {1, 1, 3, 1}},
    };
    for (const auto& c : cases) {
        Buffer buf(Rect{0, 0, 5, 3});
        c.block.render(buf.area(), buf);
        EXPECT_EQ(buf.rows(), c.rows) << c.name;
        EXPECT_EQ(c.block.inner(buf.area()), c.inner) << c.name;
    }
}

TEST(Block, InnerOfTinyAreasIsEmpty) {
    const Block b = Block::bordered();
    // Taking two borders from a width of 1 must stop at zero, since an unsigned subtraction would
    // wrap to a huge size.
    EXPECT_TRUE(b.inner(Rect{3, 3, 1, 1}).is_empty());
    EXPECT_TRUE(b.inner(Rect{3, 3, 2, 2}).is_empty());
    EXPECT_TRUE(b.inner(Rect{3, 3, 0, 5}).is_empty());
    EXPECT_EQ(b.inner(Rect{3, 3, 3, 3}), (Rect{4, 4, 1, 1}));
}
