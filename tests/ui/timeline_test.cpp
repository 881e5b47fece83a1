// The Timeline tab: each source's events at a fixed instant, the merge order, the filters, the age
// texts, the ACTIVITY strip's columns and colours, and the tab drawn into the test backend.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app.hpp"
#include "packet_fixtures.hpp"
#include "screen_text.hpp"
#include "tui/buffer.hpp"
#include "tui/frame.hpp"
#include "ui/timeline.hpp"

namespace lumacord::ui::timeline {
namespace {

using collectors::connections::TrackedConnection;
using collectors::network_intel::Alert;
using collectors::network_intel::AlertCategory;
using collectors::network_intel::AlertSeverity;
using lumacord::testing::cells;
using lumacord::testing::trimmed;
using lumacord::testing::trimmed_row;
using std::chrono::seconds;
using tui::Buffer;
using tui::Rect;

// Far enough from the clock's epoch that every age below stays on it.
const Clock::time_point NOW = Clock::time_point{} + std::chrono::hours(24 * 400);
// The default area of draw(). The rows and columns named in these tests hold at this size only;
// the small-area test passes its own rectangles.
constexpr Rect AREA{0, 0, 200, 50};
// At 200 x 50: filter bar on row 3, ACTIVITY inner rows 6..8 (columns 1..198), EVENTS column
// header on row 11, event rows from 12, footer from 47.
constexpr std::uint16_t FILTER_ROW = 3;
constexpr std::uint16_t FIRST_EVENT_ROW = 12;

// Ages are given backwards from NOW, so a larger age is an older event. The remote address stays
// unset, as these events are not built from a tracked connection.
TimelineEvent event(std::string text, seconds age, EventSeverity severity, EventCategory category,
                    std::string detail = "") {
    return TimelineEvent{std::move(text), std::move(detail), NOW - age, severity, category, std::nullopt};
}

// Two times are derived: last_seen lies last_age before NOW, and first_seen another seen_for
// before that. With 65 s and 1 s the entry was first seen 66 s ago, yet its duration reads 1m5s.
TrackedConnection tracked(std::optional<std::string> process, std::string remote, seconds seen_for, seconds last_age,
                          bool active, std::string protocol = "TCP", std::string state = "ESTABLISHED") {
    TrackedConnection c;
    c.state = std::move(state);
    // Reads c.state and not the parameter, which has just been moved from. The connected flag
    // comes from the same rule the tracker module offers, so the fixture cannot disagree with it.
    c.ever_established = collectors::connections::connected_state(c.state);
    c.protocol = std::move(protocol);
    c.local_addr = "10.77.0.2:40000";
    c.remote_addr = std::move(remote);
    c.process_name = std::move(process);
    c.last_seen = NOW - last_age;
    c.first_seen = c.last_seen - seen_for;
    c.active = active;
    return c;
}

RttHistory rtts(std::initializer_list<std::optional<double>> values) { return RttHistory(values); }

// Packet stamps are wall-clock nanoseconds, a different scale from the Clock time points used for
// events; the DNS tests pass both kinds of "now".
std::int64_t wall_ns(std::int64_t s) { return s * 1'000'000'000; }

TEST(TimelineEvents, AlertsConnectionsAndInterfaceEvents) {
    std::vector<TimelineEvent> out;
    // The append functions add to the end of the vector they are given. The three sources below
    // share one vector, and the expected list relies on their order: alerts, connections,
    // interface events.
    append_alert_events(out, {
                                 Alert{"Port scan from 10.77.0.1", "27 ports in 30s", NOW - seconds(5),
                                       AlertSeverity::Critical, AlertCategory::PortScan},
                                 Alert{"Beacon to 10.0.0.9", "every 10s", NOW - seconds(8), AlertSeverity::Warning,
                                       AlertCategory::Beaconing},
                             });
    // The durations fall on both sides of the minute and the hour: 59 s, 65 s and 3725 s, which is
    // 1 h 2 min 5 s and reads "1h2m". The missing process name turns into a dash, and the
    // bracketed IPv6 address checks that just the port is cut from the text.
    const std::vector<TrackedConnection> entries = {
        tracked("curl", "10.77.0.1:8080", seconds(65), seconds(1), true),
        tracked(std::nullopt, "[fd77::1]:443", seconds(3725), seconds(300), false, "UDP"),
        tracked("sshd", "10.77.0.1:22", seconds(59), seconds(0), true),
    };
    append_connection_events(out, entries);
    std::deque<InterfaceEvent> iface_events;
    const InterfaceEventKind kinds[] = {InterfaceEventKind::Up, InterfaceEventKind::Down, InterfaceEventKind::IpChanged,
                                        InterfaceEventKind::Added, InterfaceEventKind::Removed};
    // All five kinds get the same interface, detail and time, so text and severity are the only
    // things that can tell them apart. Going down is the one kind that warns.
    for (auto kind : kinds) iface_events.push_back(InterfaceEvent{"lab0", "10.77.0.2", NOW - seconds(30), kind});
    append_interface_events(out, iface_events);

    // The age is compared as NOW - age. For connections that is last_seen even while they are
    // active, so "established" with an age of 1 s belongs to an entry first seen 66 s ago. The
    // full remote address with its port is kept beside the shortened text.
    struct Want {
        std::string text, detail;
        seconds age;
        EventSeverity severity;
        EventCategory category;
        std::optional<std::string> remote;
    };
    const std::vector<Want> want = {
        {"Port Scan  Port scan from 10.77.0.1", "27 ports in 30s", seconds(5), EventSeverity::Crit,
         EventCategory::Alert, {}},
        {"Beaconing  Beacon to 10.0.0.9", "every 10s", seconds(8), EventSeverity::Warn, EventCategory::Alert, {}},
        {"curl → 10.77.0.1 established", "TCP  age 1m5s", seconds(1), EventSeverity::Ok, EventCategory::Conn,
         "10.77.0.1:8080"},
        {"— → [fd77::1] closed", "UDP  age 1h2m", seconds(300), EventSeverity::Info, EventCategory::Conn,
         "[fd77::1]:443"},
        {"sshd → 10.77.0.1 established", "TCP  age 59s", seconds(0), EventSeverity::Ok, EventCategory::Conn,
         "10.77.0.1:22"},
        {"lab0 up", "10.77.0.2", seconds(30), EventSeverity::Ok, EventCategory::Iface, {}},
        {"lab0 down", "10.77.0.2", seconds(30), EventSeverity::Warn, EventCategory::Iface, {}},
        {"lab0 ip-changed", "10.77.0.2", seconds(30), EventSeverity::Info, EventCategory::Iface, {}},
        {"lab0 added", "10.77.0.2", seconds(30), EventSeverity::Info, EventCategory::Iface, {}},
        {"lab0 removed", "10.77.0.2", seconds(30), EventSeverity::Info, EventCategory::Iface, {}},
    };
    // Has to stop the test on a mismatch, because the loop indexes out by the size of want.
    ASSERT_EQ(out.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].text);
        EXPECT_EQ(out[i].text, want[i].text);
        EXPECT_EQ(out[i].detail, want[i].detail);
        EXPECT_EQ(out[i].time, NOW - want[i].age);
        EXPECT_EQ(out[i].severity, want[i].severity);
        EXPECT_EQ(out[i].category, want[i].category);
        EXPECT_EQ(out[i].remote_addr, want[i].remote);
    }
}

// Probe times as record_gateway_probe stamps them: one pass every `every`, the newest at NOW.
collectors::health::HealthStatus probed(const RttHistory& history, Clock::duration every) {
    // The newest of n samples gets NOW and sample i lies n - 1 - i passes earlier. With 12 samples
    // 5 s apart, a spike at index 4 is 7 passes back, which is 35 s. Missing samples are recorded
    // as passes too, so they move the older ones further back.
    collectors::health::HealthStatus status;
    for (std::size_t i = 0; i < history.size(); ++i) {
        const auto at = NOW - every * static_cast<std::int64_t>(history.size() - 1 - i);
        collectors::health::record_gateway_probe(status, {history[i], 0.0}, at);
    }
    return status;
}

TEST(TimelineEvents, OnlyConnectedSocketsOfOtherProgramsAreConnectionEvents) {
    // Changes a copy and hands it back, so flags that the tracked helper has no parameter for can
    // be set inside the initializer list.
    auto with = [](TrackedConnection c, auto change) {
        change(c);
        return c;
    };
    // Four of the twelve entries may come out. Each rejected entry fails for one reason: a state
    // that is no connection, a leftover of the kernel, or the program's own traffic. The ended
    // listener shows that the state is also checked for entries that are no longer active.
    const std::vector<TrackedConnection> entries = {
        tracked("mylistener", "0.0.0.0:*", seconds(5), seconds(0), true, "TCP", "LISTEN"),
        tracked("daemon", "*:*", seconds(5), seconds(0), true, "UDP", "UNCONN"),
        tracked(std::nullopt, "10.77.0.1:80", seconds(5), seconds(0), true, "TCP", "TIME-WAIT"),
        tracked("resolver", "10.77.0.1:53", seconds(5), seconds(0), true, "UDP"),  // a connected UDP socket
        tracked("client", "10.77.0.1:9100", seconds(5), seconds(0), true),
        // Its server closed at once (HTTP/1.0): first seen in CLOSE-WAIT, held by its process.
        tracked("client", "10.77.0.1:9101", seconds(5), seconds(0), true, "TCP", "CLOSE-WAIT"),
        // What the kernel keeps once a process let go of a connection it listed before.
        with(tracked(std::nullopt, "10.77.0.1:9100", seconds(5), seconds(0), true, "TCP", "FIN-WAIT-2"),
             [](TrackedConnection& c) { c.leftover = true; }),
        // A listener that went away is no closed connection either.
        tracked("mylistener", "0.0.0.0:*", seconds(5), seconds(9), false, "TCP", "LISTEN"),
        tracked("client", "10.77.0.1:9102", seconds(5), seconds(9), false),
        // The program's own traceroute, lookups and web requests.
        with(tracked("lumacord", "10.99.0.1:9200", seconds(1), seconds(0), true),
             [](TrackedConnection& c) { c.own_traffic = true; }),
        with(tracked("traceroute", "1.1.1.1:33434", seconds(1), seconds(3), false, "UDP"),
             [](TrackedConnection& c) { c.own_traffic = true; }),
        with(tracked("host", "10.77.0.1:53", seconds(1), seconds(0), true, "UDP"),
             [](TrackedConnection& c) { c.own_traffic = true; }),
    };
    std::vector<TimelineEvent> out;
    append_connection_events(out, entries);
    std::vector<std::pair<std::string, EventSeverity>> got;
    for (const auto& e : out) got.emplace_back(e.text, e.severity);
    // The sockets to ports 9100 and 9101 give the same text, as the port is not shown, and both
    // must be there: equal texts are not merged.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, EventSeverity>>{
                       {"resolver → 10.77.0.1 established", EventSeverity::Ok},
                       {"client → 10.77.0.1 established", EventSeverity::Ok},
                       {"client → 10.77.0.1 established", EventSeverity::Ok},
                       {"client → 10.77.0.1 closed", EventSeverity::Info},
                   }));
}

