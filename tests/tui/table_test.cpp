#include "tui/table.hpp"

#include <gtest/gtest.h>

#include "tui/buffer.hpp"

using namespace lumacord::tui;
using Rows = std::vector<std::string>;
using C = Constraint;

TEST(Table, FixedAndMinimumColumnsWithCellsCutWithAnEllipsis) {
    const Style accent = fg(colors::Cyan).bold();
    const Table table(
        {
            Row({TableCell("\xe2\x98\x85", fg(colors::Yellow)), "123456", "info text that is long"}),
            Row({"", "7", "x"}, bg(colors::Blue)),
            Row({"", "8", "hidden: no room"}),
        },
        {C::Length(2), C::Length(4), C::Min(3)});
    Buffer buf(Rect{0, 0, 20, 3});
    Table(table).header(Row({TableCell("!", accent), TableCell("Num", accent), TableCell("Info", accent)}))
        .render(buf.area(), buf);
    EXPECT_EQ(buf.rows(), (Rows{
                              "!  Num  Info        ",
                              "★  …    info text t…",  // a number is never cut: it goes whole
                              "   7    x           ",
                          }));
    EXPECT_EQ(buf.cell(3, 0).fg, colors::Cyan);
    EXPECT_EQ(buf.cell(3, 0).modifier, Modifier::Bold);
    EXPECT_EQ(buf.cell(0, 1).fg, colors::Yellow);
    // The row style covers the whole row, the gaps between columns included.
    for (std::uint16_t x = 0; x < 20; ++x) EXPECT_EQ(buf.cell(x, 2).bg, colors::Blue) << x;
    EXPECT_EQ(buf.cell(0, 1).bg, Color::reset());
}

TEST(Table, RowStyleUnderCellStyleAndInsideABlock) {
    const Table table({Row({TableCell("a", fg(colors::Magenta)), "b"}, Style{}.fg_(colors::Red).bg_(colors::Gray))},
                      {C::Length(1), C::Min(1)});
    Buffer buf(Rect{0, 0, 6, 3});
    Table(table).block(Block::bordered()).render(buf.area(), buf);
    EXPECT_EQ(buf.rows(), (Rows{"┌────┐", "│a b │", "└────┘"}));
    EXPECT_EQ(buf.cell(1, 1).fg, colors::Magenta);  // the cell's colour wins
    EXPECT_EQ(buf.cell(1, 1).bg, colors::Gray);     // over the row's background
    EXPECT_EQ(buf.cell(3, 1).fg, colors::Red);
    EXPECT_EQ(buf.cell(4, 1).bg, colors::Gray);
}

TEST(Table, MinColumnsShareWhatIsLeftAndShrinkFirstComeFirstServed) {
    const Table table({Row({"aaaa", "bbbb", "cccc"})}, {C::Length(2), C::Min(1), C::Min(1)});
    Buffer buf(Rect{0, 0, 11, 1});
    table.render(buf.area(), buf);
    // 11 - 2 blanks = 9: Length 2, then 7 shared by the two Min columns: 4 and 3.
    EXPECT_EQ(buf.row(0), "a… bbbb cc…");
    Buffer small(Rect{0, 0, 4, 1});
    table.render(small.area(), small);
    EXPECT_EQ(small.row(0), "a…  ");  // the fixed column first, nothing left for the others
}
