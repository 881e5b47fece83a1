#include "format.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace lumacord;

TEST(FormatRate, UnitPickedOnUnroundedValueAndHalvesRoundAway) {
    struct Case { double v; const char* want; } cases[] = {
        {0.0, "-"}, {0.99, "-"}, {-5.0, "-"}, {std::numeric_limits<double>::quiet_NaN(), "-"},
        {1.0, "1 B/s"}, {999.4, "999 B/s"}, {999.5, "1000 B/s"}, {1000, "1 KB/s"}, {1499, "1 KB/s"},
        {1500, "2 KB/s"}, {2'500'000, "3 MB/s"}, {1e9, "1 GB/s"}, {1.2e12, "1200 GB/s"},
        {1e30, "18446744073709551615 GB/s"}, {std::numeric_limits<double>::infinity(), "18446744073709551615 GB/s"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_rate(c.v), c.want) << c.v;
}

TEST(FormatBytes, Steps) {
    struct Case { std::uint64_t v; const char* want; } cases[] = {
        {0, "-"}, {1, "1 B"}, {999, "999 B"}, {1000, "1 KB"}, {1500, "2 KB"}, {999'999, "1000 KB"},
        {1'000'000, "1 MB"}, {1'000'000'000, "1 GB"}, {std::numeric_limits<std::uint64_t>::max(), "18446744074 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_bytes(c.v), c.want) << c.v;
}

TEST(PrintableAscii, OneCharacterPerByte) {
    const std::uint8_t bytes[] = {0x41, 0x00, 0x7E, 0x7F, 0xFF};
    EXPECT_EQ(printable_ascii(bytes), "A.~..");
    EXPECT_EQ(printable_ascii({}), "");
}

TEST(Characters, PaddingAndCuttingCountCharactersNotBytes) {
    EXPECT_EQ(pad_right("é", 3), "é  ");
    EXPECT_EQ(pad_left("日本", 4), "  日本");
    EXPECT_EQ(pad_right("abcdef", 3), "abcdef");  // never cut
    EXPECT_EQ(truncate_with_ellipsis("abcdef", 4), "abc…");
    EXPECT_EQ(truncate_with_ellipsis("abcd", 4), "abcd");
    EXPECT_EQ(truncate_with_ellipsis("ééééé", 3), "éé…");
    EXPECT_EQ(truncate_with_ellipsis("日本語テキスト", 4), "日本語…");
    EXPECT_EQ(char_count("a\xff" "b"), 3u);  // a stray byte counts as one
}

TEST(FixedWidthSeries, NewestSamplesAtTheRightEdge) {
    EXPECT_EQ(fixed_width_series({1, 2, 3}, 5), (std::vector<std::uint64_t>{0, 0, 1, 2, 3}));
    EXPECT_EQ(fixed_width_series({1, 2, 3}, 2), (std::vector<std::uint64_t>{2, 3}));
    EXPECT_TRUE(fixed_width_series({1, 2, 3}, 0).empty());
}

TEST(StateNames, DashAndUnderscoreAreEqual) {
    EXPECT_TRUE(state_name_equal("TIME-WAIT", "TIME_WAIT"));
    EXPECT_TRUE(state_name_equal("ESTABLISHED", "ESTABLISHED"));
    EXPECT_FALSE(state_name_equal("TIME-WAIT", "CLOSE_WAIT"));
    EXPECT_FALSE(state_name_equal("LISTEN", "LISTENING"));
}
