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

TEST(Paragraph, CutsAlignsAndFillsTheRowWithTheLineStyle) {
    Text text(std::vector<Line>{
        Line("left"),
        Line("right").right_aligned(),
        Line("centre", bg(colors::Blue)).centered(),
        Line("abcdefghijklmnop"),
        Line("wide \xe4\xb8\xad\xe4\xb8\xad").right_aligned(),
    });
    Buffer buf(Rect{0, 0, 10, 5});
    Paragraph(text).render(buf.area(), buf);
    EXPECT_EQ(buf.rows(), (Rows{"left      ", "     right", "  centre  ", "abcdefghi…", " wide 中中"}));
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
              (Rows{"┌t─────┐", "│hello…│", "└──────┘"}));
}

// The one cutting rule of everything drawn: text that does not fit ends in "…"; a number keeps
// its digits and its unit or is left out; blanks beyond the edge are no cut at all.
TEST(Line, FittedCutsWithAnEllipsisAndNeverSplitsANumber) {
    struct Case {
        const char* text;
        std::size_t width;
        const char* shown;
    };
    const Case cases[] = {
        {"abcdef", 6, "abcdef"},
        {"abcdef", 4, "abc…"},
        {"abc      ", 4, "abc      "},  // only blanks beyond the edge: whole
        {"abc   de", 6, "abc  …"},
        {"avg 417 KB/s", 10, "avg …"},  // the unit is part of the number
        {"avg 417 KB/s", 7, "avg …"},
        {"avg 417 KB/s", 12, "avg 417 KB/s"},
        {"rx 2.4 MB  tx 1.1 MB", 12, "rx 2.4 MB  …"},
        {"20 KB/s", 3, "…"},
        {"12.4ms late", 4, "…"},
        {"loss 100% now", 8, "loss …"},
        {"Packets (40) ", 10, "Packets …"},
        {"10.99.0.1:443", 8, "10.99.0…"},  // an address is cut like a word
        {"12:00:00.000", 9, "12:00:00…"},
        {"3 sockets open", 6, "3 soc…"},  // a number before a word that is no unit stays
        {"中中中", 4, "中…"},  // a wide character is never half drawn
        {"x", 0, ""},
    };
    for (const auto& c : cases) {
        const Line fitted = Line(c.text).fitted(c.width);
        std::string shown;
        for (const auto& span : fitted.spans) shown += span.content;
        EXPECT_EQ(shown, c.shown) << c.text << " in " << c.width;
    }
    // The ellipsis takes the colour of the text it stands for.
    const Line styled({Span("RX ", fg(colors::Gray)), Span("200 KB/s", fg(colors::Green))});
    const Line cut = styled.fitted(6);
    ASSERT_EQ(cut.spans.size(), 2u);
    EXPECT_EQ(cut.spans[0].content, "RX ");
    EXPECT_EQ(cut.spans[1], Span("…", fg(colors::Green)));
}
