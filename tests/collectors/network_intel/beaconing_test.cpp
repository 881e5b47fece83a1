#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clock.hpp"

using namespace lumacord::collectors::network_intel;
using namespace intel_test;

namespace {

const SynEvent flow{"10.0.0.2", "203.0.113.5", 443};
const FlowKey flow_key{"10.0.0.2", "203.0.113.5", 443};

// One SYN at t0, then one after each interval; the alerts raised, in order.
std::vector<AlertDraft> run(BeaconDetector& d, const std::vector<double>& intervals, const SynEvent& e = flow) {
    std::vector<AlertDraft> alerts;
    Instant t = t0;
    if (auto a = d.observe(e, t)) alerts.push_back(*a);
    for (double s : intervals) {
        t += secs(s);
        if (auto a = d.observe(e, t)) alerts.push_back(*a);
    }
    return alerts;
}

}  // namespace

TEST(Beaconing, SixthSynOfATenSecondFlowRaisesOnce) {
    BeaconDetector d;
    EXPECT_TRUE(run(d, {10, 10, 10, 10}).empty());

    BeaconDetector d2;
    auto alerts = run(d2, {10, 10, 10, 10, 10, 10, 10, 10, 10});
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].severity, AlertSeverity::Warning);
    EXPECT_EQ(alerts[0].category, AlertCategory::Beaconing);
    EXPECT_EQ(alerts[0].message, "Beaconing: 10.0.0.2 → 203.0.113.5:443");
    EXPECT_EQ(alerts[0].detail, "Regular interval 10.0s (jitter 0.0%), 5 samples");
    EXPECT_EQ(d2.beacons().at(flow_key).intervals.size(), BeaconDetector::max_intervals);
}

TEST(Beaconing, JitterLimit) {
    // Four intervals of 10 s and one of x: cv 0.1499 for 14.05 s, 0.1516 for 14.1 s.
    const struct {
        double x;
        bool alert;
    } cases[] = {{14.05, true}, {14.1, false}, {10, true}, {30, false}};
    for (const auto& c : cases) {
        BeaconDetector d;
        EXPECT_EQ(run(d, {10, 10, 10, 10, c.x}).size(), c.alert ? 1u : 0u) << c.x;
    }
    BeaconDetector d;
    auto alerts = run(d, {10, 10, 10, 10, 14.05});
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].detail, "Regular interval 10.8s (jitter 15.0%), 5 samples");
}

TEST(Beaconing, KeptIntervalsLieBetweenFiveSecondsAndAnHour) {
    const struct {
        double interval;
        bool kept;
    } cases[] = {{4.9, false}, {5.0, true}, {3600.9, true}, {3601, false}, {0, false}};
    for (const auto& c : cases) {
        BeaconDetector d;
        run(d, {c.interval});
        EXPECT_EQ(d.beacons().at(flow_key).intervals.size(), c.kept ? 1u : 0u) << c.interval;
        // The last sighting moves whether or not the interval counts.
        EXPECT_EQ(d.beacons().at(flow_key).last_seen, t0 + secs(c.interval));
    }
    // A short interval between regular ones is not kept but resets the spacing.
    BeaconDetector d;
    EXPECT_TRUE(run(d, {10, 10, 10, 2, 10}).empty());
    EXPECT_EQ(d.beacons().at(flow_key).intervals.size(), 4u);
}

TEST(Beaconing, AFullTableLetsTheQuietestFlowGoForANewOne) {
    BeaconDetector d;
    for (int i = 0; i < static_cast<int>(BeaconDetector::max_flows) + 100; ++i)
        d.observe(SynEvent{"10.0.0.2", "203.0.113.5", static_cast<std::uint16_t>(1000 + i)}, t0 - 1s);
    EXPECT_EQ(d.beacons().size(), BeaconDetector::max_flows);
    EXPECT_EQ(d.beacons().count(FlowKey{"10.0.0.2", "203.0.113.5", 1000}), 0u);
    // A beacon arriving after the flood is followed and found.
    EXPECT_FALSE(run(d, {10, 10, 10, 10, 10}).empty());
    EXPECT_EQ(d.beacons().size(), BeaconDetector::max_flows);
    EXPECT_EQ(d.beacons().count(flow_key), 1u);
}

TEST(Beaconing, QuietFlowsForgottenAfterFiveMinutes) {
    BeaconDetector d;
    run(d, {10, 10, 10, 10, 10});  // alerted, last SYN at t0 + 50 s
    d.expire(t0 + 50s + 300s - 1ns);
    ASSERT_EQ(d.beacons().size(), 1u);
    d.expire(t0 + 50s + 300s);
    EXPECT_TRUE(d.beacons().empty());
}
