/*
 * Splits rectangles into bands and compares the results cell by cell, then checks the Rect
 * arithmetic at its limits. The layout table fixes who gets spare space, who loses it when there
 * is too little, and how margins and spacing are taken off first. Coordinates are 16 bits wide, so
 * both tests include values near 65535, where a plain sum would wrap round.
 */
#include "tui/layout.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace lumacord::tui {
// GoogleTest finds PrintTo through the namespace of its argument, so it has to sit beside Rect;
// failures then show the four numbers.
void PrintTo(const Rect& r, std::ostream* os) { *os << "{" << r.x << "," << r.y << "," << r.width << "," << r.height << "}"; }
}  // namespace lumacord::tui

using namespace lumacord::tui;
using C = Constraint;
using Rects = std::vector<Rect>;

// Spare space goes to the Fill bands by weight, else to the Min bands evenly, else to the last
// band that is not a Max. For Min(2), Length(4), Min(0) in 11 columns, 5 are spare: the first Min
// gets 3 and becomes 5, the other gets 2.
TEST(Layout, SplitsByTheDocumentedRule) {
    struct Case {
        const char* name;
        Layout layout;
        Rect area;
        // One rectangle for each constraint, in order. A band with no room left is still listed,
        // with size zero, so callers can index the result by constraint.
        Rects expected;
    };
    // In the first case the sizes add up to 31 of 40 rows and the other 9 go to Min(8), giving 17.
    // With 22 rows the first three bands use 20, Min gets 2 and the last gets none.
    const std::vector<Case> cases = {
        {"fixed bands and one Min(0) taking the rest",
         Layout::vertical({C::Length(3), C::Length(5), C::Length(12), C::Min(8), C::Length(3)}),
         Rect{0, 0, 120, 40},
         {{0, 0, 120, 3}, {0, 3, 120, 5}, {0, 8, 120, 12}, {0, 20, 120, 17}, {0, 37, 120, 3}}},
        {"too little space: earlier bands first, later ones cut",
         Layout::vertical({C::Length(3), C::Length(5), C::Length(12), C::Min(8), C::Length(3)}),
         Rect{0, 0, 80, 22},
         {{0, 0, 80, 3}, {0, 3, 80, 5}, {0, 8, 80, 12}, {0, 20, 80, 2}, {0, 22, 80, 0}}},
        {"four equal ratios, remainder to the last band",
         Layout::horizontal({C::Ratio(1, 4), C::Ratio(1, 4), C::Ratio(1, 4), C::Ratio(1, 4)}),
         Rect{0, 3, 121, 5},
         {{0, 3, 30, 5}, {30, 3, 30, 5}, {60, 3, 30, 5}, {90, 3, 31, 5}}},
        {"percentages round down, the last band takes what is left",
         Layout::horizontal({C::Percentage(33), C::Percentage(33), C::Percentage(34)}), Rect{0, 0, 10, 1},
         {{0, 0, 3, 1}, {3, 0, 3, 1}, {6, 0, 4, 1}}},
        {"percentage over 100 counts as 100", Layout::horizontal({C::Percentage(250), C::Length(2)}),
         Rect{0, 0, 10, 1}, {{0, 0, 10, 1}, {10, 0, 0, 1}}},
        {"two Min bands share evenly, the earlier gets the odd cell",
         Layout::horizontal({C::Min(2), C::Length(4), C::Min(0)}), Rect{0, 0, 11, 1},
         {{0, 0, 5, 1}, {5, 0, 4, 1}, {9, 0, 2, 1}}},
        {"Fill bands take the rest by weight, Min stays at its minimum",
         Layout::horizontal({C::Fill(1), C::Min(2), C::Fill(3)}), Rect{0, 0, 10, 1},
         {{0, 0, 2, 1}, {2, 0, 2, 1}, {4, 0, 6, 1}}},
        {"Max bands never grow: the last other band does",
         Layout::vertical({C::Length(2), C::Max(3), C::Max(1)}), Rect{0, 0, 4, 10},
         {{0, 0, 4, 6}, {0, 6, 4, 3}, {0, 9, 4, 1}}},
        {"only Max bands: space left unused at the end", Layout::vertical({C::Max(2), C::Max(3)}),
         Rect{0, 0, 4, 10}, {{0, 0, 4, 2}, {0, 2, 4, 3}}},
        {"margin shrinks every side", Layout::vertical({C::Length(1), C::Min(0)}).margin(1), Rect{2, 2, 10, 6},
         {{3, 3, 8, 1}, {3, 4, 8, 3}}},
        {"horizontal and vertical margins", Layout::horizontal({C::Min(0)}).horizontal_margin(2).vertical_margin(1),
         Rect{0, 0, 10, 5}, {{2, 1, 6, 3}}},
        {"margin larger than the area", Layout::vertical({C::Min(0), C::Length(1)}).margin(5), Rect{0, 0, 6, 6},
         {{5, 5, 0, 0}, {5, 5, 0, 0}}},
        {"spacing between bands", Layout::horizontal({C::Length(2), C::Min(0), C::Length(2)}).spacing(1),
         Rect{0, 0, 10, 1}, {{0, 0, 2, 1}, {3, 0, 4, 1}, {8, 0, 2, 1}}},
        {"spacing wider than the area", Layout::horizontal({C::Length(2), C::Length(2)}).spacing(9),
         Rect{0, 0, 4, 1}, {{0, 0, 0, 1}, {4, 0, 0, 1}}},
        {"zero area", Layout::vertical({C::Length(3), C::Min(0)}), Rect{5, 5, 0, 0}, {{5, 5, 0, 0}, {5, 5, 0, 0}}},
        {"ratio with zero denominator", Layout::horizontal({C::Ratio(1, 0), C::Length(1)}), Rect{0, 0, 3, 1},
         {{0, 0, 0, 1}, {0, 0, 3, 1}}},
        {"no constraints", Layout::vertical({}), Rect{0, 0, 3, 3}, {}},
        {"near the u16 edge: nothing wraps", Layout::horizontal({C::Length(10), C::Min(0)}),
         Rect{65530, 0, 5, 1}, {{65530, 0, 5, 1}, {65535, 0, 0, 1}}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.layout.split(c.area), c.expected) << c.name;
}

TEST(Rect, ArithmeticSaturates) {
    const Rect edge{65530, 65530, 100, 100};
    EXPECT_EQ(edge.right(), 65535);
    EXPECT_EQ(edge.bottom(), 65535);
    // The area comes from the stored width and height, 100 by 100, and not from the saturated
    // edges, which lie only 5 apart.
    EXPECT_EQ(edge.area(), 10000u);
    EXPECT_EQ((Rect{0, 0, 10, 4}.inner(Margin{1, 1})), (Rect{1, 1, 8, 2}));
    EXPECT_EQ((Rect{0, 0, 2, 4}.inner(Margin{1, 1})).width, 0);
    // The corner moves no further than the far edge: a margin of 3 on a single cell stops at (1,
    // 1) with no size.
    EXPECT_EQ((Rect{0, 0, 1, 1}.inner(Margin{3, 3})), (Rect{1, 1, 0, 0}));
    EXPECT_EQ((Rect{0, 0, 10, 10}.intersection(Rect{5, 5, 10, 10})), (Rect{5, 5, 5, 5}));
    // The overlap would run from 7 back to 5, and that negative size must become empty and not
    // wrap.
    EXPECT_TRUE((Rect{0, 0, 5, 5}.intersection(Rect{7, 7, 2, 2})).is_empty());
    // The right edge is exclusive: x = 5 is the first column outside a width of 5, and 4 the last
    // inside.
    EXPECT_FALSE((Rect{0, 0, 5, 5}).contains({5, 0}));
    EXPECT_TRUE((Rect{0, 0, 5, 5}).contains({4, 4}));
}