TEST(TimelineEvents, RttSpikes) {
    // text and detail are either both set or both empty; empty means that no spike may be
    // reported. The age is the time since the pass that measured the spike.
    struct Case {
        const char* name;
        RttHistory history;
        Clock::duration every;  // the passes' real spacing
        std::optional<std::string> text, detail;
        seconds age;
    };
    using std::chrono::milliseconds;
    // The baseline is the mean of the present samples, the spike included: 225 / 6 = 37.5, and 120
    // / 37.5 gives 3.2. A spike must reach twice that mean and 50 ms: 60 against a mean of 44 is
    // too little, and 45 ms is refused although it is almost four times its mean of 11.7. In the
    // 500 ms case both 300 and 200 qualify against 71.1, and the newer one, two passes back, is
    // reported.
    const std::vector<Case> cases = {
        {"newest is a spike", rtts({20, 22, 21, 19, 23, 120}), seconds(5), "gateway RTT spike 120ms (baseline 37.5ms)",
         "3.2× normal", seconds(0)},
        {"not twice the baseline", rtts({40, 40, 40, 40, 60}), seconds(5), {}, {}, seconds(0)},
        {"four samples are too few", rtts({20, 20, 20, 200}), seconds(5), {}, {}, seconds(0)},
        {"missing samples neither count nor match", rtts({20, 20, std::nullopt, 20, 20, 120, std::nullopt}),
         seconds(5), "gateway RTT spike 120ms (baseline 40.0ms)", "3.0× normal", seconds(5)},
        // Measured: at refresh_rate_ms = 100 the passes, stretched by the pings, came 5 s apart, and
        // a spike seven passes back read "7s ago" instead of 35 s.
        {"refresh 100 ms, passes stretched to 5 s", rtts({20, 20, 20, 20, 300, 20, 20, 20, 20, 20, 20, 20}),
         seconds(5), "gateway RTT spike 300ms (baseline 43.3ms)", "6.9× normal", seconds(35)},
        {"refresh 100 ms, passes 500 ms apart: the newest spike wins", rtts({20, 20, 20, 20, 300, 20, 200, 20, 20}),
         milliseconds(500), "gateway RTT spike 200ms (baseline 71.1ms)", "2.8× normal", seconds(1)},
        {"refresh 1 s, passes 5 s apart", rtts({20, 20, 20, 20, 200, 20}), seconds(5),
         "gateway RTT spike 200ms (baseline 50.0ms)", "4.0× normal", seconds(5)},
        {"below 50 ms is never a spike", rtts({5, 5, 5, 5, 5, 45}), seconds(5), {}, {}, seconds(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto status = probed(c.history, c.every);
        const auto spike = rtt_spike("gateway", status.gateway_history, status.gateway_probe_times);
        // Stops at a mismatch before either side is dereferenced. Cases that expect no spike have
        // nothing further to compare and are skipped.
        ASSERT_EQ(spike.has_value(), c.text.has_value());
        if (!spike) continue;
        EXPECT_EQ(spike->text, *c.text);
        EXPECT_EQ(spike->detail, *c.detail);
        EXPECT_EQ(event_age_text(spike->time, NOW), event_age_text(NOW - c.age, NOW));
        EXPECT_EQ(spike->severity, EventSeverity::Warn);
        EXPECT_EQ(spike->category, EventCategory::Rtt);
    }
    // Only the newest 20 entries are looked at.
    RttHistory old_spike = rtts({20, 20, 20, 20, 500});
    // Twenty normal samples follow the spike, which makes it the 21st newest and puts it just
    // outside the window.
    for (int i = 0; i < 20; ++i) old_spike.push_back(20);
    auto status = probed(old_spike, seconds(5));
    EXPECT_FALSE(rtt_spike("DNS", status.gateway_history, status.gateway_probe_times));
    // Dropping one sample brings the spike back in as the oldest of the 20.
    old_spike.pop_back();
    // The status is built again because the probe times are laid out from the newest sample
    // backwards; after the pop each remaining sample belongs to a later time.
    status = probed(old_spike, seconds(5));
    // Nineteen passes of 5 s lie between the spike and NOW. Its mean is (500 + 19 * 20) / 20 = 44,
    // so it clearly counts once it is in the window.
    EXPECT_EQ(rtt_spike("DNS", status.gateway_history, status.gateway_probe_times)->time, NOW - seconds(5 * 19));
    // A spike whose probe time is unknown gives no made-up age.
    status.gateway_probe_times.clear();
    EXPECT_FALSE(rtt_spike("DNS", status.gateway_history, status.gateway_probe_times));
}

TEST(TimelineEvents, DnsErrors) {
    namespace pk = collectors::packets;
    // The wall-clock instant that corresponds to NOW. An event's time is found by taking the
    // record's wall-clock age off NOW, so the two have to be passed as a pair.
    const std::int64_t wall_now = wall_ns(1'800'000'000);
    // By default a record is an NXDOMAIN answer from port 53 that another program asked for. A
    // stamp of 0 means the record has no capture time.
    auto rec = [&](std::string protocol, std::string info, std::int64_t stamp_ns, std::optional<std::uint16_t> port = 53,
                   std::optional<std::uint8_t> rcode = 3, bool own = false) {
        pk::PacketRecord r;
        r.protocol = std::move(protocol);
        r.info = std::move(info);
        r.src = "10.77.0.1";
        r.src_port = port;
        r.timestamp_ns = stamp_ns;
        r.dns_rcode = rcode;
        r.own_lookup = own;
        return std::make_shared<const pk::PacketRecord>(std::move(r));
    };
    struct Case {
        const char* name;
        std::string protocol, info;
        std::optional<std::uint8_t> rcode;
        std::optional<std::string> text;
        bool own = false;
    };
    // The label comes from the header's code; the info is only shown.
    const std::vector<Case> cases = {
        {"nxdomain", "DNS", "DNS Response, 0 answers, Name Error (NXDOMAIN)", 3,
         "NXDOMAIN  DNS Response, 0 answers, Name Error (NXDOMAIN)"},
        {"server failure", "DNS", "DNS Response, 0 answers, Server Failure", 2,
         "SERVFAIL  DNS Response, 0 answers, Server Failure"},
        {"refused", "DNS", "DNS Response, 0 answers, Refused", 5, "REFUSED  DNS Response, 0 answers, Refused"},
        {"format error", "DNS", "DNS Response, 0 answers, Format Error", 1, "FORMERR  DNS Response, 0 answers, Format Error"},
        {"not implemented", "DNS", "x", 4, "NOTIMP  x"},
        {"unknown code", "DNS", "DNS Response, 0 answers, Unknown", 9, "RCODE 9  DNS Response, 0 answers, Unknown"},
        {"no error, whatever the words", "DNS", "DNS Response, 1 answers, No Error NXDOMAIN refused", 0, {}},
        {"a query is none", "DNS", "10.77.0.2 → 10.77.0.1 DNS Query A nxdomain-is-fine.example.test", {}, {}},
        {"the program's own lookup", "DNS", "DNS Response, 0 answers, Name Error (NXDOMAIN)", 3, {}, true},
        {"mDNS never", "mDNS", "DNS Response, 0 answers, Name Error (NXDOMAIN)", 3, {}},
        {"protocol exactly DNS", "dns", "NXDOMAIN", 3, {}},
        {"info cut to 60", "DNS", "NXDOMAIN " + std::string(80, 'x'), 3, "NXDOMAIN  NXDOMAIN " + std::string(50, 'x') + "…"},
    };
    // Each case has a store to itself with an unstamped record, so one event or none is the whole
    // result. For the 60-character case the info keeps 59 characters, the 9 of "NXDOMAIN " and 50
    // x, and the ellipsis is the sixtieth.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TimelineEvent> out;
        append_dns_error_events(out, collectors::packets::PacketStore{rec(c.protocol, c.info, 0, 53, c.rcode, c.own)}, NOW,
                                wall_now);
        ASSERT_EQ(out.size(), c.text ? 1u : 0u);
        if (!c.text) continue;
        EXPECT_EQ(out[0].text, *c.text);
        EXPECT_EQ(out[0].detail, "from 10.77.0.1:53");
        EXPECT_EQ(out[0].severity, EventSeverity::Warn);
        EXPECT_EQ(out[0].category, EventCategory::Dns);
    }

    // Capture times: placed before now by their wall-clock age, never after now; no stamp is now.
    // Newest record first; the 201st newest is never looked at.
    pk::PacketStore store;
    // The store holds 1 + 196 + 4 = 201 records, which makes this one the 201st newest. It would
    // qualify as an error in all other respects, so its absence proves the limit; changing the 196
    // below moves that edge.
    store.push_back(rec("DNS", "NXDOMAIN oldest", wall_now));
    // Answers with code 0 take up room in the window without giving events, so the limit is on
    // records looked at and not on errors found.
    for (int i = 0; i < 196; ++i) store.push_back(rec("DNS", "No Error", wall_now, 53, 0));
    store.push_back(rec("DNS", "NXDOMAIN 90 s old", wall_now - wall_ns(90)));
    store.push_back(rec("DNS", "NXDOMAIN unstamped", 0, std::nullopt));
    store.push_back(rec("DNS", "NXDOMAIN from the future", wall_now + wall_ns(30)));
    store.push_back(rec("DNS", "NXDOMAIN newest", wall_now - wall_ns(2)));
    std::vector<TimelineEvent> out;
    append_dns_error_events(out, store, NOW, wall_now);
    // Of the 200 records in reach, just the last four carry an error code.
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].text, "NXDOMAIN  NXDOMAIN newest");
    EXPECT_EQ(out[0].time, NOW - seconds(2));
    // The record stamped 30 s ahead is placed at NOW. Left in the future it would sort above real
    // events and have a negative age.
    EXPECT_EQ(out[1].time, NOW);
    EXPECT_EQ(out[2].time, NOW);
    // A record without a source port is shown with port 0, not dropped.
    EXPECT_EQ(out[2].detail, "from 10.77.0.1:0");
    EXPECT_EQ(out[3].text, "NXDOMAIN  NXDOMAIN 90 s old");
    EXPECT_EQ(event_age_text(out[3].time, NOW), "1m ago");
}

