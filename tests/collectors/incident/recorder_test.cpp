// The flight recorder's record: what a step takes, the caps, the window, freezing, and its times.
#include <gtest/gtest.h>

#include "collectors/incident.hpp"
#include "format.hpp"
#include "recorder_fixture.hpp"

namespace lumacord {
namespace {

using namespace testing;
using collectors::incident::FlightRecorder;
using collectors::incident::RecorderState;
using namespace std::chrono_literals;

// An armed recorder with its clocks and inputs. Setting the state directly skips what arming does
// to last_packet_number and alerts_seen, so a test that starts over existing packets or alerts
// sets those itself. The clocks come first because the recorder reads them through a pointer.
struct Recording {
    FakeClocks clocks;
    FlightRecorder recorder{clocks.clock()};
    RecordInputs in;

    Recording() { recorder.state = RecorderState::Armed; }
    void record() { in.record_into(recorder); }
    // Time moves before the record is made, so the new entries carry the later time. Calling
    // record() alone records at the current time.
    void tick(std::chrono::nanoseconds step = 1s) {
        clocks.monotonic += step;
        record();
    }
};

TEST(FlightRecorder, PacketsAreTakenOnceNewestFirstAndCapped) {
    Recording r;
    r.in.packets = packet_store(1, 3000);
    // The store holds numbers 1 to 3000 and all count as seen already, so the first call takes
    // nothing.
    r.recorder.last_packet_number = 3000;  // where arming leaves it over a store of 3000
    r.record();
    EXPECT_TRUE(r.recorder.packets.empty());

    // The store now holds 6 to 3005. Its size has not changed, so only the packet numbers can tell
    // that 3001 to 3005 are new. The record runs from oldest at the front to newest at the back.
    r.in.packets = packet_store(6, 3000);  // the store moved on: 5 newer records at its end
    r.tick();
    ASSERT_EQ(r.recorder.packets.size(), 5u);
    EXPECT_EQ(r.recorder.packets.front().packet->number, 3001u);
    // The store's own record, not a copy of it.
    EXPECT_EQ(r.recorder.packets.back().packet.get(), r.in.packets.back().get());
    EXPECT_EQ(r.recorder.last_packet_number, 3005u);
    r.tick();  // nothing new
    EXPECT_EQ(r.recorder.packets.size(), 5u);

    Recording full;
    // Batches start at 1, 5001, 10001 and 15001 with 5000 packets each, and the last, at 20001,
    // holds just one because 20002 - 20001 = 1. That makes 20,001 packets, one over the limit, so
    // packet 1 goes and the front is packet 2.
    for (std::uint64_t first = 1; first <= 20'001; first += 5000) {
        full.in.packets = packet_store(first, std::min<std::uint64_t>(5000, 20'002 - first));
        full.tick();
    }
    ASSERT_EQ(full.recorder.packets.size(), FlightRecorder::packet_limit);
    EXPECT_EQ(full.recorder.packets.front().packet->number, 2u);
    EXPECT_EQ(full.recorder.packets.back().packet->number, 20'001u);
}

// Frames joined by segmentation offload (64 KB) meet the byte budget long before the count: the
// oldest go and are counted, for as long as they would have stayed in the window, and the summary
// says so. 20,000 ordinary packets stay whole and uncounted.
TEST(FlightRecorder, PacketsStayWithinTheByteBudgetOldestFirst) {
    constexpr std::size_t big = 65'535;
    // Builds the packets numbered first to last, both included, each with a frame of the given
    // size.
    auto packets = [](std::uint64_t first, std::uint64_t last, std::size_t frame_bytes) {
        collectors::packets::PacketStore list;
        for (std::uint64_t n = first; n <= last; ++n) list.push_back(sized_packet(n, frame_bytes));
        return list;
    };
    constexpr auto line = "- Packets let go for memory: ";

    // Five packets over the count limit, in ordinary frames. They leave because of the count and
    // not the bytes, so packets_over_budget has to stay 0 and the summary must not mention memory.
    Recording ordinary;
    ordinary.in.packets = packets(1, FlightRecorder::packet_limit + 5, 1514);
    ordinary.tick();
    EXPECT_EQ(ordinary.recorder.packets.size(), FlightRecorder::packet_limit);
    EXPECT_EQ(ordinary.recorder.packets_over_budget, 0u);
    EXPECT_LT(ordinary.recorder.packet_bytes, FlightRecorder::packet_byte_budget);
    EXPECT_EQ(write_incident_summary(ordinary.recorder).find(line), std::string::npos);

    Recording r;
    // The whole number of big packets that the budget holds. Weighing one is enough, because these
    // records differ only in number, time and the byte that fills the frame.
    const std::uint64_t fits =
        FlightRecorder::packet_byte_budget / collectors::packets::record_weight(*sized_packet(1, big));
    r.in.packets = packets(1, fits, big);
    r.tick();
    ASSERT_EQ(r.recorder.packets.size(), fits);
    EXPECT_EQ(r.recorder.packets_over_budget, 0u);
    const auto first_step = r.clocks.monotonic;

    // Ten more packets of the same weight push out the ten oldest, so the front becomes packet 11.
    // Those 10 and the 5 that the feed let go make 15.
    r.in.packets = packets(fits + 1, fits + 10, big);
    r.in.over_budget = 5;  // and the feed let five go before they reached the record
    r.tick();
    ASSERT_EQ(r.recorder.packets.size(), fits);
    EXPECT_EQ(r.recorder.packets.front().packet->number, 11u);
    EXPECT_LE(r.recorder.packet_bytes, FlightRecorder::packet_byte_budget);
    EXPECT_EQ(r.recorder.packets_over_budget, 15u);
    const std::string summary = write_incident_summary(r.recorder);
    EXPECT_NE(summary.find("- Packets retained: `" + std::to_string(fits) +
                           "`\n- Packets let go for memory: `15` (big packets filled the 123 MB kept for packets "
                           "before the 20000-packet limit, so the oldest of the window went early)\n"),
              std::string::npos)
        << summary;

    // The ten from the first step leave the count when the window would have let them go; the
    // five counted at the second step stay until it leaves too.
    r.in.packets.clear();
    r.in.over_budget = 0;
    // One nanosecond past the window of the first step, and still inside that of the second, which
    // came a second later. The count therefore falls from 15 to 5 here and to 0 only after the
    // next tick.
    r.clocks.monotonic = first_step + r.recorder.window + 1ns;
    r.record();
    EXPECT_EQ(r.recorder.packets_over_budget, 5u);
    r.tick(1s);
    EXPECT_EQ(r.recorder.packets_over_budget, 0u);
    EXPECT_EQ(r.recorder.packet_bytes, 0u);
    EXPECT_EQ(write_incident_summary(r.recorder).find(line), std::string::npos);
}

TEST(FlightRecorder, SnapshotsAndAlertEventsKeepTheirNewestWithinTheCaps) {
    Recording r;
    // 601 steps of 100 ms cover about a minute, far less than the window, so what is trimmed here
    // is trimmed by the caps alone. Each step raises one alert, and the newest 200 of alerts 0 to
    // 600 begin at 401.
    for (int i = 0; i < 601; ++i) {
        r.in.raise("alert " + std::to_string(i));
        r.tick(100ms);
    }
    EXPECT_EQ(r.recorder.connection_snapshots.size(), 600u);
    EXPECT_EQ(r.recorder.health_snapshots.size(), 600u);
    EXPECT_EQ(r.recorder.bandwidth_snapshots.size(), 600u);
    EXPECT_EQ(r.recorder.dns_snapshots.size(), 600u);
    ASSERT_EQ(r.recorder.alert_events.size(), 200u);
    EXPECT_EQ(r.recorder.alert_events.front().message, "alert 401");
    EXPECT_EQ(r.recorder.alert_events.back().message, "alert 600");
}

TEST(FlightRecorder, AlertsAreCountedByAlertsEverRaisedNotByHistoryPositions) {
    struct Case {
        const char* name;
        int before_arming;
        int between;
        std::size_t taken;
        const char* first_taken;
    };
    // The alert history holds 100 entries, while alerts_raised counts on without end. After 130
    // new alerts the history starts at "new 30". In the last case it is full before and after, so
    // its length does not change and only the count shows that one alert is new.
    const Case cases[] = {
        {"150 before arming, 4 after", 150, 4, 4, "new 0"},
        {"over 100 between two records: the 100 held", 0, 130, 100, "new 30"},
        {"a full history that keeps moving", 250, 1, 1, "new 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recording r;
        for (int i = 0; i < c.before_arming; ++i) r.in.raise("old " + std::to_string(i));
        // Without this line the alerts raised before arming would be taken as new by the first
        // record.
        r.recorder.alerts_seen = r.in.alerts.alerts_raised();  // as arming sets it
        r.record();
        EXPECT_TRUE(r.recorder.alert_events.empty());
        for (int i = 0; i < c.between; ++i) r.in.raise("new " + std::to_string(i));
        r.tick();
        ASSERT_EQ(r.recorder.alert_events.size(), c.taken);
        EXPECT_EQ(r.recorder.alert_events.front().message, c.first_taken);
        EXPECT_EQ(r.recorder.alert_events.back().message, "new " + std::to_string(c.between - 1));
        r.tick();  // each exactly once
        EXPECT_EQ(r.recorder.alert_events.size(), c.taken);
    }
}

TEST(FlightRecorder, TheWindowKeepsARecordAtTheCutoffAndDropsOneANanosecondOlder) {
    Recording r;
    r.in.packets = packet_store(1, 1);
    r.in.raise("first");
    r.record();
    const auto first = r.clocks.monotonic;
    r.in.packets = packet_store(1, 2);
    r.in.raise("second");
    r.tick(1ns);
    r.in.packets = packet_store(1, 2);
    // With the first call at time 0, the second was at 1 ns and this one is at the window plus 1
    // ns, which puts the cutoff at exactly 1 ns. The first call's entries go and the second's
    // stay. This call brings no new packet or alert but adds a snapshot of each kind, hence two of
    // each below.
    r.tick(r.recorder.window);  // cutoff = the second call's time exactly

    const auto cutoff = first + 1ns;
    EXPECT_EQ(r.recorder.packets.size(), 1u);
    EXPECT_EQ(r.recorder.packets.front().recorded_at, cutoff);
    EXPECT_EQ(r.recorder.alert_events.size(), 1u);
    EXPECT_EQ(r.recorder.alert_events.front().recorded_at, cutoff);
    EXPECT_EQ(r.recorder.alert_events.front().message, "second");
    for (auto front : {r.recorder.connection_snapshots.front().recorded_at, r.recorder.health_snapshots.front().recorded_at,
                       r.recorder.bandwidth_snapshots.front().recorded_at, r.recorder.dns_snapshots.front().recorded_at})
        EXPECT_EQ(front, cutoff);
    EXPECT_EQ(r.recorder.connection_snapshots.size(), 2u);
    EXPECT_EQ(r.recorder.health_snapshots.size(), 2u);
    EXPECT_EQ(r.recorder.bandwidth_snapshots.size(), 2u);
    EXPECT_EQ(r.recorder.dns_snapshots.size(), 2u);
}

TEST(FlightRecorder, OneCallStampsEveryTextWithOneTimeAndSharesAnUnchangedConnectionList) {
    ScopedTimeZone tz("UTC");
    Recording r;
    // The fake clock moves on by a second after each reading. If any text were stamped from a
    // reading of its own, it would say 19:40:32 or later.
    r.clocks.utc_step = 1s;  // a second reading of the clock would show in the texts
    r.in.connections = {connection("1.1.1.1:443")};
    r.in.raise("a");
    r.in.raise("b");
    r.record();
    const std::string stamp = "2026-12-16 19:40:31 +00:00";
    EXPECT_EQ(r.recorder.connection_snapshots.back().timestamp, stamp);
    EXPECT_EQ(r.recorder.health_snapshots.back().timestamp, stamp);
    EXPECT_EQ(r.recorder.bandwidth_snapshots.back().timestamp, stamp);
    EXPECT_EQ(r.recorder.dns_snapshots.back().timestamp, stamp);
    for (const auto& e : r.recorder.alert_events) EXPECT_EQ(e.timestamp, stamp);

    r.tick();
    EXPECT_EQ(r.recorder.connection_snapshots[0].connections, r.recorder.connection_snapshots[1].connections);
    // A changed list must go into a new object. Adding to the shared one would alter the two
    // earlier snapshots as well, which is why the older size is checked too.
    r.in.connections.push_back(connection("8.8.8.8:53"));
    r.tick();
    EXPECT_NE(r.recorder.connection_snapshots[1].connections, r.recorder.connection_snapshots[2].connections);
    EXPECT_EQ(r.recorder.connection_snapshots[2].connections->size(), 2u);
    EXPECT_EQ(r.recorder.connection_snapshots[1].connections->size(), 1u);
}

TEST(FlightRecorder, BandwidthSnapshotKeepsTheFirstTenProcessesAndTheInterfaceCounters) {
    Recording r;
    // Twelve processes for ten places. With p9 last, the cut falls at the end of the list as it
    // was given.
    for (int i = 0; i < 12; ++i) {
        collectors::process_bandwidth::ProcessBandwidth p;
        p.process_name = "p" + std::to_string(i);
        r.in.processes.push_back(p);
    }
    collectors::traffic::InterfaceStats eth;
    eth.name = "eth0";
    eth.rx_rate = 1.5;
    eth.rx_bytes = 7;
    eth.tx_drops = 3;
    eth.rx_packets = 99;
    r.in.interfaces = {eth};
    r.record();
    const auto& b = r.recorder.bandwidth_snapshots.back();
    ASSERT_EQ(b.top_processes.size(), 10u);
    EXPECT_EQ(b.top_processes.back().process_name, "p9");
    ASSERT_EQ(b.interfaces.size(), 1u);
    EXPECT_EQ(b.interfaces[0].name, "eth0");
    EXPECT_EQ(b.interfaces[0].rx_rate, 1.5);
    EXPECT_EQ(b.interfaces[0].rx_bytes_total, 7u);
    EXPECT_EQ(b.interfaces[0].tx_drops, 3u);
}

TEST(FlightRecorder, OnlyAnArmedRecorderRecordsAndFreezesOnce) {
    Recording r;
    r.recorder.state = RecorderState::Off;
    r.record();
    EXPECT_TRUE(r.recorder.health_snapshots.empty());
    EXPECT_EQ(r.recorder.freeze("manual freeze").error(), "Flight recorder is not armed");
    // A refused freeze must not leave its reason behind, or the record would name a trigger for a
    // freeze that never took place.
    EXPECT_FALSE(r.recorder.freeze_reason);

    r.recorder.state = RecorderState::Armed;
    ASSERT_TRUE(r.recorder.freeze("manual freeze"));
    EXPECT_EQ(r.recorder.state, RecorderState::Frozen);
    EXPECT_EQ(r.recorder.frozen_at, kIncidentTime);
    // The clock moves so that a second freeze overwriting frozen_at would be seen. The first
    // reason and time have to stand.
    r.clocks.utc += 5s;
    const auto again = r.recorder.freeze("manual export");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Flight recorder is not armed");
    EXPECT_EQ(r.recorder.freeze_reason, "manual freeze");
    EXPECT_EQ(r.recorder.frozen_at, kIncidentTime);
    r.tick();  // frozen: nothing more is added
    EXPECT_TRUE(r.recorder.health_snapshots.empty());
}

TEST(FormatLocalTimestamp, WritesTheLocalOffsetFromTheZone) {
    struct Case {
        const char* tz;
        const char* text;
        const char* file_name;
    };
    // POSIX zone strings give the offset west of UTC, so the sign is the reverse of the one
    // printed: "XST-05:30" is 5:30 ahead, and 19:40:31 becomes 01:10:31 on the next day. The half
    // hours show that the minutes of the offset are used, also when it is negative. File names use
    // the same local time without the offset.
    const Case cases[] = {
        {"UTC", "2026-12-16 19:40:31 +00:00", "20261216_194031"},
        {"XST-05:30", "2026-12-17 01:10:31 +05:30", "20261217_011031"},
        {"NST+03:30", "2026-12-16 16:10:31 -03:30", "20261216_161031"},
    };
    for (const auto& c : cases) {
        ScopedTimeZone tz(c.tz);
        EXPECT_EQ(collectors::incident::format_local_timestamp(kIncidentTime), c.text) << c.tz;
        EXPECT_EQ(file_timestamp(kIncidentTime), c.file_name) << c.tz;
    }
}

}  // namespace
}  // namespace lumacord
