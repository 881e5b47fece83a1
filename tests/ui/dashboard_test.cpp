// The Dashboard drawn into the test backend from fixture states, and the helpers behind it.
#include "ui/dashboard.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "../app_fixtures.hpp"
#include "screen_text.hpp"
#include "app.hpp"
#include "format.hpp"
#include "tui/buffer.hpp"
#include "ui/common.hpp"

namespace lumacord::ui::dashboard {
namespace {

using lumacord::testing::cell_at;
using lumacord::testing::distinct_theme;
using lumacord::testing::iface;
using lumacord::testing::trimmed;
using tui::Buffer;
using tui::Color;
using tui::Rect;

// ---- Fixtures ----

InterfaceStats stats(std::string name, double rx, double tx, std::uint64_t rx_bytes = 0, std::uint64_t tx_bytes = 0) {
    // The byte totals default to 0 because they matter only where interfaces are ranked: activity
    // order goes by rx plus tx bytes, not by the rates. Histories, errors and drops stay empty
    // here and are set by the tests that need them.
    InterfaceStats s;
    s.name = std::move(name);
    s.rx_rate = rx;
    s.tx_rate = tx;
    s.rx_bytes = rx_bytes;
    s.tx_bytes = tx_bytes;
    return s;
}

// Rates are optional because a connection without a measured rate is drawn as "-" and adds nothing
// to its group. The state defaults to ESTABLISHED since listening sockets are left out of the peer
// groups, and the local address is fixed because no expectation here reads it.
Connection conn(std::optional<std::string> process, std::string remote, std::optional<double> rx = {},
                std::optional<double> tx = {}, std::string state = "ESTABLISHED") {
    Connection c;
    c.protocol = "TCP";
    c.local_addr = "10.0.0.2:40000";
    c.remote_addr = std::move(remote);
    c.state = std::move(state);
    c.process_name = std::move(process);
    c.rx_rate = rx;
    c.tx_rate = tx;
    return c;
}

// An empty optional marks a probe that got no answer. The trend skips it, rtt_series() turns it
// into 0 and loss_series() into 100, so its place in the list still matters for the sparklines.
RttHistory rtts(std::initializer_list<std::optional<double>> values) { return RttHistory(values); }

// A busy host: two active interfaces with histories, one down, loopback; probes answering; three
// peers, one of them without a process, and a listening socket.
struct Fixture {
    // render_dashboard takes the app (theme, interface facts, network, peer histories) and the
    // sampled data as separate arguments. Both are plain members, so a test can change one figure
    // after construction and before it draws.
    App app = App::for_tests();
    DashboardData data;