TEST(TimelineEvents, MergedNewestFirstWithTiesInBuildOrder) {
    // Nothing has been fed in yet, so this also shows that a fresh app brings no events of its
    // own.
    App app = App::for_tests();
    EXPECT_TRUE(timeline_events(app, Clock::now()).empty());

    // The real clock is needed here, because push_alert takes no time and the alert is stamped
    // when it is raised.
    const auto now = Clock::now();
    app.intel.push_alert(AlertSeverity::Critical, AlertCategory::PortScan, "Port scan from 10.77.0.1", "");
    collectors::connections::Connection c;
    c.protocol = "TCP";
    c.remote_addr = "10.77.0.1:22";
    c.state = "ESTABLISHED";
    // The tracker is told that this connection was seen 20 s ago, the same instant as the first
    // interface event below. That tie is what the test is about.
    app.connection_tracker.update({c}, now - seconds(20));
    app.interface_events = {InterfaceEvent{"lab0", "", now - seconds(20), InterfaceEventKind::Down},
                            InterfaceEvent{"lab0", "", now - seconds(40), InterfaceEventKind::Up}};
    auto nxdomain = lumacord::testing::record(1, "DNS", "NXDOMAIN");
    nxdomain.dns_rcode = 3;
    lumacord::testing::add_records(app, {nxdomain});

    // Asked one second later than now. The alert was stamped slightly after now was read, so at
    // plain now the unstamped DNS error, which takes the time of asking, would sort below it. The
    // margin holds as long as the lines between take less than a second.
    const auto events = timeline_events(app, now + seconds(1));
    std::vector<std::string> texts;
    for (const auto& e : events) texts.push_back(e.text);
    // The unstamped DNS error is stamped now; the alert was raised a moment ago; the connection
    // and the first interface event share their time and keep the build order.
    EXPECT_EQ(texts, (std::vector<std::string>{"NXDOMAIN  NXDOMAIN", "Port Scan  Port scan from 10.77.0.1",
                                               "— → 10.77.0.1 established", "lab0 down", "lab0 up"}));
}

