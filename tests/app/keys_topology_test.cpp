// The Topology tab's keys and clicks on fixture connections: the endpoint list, T, Enter, the
// arrows, and a left press on a drawn peer; the peer the keys act on is the one the tab marks.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../app_fixtures.hpp"
#include "app.hpp"
#include "app/keys_topology.hpp"
#include "tui/buffer.hpp"
#include "tui/frame.hpp"

namespace lumacord {
namespace {

using collectors::connections::Connection;
using tui::KeyCode;
using tui::KeyEvent;

// Sends key and mouse events to an App holding a fixed set of connections, then compares the App's
// state with what the Topology tab should do. The connections go into the shared, mutex-guarded
// list, and the peers come back out through topology_endpoints, whose index is what
// topology_selected holds. Traceroute requests land in a recorder instead of running. Tests that
// press on a peer draw the tab first, because a press is matched against the rows of the last
// frame.
KeyEvent ch(char32_t c) { return KeyEvent{KeyCode::Char(c)}; }
const KeyEvent ENTER{KeyCode::Enter};
const KeyEvent DOWN{KeyCode::Down};
const KeyEvent UP{KeyCode::Up};

// Local address and process are the same for every socket, so entries differ just in remote
// address and state.
Connection conn(std::string remote, std::string state = "ESTABLISHED") {
    Connection c;
    c.protocol = "TCP";
    c.local_addr = "10.77.0.2:40000";
    c.remote_addr = std::move(remote);
    c.state = std::move(state);
    c.process_name = "client";
    return c;
}

// LAN: 10.77.0.1 (an IPv4 and an IPv4-mapped socket), fd77::1, 192.168.7.7 (closing);
// INTERNET: 1.1.1.1 (two sockets), 9.9.9.9. The listening socket has no peer.
void publish(App& app) {
    // Takes the list's own mutex until return, so a caller must not already hold it.
    auto& shared = app.connections.shared();
    std::lock_guard lock(shared.mutex);
    shared.connections = {conn("0.0.0.0:*", "LISTEN"),   conn("9.9.9.9:53"),    conn("10.77.0.1:80"),
                          conn("[::ffff:10.77.0.1]:81"), conn("[fd77::1]:22"),  conn("1.1.1.1:443"),
                          conn("1.1.1.1:80"),            conn("*:*", "UNCONN"), conn(""),
                          conn("192.168.7.7:5353", "TIME-WAIT")};
}

// The seven sockets with a peer, grouped by address. Indexes 0 to 2 are the LAN peers and 3 to 4
// the public ones, and the tests below use these numbers as topology_selected. Changing publish
// means changing this table and the indexes in the cases.
const std::vector<TopologyEndpoint> ENDPOINTS = {
    {"10.77.0.1", 2}, {"fd77::1", 1}, {"192.168.7.7", 1}, {"1.1.1.1", 2}, {"9.9.9.9", 1}};

// Targets in the order they were requested, one entry per request, so both a missing and a
// repeated traceroute show up.
struct Recorded {
    std::vector<std::string> traceroutes;
};

// The callback keeps a reference to r, so r must still be alive whenever a key is sent to the App.
void prepare(App& app, Recorded& r) {
    app.current_tab = Tab::Topology;
    app.passes.traceroute = [&r](std::string target) { r.traceroutes.push_back(std::move(target)); };
    publish(app);
}

TEST(TopologyKeys, EndpointsInTheTabsOrder) {
    App app = App::for_tests();
    EXPECT_TRUE(app.topology_endpoints().empty());
    publish(app);
    EXPECT_EQ(app.topology_endpoints(), ENDPOINTS);
}

// Each case gets a fresh App, and its setup runs after prepare so that it can override the
// selection or pane. Nonzero scroll values in setup let a check tell a reset from a value that was
// never touched.
TEST(TopologyKeys, Table) {
    struct Case {
        const char* name;
        std::function<void(App&)> setup;
        std::vector<KeyEvent> keys;
        std::function<void(const App&, const Recorded&)> check;
    };
    const std::vector<Case> cases = {
        {"T traces the selected LAN peer by its IPv4 text", [](App& a) { a.traceroute_scroll = 7; }, {ch(U'T')},
         [](const App& a, const Recorded& r) {
             EXPECT_EQ(r.traceroutes, std::vector<std::string>{"10.77.0.1"});
             EXPECT_EQ(a.traceroute_scroll, 0u);
             EXPECT_FALSE(a.traceroute_open);
         }},
        {"T after Down Down Down traces the first public peer", [](App&) {}, {DOWN, DOWN, DOWN, ch(U'T')},
         [](const App& a, const Recorded& r) {
             // Three steps from 0 pass the LAN peers at 0, 1 and 2 and reach index 3, 1.1.1.1.
             EXPECT_EQ(a.topology_selected, 3u);
             EXPECT_EQ(r.traceroutes, std::vector<std::string>{"1.1.1.1"});
         }},
        {"T past the end does nothing", [](App& a) { a.topology_selected = 5; a.traceroute_scroll = 7; }, {ch(U'T')},
         [](const App& a, const Recorded& r) {
             // Index 5 is the first one past the five peers. The scroll staying at 7 shows that T
             // left the state alone as well as starting no trace.
             EXPECT_TRUE(r.traceroutes.empty());
             EXPECT_EQ(a.traceroute_scroll, 7u);
         }},
        {"T works with the Connections pane open", [](App& a) { a.traceroute_open = true; a.topology_selected = 4; },
         {ch(U'T')},
         [](const App&, const Recorded& r) { EXPECT_EQ(r.traceroutes, std::vector<std::string>{"9.9.9.9"}); }},
        {"the arrows stop at both ends", [](App&) {}, {UP, DOWN, DOWN, DOWN, DOWN, DOWN, DOWN, DOWN},
         [](const App& a, const Recorded&) { EXPECT_EQ(a.topology_selected, 4u); }},
        {"with the pane open the arrows move its hop list", [](App& a) { a.traceroute_open = true; },
         {DOWN, DOWN},
         [](const App& a, const Recorded&) {
             // The same two Down presses would have moved the selection to 2 had the pane been
             // closed.
             EXPECT_EQ(a.topology_selected, 0u);
             EXPECT_EQ(a.traceroute_scroll, 2u);
         }},
        {"Enter jumps to Connections with the address as the Packets filter",
         [](App& a) { a.packet_scroll = 9; a.display_filter_editing = true; }, {ENTER},
         [](const App& a, const Recorded&) {
             // Both the committed filter and its input text are set, so the edit line agrees with
             // the filter in force.
             EXPECT_EQ(a.display_filter, "10.77.0.1");
             EXPECT_EQ(a.display_filter_input, "10.77.0.1");
             EXPECT_FALSE(a.display_filter_editing);
             EXPECT_EQ(a.packet_scroll, 0u);
             // Follow is on in a fresh App, so false here is the work of Enter.
             EXPECT_FALSE(a.packet_follow);
             EXPECT_EQ(a.current_tab, Tab::Connections);
             // The address goes to the packet filter alone; the filter of the connection list
             // stays unset.
             EXPECT_EQ(a.connection_filter, std::nullopt);
         }},
        {"Enter writes an IPv6 peer as the packet list does", [](App& a) { a.topology_selected = 1; }, {ENTER},
         [](const App& a, const Recorded&) { EXPECT_EQ(a.display_filter, "fd77:0:0:0:0:0:0:1"); }},
        {"Enter with the pane open does nothing", [](App& a) { a.traceroute_open = true; }, {ENTER},
         [](const App& a, const Recorded&) {
             EXPECT_EQ(a.current_tab, Tab::Topology);
             EXPECT_EQ(a.display_filter, std::nullopt);
         }},
        {"Enter past the end does nothing", [](App& a) { a.topology_selected = 9; }, {ENTER},
         [](const App& a, const Recorded&) {
             EXPECT_EQ(a.current_tab, Tab::Topology);
             EXPECT_EQ(a.display_filter, std::nullopt);
         }},
        {"other letters do nothing", [](App&) {}, {ch(U't'), ch(U'x')},
         [](const App& a, const Recorded& r) {
             // Lowercase t is among the keys, so the trace key is case-sensitive.
             EXPECT_TRUE(r.traceroutes.empty());
             EXPECT_EQ(a.current_tab, Tab::Topology);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App app = App::for_tests();
        Recorded r;
        prepare(app, r);
        c.setup(app);
        for (const KeyEvent& k : c.keys) app.handle_key(k);
        c.check(app, r);
    }
}

// With no peers, index 0 is itself past the end. Down must not move off it, and T and Enter must
// find nothing to act on.
TEST(TopologyKeys, NothingToActOnWithoutConnections) {
    App app = App::for_tests();
    Recorded r;
    app.current_tab = Tab::Topology;
    app.passes.traceroute = [&r](std::string target) { r.traceroutes.push_back(std::move(target)); };
    for (const KeyEvent& k : {DOWN, ch(U'T'), ENTER}) app.handle_key(k);
    EXPECT_EQ(app.topology_selected, 0u);
    EXPECT_TRUE(r.traceroutes.empty());
    EXPECT_EQ(app.current_tab, Tab::Topology);
}

// The tab drawn at 200x50 marks the peer that T traces, for every selection.
TEST(TopologyKeys, TheMarkedPeerIsTheOneTraced) {
    // One App serves every selection, so the recorder grows by one target per pass.
    App app = App::for_tests();
    Recorded r;
    prepare(app, r);
    for (std::size_t i = 0; i < ENDPOINTS.size(); ++i) {
        app.topology_selected = i;
        tui::Buffer buf(tui::Rect{0, 0, 200, 50});
        tui::Frame frame(buf);
        render_app(frame, app);
        app.handle_key(ch(U'T'));
        // Collects each screen row that carries a selection marker on either side.
        std::string marked;
        for (std::uint16_t y = 0; y < 50; ++y) {
            const std::string row = buf.row(y);
            if (row.find("▸ ") != std::string::npos || row.find(" ◂") != std::string::npos) marked += row;
        }
        // Stops the test if T recorded nothing, since back() on an empty vector is undefined.
        ASSERT_EQ(r.traceroutes.size(), i + 1);
        // The spaces around the address keep it from matching as part of a longer one.
        EXPECT_NE(marked.find(" " + r.traceroutes.back() + " "), std::string::npos) << i << ": " << marked;
    }
}

// At 200x50 the graph's inner area is 198x33 at (1, 4): LAN list at columns 1..78, rows 8..36,
// three peers in slots of 9 rows at 9, 18 and 27; INTERNET list at columns 121..198, rows 4..36,
// two peers in slots of 16 rows at 5 and 21.
TEST(TopologyClicks, APressOnAPeerSelectsIt) {
    // Where a press should select, before differs from after, so a press that did nothing would
    // fail the case.
    struct Case {
        const char* name;
        std::uint16_t column, row;
        std::size_t before;
        std::size_t after;
        bool pane_open = false;
        tui::MouseButton button = tui::MouseButton::Left;
    };
    // Only the two text rows of a slot respond. Row 19 is the second row of the slot at 18 and
    // gives index 1, while row 20 is blank and changes nothing. Public peers are numbered after
    // the three LAN ones, so row 22, in the slot at 21, gives 3 + 1 = 4.
    const std::vector<Case> cases = {
        {"first row of the first LAN peer", 5, 9, 3, 0},
        {"second row of the second LAN peer", 70, 19, 0, 1},
        {"the third LAN peer", 1, 27, 0, 2},
        {"between two LAN slots", 5, 20, 4, 4},
        {"the LAN title row", 5, 8, 4, 4},
        {"the first public peer", 198, 5, 0, 3},
        {"second row of the second public peer", 121, 22, 0, 4},
        {"between the lists", 100, 9, 1, 1},
        {"the SELF box", 5, 5, 1, 1},
        {"the HOP DETAIL rows", 5, 40, 1, 1},
        {"a peer while the pane is open", 5, 9, 3, 3, true},
        {"a right press", 5, 9, 3, 3, false, tui::MouseButton::Right},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App app = App::for_tests();
        Recorded r;
        prepare(app, r);
        app.frame_area = tui::Rect{0, 0, 200, 50};
        app.topology_selected = c.before;
        // Set before drawing, so that the frame and the press see the same pane state.
        app.traceroute_open = c.pane_open;
        testing::draw_app(app, app.frame_area);
        app.handle_mouse({tui::MouseEventKind::Down, c.button, c.column, c.row});
        EXPECT_EQ(app.topology_selected, c.after);
    }

    // A refresh between the frame and the press (9.9.9.9 gains sockets and now comes first among
    // the public peers) leaves the press on the peer drawn there: 1.1.1.1, now the second.
    {
        App app = App::for_tests();
        Recorded r;
        prepare(app, r);
        testing::draw_app(app, tui::Rect{0, 0, 200, 50});
        {
            auto& shared = app.connections.shared();
            std::lock_guard lock(shared.mutex);
            for (int i = 0; i < 3; ++i) shared.connections.push_back(conn("9.9.9.9:" + std::to_string(80 + i)));
        }
        app.handle_mouse({tui::MouseEventKind::Down, tui::MouseButton::Left, 198, 5});
        // Guards the indexing on the next line.
        ASSERT_LT(app.topology_selected, app.topology_endpoints().size());
        EXPECT_EQ(app.topology_endpoints()[app.topology_selected].address, "1.1.1.1");

        // T and Enter act on the peer drawn chosen, though another has taken its place in the
        // list since the frame.
        testing::draw_app(app, tui::Rect{0, 0, 200, 50});
        {
            auto& shared = app.connections.shared();
            std::lock_guard lock(shared.mutex);
            for (int i = 0; i < 6; ++i) shared.connections.push_back(conn("8.8.4.4:" + std::to_string(80 + i)));
        }
        // Confirms that the list really shifted; otherwise the T check would pass without proving
        // anything.
        ASSERT_NE(app.topology_endpoints()[app.topology_selected].address, "1.1.1.1");
        app.handle_key(ch(U'T'));
        EXPECT_EQ(r.traceroutes, std::vector<std::string>{"1.1.1.1"});
    }

    // Too narrow for the graph: no peer is drawn, so no press selects one.
    App app = App::for_tests();
    publish(app);
    app.current_tab = Tab::Topology;
    app.topology_selected = 2;
    // On the 200-column frame, a press at column 5, row 9 would select peer 0, so a selection
    // still at 2 shows that it hit nothing.
    testing::draw_app(app, tui::Rect{0, 0, 91, 50});
    select_topology_peer_at(app, 5, 9);
    EXPECT_EQ(app.topology_selected, 2u);
}

}  // namespace
}  // namespace lumacord
