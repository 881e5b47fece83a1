#include "tui/buffer.hpp"

#include <gtest/gtest.h>

#include "tui/clear.hpp"

using namespace lumacord::tui;
using Rows = std::vector<std::string>;

TEST(Buffer, WritesClipAtTheWidthAndTheEdge) {
    Buffer buf(Rect{0, 0, 6, 2});
    EXPECT_EQ(buf.set_stringn(1, 0, "abcdef", 3, {}), 4);
    EXPECT_EQ(buf.set_string(3, 1, "xyzuvw", {}), 6);
    EXPECT_EQ(buf.rows(), (Rows{" abc  ", "   xyz"}));
    // Outside the buffer nothing is written, and the scratch cell does not leak.
    EXPECT_EQ(buf.set_string(6, 0, "q", {}), 6);
    EXPECT_EQ(buf.set_string(0, 2, "q", {}), 0);
    buf.cell(9, 9).set_symbol("Z");
    EXPECT_EQ(buf.cell(9, 9).symbol(), " ");
    EXPECT_EQ(buf.rows(), (Rows{" abc  ", "   xyz"}));
    // Both writes lost letters at an edge; blanks beyond one are no loss. A reset starts the count anew.
    EXPECT_EQ(buf.bare_cuts(), 2u);
    buf.set_stringn(0, 0, "ab    ", 3, {});
    EXPECT_EQ(buf.bare_cuts(), 2u);
    buf.reset();
    EXPECT_EQ(buf.bare_cuts(), 0u);
}

TEST(Buffer, BufferWithAnOffsetArea) {
    Buffer buf(Rect{10, 5, 3, 1});
    buf.set_string(9, 5, "no", {});
    buf.set_string(11, 5, "ab", {});
    EXPECT_EQ(buf.rows(), (Rows{" ab"}));
}

TEST(Buffer, WideGraphemesTakeTwoCellsAndAreNeverHalfDrawn) {
    Buffer buf(Rect{0, 0, 5, 3});
    // 中 at columns 0-1, 文 at 2-3; the emoji does not fit in the last column and is dropped,
    // together with what follows it.
    EXPECT_EQ(buf.set_string(0, 0, "\xe4\xb8\xad\xe6\x96\x87\xf0\x9f\x98\x80z", {}), 4);
    EXPECT_EQ(buf.cell(0, 0).width(), 2);
    EXPECT_EQ(buf.row(0), "\xe4\xb8\xad\xe6\x96\x87 ");
    // A width limit cuts the same way.
    EXPECT_EQ(buf.set_stringn(0, 1, "a\xe4\xb8\xad", 2, {}), 1);
    EXPECT_EQ(buf.row(1), "a    ");
    // Writing over the second half of a wide grapheme removes the whole grapheme.
    buf.set_string(0, 2, "\xe4\xb8\xad", {});
    buf.set_string(1, 2, "x", {});
    EXPECT_EQ(buf.row(2), " x   ");
    EXPECT_EQ(buf.cell(0, 2).width(), 1);
}

TEST(Buffer, CombiningMarksJoinTheCellBeforeThem) {
    Buffer buf(Rect{0, 0, 4, 1});
    EXPECT_EQ(buf.set_string(0, 0, "e\xcc\x81" "a\xcc\x88!", {}), 3);
    EXPECT_EQ(buf.cell(0, 0).symbol(), "e\xcc\x81");
    EXPECT_EQ(buf.cell(1, 0).symbol(), "a\xcc\x88");
    EXPECT_EQ(buf.cell(2, 0).symbol(), "!");
    // A mark with nothing before it in the text takes no cell.
    EXPECT_EQ(buf.set_string(3, 0, "\xcc\x81", {}), 3);
}

TEST(Buffer, ControlSequencesNeverReachACell) {
    Buffer buf(Rect{0, 0, 12, 1});
    buf.set_string(0, 0, "\x1b[2J\r\xc2\x9b\x07", {});
    for (std::uint16_t x = 0; x < 12; ++x) {
        for (unsigned char c : buf.cell(x, 0).symbol()) {
            EXPECT_FALSE(c < 0x20 || c == 0x7f) << "control byte in cell " << x;
        }
    }
    EXPECT_EQ(buf.row(0), "\xef\xbf\xbd[2J\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd     ");
    // Single-cell writes are sanitised too.
    buf.cell(0, 0).set_symbol("\x1b");
    EXPECT_EQ(buf.cell(0, 0).symbol(), "\xef\xbf\xbd");
    buf.cell(1, 0).set_char(U'\u009b');
    EXPECT_EQ(buf.cell(1, 0).symbol(), "\xef\xbf\xbd");
}

TEST(Buffer, StylesPatchCells) {
    Buffer buf(Rect{0, 0, 3, 1});
    buf.set_style(Rect{0, 0, 3, 1}, Style{}.fg_(colors::Red).bg_(colors::Blue).add(Modifier::Bold));
    buf.set_string(1, 0, "x", Style{}.fg_(colors::Green).remove(Modifier::Bold));
    EXPECT_EQ(buf.cell(0, 0).fg, colors::Red);
    EXPECT_EQ(buf.cell(1, 0).fg, colors::Green);
    EXPECT_EQ(buf.cell(1, 0).bg, colors::Blue);
    EXPECT_EQ(buf.cell(1, 0).modifier, Modifier::None);
    EXPECT_EQ(buf.cell(2, 0).modifier, Modifier::Bold);
    // set_style clips: an area partly outside changes only the inside.
    buf.set_style(Rect{2, 0, 50, 50}, Style{}.bg_(colors::Yellow));
    EXPECT_EQ(buf.cell(2, 0).bg, colors::Yellow);

    Clear{}.render(Rect{1, 0, 10, 10}, buf);
    EXPECT_EQ(buf.cell(1, 0), Cell());
    EXPECT_EQ(buf.cell(2, 0), Cell());
    EXPECT_EQ(buf.cell(0, 0).fg, colors::Red);
}