// Three formats for three places: the age keeps the largest unit, the connection duration the two
// largest, and the session duration leaves out seconds once there is a minute.
TEST(TimelineTexts, AgesAndDurations) {
    const std::vector<std::pair<std::int64_t, std::string>> ages = {
        {-5, "0s ago"},       {0, "0s ago"},      {59, "59s ago"},     {60, "1m ago"},  {3599, "59m ago"},
        {3600, "1h ago"},     {86399, "23h ago"}, {86400, "1d ago"},   {200000, "2d ago"},
    };
    // The value is cut, not rounded: 3599 s are still "59m ago" and 200000 s, 2.3 days, are "2d
    // ago". A time after now reads "0s ago".
    for (const auto& [a, want] : ages) EXPECT_EQ(event_age_text(NOW - seconds(a), NOW), want) << a;
    const std::vector<std::pair<std::int64_t, std::string>> seen = {
        {-3, "0s"}, {59, "59s"}, {65, "1m5s"}, {3599, "59m59s"}, {3600, "1h0m"}, {7384, "2h3m"},
    };
    // 7384 s are 2 h 3 min 4 s and the seconds are dropped. A negative duration, possible when two
    // times are out of order, counts as 0.
    for (const auto& [d, want] : seen) EXPECT_EQ(seen_duration_text(seconds(d)), want) << d;
    const std::vector<std::pair<std::int64_t, std::string>> session = {
        {59, "59s"}, {65, "1m"}, {3599, "59m"}, {3661, "1h1m"},
    };
    // 65 s read "1m" here but "1m5s" in the connection text above, so the two functions cannot be
    // swapped.
    for (const auto& [d, want] : session) EXPECT_EQ(session_duration_text(seconds(d)), want) << d;
}

