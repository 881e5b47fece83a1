// The tick: which collector passes start on which tick, status ageing, pausing, interface events
// and the per-remote and per-process rate histories.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../app_fixtures.hpp"
#include "app.hpp"
#include "collectors/network_intel.hpp"
#include "collectors/packets/capture.hpp"

namespace lumacord {
namespace {

using collectors::connections::Connection;
using testing::iface;

// An App whose collector passes write their names into `calls`.
struct RecordingApp {
    App app = App::for_tests();
    // Holds the passes in the order they started; tick() empties it first, so it covers one tick
    // at a time.
    std::vector<std::string> calls;
    std::vector<std::vector<InterfaceInfo>> readings;  // handed out one per interface reading
    // A started reading lands for the next take, as a background pass does between two ticks.
    std::optional<Result<std::vector<InterfaceInfo>>> landed;
    // Waits here between the network pass and the next take, just as `landed` does for the
    // interfaces.
    std::optional<collectors::network_info::NetworkReading> network_landed;
    // What each network pass delivers. It is copied, not used up, so it stays the same until a
    // test changes it.
    collectors::network_info::NetworkReading network_reading;

    // The callbacks capture this, so the object must stay where it was built: a copy or a moved
    // object would carry callbacks that write into the old one.
    RecordingApp() {
        app.passes.traffic = [this] { calls.push_back("traffic"); };
        app.passes.connections = [this] { calls.push_back("connections"); };
        app.passes.health = [this](auto, auto) { calls.push_back("health"); };
        app.passes.process_cpu = [this] { calls.push_back("cpu"); };
        // Recorded so that a tick starting a traceroute would stand out; the expected lists in
        // these tests contain none.
        app.passes.traceroute = [this](std::string) { calls.push_back("traceroute"); };
        app.passes.interfaces = [this] {
            calls.push_back("interfaces");
            // With no reading queued the pass delivers a failure. Tests that set no readings
            // therefore run with interface readings that fail.
            if (readings.empty()) {
                landed = fail("unreadable");
                return;
            }
            landed = readings.front();
            // Removes the reading just handed out, so the next pass gets the one after it.
            readings.erase(readings.begin());
        };
        app.passes.network = [this] {
            calls.push_back("network");
            network_landed = network_reading;
        };
        // Returns the reading and leaves nothing behind, so it is taken once; otherwise later
        // ticks would apply the same reading again.
        app.passes.take_interfaces = [this] { return std::exchange(landed, std::nullopt); };
        app.passes.take_network = [this] { return std::exchange(network_landed, std::nullopt); };
    }

