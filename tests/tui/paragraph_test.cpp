#include "tui/paragraph.hpp"

#include <gtest/gtest.h>

#include "tui/buffer.hpp"

using namespace lumacord::tui;
using Rows = std::vector<std::string>;

namespace {
Rows draw(const Paragraph& p, std::uint16_t w, std::uint16_t h) {
    Buffer buf(Rect{0, 0, w, h});
    p.render(buf.area(), buf);
    return buf.rows();
}
}  // namespace

TEST(Paragraph, ClipsAlignsAndFillsTheRowWithTheLineStyle) {
    Text text(std::vector<Line>{
        Line("left"),
        Line("right").right_aligned(),
        Line("centre", bg(colors::Blue)).centered(),
        Line("abcdefghijklmnop"),
        Line("wide \xe4\xb8\xad\xe4\xb8\xad").right_aligned(),
    });
    Buffer buf(Rect{0, 0, 10, 5});
    Paragraph(text).render(buf.area(), buf);
    EXPECT_EQ(buf.rows(), (Rows{"left      ", "     right", "  centre  ", "abcdefghij", " wide 中中"}));
    EXPECT_EQ(buf.cell(0, 2).bg, colors::Blue);
    EXPECT_EQ(buf.cell(9, 2).bg, colors::Blue);
    EXPECT_EQ(buf.cell(0, 1).bg, Color::reset());
    // The paragraph's alignment applies to lines without their own.
    EXPECT_EQ(draw(Paragraph(Text("ab")).alignment(Alignment::Right), 5, 1), (Rows{"   ab"}));
}

TEST(Paragraph, StylesNestTextLineSpan) {
    Text text(std::vector<Line>{Line({Span("a"), Span("b", fg(colors::Green))}, Style{}.bold())});
    text.style = fg(colors::Red);
    Buffer buf(Rect{0, 0, 3, 2});
    Paragraph(text).style(bg(colors::Black)).render(buf.area(), buf);
    EXPECT_EQ(buf.cell(0, 0).fg, colors::Red);
    EXPECT_EQ(buf.cell(0, 0).modifier, Modifier::Bold);
    EXPECT_EQ(buf.cell(1, 0).fg, colors::Green);
    EXPECT_EQ(buf.cell(1, 0).bg, colors::Black);
    EXPECT_EQ(buf.cell(2, 1).fg, colors::Red);  // the text's style covers its whole area
    EXPECT_EQ(buf.cell(2, 1).modifier, Modifier::None);
}

TEST(Paragraph, ScrollsVertically) {
    const Paragraph p = Paragraph(Text("l0\nl1\nl2\nl3\nl4")).scroll(2);
    EXPECT_EQ(draw(p, 3, 2), (Rows{"l2 ", "l3 "}));
    EXPECT_EQ(draw(Paragraph(Text("l0\nl1")).scroll(5), 3, 1), (Rows{"   "}));
}

TEST(Paragraph, WordWrapKeepsLeadingBlanks) {
    const Text text(
        "Some indented points:\n"
        "    - First thing goes here and is long so that it wraps\n"
        "    - Here is another point that is long enough to wrap");
    const Rows expected = {
        "Some indented points:         ",
        "    - First thing goes here   ",
        "and is long so that it wraps  ",
        "    - Here is another point   ",
        "that is long enough to wrap   ",
        "                              ",
    };
    EXPECT_EQ(draw(Paragraph(text).wrap(Wrap{}), 30, 6), expected);
    EXPECT_EQ(Paragraph(text).wrap(Wrap{}).line_count(30), 5u);
    EXPECT_EQ(Paragraph(text).line_count(30), 3u);
    // Trimming drops the indentation.
    EXPECT_EQ(draw(Paragraph(Text("   ab cd")).wrap(Wrap{true}), 4, 2), (Rows{"ab  ", "cd  "}));
}

TEST(Paragraph, WordWrapBreaksLongWordsScrollsAndKeepsSpanStyles) {
    EXPECT_EQ(draw(Paragraph(Text("abcdefghij xy")).wrap(Wrap{}), 4, 4), (Rows{"abcd", "efgh", "ij  ", "xy  "}));
    EXPECT_EQ(draw(Paragraph(Text("abcdefghij xy")).wrap(Wrap{}).scroll(2), 4, 2), (Rows{"ij  ", "xy  "}));
    // A wide grapheme that cannot fit a row of one column is skipped, without looping.
    EXPECT_EQ(draw(Paragraph(Text("\xe4\xb8\xad" "a")).wrap(Wrap{}), 1, 3), (Rows{" ", "a", " "}));

    Buffer buf(Rect{0, 0, 4, 2});
    Paragraph(Text(Line({Span("red", fg(colors::Red)), Span(" blue", fg(colors::Blue))})))
        .wrap(Wrap{})
        .alignment(Alignment::Right)
        .render(buf.area(), buf);
    EXPECT_EQ(buf.rows(), (Rows{" red", "blue"}));
    EXPECT_EQ(buf.cell(1, 0).fg, colors::Red);
    EXPECT_EQ(buf.cell(0, 1).fg, colors::Blue);
}

TEST(Paragraph, InsideABlock) {
    EXPECT_EQ(draw(Paragraph(Text("hello world")).block(Block::bordered().title("t")), 8, 3),
              (Rows{"┌t─────┐", "│hello │", "└──────┘"}));
}
