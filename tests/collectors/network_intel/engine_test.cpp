/*
 * Runs the whole engine on a fake clock: SYNs, DNS events and interface rates go in, and alerts,
 * tables and summaries are read back. The clock moves when a test advances it, and age-based
 * expiry waits for cleanup(), while the table caps hold between cleanups too. The last test floods
 * the engine with random input and watches the size of each table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include <fmt/format.h>

#include "clock.hpp"

using namespace lumacord::collectors::network_intel;
using namespace intel_test;

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang announces the sanitizer through __has_feature, GCC through the macro tested further down.
// The checks are nested because a preprocessor without __has_feature could not parse its use in
// the same condition.
#define INTEL_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define INTEL_UNDER_ASAN 1
#endif

#ifdef INTEL_UNDER_ASAN
// Instrumented builds run much slower, so they get a tenth of the events. Both figures are
// multiples of 1000, so the flood loop ends with a cleanup and a sample.
constexpr int flood_events = 100'000;
#else
constexpr int flood_events = 1'000'000;
#endif

// The destination is fixed, so tests vary the source and the port, which together tell both
// scanners and flows apart.
SynEvent syn(std::string src, std::uint16_t port) { return SynEvent{std::move(src), "10.0.0.2", port}; }

}  // namespace

TEST(NetworkIntel, StartsEmptyWithTheDefaultThreshold) {
    FakeClock clock;
    NetworkIntel intel(clock.fn());
    EXPECT_EQ(intel.bandwidth_threshold, 100'000'000u);
    EXPECT_TRUE(intel.recent_alerts().empty());
    EXPECT_EQ(intel.alerts_raised(), 0u);
    const DnsStats s = intel.dns_stats();
    EXPECT_TRUE(s.top_domains.empty());
    EXPECT_EQ(s.total_queries + s.total_responses + s.nxdomain_count, 0u);
}

TEST(NetworkIntel, AlertsCarryTheEngineClockAndExpireOnCleanup) {
    FakeClock clock;
    NetworkIntel intel(clock.fn());
    intel.push_alert(AlertSeverity::Critical, AlertCategory::PortScan, "m", "d");
    clock.advance(59s);
    // Twenty distinct ports from one source raise a single port scan alert, which makes two with
    // the one pushed by hand.
    for (int p = 1; p <= 20; ++p) intel.observe_syn(syn("10.0.0.9", static_cast<std::uint16_t>(p)));
    ASSERT_EQ(intel.recent_alerts().size(), 2u);
    EXPECT_EQ(intel.recent_alerts()[0].raised_at, t0);
    EXPECT_EQ(intel.recent_alerts()[1].raised_at, t0 + 59s);
    EXPECT_EQ(intel.recent_alerts()[1].message, "Port scan from 10.0.0.9");

    // The first alert is now exactly 60 s old and expires, while the scan alert is 1 s old. The
    // history and the total keep both.
    clock.advance(1s);
    intel.cleanup();
    ASSERT_EQ(intel.recent_alerts().size(), 1u);
    EXPECT_EQ(intel.recent_alerts()[0].category, AlertCategory::PortScan);
    EXPECT_EQ(intel.alert_history().size(), 2u);
    EXPECT_EQ(intel.alerts_raised(), 2u);
}

TEST(NetworkIntel, SlowCleanupRunsAtMostEveryThirtySeconds) {
    FakeClock clock;
    NetworkIntel intel(clock.fn());
    intel.observe_syn(syn("10.0.0.9", 80));
    intel.observe_dns_query(DnsQueryEvent{"10.0.0.2", "10.0.0.1", "example.com", 1, 1});

    // This cleanup does the slow work at 290 s and so starts the 30-second wait. The next slow run
    // is possible after 320 s, although the entries reach their five-minute limit at 300 s.
    clock.advance(290s);
    intel.cleanup();  // slow half runs: the entries are not old enough yet
    clock.advance(10s);
    intel.cleanup();  // 300 s old now, but the slow half ran only 10 s ago
    EXPECT_EQ(intel.port_scans().size(), 1u);
    EXPECT_EQ(intel.beacons().size(), 1u);
    EXPECT_EQ(intel.domain_stats().size(), 1u);
    // The cheap expiries run on every call.
    EXPECT_TRUE(intel.pending_queries().empty());

    clock.advance(20s);
    intel.cleanup();  // exactly 30 s: not more than 30
    EXPECT_EQ(intel.port_scans().size(), 1u);
    clock.advance(1ns);
    // At 320 s and 1 ns the wait is over and the old entries go. The per-domain query counter is
    // not aged and still holds its 1.
    intel.cleanup();
    EXPECT_TRUE(intel.port_scans().empty());
    EXPECT_TRUE(intel.beacons().empty());
    EXPECT_TRUE(intel.domain_stats().empty());
    EXPECT_EQ(intel.domain_counts().at("example.com"), 1u);
}

TEST(NetworkIntel, AScannerAfterAFullSourceTableIsAlertedAndItsFlowsTracked) {
    FakeClock clock;
    NetworkIntel intel(clock.fn());
    // 1,200 clients that each open one connection: more sources and flows than the tables hold.
    for (int i = 0; i < 1200; ++i) {
        // The two last address bytes run from 0.0 to 4.175, which gives 1,200 different sources.
        intel.observe_syn(syn(fmt::format("10.1.{}.{}", i / 256, i % 256), 443));
        // The steps add up to 60 s, well inside the five-minute limit, and cleanup() is not
        // called, so the sizes checked below come from the caps alone.
        clock.advance(50ms);
    }
    EXPECT_EQ(intel.alerts_raised(), 0u);
    ASSERT_EQ(intel.port_scans().size(), 1000u);
    ASSERT_EQ(intel.beacons().size(), 500u);

    // The source must get a place in a full table and keep it while its ports are counted. Its 25
    // ports are also 25 new flows, each needing room in the full flow table, and they raise one
    // alert in all.
    for (int p = 1; p <= 25; ++p) intel.observe_syn(syn("192.0.2.1", static_cast<std::uint16_t>(p)));
    EXPECT_EQ(intel.alerts_raised(), 1u);
    EXPECT_EQ(intel.port_scans().count("192.0.2.1"), 1u);
    EXPECT_EQ(intel.port_scans().size(), 1000u);
    EXPECT_EQ(intel.beacons().size(), 500u);
    EXPECT_EQ(intel.beacons().count(FlowKey{"192.0.2.1", "10.0.0.2", 25}), 1u);
}

TEST(NetworkIntel, BandwidthThresholdFieldDrivesTheDetector) {
    FakeClock clock;
    NetworkIntel intel(clock.fn());
    // The field is read at each check, so changing it takes effect at once. With 0 the detector
    // learns nothing about eth0, and the interface later starts with 1,000,000; under the default
    // of 100,000,000 these rates would not alert.
    intel.bandwidth_threshold = 0;
    for (int i = 0; i < 3; ++i) intel.check_bandwidth(InterfaceRate{"eth0", UINT64_MAX, UINT64_MAX});
    EXPECT_EQ(intel.alerts_raised(), 0u);
    intel.bandwidth_threshold = 1'000'000;
    for (int i = 0; i < 2; ++i) intel.check_bandwidth(InterfaceRate{"eth0", 1'500'000, 0});
    ASSERT_EQ(intel.recent_alerts().size(), 1u);
    EXPECT_EQ(intel.recent_alerts()[0].message, "eth0: bandwidth threshold exceeded");
}

TEST(NetworkIntel, DnsStatsSummary) {
    FakeClock clock;
    NetworkIntel intel(clock.fn());
    // Domain i is queried i + 1 times, so the total is 25 * 26 / 2 = 325. The top 20 run from d24
    // with 25 queries down to d5 with 6.
    for (int i = 0; i < 25; ++i)
        for (int n = 0; n <= i; ++n)
            intel.observe_dns_query(DnsQueryEvent{"c", "s", fmt::format("www.d{}.example", i), 1, 1});
    // The queries share one client, server and id and so one pending entry, captured at 1 ns. This
    // response is 2,000,000 ns later, or 2 ms, which is bucket 0. The next one has an unknown id
    // and adds to the response count alone.
    intel.observe_dns_response(DnsResponseEvent{"c", "s", 1, 3, 2'000'001});
    intel.observe_dns_response(DnsResponseEvent{"c", "s", 2, 0, 1});
    const DnsStats s = intel.dns_stats();
    ASSERT_EQ(s.top_domains.size(), 20u);
    EXPECT_EQ(s.top_domains.front(), (DomainCount{"d24.example", 25}));
    EXPECT_EQ(s.top_domains.back(), (DomainCount{"d5.example", 6}));
    EXPECT_EQ(s.total_queries, 325u);
    EXPECT_EQ(s.total_responses, 2u);
    EXPECT_EQ(s.nxdomain_count, 1u);
    EXPECT_EQ(s.latency_buckets, (LatencyBuckets{1, 0, 0, 0, 0, 0, 0, 0}));
}

// Spoofed sources and random names at line rate: every table stays within its cap.
TEST(NetworkIntel, FloodLeavesTablesWithinTheirCaps) {
    FakeClock clock;
    NetworkIntel intel(clock.fn());
    // The fixed seed makes each run produce the same flood, so a failure can be repeated.
    std::mt19937_64 rng(7);
    std::size_t max_sources = 0, max_flows = 0, max_counts = 0, max_stats = 0, max_pending = 0, max_recent = 0,
                max_subdomains = 0;
    // Keeps the highest size seen at the sampling points, so a table that outgrew its cap at one
    // of them and shrank later is still caught. The ports held per source are checked on the spot.
    const auto sample = [&] {
        max_sources = std::max(max_sources, intel.port_scans().size());
        max_flows = std::max(max_flows, intel.beacons().size());
        max_counts = std::max(max_counts, intel.domain_counts().size());
        max_stats = std::max(max_stats, intel.domain_stats().size());
        max_pending = std::max(max_pending, intel.pending_queries().size());
        max_recent = std::max(max_recent, intel.recent_alerts().size());
        for (const auto& [name, s] : intel.port_scans())
            EXPECT_LE(s.ports.size(), PortScanDetector::port_threshold);
    };
    // Labels are cut from a pool of random letters: cheaper than a draw per letter.
    std::string pool(8192, 'a');
    // A label starts at 7999 at the latest and has up to 100 letters, so it ends by 8099, inside
    // the 8192 letters, and is not cut short.
    for (char& c : pool) c = static_cast<char>('a' + rng() % 26);
    for (int i = 0; i < flood_events; ++i) {
        const std::uint64_t r = rng();
        intel.observe_syn(SynEvent{fmt::format("{}.{}.{}.{}", r & 255, (r >> 8) & 255, (r >> 16) & 255,
                                               (r >> 24) & 255),
                                   "10.0.0.2", static_cast<std::uint16_t>(r >> 32)});
        // Random labels up to 100 bytes, so some names are long enough to alert on every query.
        const std::string_view label = std::string_view(pool).substr((r >> 13) % 8000, 1 + (r >> 48) % 100);
        // The middle piece has 2^20 possible values, so most queries bring a new base domain and
        // press on the domain tables, while the changing id fills the pending table.
        intel.observe_dns_query(DnsQueryEvent{"10.0.0.2", "10.0.0.1",
                                              fmt::format("{}.x{}.example", label, (r >> 20) & 0xFFFFF),
                                              static_cast<std::uint16_t>(r >> 40), 1});
        // A million events span 10 s of engine time and 100,000 span 1 s, so the five-minute
        // expiry cannot be what keeps the tables small.
        clock.advance(10us);
        if (i % 1000 == 999) {
            intel.cleanup();
            sample();
        }
    }
    sample();
    EXPECT_LE(max_sources, PortScanDetector::max_sources);
    EXPECT_LE(max_flows, BeaconDetector::max_flows);
    EXPECT_LE(max_counts, DnsTunnelDetector::max_domain_counts);
    EXPECT_LE(max_stats, DnsTunnelDetector::max_domain_stats);
    EXPECT_LE(max_pending, DnsCounters::max_pending);
    EXPECT_LE(max_recent, AlertLog::max_recent);
    EXPECT_LE(intel.alert_history().size(), AlertLog::history_size);
    // The label sets are measured once, at the end, over the domains still in the rate table.
    for (const auto& [name, s] : intel.domain_stats()) max_subdomains = std::max(max_subdomains, s.subdomains.size());
    EXPECT_LE(max_subdomains, DnsTunnelDetector::max_subdomains);
    // The flood was seen: long names alerted, and every query was counted.
    EXPECT_GT(intel.alerts_raised(), 1000u);
    // Caps drop table entries but not counts, so the total must equal the number of events sent.
    EXPECT_EQ(intel.dns_stats().total_queries, static_cast<std::uint64_t>(flood_events));
}
