/*
 * Feeds made-up interface rates to the bandwidth detector and checks which samples alert, what the
 * alert says and which threshold applies. The detector keeps state per interface between calls, so
 * the order of samples is the real input. An alert takes two samples over the threshold, with no
 * reset between them, and then stays silent until a reset.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "clock.hpp"

using namespace lumacord::collectors::network_intel;

namespace {

constexpr std::uint64_t threshold = 1'000'000;

// Feeds (rx, tx) samples to one interface; the 1-based positions of the samples that alerted.
std::vector<int> alerts_at(BandwidthDetector& d, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& samples,
                           std::uint64_t t = threshold) {
    // Positions start at 1 to match the way the case tables are read: {2, 6} means the second and
    // the sixth sample alerted.
    std::vector<int> at;
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (d.observe(InterfaceRate{"eth0", samples[i].first, samples[i].second}, t))
            at.push_back(static_cast<int>(i) + 1);
    return at;
}

}  // namespace

// Over means strictly above the threshold on either side. The count resets when both sides are
// below 90 % of it: with 1,000,000, a sample of 900,000 keeps the count and 899,999 clears it. In
// the last case the third over is silent, {0, 0} resets, and two more overs alert at sample 6.
TEST(Bandwidth, SecondOverSampleSinceResetAlerts) {
    const std::uint64_t over = 1'500'000;
    const struct {
        const char* name;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> samples;
        std::vector<int> alerts;
    } cases[] = {
        {"two overs", {{over, 0}, {over, 0}}, {2}},
        {"at the threshold is not over", {{threshold, threshold}, {threshold, threshold}}, {}},
        {"send side counts", {{0, over}, {0, over}}, {2}},
        {"95 % keeps the count", {{over, 0}, {950'000, 0}, {over, 0}}, {3}},
        {"exactly 90 % keeps it", {{over, 0}, {900'000, 0}, {over, 0}}, {3}},
        {"below 90 % resets it", {{over, 0}, {899'999, 0}, {over, 0}, {over, 0}}, {4}},
        {"one side near the line keeps it", {{over, 0}, {0, 950'000}, {over, 0}}, {3}},
        {"once until reset", {{over, 0}, {over, 0}, {over, 0}, {0, 0}, {over, 0}, {over, 0}}, {2, 6}},
    };
    for (const auto& c : cases) {
        BandwidthDetector d;
        EXPECT_EQ(alerts_at(d, c.samples), c.alerts) << c.name;
    }
}

TEST(Bandwidth, AlertTexts) {
    BandwidthDetector d;
    // The first sample over the threshold is counted without an alert; the second one returns it.
    d.observe(InterfaceRate{"eth0", 1'500'000, 0}, threshold);
    auto alert = d.observe(InterfaceRate{"eth0", 1'500'000, 0}, threshold);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->severity, AlertSeverity::Warning);
    EXPECT_EQ(alert->category, AlertCategory::Bandwidth);
    EXPECT_EQ(alert->message, "eth0: bandwidth threshold exceeded");
    EXPECT_EQ(alert->detail, "RX: 1.5 MB/s, TX: 0 B/s (threshold: 1.0 MB/s)");
}

TEST(Bandwidth, InterfaceKeepsTheThresholdItWasFirstSeenWith) {
    BandwidthDetector d;
    d.observe(InterfaceRate{"eth0", 0, 0}, threshold);
    // The rates are below the 5,000,000 passed here, so an alert at the second sample proves that
    // the threshold from the first sighting is still in force.
    EXPECT_EQ(alerts_at(d, {{1'500'000, 0}, {1'500'000, 0}}, 5'000'000), (std::vector<int>{2}));
    EXPECT_EQ(d.bandwidth().at("eth0").rx_threshold, threshold);
}

TEST(Bandwidth, ZeroThresholdTurnsTheDetectorOff) {
    BandwidthDetector d;
    // With a threshold of 0 the interface is not even recorded, which is what lets a later
    // threshold take effect.
    EXPECT_TRUE(alerts_at(d, {{1, 1}, {UINT64_MAX, UINT64_MAX}, {UINT64_MAX, 0}}, 0).empty());
    EXPECT_TRUE(d.bandwidth().empty());
    // Turned on later, the interface is learnt with the new threshold.
    EXPECT_EQ(alerts_at(d, {{1'500'000, 0}, {1'500'000, 0}}), (std::vector<int>{2}));
    EXPECT_EQ(d.bandwidth().at("eth0").tx_threshold, threshold);
}
