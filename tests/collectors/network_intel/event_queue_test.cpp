#include "collectors/network_intel/event_queue.hpp"

#include <gtest/gtest.h>

#include <string>

#include "clock.hpp"
#include "collectors/packets.hpp"

using namespace lumacord::collectors::network_intel;
using namespace intel_test;

namespace {

PacketEvents syn_to(std::uint16_t port) { return {SynEvent{"10.0.0.1", "10.0.0.2", port}, {}, {}}; }

std::uint16_t port_of(const QueuedEvent& q) { return std::get<SynEvent>(q.event).dst_port; }

TEST(PacketEventQueue, KeepsCaptureOrderAndTheMarkOfEveryRecord) {
    PacketEventQueue queue;
    queue.push(1, syn_to(80), 11);
    queue.push(2, PacketEvents{}, 12);  // a record without events still moves the mark
    PacketEvents both = syn_to(53);
    both.dns_query = DnsQueryEvent{"10.0.0.1", "10.0.0.2", "a.lab", 7, 13};
    queue.push(3, both, 13);
    queue.push(4, PacketEvents{}, 14);

    auto drained = queue.drain();
    EXPECT_EQ(drained.last_number, 4u);
    ASSERT_EQ(drained.events.size(), 3u);
    EXPECT_EQ(port_of(drained.events[0]), 80);
    EXPECT_EQ(drained.events[0].captured_ns, 11);
    EXPECT_EQ(port_of(drained.events[1]), 53);
    EXPECT_EQ(std::get<DnsQueryEvent>(drained.events[2].event).name, "a.lab");

    // A second drain hands nothing over twice and keeps the mark.
    drained = queue.drain();
    EXPECT_TRUE(drained.events.empty());
    EXPECT_EQ(drained.last_number, 4u);
}

TEST(PacketEventQueue, AFullQueueDropsItsOldestAndCountsThem) {
    PacketEventQueue queue(3);
    for (std::uint16_t port = 1; port <= 5; ++port) queue.push(port, syn_to(port), 0);
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue.dropped(), 2u);
    const auto drained = queue.drain();
    ASSERT_EQ(drained.events.size(), 3u);
    EXPECT_EQ(port_of(drained.events.front()), 3);
    EXPECT_EQ(port_of(drained.events.back()), 5);
    EXPECT_EQ(drained.last_number, 5u);
}

TEST(CaptureInstant, PlacesTheWallClockCaptureTimeOnTheEnginesClock) {
    const std::int64_t wall_now = 1'700'000'000'000'000'000;
    EXPECT_EQ(capture_instant(wall_now - 2'500'000'000, t0, wall_now), t0 - secs(2.5));
    EXPECT_EQ(capture_instant(0, t0, wall_now), t0);             // unknown
    EXPECT_EQ(capture_instant(wall_now + 5, t0, wall_now), t0);  // never in the future
}

TEST(NetworkIntel, QueuedEventsAreJudgedAtTheirCaptureTimes) {
    // 20 ports in a 30 s window raise a scan; spread over 40 s of capture times they do not, even
    // when a single tick hands all of them over.
    const std::int64_t wall_now = 1'700'000'000'000'000'000;
    for (const auto& [spacing_ns, alerts] : {std::pair<std::int64_t, std::size_t>{0, 1u}, {2'000'000'000, 0u}}) {
        FakeClock clock;
        NetworkIntel intel(clock.fn());
        PacketEventQueue queue;
        for (std::uint16_t i = 0; i < 20; ++i)
            queue.push(i + 1, syn_to(1000 + i), wall_now - (19 - i) * spacing_ns - 1);
        intel.observe_queued(queue.drain().events, wall_now);
        EXPECT_EQ(intel.recent_alerts().size(), alerts) << spacing_ns;
    }
}

}  // namespace

namespace {

TEST(NetworkIntel, ItsOwnReverseLookupsAreNotJudgedButOtherProcessesPtrQueriesAre) {
    // 60 PTR queries for distinct addresses under one in-addr.arpa zone in a second, each answered
    // NXDOMAIN: a DNS tunnel by the rule's numbers, when another process sends them.
    const auto ptr_flood = [](PacketEventQueue& queue, bool own) {
        for (std::uint16_t i = 0; i < 60; ++i) {
            lumacord::collectors::packets::PacketRecord q;
            q.protocol = "DNS";
            q.src = "10.77.0.2";
            q.dst = "10.77.0.1";
            q.info = "10.77.0.2 → 10.77.0.1 DNS Query PTR " + std::to_string(i) + ".0.77.10.in-addr.arpa";
            q.dns_id = i;
            q.own_lookup = own;
            queue.push(2 * i + 1u, packet_events(q), 0);
            lumacord::collectors::packets::PacketRecord r = q;
            std::swap(r.src, r.dst);
            r.info = "10.77.0.1 → 10.77.0.2 DNS Response, 0 answers, Name Error (NXDOMAIN)";
            r.dns_rcode = 3;
            queue.push(2 * i + 2u, packet_events(r), 0);
        }
    };
    {  // ours, as the capture marks them: neither alerts nor statistics
        FakeClock clock;
        NetworkIntel intel(clock.fn());
        PacketEventQueue queue;
        ptr_flood(queue, true);
        intel.observe_queued(queue.drain().events, 0);
        EXPECT_EQ(intel.alerts_raised(), 0u);
        EXPECT_EQ(intel.dns_stats().total_queries, 0u);
        EXPECT_EQ(intel.dns_stats().total_responses, 0u);
        EXPECT_TRUE(intel.pending_queries().empty());
    }
    {  // the same from another process count as before
        FakeClock clock;
        NetworkIntel intel(clock.fn());
        PacketEventQueue queue;
        ptr_flood(queue, false);
        intel.observe_queued(queue.drain().events, 0);
        EXPECT_GE(intel.alerts_raised(), 1u);
        EXPECT_EQ(intel.dns_stats().total_queries, 60u);
        EXPECT_EQ(intel.dns_stats().nxdomain_count, 60u);
    }
}

}  // namespace