TEST(TimelineFilters, RulesPerFilter) {
    // There is one event for each category and a second alert with a lower severity, so filters on
    // severity and filters on category select different sets.
    const std::vector<TimelineEvent> events = {
        event("crit alert", seconds(1), EventSeverity::Crit, EventCategory::Alert),
        event("warn alert", seconds(2), EventSeverity::Warn, EventCategory::Alert),
        event("conn", seconds(3), EventSeverity::Ok, EventCategory::Conn),
        event("dns", seconds(4), EventSeverity::Warn, EventCategory::Dns),
        event("rtt", seconds(5), EventSeverity::Warn, EventCategory::Rtt),
        event("iface", seconds(6), EventSeverity::Info, EventCategory::Iface),
    };
    // Crit and Warn look at the severity and ignore the category, so one event can pass several
    // filters: "dns" passes All, Warn and Dns. Alerts have no category filter and are reached
    // through their severity. The order of the events is kept throughout.
    const std::vector<std::pair<TimelineFilter, std::vector<std::string>>> cases = {
        {TimelineFilter::All, {"crit alert", "warn alert", "conn", "dns", "rtt", "iface"}},
        {TimelineFilter::Crit, {"crit alert"}},
        {TimelineFilter::Warn, {"warn alert", "dns", "rtt"}},
        {TimelineFilter::Conn, {"conn"}},
        {TimelineFilter::Dns, {"dns"}},
        {TimelineFilter::Rtt, {"rtt"}},
        {TimelineFilter::Iface, {"iface"}},
    };
    App app = App::for_tests();
    for (const auto& [filter, want] : cases) {
        app.timeline_filter = filter;
        std::vector<std::string> got;
        // The result holds pointers into events and no copies, so that vector must stay alive and
        // unchanged while the result is in use.
        for (const TimelineEvent* e : filter_timeline_events(events, app)) got.push_back(e->text);
        EXPECT_EQ(got, want) << label(filter);
    }
}

