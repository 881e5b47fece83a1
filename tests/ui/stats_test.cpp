// The Stats tab: its number texts, bar rows and the figures of one store pass as tables, and the
// whole tab drawn into the test backend from fixture records, interfaces and processes.
#include "ui/stats.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../app_fixtures.hpp"
#include "../wait_until.hpp"
#include "app.hpp"
#include "packet_fixtures.hpp"
#include "screen_text.hpp"
#include "tui/tui.hpp"
#include "ui/common.hpp"

namespace lumacord {
namespace {

using namespace lumacord::testing;
using namespace lumacord::ui::stats;
using collectors::packets::PacketRecord;
using tui::Buffer;
using tui::Rect;

// The default area of draw(). The column arithmetic in tile and panel_row is written for a width
// of 200, so another width here moves the cells they read.
constexpr Rect SCREEN{0, 0, 200, 50};
// At 200x50: header 0-2, range bar 3-4, tiles 5-8 (values on row 6, sub-texts on row 7), panels
// 9-19 (rows from 10), throughput 20-46 (legend 21, axis 45), footer 47-49.
constexpr std::uint16_t TILE_VALUE_ROW = 6;
constexpr std::uint16_t TILE_SUB_ROW = 7;
constexpr std::uint16_t PANEL_ROW = 10;
constexpr std::uint16_t LEGEND_ROW = 21;

// The length is given by the caller and has no link to the info text, so the byte totals expected
// below follow directly from the numbers in each call.
PacketRecord rec(std::string src, std::string dst, std::string protocol, std::uint32_t length, std::string info = "") {
    PacketRecord r = record(0, std::move(protocol), std::move(info));
    r.src = std::move(src);
    r.dst = std::move(dst);
    r.length = length;
    return r;
}

// Totals and histories are set independently of each other: the traffic tile reads the totals and
// the chart reads the histories, so a test fills just the side it looks at.
InterfaceStats stats(std::string name, std::uint64_t rx_bytes, std::uint64_t tx_bytes,
                     std::deque<std::uint64_t> rx_history = {}, std::deque<std::uint64_t> tx_history = {}) {
    InterfaceStats s;
    s.name = std::move(name);
    s.rx_bytes = rx_bytes;
    s.tx_bytes = tx_bytes;
    s.rx_history = std::move(rx_history);
    s.tx_history = std::move(tx_history);
    return s;
}

// Sent bytes default to 0 because the bars of the process panel are drawn from received bytes; a
// test that needs the sending side passes it explicitly.
ProcessBandwidth process(std::string name, std::uint64_t rx, std::uint64_t tx = 0) {
    ProcessBandwidth p;
    p.process_name = std::move(name);
    p.rx_bytes = rx;
    p.tx_bytes = tx;
    return p;
}

// The frame writes into buf through a reference, so the buffer is returned only after the render.
// The result of packets() stays in a local so that it outlives the whole render call that reads
// its records.
Buffer draw(const App& app, const StatsData& data, Rect area = SCREEN) {
    Buffer buf(area);
    tui::Frame frame(buf);
    const auto store = app.packets.packets();
    render_stats(frame, app, area, store.records(), data);
    return buf;
}

// A fixed clock text and a session of 3 seconds make the range bar and the average rate
// reproducible: 3 packets drawn with this data read "1/s avg". Everything else keeps its default,
// so a test adds what it needs.
StatsData fixed_data() {
    StatsData data;
    data.clock = "12:34:56";
    data.elapsed_seconds = 3;
    return data;
}

// Tile i's value or sub-text at 200 columns (tiles 40 wide, text one column in from the border).
std::string tile(const Buffer& buf, std::uint16_t i, std::uint16_t row) {
    // Tile 3 starts at column 120, has its border there and a blank at 121, so its text begins at
    // 122; the colour checks further down use that column. The 37 cells end just before the right
    // border at i * 40 + 39.
    return trimmed(cells(buf, static_cast<std::uint16_t>(i * 40 + 2), row, 37));
}

// Panel i's row r at 200 columns: the panels are 66, 66 and 68 wide (the layout gives the rest
// to the last).
std::string panel_row(const Buffer& buf, std::uint16_t i, std::uint16_t r) {
    // Reading starts right after the left border and stops before the right one: 66 - 2 = 64
    // cells, or 68 - 2 = 66 for the last panel. Trimming leaves the leading blank in place, which
    // is why the expected rows begin with a space.
    const std::uint16_t x = static_cast<std::uint16_t>(i * 66 + 1);
    return trimmed(cells(buf, x, static_cast<std::uint16_t>(PANEL_ROW + r), i == 2 ? 66 : 64));
}

// The label of each row of panel i.
std::vector<std::string> panel_labels(const Buffer& buf, std::uint16_t i) {
    // Rows 9-19 less the two border rows leave 9 rows to read. A label sits one blank after the
    // border and takes 14 cells, so a longer name is seen here already shortened.
    std::vector<std::string> labels;
    for (std::uint16_t r = 0; r < 9; ++r) {
        // The first blank row ends the list, so a row drawn after a gap would not be reported.
        if (panel_row(buf, i, r).empty()) break;
        labels.push_back(trimmed(cells(buf, static_cast<std::uint16_t>(i * 66 + 2), static_cast<std::uint16_t>(PANEL_ROW + r), 14)));
    }
    return labels;
}

// ---- Number texts ----

TEST(StatsText, CountsBytesAndDurations) {
    // The unit is picked from the raw number before rounding: 999'999 is below a million, so it
    // stays in thousands and 999.999 prints as "1000.0k". M is the largest unit, so 1'234'567'890
    // runs on to "1234.57M".
    const std::pair<std::uint64_t, const char*> counts[] = {
        {0, "0"}, {999, "999"}, {1'000, "1.0k"}, {999'999, "1000.0k"}, {1'000'000, "1.00M"}, {1'234'567'890, "1234.57M"},
    };
    for (const auto& [n, want] : counts) EXPECT_EQ(format_count(n), want) << n;

    // Units step by 1000. A scaled value below 100 keeps one decimal and one from 100 up has none,
    // again decided before rounding: 99'999 is 99.999 KB and prints "100.0 KB", while 100'000
    // prints "100 KB". The largest 64-bit value shows that GB is the last unit.
    const std::pair<std::uint64_t, const char*> tiles[] = {
        {0, "0.0 B"},         {50, "50.0 B"},        {999, "999 B"},         {1'000, "1.0 KB"},
        {99'999, "100.0 KB"}, {100'000, "100 KB"}, {999'999, "1000 KB"},   {1'000'000, "1.0 MB"},
        {999'999'999, "1000 MB"}, {1'000'000'000, "1.0 GB"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744074 GB"},
    };
    for (const auto& [n, want] : tiles) EXPECT_EQ(tile_bytes(n), want) << n;

    // At most two units are shown and the rest is cut, not rounded: 3'659 seconds are 1 h 0 min 59
    // s and read "1h 0m". There is no day unit, so 90'000 seconds read "25h 0m".
    const std::pair<std::uint64_t, const char*> durations[] = {
        {0, "0s"}, {59, "59s"}, {60, "1m 0s"}, {3'599, "59m 59s"}, {3'600, "1h 0m"}, {90'000, "25h 0m"}, {3'659, "1h 0m"},
    };
    for (const auto& [n, want] : durations) EXPECT_EQ(format_duration(n), want) << n;
}

TEST(StatsText, BarsAndAxis) {
    // The first argument is the number of filled cells, the second the whole width. More filled
    // cells than the width holds are cut to it, as 9 of 4 shows, so a bar cannot push the number
    // beside it out of place.
    EXPECT_EQ(bar_string(3, 5), "███░░");
    EXPECT_EQ(bar_string(9, 4), "████");
    EXPECT_EQ(bar_string(0, 3), "░░░");
    EXPECT_EQ(bar_string(2, 0), "");

    struct Fill {
        double weight, denominator;
        std::size_t width, want;
    };
    // The fill is weight / denominator * width, rounded and held between 0 and the width: 800'000
    // / 1'200'000 * 39 gives 26. NaN needs a case of its own, since it fails every ordered
    // comparison and converting it to an integer is undefined in C++.
    const Fill fills[] = {
        {0, 1, 10, 0},
        {0.5, 1, 10, 5},
        {0.25, 1, 10, 3},  // 2.5 rounds away from zero
        {1, 1, 10, 10},
        {2, 1, 10, 10},  // never past the width
        {-3, 1, 10, 0},
        {std::nan(""), 1, 10, 0},
        {std::numeric_limits<double>::infinity(), 1, 10, 10},
        {800'000, 1'200'000, 39, 26},
        {5, 5, 0, 0},
    };
    for (const Fill& f : fills) EXPECT_EQ(bar_fill(f.weight, f.denominator, f.width), f.want) << f.weight;

    // The three labels take 4 + 4 + 3 = 11 characters. At 20 the 9 spare blanks are split 4 and 5;
    // below 11 the labels are joined uncut, so the text can be longer than the width asked for.
    EXPECT_EQ(ui::common::time_axis_text(20), "-60s    -30s     now");
    EXPECT_EQ(ui::common::time_axis_text(10), "-60s-30snow");
    EXPECT_EQ(ui::common::time_axis_text(0), "-60s-30snow");
}

// ---- One pass over the store ----

TEST(StatsFigures, DnsPacketsAndErrorsAreOtherProgramsRecordsAndTheirResponseCodes) {
    struct Case {
        const char* protocol;
        const char* info;
        std::optional<std::uint8_t> rcode;
        bool own;
        std::uint64_t dns, errors;
    };
    // The info texts are decoys: the first row has "nxdomain" in a queried name but no response
    // code, and counts as a packet without an error. The mDNS row carries code 5 and still adds to
    // neither figure, because the protocol has to be DNS itself.
    const Case cases[] = {
        {"DNS", "a → b DNS Query A nxdomain-is-fine.example.test", std::nullopt, false, 1, 0},
        {"DNS", "a → b DNS Response, 1 answers, No Error", 0, false, 1, 0},
        {"DNS", "a → b DNS Response, 0 answers, Format Error", 1, false, 1, 1},
        {"DNS", "a → b DNS Response, 0 answers, Server Failure", 2, false, 1, 1},
        {"DNS", "a → b DNS Response, 0 answers, Name Error (NXDOMAIN)", 3, false, 1, 1},
        {"DNS", "a → b DNS Response, 0 answers, Refused", 5, false, 1, 1},
        {"DNS", "a → b DNS Response, 0 answers, Refused", 5, true, 0, 0},  // the program's own PTR lookup
        {"DNS", "a → b DNS Query PTR 9.0.77.10.in-addr.arpa", std::nullopt, true, 0, 0},
        {"mDNS", "a → b DNS Response, 0 answers, Refused", 5, false, 0, 0},
    };
    for (const Case& c : cases) {
        PacketRecord r = rec("10.77.0.2", "10.77.0.1", c.protocol, 80);
        r.info = c.info;
        r.dns_rcode = c.rcode;
        r.own_lookup = c.own;
        // One record per store, so a figure of 1 can come only from the case at hand. The record
        // is complete before it is moved into the shared const object.
        const PacketFigures f = packet_figures(PacketStore{std::make_shared<const PacketRecord>(std::move(r))}, {});
        EXPECT_EQ(f.dns_packets, c.dns) << c.info;
        EXPECT_EQ(f.dns_errors, c.errors) << c.info;
        // The plain packet count includes the own lookups and the mDNS record; the exclusions
        // above apply to the two DNS figures alone.
        EXPECT_EQ(f.packet_count, 1u);
    }
}

// RETRANS counts the records the stream tracker marked; words in an info count for nothing
// (measured: a query for okretrans.test read "1.4%, 2 of 144").
TEST(StatsFigures, RetransmissionsAreTheMarkedRecords) {
    PacketStore store;
    // The record comes in by value because the mark must be set before it is wrapped as const;
    // afterwards it can no longer be changed.
    auto add = [&](PacketRecord r, bool marked) {
        r.retransmission = marked;
        store.push_back(std::make_shared<const PacketRecord>(std::move(r)));
    };
    add(rec("10.77.0.2", "10.77.0.1", "DNS", 80, "Standard query 0x1234 A okretrans.test"), false);
    add(rec("10.77.0.1", "10.77.0.2", "DNS", 96, "Standard query response 0x1234 A okretrans.test"), false);
    add(rec("10.77.0.2", "10.77.0.1", "TCP", 60, "10.77.0.2:5000 → 10.77.0.1:80 [ACK] DUP ACK"), false);
    add(rec("10.77.0.2", "10.77.0.1", "TCP", 1514, "10.77.0.2:5000 → 10.77.0.1:80 [ACK] [Retransmission]"), true);
    EXPECT_EQ(packet_figures(store, {}).retransmissions, 1u);
}

TEST(StatsFigures, ProtocolClassesAndTheirOrder) {
    // The match is exact and case-sensitive, so "tcp" falls to Other, and so does "mDNS" rather
    // than joining DNS. ICMP and ICMPv6 share one class and therefore one bar.
    const std::pair<const char*, ProtocolClass> classes[] = {
        {"TCP", ProtocolClass::Tcp},    {"UDP", ProtocolClass::Udp},     {"DNS", ProtocolClass::Dns},
        {"ARP", ProtocolClass::Arp},    {"ICMP", ProtocolClass::Icmp},   {"ICMPv6", ProtocolClass::Icmp},
        {"mDNS", ProtocolClass::Other}, {"TLS", ProtocolClass::Other},   {"tcp", ProtocolClass::Other},
        {"", ProtocolClass::Other},
    };
    for (const auto& [text, want] : classes) EXPECT_EQ(protocol_class(text), want) << text;

    // Equal shares keep the class order; largest first otherwise; the shares are of the bytes.
    const Theme theme;
    // ICMP has 200 of 500 bytes, hence 40 %. The other three tie at 100 each, which leaves their
    // order to the class order alone.
    const auto rows = protocol_bar_items(
        {{ProtocolClass::Tcp, 100}, {ProtocolClass::Arp, 100}, {ProtocolClass::Icmp, 200}, {ProtocolClass::Other, 100}},
        500, theme);
    std::vector<std::string> labels;
    for (const BarItem& r : rows) labels.push_back(r.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"ICMP", "TCP", "ARP", "other"}));
    EXPECT_DOUBLE_EQ(rows[0].value, 40.0);
    EXPECT_EQ(rows[0].unit, "%");
    EXPECT_EQ(rows[0].colour, theme.warning);
    // A total of 0 gives no rows at all, so no share is ever computed as 0 / 0.
    EXPECT_TRUE(protocol_bar_items({{ProtocolClass::Tcp, 0}}, 0, theme).empty());
}

TEST(StatsFigures, RemoteHostsByValueWithTheLocalSideLeftOut) {
    auto host_ipv6 = iface("lab0", true, "10.77.0.2");
    host_ipv6.ipv6 = "fd77::2";  // as `ip addr` prints it; records write every group
    const std::vector<InterfaceInfo> interfaces = {host_ipv6, iface("lo", true, "127.0.0.1")};
    const auto local = local_addresses(interfaces);
    // Addresses are compared as text, so the short form has to be expanded first. Otherwise the
    // inbound ICMPv6 record below would not be recognised as arriving at this host, and the host
    // itself would be listed as the remote side.
    EXPECT_TRUE(local.contains("fd77:0:0:0:0:0:0:2"));

    PacketStore store;
    auto add = [&](PacketRecord r) { store.push_back(std::make_shared<const PacketRecord>(std::move(r))); };
    add(rec("10.77.0.2", "10.77.0.1", "ICMP", 100));                          // outbound: the destination
    add(rec("10.77.0.1", "10.77.0.2", "ICMP", 100));                          // to a local address: the source
    add(rec("127.0.0.1", "127.0.0.1", "UDP", 50));                            // loopback both ways
    add(rec("fd77:0:0:0:0:0:0:1", "fd77:0:0:0:0:0:0:2", "ICMPv6", 120));      // inbound IPv6: the peer
    add(rec("—", "—", "ARP", 42));                                            // no remote address
    add(rec("10.77.0.2", "", "UDP", 30));                                     // empty text: skipped
    add(rec("10.77.0.2", "10.77.0.9", "TCP", 50));                            // ties with 127.0.0.1, seen later
    const PacketFigures f = packet_figures(store, local);
    EXPECT_EQ(f.remote_hosts, (std::vector<HostBytes>{
                                  {"10.77.0.1", 200}, {"fd77:0:0:0:0:0:0:1", 120}, {"127.0.0.1", 50}, {"10.77.0.9", 50}}));
    EXPECT_EQ(f.packet_count, 7u);
    // The records without a usable remote address still count here: the hosts above add up to 420
    // bytes, and the missing 72 are the 42 of ARP and the 30 of the record with the empty
    // destination.
    EXPECT_EQ(f.total_bytes, 492u);
    EXPECT_EQ(f.class_bytes, (std::map<ProtocolClass, std::uint64_t>{{ProtocolClass::Tcp, 50},
                                                                     {ProtocolClass::Udp, 80},
                                                                     {ProtocolClass::Arp, 42},
                                                                     {ProtocolClass::Icmp, 320}}));
}

TEST(StatsFigures, TopProcessesAndTheOthersRow) {
    const Theme theme;
    const auto palette = process_palette(theme);
    std::vector<ProcessBandwidth> seven;
    // p0 to p4 receive 5000 down to 1000 bytes and the last two nothing, while all seven send 10,
    // so it is received bytes that decide about the "others" row.
    for (int i = 0; i < 7; ++i) seven.push_back(process(fmt::format("p{}", i), i < 5 ? 1000u * (5 - i) : 0u, 10));
    auto rows = top_process_bar_items(seven, palette, theme.text_muted);
    EXPECT_EQ(rows.size(), 5u);  // the two after the fifth received nothing
    // A row carries its amount twice: 5.0 with "KB" is the printed number, 5000.0 the weight of
    // the bar. The scaled numbers cannot be compared across units, as 5.0 KB is less than 2.5 MB.
    EXPECT_EQ(rows[0], (BarItem{"p0", "KB", 5.0, 5000.0, theme.good}));
    EXPECT_EQ(rows[4].colour, theme.text_muted);

    // p5 now received more than p0 and still ends up in "others": the function names the first
    // five in the order given and does not sort, so the caller's order decides who gets a row.
    seven[5].rx_bytes = 2'500'000;
    rows = top_process_bar_items(seven, palette, theme.text_muted);
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[5], (BarItem{"others (2)", "MB", 2.5, 2'500'000.0, theme.text_muted}));

    // No process, or one that neither received nor sent, leaves the list empty; the panel then has
    // its "no data yet" line to show.
    EXPECT_TRUE(top_process_bar_items({}, palette, theme.text_muted).empty());
    EXPECT_TRUE(top_process_bar_items({process("idle", 0, 0)}, palette, theme.text_muted).empty());
    // Sent bytes alone make the panel, with empty bars.
    EXPECT_EQ(top_process_bar_items({process("sender", 0, 9)}, palette, theme.text_muted).size(), 1u);
}

TEST(StatsFigures, RemoteNamesArriveFromReverseDns) {
    // A fake lookup stands in for the network: one address has a name, the others get none and
    // must stay readable as plain addresses.
    DnsResolver resolver([](const std::string& address) -> std::optional<std::string> {
        if (address == "10.77.0.1") return "gateway.lab";
        return std::nullopt;
    });
    const Theme theme;
    const auto palette = remote_palette(theme);
    std::vector<HostBytes> hosts;
    // The values run from 99 down to 93, so the sixth and seventh host add up to 94 + 93 = 187 in
    // the "others" row.
    for (int i = 1; i <= 7; ++i) hosts.push_back({fmt::format("10.77.0.{}", i), 100u - static_cast<unsigned>(i)});
    // The first lookup queues the address; the name shows once the worker has it.
    ASSERT_TRUE(wait_until([&] { return top_remote_bar_items(hosts, resolver, palette, theme.text_muted)[0].label == "gateway.lab"; }));
    // Built again after the wait, because a call returns what the resolver knows at that moment
    // and the rows from the polling were thrown away.
    const auto rows = top_remote_bar_items(hosts, resolver, palette, theme.text_muted);
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[1].label, "10.77.0.2");
    EXPECT_EQ(rows[4].colour, Color::rgb(217, 122, 255));
    EXPECT_EQ(rows[5], (BarItem{"others (2)", "B", 187.0, 187.0, theme.text_muted}));
}

// ---- The tab ----

TEST(StatsTab, EmptyStoreForms) {
    App app = App::for_tests();
    app.current_tab = Tab::Stats;
    const Buffer buf = draw(app, fixed_data());
    const std::pair<const char*, const char*> tiles[] = {
        {"0", "0/s avg"}, {"0.0 B", "rx 0.0 B  tx 0.0 B"}, {"0", "active"}, {"0", "0 errors"}, {"0", "0 of 0"},
    };
    for (std::uint16_t i = 0; i < 5; ++i) {
        EXPECT_EQ(tile(buf, i, TILE_VALUE_ROW), tiles[i].first) << i;
        EXPECT_EQ(tile(buf, i, TILE_SUB_ROW), tiles[i].second) << i;
    }
    EXPECT_EQ(buf.cell(122, TILE_VALUE_ROW).fg, app.theme.text);  // DNS without errors
    for (std::uint16_t i = 0; i < 3; ++i) {
        EXPECT_EQ(panel_row(buf, i, 0), " no data yet") << i;
        EXPECT_EQ(panel_row(buf, i, 1), "") << i;
    }
    EXPECT_EQ(cells(buf, 0, 5, 11), "┌ PACKETS ─");
    // Without samples the legend shows "-" instead of a peak of 0, which would read like a
    // measured value.
    EXPECT_EQ(trimmed(cells(buf, 2, LEGEND_ROW, 196)), "● RX peak -    ● TX peak -    avg -");
    EXPECT_EQ(trimmed_row(buf, 48), " t:Range  R:Rec  F:Freeze  E:Export  q:Quit  1-8:Tab  ?:Help");
}

TEST(StatsTab, TilesAndPanelsFromRecords) {
    App app = App::for_tests();
    app.current_tab = Tab::Stats;
    app.interfaces = {iface("eth0", true, "10.0.0.2")};
    PacketRecord resent = rec("10.0.0.2", "10.0.0.1", "TCP", 100, "[Retransmission]");
    resent.retransmission = true;
    auto nxdomain = rec("10.0.0.1", "10.0.0.2", "DNS", 60, "10.0.0.1 → 10.0.0.2 DNS Response, 0 answers, Name Error (NXDOMAIN)");
    nxdomain.dns_rcode = 3;
    add_records(app, {std::move(resent), std::move(nxdomain),
                      rec("—", "—", "ARP", 42)});
    StatsData data = fixed_data();
    data.connection_count = 12;
    // The large loopback totals make a mistake visible: counted in, they would turn the sub-text
    // into "rx 905 KB  tx 2.9 MB".
    data.interfaces = {stats("eth0", 5'000, 2'000'000), stats("lo", 900'000, 900'000)};
    data.processes = {process("curl", 800'000), process("firefox", 1'200'000)};
    const Buffer buf = draw(app, data);

    EXPECT_EQ(tile(buf, 0, TILE_VALUE_ROW), "3");
    EXPECT_EQ(tile(buf, 0, TILE_SUB_ROW), "1/s avg");  // 3 packets in 3 seconds
    EXPECT_EQ(tile(buf, 1, TILE_VALUE_ROW), "202 B");
    EXPECT_EQ(tile(buf, 1, TILE_SUB_ROW), "rx 5.0 KB  tx 2.0 MB");  // loopback left out
    EXPECT_EQ(tile(buf, 2, TILE_VALUE_ROW), "12");
    EXPECT_EQ(tile(buf, 3, TILE_VALUE_ROW), "1");
    EXPECT_EQ(tile(buf, 3, TILE_SUB_ROW), "1 errors");
    EXPECT_EQ(buf.cell(122, TILE_VALUE_ROW).fg, app.theme.warning);
    // The share is taken of all 3 packets, not of the TCP ones alone, where it would be 100 %.
    EXPECT_EQ(tile(buf, 4, TILE_VALUE_ROW), "33.3%");
    EXPECT_EQ(tile(buf, 4, TILE_SUB_ROW), "1 of 3");

    // A row spends 25 cells outside its bar: a blank, 14 for the label, a blank and 9 for the
    // number with its unit. That leaves 64 - 25 = 39 bar cells here and 41 in the wider last
    // panel. The bar is full at 49.5 % because it is measured against the largest row, not against
    // 100 %.
    EXPECT_EQ(panel_row(buf, 0, 0), " TCP            " + bar_string(39, 39) + "  49.5 %");
    EXPECT_EQ(panel_labels(buf, 0), (std::vector<std::string>{"TCP", "DNS", "ARP"}));
    // Column 17 is the first bar cell: one border cell plus the 16 cells of blank, label and
    // blank.
    EXPECT_EQ(buf.cell(17, PANEL_ROW + 2).fg, app.theme.accent);  // ARP's bar
    // 800 KB against 1.2 MB: the larger is the full bar, whatever the list's order.
    EXPECT_EQ(panel_row(buf, 1, 0), " curl           " + bar_string(26, 39) + " 800.0 KB");
    EXPECT_EQ(panel_row(buf, 1, 1), " firefox        " + bar_string(39, 39) + "   1.2 MB");
    EXPECT_EQ(panel_row(buf, 2, 0), " 10.0.0.1       " + bar_string(41, 41) + " 160.0 B");
    EXPECT_EQ(panel_row(buf, 2, 1), "");  // the ARP record has no host
}

TEST(StatsTab, ProcessPanelWithSevenProcesses) {
    App app = App::for_tests();
    StatsData data = fixed_data();
    for (int i = 0; i < 7; ++i) data.processes.push_back(process(fmt::format("proc{}", i), i < 5 ? 100u : 0u));
    EXPECT_EQ(panel_labels(draw(app, data), 1), (std::vector<std::string>{"proc0", "proc1", "proc2", "proc3", "proc4"}));
    // A single received byte is enough for the sixth row. Its label counts both remaining
    // processes, including the one that received nothing.
    data.processes[5].rx_bytes = 1;
    EXPECT_EQ(panel_labels(draw(app, data), 1),
              (std::vector<std::string>{"proc0", "proc1", "proc2", "proc3", "proc4", "others (2)"}));
}

TEST(StatsTab, LabelsNumbersAndOutsideText) {
    App app = App::for_tests();
    const auto panel = [&](std::vector<BarItem> rows, std::uint16_t width) {
        Buffer buf(Rect{0, 0, width, 5});
        tui::Frame frame(buf);
        render_bar_panel(frame, app, buf.area(), "T", std::move(rows));
        return buf;
    };
    const Color c = app.theme.good;
    // The fields are label, unit, printed number, weight and colour. Number and weight differ on
    // purpose: the first row prints 1234.5 but weighs 0.5 against a largest weight of 1, so it
    // fills 10 of 20 cells.
    const Buffer buf = panel({{"exactly14chars", "%", 1234.5, 0.5, c},
                              {"fifteen-columns", "B", 1, 0, c},
                              {"evil\x1b[2Jname\x07", "KB", 1, 1, c}},
                             47);
    // Inner width 45: bars of 20 cells.
    EXPECT_EQ(cells(buf, 1, 1, 45), " exactly14chars ██████████░░░░░░░░░░ 1234.5 %");  // half; the number not cut
    EXPECT_EQ(cells(buf, 1, 2, 45), " fifteen-colum… ░░░░░░░░░░░░░░░░░░░░   1.0 B ");
    // Process and host names come from outside the program. Printed raw, ESC [2J would clear the
    // user's terminal and 0x07 would ring its bell, so neither byte may reach a cell.
    const std::string evil = cells(buf, 1, 3, 45);
    EXPECT_EQ(evil.find('\x1b'), std::string::npos);
    EXPECT_EQ(evil.find('\x07'), std::string::npos);
    // Inner width 25: no bar cells at all.
    EXPECT_EQ(cells(panel({{"x", "MB", 2, 2, c}}, 27), 1, 1, 25), " x                 2.0 MB");
    // Narrower, the label gives the number and its unit their room ("syncd 1.1 M" was).
    EXPECT_EQ(cells(panel({{"syncd-daemon", "MB", 1.1, 2, c}}, 20), 1, 1, 18), " syncd-…    1.1 MB");
    EXPECT_EQ(cells(panel({{"syncd", "MB", 1.1, 2, c}}, 14), 1, 1, 12), "     1.1 MB ");
    // Inner height 0: the border only.
    Buffer flat(Rect{0, 0, 30, 2});
    tui::Frame frame(flat);
    render_bar_panel(frame, app, flat.area(), "T", {{"x", "B", 1, 1, c}});
    EXPECT_EQ(trimmed_row(flat, 1), "└────────────────────────────┘");
}

TEST(StatsTab, ThroughputChart) {
    App app = App::for_tests();
    const auto chart = [&](const std::vector<InterfaceStats>& interfaces, std::uint16_t height) {
        Buffer buf(Rect{0, 0, 24, height});
        tui::Frame frame(buf);
        render_throughput_chart(frame, app, buf.area(), interfaces, 75);
        return buf;
    };
    // 600 and 10 samples: the short history adds to the oldest ten sums.
    std::deque<std::uint64_t> long_rx(600, 1000), short_rx(10, 5000);
    // The first ten sums are 1000 + 5000, hence a peak of 6 KB/s. The 9'000'000 of loopback would
    // swamp it if they were added.
    const Buffer sums = chart({stats("eth0", 0, 0, long_rx, {3000}), stats("wlan0", 0, 0, short_rx), stats("lo", 0, 0, {9'000'000})}, 10);
    // Inner width 22, so w = 20: the legend is cut, the axis fills it exactly.
    EXPECT_EQ(cells(sums, 2, 1, 20), "● RX peak 6 KB/s    ");
    EXPECT_EQ(cells(sums, 2, 8, 20), "-60s    -30s     now");

    // The same data at 90 columns, where the whole legend and the title texts on both sides fit;
    // at 24 columns just the first legend entry does.
    const Buffer wide = [&] {
        Buffer buf(Rect{0, 0, 90, 10});
        tui::Frame frame(buf);
        render_throughput_chart(frame, app, buf.area(), {stats("eth0", 0, 0, long_rx, {3000}), stats("wlan0", 0, 0, short_rx)}, 75);
        return buf;
    }();
    EXPECT_EQ(trimmed(cells(wide, 2, 1, 86)), "● RX peak 6 KB/s    ● TX peak 3 KB/s    avg 1 KB/s");  // 650,000 / 600
    EXPECT_TRUE(trimmed_row(wide, 0).starts_with("┌ THROUGHPUT  session ─"));
    EXPECT_TRUE(trimmed_row(wide, 0).ends_with("─ 1m 15s  RX/TX ┐"));

    // With loopback as the sole interface there is nothing to sum, so the peak is "-". The next
    // legend entry would need 15 more cells after the 11 used, which is past 20.
    const Buffer only_lo = chart({stats("lo", 0, 0, {500}, {500})}, 10);
    EXPECT_EQ(cells(only_lo, 2, 1, 20), "● RX peak -         ");  // what does not fit whole is left out

    // Inner heights 3, 6 and 7: nothing inside; then 2 RX and 2 TX rows; then 2 RX and 3 TX rows.
    const std::vector<InterfaceStats> busy = {stats("eth0", 0, 0, {9}, {9})};
    const Buffer three = chart(busy, 5);
    for (std::uint16_t y = 1; y < 4; ++y) EXPECT_EQ(trimmed_row(three, y), "│                      │") << y;
    // Reads the rightmost chart column from row 2, under the legend, down to the row above the
    // axis, and writes one letter per row. Whatever is not in the RX colour counts as "t", so this
    // works only where both bars fill their rows.
    auto bars = [](const Buffer& buf) {
        std::string column;
        for (std::uint16_t y = 2; y + 2 < buf.area().height; ++y) column += buf.cell(21, y).fg == Theme().rx ? "r" : "t";
        return column;
    };
    EXPECT_EQ(bars(chart(busy, 8)), "rrtt");
    // An odd number of rows gives the extra one to TX.
    EXPECT_EQ(bars(chart(busy, 9)), "rrttt");
}

TEST(StatsTab, ClockAtTheEdgeOfTheRangeBar) {
    App app = App::for_tests();
    const StatsData data = fixed_data();  // "session start  duration 3s    12:34:56": 38 columns
    // The chips take 45 columns: the clock needs 45 + 38 + 3.
    const Buffer fits = draw(app, data, Rect{0, 0, 86, 40});
    EXPECT_EQ(trimmed_row(fits, 3), " range   1m   5m   15m   1h   24h   session    session start  duration 3s    12:34:56");
    EXPECT_EQ(fits.cell(84, 3).symbol(), "6");  // one column before the edge
    // One column less and the right-hand text disappears as a whole; a shortened clock could be
    // misread as a time.
    const Buffer cut = draw(app, data, Rect{0, 0, 85, 40});
    EXPECT_EQ(trimmed_row(cut, 3), " range   1m   5m   15m   1h   24h   session");
    // Column 37 lies inside the word "session", which occupies columns 36 to 42.
    EXPECT_EQ(cut.cell(37, 3).style().bg, app.theme.selection_bg);  // "session" is current

    // The capture's losses follow the chips whenever there are any.
    StatsData lossy = fixed_data();
    lossy.capture_drops = 314;
    const Buffer lost = draw(app, lossy, Rect{0, 0, 200, 50});
    EXPECT_TRUE(trimmed_row(lost, 3).starts_with(" range   1m   5m   15m   1h   24h   session   314 dropped by the capture "))
        << trimmed_row(lost, 3);
    // The count starts at column 46, so 47 is its middle digit.
    EXPECT_EQ(lost.cell(47, 3).fg, app.theme.warning);
}

TEST(StatsTab, RangeKeyMovesOnlyTheChip) {
    App app = App::for_tests();
    app.current_tab = Tab::Stats;
    add_records(app, {rec("10.0.0.2", "10.0.0.1", "TCP", 100)});
    const StatsData data = fixed_data();
    const Buffer before = draw(app, data);
    // The order in which the key walks through the ranges. The app starts on Session, so the first
    // press wraps round to one minute and the sixth returns to the start.
    const StatsRange steps[] = {StatsRange::OneMinute, StatsRange::FiveMinutes, StatsRange::FifteenMinutes,
                                StatsRange::OneHour,   StatsRange::Day,         StatsRange::Session};
    for (const StatsRange want : steps) {
        app.handle_key(tui::KeyEvent{tui::KeyCode::Char(U't')});
        EXPECT_EQ(app.stats_range, want);
        EXPECT_EQ(app.theme, Theme());  // not the global theme key
        const Buffer after = draw(app, data);
        // Each row but the two named below must equal the drawing made before the first key press:
        // the choice of range leaves tiles, panels and chart as they were.
        for (std::uint16_t y = 0; y < SCREEN.height; ++y)
            if (y != 3 && y != 0) {  // row 0 holds the live clock
                EXPECT_EQ(after.row(y), before.row(y)) << y;
            }
    }
    app.stats_range = StatsRange::OneMinute;
    const Buffer one = draw(app, data);
    // Column 10 lies in the "1m" chip and 37 in "session", so the highlight has moved rather than
    // been added.
    EXPECT_EQ(one.cell(10, 3).style().bg, app.theme.selection_bg);
    EXPECT_NE(one.cell(37, 3).style().bg, app.theme.selection_bg);
}

TEST(StatsTab, SmallAreasNeverDrawOutside) {
    App app = App::for_tests();
    add_records(app, {rec("10.0.0.2", "10.0.0.1", "TCP", 100)});
    StatsData data = fixed_data();
    data.interfaces = {stats("eth0", 1, 1, {1, 2}, {3})};
    data.processes = {process("p", 5)};
    for (const Rect area : {Rect{0, 0, 80, 24}, Rect{0, 0, 40, 10}, Rect{0, 0, 1, 1}, Rect{0, 0, 0, 0}, Rect{0, 0, 200, 0},
                            Rect{0, 0, 0, 50}, Rect{3, 2, 30, 12}}) {
        // The buffer is larger than any of the areas, so a write past an edge lands in a cell that
        // can be inspected. The area at 3, 2 also catches drawing that counts from the buffer's
        // corner instead of the area's.
        Buffer buf(Rect{0, 0, 210, 60});
        tui::Frame frame(buf);
        const auto store = app.packets.packets();
        render_stats(frame, app, area, store.records(), data);
        for (std::uint16_t y = 0; y < 60; ++y)
            for (std::uint16_t x = 0; x < 210; ++x)
                if (!area.contains(tui::Position{x, y})) {
                    ASSERT_EQ(buf.cell(x, y).symbol(), " ") << x << "," << y;
                }
    }
}

}  // namespace
}  // namespace lumacord
