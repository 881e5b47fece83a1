// The Topology tab drawn into the test backend from fixture states: the peer builder, the graph's
// geometry, boxes, links and peer lists, the HOP DETAIL rows, and sizes too small to draw.
#include "ui/topology.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "../app_fixtures.hpp"
#include "app.hpp"
#include "format.hpp"
#include "screen_text.hpp"
#include "tui/buffer.hpp"
#include "tui/paragraph.hpp"

namespace lumacord::ui::topology {
namespace {

using collectors::traceroute::TracerouteStatus;
using lumacord::testing::cell_at;
using lumacord::testing::cells;
using lumacord::testing::distinct_theme;
using lumacord::testing::iface;
using lumacord::testing::trimmed;
using tui::Buffer;
using tui::Color;
using tui::Rect;

// RTTs from 50 ms up to but not including 200 ms take this colour in a hop row. It is compared as
// a plain RGB value because the tests do not read it from the theme.
const Color ORANGE = Color::rgb(255, 165, 0);

// The defaults describe an established TCP socket owned by sshd with no RTT, so a case names only
// what it varies. The RTT is in microseconds, while peers carry milliseconds: 12'500 here becomes
// 12.5 there.
Connection conn(std::string remote, std::string state = "ESTABLISHED", std::optional<std::string> process = "sshd",
                std::optional<double> rtt_us = {}) {
    Connection c;
    c.protocol = "TCP";
    c.local_addr = "10.0.0.2:40000";
    c.remote_addr = std::move(remote);
    c.state = std::move(state);
    c.process_name = std::move(process);
    c.kernel_rtt_us = rtt_us;
    return c;
}

// The table is moved into the closure, so the lookup stays valid after the caller's temporary map
// is gone. The key is copied into a std::string because this map's find takes no string_view. An
// address missing from the table gives nullopt, and the peer then goes by its address.
PeerNames names_from(std::map<std::string, std::string> table) {
    return [table = std::move(table)](std::string_view address) -> std::optional<std::string> {
        auto it = table.find(std::string(address));
        if (it == table.end()) return std::nullopt;
        return it->second;
    };
}

// Keeps the order of the list, so one comparison checks grouping, the LAN/public split and sorting
// together.
std::vector<std::string> addresses(const std::vector<TopologyPeer>& peers) {
    std::vector<std::string> out;
    for (const auto& p : peers) out.push_back(p.address);
    return out;
}

bool bold(const tui::Cell& c) { return tui::has(c.modifier, tui::Modifier::Bold); }

// ---- Peers ----

TEST(TopologyPeers, GroupingSkippingAndOrder) {
    // lan and internet are the expected addresses in display order, not sets: a peer at the wrong
    // place fails the case.
    struct Case {
        const char* name;
        std::vector<Connection> connections;
        std::map<std::string, std::string> names;
        std::vector<std::string> lan, internet;
    };
    const std::vector<Case> cases = {
        {"one host, two sockets; a public one",
         {conn("10.0.0.5:22"), conn("10.0.0.5:80", "TIME-WAIT"), conn("8.8.8.8:53", "UNCONN")},
         {},
         {"10.0.0.5"},
         {"8.8.8.8"}},
        {"remotes without a host give nothing; brackets dropped",
         {conn(""), conn("*:*"), conn("*:53"), conn("]:80"), conn(":80"), conn("[fe80::1]:22"), conn("[x")},
         {},
         {"fe80::1"},
         {"[x"}},
        {"a socket without a peer is no peer, however ss writes its far end",
         {conn("0.0.0.0:*", "UNCONN"), conn("[::]:*", "LISTEN"), conn("[::ffff:0.0.0.0]:*"), conn("0.0.0.0:0"),
          conn("[0:0:0:0:0:0:0:0]:*"), conn("0.0.0.0%lo:*"), conn("10.0.0.5:22")},
         {},
         {"10.0.0.5"},
         {}},
        {"an IPv4-mapped remote is its IPv4 host",
         {conn("[::ffff:10.77.0.1]:8080"), conn("10.77.0.1:8080"), conn("[::ffff:1.1.1.1]:443")},
         {},
         {"10.77.0.1"},
         {"1.1.1.1"}},
        {"established first, even when its name sorts later",
         {conn("9.9.9.9:1", "TIME-WAIT"), conn("8.8.8.8:1")},
         {{"9.9.9.9", "alpha"}, {"8.8.8.8", "zulu"}},
         {},
         {"8.8.8.8", "9.9.9.9"}},
        {"then more connections first, then names by bytes",
         {conn("1.0.0.1:1"), conn("1.0.0.2:1"), conn("1.0.0.3:1"), conn("1.0.0.4:1"), conn("1.0.0.4:2")},
         {{"1.0.0.1", "beta"}, {"1.0.0.2", "alpha"}, {"1.0.0.3", "a"}, {"1.0.0.4", "zz"}},
         {},
         {"1.0.0.4", "1.0.0.3", "1.0.0.2", "1.0.0.1"}},
        {"uppercase before lowercase; equal peers keep first-seen order",
         {conn("1.0.0.1:1"), conn("1.0.0.2:1"), conn("1.0.0.3:1")},
         {{"1.0.0.1", "a"}, {"1.0.0.2", "B"}, {"1.0.0.3", "B"}},
         {},
         {"1.0.0.2", "1.0.0.3", "1.0.0.1"}},
    };
    for (const Case& c : cases) {
        // Adds the case name to each failure message inside the loop, which otherwise would show
        // only the compared lists.
        SCOPED_TRACE(c.name);
        const TopologyPeers peers = build_topology_peers(c.connections, names_from(c.names));
        EXPECT_EQ(addresses(peers.lan), c.lan);
        EXPECT_EQ(addresses(peers.internet), c.internet);
    }
}

TEST(TopologyPeers, FieldsOfOnePeer) {
    // Three sockets fold into one peer, the IPv4-mapped one included. The first has no process, so
    // the name must come from a later one, and nginx is both the first name known and the
    // established socket's. Likewise 12.5 ms is the lower of the two measured RTTs and the
    // established socket's own. One established socket is enough to mark the whole peer so.
    const std::vector<Connection> list = {
        conn("10.0.0.5:22", "TIME-WAIT", std::nullopt, 30'000.0),
        conn("[::ffff:10.0.0.5]:80", "ESTABLISHED", "nginx", 12'500.0),
        conn("10.0.0.5:443", "CLOSE-WAIT", "curl", std::nullopt),
    };
    const TopologyPeers peers = build_topology_peers(list, names_from({{"10.0.0.5", "box.lan"}}));
    // ASSERT rather than EXPECT: with an empty list the index below would read past the end, so
    // the test has to stop here.
    ASSERT_EQ(peers.lan.size(), 1u);
    const TopologyPeer& p = peers.lan[0];
    EXPECT_EQ(p.address, "10.0.0.5");
    EXPECT_EQ(p.name, "box.lan");
    EXPECT_EQ(p.connection_count, 3u);
    EXPECT_TRUE(p.established);
    EXPECT_EQ(p.process_name, "nginx");
    EXPECT_EQ(p.rtt_ms, 12.5);

    // A null lookup is allowed and leaves the address as the name. With no process and no RTT on
    // its only socket, the peer keeps both empty instead of taking a default.
    const TopologyPeers quiet = build_topology_peers({conn("10.0.0.9:1", "SYN-SENT", std::nullopt)}, nullptr);
    ASSERT_EQ(quiet.lan.size(), 1u);
    EXPECT_EQ(quiet.lan[0].name, "10.0.0.9");
    EXPECT_FALSE(quiet.lan[0].established);
    EXPECT_EQ(quiet.lan[0].process_name, std::nullopt);
    EXPECT_EQ(quiet.lan[0].rtt_ms, std::nullopt);
}

// ---- Geometry ----

TEST(TopologyGeometry, SizesAndSlots) {
    // 90 by 8 is the smallest size that fits. The columns add up exactly: 24 + 3 + 16 + 4 + 16 + 3
    // + 24 = 90, the wider gap being the one between ROUTER and ISP GATEWAY. The middle row is 1 +
    // 8 / 2 = 5, and both centre boxes start two rows above it, so their third row lies on the
    // links.
    const GraphGeometry g = graph_geometry(Rect{1, 1, 90, 8});
    ASSERT_TRUE(g.fits);
    EXPECT_EQ(g.self_box, (Rect{1, 1, 24, 4}));
    EXPECT_EQ(g.lan_list, (Rect{1, 5, 24, 4}));
    EXPECT_EQ(g.router_box, (Rect{28, 3, 16, 4}));
    EXPECT_EQ(g.isp_box, (Rect{48, 3, 16, 4}));
    EXPECT_EQ(g.internet_list, (Rect{67, 1, 24, 8}));
    EXPECT_EQ(g.middle_row, 5);
    EXPECT_TRUE(g.internet_shown);
    // One column less than the minimum, then one row less, each with plenty of room in the other
    // direction, so each limit is checked alone.
    EXPECT_FALSE(graph_geometry(Rect{0, 0, 89, 20}).fits);
    EXPECT_FALSE(graph_geometry(Rect{0, 0, 120, 7}).fits);
    EXPECT_FALSE(graph_geometry(Rect{0, 0, 0, 0}).fits);

    // Seven peers in 20 rows: five in slots of 3 from the fourth row; two in 6 rows at 1 and 3.
    EXPECT_EQ(peer_slot_rows(Rect{0, 10, 24, 20}, 7), (std::vector<std::uint16_t>{13, 16, 19, 22, 25}));
    // The first row of a list belongs to its title. Of the 6 rows here 5 are left, two for each
    // peer, which puts them at 1 and 3.
    EXPECT_EQ(peer_slot_rows(Rect{0, 0, 24, 6}, 2), (std::vector<std::uint16_t>{1, 3}));
    // Below the title one row is left, too little for a peer's two lines, so no slot is given
    // rather than half a one.
    EXPECT_EQ(peer_slot_rows(Rect{0, 0, 24, 2}, 3), (std::vector<std::uint16_t>{}));
    EXPECT_EQ(peer_slot_rows(Rect{0, 0, 24, 0}, 3), (std::vector<std::uint16_t>{}));
}

// ---- The graph ----

// The graph drawn at 92x22 (inner 90x20 at 1,1): s1 = s2 = 24, middle row 11. SELF 1..24 rows
// 1-4, LAN list rows 5-20, ROUTER 28..43 and ISP GATEWAY 48..63 on rows 9-12, INTERNET 67..90.
constexpr Rect GRAPH{0, 0, 92, 22};

// The state behind the graph tests: change a field, then draw. Peers are rebuilt from the
// connections and names on every draw, so nothing carries over from one picture to the next.
struct Graph {
    App app = App::for_tests();
    TopologyData data;
    std::map<std::string, std::string> names;

    Graph() {
        app.theme = distinct_theme();
        app.network.hostname = "labhost";
        app.network.gateway = "192.168.1.1";
        // Only eth0 qualifies as SELF: lo is a loopback and docker0 is down, though both have
        // addresses and come first in the list.
        app.interfaces = {iface("lo", true, "127.0.0.1"), iface("docker0", false, "172.17.0.1"),
                          iface("eth0", true, "192.168.1.20")};
    }

    // The buffer has exactly the size of the area drawn, and each call starts from a new one, so a
    // cell found filled was written by this draw.
    Buffer draw(Rect area = GRAPH) const {
        Buffer buf(area);
        tui::Frame frame(buf);
        render_topology_graph(frame, app, area, build_topology_peers(data.connections, names_from(names)), data);
        return buf;
    }
};

TEST(TopologyGraph, BoxesLinksAndLegend) {
    Graph g;
    g.data.health.gateway_rtt_ms = 12.34;
    g.data.health.gateway_loss_pct = 0;
    // The ISP box is fed by the hop numbered 2. Its one lost probe is left out of the average,
    // which gives 75.0 ms and not 37.5, and 75 lies above the 50 ms limit of the legend, hence the
    // warning colour further down.
    g.data.traceroute.hops = {{1, {}, "192.168.1.1", {1.0}}, {2, {}, "2001:db8:ffff::1", {std::nullopt, 75.0}}};
    const Buffer b = g.draw();
    const Theme& t = g.app.theme;

    EXPECT_EQ(b.row(0), "┌ TOPOLOGY ──────────────────────────────────────────────── ● ok  ● >50ms  ● >200ms / loss ┐");
    EXPECT_EQ(cell_at(b, 0, "TOPOLOGY").fg, t.accent);
    EXPECT_EQ(cell_at(b, 0, "●").fg, t.good);
    // The dot occurs three times in the row; the last argument picks the occurrence, counted from
    // zero.
    EXPECT_EQ(cell_at(b, 0, "●", 1).fg, t.warning);
    EXPECT_EQ(cell_at(b, 0, "●", 2).fg, t.error);
    EXPECT_EQ(cell_at(b, 0, ">200ms").fg, t.text_muted);

    // cells takes column, row and width, whereas cell_at takes the row and a text to look for. The
    // two are easy to mix up when a test is extended.
    EXPECT_EQ(cells(b, 1, 1, 24), "╔ SELF ════════════════╗");
    EXPECT_EQ(cells(b, 1, 2, 24), "║ labhost              ║");
    EXPECT_EQ(cells(b, 1, 3, 24), "║ 192.168.1.20  eth0   ║");
    EXPECT_EQ(cells(b, 1, 4, 24), "╚══════════════════════╝");
    EXPECT_EQ(b.cell(1, 1).fg, t.accent);
    EXPECT_EQ(cell_at(b, 2, "labhost").fg, t.accent);
    EXPECT_EQ(cell_at(b, 3, "eth0").fg, t.text_muted);

    EXPECT_EQ(cells(b, 28, 9, 36), "╭ ROUTER ──────╮    ╭ ISP GATEWAY ─╮");
    // An address wider than the box ends in "…" at its inner edge. No latency between the boxes:
    // the gap could hold only a part of it, and the ISP box shows it whole.
    EXPECT_EQ(cells(b, 28, 10, 36), "│ 192.168.1.1  │    │ 2001:db8:fff…│");
    EXPECT_EQ(cells(b, 28, 11, 36), "│ up  12.3ms   │────│ up  75.0ms   │");
    EXPECT_EQ(cells(b, 28, 12, 36), "╰──────────────╯    ╰──────────────╯");
    EXPECT_EQ(b.cell(28, 9).fg, t.border);
    EXPECT_EQ(cell_at(b, 9, "ROUTER").fg, t.text_muted);
    EXPECT_EQ(cell_at(b, 10, "192.168.1.1").fg, t.text);

    // SELF ──● ROUTER ──── ISP ●── INTERNET on the middle row.
    EXPECT_EQ(cells(b, 25, 11, 3), "──●");
    // On the outer links only the dot carries the health colour; the dashes keep the border
    // colour.
    EXPECT_EQ(b.cell(25, 11).fg, t.border);
    EXPECT_EQ(b.cell(27, 11).fg, t.good);
    // The link between the two boxes has no dot, so the dash itself shows the ISP's health. It
    // touches ROUTER but does not take the router's colour, which is good here.
    EXPECT_EQ(b.cell(44, 11).fg, t.warning);
    EXPECT_EQ(cells(b, 64, 11, 3), "●──");
    EXPECT_EQ(b.cell(64, 11).fg, t.warning);
    EXPECT_EQ(b.cell(65, 11).fg, t.border);
}

TEST(TopologyGraph, NodeColoursAndPlaceholders) {
    // The colours are function pointers because the theme exists only once the case's graph has
    // been built.
    struct Case {
        const char* name;
        std::optional<std::string> gateway;
        std::optional<double> gateway_rtt;
        double loss;
        std::vector<TracerouteHop> hops;
        std::string router_line, isp_first, isp_second;
        Color (*router_color)(const Theme&);
        Color (*isp_color)(const Theme&);
    };
    // These lambdas must stay without captures, or they no longer convert to the function pointers
    // in Case.
    const auto muted = [](const Theme& t) { return t.text_muted; };
    const auto good = [](const Theme& t) { return t.good; };
    const auto warning = [](const Theme& t) { return t.warning; };
    const auto error = [](const Theme& t) { return t.error; };
    // A missing RTT outranks loss: the first case has 100 % loss and is still muted, not an error.
    // With an RTT, loss can worsen the colour: 30 ms with 2 % is a warning, 5 ms with 50 % an
    // error. NaN is an error too and is printed as it is. A hop 2 that never answered keeps its
    // address, but its second line falls back to the traceroute hint.
    const std::vector<Case> cases = {
        {"no probe, no traceroute", "192.168.1.1", std::nullopt, 100, {}, "up  —", "—", "T:Traceroute", muted, muted},
        {"12.34 ms, no loss; hop 2 fast", "192.168.1.1", 12.34, 0, {{2, {}, "10.1.0.1", {4.0}}}, "up  12.3ms",
         "10.1.0.1", "up  4.0ms", good, good},
        {"30 ms with 2 % loss; hop 2 silent", "192.168.1.1", 30.0, 2, {{2, {}, "10.1.0.1", {std::nullopt, std::nullopt}}},
         "up  30.0ms", "10.1.0.1", "T:Traceroute", warning, muted},
        {"50 % loss; hop 2 without address", "192.168.1.1", 5.0, 50,
         {{2, {}, {}, {std::nullopt, std::nullopt, std::nullopt}}}, "up  5.0ms", "—", "T:Traceroute", error, muted},
        {"NaN RTT; hop 2 at 250 ms", "192.168.1.1", std::nan(""), 0,
         {{1, {}, "10.0.0.1", {1.0}}, {2, {}, "9.9.9.9", {250.0}}}, "up  nanms", "9.9.9.9", "up  250.0ms", error, error},
        // Measured: with the default route removed ROUTER kept "up 0.0ms" and a green dot.
        {"no gateway, the last probe healthy", std::nullopt, 0.04, 0, {}, "up  —", "—", "T:Traceroute", muted, muted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Graph g;
        g.app.network.gateway = c.gateway;
        g.data.health.gateway_rtt_ms = c.gateway_rtt;
        g.data.health.gateway_loss_pct = c.loss;
        g.data.traceroute.hops = c.hops;
        const Buffer b = g.draw();
        const Theme& t = g.app.theme;
        // Columns 29 to 42 are the inside of the ROUTER box, between its borders at 28 and 43.
        // trimmed cuts only at the right end, so the leading space is part of what is compared.
        EXPECT_EQ(trimmed(cells(b, 29, 10, 14)), " " + c.gateway.value_or("—"));
        EXPECT_EQ(trimmed(cells(b, 29, 11, 14)), " " + c.router_line);
        EXPECT_EQ(trimmed(cells(b, 49, 10, 14)), " " + c.isp_first);
        EXPECT_EQ(trimmed(cells(b, 49, 11, 14)), " " + c.isp_second);
        EXPECT_EQ(b.cell(27, 11).fg, c.router_color(t));
        EXPECT_EQ(b.cell(44, 11).fg, c.isp_color(t));
        // The ISP's colour shows on both sides of its box, so columns 44 and 64 have to agree.
        EXPECT_EQ(b.cell(64, 11).fg, c.isp_color(t));
    }
}

TEST(TopologyGraph, NoSelfInterface) {
    Graph g;
    // Each interface misses one condition: lo is a loopback, eth0 is down, wg0 is up but has no
    // address. Address and interface name then both become a dash.
    g.app.interfaces = {iface("lo", true, "127.0.0.1"), iface("eth0", false, "192.168.1.20"), iface("wg0", true)};
    EXPECT_EQ(cells(g.draw(), 1, 3, 24), "║ —  —                 ║");
}

TEST(TopologyGraph, PeerListsAndSelection) {
    Graph g;
    g.data.connections = {conn("10.0.0.5:22"), conn("10.0.0.5:2222"), conn("192.168.1.7:80", "TIME-WAIT", "curl"),
                          conn("10.0.0.9:443", "SYN-SENT", std::nullopt, 75'400.0), conn("8.8.8.8:53", "UNCONN", "dig"),
                          conn("1.1.1.1:443", "ESTABLISHED", "a-process-name-of-thirty-chars", 8'000.0)};
    g.names = {{"1.1.1.1", "one.one.one.one"}};
    // LAN: 10.0.0.5 (2, established), 10.0.0.9, 192.168.1.7 in a 16-row list: slots at 6, 11, 16.
    // INTERNET: one.one.one.one (established), 8.8.8.8 in a 20-row list: slots at 2 and 11.
    g.app.topology_selected = 0;
    Buffer b = g.draw();
    const Theme& t = g.app.theme;
    EXPECT_EQ(trimmed(cells(b, 1, 5, 24)), " LAN PEERS");
    EXPECT_EQ(trimmed(cells(b, 67, 1, 24)), "               INTERNET");
    EXPECT_TRUE(bold(cell_at(b, 5, "LAN PEERS")));
    EXPECT_EQ(cell_at(b, 5, "LAN PEERS").fg, t.text_muted);

    EXPECT_EQ(cells(b, 1, 6, 24), "▸ 10.0.0.5           — ●");
    EXPECT_EQ(cells(b, 1, 7, 24), "  2× sshd               ");
    EXPECT_EQ(cells(b, 1, 11, 24), "  10.0.0.9        75ms ●");
    EXPECT_EQ(cells(b, 1, 12, 24), "  1× —                  ");
    EXPECT_EQ(cells(b, 1, 16, 24), "  192.168.1.7        — ●");
    EXPECT_EQ(cells(b, 1, 17, 24), "  1× curl               ");
    // The public list mirrors the LAN list: dot and RTT at the left, towards the link, the name
    // right-aligned, and two columns kept at the right end for the marker. The name column is 14
    // wide, so the 15-character name keeps 13 and "…".
    EXPECT_EQ(cells(b, 67, 2, 24), "● 8ms   one.one.one.o…  ");
    EXPECT_EQ(cells(b, 67, 3, 24), "1× a-process-name-of-th…");
    EXPECT_EQ(cells(b, 67, 11, 24), "● —            8.8.8.8  ");
    EXPECT_EQ(cells(b, 67, 12, 24), "                1× dig  ");

    // Selected name in accent, others in text, all bold; dots by RTT, else by state.
    EXPECT_EQ(cell_at(b, 6, "▸").fg, t.accent);
    EXPECT_EQ(cell_at(b, 6, "10.0.0.5").fg, t.accent);
    EXPECT_TRUE(bold(cell_at(b, 6, "10.0.0.5")));
    EXPECT_EQ(cell_at(b, 11, "10.0.0.9").fg, t.text);
    EXPECT_TRUE(bold(cell_at(b, 11, "10.0.0.9")));
    // Row 6 has no RTT but is established, so its dot is good. Row 11 has 75.4 ms, above 50, and
    // is a warning. Row 16 has neither an RTT nor an established socket and stays muted.
    EXPECT_EQ(b.cell(24, 6).fg, t.good);
    EXPECT_EQ(b.cell(24, 11).fg, t.warning);
    EXPECT_EQ(b.cell(24, 16).fg, t.text_muted);
    EXPECT_EQ(b.cell(67, 2).fg, t.good);
    EXPECT_EQ(b.cell(67, 11).fg, t.text_muted);
    EXPECT_EQ(cell_at(b, 7, "2× sshd").fg, t.text_muted);

    // Index 4 with three LAN peers: the second public peer.
    g.app.topology_selected = 4;
    b = g.draw();
    EXPECT_EQ(cells(b, 67, 11, 24), "● —            8.8.8.8 ◂");
    EXPECT_EQ(cell_at(b, 11, "8.8.8.8").fg, t.accent);
    // One index runs through both lists, so choosing a public peer has to clear the marker in the
    // LAN list.
    EXPECT_EQ(cells(b, 1, 6, 2), "  ");
    // Past the last peer: the last one.
    g.app.topology_selected = 99;
    // Five peers exist, so 99 falls back to index 4 and gives the same row as above.
    EXPECT_EQ(cells(g.draw(), 67, 11, 24), "● —            8.8.8.8 ◂");
}

TEST(TopologyGraph, SelectionOfAnUndrawnPeerMarksNothing) {
    Graph g;
    for (int i = 1; i <= 7; ++i) g.data.connections.push_back(conn(fmt::format("10.0.0.{}:22", i)));
    g.app.topology_selected = 5;
    const Buffer b = g.draw();
    // The index is within the list, so it is not clamped, and the marker must not slide to the
    // last peer drawn either. Every row is searched because a stray marker could land in any of
    // them.
    for (std::uint16_t y = 0; y < GRAPH.height; ++y) {
        EXPECT_EQ(b.row(y).find("▸"), std::string::npos) << b.row(y);
        EXPECT_EQ(b.row(y).find("◂"), std::string::npos) << b.row(y);
    }
    // Slots of 3 rows from row 6: the fifth peer is on row 18, the sixth nowhere.
    EXPECT_EQ(cells(b, 1, 15, 12), "  10.0.0.4  ");
    EXPECT_EQ(cells(b, 1, 18, 12), "  10.0.0.5  ");
    for (std::uint16_t y = 0; y < GRAPH.height; ++y) EXPECT_EQ(b.row(y).find("10.0.0.6"), std::string::npos);
}

// Host and PTR names come from outside: control characters never reach a cell, a line break
// keeps its row, and names are cut by characters.
TEST(TopologyGraph, OutsideNamesAreSanitisedAndCutByCharacters) {
    Graph g;
    // A hex escape takes in as many hex digits as follow it. "\x07host" works because h is not
    // one; a word starting with a to f would be swallowed into the escape.
    g.app.network.hostname = "evil\x1b]0;title\x07host";
    g.data.connections = {conn("10.0.0.5:22", "ESTABLISHED", "p\rq"), conn("8.8.8.8:53")};
    g.names = {{"10.0.0.5", "éééééééééééééééééééé"}, {"8.8.8.8", "two\nlines"}};
    const Buffer b = g.draw();
    for (std::uint16_t y = 0; y < GRAPH.height; ++y) {
        const std::string row = b.row(y);
        // The cast matters where char is signed: the bytes of "é" or of the box lines would be
        // negative there and count as below 0x20.
        for (char c : row) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << y << ": " << row;
    }
    EXPECT_NE(b.row(2).find("host"), std::string::npos) << b.row(2);
    // Twenty characters (forty bytes) in a 14-character name column: 13 of them and "…".
    EXPECT_EQ(cells(b, 1, 6, 16), "▸ ééééééééééééé…");
    // The carriage return becomes one replacement character, so the text keeps its length and the
    // columns stay aligned.
    EXPECT_EQ(cells(b, 1, 7, 8), "  1× p\uFFFDq");
    // The only public peer sits on row 2, so finding the part after the line feed there shows that
    // the name did not spill into the next row.
    EXPECT_NE(b.row(2).find("lines"), std::string::npos) << b.row(2);
}

TEST(TopologyGraph, EmptyListsAndTooSmall) {
    Graph g;
    Buffer b = g.draw();
    const Theme& t = g.app.theme;
    // The placeholders stand on the middle row, level with the links, each aligned to the outer
    // side of its list.
    EXPECT_EQ(cells(b, 1, 11, 24), "no LAN peers            ");
    EXPECT_EQ(cells(b, 67, 11, 24), "         no public peers");
    EXPECT_EQ(cell_at(b, 11, "no LAN").fg, t.text_muted);

    // The border takes one cell on every side: 91 columns leave 89 of the 90 needed, and 9 rows
    // leave 7 of the 8. Each area fails in one direction only.
    for (Rect area : {Rect{0, 0, 91, 22}, Rect{0, 0, 122, 9}}) {
        b = g.draw(area);
        // Border, space, the 33 characters of the message and the closing border make 36, and the
        // rest of the width is blank.
        EXPECT_EQ(trimmed(b.row(1)), "│ Terminal too small for graph view" + std::string(area.width - 36, ' ') + "│");
        EXPECT_EQ(cell_at(b, 1, "Terminal").fg, t.text_muted);
        EXPECT_EQ(b.row(2).find("SELF"), std::string::npos);
    }
    // Nothing is compared here: drawing only has to return when the border has no inside or the
    // area has no cells at all.
    for (Rect area : {Rect{0, 0, 1, 1}, Rect{0, 0, 0, 10}, Rect{0, 0, 10, 0}, Rect{0, 0, 3, 3}}) g.draw(area);
}

// ---- HOP DETAIL ----

struct HopCase {
    const char* name;
    TracerouteHop hop;
    std::string row;
    Color (*rtt_color)(const Theme&);
    Color (*loss_color)(const Theme&);
};

TEST(TopologyHops, RowTexts) {
    const auto muted = [](const Theme& t) { return t.text_muted; };
    const auto good = [](const Theme& t) { return t.good; };
    const auto warning = [](const Theme& t) { return t.warning; };
    const auto error = [](const Theme& t) { return t.error; };
    // An RTT is good below 10 ms, a warning from 10, orange from 50 and an error from 200, each
    // limit belonging to the higher step. This scale is stricter than the graph's, where 12.34 ms
    // is still good.
    const auto orange = [](const Theme&) { return ORANGE; };
    const std::string none;
    // Counts characters, since "—" is one column but three bytes. The text must not be longer than
    // n: the subtraction is unsigned and would wrap. That is why the last case spells out its cut
    // texts.
    const auto pad = [](std::string s, std::size_t n) { return s + std::string(n - char_count(s), ' '); };
    // The average and jitter use answered probes only, loss uses all of them. 12 and 14 of three
    // probes give 13.0 ms, 33 % and a deviation of 1.0; 1, 2, 3 give the square root of 2/3, shown
    // as 0.8. Jitter divides by the number of answers, not by one less, and needs at least two of
    // them. No probes at all counts as 100 % loss. Any loss is a warning, even a total one.
    const std::vector<HopCase> cases = {
        {"1, 2, 3", {1, {}, "10.0.0.1", {1.0, 2.0, 3.0}},
         "●   1  " + pad("10.0.0.1", 32) + " " + pad("10.0.0.1", 19) + "   2.0ms    0%    0.8", good, good},
        {"12, lost, 14", {2, {}, "10.0.0.2", {12.0, std::nullopt, 14.0}},
         "●   2  " + pad("10.0.0.2", 32) + " " + pad("10.0.0.2", 19) + "  13.0ms   33%    1.0", warning, warning},
        {"75.5 alone of three", {3, {}, "10.0.0.3", {std::nullopt, 75.5, std::nullopt}},
         "●   3  " + pad("10.0.0.3", 32) + " " + pad("10.0.0.3", 19) + "  75.5ms   67%      —", orange, warning},
        {"all lost, no address", {4, {}, {}, {std::nullopt, std::nullopt, std::nullopt}},
         "●   4  " + pad("*", 32) + " " + pad("—", 19) + "       —  100%      —", muted, warning},
        {"no probes", {5, {}, "10.0.0.5", {}},
         "●   5  " + pad("10.0.0.5", 32) + " " + pad("10.0.0.5", 19) + "       —  100%      —", muted, warning},
        {"exactly 10", {6, {}, "10.0.0.6", {10.0}},
         "●   6  " + pad("10.0.0.6", 32) + " " + pad("10.0.0.6", 19) + "  10.0ms    0%      —", warning, good},
        {"exactly 50", {7, {}, "10.0.0.7", {50.0}},
         "●   7  " + pad("10.0.0.7", 32) + " " + pad("10.0.0.7", 19) + "  50.0ms    0%      —", orange, good},
        {"exactly 200", {8, {}, "10.0.0.8", {200.0}},
         "●   8  " + pad("10.0.0.8", 32) + " " + pad("10.0.0.8", 19) + " 200.0ms    0%      —", error, good},
        {"NaN", {9, {}, "10.0.0.9", {std::nan("")}},
         "●   9  " + pad("10.0.0.9", 32) + " " + pad("10.0.0.9", 19) + "   nanms    0%      —", error, good},
        {"a 40-character host and a long address", {255, std::string(40, 'h'), "2001:db8:aaaa:bbbb:cccc::1", {1.5}},
         "● 255  " + std::string(31, 'h') + "… " + "2001:db8:aaaa:bbbb…" + "   1.5ms    0%      —", good, good},
    };
    const Theme t = distinct_theme();
    for (const HopCase& c : cases) {
        SCOPED_TRACE(c.name);
        Buffer b(Rect{0, 0, 90, 1});
        tui::Frame frame(b);
        frame.render_widget(tui::Paragraph(tui::Text(hop_row(t, c.hop))), b.area());
        EXPECT_EQ(trimmed(b.row(0)), c.row);
        EXPECT_EQ(b.cell(0, 0).fg, c.rtt_color(t));
        EXPECT_EQ(b.cell(2, 0).fg, t.text_muted);
        EXPECT_EQ(b.cell(7, 0).fg, c.hop.ip ? t.text : t.text_muted);
        // The RTT fills columns 59 to 66. Column 60 can be blank for a short figure, but the
        // padding belongs to the same span and has its colour.
        EXPECT_EQ(b.cell(60, 0).fg, c.rtt_color(t));
        EXPECT_EQ(b.cell(71, 0).fg, c.loss_color(t));
        EXPECT_EQ(b.cell(77, 0).fg, t.text_muted);
    }
}

// Narrower than its columns, HOP DETAIL narrows HOST and IP, then leaves JITTER and LOSS out
// whole ("LOS" was): header and rows stay in step.
TEST(HopDetail, NarrowTablesLeaveFiguresOutWhole) {
    const TracerouteHop hop{2, std::string(40, 'h'), "2001:db8:aaaa:bbbb:cccc::1", {75.5, std::nullopt, 80.5}};
    const Theme t = distinct_theme();
    struct Case {
        std::size_t width;
        const char* header;
        const char* row;
    };
    // Fixed parts are 7 for dot and number, 1 between HOST and IP, 8 for RTT, 6 for LOSS and 7 for
    // JITTER. At 76, HOST gives up four columns and becomes 28 while IP keeps 19. At 50, HOST 12
    // and IP 15 make 43 with RTT and 49 with LOSS; JITTER would need 56. At 44 LOSS no longer fits
    // either.
    const Case cases[] = {
        {76, "  HOP  HOST                         IP                      RTT  LOSS JITTER",
         "●   2  hhhhhhhhhhhhhhhhhhhhhhhhhhh… 2001:db8:aaaa:bbbb…  78.0ms   33%    2.5"},
        {50, "  HOP  HOST         IP                  RTT  LOSS", "●   2  hhhhhhhhhhh… 2001:db8:aaaa:…  78.0ms   33%"},
        {44, "  HOP  HOST         IP                  RTT", "●   2  hhhhhhhhhhh… 2001:db8:aaaa:…  78.0ms"},
    };
    for (const auto& c : cases) {
        const HopColumns columns = hop_columns(c.width);
        // The chosen columns must not exceed the width, or the terminal edge would cut a figure in
        // the middle.
        EXPECT_LE(columns.width(), c.width);
        EXPECT_EQ(trimmed(hop_header(columns).spans[0].content), c.header) << c.width;
        std::string row;
        // A row has a span for each colour and has to be joined before comparing; the header is
        // read from a single span.
        for (const auto& span : hop_row(t, hop, columns).spans) row += span.content;
        EXPECT_EQ(trimmed(row), c.row) << c.width;
    }
    // 80 is the full width: 7 + 32 + 1 + 19 + 8 + 6 + 7.
    EXPECT_TRUE(hop_columns(80).full());
}

// At the default height of 9, two borders and the header leave six rows for hops.
Buffer draw_hops(const TracerouteState& state, Rect area = Rect{0, 0, 100, 9}) {
    Buffer b(area);
    tui::Frame frame(b);
    render_hop_detail(frame, distinct_theme(), area, state);
    return b;
}

TEST(TopologyHops, BlockByStatus) {
    const Theme t = distinct_theme();
    const std::string header = "  HOP   HOST                              IP                    RTT      LOSS    JITTER";

    // A default-constructed state counts as idle, and it is the one state whose body tells the
    // user what to press.
    TracerouteState idle;
    Buffer b = draw_hops(idle);
    EXPECT_EQ(b.row(0), "┌ HOP DETAIL  self →  ────────────────────────────────────────────────────── press T to traceroute ┐");
    EXPECT_EQ(cell_at(b, 0, "HOP DETAIL").fg, t.warning);
    EXPECT_TRUE(bold(cell_at(b, 0, "HOP DETAIL")));
    EXPECT_EQ(cell_at(b, 0, "press T").fg, t.text_muted);
    EXPECT_EQ(trimmed(cells(b, 2, 1, 97)), header);
    EXPECT_EQ(trimmed(cells(b, 3, 2, 96)), "Press T to run traceroute against the gateway/selected remote.");

    TracerouteState running;
    running.target = "1.1.1.1";
    running.status = TracerouteStatus::running();
    b = draw_hops(running);
    EXPECT_NE(b.row(0).find(" HOP DETAIL  self → 1.1.1.1 "), std::string::npos) << b.row(0);
    EXPECT_NE(b.row(0).find(" ⏳ running… ┐"), std::string::npos) << b.row(0);
    EXPECT_EQ(cell_at(b, 0, "running").fg, t.warning);
    EXPECT_EQ(trimmed(cells(b, 2, 1, 97)), header);
    EXPECT_EQ(trimmed(b.row(2)), "│" + std::string(98, ' ') + "│");

    TracerouteState done;
    done.target = "1.1.1.1";
    done.status = TracerouteStatus::done();
    // Two hops more than the six rows hold. The title still counts all eight, while the body stops
    // after the sixth.
    for (std::uint8_t i = 1; i <= 8; ++i) done.hops.push_back({i, {}, fmt::format("10.0.{}.1", i), {1.0}});
    b = draw_hops(done);
    EXPECT_NE(b.row(0).find("─ 8 hops ┐"), std::string::npos) << b.row(0);
    EXPECT_EQ(cell_at(b, 0, "8 hops").fg, t.text_muted);
    // The final 1 is the first digit of the address "10.0.…", so the check also pins where the
    // HOST column begins.
    for (std::uint16_t i = 0; i < 6; ++i) EXPECT_EQ(cells(b, 2, 2 + i, 8), fmt::format("● {:>3}  1", i + 1)) << i;
    EXPECT_NE(b.row(7).find("10.0.6.1"), std::string::npos);
    for (std::uint16_t y = 0; y < 9; ++y) EXPECT_EQ(b.row(y).find("10.0.7.1"), std::string::npos);

    TracerouteState failed;
    failed.target = "no.such.host";
    // The message holds a line feed and an escape sequence. Both halves must end up on one row,
    // without the escape byte.
    failed.status = TracerouteStatus::error("Not an IP address: no.such.host\n\x1b[2Jsecond line");
    b = draw_hops(failed);
    EXPECT_NE(b.row(0).find("─ error ┐"), std::string::npos) << b.row(0);
    EXPECT_EQ(cell_at(b, 0, "error").fg, t.error);
    EXPECT_EQ(trimmed(cells(b, 2, 1, 97)), header);
    const std::string line = b.row(2);
    // A result of zero means that the row starts with this text, which fixes the indent as well.
    EXPECT_EQ(line.find("│  ✗ Not an IP address: no.such.host"), 0u) << line;
    EXPECT_NE(line.find("second line"), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_EQ(cell_at(b, 2, "✗").fg, t.error);
    EXPECT_EQ(trimmed(b.row(3)), "│" + std::string(98, ' ') + "│");

    // The finished state is used because it has hops to draw. A height of 3 leaves room for the
    // header alone, and the others have little or no inside.
    for (Rect area : {Rect{0, 0, 100, 3}, Rect{0, 0, 1, 1}, Rect{0, 0, 0, 9}, Rect{0, 0, 4, 9}}) draw_hops(done, area);
}

// ---- The tab ----

TEST(TopologyTab, WholeTabAtSeveralSizes) {
    Graph g;
    g.data.connections = {conn("10.0.0.5:22"), conn("8.8.8.8:53")};
    g.data.traceroute.target = "1.1.1.1";
    g.data.traceroute.status = TracerouteStatus::done();
    g.data.traceroute.hops = {{1, {}, "10.77.0.1", {0.1, 0.1, 0.1}}, {2, {}, "1.1.1.1", {0.2, 0.2, 0.2}}};
    // The graph block gets what the fixed parts leave: 50 rows less 3 above it, 9 for HOP DETAIL
    // and 3 for the footer make 35.
    Buffer b(Rect{0, 0, 200, 50});
    {
        tui::Frame frame(b);
        render_topology(frame, g.app, b.area(), g.data);
    }
    // Graph block on rows 3..37, HOP DETAIL on 38..46, footer on 47..49.
    EXPECT_EQ(b.row(3).find("┌ TOPOLOGY "), 0u) << b.row(3);
    EXPECT_EQ(b.row(38).find("┌ HOP DETAIL  self → 1.1.1.1 "), 0u) << b.row(38);
    EXPECT_NE(b.row(38).find(" 2 hops ┐"), std::string::npos);
    // Row 38 is the border and 39 the column header, so the hops start on row 40.
    EXPECT_NE(b.row(40).find("10.77.0.1"), std::string::npos);
    EXPECT_NE(b.row(41).find("1.1.1.1"), std::string::npos);
    EXPECT_NE(b.row(48).find(" ↑↓:Select remote  T:Traceroute  Enter:→Connections"), std::string::npos) << b.row(48);
    EXPECT_EQ(cell_at(b, 48, "T:Traceroute").fg, g.app.theme.key_hint);
    EXPECT_NE(b.row(18).find("ISP GATEWAY"), std::string::npos);  // middle row 20, boxes on 18..21

    // Only returning is required. 91 columns are one short for the graph, and 10 rows are fewer
    // than the 15 that the parts around the graph take by themselves.
    for (Rect area : {Rect{0, 0, 1, 1}, Rect{0, 0, 0, 50}, Rect{0, 0, 200, 0}, Rect{0, 0, 91, 40}, Rect{0, 0, 40, 10}}) {
        Buffer small(area);
        tui::Frame frame(small);
        render_topology(frame, g.app, area, g.data);
    }
}

}  // namespace
}  // namespace lumacord::ui::topology