TEST(TimelineActivity, ColumnsAndColours) {
    const Theme theme = Theme::from_name("dark");
    // 600 seconds on 120 columns: the last 120 seconds; a 5-s-old Crit marks the sixth column
    // from the right; Warn + Crit in one second is `error`; Info and Ok stay `good`.
    std::vector<std::uint64_t> rx(600);
    // Each sample holds its own index, so the values in the strip tell which samples were picked:
    // 120 columns of 600 must show 480 to 599.
    for (std::size_t i = 0; i < rx.size(); ++i) rx[i] = i;
    const std::vector<TimelineEvent> events = {
        event("crit", seconds(5), EventSeverity::Crit, EventCategory::Alert),
        event("warn", seconds(7), EventSeverity::Warn, EventCategory::Rtt),
        event("warn", seconds(7), EventSeverity::Warn, EventCategory::Dns),
        event("warn", seconds(9), EventSeverity::Warn, EventCategory::Dns),
        event("crit", seconds(9), EventSeverity::Crit, EventCategory::Alert),
        event("ok", seconds(11), EventSeverity::Ok, EventCategory::Conn),
        event("info", seconds(12), EventSeverity::Info, EventCategory::Iface),
        event("too old", seconds(600), EventSeverity::Crit, EventCategory::Alert),
    };
    // The fourth argument is the time one sample stands for. With one second, an event that is n
    // seconds old belongs n columns left of the last column, 119.
    const ActivityStrip strip = activity_strip(rx, events, NOW, seconds(1), 120, theme);
    ASSERT_EQ(strip.values.size(), 120u);
    EXPECT_EQ(strip.values.front(), 480u);
    EXPECT_EQ(strip.values.back(), 599u);
    // 119 - 5 = 114 and 119 - 9 = 110 are critical, 119 - 7 = 112 a warning. The most severe event
    // of a column decides its colour, whichever came first, and two warnings do not add up to an
    // error. The event from 600 s ago falls off the left edge and must not colour column 0.
    for (std::size_t i = 0; i < 120; ++i) {
        tui::Color want = theme.good;
        if (i == 114 || i == 110) want = theme.error;
        if (i == 112) want = theme.warning;
        EXPECT_EQ(strip.colors[i], want) << "column " << i;
    }
    // Fewer seconds than columns: empty columns on the left, the newest second last.
    const ActivityStrip short_strip = activity_strip({7, 8, 9}, {event("w", seconds(2), EventSeverity::Warn,
                                                                       EventCategory::Dns)},
                                                     NOW, seconds(1), 5, theme);
    EXPECT_EQ(short_strip.values, (std::vector<std::uint64_t>{0, 0, 7, 8, 9}));
    // The event is 2 s old, so its column is 4 - 2 = 2, where the oldest of the three samples
    // lies. Columns 0 and 1 have no sample and keep the normal colour.
    EXPECT_EQ(short_strip.colors[2], theme.warning);
    EXPECT_EQ(short_strip.colors[0], theme.good);

    // One sample a tick, whatever the refresh rate: an event lies as many columns from the newest as
    // samples were taken since (at 100 ms a 5-s-old alert is 50 columns back, not 5).
    using std::chrono::milliseconds;
    // The second number is the age of 5000 ms divided by the tick: 50, 20, 5 and 1.
    const std::pair<milliseconds, std::size_t> rates[] = {
        {milliseconds(100), 50}, {milliseconds(250), 20}, {milliseconds(1000), 5}, {milliseconds(5000), 1}};
    for (const auto& [tick, columns_back] : rates) {
        const ActivityStrip at = activity_strip(rx, {event("crit", seconds(5), EventSeverity::Crit, EventCategory::Alert)},
                                                NOW, tick, 120, theme);
        for (std::size_t i = 0; i < 120; ++i)
            EXPECT_EQ(at.colors[i], i == 119 - columns_back ? theme.error : theme.good)
                << "column " << i << " at " << tick.count() << " ms";
    }

    // Loopback is not traffic; the others add up aligned at their oldest samples.
    std::vector<collectors::traffic::InterfaceStats> stats(3);
    // The loopback entry comes first and has large values, so adding it or taking its length as
    // the measure would show in the result.
    stats[0].name = "lo";
    stats[0].rx_history = {1000, 1000};
    stats[1].name = "lab0";
    stats[1].rx_history = {1, 2, 3};
    stats[2].name = "eth1";
    stats[2].rx_history = {10};
    // 1 + 10 = 11 stands at the front: the single sample of eth1 is added to the oldest of lab0
    // and not to the newest.
    EXPECT_EQ(activity_traffic(stats), (std::vector<std::uint64_t>{11, 2, 3}));
}

struct Drawn {
    Buffer buf;
    std::string row(std::uint16_t y) const { return trimmed_row(buf, y); }
    // An event row from its marker on.
    std::string event_row(std::size_t i) const {
        // Starts at column 2, where the selection marker is drawn, and takes 196 cells up to
        // column 197, so the border is not part of the text.
        return trimmed(cells(buf, 2, static_cast<std::uint16_t>(FIRST_EVENT_ROW + i), 196));
    }
};

// Draws at the fixed NOW, so the ages in the rows and the columns of the strip do not depend on
// when the test runs. The frame refers to d.buf, which is why d exists before the frame and is
// returned after the render.
Drawn draw(const App& app, const std::vector<TimelineEvent>& events, const std::vector<std::uint64_t>& rx,
           Rect area = AREA) {
    Drawn d{Buffer(area)};
    tui::Frame frame(d.buf);
    render_timeline(frame, app, area, events, rx, NOW);
    return d;
}

