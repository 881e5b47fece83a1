// Every widget on areas too small for it, empty, or partly and wholly outside the buffer: nothing
// crashes and nothing outside the area changes.
#include <gtest/gtest.h>

#include <functional>

#include "tui/tui.hpp"

using namespace lumacord::tui;

// Runs each widget over each area on its own 5 x 5 buffer and checks that the cells outside the
// area keep their mark. An area that lies wholly outside, or has no width or height, leaves all 25
// cells to be checked.
TEST(SmallAreas, NoWidgetWritesOutsideItsArea) {
    const Text text(std::vector<Line>{Line("hello \xe4\xb8\xad world").centered(), Line("second", bg(colors::Red))});
    const std::vector<std::pair<const char*, std::function<void(Rect, Buffer&)>>> widgets = {
        {"block", [](Rect a, Buffer& b) { Block::bordered().title("title").title_right("right").render(a, b); }},
        {"top block", [](Rect a, Buffer& b) { Block().borders(Borders::Top).title("t").render(a, b); }},
        {"paragraph", [&](Rect a, Buffer& b) { Paragraph(text).block(Block::bordered()).render(a, b); }},
        {"wrapped paragraph", [&](Rect a, Buffer& b) { Paragraph(text).wrap(Wrap{}).scroll(1).render(a, b); }},
        {"table",
         [](Rect a, Buffer& b) {
             Table({Row({"a", "\xe4\xb8\xad\xe4\xb8\xad", "c"}, bg(colors::Blue))},
                   {Constraint::Length(3), Constraint::Min(2), Constraint::Length(1)})
                 .header(Row({"h1", "h2", "h3"}))
                 .block(Block::bordered())
                 .render(a, b);
         }},
        {"sparkline", [](Rect a, Buffer& b) { Sparkline({1, 5, 9, 3}).render(a, b); }},
        {"clear", [](Rect a, Buffer& b) { Clear{}.render(a, b); }},
    };
    // {3, 3, 10, 10} overlaps the buffer in the 2 x 2 corner at columns and rows 3 and 4, and {9,
    // 9, 4, 4} misses it. In the last one x + width is 131070, more than 16 bits hold, so an edge
    // computed in 16 bits would wrap round.
    const std::vector<Rect> areas = {
        {2, 2, 1, 1}, {2, 2, 0, 3}, {2, 2, 3, 0}, {0, 0, 0, 0}, {3, 3, 10, 10}, {9, 9, 4, 4}, {65535, 65535, 65535, 65535},
    };
    for (const auto& [name, render] : widgets) {
        for (const Rect& area : areas) {
            Buffer buf(Rect{0, 0, 5, 5});
            // The mark is not a blank, because a space written outside the area would look the
            // same as an untouched blank cell.
            for (auto& c : buf.content()) c.set_symbol("#");
            render(area, buf);
            const Rect inside = area.intersection(buf.area());
            for (std::uint16_t y = 0; y < 5; ++y) {
                for (std::uint16_t x = 0; x < 5; ++x) {
                    if (inside.contains({x, y})) continue;
                    EXPECT_EQ(buf.cell(x, y).symbol(), "#")
                        << name << " area {" << area.x << "," << area.y << "," << area.width << "," << area.height
                        << "} wrote (" << x << "," << y << ")";
                }
            }
        }
    }
}
