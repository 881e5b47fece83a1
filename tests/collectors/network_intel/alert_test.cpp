/*
 * Exercises the alert log and the text helpers that alerts use. The log tests push numbered drafts
 * at instants built from t0 and compare two views of the same pushes: a history bounded by count
 * and a recent list bounded by age and by a cap of its own. Time moves through the instants handed
 * to push and expire, so nothing sleeps. The text tests run tables of inputs through the naming,
 * byte-formatting and cutting functions.
 */
#include <gtest/gtest.h>

#include <string>

#include "clock.hpp"

using namespace lumacord::collectors::network_intel;
using namespace intel_test;

namespace {

// The number goes into the message so that a test can tell which pushes survived. The severity
// matters too: the full-list test needs these to be the entries that yield to criticals.
AlertDraft draft(int n) {
    return AlertDraft{AlertSeverity::Warning, AlertCategory::Bandwidth, "alert " + std::to_string(n), ""};
}

}  // namespace

TEST(AlertLog, HistoryKeepsNewestHundredAndCountsEveryAlert) {
    AlertLog log;
    for (int i = 1; i <= 101; ++i) log.push(draft(i), t0);
    // A wrong size ends the test here, before front() and back() could run on an empty container.
    ASSERT_EQ(log.alert_history().size(), 100u);
    EXPECT_EQ(log.alert_history().front().message, "alert 2");
    EXPECT_EQ(log.alert_history().back().message, "alert 101");
    EXPECT_EQ(log.alerts_raised(), 101u);
    // Recent alerts are bounded by age, not by the history's size.
    EXPECT_EQ(log.recent_alerts().size(), 101u);
}

TEST(AlertLog, RecentAlertsLastOneMinute) {
    AlertLog log;
    log.push(draft(1), t0);
    log.push(draft(2), t0 + 30s);
    EXPECT_EQ(log.recent_alerts().front().raised_at, t0);

    // The age limit is inclusive: alert 1 stays at 60 s less 1 ns and goes at exactly 60 s, when
    // alert 2, raised at 30 s, is half way through its minute.
    log.expire(t0 + 60s - 1ns);
    EXPECT_EQ(log.recent_alerts().size(), 2u);
    log.expire(t0 + 60s);
    ASSERT_EQ(log.recent_alerts().size(), 1u);
    EXPECT_EQ(log.recent_alerts().front().message, "alert 2");
    log.expire(t0 + 90s);
    EXPECT_TRUE(log.recent_alerts().empty());
    // Expiry never touches the history or the count.
    EXPECT_EQ(log.alert_history().size(), 2u);
    EXPECT_EQ(log.alerts_raised(), 2u);
}

TEST(AlertLog, RecentAlertsCappedOldestFirst) {
    AlertLog log;
    // One push more than the cap, all at the same instant and severity, so arrival order decides
    // that alert 1 goes.
    for (int i = 1; i <= static_cast<int>(AlertLog::max_recent) + 1; ++i) log.push(draft(i), t0);
    EXPECT_EQ(log.recent_alerts().size(), AlertLog::max_recent);
    EXPECT_EQ(log.recent_alerts().front().message, "alert 2");
}

// A critical alert outlives a flood of warnings in the capped list; only criticals push criticals out.
TEST(AlertLog, FullRecentListDropsWarningsBeforeCriticals) {
    AlertLog log;
    const auto critical = [](int n) {
        return AlertDraft{AlertSeverity::Critical, AlertCategory::PortScan, "critical " + std::to_string(n), ""};
    };
    log.push(critical(1), t0);
    // The critical holds one slot, which leaves max_recent - 1 for warnings. Of 3 * max_recent
    // warnings the oldest one left is therefore number 2 * max_recent + 2, right behind the
    // critical.
    for (int i = 1; i <= 3 * static_cast<int>(AlertLog::max_recent); ++i) log.push(draft(i), t0);
    ASSERT_EQ(log.recent_alerts().size(), AlertLog::max_recent);
    EXPECT_EQ(log.recent_alerts().front().message, "critical 1");
    EXPECT_EQ(log.recent_alerts()[1].message, "alert " + std::to_string(2 * AlertLog::max_recent + 2));
    EXPECT_EQ(log.recent_alerts().back().message, "alert " + std::to_string(3 * AlertLog::max_recent));

    // These are max_recent criticals. The first max_recent - 1 replace the remaining warnings; the
    // last one finds a list of criticals and pushes out the oldest, critical 1.
    for (int i = 2; i <= static_cast<int>(AlertLog::max_recent) + 1; ++i) log.push(critical(i), t0);
    EXPECT_EQ(log.recent_alerts().front().message, "critical 2");
    EXPECT_EQ(log.recent_alerts().back().message, "critical " + std::to_string(AlertLog::max_recent + 1));
}

TEST(AlertTexts, Names) {
    EXPECT_EQ(severity_name(AlertSeverity::Warning), "Warning");
    EXPECT_EQ(severity_name(AlertSeverity::Critical), "Critical");
    EXPECT_EQ(category_name(AlertCategory::PortScan), "Port Scan");
    EXPECT_EQ(category_name(AlertCategory::Beaconing), "Beaconing");
    EXPECT_EQ(category_name(AlertCategory::DnsTunnel), "DNS Tunnel");
    EXPECT_EQ(category_name(AlertCategory::Bandwidth), "Bandwidth");
}

// Units step by 1000, not 1024, and bytes are shown without a decimal. GB is the largest unit, so
// the biggest value keeps a long number in front of it.
TEST(AlertTexts, FormatAlertBytes) {
    const struct {
        std::uint64_t n;
        const char* text;
    } cases[] = {
        {0, "0 B"},          {999, "999 B"},          {1000, "1.0 KB"},           {1500, "1.5 KB"},
        {1000000, "1.0 MB"}, {1500000, "1.5 MB"},     {1000000000, "1.0 GB"}, {UINT64_MAX, "18446744073.7 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_alert_bytes(c.n), c.text) << c.n;
}

// The limit counts bytes. A cut inside a UTF-8 character moves back to that character's first
// byte, so the result can be shorter than max: three bytes of "abé" leave "ab".
TEST(AlertTexts, CutAtCharBoundary) {
    const struct {
        std::string text;
        std::size_t max;
        std::string cut;
    } cases[] = {
        {"abc", 3, "abc"},
        {"abcd", 3, "abc"},
        {"ab\xC3\xA9", 3, "ab"},                // é would be split
        {"ab\xC3\xA9", 4, "ab\xC3\xA9"},
        {"a\xE2\x82\xAC" "b", 3, "a"},           // € split after its second byte
        {"a\xF0\x9F\x98\x80", 4, "a"},           // a four-byte emoji
        {"\x80\x80\x80\x80\x80\x80", 5, "\x80\x80\x80\x80\x80"},  // no character to keep whole
        {"", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cut_at_char_boundary(c.text, c.max), c.cut) << c.text;
}
