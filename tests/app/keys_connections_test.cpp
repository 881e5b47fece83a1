// The Connections tab's keys on fixture connections, and the address helpers behind them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../collectors/packets/frames.hpp"
#include "app.hpp"
#include "app/keys_connections.hpp"
#include "collectors/packets/filter.hpp"
#include "collectors/packets/frame.hpp"

namespace lumacord {
namespace {

using collectors::connections::Connection;
using tui::KeyCode;
using tui::KeyEvent;

KeyEvent ch(char32_t c) { return KeyEvent{KeyCode::Char(c)}; }
const KeyEvent ENTER{KeyCode::Enter};

// The local address is the same for every row, so the tests tell rows apart by process, remote
// address and state.
Connection conn(std::string process, std::string remote, std::string state = "ESTABLISHED") {
    Connection c;
    c.protocol = "TCP";
    c.local_addr = "10.77.0.2:40000";
    c.remote_addr = std::move(remote);
    c.state = std::move(state);
    c.process_name = std::move(process);
    return c;
}

// Shown in the default grouping (by process) as: client (1.1.1.1:443), curl (10.77.1.2:8080),
// nginx (0.0.0.0:*, LISTEN), sshd ([fd77::1]:22), zeta (*:*).
void publish(App& app) {
    // This is the list the tab's keys read, guarded by its mutex. The lock ends with the function,
    // before a case presses its first key.
    auto& shared = app.connections.shared();
    std::lock_guard lock(shared.mutex);
    // Stored in a different order from the one shown, so a key that indexed the raw list would be
    // caught: index 1 is nginx here, but curl on screen.
    shared.connections = {conn("zeta", "*:*", "UNCONN"), conn("nginx", "0.0.0.0:*", "LISTEN"),
                          conn("curl", "10.77.1.2:8080"), conn("sshd", "[fd77::1]:22"), conn("client", "1.1.1.1:443")};
}

// Collects the hosts that T hands over, in the order of the presses; an empty list means no trace
// was asked for.
struct Recorded {
    std::vector<std::string> traceroutes;
};

// Puts the app on the Connections tab with the five fixture rows and swaps the traceroute pass for
// one that only records its target. The lambda holds r by reference, so r must outlive the app:
// callers declare it first.
void prepare(App& app, Recorded& r) {
    app.current_tab = Tab::Connections;
    app.passes.traceroute = [&r](std::string target) { r.traceroutes.push_back(std::move(target)); };
    publish(app);
}

TEST(ConnectionsKeys, Table) {
    // setup runs after prepare and may override what it set; then the keys are pressed in order,
    // and check sees the final state only, not the steps between.
    struct Case {
        const char* name;
        std::function<void(App&)> setup;
        std::vector<KeyEvent> keys;
        std::function<void(const App&, const Recorded&)> check;
    };
    const std::vector<Case> cases = {
        {"f cycles the state filter and selects row 0", [](App& a) { a.connection_selected = 3; },
         {ch(U'f')},
         [](const App& a, const Recorded&) {
             EXPECT_EQ(a.state_filter, ConnectionStateFilter::Established);
             // A new state filter changes which rows are listed, so the old index 3 would point at
             // some other row.
             EXPECT_EQ(a.connection_selected, 0u);
         }},
        {"f four times is back at all", [](App&) {}, {ch(U'f'), ch(U'f'), ch(U'f'), ch(U'f')},
         [](const App& a, const Recorded&) { EXPECT_EQ(a.state_filter, ConnectionStateFilter::All); }},
        {"f with the traceroute open does nothing", [](App& a) { a.traceroute_open = true; a.connection_selected = 3; },
         {ch(U'f')},
         [](const App& a, const Recorded&) {
             EXPECT_EQ(a.state_filter, ConnectionStateFilter::All);
             EXPECT_EQ(a.connection_selected, 3u);
         }},
        {"G cycles the grouping and keeps the selection", [](App& a) { a.connection_selected = 2; },
         {ch(U'G'), ch(U'G')},
         [](const App& a, const Recorded&) {
             // The cycle has three modes and starts at Process: two presses reach None, and the
             // third, in the next case, is back at Process. Unlike f, G leaves the selected index
             // alone.
             EXPECT_EQ(a.group_mode, ConnectionGroupMode::None);
             EXPECT_EQ(a.connection_selected, 2u);
         }},
        {"G wraps", [](App&) {}, {ch(U'G'), ch(U'G'), ch(U'G')},
         [](const App& a, const Recorded&) { EXPECT_EQ(a.group_mode, ConnectionGroupMode::Process); }},
        {"G with the traceroute open does nothing", [](App& a) { a.traceroute_open = true; }, {ch(U'G')},
         [](const App& a, const Recorded&) { EXPECT_EQ(a.group_mode, ConnectionGroupMode::Process); }},
        {"T traces the highlighted row's host", [](App& a) { a.connection_selected = 1; a.traceroute_scroll = 7; },
         {ch(U'T')},
         [](const App& a, const Recorded& r) {
             EXPECT_EQ(r.traceroutes, std::vector<std::string>{"10.77.1.2"});
             EXPECT_TRUE(a.traceroute_open);
             EXPECT_EQ(a.traceroute_scroll, 0u);
         }},
        {"T gives an IPv6 host without brackets", [](App& a) { a.connection_selected = 3; }, {ch(U'T')},
         [](const App&, const Recorded& r) { EXPECT_EQ(r.traceroutes, std::vector<std::string>{"fd77::1"}); }},
        {"T acts on the highlighted row of the filtered list, also past its end",
         [](App& a) { a.connection_selected = 4; a.connection_filter = "1."; }, {ch(U'T')},
         // The filter leaves client and curl; the highlighted row is the last, curl.
         [](const App&, const Recorded& r) { EXPECT_EQ(r.traceroutes, std::vector<std::string>{"10.77.1.2"}); }},
        {"T follows the column sort", [](App& a) {
             // Ungrouped, the column sort alone decides the order. Grouped by process the first
             // row would be client, so getting sshd's address shows that T looks the row up in the
             // sorted list.
             a.group_mode = ConnectionGroupMode::None;
             a.sort_states[1] = sort::SortState{5, false};  // remote address, descending: IPv6 first
         },
         {ch(U'T')},
         [](const App&, const Recorded& r) { EXPECT_EQ(r.traceroutes, std::vector<std::string>{"fd77::1"}); }},
        {"T on a row without a host does nothing", [](App& a) { a.connection_selected = 4; }, {ch(U'T')},
         [](const App& a, const Recorded& r) {
             // Row 4 is zeta with *:*, which splits into neither host nor port, so there is
             // nothing to trace and the popup must not open.
             EXPECT_TRUE(r.traceroutes.empty());
             EXPECT_FALSE(a.traceroute_open);
         }},
        {"T with the traceroute open does nothing", [](App& a) { a.traceroute_open = true; a.traceroute_scroll = 4; },
         {ch(U'T')},
         [](const App& a, const Recorded& r) {
             // A second T while the popup is open neither starts another trace nor moves the
             // scroll of the one being read.
             EXPECT_TRUE(r.traceroutes.empty());
             EXPECT_EQ(a.traceroute_scroll, 4u);
         }},
        {"T on an empty filtered list does nothing", [](App& a) { a.connection_filter = "nothing like it"; }, {ch(U'T')},
         [](const App& a, const Recorded& r) {
             // A selection past the end normally falls back to the last row, but an empty list has
             // no last row, so this needs its own check.
             EXPECT_TRUE(r.traceroutes.empty());
             EXPECT_FALSE(a.traceroute_open);
         }},
        {"Enter filters the Packets tab on the row's host and port",
         [](App& a) {
             a.connection_selected = 1;
             a.packet_scroll = 40;
             a.display_filter_editing = true;
         },
         {ENTER},
         [](const App& a, const Recorded&) {
             EXPECT_EQ(a.current_tab, Tab::Packets);
             EXPECT_EQ(a.display_filter, "10.77.1.2 and port 8080");
             // The committed filter and the text of its input line are set together, and an edit
             // that was open on the Packets tab is ended, so the two cannot disagree after the
             // jump.
             EXPECT_EQ(a.display_filter_input, "10.77.1.2 and port 8080");
             EXPECT_FALSE(a.display_filter_editing);
             EXPECT_EQ(a.packet_scroll, 0u);
             EXPECT_FALSE(a.packet_follow);
         }},
        {"Enter on *:* commits the empty filter", [](App& a) { a.connection_selected = 4; }, {ENTER},
         [](const App& a, const Recorded&) {
             EXPECT_EQ(a.current_tab, Tab::Packets);
             // The filter is set but empty here, which is not the same as unset: on an empty list,
             // two cases below, it stays without a value.
             EXPECT_EQ(a.display_filter, "");
         }},
        {"Enter past the end of the state-filtered list takes the last row",
         [](App& a) { a.connection_selected = 9; a.state_filter = ConnectionStateFilter::Listen; }, {ENTER},
         [](const App& a, const Recorded&) { EXPECT_EQ(a.display_filter, "0.0.0.0"); }},
        {"Enter on an empty list does nothing", [](App& a) { a.state_filter = ConnectionStateFilter::TimeWait; },
         {ENTER},
         [](const App& a, const Recorded&) {
             // No fixture connection is in TIME_WAIT, so this state filter leaves no row for Enter
             // to act on.
             EXPECT_EQ(a.current_tab, Tab::Connections);
             EXPECT_FALSE(a.display_filter);
         }},
        {"/ then typing narrows; Enter commits and Enter again jumps",
         [](App&) {}, {ch(U'/'), ch(U's'), ch(U's'), ch(U'h'), ENTER, ENTER},
         [](const App& a, const Recorded&) {
             // The first Enter only closes the input line; the second acts on the narrowed list,
             // where sshd is the one row left. Its fd77::1 is written out in eight groups for the
             // display filter.
             EXPECT_EQ(a.connection_filter, "ssh");
             EXPECT_EQ(a.display_filter, "fd77:0:0:0:0:0:0:1 and port 22");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the app so that it is destroyed after it: the app's traceroute pass
        // refers to it. Both are new for each case, so no selection, filter or sort leaks into the
        // next.
        Recorded r;
        App app = App::for_tests();
        prepare(app, r);
        c.setup(app);
        for (const KeyEvent& k : c.keys) EXPECT_FALSE(app.handle_key(k));
        c.check(app, r);
    }
}

TEST(ConnectionsKeys, KeysOfOtherTabsDoNothingHere) {
    Recorded r;
    App app = App::for_tests();
    prepare(app, r);
    // prepare has just chosen Connections, so the tab is changed afterwards. The rows are still
    // published, which means the keys stay idle because of the tab and not for lack of data.
    app.current_tab = Tab::Interfaces;
    app.handle_key(ch(U'T'));
    app.handle_key(ch(U'G'));
    app.handle_key(ENTER);
    EXPECT_TRUE(r.traceroutes.empty());
    EXPECT_EQ(app.group_mode, ConnectionGroupMode::Process);
    EXPECT_EQ(app.current_tab, Tab::Interfaces);
}

TEST(SplitHostPort, Table) {
    const std::pair<const char*, HostPort> cases[] = {
        {"10.0.0.5:443", {"10.0.0.5", "443"}},
        {"[fe80::1]:22", {"fe80::1", "22"}},
        {"[fe80::1%lab0]:22", {"fe80::1%lab0", "22"}},
        {"10.0.0.5:*", {"10.0.0.5", std::nullopt}},
        {"*:53", {std::nullopt, "53"}},
        {"*:*", {}},
        {"", {}},
        {"]:80", {}},
        {"[::1]:", {"::1", ""}},
        {"localhost", {"localhost", std::nullopt}},
        {"::1", {":", "1"}},  // unbracketed IPv6: split at the last colon, as ss never prints it
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(split_host_port(text), want) << text;
}

TEST(ConnectionDisplayFilter, Table) {
    // The port is used only if it reads as a number up to 65535, and then as written, so +80 keeps
    // its sign. Anything else, such as 65536, http, a lone + or -1, drops the port and leaves the
    // host by itself.
    const std::pair<const char*, const char*> cases[] = {
        {"10.0.0.5:443", "10.0.0.5 and port 443"},
        {"10.0.0.5:*", "10.0.0.5"},
        {"*:*", ""},
        {"*:53", "port 53"},
        {"[fd77::1]:8081", "fd77:0:0:0:0:0:0:1 and port 8081"},
        {"10.0.0.5:+80", "10.0.0.5 and port +80"},
        {"10.0.0.5:65535", "10.0.0.5 and port 65535"},
        {"10.0.0.5:65536", "10.0.0.5"},
        {"10.0.0.5:http", "10.0.0.5"},
        {"10.0.0.5:", "10.0.0.5"},
        {"10.0.0.5:+", "10.0.0.5"},
        {"10.0.0.5:-1", "10.0.0.5"},
    };
    for (const auto& [remote, want] : cases) EXPECT_EQ(connection_display_filter(remote), want) << remote;
}

// ss prints IPv6 peers shortened, scoped or IPv4-mapped; the Packets list shows the capture's
// address form. The filter Enter sets must still find the connection's packets.
TEST(ConnectionDisplayFilter, FindsThePacketsOfIpv6AndMappedPeers) {
    namespace pk = collectors::packets;
    using namespace frames;
    constexpr V6 peer6{0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    constexpr V6 host6{0xfd, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};
    constexpr V4 peer4{10, 77, 1, 2};
    constexpr V4 host4{10, 77, 0, 2};
    const std::pair<const char*, Bytes> cases[] = {
        {"[fd77::1]:22", ethernet(0x86DD, ipv6(6, tcp(22, 40000, 0x18, text("x")), peer6, host6))},
        {"[fe80::21a:2bff:fe3c:4d5e%lab0]:22",
         ethernet(0x86DD, ipv6(6, tcp(40000, 22, 0x10), loopback6, link_local6))},
        {"[::ffff:10.77.1.2]:8080", ethernet(0x0800, ipv4(6, tcp(8080, 40000, 0x18, text("x")), peer4, host4))},
        {"10.77.1.2:8080", ethernet(0x0800, ipv4(6, tcp(40000, 8080, 0x10), host4, peer4))},
    };
    for (const auto& [remote, frame] : cases) {
        SCOPED_TRACE(remote);
        pk::PacketCounter counter;
        const auto packet = pk::dissect_frame(frame, frame.size(), counter, quiet_resolver());
        ASSERT_TRUE(packet);
        // The text goes through the real parser and is matched against a dissected frame, so a
        // change in how either side writes addresses fails here even if the table above still
        // passes.
        const auto filter = pk::parse_display_filter(connection_display_filter(remote));
        ASSERT_TRUE(filter) << connection_display_filter(remote);
        EXPECT_TRUE(filter->matches(*packet)) << connection_display_filter(remote) << " vs " << packet->src << " → "
                                              << packet->dst;
    }
}

}  // namespace
}  // namespace lumacord
