#include <gtest/gtest.h>

#include <string>

#include "clock.hpp"

using namespace lumacord::collectors::network_intel;
using namespace intel_test;

namespace {

SynEvent syn(std::uint16_t port, std::string src = "10.0.0.9") { return SynEvent{std::move(src), "10.0.0.2", port}; }

// Sends SYNs to ports 1..n at `when`, returning how many alerts they raised.
int sweep(PortScanDetector& d, int first, int last, Instant when, std::string src = "10.0.0.9") {
    int alerts = 0;
    for (int p = first; p <= last; ++p) alerts += d.observe(syn(static_cast<std::uint16_t>(p), src), when) ? 1 : 0;
    return alerts;
}

}  // namespace

TEST(PortScan, TwentiethDistinctPortRaisesOneCriticalAlert) {
    PortScanDetector d;
    EXPECT_EQ(sweep(d, 1, 19, t0), 0);
    // Repeats of known ports are not new ports.
    EXPECT_EQ(sweep(d, 1, 19, t0 + 1s), 0);
    auto alert = d.observe(syn(20), t0 + 2s);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->severity, AlertSeverity::Critical);
    EXPECT_EQ(alert->category, AlertCategory::PortScan);
    EXPECT_EQ(alert->message, "Port scan from 10.0.0.9");
    EXPECT_EQ(alert->detail, "10.0.0.9 → 20 unique ports in 30s targeting 10.0.0.2");
    // Further ports in the same window raise nothing, and the port set stops growing.
    EXPECT_EQ(sweep(d, 21, 1000, t0 + 3s), 0);
    EXPECT_EQ(d.port_scans().at("10.0.0.9").ports.size(), PortScanDetector::port_threshold);
}

TEST(PortScan, WindowOfThirtySeconds) {
    const struct {
        Duration last_port_after;
        bool alert;
    } cases[] = {
        {30s, true},         // 30 s is still inside the window
        {30s + 1ns, false},  // just past it: a new window holding only this port
    };
    for (const auto& c : cases) {
        PortScanDetector d;
        sweep(d, 1, 19, t0);
        EXPECT_EQ(d.observe(syn(20), t0 + c.last_port_after).has_value(), c.alert);
        if (!c.alert) {
            const PortScanState& s = d.port_scans().at("10.0.0.9");
            EXPECT_EQ(s.ports.size(), 1u);
            EXPECT_EQ(s.window_start, t0 + c.last_port_after);
        }
    }
}

TEST(PortScan, NewWindowCanAlertAgain) {
    PortScanDetector d;
    EXPECT_EQ(sweep(d, 1, 20, t0), 1);
    EXPECT_EQ(sweep(d, 1, 20, t0 + 31s), 1);
}

TEST(PortScan, AFullTableLetsTheQuietestSourceGoForANewOne) {
    PortScanDetector d;
    const auto source = [](int i) { return "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256); };
    // 1,200 one-SYN clients, as a public server sees in ordinary minutes; the first is seen again.
    for (int i = 0; i < 1200; ++i) d.observe(syn(80, source(i)), t0 + std::chrono::milliseconds(i));
    d.observe(syn(80, source(0)), t0 + 2s);
    EXPECT_EQ(d.port_scans().size(), PortScanDetector::max_sources);
    EXPECT_EQ(d.port_scans().count(source(0)), 1u);     // active again: kept
    EXPECT_EQ(d.port_scans().count(source(1)), 0u);     // among the stalest: gone
    EXPECT_EQ(d.port_scans().count(source(1199)), 1u);
    // A scanner after them is followed and alerted.
    EXPECT_EQ(sweep(d, 1, 40, t0 + 3s, "192.0.2.1"), 1);
    EXPECT_EQ(d.port_scans().size(), PortScanDetector::max_sources);
    EXPECT_EQ(d.port_scans().count(source(0)), 1u);
}

TEST(PortScan, QuietSourcesForgottenAfterFiveMinutes) {
    PortScanDetector d;
    d.observe(syn(1, "10.0.0.8"), t0);
    d.observe(syn(1, "10.0.0.9"), t0 + 1s);
    d.expire(t0 + 300s);
    EXPECT_EQ(d.port_scans().count("10.0.0.8"), 0u);
    EXPECT_EQ(d.port_scans().count("10.0.0.9"), 1u);
}
