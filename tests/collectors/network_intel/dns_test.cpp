/*
 * Covers the three DNS parts: reducing a name to its base domain, spotting tunnels from long names
 * or from many labels queried fast, and timing responses against their queries. The tunnel
 * detector is driven by the instants passed to it. Latency instead comes from the capture times
 * inside the events, while the passed instant decides how long an unanswered query is kept. Most
 * tests start from a fresh detector or counter, because state builds up with each call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clock.hpp"

using namespace lumacord::collectors::network_intel;
using namespace intel_test;

namespace {

// The defaults suit tests that look at the name alone. Latency tests set the id and the capture
// time, since the id is part of the pairing key.
DnsQueryEvent query(std::string name, std::uint16_t id = 1, std::int64_t captured_ns = 1'000'000'000) {
    return DnsQueryEvent{"10.0.0.2", "10.0.0.1", std::move(name), id, captured_ns};
}

// Client and server stand in the same order as in query(), so a response with the same id finds
// its query.
DnsResponseEvent response(std::uint16_t id, std::int64_t captured_ns, std::uint8_t rcode = 0) {
    return DnsResponseEvent{"10.0.0.2", "10.0.0.1", id, rcode, captured_ns};
}

}  // namespace

TEST(BaseDomain, LastTwoPieces) {
    const struct {
        const char* name;
        const char* base;
    } cases[] = {
        {"www.example.com", "example.com"},
        {"a.b.c.", "b.c"},
        {"example.com", "example.com"},
        {"localhost", "localhost"},
        {"localhost.", "localhost."},  // one piece: unchanged, dot included
        {"a..b", ".b"},
        {".b", ".b"},
        {"8.8.8.8", "8.8"},
        {"", ""},
        {"...", "..."},
    };
    for (const auto& c : cases) EXPECT_EQ(base_domain(c.name), c.base) << c.name;
}

TEST(DnsTunnel, LongQueryNames) {
    // The limit lies between 80 and 81 bytes: 80 raise nothing, while 77 letters plus ".com" make
    // 81 and alert.
    const std::string n80(80, 'a');
    const std::string n81 = std::string(77, 'a') + ".com";
    const std::string n200(200, 'b');
    // The 120-byte cut lands inside a two-byte and a three-byte character.
    const std::string split2 = std::string(119, 'c') + "\xC3\xA9" + std::string(20, 'c');
    // 118 + 3 + 20 bytes make 141. Cutting at 120 would keep two of the three bytes of the euro
    // sign, so the shown name ends at 118; in the two-byte case it ends at 119.
    const std::string split3 = std::string(118, 'd') + "\xE2\x82\xAC" + std::string(20, 'd');
    const struct {
        std::string name;
        std::string message;  // empty: no alert
        std::string shown;
    } cases[] = {
        {n80, "", ""},
        {n81, "Suspicious DNS: long query name (81b)", n81},
        {n200, "Suspicious DNS: long query name (200b)", n200.substr(0, 120)},
        {split2, "Suspicious DNS: long query name (141b)", split2.substr(0, 119)},
        {split3, "Suspicious DNS: long query name (141b)", split3.substr(0, 118)},
    };
    for (const auto& c : cases) {
        DnsTunnelDetector d;
        auto alert = d.observe(query(c.name), t0);
        // The message reports the full length while the detail shows the cut name, so both are
        // checked against separate columns.
        ASSERT_EQ(alert.has_value(), !c.message.empty()) << c.name.size();
        if (!alert) continue;
        EXPECT_EQ(alert->severity, AlertSeverity::Warning);
        EXPECT_EQ(alert->category, AlertCategory::DnsTunnel);
        EXPECT_EQ(alert->message, c.message);
        EXPECT_EQ(alert->detail, "Query: " + c.shown);
    }
}

TEST(DnsTunnel, RateAndDistinctLabelsOfOneBaseDomain) {
    DnsTunnelDetector d;
    // Thirty distinct labels, many times over within a second: fast, but not varied enough.
    for (int round = 0; round < 5; ++round)
        for (int i = 0; i < 30; ++i) EXPECT_FALSE(d.observe(query("x" + std::to_string(i) + ".tunnel.example"), t0));
    // After 5 * 30 = 150 queries this one brings the 31st distinct label, and the label count
    // passes its limit of 30. No time has passed, so the rate is taken over one second: 151 * 60 =
    // 9060 per minute.
    auto alert = d.observe(query("x30.tunnel.example"), t0);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->severity, AlertSeverity::Critical);
    EXPECT_EQ(alert->message, "DNS tunnel suspect: tunnel.example");
    // 151 queries over the one-second floor.
    EXPECT_EQ(alert->detail, "9060 queries/min, 31 unique subdomains");
    // No once-only flag: every further query that meets the rule alerts again, repeats included.
    EXPECT_TRUE(d.observe(query("x0.tunnel.example"), t0 + 1s));
    EXPECT_TRUE(d.observe(query("other.tunnel.example"), t0 + 2s));
    EXPECT_EQ(d.domain_counts().at("tunnel.example"), 153u);
}

TEST(DnsTunnel, RateThresholdIsFiftyPerMinute) {
    // 30 queries at t0, the 31st (31st label) later: 31 / 37.2 s is exactly 50 per minute.
    const struct {
        double at;
        bool alert;
    } cases[] = {{37.1, true}, {37.3, false}};
    // Both cases have enough labels, so the rate alone decides: 31 queries in 37.1 s are about
    // 50.1 per minute and alert, in 37.3 s about 49.9 and do not.
    for (const auto& c : cases) {
        DnsTunnelDetector d;
        for (int i = 0; i < 30; ++i) d.observe(query("l" + std::to_string(i) + ".t.example"), t0);
        EXPECT_EQ(d.observe(query("l30.t.example"), t0 + secs(c.at)).has_value(), c.alert) << c.at;
    }
}

TEST(DnsTunnel, RateStateAgesAfterFiveMinutes) {
    DnsTunnelDetector d;
    for (int i = 0; i < 31; ++i) d.observe(query("l" + std::to_string(i) + ".t.example"), t0);
    // All 31 queries carry t0, so the entry is 1 ns short of five minutes here and exactly five
    // minutes old at the next call, which removes it.
    d.expire(t0 + 300s - 1ns);
    EXPECT_EQ(d.domain_stats().count("t.example"), 1u);
    d.expire(t0 + 300s);
    EXPECT_EQ(d.domain_stats().count("t.example"), 0u);
    // Measured afresh: one query is neither fast nor varied.
    EXPECT_FALSE(d.observe(query("l99.t.example"), t0 + 301s));
    EXPECT_EQ(d.domain_stats().at("t.example").count, 1u);
    // The plain counter is never aged.
    EXPECT_EQ(d.domain_counts().at("t.example"), 32u);
}

TEST(DnsTunnel, LongNamesSkipTheTunnelTestButStillCount) {
    DnsTunnelDetector d;
    for (int i = 0; i < 40; ++i) {
        // Ninety letters put each name over the 80-byte limit. Forty labels in no time would also
        // meet the tunnel rule, yet the severity stays Warning because the length test answers
        // first. The labels are recorded all the same.
        auto alert = d.observe(query(std::to_string(i) + std::string(90, 'z') + ".t.example"), t0);
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->severity, AlertSeverity::Warning);
    }
    EXPECT_EQ(d.domain_stats().at("t.example").subdomains.size(), 40u);
}

TEST(DnsTunnel, TablesStayWithinTheirCaps) {
    DnsTunnelDetector d;
    // All 300 labels differ, so the set would reach 300 without its cap, while the domain's query
    // count goes on to the full 300.
    for (int i = 0; i < 300; ++i) d.observe(query("s" + std::to_string(i) + ".one.example"), t0);
    EXPECT_EQ(d.domain_stats().at("one.example").subdomains.size(), DnsTunnelDetector::max_subdomains);

    // "one.example" (300 queries) survives every trim of the one-query domains.
    for (int i = 0; i < 10000; ++i) d.observe(query("d" + std::to_string(i) + ".example"), t0);
    EXPECT_LE(d.domain_counts().size(), DnsTunnelDetector::max_domain_counts);
    EXPECT_EQ(d.domain_counts().at("one.example"), 300u);
    EXPECT_EQ(d.domain_stats().size(), DnsTunnelDetector::max_domain_stats);
    // The full rate table let the domains queried least recently go: the newest are followed.
    EXPECT_EQ(d.domain_stats().count("d9999.example"), 1u);
    // The queries all carry t0, so time stamps cannot rank them; arrival order has to decide that
    // d0 goes and d9999 stays.
    EXPECT_EQ(d.domain_stats().count("d0.example"), 0u);

    // The periodic trim: above 1000 domains, the 500 most queried stay.
    d.expire(t0);
    EXPECT_EQ(d.domain_counts().size(), DnsTunnelDetector::domain_counts_kept);
    EXPECT_EQ(d.domain_counts().count("one.example"), 1u);
}

TEST(DnsTunnel, TopDomains) {
    DnsTunnelDetector d;
    const struct {
        const char* name;
        int times;
    } feed[] = {{"a.one.example", 3}, {"b.two.example", 5}, {"c.three.example", 3}, {"four.example", 1}};
    for (const auto& f : feed)
        for (int i = 0; i < f.times; ++i) d.observe(query(f.name), t0);
    // Names are counted by base domain, highest count first. The two domains with 3 queries come
    // in alphabetical order, and "four.example" with 1 falls outside the top three.
    const std::vector<DomainCount> expected{{"two.example", 5}, {"one.example", 3}, {"three.example", 3}};
    EXPECT_EQ(d.top_domains(3), expected);
    EXPECT_EQ(d.top_domains(20).size(), 4u);
}

TEST(DnsLatency, Buckets) {
    const struct {
        double ms;
        std::size_t bucket;
    } cases[] = {{0, 0},   {4.999999, 0}, {5, 1},   {9.999, 1}, {10, 2},   {24.9, 2},   {25, 3},
                 {50, 4},  {99.9, 4},     {100, 5}, {250, 6},   {499.9, 6}, {500, 7},   {60000, 7}};
    // Lower edges belong to the upper bucket: 5 ms is in bucket 1, 4.999999 ms in bucket 0. The
    // last bucket has no upper end. Adding 0.5 rounds to whole nanoseconds, so a product that
    // lands just under an integer is not truncated into the bucket below.
    for (const auto& c : cases)
        EXPECT_EQ(latency_bucket(static_cast<std::int64_t>(c.ms * 1e6 + 0.5)), c.bucket) << c.ms;
}

TEST(DnsLatency, ResponsePairedByClientServerAndIdUsingCaptureTimes) {
    DnsCounters c;
    c.on_query(query("example.com", 7, 1'000'000'000), t0);
    c.on_query(query("example.org", 8, 1'000'000'000), t0);
    // Another id, and the right id from another server, find nothing.
    c.on_response(response(9, 1'030'000'000));
    c.on_response(DnsResponseEvent{"10.0.0.2", "10.0.0.53", 7, 0, 1'030'000'000});
    EXPECT_EQ(c.latency_buckets(), (LatencyBuckets{}));
    // 30 ms between the two capture instants, whatever the engine's own clock says.
    c.on_response(response(7, 1'030'000'000, 3));
    // 1,030,000,000 - 1,000,000,000 ns is 30 ms, which falls in bucket 3, from 25 up to 50 ms. The
    // response code 3 is what the NXDOMAIN count picks up below.
    EXPECT_EQ(c.latency_buckets(), (LatencyBuckets{0, 0, 0, 1, 0, 0, 0, 0}));
    // A second response to an answered query finds nothing.
    c.on_response(response(7, 1'031'000'000));
    EXPECT_EQ(c.latency_buckets()[3], 1u);
    EXPECT_EQ(c.total_queries(), 2u);
    // Responses count even when they match no query: two strays, the real answer and its duplicate
    // make 4. The query with id 8 is still waiting.
    EXPECT_EQ(c.total_responses(), 4u);
    EXPECT_EQ(c.nxdomain_count(), 1u);
    EXPECT_EQ(c.pending_queries().size(), 1u);
}

TEST(DnsLatency, NoFigureWithoutBothCaptureTimes) {
    const struct {
        std::int64_t query_ns, response_ns;
    } cases[] = {{0, 5'000'000}, {5'000'000, 0}, {5'000'000, 4'000'000}};
    // A capture time of 0 means there is none, and in the third case the response is captured 1 ms
    // before its query. No latency is recorded, but the response still uses up the pending entry.
    for (const auto& k : cases) {
        DnsCounters c;
        c.on_query(query("example.com", 7, k.query_ns), t0);
        c.on_response(response(7, k.response_ns));
        EXPECT_EQ(c.latency_buckets(), (LatencyBuckets{}));
        EXPECT_TRUE(c.pending_queries().empty());
    }
}

TEST(DnsLatency, UnansweredQueriesForgottenAfterFiveSeconds) {
    DnsCounters c;
    c.on_query(query("example.com", 7), t0);
    c.expire(t0 + 5s - 1ns);
    EXPECT_EQ(c.pending_queries().size(), 1u);
    c.expire(t0 + 5s);
    EXPECT_TRUE(c.pending_queries().empty());
    // By capture times this answer comes 10 ms after the query and would be counted, so empty
    // buckets show that the entry itself is gone.
    c.on_response(response(7, 1'010'000'000));
    EXPECT_EQ(c.latency_buckets(), (LatencyBuckets{}));
}

TEST(DnsLatency, PendingQueriesCapped) {
    DnsCounters c;
    for (int i = 0; i < static_cast<int>(DnsCounters::max_pending) + 10; ++i)
        c.on_query(DnsQueryEvent{"10.0.0." + std::to_string(i % 250), "10.0.0.1", "x", static_cast<std::uint16_t>(i),
                                 1},
                   t0);
    // Ten queries more than the cap push out the ten that came first, so the key with id 1 is
    // missing below. The total still counts all of them.
    EXPECT_EQ(c.pending_queries().size(), DnsCounters::max_pending);
    EXPECT_EQ(c.total_queries(), DnsCounters::max_pending + 10);
    // The full table let the longest waiting queries go; the newest is timed.
    EXPECT_EQ(c.pending_queries().count(FlowKey{"10.0.0.1", "10.0.0.1", 1}), 0u);
    EXPECT_EQ(c.pending_queries().count(
                  FlowKey{"10.0.0." + std::to_string((DnsCounters::max_pending + 9) % 250), "10.0.0.1",
                          static_cast<std::uint16_t>(DnsCounters::max_pending + 9)}),
              1u);
    // A repeated key replaces its entry even at the cap.
    c.on_query(DnsQueryEvent{"10.0.0.0", "10.0.0.1", "again", 0, 2}, t0 + 1s);
    EXPECT_EQ(c.pending_queries().at(FlowKey{"10.0.0.0", "10.0.0.1", 0}).name, "again");
}