    Fixture() {
        // The colour checks compare a cell with a theme role. They can tell two roles apart only
        // if the theme gives those roles different colours.
        app.theme = distinct_theme();
        // Facts and samples are matched by name, so their order may differ from data.interfaces
        // below. docker0 is down and ends up in the idle line, while lo is up but is counted
        // neither as live nor as idle.
        app.interfaces = {iface("eth0", true, "192.168.1.20", 1500), iface("lo", true, "127.0.0.1", 65536),
                          iface("wlan0", true, "10.0.0.7", 1500), iface("docker0", false)};
        // The gateway is also the first DNS server, so both health rows show 192.168.1.1. The
        // second server does not appear in the expected screen.
        app.network.gateway = "192.168.1.1";
        app.network.dns_servers = {"192.168.1.1", "9.9.9.9"};
        data.health.gateway_rtt_ms = 12.4;
        data.health.dns_rtt_ms = 80.0;
        data.health.gateway_loss_pct = 0;
        data.health.dns_loss_pct = 0;
        // These give the card trends. The answered gateway probes are split after the first two:
        // the mean of 10 and 11 is 10.5, that of 12, 14 and 13 is 13, hence "↑ 2.5". DNS goes from
        // 75 to 85, hence "↑ 10.0". The lost last probe leaves a blank at the end of the RTT bars
        // and one full bar on the LOSS card.
        data.health.gateway_history = rtts({10.0, 11.0, 12.0, 14.0, 13.0, std::nullopt});
        data.health.dns_history = rtts({70.0, 80.0, 90.0, 80.0});
        // The large byte totals make eth0 the main interface of the panel. The rates feed the
        // current figures, while the histories below feed peaks, averages, trend and bars, so the
        // two sets can be checked apart.
        auto eth = stats("eth0", 2'500'000, 120'000, 9'000'000'000, 300'000'000);
        eth.rx_history = {100, 200, 300, 2'500'000};
        eth.tx_history = {10, 20, 30, 120'000};
        eth.rx_errors = 2;
        eth.tx_drops = 5;
        // wlan0 has six rx samples against the four of eth0 and no tx history, so the sums run
        // over lists of unequal length. The rx sum has six entries, which is where "last 6s" in
        // the panel title comes from.
        auto wlan = stats("wlan0", 3000, 100, 1000, 1000);
        wlan.rx_history = {1, 2, 3, 4, 5, 6};
        data.interfaces = {stats("docker0", 0, 0), eth, stats("lo", 500, 500, 1000, 1000), wlan};
        // The two firefox connections share a host and become one row marked x2, with 1,500,000
        // B/s shown as "2 MB/s" and 21,000 as "21 KB/s". The sshd socket listens and so gets no
        // row.
        data.connections = {conn("firefox", "93.184.216.34:443", 1'000'000, 20'000),
                            conn("firefox", "93.184.216.34:80", 500'000, 1'000),
                            conn("curl", "[2001:db8::1]:443", 2000, 100),
                            conn(std::nullopt, "1.1.1.1:53"),
                            conn("sshd", "*:*", {}, {}, "LISTEN")};
        // The key is the process and the host without its port, the same pair the rows are grouped
        // by. A connection without a process is filed under "—", the text drawn in its place, and
        // a key built otherwise would not find its history.
        app.remote_rx_history[{"firefox", "93.184.216.34"}] = {0, 100, 1'500'000};
        app.remote_rx_history[{"—", "1.1.1.1"}] = {0, 0, 0};
    }
};

// The buffer starts at 0,0 and has exactly the asked size, so the coordinates in the expectations
// are those of the drawn area. The frame paints into buf, which is why buf is returned only after
// paint has run.
Buffer draw(std::uint16_t width, std::uint16_t height, const std::function<void(tui::Frame&, Rect)>& paint) {
    Buffer buf(Rect{0, 0, width, height});
    tui::Frame frame(buf);
    paint(frame, buf.area());
    return buf;
}

// The range is half open: rows(buf, 3, 40) gives the 37 rows from 3 to 39.
std::vector<std::string> rows(const Buffer& buf, std::uint16_t from, std::uint16_t to) {
    std::vector<std::string> out;
    for (std::uint16_t y = from; y < to; ++y) out.push_back(buf.row(y));
    return out;
}

// Columns [from, from + n) of row y (rows here hold no wide characters).
std::string cols(const Buffer& buf, std::uint16_t y, std::size_t from, std::size_t n = std::string::npos) {
    const std::string row = buf.row(y);
    // A column is a character, not a byte. Borders, bars and dots take three bytes each in UTF-8,
    // so the column has to be turned into a byte offset before substr, or the cut would land
    // inside a character.
    const std::size_t begin = char_offset(row, from);
    // npos means up to the end of the row and is tested before the addition, because from + npos
    // would wrap around to a small number.
    const std::size_t end = n == std::string::npos ? row.size() : char_offset(row, from + n);
    return row.substr(begin, end - begin);
}

// Built by appending, since "─" is three bytes long and the std::string(n, c) constructor can
// repeat only a single byte.
std::string rule(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "─";
    return out;
}

bool bold(const tui::Cell& c) { return tui::has(c.modifier, tui::Modifier::Bold); }

// ---- Helpers ----

TEST(LatencyColour, BoundariesOfTheSharedRuleAndOfTheCards) {
    const Theme t = distinct_theme();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double rtt;
        Color shared;  // the screens' rule: < 50, < 200
        Color card;    // the cards at 0 % loss: > 50, > 200
    };
    // The two rules part at exactly 50 and 200: 50.0 is not below 50, so the shared rule warns,
    // but it is not above 50 either, so the card stays good. NaN fails any comparison. It falls
    // through "<" to the error colour on the screens and through ">" to the good colour on the
    // cards.
    const Case cases[] = {
        {0.0, t.good, t.good},         {49.9, t.good, t.good},     {50.0, t.warning, t.good},
        {50.1, t.warning, t.warning},  {199.9, t.warning, t.warning}, {200.0, t.error, t.warning},
        {200.1, t.error, t.error},     {nan, t.error, t.good},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(common::latency_color(t, c.rtt), c.shared) << c.rtt;
        EXPECT_EQ(rtt_card_color(t, c.rtt, 0.0), c.card) << c.rtt;
    }
    // Loss is checked first: 1 % is not yet a warning, 1.5 % is; 50 % and up is an error.
    EXPECT_EQ(rtt_card_color(t, 10.0, 1.0), t.good);
    EXPECT_EQ(rtt_card_color(t, 10.0, 1.5), t.warning);
    EXPECT_EQ(rtt_card_color(t, 10.0, 49.9), t.warning);
    EXPECT_EQ(rtt_card_color(t, 10.0, 50.0), t.error);
    EXPECT_EQ(rtt_card_color(t, std::nullopt, 0.0), t.text_muted);
    // Without an RTT the loss alone decides. At 0 % there is nothing to judge and the dot is
    // muted, while at 100 % the loss rule applies before the missing RTT is looked at and gives
    // the error colour.
    EXPECT_EQ(rtt_card_color(t, std::nullopt, 100.0), t.error);
}

TEST(Trends, RttHistoriesSkipLostProbes) {
    struct Case {
        RttHistory history;
        Trend want;
    };
    // Lost probes are removed first, and at least four RTTs must remain. The first half, rounded
    // down, is then compared with the rest: 20, 20 against 10, 10, 10 gives "↓ 10.0". Too few
    // values leave the figure empty, which sets them apart from a steady series that shows "0.0".
    // The last case differs by 0.06 and is printed rounded as "0.1".
    const Case cases[] = {
        {{}, {"→", ""}},
        {rtts({10.0, std::nullopt, 20.0, std::nullopt, 30.0}), {"→", ""}},  // three RTTs
        {rtts({10.0, 10.0, 20.0, 20.0}), {"↑", "10.0"}},
        {rtts({10.0, std::nullopt, 10.0, 20.0, std::nullopt, 20.0}), {"↑", "10.0"}},
        {rtts({20.0, 20.0, 10.0, 10.0, 10.0}), {"↓", "10.0"}},
        {rtts({5.0, 5.0, 5.0, 5.0}), {"→", "0.0"}},
        {rtts({5.0, 5.0, 5.04, 5.04}), {"→", "0.0"}},  // under 0.05 ms counts as steady
        {rtts({5.0, 5.0, 5.06, 5.06}), {"↑", "0.1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(series_trend(c.history), c.want) << c.history.size();
}

TEST(Trends, ThroughputInWholeNumbers) {
    struct Case {
        std::vector<std::uint64_t> series;
        Trend want;
    };
    // The split is the same as for RTTs, but both means are rounded down before they are
    // subtracted. 10, 10 against 30, 30, 30 gives 20 B/s, and 4000 against 1000 gives 3 KB/s. A
    // change below one whole byte per second disappears and is shown as a bare "0" without a unit.
    const Case cases[] = {
        {{}, {"→", ""}},
        {{1, 2, 3}, {"→", ""}},
        {{10, 10, 30, 30, 30}, {"↑", "20 B/s"}},
        {{4000, 4000, 1000, 1000}, {"↓", "3 KB/s"}},
        {{10, 11, 10, 11}, {"→", "0"}},  // 21 / 2 and 21 / 2 round down alike
        {{1, 1, 1, 2}, {"→", "0"}},      // means 1 and 1: integer division
        {{0, 0, 0, 1, 1}, {"→", "0"}},   // 0 and 2 / 3 = 0
    };
    for (const auto& c : cases) EXPECT_EQ(throughput_trend(c.series), c.want) << c.series.size();
}

TEST(History, SumsAlignAtTheOldestSample) {
    // Index 0 of one history is added to index 0 of the other, so 1 + 10, 2 + 20 and 3 + 30 come
    // first, and the longer list supplies 40 and 50 alone. Interfaces with an empty history, like
    // b for tx at this point, add nothing.
    auto a = stats("a", 0, 0);
    a.rx_history = {1, 2, 3};
    a.tx_history = {7};
    auto b = stats("b", 0, 0);
    b.rx_history = {10, 20, 30, 40, 50};
    const InterfaceStats* both[] = {&a, &b};
    EXPECT_EQ(common::sum_interface_rx_history(both), (std::vector<std::uint64_t>{11, 22, 33, 40, 50}));
    EXPECT_EQ(common::sum_interface_tx_history(both), (std::vector<std::uint64_t>{7}));
    EXPECT_TRUE(common::sum_interface_rx_history({}).empty());
    // The array holds pointers, so this change is seen by the next sum without rebuilding it. The
    // first entry is the largest 64-bit value plus 7, which must stay at the maximum, since
    // wrapping around would draw the busiest moment as almost idle.
    b.tx_history = {std::numeric_limits<std::uint64_t>::max(), 1};
    EXPECT_EQ(common::sum_interface_tx_history(both),
              (std::vector<std::uint64_t>{std::numeric_limits<std::uint64_t>::max(), 1}));  // saturates
    // Sparklines need unsigned whole numbers: 12.5 is rounded up to 13, 0.4 down to 0, and both a
    // lost probe and a negative RTT become 0. The loss series keeps no size, just 0 for an answer
    // and 100 for none.
    EXPECT_EQ(rtt_series(rtts({12.5, std::nullopt, -3.0, 0.4})), (std::vector<std::uint64_t>{13, 0, 0, 0}));
    EXPECT_EQ(loss_series(rtts({12.5, std::nullopt})), (std::vector<std::uint64_t>{0, 100}));
}

TEST(ActiveInterfaces, UpNotLoopbackBusiestFirst) {
    // Ranking adds rx and tx bytes. eth0 (10 + 10) and eth1 (5 + 15) tie at 20, behind lo1 with
    // 30. lo and wlan0 have the largest totals, so a wrongly kept one would show at the front.
    const std::vector<InterfaceStats> list = {stats("eth0", 0, 0, 10, 10), stats("eth1", 0, 0, 5, 15),
                                              stats("lo", 0, 0, 900, 0),   stats("lo1", 0, 0, 30, 0),
                                              stats("tun0", 0, 0, 1, 0),   stats("wlan0", 0, 0, 100, 0)};
    // Takes the facts as a span so that an empty list and fixed arrays can both be passed, and
    // turns the returned pointers into names that can be compared and printed.
    auto names = [&](std::span<const InterfaceInfo> infos) {
        std::vector<std::string> out;
        for (const InterfaceStats* s : common::active_interfaces(list, infos)) out.push_back(s->name);
        return out;
    };
    using V = std::vector<std::string>;
    // An interface counts as active only if a fact says it is up, so without facts nothing is
    // active however much traffic was sampled.
    EXPECT_EQ(names({}), V{});
    const InterfaceInfo only_lo[] = {iface("lo", true)};
    EXPECT_EQ(names(only_lo), V{});
    // lo1 is not a loopback name; equal totals (eth0, eth1) keep the list's order; the first facts
    // entry of a name decides; tun0 is down; wlan0 has no facts.
    const InterfaceInfo infos[] = {iface("eth1", true), iface("lo", true),  iface("eth0", true),
                                   iface("lo1", true),  iface("tun0", false), iface("eth0", false)};
    EXPECT_EQ(names(infos), (V{"lo1", "eth0", "eth1"}));
}

TEST(PeerGroups, GroupedByProcessAndHostBusiestFirst) {
    // Takes the connection by value and returns it, so a kernel RTT, given in microseconds, can be
    // added inside the list below.
    auto kernel_rtt = [](Connection c, double us) {
        c.kernel_rtt_us = us;
        return c;
    };
    // The first three entries must not form groups: one listens, one is closed and one has no
    // remote address. Two of them carry 9e9 so that they would lead the list if they were kept.
    // TIME-WAIT does count, which is why v6 reaches 2. The host is the text before the last colon,
    // so brackets stay on IPv6 and the broken "[::1" becomes "[:".
    const std::vector<Connection> list = {
        conn("sshd", "0.0.0.0:*", {}, {}, "LISTEN"),
        conn("x", "1.2.3.4:1", 9e9, 0, "CLOSED"),
        conn("x", "", 9e9, 0),
        kernel_rtt(conn("app", "203.0.113.7:443", 10, 1), 12600),
        kernel_rtt(conn("app", "203.0.113.7:444", 5, 1), 420),
        conn("app", "203.0.113.7:445", {}, 1),
        conn("other", "203.0.113.7:443", 15, 0),
        conn("v6", "[2001:db8::1]:443", 1, 0),
        conn("v6", "[2001:db8::1]:80", 1, 0, "TIME-WAIT"),
        conn("odd", "[::1", 1, 0),
        conn("b", "9.9.9.9:53"),
        conn("B", "9.9.9.9:53"),
        conn(std::nullopt, "8.8.8.8:53"),
    };
    const auto groups = peer_groups(list);
    std::vector<std::string> order;
    // Process, host and count in one string let a single comparison check grouping and order
    // together. The three peers without rates come last in byte order of their names: "B", then
    // "b", then "—", whose UTF-8 bytes are above the ASCII range.
    for (const auto& g : groups) order.push_back(g.process + "|" + g.host + "|" + std::to_string(g.count));
    EXPECT_EQ(order, (std::vector<std::string>{"app|203.0.113.7|3", "other|203.0.113.7|1", "v6|[2001:db8::1]|2",
                                               "odd|[:|1", "B|9.9.9.9|1", "b|9.9.9.9|1", "—|8.8.8.8|1"}));
    // The connection to port 445 has no rx rate and adds nothing, so 10 + 5 gives 15, while its tx
    // does count in the 3.
    EXPECT_EQ(groups[0].rx_rate, 15.0);
    EXPECT_EQ(groups[0].tx_rate, 3.0);
    // The smallest measured RTT of the group is taken and converted to milliseconds: 420 of 12600
    // and 420 microseconds becomes 0.42. The connection without a measurement does not pull it to
    // 0.
    EXPECT_EQ(groups[0].rtt_ms, 0.42);
    EXPECT_EQ(groups[1].rtt_ms, std::nullopt);
    EXPECT_TRUE(peer_groups({conn("a", "1.1.1.1:1", {}, {}, "LISTEN"), conn("a", "")}).empty());
}

TEST(InterfaceTexts, KindAndTimeWindow) {
    // Only "lo" and "lo0" are loopback, in line with active_interfaces(), which keeps lo1. An
    // unknown name such as eth0 gives an empty text, so callers must be able to leave the kind
    // out.
    const std::pair<const char*, const char*> kinds[] = {
        {"lo", "loopback"},     {"lo0", "loopback"},      {"lo1", ""},         {"utun2", "vpn"},
        {"tun0", "vpn"},        {"wg0", "vpn"},           {"en0", "ethernet/wifi"}, {"enp3s0", "ethernet/wifi"},
        {"wlan0", "ethernet/wifi"}, {"wlp2s0", "ethernet/wifi"}, {"anpi0", "apple"}, {"ap1", "apple"},
        {"bridge0", "bridge"},  {"awdl0", "awdl"},        {"eth0", ""},        {"", ""},
    };
    for (const auto& [name, want] : kinds) EXPECT_EQ(interface_kind_text(name), want) << name;

    // The arguments are samples held, panel width and, optionally, milliseconds per tick. The
    // samples shown are limited to the width less 4, so 150 samples at width 100 give 96s. From
    // 120 seconds on the label turns to minutes, rounded down: 150 becomes 2m. The least is 1s,
    // which also covers no samples, a width below 4 and 750 ms.
    EXPECT_EQ(time_window_label(150, 200), "last 2m");
    EXPECT_EQ(time_window_label(150, 100), "last 96s");
    EXPECT_EQ(time_window_label(0, 100), "last 1s");
    EXPECT_EQ(time_window_label(50, 3), "last 1s");
    EXPECT_EQ(time_window_label(119, 200), "last 119s");
    EXPECT_EQ(time_window_label(120, 200), "last 2m");
    EXPECT_EQ(time_window_label(600, 200), "last 3m");  // 196 samples shown
    // Samples come once a tick: at 3 s a tick, 4 samples are 12 seconds.
    EXPECT_EQ(time_window_label(4, 200, 3000), "last 12s");
    EXPECT_EQ(time_window_label(40, 200, 3000), "last 2m");
    EXPECT_EQ(time_window_label(3, 200, 250), "last 1s");
}

// ---- The whole tab ----

TEST(Tab, FixtureAt120x40) {
    Fixture fx;
    const auto buf = draw(120, 40, [&](tui::Frame& f, Rect a) { render_dashboard(f, fx.app, a, fx.data); });
    // The header takes rows 0 to 2 and is checked only at its left end. The full comparison below
    // starts at row 3.
    EXPECT_EQ(cols(buf, 0, 0, 25), "◉ LumaCord [1] Dashboard ");
    // The throughput card adds rx and tx of the active interfaces: 2,500,000 + 120,000 + 3,000 +
    // 100 is 2.6 MB/s. Its summed history is 111, 222, 333, 2620004, 5, 6, with means of 222 and
    // 873,338, hence "↑ 873 KB/s". The panel average of 417 KB/s also comes from the summed rx
    // history, 2,500,621 over six samples. The rx spike stands two columns left of the tx one
    // because two smaller wlan0 samples follow it.
    const std::vector<std::string> want = {
        "┌ GW RTT ───────────── ↑ 2.5 ┐┌ DNS RTT ─────────── ↑ 10.0 ┐┌ LOSS ─────────────────── → ┐┌ THROUGHPUT ──── ↑ 873 KB/s ┐",
        "│ ● 12.4 ms                  ││ ● 80.0 ms                  ││ ● 0 %                      ││ ● 2.6 MB/s                 │",
        "│                     ▃▄▅█▆  ││                       ▄▆█▆ ││                          █ ││                        █   │",
        "│                     █████  ││                       ████ ││                          █ ││                        █   │",
        "└────────────────────────────┘└────────────────────────────┘└────────────────────────────┘└────────────────────────────┘",
        "┌ ACTIVE INTERFACE ────── 2 live  1 idle ┐┌ THROUGHPUT  eth0  last 6s ────────────────────────────────────────── RX/TX ┐",
        "│ eth0  192.168.1.20    MTU 1500  ● UP   ││ ● RX 3 MB/s  peak 3 MB/s  avg 417 KB/s    ● TX 120 KB/s  peak 120 KB/s     │",
        "│                                        ││                                                                        █   │",
        "│ RX 3 MB/s    TX 120 KB/s               ││                                                                        █   │",
        "│    total 9 GB     total 300 MB         ││                                                                        █   │",
        "│ ────────────────────────────────────── ││                                                                        █   │",
        "│ OTHER ACTIVE                           ││                                                                          █ │",
        "│ wlan0       3 KB/s  10.0.0.7           ││                                                                          █ │",
        "│ 1 IDLE: docker0                        ││                                                                          █ │",
        "│                                        ││                                                                          █ │",
        "│                                        ││ -60s                               -30s                                now │",
        "└────────────────────────────────────────┘└────────────────────────────────────────────────────────────────────────────┘",
        "┌ TOP CONNECTIONS ─────────────────────────── by RX  grouped by host ┐┌ HEALTH ─────────────────────────── all nominal ┐",
        "│   PROCESS          REMOTE                   RX/s       TX/s    RTT ││   TARGET            RTT(60s)         NOW       │",
        "│ ● firefox          93.184.216.34  x2      2 MB/s    21 KB/s      — ││ ● Gateway                       ▅▆▆█▇  12.4ms  │",
        "│ ● curl             [2001:db8::1]          2 KB/s    100 B/s      — ││   192.168.1.1  0% loss                         │",
        "│ ● —                1.1.1.1                     -          -      — ││ ● DNS                             ▆▇█▇ 80.0ms  │",
        "│                                                                    ││   192.168.1.1  0% loss                         │",
        "│                                                                    ││                                                │",
        "│                                                                    ││                                                │",
        "│                                                                    ││                                                │",
        "│                                                                    ││                                                │",
        "│                                                                    ││                                                │",
        "│                                                                    ││                                                │",
        "│                                                                    ││                                                │",
        "│                                                                    ││ ────────────────────────────────────────────── │",
        "│                                                                    ││ eBPF off   errors 2   drops 5                  │",
        "│                                                                    ││                                                │",
        "└────────────────────────────────────────────────────────────────────┘└────────────────────────────────────────────────┘",
        "────────────────────────────────────────────────────────────────────────────────────────────────────────────────────────",
        " p:Pause  r:Refresh  ,:Settings  R:Rec  F:Freeze  E:Export  q:Quit  1-8:Tab  ?:Help                                     ",
        "                                                                                                                        ",
    };
    EXPECT_EQ(rows(buf, 3, 40), want);

    const Theme& t = fx.app.theme;
    // Cards: title and trend muted, dot in the status colour, value bold, unit muted, bars in rx.
    EXPECT_EQ(cell_at(buf, 3, "GW RTT").fg, t.text_muted);
    EXPECT_EQ(cell_at(buf, 3, "↑ 2.5").fg, t.text_muted);
    EXPECT_EQ(cell_at(buf, 3, "┌").fg, t.border);
    // The last argument picks an occurrence counted from 0, here the dots of the four cards from
    // left to right. The fourth has the rx colour because throughput has no good or bad range.
    EXPECT_EQ(cell_at(buf, 4, "●", 0).fg, t.good);     // 12.4 ms
    EXPECT_EQ(cell_at(buf, 4, "●", 1).fg, t.warning);  // 80.0 ms
    EXPECT_EQ(cell_at(buf, 4, "●", 2).fg, t.good);     // 0 %
    EXPECT_EQ(cell_at(buf, 4, "●", 3).fg, t.rx);
    EXPECT_EQ(cell_at(buf, 4, "12.4").fg, t.text);
    EXPECT_TRUE(bold(cell_at(buf, 4, "12.4")));
    EXPECT_EQ(cell_at(buf, 4, "ms").fg, t.text_muted);
    EXPECT_EQ(cell_at(buf, 6, "█").fg, t.rx);
    // Interface row.
    EXPECT_EQ(cell_at(buf, 8, "ACTIVE INTERFACE").fg, t.accent);
    EXPECT_TRUE(bold(cell_at(buf, 8, "ACTIVE INTERFACE")));
    EXPECT_EQ(cell_at(buf, 8, "2 live").fg, t.text_muted);
    EXPECT_EQ(cell_at(buf, 9, "eth0").fg, t.accent);
    EXPECT_EQ(cell_at(buf, 9, "192.168").fg, t.text);
    EXPECT_EQ(cell_at(buf, 9, "MTU").fg, t.text_muted);
    EXPECT_EQ(cell_at(buf, 9, "● UP").fg, t.good);
    EXPECT_EQ(cell_at(buf, 11, "3 MB/s").fg, t.rx);
    EXPECT_EQ(cell_at(buf, 11, "120 KB/s").fg, t.tx);
    EXPECT_EQ(cell_at(buf, 13, "──").fg, t.border);
    EXPECT_EQ(cell_at(buf, 15, "3 KB/s").fg, t.rx);
    EXPECT_EQ(cell_at(buf, 15, "10.0.0.7").fg, t.text_muted);
    EXPECT_EQ(cell_at(buf, 8, "THROUGHPUT").fg, t.accent);
    EXPECT_EQ(cell_at(buf, 8, "RX/TX").fg, t.text_muted);
    EXPECT_EQ(cell_at(buf, 9, "● TX").fg, t.tx);
    EXPECT_EQ(cell_at(buf, 9, "peak 3").fg, t.text_muted);
    EXPECT_EQ(cell_at(buf, 10, "█").fg, t.rx);
    EXPECT_EQ(cell_at(buf, 14, "█").fg, t.tx);
    EXPECT_EQ(cell_at(buf, 18, "-60s").fg, t.text_muted);
    // Connections: the first row on the selection background across the whole width, live dots.
    EXPECT_EQ(cell_at(buf, 20, "TOP CONNECTIONS").fg, t.accent);
    EXPECT_EQ(cell_at(buf, 21, "PROCESS").fg, t.text_muted);
    // The panel is 70 columns wide. Border and blank take columns 0 and 1 on the left and 68 and
    // 69 on the right, so the 66 text columns run from 2 to 67 and the highlight has to stop
    // before 68.
    for (std::uint16_t x = 2; x < 68; ++x) EXPECT_EQ(buf.cell(x, 22).bg, t.selection_bg) << x;
    EXPECT_EQ(buf.cell(68, 22).bg, Color::reset());
    EXPECT_EQ(buf.cell(2, 23).bg, Color::reset());
    EXPECT_EQ(cell_at(buf, 22, "●").fg, t.good);
    EXPECT_EQ(cell_at(buf, 22, "firefox").fg, t.text);
    EXPECT_EQ(cell_at(buf, 22, "93.184").fg, t.text_muted);
    EXPECT_EQ(cell_at(buf, 22, "2 MB/s").fg, t.rx);
    EXPECT_EQ(cell_at(buf, 22, "21 KB/s").fg, t.tx);
    EXPECT_EQ(cell_at(buf, 23, "●").fg, t.good);
    EXPECT_EQ(cell_at(buf, 24, "●").fg, t.info);  // no rate, an all-zero history
    // Health.
    EXPECT_EQ(cell_at(buf, 20, "all nominal").fg, t.good);
    // Occurrence 1, because the dot of the connection row to the left is the first one on this
    // screen row. The same holds for the DNS dot on row 24.
    EXPECT_EQ(cell_at(buf, 22, "●", 1).fg, t.good);
    EXPECT_EQ(cell_at(buf, 22, "Gateway").fg, t.text);
    EXPECT_TRUE(bold(cell_at(buf, 22, "Gateway")));
    EXPECT_EQ(cell_at(buf, 22, "▅").fg, t.good);
    EXPECT_EQ(cell_at(buf, 22, "12.4ms").fg, t.text);
    EXPECT_EQ(cell_at(buf, 23, "192.168.1.1").fg, t.text_muted);
    EXPECT_EQ(cell_at(buf, 24, "●", 1).fg, t.good);  // rows colour by loss: 80 ms is still good here
}


TEST(Tab, BeforeTheFirstProbeThroughTheCollectors) {
    // A fresh state: no probe yet (losses 100, no RTT), no traffic sample, no connection list,
    // no interface facts, no gateway and no DNS server. Without a gateway the GW RTT and LOSS
    // cards and the HEALTH badge say so, not an unreachable target's figures.
    App app = App::for_tests();
    app.theme = distinct_theme();
    const Theme& t = app.theme;
    // Two sizes, so that the positions are derived from the width and not tied to one layout: the
    // cards are 30 or 50 columns wide and the health panel keeps its 50 columns at the right edge.
    for (const auto& [width, height] : {std::pair<std::uint16_t, std::uint16_t>{120, 40}, {200, 50}}) {
        SCOPED_TRACE(width);
        const auto buf = draw(width, height, [&](tui::Frame& f, Rect a) { render_dashboard_tab(f, app, a); });
        const std::uint16_t card = width / 4;
        const std::string gw = buf.row(4);
        // The left title takes 9 columns and " → ┐" takes 4, so the line between them is the card
        // width less 13. Finding it at offset 0 means nothing is drawn before it.
        EXPECT_EQ(buf.row(3).find("┌ GW RTT " + rule(card - 13) + " → ┐┌ DNS RTT "), 0u);
        EXPECT_EQ(gw.find("│ ● no gateway "), 0u);
        EXPECT_NE(gw.find("││ ● — ms"), std::string::npos);
        EXPECT_NE(gw.find("││ ● no gateway "), std::string::npos);
        EXPECT_NE(gw.find("││ ● 0 B/s"), std::string::npos);
        // A missing gateway is a warning and not an error, since no target failed to answer. DNS
        // has no such excuse: its loss of 100 % makes its dot an error.
        EXPECT_EQ(cell_at(buf, 4, "●", 0).fg, t.warning);
        EXPECT_EQ(cell_at(buf, 4, "●", 1).fg, t.error);
        EXPECT_EQ(cell_at(buf, 4, "●", 2).fg, t.warning);
        EXPECT_EQ(cell_at(buf, 4, "●", 3).fg, t.rx);
        // The sparkline rows may hold just blanks and card borders, as there is no history to draw
        // yet.
        for (std::uint16_t y = 5; y <= 6; ++y) EXPECT_EQ(trimmed(buf.row(y)).find_first_not_of(" │"), std::string::npos) << y;

        EXPECT_NE(buf.row(8).find("┌ ACTIVE INTERFACE "), std::string::npos);
        EXPECT_NE(buf.row(8).find(" 0 live  0 idle ┐┌ THROUGHPUT  —  last 1s "), std::string::npos);
        EXPECT_NE(buf.row(9).find("│ No active interface "), std::string::npos);
        EXPECT_NE(buf.row(9).find("│ ● RX -  peak -  avg -    ● TX -  peak -  avg -"), std::string::npos);
        EXPECT_NE(buf.row(18).find("│ -60s "), std::string::npos);
        EXPECT_NE(buf.row(18).find(" now │"), std::string::npos);

        EXPECT_NE(buf.row(22).find("│   No established connections "), std::string::npos);
        EXPECT_NE(buf.row(20).find(" no gateway ┐"), std::string::npos);
        EXPECT_EQ(cell_at(buf, 20, "no gateway").fg, t.warning);
        // The panel border is at width - 50, so the inner area starts one column further right.
        // cols() then runs to the end of the row and takes in the right border.
        const std::size_t health = width - 49u;  // the health panel's inner area
        EXPECT_EQ(cols(buf, 22, health), " ● Gateway" + std::string(35, ' ') + "—  │");
        EXPECT_EQ(cols(buf, 23, health), "   —  —" + std::string(40, ' ') + " │");
        EXPECT_EQ(cols(buf, 24, health), " ● DNS" + std::string(39, ' ') + "—  │");
        // The gateway row is muted because there is nothing to probe, while the DNS row is
        // coloured by its total loss.
        EXPECT_EQ(cell_at(buf, 22, "● Gateway").fg, t.text_muted);
        EXPECT_EQ(cell_at(buf, 24, "● DNS").fg, t.error);
        EXPECT_NE(buf.row(height - 2).find(" p:Pause  r:Refresh  ,:Settings  R:Rec"), std::string::npos);
        EXPECT_EQ(cell_at(buf, height - 2, "p:").fg, t.key_hint);
        EXPECT_TRUE(bold(cell_at(buf, height - 2, "p:")));
    }
}

TEST(Tab, FixtureAt200x50ShowsRttAndPeerSparklines) {
    Fixture fx;
    // Only one of the two firefox connections has a kernel RTT, and the group still shows it. 420
    // microseconds is printed as "0.4ms" with a decimal, and 12,600 as a whole "13ms".
    fx.data.connections[0].kernel_rtt_us = 420;
    fx.data.connections[2].kernel_rtt_us = 12'600;
    const auto buf = draw(200, 50, [&](tui::Frame& f, Rect a) { render_dashboard(f, fx.app, a, fx.data); });
    const std::string blank20(20, ' ');
    // TOP CONNECTIONS is 150 wide: 146 columns of text, sparklines 14 wide from text column 72.
    const std::string header = "  PROCESS         REMOTE                    RX/s        TX/s      RTT     RX 30s";
    // The header is plain ASCII, so its byte size equals its columns. The 3 added are the border,
    // the blank after it and the blank that must follow the text.
    EXPECT_EQ(cols(buf, 21, 0, header.size() + 3), "│ " + header + " ");
    // 149 columns leave out the right border, so trimming can remove the blanks after the last
    // bar. Of the samples 0, 100 and 1,500,000 only the newest is large enough to show, as one
    // full block.
    EXPECT_EQ(trimmed(cols(buf, 22, 0, 149)),
              "│ ● firefox          93.184.216.34  x2          2 MB/s    21 KB/s  0.4ms" + std::string(15, ' ') + "█");
    EXPECT_EQ(trimmed(cols(buf, 23, 0, 149)),
              "│ ● curl             [2001:db8::1]              2 KB/s    100 B/s   13ms");
    EXPECT_EQ(trimmed(cols(buf, 24, 0, 149)),
              "│ ● —                1.1.1.1                         -          -      —");
    EXPECT_EQ(cell_at(buf, 22, "█").fg, fx.app.theme.rx);
    // The all-zero history of the idle peer is drawn muted (blank bars).
    EXPECT_EQ(buf.cell(2 + 72, 24).fg, fx.app.theme.text_muted);
    EXPECT_EQ(buf.cell(2 + 72 + 14, 24).fg, Color::reset());
    EXPECT_NE(buf.row(8).find("┌ THROUGHPUT  eth0  last 6s "), std::string::npos);
    EXPECT_NE(buf.row(44).find("││ eBPF off   errors 2   drops 5 "), std::string::npos);
    EXPECT_EQ(cols(buf, 46, 0, 2), "└─");
    EXPECT_NE(buf.row(48).find(" p:Pause"), std::string::npos);
}

// Measured: with the default route removed the last healthy figures stayed, in green; then LOSS
// read the DNS server's "● 0 %" in green, HEALTH " all nominal ", and the GW card kept its
// sparkline and trend. Without a gateway the cards and the badge say there is none, and nothing
// of the gone gateway's history is drawn.
TEST(Tab, NoGatewayShowsNoGatewayFigure) {
    Fixture fx;
    // Only the route is removed. The RTT, loss and history of the fixture stay healthy, so any
    // figure, bar or trend still taken from them would show up in the checks below.
    fx.app.network.gateway = std::nullopt;
    fx.data.health.dns_loss_pct = 0;
    fx.data.health.gateway_loss_pct = 0;  // the last probe before the route went
    const auto buf = draw(200, 50, [&](tui::Frame& f, Rect a) { render_dashboard(f, fx.app, a, fx.data); });
    const Theme& t = fx.app.theme;
    EXPECT_EQ(trimmed(cols(buf, 4, 0, 50)), "│ ● no gateway" + std::string(35, ' ') + "│");
    EXPECT_EQ(cols(buf, 3, 0, 50), "┌ GW RTT " + rule(37) + " → ┐");
    for (std::uint16_t y = 5; y <= 6; ++y) EXPECT_EQ(trimmed(cols(buf, y, 0, 50)), "│" + std::string(48, ' ') + "│") << y;
    EXPECT_EQ(cell_at(buf, 4, "●", 0).fg, t.warning);
    // The LOSS card is the third of four 50-column cards and starts at column 100. The DNS card
    // between the two is left out of these checks because its figures remain valid.
    EXPECT_EQ(trimmed(cols(buf, 4, 100, 50)), "│ ● no gateway" + std::string(35, ' ') + "│");
    EXPECT_EQ(cell_at(buf, 4, "●", 2).fg, t.warning);
    for (std::uint16_t y = 5; y <= 6; ++y) EXPECT_EQ(trimmed(cols(buf, y, 100, 50)), "│" + std::string(48, ' ') + "│") << y;
    EXPECT_NE(buf.row(20).find(" no gateway ┐"), std::string::npos);
    EXPECT_EQ(cell_at(buf, 20, "no gateway").fg, t.warning);
    EXPECT_EQ(buf.row(20).find("all nominal"), std::string::npos);
    const std::size_t health = 200 - 49u;
    EXPECT_EQ(trimmed(cols(buf, 22, health)), " ● Gateway" + std::string(35, ' ') + "—  │");
    EXPECT_EQ(trimmed(cols(buf, 23, health)), "   —  —" + std::string(40, ' ') + " │");
    EXPECT_EQ(cell_at(buf, 22, "● Gateway").fg, t.text_muted);
    // DNS is judged by its own loss of 0 % and stays good without a gateway.
    EXPECT_EQ(cell_at(buf, 24, "● DNS").fg, t.good);
}

// A loss that is no measurement (ping printed "nan%", "-5%", "150%") shows "—", never a figure,
// and colours nothing as healthy or failing.
TEST(Tab, ALossThatIsNoFigureShowsADash) {
    Fixture fx;
    // Both losses are set, because the LOSS card falls back to the DNS figure when the gateway's
    // is not a number and would otherwise still show one.
    fx.data.health.gateway_loss_pct = collectors::health::LOSS_NOT_MEASURED;
    fx.data.health.dns_loss_pct = collectors::health::LOSS_NOT_MEASURED;
    const auto buf = draw(200, 50, [&](tui::Frame& f, Rect a) { render_dashboard(f, fx.app, a, fx.data); });
    const Theme& t = fx.app.theme;
    EXPECT_NE(buf.row(4).find("││ ● — %"), std::string::npos) << buf.row(4);
    // The gateway still has an RTT of 12.4 ms, but without a usable loss the RTT card does not
    // call it good.
    EXPECT_EQ(cell_at(buf, 4, "●", 0).fg, t.text_muted);
    EXPECT_EQ(cell_at(buf, 4, "●", 2).fg, t.text_muted);
    EXPECT_NE(buf.row(20).find(" — ┐"), std::string::npos) << buf.row(20);
    EXPECT_EQ(buf.row(20).find("nan"), std::string::npos);
    const std::size_t health = 200 - 49u;
    EXPECT_NE(cols(buf, 23, health).find("192.168.1.1  —"), std::string::npos) << cols(buf, 23, health);
    EXPECT_EQ(cell_at(buf, 22, "● Gateway").fg, t.text_muted);
}

TEST(Tab, At80x24DrawsWhatFits) {
    Fixture fx;
    const auto buf = draw(80, 24, [&](tui::Frame& f, Rect a) { render_dashboard(f, fx.app, a, fx.data); });
    // The throughput trend's figure has no room beside its title: the arrow stays, never a cut figure.
    EXPECT_EQ(buf.row(3), "┌ GW RTT ─── ↑ 2.5 ┐┌ DNS RTT ─ ↑ 10.0 ┐┌ LOSS ───────── → ┐┌ THROUGHPUT ─── ↑ ┐");
    // A figure that does not fit is left out whole: the averages first, then the peaks.
    EXPECT_EQ(buf.row(9), "│ eth0  192.168.1.20    MTU 1500  ● UP   ││ ● RX 3 MB/s    ● TX 120 KB/s       │");
    // The interface panels give up rows so the connections and health panels still show data, and
    // the footer with its key hints keeps its rows.
    EXPECT_EQ(cols(buf, 14, 0, 18), "┌ TOP CONNECTIONS ");
    EXPECT_NE(buf.row(16).find("● Gateway"), std::string::npos) << buf.row(16);
    EXPECT_EQ(cols(buf, 20, 0, 2), "└─");
    EXPECT_EQ(buf.row(22).rfind(" p:Pause", 0), 0u) << buf.row(22);
    // Nothing fails on tiny or empty areas either.
    for (const auto& [w, h] : {std::pair<std::uint16_t, std::uint16_t>{0, 0}, {1, 1}, {10, 5}, {40, 12}, {200, 3}}) {
        // These draws have no expectations of their own and pass by returning. 0x0 and 1x1 leave
        // no inner area, which is where a width or height less its borders could drop below zero.
        Buffer tiny(Rect{0, 0, w, h});
        tui::Frame f(tiny);
        render_dashboard(f, fx.app, tiny.area(), fx.data);
    }
}

// ---- Cards ----

TEST(Cards, DotsAtTheLatencyBoundaries) {
    Fixture fx;
    const Theme& t = fx.app.theme;
    struct Case {
        double rtt;
        Color want;
    };
    for (const Case& c : {Case{49.9, t.good}, Case{50.0, t.good}, Case{199.9, t.warning}, Case{200.0, t.warning},
                          Case{200.1, t.error}}) {
        HealthStatus h;
        // The losses are set to 0 because the loss rule runs before the latency rule. At 50 % or
        // more it would make each dot an error and hide the boundary under test.
        h.gateway_rtt_ms = h.dns_rtt_ms = c.rtt;
        h.gateway_loss_pct = h.dns_loss_pct = 0;
        // The cards are drawn alone, so their border is row 0 and the value row 1, unlike rows 3
        // and 4 on the whole tab.
        const auto buf = draw(120, 5, [&](tui::Frame& f, Rect a) { render_metric_cards(f, fx.app, a, h, {}); });
        EXPECT_EQ(cell_at(buf, 1, "●", 0).fg, c.want) << c.rtt;
        EXPECT_EQ(cell_at(buf, 1, "●", 1).fg, c.want) << c.rtt;
        EXPECT_NE(buf.row(1).find(fmt::format("● {:.1f} ms", c.rtt)), std::string::npos);
    }
    // LOSS: 1 % is already a warning here; the DNS figure counts when it is the larger one, or
    // when the gateway's is not a number.
    struct LossCase {
        double gateway, dns;
        const char* text;
        Color want;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The colour and the text come from the same larger loss: 0.4 is printed as 0 and is good, 49
    // against 2 stays a warning, and 50 is the first error. NaN loses to 33 instead of spreading
    // into the figure. The fixture's gateway is needed, as the card would otherwise say "no
    // gateway".
    for (const LossCase& c : {LossCase{0.4, 0.0, "● 0 %", t.good}, LossCase{0.0, 1.0, "● 1 %", t.warning},
                              LossCase{49.0, 2.0, "● 49 %", t.warning}, LossCase{0.0, 50.0, "● 50 %", t.error},
                              LossCase{nan, 33.0, "● 33 %", t.warning}}) {
        HealthStatus h;
        h.gateway_loss_pct = c.gateway;
        h.dns_loss_pct = c.dns;
        const auto buf = draw(120, 5, [&](tui::Frame& f, Rect a) { render_metric_cards(f, fx.app, a, h, {}); });
        EXPECT_NE(buf.row(1).find(c.text), std::string::npos) << buf.row(1);
        EXPECT_EQ(cell_at(buf, 1, "●", 2).fg, c.want) << c.text;
    }
}

TEST(Cards, ThroughputKeepsOneDecimal) {
    Fixture fx;
    // With eth0 as the only interface that is up, the card total is exactly the pair of rates
    // given below.
    fx.app.interfaces = {iface("eth0", true)};
    struct Case {
        double total;
        const char* text;
    };
    // Units step at 1000, not 1024, so 999.9 is still in B/s. Anything below 1 is shown as a plain
    // 0. GB/s is the largest unit, so 4.2e12 becomes 4200.0 GB/s instead of moving on to a further
    // one.
    for (const Case& c : {Case{0.5, "● 0 B/s"}, Case{999.9, "● 999.9 B/s"}, Case{1000.0, "● 1.0 KB/s"},
                          Case{3.2e6, "● 3.2 MB/s"}, Case{1.25e9, "● 1.2 GB/s"}, Case{4.2e12, "● 4200.0 GB/s"}}) {
        // The total is split into equal halves, so a card that read only one direction would show
        // half the expected figure.
        const std::vector<InterfaceStats> list = {stats("eth0", c.total / 2, c.total / 2)};
        const auto buf =
            draw(120, 5, [&](tui::Frame& f, Rect a) { render_metric_cards(f, fx.app, a, HealthStatus{}, list); });
        // The borders before the text and the blank after it pin both ends, so "1.0 KB/s" cannot
        // match inside a longer number.
        EXPECT_NE(buf.row(1).find(std::string("││ ") + c.text + " "), std::string::npos) << buf.row(1);
    }
}

TEST(Cards, NarrowAndLowCardsDrawWhatFits) {
    Fixture fx;
    const std::vector<std::uint64_t> series = {1, 2, 3};
    for (std::uint16_t w : {0, 1, 2, 3, 4, 5}) {
        for (std::uint16_t h : {0, 1, 2, 3, 5}) {
            // The card rectangle is smaller than the 8 by 6 buffer, so whatever is painted below
            // it lands on rows that must stay empty. Heights of 0 to 3 leave little or no room for
            // the value line and the bars.
            const auto buf = draw(8, 6, [&](tui::Frame& f, Rect) {
                render_metric_card(f, fx.app, Rect{0, 0, w, h}, "GW RTT", "1.0", "ms", {"↑", "1.0"}, Color::reset(),
                                   series);
            });
            for (std::uint16_t y = h; y < 6; ++y) EXPECT_EQ(trimmed(buf.row(y)), "") << w << "x" << h;
        }
    }
    // Inside borders 3 wide: the value line and the sparkline are one column wide (blank sides).
    const auto buf = draw(5, 5, [&](tui::Frame& f, Rect a) {
        render_metric_card(f, fx.app, a, "X", "1.0", "ms", {"→", ""}, Color::reset(), series);
    });
    // One column is left for text, so the value shrinks to "…" instead of a cut digit. The bars
    // keep the newest sample, 3, which is the largest and fills both rows.
    EXPECT_EQ(buf.rows(), (std::vector<std::string>{"┌ X ┐", "│ … │", "│ █ │", "│ █ │", "└───┘"}));
}

// ---- Interface and throughput row ----

TEST(InterfacePanel, NoFactsOnlyLoopbackAndAKindlessName) {
    App app = App::for_tests();
    // eth0 has no traffic and counts as idle whether its facts are missing or say it is down. lo1
    // has traffic but no fact that it is up, so it is neither live nor idle until its facts are
    // set further down.
    const std::vector<InterfaceStats> list = {stats("eth0", 0, 0), stats("lo", 10, 0), stats("lo1", 5, 0, 1, 0)};
    auto panel = [&] {
        return draw(120, 12, [&](tui::Frame& f, Rect a) { render_interface_panels(f, app, a, list); });
    };
    // No facts at all and facts with only loopback up must look the same: no main interface, and a
    // dash for the name and the rates in the throughput panel.
    for (auto facts : {std::vector<InterfaceInfo>{}, std::vector<InterfaceInfo>{iface("lo", true), iface("eth0", false)}}) {
        app.interfaces = facts;
        const auto buf = panel();
        EXPECT_EQ(cols(buf, 0, 0, 42), "┌ ACTIVE INTERFACE ────── 0 live  1 idle ┐");
        EXPECT_EQ(cols(buf, 1, 0, 50), "│ No active interface                    ││ ● RX -");
        EXPECT_NE(buf.row(0).find("┌ THROUGHPUT  —  last 1s "), std::string::npos);
    }
    // lo1 is not loopback by name; no IPv4 shows "—"; MTU 0 shows the kind (empty here) alone.
    app.interfaces = {iface("lo1", true, std::nullopt, 0)};
    const auto buf = panel();
    // With its fact present lo1 becomes the main interface and the one live entry. eth0 no longer
    // has a fact and is still listed as idle.
    EXPECT_EQ(cols(buf, 0, 0, 42), "┌ ACTIVE INTERFACE ────── 1 live  1 idle ┐");
    EXPECT_EQ(cols(buf, 1, 0, 42), "│ lo1  —    ● UP                         │");
    EXPECT_EQ(cols(buf, 6, 0, 42), "│ OTHER ACTIVE                           │");
    EXPECT_EQ(cols(buf, 7, 0, 42), "│ 1 IDLE: eth0                           │");
    app.interfaces = {iface("enp3s0", true, "10.1.1.1", 9000)};
    const std::vector<InterfaceStats> one = {stats("enp3s0", 0, 0)};
    const auto jumbo = draw(120, 12, [&](tui::Frame& f, Rect a) { render_interface_panels(f, app, a, one); });
    // Short of room the kind goes, the MTU stays whole.
    EXPECT_EQ(cols(jumbo, 1, 0, 42), "│ enp3s0  10.1.1.1  MTU 9000  ● UP       │");
}

TEST(InterfacePanel, OtherActiveAndIdleLists) {
    App app = App::for_tests();
    // T (most bytes) is idle; the others: two live, one idle, then three more live (only three shown).
    std::vector<InterfaceStats> list = {stats("a0", 1, 0, 10), stats("b0", 0, 0, 90), stats("c0", 0, 0, 5),
                                        stats("d0", 0, 2000, 8), stats("e0", 7, 0, 7), stats("f0", 6, 0, 6)};
    for (int i = 0; i < 8; ++i) list.push_back(stats(fmt::format("idle{}", i), 0, 0));
    for (const auto& s : list) app.interfaces.push_back(iface(s.name, s.name != "f0"));
    // The facts were added in the order of the list, so index 3 is d0.
    app.interfaces[3].ipv4 = "10.0.0.4";
    const auto buf = draw(120, 12, [&](tui::Frame& f, Rect a) { render_interface_panels(f, app, a, list); });
    std::vector<std::string> panel;
    for (std::uint16_t y = 0; y < 12; ++y) panel.push_back(cols(buf, y, 0, 42));
    // b0 leads by its 90 bytes although it has no rate, and is named again in the idle line. Ten
    // are idle: b0, c0 and the eight numbered ones. Their names are joined until the 38 text
    // columns are full and end in "…".
    EXPECT_EQ(panel, (std::vector<std::string>{
                         "┌ ACTIVE INTERFACE ───── 3 live  10 idle ┐",
                         "│ b0  —    ● UP                          │",
                         "│                                        │",
                         "│ RX -    TX -                           │",
                         "│    total 90 B     total -              │",
                         "│ ────────────────────────────────────── │",
                         "│ OTHER ACTIVE                           │",
                         "│ a0           1 B/s  —                  │",
                         "│ d0               -  10.0.0.4           │",
                         "│ e0           7 B/s  —                  │",
                         "│ 10 IDLE: b0,c0,idle0,idle1,idle2,idle… │",
                         "└────────────────────────────────────────┘",
                     }));
}

TEST(ThroughputPanel, WindowLabelAndShortPanels) {
    App app = App::for_tests();
    app.interfaces = {iface("eth0", true)};
    auto eth = stats("eth0", 0, 0);
    // Each sample equals its index, so the value of a bar tells which sample it shows. The current
    // rates stay 0, which separates the "-" for now from the peak and average taken from the
    // history.
    for (int i = 0; i < 150; ++i) eth.rx_history.push_back(static_cast<std::uint64_t>(i));
    const std::vector<InterfaceStats> list = {eth};
    // The panel is the row less the 42 columns of ACTIVE INTERFACE.
    auto title = [&](std::uint16_t width, std::uint16_t height) {
        const auto buf = draw(width, height, [&](tui::Frame& f, Rect a) { render_interface_panels(f, app, a, list); });
        return buf;
    };
    // 242 less 42 is a panel of 200, which has room for all 150 samples, or 2 minutes. At 142 the
    // panel is 100 wide and shows 96 of them.
    EXPECT_NE(title(242, 12).row(0).find(" THROUGHPUT  eth0  last 2m "), std::string::npos);
    EXPECT_NE(title(142, 12).row(0).find(" THROUGHPUT  eth0  last 96s "), std::string::npos);
    // Inner height 3: the box and its titles only.
    const auto low = title(120, 5);
    EXPECT_EQ(cols(low, 1, 42), "│" + std::string(76, ' ') + "│");
    EXPECT_EQ(cols(low, 3, 42), "│" + std::string(76, ' ') + "│");
    // Inner height 4: legend, one row per sparkline, axis.
    const auto four = title(120, 6);
    // Peak and average cover the whole history and not just the bars drawn: 0 to 149 add up to
    // 11,175, and over 150 samples that is 74 after rounding down. The 74 samples on screen alone
    // would average 112.
    EXPECT_EQ(cols(four, 1, 42), "│ ● RX -  peak 149 B/s  avg 74 B/s    ● TX -  peak -  avg -" + std::string(17, ' ') + " │");
    // The newest 74 of the 150 samples (76 to 149), scaled to the largest shown.
    EXPECT_EQ(cols(four, 2, 44, 1), "▄");
    EXPECT_EQ(cols(four, 2, 116, 4), "▇█ │");
    EXPECT_EQ(cols(four, 3, 42), "│" + std::string(76, ' ') + "│");
    EXPECT_EQ(cols(four, 4, 42), "│ -60s" + std::string(31, ' ') + "-30s" + std::string(32, ' ') + "now │");
}

// ---- Connections and health row ----

TEST(TopConnections, RowsFitTheHeightAndSparklinesTheWidth) {
    App app = App::for_tests();
    app.theme = distinct_theme();
    std::vector<Connection> list;
    // The rates fall from 500 to 100, so the busiest-first order matches the numbering p0 to p4.
    for (int i = 0; i < 5; ++i)
        list.push_back(conn(fmt::format("p{}", i), fmt::format("10.0.0.{}:80", i), 100.0 * (5 - i)));
    // Same process and host on two ports, without rates: they form one group of two that sorts
    // behind the five busy ones.
    list.push_back(conn("a-very-long-process-name", "203.0.113.77:1", {}, {}));
    list.push_back(conn("a-very-long-process-name", "203.0.113.77:2", {}, {}));
    for (int i = 0; i < 5; ++i) app.remote_rx_history[{fmt::format("p{}", i), fmt::format("10.0.0.{}", i)}] = {1, 2, 3};
    // Inner height 5: the header, three groups, an empty last line.
    const auto buf = draw(130, 7, [&](tui::Frame& f, Rect a) {
        render_connections_health(f, app, a, list, HealthStatus{}, {});
    });
    EXPECT_NE(buf.row(2).find("│ ● p0 "), std::string::npos);
    EXPECT_NE(buf.row(4).find("│ ● p2 "), std::string::npos);
    EXPECT_EQ(cols(buf, 5, 0, 80), "│" + std::string(78, ' ') + "│");
    EXPECT_EQ(buf.cell(2, 2).bg, app.theme.selection_bg);
    EXPECT_EQ(buf.cell(2, 3).bg, Color::reset());

    // Sparkline widths by the text width w: none at 75, 4 at 76, 14 from 86 on.
    for (const auto& [w, spark] : {std::pair<std::uint16_t, std::size_t>{75, 0}, {76, 4}, {85, 13}, {86, 14}, {120, 14}}) {
        // 4 columns for borders and blanks and 50 for the health panel are added, so the table's
        // text is exactly w wide.
        const auto wide = draw(static_cast<std::uint16_t>(w + 4 + 50), 7, [&](tui::Frame& f, Rect a) {
            render_connections_health(f, app, a, list, HealthStatus{}, {});
        });
        std::size_t drawn = 0;
        // Counts cells by colour, so blank bars count as drawn too. The scan starts at text column
        // 72 because the RX/s figure before it has the same colour.
        for (std::uint16_t x = 2 + 72; x < 2 + w; ++x)
            if (wide.cell(x, 2).fg == app.theme.rx) ++drawn;
        EXPECT_EQ(drawn, spark) << w;
    }

    // Seven groups in a taller panel: the peer text with its count, cut names.
    const auto tall = draw(130, 12, [&](tui::Frame& f, Rect a) {
        render_connections_health(f, app, a, list, HealthStatus{}, {});
    });
    // The header is on row 1 and p0 to p4 on rows 2 to 6, so the group without rates is on row 7.
    // Its name is cut to 16 columns including the "…".
    EXPECT_EQ(cols(tall, 7, 0, 46), "│ ● a-very-long-pro… 203.0.113.77  x2         ");
    EXPECT_EQ(cell_at(tall, 7, "●").fg, app.theme.info);
}

TEST(TopConnections, LivenessRttAndEmptyLists) {
    App app = App::for_tests();
    app.theme = distinct_theme();
    auto with_rtt = [](Connection c, std::optional<double> us) {
        c.kernel_rtt_us = us;
        return c;
    };
    // None of the three has a rate, so the tie is broken by name and the dots depend on the
    // history alone.
    const std::vector<Connection> list = {with_rtt(conn("quiet", "192.0.2.1:1"), 420),
                                          with_rtt(conn("still", "192.0.2.2:1"), 12'600),
                                          with_rtt(conn("zeros", "192.0.2.3:1"), std::nullopt)};
    // One non-zero sample is enough to count as live, even though the newest is 0. An all-zero
    // history is treated like none for the dot but still gets its muted sparkline.
    app.remote_rx_history[{"quiet", "192.0.2.1"}] = {0, 5, 0};
    app.remote_rx_history[{"zeros", "192.0.2.3"}] = {0, 0};
    const auto buf = draw(190, 7, [&](tui::Frame& f, Rect a) {
        render_connections_health(f, app, a, list, HealthStatus{}, {});
    });
    // Equal rates: by process name.
    EXPECT_NE(buf.row(2).find("● quiet            192.0.2.1                       -          -  0.4ms "), std::string::npos);
    EXPECT_NE(buf.row(3).find("● still            192.0.2.2                       -          -   13ms "), std::string::npos);
    EXPECT_NE(buf.row(4).find("● zeros            192.0.2.3                       -          -      — "), std::string::npos);
    EXPECT_EQ(cell_at(buf, 2, "●").fg, app.theme.good);  // a non-zero sample in its history
    EXPECT_EQ(cell_at(buf, 2, "█").fg, app.theme.rx);
    EXPECT_EQ(cell_at(buf, 3, "●").fg, app.theme.info);
    EXPECT_EQ(cell_at(buf, 4, "●").fg, app.theme.info);
    EXPECT_EQ(buf.cell(2 + 72 + 13, 4).fg, app.theme.text_muted);
    EXPECT_EQ(buf.cell(2 + 72 + 13, 3).fg, Color::reset());  // no history, no sparkline

    // Three ways to end up without a group: only a listening socket, only a connection without a
    // remote address, and no connection at all. They must all lead to the same message.
    for (const auto& only : {std::vector<Connection>{conn("sshd", "0.0.0.0:*", {}, {}, "LISTEN")},
                             std::vector<Connection>{conn("x", "")}, std::vector<Connection>{}}) {
        const auto empty = draw(130, 7, [&](tui::Frame& f, Rect a) {
            render_connections_health(f, app, a, only, HealthStatus{}, {});
        });
        EXPECT_EQ(cols(empty, 2, 0, 31), "│   No established connections ");
        EXPECT_EQ(cell_at(empty, 2, "No established").fg, app.theme.text_muted);
    }
}

TEST(Health, BadgeRowsAndStatusLine) {
    App app = App::for_tests();
    app.theme = distinct_theme();
    const Theme& t = app.theme;
    app.network.gateway = "10.77.0.1";
    app.network.dns_servers = {"10.77.0.53"};
    // The gateway answers while DNS has lost each of its probes, so the badge has to pick the
    // worse of the two and the rows must be coloured separately.
    HealthStatus h;
    h.gateway_rtt_ms = 8.2;
    h.gateway_loss_pct = 0;
    h.gateway_history = rtts({8.0, 8.4, 8.2});
    h.dns_loss_pct = 100;
    h.dns_history = rtts({std::nullopt, std::nullopt});
    std::vector<InterfaceStats> list = {stats("eth0", 0, 0), stats("lo", 0, 0)};
    // The counters are spread over both directions and both interfaces. The status line adds them
    // all, loopback included: 1 + 2 errors and 40 + 2 drops.
    list[0].rx_errors = 1;
    list[0].tx_errors = 2;
    list[1].rx_drops = 40;
    list[1].tx_drops = 2;
    // Captures by reference, so the later changes to h and app take effect at the next call
    // without building the panel again.
    auto health = [&](std::uint16_t height) {
        // A zero-width TOP CONNECTIONS leaves the 50 columns to HEALTH.
        return draw(50, height, [&](tui::Frame& f, Rect a) { render_connections_health(f, app, a, {}, h, list); });
    };
    const auto buf = health(10);
    // 8.0, 8.4 and 8.2 are rounded to 8 before scaling, which makes the three gateway bars equally
    // full. The DNS history holds only lost probes, so its bars are blank and its current value is
    // a dash.
    EXPECT_EQ(buf.rows(), (std::vector<std::string>{
                              "┌ HEALTH " + rule(29) + " 100% loss ┐",
                              "│   TARGET            RTT(60s)         NOW       │",
                              "│ ● Gateway                          ███  8.2ms  │",
                              "│   10.77.0.1  0% loss                           │",
                              "│ ● DNS                                       —  │",
                              "│   10.77.0.53  100% loss                        │",
                              "│ " + rule(46) + " │",
                              "│ eBPF off   errors 3   drops 42                 │",
                              "│                                                │",
                              "└" + rule(48) + "┘",
                          }));
    EXPECT_EQ(cell_at(buf, 0, "100% loss").fg, t.warning);  // never error, however high
    EXPECT_EQ(cell_at(buf, 0, "HEALTH").fg, t.accent);
    EXPECT_EQ(cell_at(buf, 1, "TARGET").fg, t.text_muted);
    EXPECT_EQ(cell_at(buf, 2, "●").fg, t.good);
    EXPECT_EQ(cell_at(buf, 2, "█").fg, t.good);
    EXPECT_EQ(cell_at(buf, 2, "8.2ms").fg, t.text);
    EXPECT_EQ(cell_at(buf, 3, "10.77.0.1").fg, t.text_muted);
    EXPECT_EQ(cell_at(buf, 4, "●").fg, t.error);
    EXPECT_EQ(cell_at(buf, 6, "─").fg, t.border);
    EXPECT_EQ(cell_at(buf, 7, "eBPF").fg, t.text_muted);

    // Inner height 7: header and both rows, no rule and no status line; below 4, the box only.
    const auto seven = health(9);
    EXPECT_EQ(trimmed(seven.row(6)), "│                                                │");
    EXPECT_EQ(trimmed(seven.row(7)), "│                                                │");
    // Two border rows leave an inner height of 3, too little for the header line and even one
    // target, so all three rows stay blank.
    const auto three = health(5);
    for (std::uint16_t y = 1; y <= 3; ++y)
        EXPECT_EQ(trimmed(three.row(y)), "│                                                │");

    // A target that answers at 5 % loss is a warning; no RTT at 0 % loss is not good either.
    h.gateway_loss_pct = 5;
    h.dns_loss_pct = 0;
    const auto mixed = health(10);
    EXPECT_EQ(cell_at(mixed, 2, "●").fg, t.warning);
    EXPECT_EQ(cell_at(mixed, 4, "●").fg, t.warning);
    EXPECT_NE(mixed.row(0).find(" 5% loss "), std::string::npos);

    // A ping that cannot be started is a failure, in the error colour, not a loss figure.
    h.error = "ping not found (install iputils-ping)";
    const auto failed = health(10);
    EXPECT_NE(failed.row(0).find(" ping failed "), std::string::npos) << failed.row(0);
    EXPECT_EQ(cell_at(failed, 0, "ping failed").fg, t.error);
    EXPECT_EQ(trimmed(failed.row(5)), "│   ping not found (install iputils-ping)        │");
    EXPECT_EQ(cell_at(failed, 5, "ping not found").fg, t.error);

    // No gateway because `ip` could not be started: named on the gateway's row, not "—".
    h.error.reset();
    app.network.gateway.reset();
    app.network.gateway_error = "ip not found (install iproute2)";
    const auto no_ip = health(10);
    EXPECT_EQ(cell_at(no_ip, 0, "ip failed").fg, t.error);
    EXPECT_EQ(trimmed(no_ip.row(3)), "│   ip not found (install iproute2)              │");
    EXPECT_EQ(cell_at(no_ip, 3, "ip not found").fg, t.error);
    EXPECT_EQ(trimmed(no_ip.row(5)), "│   10.77.0.53  0% loss                          │");
}

TEST(Sanitiser, OutsideNamesNeverReachTheTerminalRaw) {
    Fixture fx;
    // Contains escape sequences that would set a window title and clear the screen, a bell, a line
    // break and a lone 0x9b byte. The plain letters between them are meant to survive, so the
    // tests below can find where the name was drawn.
    const std::string evil = "ev\x1b]0;owned\x07il\x1b[2J\r\n\x9b";
    fx.app.interfaces.push_back(iface(evil, true, evil, 1500));
    fx.app.network.gateway = evil;
    // The very large byte total makes this the main interface, and the 9e9 rate below puts its
    // connection on the first row. Both are therefore drawn and not lost in a shortened list.
    fx.data.interfaces.push_back(stats(evil, 0, 0, 1'000'000'000'000, 0));
    fx.data.connections.push_back(conn(evil, evil + ":443", 9e9));
    fx.app.remote_rx_history[{evil, evil}] = {1, 2};
    const auto buf = draw(200, 50, [&](tui::Frame& f, Rect a) { render_dashboard(f, fx.app, a, fx.data); });
    std::size_t shown = 0;
    for (const std::string& row : buf.rows()) {
        // The bytes are read as unsigned char because UTF-8 bytes above 0x7f could be negative as
        // plain char and would then count as below 0x20.
        for (unsigned char c : row) EXPECT_FALSE(c < 0x20 || c == 0x7f) << row;
        // A byte of 0x9b may rightly occur inside a longer UTF-8 character, so the check looks for
        // the two-byte form of that control character instead of the single byte.
        EXPECT_EQ(row.find("\xc2\x9b"), std::string::npos) << row;
        if (row.find("owned") != std::string::npos) ++shown;
    }
    EXPECT_GE(shown, 3u);  // drawn (made harmless) in the interface, connection and health panels
}

}  // namespace
}  // namespace lumacord::ui::dashboard

namespace lumacord::ui::dashboard {
namespace {

// TOP CONNECTIONS narrower than its columns: names give way first, then RTT, TX/s and RX/s go
// whole; a rate is never shown in part ("2" for 20 KB/s at 100x30 was).
TEST(TopConnections, NarrowPanelsLeaveRateColumnsOutWhole) {
    App app = App::for_tests();
    // Both rates are known and take several digits and a unit, so a column that was cut instead of
    // dropped would leave a visible part of a figure.
    const std::vector<Connection> list = {conn("a-long-process-name", "10.99.0.1:443", 20'000, 1'100'000)};
    struct Case {
        std::uint16_t panel;
        const char* header;
        const char* row;
    };
    // Borders and side blanks leave 70, 46 and 26 text columns. At 74 all columns fit. At 50 the
    // name is cut to 10 columns and RTT and TX/s are gone while RX/s stays whole. At 30 only the
    // process, cut to 6 columns, and the host are left.
    const Case cases[] = {
        {74, "   PROCESS         REMOTE                    RX/s        TX/s      RTT",
         " ● a-long-process-… 10.99.0.1                 20 KB/s     1 MB/s      —"},
        {50, "   PROCESS    REMOTE               RX/s", " ● a-long-pr… 10.99.0.1         20 KB/s"},
        {30, "   PROCESS REMOTE", " ● a-lon… 10.99.0.1"},
    };
    for (const auto& c : cases) {
        // The health panel takes 50 columns of the row, so they are added to give TOP CONNECTIONS
        // exactly the width of the case.
        const auto buf = draw(static_cast<std::uint16_t>(c.panel + 50), 6, [&](tui::Frame& f, Rect a) {
            render_connections_health(f, app, a, list, HealthStatus{}, {});
        });
        // Starting at column 1 and taking two columns less than the panel leaves both borders out,
        // so trimming can remove the blanks at the end.
        EXPECT_EQ(trimmed(cols(buf, 1, 1, c.panel - 2)), c.header) << c.panel;
        EXPECT_EQ(trimmed(cols(buf, 2, 1, c.panel - 2)), c.row) << c.panel;
    }
}

}  // namespace
}  // namespace lumacord::ui::dashboard
