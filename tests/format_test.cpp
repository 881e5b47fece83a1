/*
 * Feeds fixed inputs to the text helpers for rates, sizes, bytes, padding, series, state names,
 * local time and hosts, and compares the exact results, mostly edge values where rounding, cutting
 * or splitting could go either way. The tests share no data. Only the local time test touches
 * process-wide state, the time zone, so it has to put that back before it ends.
 */
#include "format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <limits>

#include "scoped_env.hpp"

using namespace lumacord;

TEST(FormatRate, UnitPickedOnUnroundedValueAndHalvesRoundAway) {
    // 999.5 is still below 1000, so it stays in B/s and then rounds to 1000. 2'500'000 is 2.5 MB/s
    // and gives 3, where rounding halves to even would give 2. Values too large for 64 bits stop
    // at the largest unsigned number.
    struct Case { double v; const char* want; } cases[] = {
        {0.0, "-"}, {0.99, "-"}, {-5.0, "-"}, {std::numeric_limits<double>::quiet_NaN(), "-"},
        {1.0, "1 B/s"}, {999.4, "999 B/s"}, {999.5, "1000 B/s"}, {1000, "1 KB/s"}, {1499, "1 KB/s"},
        {1500, "2 KB/s"}, {2'500'000, "3 MB/s"}, {1e9, "1 GB/s"}, {1.2e12, "1200 GB/s"},
        {1e30, "18446744073709551615 GB/s"}, {std::numeric_limits<double>::infinity(), "18446744073709551615 GB/s"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_rate(c.v), c.want) << c.v;
}

TEST(FormatBytes, Steps) {
    // The largest input is 18446744073.7 GB, so adding half a unit to the byte count before
    // dividing would wrap around.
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
    // Two characters get two spaces, although they take six bytes in UTF-8 and usually four
    // terminal columns.
    EXPECT_EQ(pad_left("日本", 4), "  日本");
    EXPECT_EQ(pad_right("abcdef", 3), "abcdef");  // never cut
    // The ellipsis counts towards the limit: three letters plus the mark make four.
    EXPECT_EQ(truncate_with_ellipsis("abcdef", 4), "abc…");
    EXPECT_EQ(truncate_with_ellipsis("abcd", 4), "abcd");
    EXPECT_EQ(truncate_with_ellipsis("ééééé", 3), "éé…");
    EXPECT_EQ(truncate_with_ellipsis("日本語テキスト", 4), "日本語…");
    // The literal is split because a hex escape would otherwise take the b as another digit.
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

// Both read the local time, not UTC: under a zone 5:30 east of UTC they show UTC plus 5:30.
TEST(LocalTime, FileTimestampAndClockAreLocal) {
    const auto epoch_seconds = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
    {
        // The inner block ends this object's life before the last tzset, which must read the
        // environment afterwards.
        lumacord::testing::ScopedEnv env;
        // POSIX zone offsets are what is added to local time to reach UTC, so east is negative.
        env.set("TZ", "IST-5:30");
        ::tzset();
        for (int attempt = 0; attempt < 5; ++attempt) {
            const std::time_t before = epoch_seconds();
            const std::string stamp = file_timestamp();
            const std::string clock = local_clock();
            if (epoch_seconds() != before) continue;  // a second boundary fell in between
            // Shifting by 19800 seconds and formatting as UTC gives the expected local time
            // without using the zone setting under test.
            const std::time_t shifted = before + 5 * 3600 + 30 * 60;
            std::tm utc{};
            ASSERT_NE(::gmtime_r(&shifted, &utc), nullptr);
            char want_stamp[32], want_clock[16];
            std::strftime(want_stamp, sizeof want_stamp, "%Y%m%d_%H%M%S", &utc);
            std::strftime(want_clock, sizeof want_clock, "%H:%M:%S", &utc);
            EXPECT_EQ(stamp, want_stamp);
            EXPECT_EQ(clock, want_clock);
            break;
        }
    }
    ::tzset();  // the zone of the other tests again
}

TEST(HostPart, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"[::1]:631", "[::1]"},
        {"[fe80::1]:443", "[fe80::1]"},
        {"10.0.0.5:22", "10.0.0.5"},
        {"192.168.1.20:5353", "192.168.1.20"},
        {"*:*", "*"},
        {"localhost", "localhost"},
        {"", ""},
        {"[::1]", "[:"},  // no "]:": split at the last colon
        {"[fe80::1%lab0]:22", "[fe80::1%lab0]"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(host_part(text), want) << text;
}
