#include "tui/sparkline.hpp"

#include <gtest/gtest.h>

#include "tui/buffer.hpp"

using namespace lumacord::tui;
using Rows = std::vector<std::string>;

namespace {
Rows draw(const Sparkline& s, std::uint16_t w, std::uint16_t h) {
    Buffer buf(Rect{0, 0, w, h});
    s.render(buf.area(), buf);
    return buf.rows();
}
}  // namespace

TEST(Sparkline, NineLevelsScaledToTheLargestValueShown) {
    EXPECT_EQ(draw(Sparkline({0, 1, 2, 3, 4, 5, 6, 7, 8}), 9, 1), (Rows{" ▁▂▃▄▅▆▇█"}));
    // Two rows: 16 eighths for the largest value.
    EXPECT_EQ(draw(Sparkline({0, 4, 8, 12, 16}), 5, 2), (Rows{"   ▄█", " ▄███"}));
    // Only the first `width` samples are shown, and only they set the scale.
    EXPECT_EQ(draw(Sparkline({4, 8, 1000}), 2, 1), (Rows{"▄█"}));
    // Extra width stays blank.
    EXPECT_EQ(draw(Sparkline({8}), 3, 1), (Rows{"█  "}));
}

TEST(Sparkline, GivenMaximumAllZeroAndHugeValues) {
    EXPECT_EQ(draw(Sparkline({4, 16}).max(8), 2, 1), (Rows{"▄█"}));
    EXPECT_EQ(draw(Sparkline({0, 0}), 2, 2), (Rows{"  ", "  "}));
    EXPECT_EQ(draw(Sparkline({3}).max(0), 1, 1), (Rows{" "}));
    const std::uint64_t big = ~std::uint64_t{0};
    // Heights round down: just under half of the maximum is three eighths.
    EXPECT_EQ(draw(Sparkline({big, big / 2, 0}), 3, 1), (Rows{"█▃ "}));
}

TEST(Sparkline, OneColourOrAColourPerBar) {
    Buffer buf(Rect{0, 0, 3, 2});
    Sparkline({1, 2, 2}).style(fg(colors::Green)).bar_colors({colors::Red, colors::Blue}).render(buf.area(), buf);
    EXPECT_EQ(buf.cell(0, 1).fg, colors::Red);
    EXPECT_EQ(buf.cell(1, 0).fg, colors::Blue);
    EXPECT_EQ(buf.cell(2, 0).fg, colors::Green);
}