TEST(TimelineTab, NoEvents) {
    App app = App::for_tests();
    // 65 s before NOW, which the session text shortens to "1m".
    app.session_start = NOW - seconds(65);
    const Theme& t = app.theme;
    const Drawn d = draw(app, {}, std::vector<std::uint64_t>(10, 500));
    const std::string chips = " filter   all 0   crit 0   warn 0   conn 0   dns 0   rtt 0   iface 0  ";
    const std::string session = "session  duration 1m    f cycles";
    // The chips start at the left edge and the session text ends one column before the right one.
    // The padding is computed by size(), which equals the number of columns because both texts are
    // plain ASCII.
    EXPECT_EQ(d.row(FILTER_ROW), chips + std::string(200 - chips.size() - session.size() - 1, ' ') + session);
    // Column 10 is the first letter of "all" and column 18, in the next line, the first of "crit",
    // a chip that is not chosen.
    EXPECT_EQ(d.buf.cell(10, FILTER_ROW).bg, t.selection_bg);  // "all" is current
    EXPECT_EQ(d.buf.cell(18, FILTER_ROW).fg, t.text_secondary);
    EXPECT_NE(d.row(5).find("┌ ACTIVITY  session ─"), std::string::npos) << d.row(5);
    EXPECT_NE(d.row(5).find(" density per second  cyan = now ┐"), std::string::npos) << d.row(5);
    EXPECT_NE(d.row(10).find(" 0 events  newest first ┐"), std::string::npos) << d.row(10);
    EXPECT_EQ(trimmed(cells(d.buf, 2, 11, 196)), "  AGE        KIND   CAT    EVENT");
    // Read from column 3, one to the right of where an event row has its marker.
    EXPECT_EQ(trimmed(cells(d.buf, 3, FIRST_EVENT_ROW, 196)),
              "No events yet — alerts and connection openings appear here as they happen.");
    EXPECT_EQ(d.buf.cell(3, FIRST_EVENT_ROW).fg, t.text_muted);
    // The strip: traffic bars in `good` on the right, the now marker over the last column.
    for (std::uint16_t y = 6; y <= 8; ++y) {
        // Ten samples fill columns 189 to 198, and the marker hides the newest one at 198, so the
        // traffic bar is checked beside it at 197. All samples are equal, which makes each bar
        // reach the full height of the three rows.
        EXPECT_EQ(d.buf.cell(198, y).symbol(), "│");
        EXPECT_EQ(d.buf.cell(198, y).fg, t.accent);
        EXPECT_EQ(d.buf.cell(197, y).symbol(), "█");
        EXPECT_EQ(d.buf.cell(197, y).fg, t.good);
    }
    // Far to the left of the ten samples, so the strip is blank there.
    EXPECT_EQ(d.buf.cell(100, 8).symbol(), " ");
    EXPECT_NE(d.row(48).find("Enter:→Connections"), std::string::npos) << d.row(48);
    EXPECT_NE(d.row(48).find("f:Filter  "), std::string::npos) << d.row(48);
}

TEST(TimelineTab, RowsFromTheSelectionAndStripColours) {
    App app = App::for_tests();
    const Theme& t = app.theme;
    // The third event carries an escape sequence that would retitle the user's terminal, and its
    // text and detail are both too long. It checks the cleaning and the cutting in one row.
    const std::vector<TimelineEvent> events = {
        event("Port Scan  Port scan from 10.77.0.1", seconds(5), EventSeverity::Crit, EventCategory::Alert,
              "27 ports in 30s"),
        event("sshd → 10.77.0.1 established", seconds(12), EventSeverity::Ok, EventCategory::Conn, "TCP  age 2m0s"),
        event("lab\x1b]0;owned\x07" + std::string(60, 'x') + " down", seconds(90), EventSeverity::Warn,
              EventCategory::Iface, std::string(70, 'd')),
        event("NXDOMAIN  DNS Response", seconds(4000), EventSeverity::Warn, EventCategory::Dns, "from 10.77.0.1:53"),
    };
    // Enough equal samples to fill all columns, so each column has a bar whose colour can be read
    // in the lowest row.
    std::vector<std::uint64_t> rx(600, 1000);
    Drawn d = draw(app, events, rx);
    EXPECT_EQ(d.event_row(0), "▸ 5s ago     CRIT  ALERT  Port Scan  Port scan from 10.77.0.1  27 ports in 30s");
    EXPECT_EQ(d.event_row(1), "  12s ago    OK    CONN   sshd → 10.77.0.1 established  TCP  age 2m0s");
    const std::string row2 = d.event_row(2);
    EXPECT_EQ(row2.find('\x1b'), std::string::npos);
    EXPECT_EQ(row2.find('\x07'), std::string::npos);
    // The detail of 70 letters is cut to 49 and an ellipsis, 50 characters in all; the ellipsis
    // before it ends the shortened text.
    EXPECT_NE(row2.find("…  " + std::string(49, 'd') + "…"), std::string::npos) << row2;
    EXPECT_EQ(d.event_row(3), "  1h ago     WARN  DNS    NXDOMAIN  DNS Response  from 10.77.0.1:53");
    EXPECT_EQ(d.event_row(4), "");
    EXPECT_NE(d.row(10).find(" 4 events  newest first ┐"), std::string::npos);
    // The selected row's background spans the row; severities in their colours, bold.
    EXPECT_EQ(d.buf.cell(2, FIRST_EVENT_ROW).fg, t.accent);
    EXPECT_EQ(d.buf.cell(2, FIRST_EVENT_ROW).bg, t.selection_bg);
    EXPECT_EQ(d.buf.cell(197, FIRST_EVENT_ROW).bg, t.selection_bg);
    // The row below keeps the terminal's default background, so the highlight ends with the
    // selected row.
    EXPECT_EQ(d.buf.cell(197, FIRST_EVENT_ROW + 1).bg, tui::Color::reset());
    // Column 15 is where the severity word starts: the marker and its blank at 2 and 3, then 11
    // cells for the age.
    EXPECT_EQ(d.buf.cell(15, FIRST_EVENT_ROW).fg, t.error);
    EXPECT_EQ(d.buf.cell(15, FIRST_EVENT_ROW + 1).fg, t.good);
    EXPECT_EQ(d.buf.cell(15, FIRST_EVENT_ROW + 2).fg, t.warning);
    EXPECT_TRUE(tui::has(d.buf.cell(15, FIRST_EVENT_ROW).modifier, tui::Modifier::Bold));
    // ACTIVITY: inner columns 1..198, the newest second under the marker at 198; the 5-s-old
    // alert colours column 193, the 12-s-old connection leaves 186 `good`.
    EXPECT_EQ(d.buf.cell(193, 8).fg, t.error);
    // The neighbouring column stays normal, so the alert colours its own second and nothing beside
    // it.
    EXPECT_EQ(d.buf.cell(192, 8).fg, t.good);
    EXPECT_EQ(d.buf.cell(186, 8).fg, t.good);

    // The list starts at the selection; a selection past the end shows the last event, highlighted.
    app.timeline_selected = 2;
    // Event 2 moves to the first row and the two newer ones are no longer drawn. The marker
    // therefore stands in the top row whatever the selection is.
    d = draw(app, events, rx);
    EXPECT_TRUE(d.event_row(0).starts_with("▸ 1m ago     WARN  IFACE")) << d.event_row(0);
    EXPECT_TRUE(d.event_row(1).starts_with("  1h ago")) << d.event_row(1);
    EXPECT_EQ(d.event_row(2), "");
    // Of four events the last has index 3. The drawing limits the index for itself, since the list
    // can get shorter while the stored selection keeps its old value.
    app.timeline_selected = 1000;
    d = draw(app, events, rx);
    EXPECT_TRUE(d.event_row(0).starts_with("▸ 1h ago")) << d.event_row(0);
    EXPECT_EQ(d.event_row(1), "");

    // A filter narrows the list, never the chips' counts.
    app.timeline_selected = 0;
    app.timeline_filter = TimelineFilter::Iface;
    d = draw(app, events, rx);
    // The counts are taken from the unfiltered list, and one event can be in several of them: the
    // lab0 style warning counts under both "warn 2" and "iface 1".
    EXPECT_TRUE(d.row(FILTER_ROW).starts_with(" filter   all 4   crit 1   warn 2   conn 1   dns 1   rtt 0   iface 1  "))
        << d.row(FILTER_ROW);
    // Column 63 lies in the word "iface", which starts at column 61.
    EXPECT_EQ(d.buf.cell(63, FILTER_ROW).bg, t.selection_bg);  // "iface 1"
    EXPECT_TRUE(d.event_row(0).starts_with("▸ 1m ago     WARN  IFACE")) << d.event_row(0);
    EXPECT_EQ(d.event_row(1), "");
}