    // Runs one tick and returns only what that tick started. Passes started by a key press before
    // it are cleared away.
    std::vector<std::string> tick() {
        calls.clear();
        app.tick();
        return calls;
    }
};

// Traffic starts on each tick, connections on every second, health and CPU on every fifth,
// interfaces and network on every tenth. Tick 10 meets all of these and fixes their order; tick 5
// is odd and so has no connections.
TEST(TickSchedule, PassesStartOnTheirTicks) {
    using V = std::vector<std::string>;
    const V t{"traffic"};
    const V tc{"traffic", "connections"};
    const V th{"traffic", "health", "cpu"};
    const V tci{"traffic", "interfaces", "network", "connections", "health", "cpu"};
    // Tick number -> the passes it starts, in order.
    const std::vector<V> expected = {t, tc, t, tc, th, tc, t, tc, t, tci, t, tc, t, tc, th, tc, t, tc, t, tci};
    RecordingApp r;
    // Twenty ticks cover the ten-tick pattern twice, which shows that the counters start over
    // correctly. The message counts ticks from 1.
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(r.tick(), expected[i]) << "tick " << i + 1;
}

// Pausing stops the passes and holds their counters, while the two message texts go on ageing.
TEST(TickSchedule, PauseStopsEverythingButTheTextsAndResumesWhereItStood) {
    RecordingApp r;
    r.tick();  // tick 1
    // Both texts are set after tick 1, so all five ticks of their life fall into the pause.
    r.app.set_status("✓ Saved");
    r.app.set_settings_message("✓ Applied");
    r.app.paused = true;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(r.tick().empty());
    EXPECT_TRUE(r.app.status_message);
    EXPECT_TRUE(r.tick().empty());  // the fifth tick after the texts were set
    EXPECT_FALSE(r.app.status_message);
    EXPECT_FALSE(r.app.settings_message);
    r.app.paused = false;
    // The counters stood at tick 1: the next unpaused tick is tick 2.
    EXPECT_EQ(r.tick(), (std::vector<std::string>{"traffic", "connections"}));
}

TEST(TickSchedule, ANewStatusTextRestartsItsFiveTicks) {
    RecordingApp r;
    r.app.set_status("first");
    r.tick();
    r.tick();
    r.app.set_status("second");
    // Were the count not restarted, the two ticks spent on "first" would be added and "second"
    // would vanish on the third of these four.
    for (int i = 0; i < 4; ++i) r.tick();
    EXPECT_EQ(r.app.status_message, "second");
    r.tick();
    EXPECT_FALSE(r.app.status_message);
    // The counter goes back to 0 together with the text, ready for the next message.
    EXPECT_EQ(r.app.status_ticks, 0u);
}

// An interface event without its time, so that expected events can be written as plain rows and
// compared with ==.
struct EventRow {
    InterfaceEventKind kind;
    std::string iface;
    std::string detail;
    bool operator==(const EventRow&) const = default;
};

// Keeps the order of the events, which makes that order part of what the cases check.
std::vector<EventRow> rows(const std::vector<InterfaceEvent>& events) {
    std::vector<EventRow> out;
    for (const auto& e : events) out.push_back({e.kind, e.iface, e.detail});
    return out;
}

// An interface coming up with a new address gives two events, Up and IpChanged, while one with the
// same address gives only Up. A dash stands for no address. Added events follow the order of the
// new list and come before the removed ones; a new interface that is down is still reported as
// added, without a Down event.
TEST(InterfaceEvents, ChangesBetweenTwoReadings) {
    using K = InterfaceEventKind;
    struct Case {
        const char* name;
        std::vector<InterfaceInfo> before, after;
        std::vector<EventRow> events;
    };
    const std::vector<Case> cases = {
        {"up", {iface("eth0", false, {})}, {iface("eth0", true, "10.0.0.2")},
         {{K::Up, "eth0", "10.0.0.2"}, {K::IpChanged, "eth0", "— → 10.0.0.2"}}},
        {"down and address lost", {iface("eth0", true, "10.0.0.2")}, {iface("eth0", false, {})},
         {{K::Down, "eth0", ""}, {K::IpChanged, "eth0", "10.0.0.2 → —"}}},
        {"address changed", {iface("eth0", true, "10.0.0.2")}, {iface("eth0", true, "10.0.0.9")},
         {{K::IpChanged, "eth0", "10.0.0.2 → 10.0.0.9"}}},
        {"up with the same address", {iface("eth0", false, "10.0.0.2")}, {iface("eth0", true, "10.0.0.2")},
         {{K::Up, "eth0", "10.0.0.2"}}},
        {"added and removed", {iface("eth0", true, {}), iface("wg0", true, {})},
         {iface("eth0", true, {}), iface("wlan0", true, "192.168.1.4"), iface("tun0", false, {})},
         {{K::Added, "wlan0", "192.168.1.4"}, {K::Added, "tun0", "—"}, {K::Removed, "wg0", ""}}},
        {"renamed: added first", {iface("eth0", true, {})}, {iface("enp3s0", true, {})},
         {{K::Added, "enp3s0", "—"}, {K::Removed, "eth0", ""}}},
        {"nothing changed", {iface("lo", true, "127.0.0.1")}, {iface("lo", true, "127.0.0.1")}, {}},
    };
    // The caller supplies the time, so each event of one comparison must carry exactly this value.
    const auto now = std::chrono::steady_clock::now();
    for (const auto& c : cases) {
        const auto events = interface_changes(c.before, c.after, now);
        EXPECT_EQ(rows(events), c.events) << c.name;
        for (const auto& e : events) EXPECT_EQ(e.time, now) << c.name;
    }
}

// Two readings without a common name give 250 events, more than the list may hold. The second
// starts on tick 20 and lands on tick 21.
TEST(InterfaceEvents, TheTickComparesEveryTenthReadingAndKeepsTheNewest200) {
    RecordingApp r;
    std::vector<InterfaceInfo> first, second;
    // The number in the name tells which events survive the cut at 200.
    for (int i = 0; i < 125; ++i) first.push_back(iface("a" + std::to_string(i), true, {}));
    for (int i = 0; i < 125; ++i) second.push_back(iface("b" + std::to_string(i), true, {}));
    r.readings = {first, second};
    // Started on tick 10, the reading lands on tick 11.
    for (int i = 0; i < 10; ++i) r.tick();
    // The pass has started on tick 10, but its result is taken only by the following tick.
    EXPECT_TRUE(r.app.interfaces.empty());
    r.tick();
    // The first reading has nothing to compare with.
    EXPECT_TRUE(r.app.interface_events.empty());
    EXPECT_EQ(r.app.interfaces, first);
    EXPECT_EQ(r.app.previous_interfaces, first);
    for (int i = 0; i < 10; ++i) r.tick();
    // 125 added, then 125 removed: the newest 200 stay, oldest first.
    ASSERT_EQ(r.app.interface_events.size(), 200u);
    // Of 250 events the oldest 50 go, which are the additions b0 to b49; b50 is now the oldest.
    EXPECT_EQ(r.app.interface_events.front().iface, "b50");
    EXPECT_EQ(r.app.interface_events.front().kind, InterfaceEventKind::Added);
    // Removals come last and in the order of the old list, so the newest event is the one for
    // a124.
    EXPECT_EQ(r.app.interface_events.back().iface, "a124");
    EXPECT_EQ(r.app.interface_events.back().kind, InterfaceEventKind::Removed);
    EXPECT_EQ(r.app.interfaces, second);
}

// No reading is queued, so the interface pass fails while the network pass of the same tick
// succeeds.
TEST(InterfaceEvents, AFailedReadingKeepsTheOldListAndStillRefreshesTheNetwork) {
    RecordingApp r;
    // Placed directly in the App, as if read earlier, so there is a list that the failure could
    // wrongly clear.
    r.app.interfaces = {iface("eth0", true, "10.0.0.2")};
    r.app.network.gateway = "10.0.0.1";
    r.network_reading.gateway = "10.0.0.254";
    r.network_reading.dns_servers = {"10.0.0.53"};
    for (int i = 0; i < 9; ++i) r.tick();
    // Tick 10, which starts both readings; tick 11 below takes their results.
    const auto calls = r.tick();
    EXPECT_EQ(calls, (std::vector<std::string>{"traffic", "interfaces", "network", "connections", "health", "cpu"}));
    r.tick();
    EXPECT_EQ(r.app.interfaces.size(), 1u);
    // The failure must not count as a reading: if the current list moved over to the previous one,
    // this would hold eth0.
    EXPECT_TRUE(r.app.previous_interfaces.empty());
    EXPECT_EQ(r.app.network.gateway, "10.0.0.254");
    EXPECT_EQ(r.app.network.dns_servers, std::vector<std::string>{"10.0.0.53"});
}

TEST(InterfaceEvents, ATimedOutGatewayReadKeepsTheGatewayKnownBefore) {
    RecordingApp r;
    r.app.network.gateway = "10.0.0.1";
    // The gateway is left empty and marked as timed out, which differs from a reading that found
    // none. The DNS servers of the same reading are still taken over.
    r.network_reading.gateway_timed_out = true;
    r.network_reading.dns_servers = {"10.0.0.53"};
    // The tenth tick starts the reading and the eleventh takes it.
    for (int i = 0; i < 11; ++i) r.tick();
    EXPECT_EQ(r.app.network.gateway, "10.0.0.1");
    EXPECT_EQ(r.app.network.dns_servers, std::vector<std::string>{"10.0.0.53"});
}

TEST(InterfaceEvents, ARefreshedReadingIsComparedWithTheReadingBeforeIt) {
    RecordingApp r;
    // The scheduled pass on tick 10 gets the first reading and the refresh key gets the second.
    r.readings = {{iface("eth0", true, {})}, {iface("eth0", true, {}), iface("wg0", true, "10.8.0.2")}};
    for (int i = 0; i < 11; ++i) r.tick();
    r.app.handle_key(tui::KeyEvent{tui::KeyCode::Char(U'r'), tui::KeyModifiers::None});
    EXPECT_TRUE(r.app.interface_events.empty());  // not read yet: it lands at the next tick
    // Tick 12 starts no interface pass of its own, so a waiting result must be taken on ticks
    // between the scheduled ones too.
    r.tick();
    // Only wg0 is reported. Comparing with an older, empty state would also have reported eth0 as
    // added or given no events at all.
    ASSERT_EQ(r.app.interface_events.size(), 1u);
    EXPECT_EQ(r.app.interface_events[0].iface, "wg0");
    EXPECT_EQ(r.app.interface_events[0].kind, InterfaceEventKind::Added);
}

// Protocol and local address are fixed, since the sums under test do not depend on them. An empty
// rx means that no rate is known, which is not the same as a rate of 0.
Connection conn(std::string state, std::string remote, std::optional<std::string> process,
                std::optional<std::uint32_t> pid, std::optional<double> rx) {
    Connection c;
    c.protocol = "TCP";
    c.local_addr = "10.0.0.2:40000";
    c.state = std::move(state);
    c.remote_addr = std::move(remote);
    c.process_name = std::move(process);
    c.pid = pid;
    c.rx_rate = rx;
    return c;
}

// Ports are cut off, so the two curl connections share one key and add up to 100.0 + 50.4 = 150.4;
// the IPv6 host keeps its brackets. Listening and closed sockets and an empty remote address are
// left out. TIME-WAIT still counts, and an unknown rate adds 0 but keeps its key. A dash replaces
// an unknown process name.
TEST(RateHistories, RemoteSumsByProcessAndHost) {
    const std::vector<Connection> list = {
        conn("ESTABLISHED", "[2606:4700::1111]:443", "curl", 7, 100.0),
        conn("ESTABLISHED", "[2606:4700::1111]:80", "curl", 7, 50.4),
        conn("ESTABLISHED", "93.184.216.34:443", {}, {}, {}),
        conn("LISTEN", "0.0.0.0:*", "sshd", 1, 5.0),
        conn("CLOSED", "10.0.0.1:22", "ssh", 2, 5.0),
        conn("ESTABLISHED", "", "odd", 3, 5.0),
        conn("TIME-WAIT", "10.0.0.1:22", "ssh", 2, {}),
    };
    const std::map<RemoteKey, double> expected = {
        {{"curl", "[2606:4700::1111]"}, 150.4},
        {{"—", "93.184.216.34"}, 0.0},
        {{"ssh", "10.0.0.1"}, 0.0},
    };
    EXPECT_EQ(remote_rx_sums(list), expected);
}

// Name and pid together form the key: firefox 10 gets 1.0 + 2.0 = 3.0 and firefox 11 stays apart.
// Without a name the pid is used, as in "pid:42"; without either the text is "pid:0" and the pid
// stays empty. The SYN-SENT connection is not summed.
TEST(RateHistories, ProcessSumsOverEstablishedConnections) {
    const std::vector<Connection> list = {
        conn("ESTABLISHED", "10.0.0.1:443", "firefox", 10, 1.0),
        conn("ESTABLISHED", "10.0.0.5:443", "firefox", 10, 2.0),
        conn("ESTABLISHED", "10.0.0.6:443", "firefox", 11, 4.0),
        conn("ESTABLISHED", "10.0.0.7:443", {}, {}, 8.0),
        conn("ESTABLISHED", "10.0.0.8:443", {}, 42, {}),
        conn("SYN-SENT", "10.0.0.9:443", "curl", 12, 9.0),
    };
    const std::map<ProcessKey, double> expected = {
        {{"firefox", 10}, 3.0},
        {{"firefox", 11}, 4.0},
        {{"pid:0", std::nullopt}, 8.0},
        {{"pid:42", 42}, 0.0},
    };
    EXPECT_EQ(process_rx_sums(list), expected);
}

TEST(RateHistories, RoundsDropStaleKeysAndKeepTheNewestSamples) {
    std::map<RemoteKey, std::deque<std::uint64_t>> history;
    // The rounds bring 0.5 to 34.5, stored as 1 to 35. Only the newest 30 stay, so the oldest is
    // the 5.5 of round i = 5, stored as 6.
    for (int i = 0; i < 35; ++i) append_rx_round(history, {{{"a", "h"}, i + 0.5}}, REMOTE_HISTORY_LENGTH);
    ASSERT_EQ(history.size(), 1u);
    // A reference into the map. The next append removes this key, so it must not be used after
    // that call.
    const auto& samples = history.at({"a", "h"});
    ASSERT_EQ(samples.size(), 30u);
    EXPECT_EQ(samples.front(), 6u);  // 5.5 rounds half away from zero
    EXPECT_EQ(samples.back(), 35u);
    // A key absent from a round loses its whole history, so "a" goes. The negative rate is stored
    // as 0, since an unsigned sample cannot hold it.
    append_rx_round(history, {{{"b", "h"}, -1.0}}, REMOTE_HISTORY_LENGTH);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history.at({"b", "h"}), (std::deque<std::uint64_t>{0}));
}

TEST(Alerts, ACriticalAlertFreezesAnArmedRecorderOnTheNextTick) {
    using namespace collectors::network_intel;
    RecordingApp r;
    r.app.intel.push_alert(AlertSeverity::Warning, AlertCategory::Bandwidth, "busy", "");
    // Comes after a warning, and the reason checked below shows that only the critical alert
    // counts for the freeze.
    r.app.intel.push_alert(AlertSeverity::Critical, AlertCategory::PortScan, "scan", "");
    r.tick();  // off: nothing happens to the recorder
    EXPECT_EQ(r.app.recorder.state, collectors::incident::RecorderState::Off);
    // Set directly instead of with Shift+R, which keeps the other effects of arming out of the
    // test. The alert raised while the recorder was off still freezes it on the next tick.
    r.app.recorder.state = collectors::incident::RecorderState::Armed;
    r.tick();
    EXPECT_EQ(r.app.recorder.state, collectors::incident::RecorderState::Frozen);
    EXPECT_EQ(r.app.recorder.freeze_reason, "critical port scan alert");
    EXPECT_EQ(r.app.status_message, "Incident frozen: critical port scan alert");
}

// Captures TCP SYNs from one scanner to `count` ports, numbered from `first`, the way the capture
// thread hands records over as it dissects them: their events to the engine's queue, the records to
// the recorder's feed. The store gets them only with the batch, which may land a tick later.
void add_syns(App& app, std::uint64_t first, int count) {
    for (int i = 0; i < count; ++i) {
        auto r = std::make_shared<collectors::packets::PacketRecord>();
        r->src = "10.77.0.1";
        r->dst = "10.77.0.2";
        r->protocol = "TCP";
        r->tcp_flags = 0x02;
        // The port follows the record number, so later calls go on with new ports: numbers 1 to 10
        // use 2001 to 2010 and 11 to 25 use 2011 to 2025. Repeated ports would not add to a port
        // scan.
        r->dst_port = static_cast<std::uint16_t>(2000 + first + i);
        r->number = first + static_cast<std::uint64_t>(i);
        // The events must be derived before the next line, which moves the record away and leaves
        // r empty.
        app.packets.shared().events->push(r->number, collectors::network_intel::packet_events(*r), 0);
        app.packets.recorder_feed().push(std::move(r));
    }
}

TEST(Alerts, TheCriticalFreezeHoldsThePacketsThatRaisedItBeforeTheStoreHasThem) {
    using namespace collectors::network_intel;
    RecordingApp r;
    r.app.recorder.state = collectors::incident::RecorderState::Armed;
    // Opened by hand, because the state above was set without the key that arms the recorder.
    r.app.packets.recorder_feed().open();
    add_syns(r.app, 1, 30);
    // Raised directly, so the freeze does not depend on what the detectors make of the SYNs.
    r.app.intel.push_alert(AlertSeverity::Critical, AlertCategory::PortScan, "scan", "");
    r.tick();
    EXPECT_EQ(r.app.recorder.state, collectors::incident::RecorderState::Frozen);
    // Nothing was flushed to the store, so these 30 records can only have come through the feed.
    ASSERT_EQ(r.app.recorder.packets.size(), 30u);
    EXPECT_EQ(r.app.recorder.packets.back().packet->number, 30u);
    // Frozen, the recorder takes nothing more: the feed is closed.
    add_syns(r.app, 31, 5);
    r.tick();
    EXPECT_EQ(r.app.recorder.packets.size(), 30u);
    EXPECT_FALSE(r.app.packets.recorder_feed().is_open());
}

TEST(Alerts, NewPacketsReachTheDetectorsOnceAndNotWhilePaused) {
    RecordingApp r;
    // Ten ports from one source are still too few for a port scan alert.
    add_syns(r.app, 1, 10);
    r.tick();
    EXPECT_EQ(r.app.last_analyzed_packet, 10u);
    EXPECT_TRUE(r.app.intel.recent_alerts().empty());

    r.app.paused = true;
    // These stay queued through the paused tick; dropping them would leave too few ports for the
    // alert expected after resuming.
    add_syns(r.app, 11, 15);
    r.tick();
    EXPECT_EQ(r.app.last_analyzed_packet, 10u);
    EXPECT_TRUE(r.app.intel.recent_alerts().empty());

    r.app.paused = false;
    r.tick();  // all 15 at once: 25 ports from one source
    EXPECT_EQ(r.app.last_analyzed_packet, 25u);
    ASSERT_EQ(r.app.intel.recent_alerts().size(), 1u);

    // Handed over once: a later tick sees nothing again.
    r.tick();
    // The total stays at one, so the same events were not analysed a second time.
    EXPECT_EQ(r.app.intel.alerts_raised(), 1u);
}

TEST(Alerts, RecordsTheStoreNoLongerHoldsStillReachTheDetectors) {
    RecordingApp r;
    // A scan's 25 SYNs, then a flood of other records that pushes all of them out of the store
    // before the tick comes.
    add_syns(r.app, 1, 25);
    std::vector<std::shared_ptr<const collectors::packets::PacketRecord>> flood;
    // Numbers 26 to 25 + store_limit: exactly as many records as the store can hold.
    for (std::uint64_t n = 26; n < 26 + collectors::packets::PacketCollector::store_limit; ++n) {
        auto rec = std::make_shared<collectors::packets::PacketRecord>();
        rec->protocol = "UDP";
        rec->number = n;
        // Each record's events enter the queue as well, so the tick has to work through the scan
        // and the whole flood.
        r.app.packets.shared().events->push(n, collectors::network_intel::packet_events(*rec), 0);
        flood.push_back(std::move(rec));
    }
    collectors::packets::flush_batch(*r.app.packets.shared().packets, flood);
    // Checks the premise: the oldest stored record is newer than the scan, so the detectors cannot
    // have read the scan from the store.
    ASSERT_GT(r.app.packets.packets()[0].number, 25u);

    r.tick();
    // The last number of the flood, which shows that one tick empties the whole queue.
    EXPECT_EQ(r.app.last_analyzed_packet, 25 + collectors::packets::PacketCollector::store_limit);
    ASSERT_EQ(r.app.intel.recent_alerts().size(), 1u);
    EXPECT_EQ(r.app.intel.recent_alerts()[0].message, "Port scan from 10.77.0.1");
}

// The value must be in place as soon as the App is built; no tick is needed to apply it.
TEST(Alerts, TheBandwidthThresholdComesFromTheConfiguration) {
    LumacordConfig config;
    config.alerts.bandwidth_threshold = 1234;
    config.alerts.port_scan_threshold = 1;
    EXPECT_EQ(App::for_tests(config).intel.bandwidth_threshold, 1234u);
}

}  // namespace
}  // namespace lumacord