TEST(TimelineTab, SmallAreasAndEventRows) {
    App app = App::for_tests();
    const std::vector<TimelineEvent> events = {event("a", seconds(1), EventSeverity::Ok, EventCategory::Conn),
                                               event("b", seconds(2), EventSeverity::Ok, EventCategory::Conn)};
    // Drawn once with events and once with nothing, since the empty list takes the path of the
    // placeholder text. The last area has no cells at all.
    for (const Rect area : {Rect{0, 0, 80, 24}, Rect{0, 0, 40, 10}, Rect{0, 0, 1, 1}, Rect{0, 0, 0, 0}}) {
        EXPECT_NO_FATAL_FAILURE(draw(app, events, {1, 2, 3}, area));
        EXPECT_NO_FATAL_FAILURE(draw(app, {}, {}, area));
    }
    // 40 x 10: the EVENTS block gets no room for a row, so nothing is clickable there.
    auto drawn_rows = [&](const std::vector<TimelineEvent>& list, Rect area) {
        // The buffer is gone when the lambda returns; only the record of which event was drawn on
        // which row is handed out.
        Buffer buf(area);
        tui::Frame frame(buf);
        return render_timeline(frame, app, area, list, {}, NOW);
    };
    EXPECT_FALSE(drawn_rows(events, Rect{0, 0, 40, 10}).at(8));

    // The rows given back for a click: from row 12 on, the selected event first.
    struct Case {
        std::size_t selected, shown;
        std::uint16_t row;
        std::optional<std::size_t> want;
    };
    // The expected index is selected + row - 12, if such an event exists: 3 + 13 - 12 = 4, while
    // row 14 would need index 5 of 5 and gives none. A selection of 99 is first limited to 4. With
    // 100 events the last usable row is 45, index 33, because 46 is the lower border. Rows 10 and
    // 11 are the upper border and the header.
    const std::vector<Case> cases = {
        {0, 5, 12, 0},  {0, 5, 14, 2},  {3, 5, 12, 3},  {3, 5, 13, 4},  {3, 5, 14, {}}, {0, 5, 11, {}},
        {0, 5, 10, {}}, {0, 0, 12, {}}, {99, 5, 12, 4}, {99, 5, 13, {}}, {0, 100, 45, 33}, {0, 100, 46, {}},
    };
    for (const auto& c : cases) {
        std::vector<TimelineEvent> list;
        for (std::size_t i = 0; i < c.shown; ++i)
            list.push_back(event("e" + std::to_string(i), seconds(i + 1), EventSeverity::Ok, EventCategory::Conn));
        app.timeline_selected = c.selected;
        // Kept in a variable because the pointer returned by at() refers into it.
        const auto drawn = drawn_rows(list, AREA);
        const DrawnEvent* hit = drawn.at(c.row);
        // Both sides become optional texts, so a missing hit and a wrong event are caught by one
        // comparison and a null pointer is never read.
        EXPECT_EQ(hit ? std::optional<std::string>(hit->text) : std::nullopt,
                  c.want ? std::optional<std::string>("e" + std::to_string(*c.want)) : std::nullopt)
            << "selected " << c.selected << " shown " << c.shown << " row " << c.row;
    }
}

}  // namespace
}  // namespace lumacord::ui::timeline
