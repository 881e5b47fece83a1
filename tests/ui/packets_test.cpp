// The Packets tab drawn into the test backend from fixture records: the list window and the rows
// it gives back for the mouse and Enter, the list's columns, markers and colours, the header and footer states, the
// packet detail with its hex dump (checked against tshark), and the stream view.
#include "ui/packets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../collectors/packets/frames.hpp"
#include "../collectors/packets/tshark_crosscheck.hpp"
#include "../wait_until.hpp"
#include "collectors/command.hpp"
#include "format.hpp"
#include "packet_fixtures.hpp"
#include "screen_text.hpp"
#include "tui/tui.hpp"
#include "ui/screens.hpp"

namespace lumacord {
namespace {

using namespace lumacord::testing;
using tui::Buffer;
using tui::Rect;
using ui::packets::ListWindow;

constexpr Rect SCREEN{0, 0, 200, 50};
// At 200x50: header rows 0-2, list rows 3-30 (titles on row 4, packets from row 5, 25 of them),
// detail rows 31-46, footer rows 47-49.
constexpr std::uint16_t FIRST_ROW = 5;
// First row of the detail area when it has its smallest height at this size, 16 rows. A packet
// with more lines pushes it up: twenty layer lines start it at row 20, as
// LayerColoursAndBlockHeights shows.
constexpr std::uint16_t DETAIL_TOP = 31;

// The Packets tab current, follow mode off, the last frame 200x50.
void prepare(App& app) { prepare_packets_tab(app, SCREEN); }

// Draws at the given size without changing app.frame_area, which prepare set to 200x50. Tests that
// need the two to agree at another size set the field themselves.
Buffer draw(const App& app, Rect area = SCREEN) { return draw_packets_tab(app, area); }

// ---- The list window ----

TEST(PacketListWindow, FollowScrollAndShortLists) {
    // expected holds the index of the first row shown and the number of rows shown, in that order.
    struct Case {
        std::size_t count, visible;
        bool follow;
        std::size_t scroll;
        ListWindow expected;
    };
    // The last possible first row is count less the rows that fit, or 0 for a short list. Follow
    // takes it, and a scroll is capped by it: 100 packets in 25 rows give 75, so scrolls of 75 and
    // 500 both end there while 10 stays 10.
    const Case cases[] = {
        {0, 25, true, 0, {0, 0}},
        {0, 25, false, 9, {0, 0}},
        {10, 25, true, 7, {0, 10}},    // follow with fewer packets than rows: from the first row
        {10, 25, false, 7, {0, 10}},   // a scroll past a short list shows it whole
        {100, 25, true, 0, {75, 25}},  // follow: the newest rows
        {100, 25, true, 40, {75, 25}},
        {100, 25, false, 10, {10, 25}},
        {100, 25, false, 75, {75, 25}},
        {100, 25, false, 500, {75, 25}},  // past the end: the last full page
        {26, 25, true, 0, {1, 25}},
        {5, 0, true, 0, {5, 0}},  // no room for rows
        {5, 0, false, 2, {2, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ui::packets::list_window(c.count, c.visible, c.follow, c.scroll), c.expected)
            << c.count << " " << c.visible << " " << c.follow << " " << c.scroll;
}

TEST(PacketListWindow, VisibleRowsFollowTheLayout) {
    EXPECT_EQ(ui::packets::packets_layout(SCREEN).list, (Rect{0, 3, 200, 28}));
    // Two borders and the row of column titles cost three rows, so 28 gives 25. Heights of 3 and 0
    // must both give 0: in unsigned arithmetic a plain subtraction from 0 would become a huge
    // count.
    EXPECT_EQ(ui::packets::visible_list_rows(28), 25u);
    EXPECT_EQ(ui::packets::visible_list_rows(3), 0u);
    EXPECT_EQ(ui::packets::visible_list_rows(0), 0u);
    // A terminal too small for the bands: the list gives up rows, the header and the footer (where
    // the filter is typed) keep theirs, and the row count never wraps.
    const auto small = ui::packets::packets_layout(Rect{0, 0, 80, 12});
    EXPECT_EQ(small.footer, (Rect{0, 9, 80, 3}));
    // Header and footer take 6 of the 12 rows. Three visible rows mean the list has the other 6,
    // with nothing left for the detail area.
    EXPECT_EQ(ui::packets::visible_list_rows(small.list.height), 3u);
}

// The rows the tab gives back for the next click or Enter are the packets drawn on them, whatever
// the filter, follow mode, scroll and terminal height.
TEST(PacketListWindow, DrawnRowsAreTheDrawnPackets) {
    struct Case {
        const char* name;
        std::optional<std::string> filter;
        bool follow;
        std::size_t scroll;
        Rect area;
    };
    const Case cases[] = {
        {"follow, no filter", std::nullopt, true, 0, SCREEN},
        {"follow under a filter", "udp", true, 0, SCREEN},
        {"scrolled under a filter", "tcp", false, 12, SCREEN},
        {"scrolled past the filtered list", "tcp", false, 90, SCREEN},
        {"scrolled, no filter", std::nullopt, false, 10, SCREEN},
        {"taller terminal", "udp", true, 0, Rect{0, 0, 200, 70}},
        {"80x24", std::nullopt, true, 0, Rect{0, 0, 80, 24}},
        {"filter that does not parse", "port ==", true, 0, SCREEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App app = App::for_tests();
        prepare(app);
        // The filters split these 100 packets into 50 TCP and 50 UDP, so a scroll of 90 is inside
        // the whole list but past the end of a filtered one.
        add_numbered(app, 1, 100);
        app.display_filter = c.filter;
        app.packet_follow = c.follow;
        app.packet_scroll = c.scroll;
        Buffer buf(c.area);
        tui::Frame frame(buf);
        // The render call returns what it drew on each row. A click or Enter uses this result, so
        // it must agree with the buffer and not with a second calculation of the window.
        const auto drawn = ui::packets::render_packets_tab(frame, app, c.area);
        std::size_t hits = 0;
        for (std::uint16_t y = 0; y < c.area.height; ++y) {
            const std::uint64_t* hit = drawn.at(y);
            // The header, the list's top border and the column titles lie above FIRST_ROW, and a
            // click there must choose nothing.
            if (y < FIRST_ROW) {
                EXPECT_FALSE(hit) << "row " << y;
                continue;
            }
            if (!hit) continue;
            ++hits;
            // The number is read back from the drawn cells, so an index that ignored the filter or
            // the scroll would show up as two different packets on one row.
            EXPECT_EQ(*hit, drawn_number(buf, y)) << "row " << y;
        }
        // Guards against passing with no hits at all. The count equals the room only because each
        // case has at least as many matching packets as rows; a shorter list gives fewer, as the
        // next test shows.
        EXPECT_EQ(hits, ui::packets::visible_list_rows(ui::packets::packets_layout(c.area).list.height));
    }
}

TEST(PacketListWindow, NoHitBelowTheLastPacket) {
    App app = App::for_tests();
    prepare(app);
    add_records(app, {record(1, "TCP"), record(2, "UDP")});
    Buffer buf(SCREEN);
    tui::Frame frame(buf);
    const auto drawn = ui::packets::render_packets_tab(frame, app, SCREEN);
    // Packet 2 is on the second list row. The row under it is empty but inside the list, and row
    // 48 belongs to the footer; neither may give back a packet.
    EXPECT_EQ(*drawn.at(FIRST_ROW + 1), 2u);
    EXPECT_FALSE(drawn.at(FIRST_ROW + 2));
    EXPECT_FALSE(drawn.at(48));
}

// ---- List ----

TEST(PacketsList, TitleCountsFilterAndBookmarks) {
    struct Case {
        const char* name;
        bool fill;
        std::optional<std::string> committed;
        std::optional<std::string> typing;
        std::set<std::uint64_t> bookmarks;
        std::string title;
        std::vector<std::uint64_t> rows;
    };
    // The title gives matching and stored packets once a filter applies, and only the stored count
    // without one or when the filter does not parse. The star counts the bookmark set itself, so
    // it reads 3 with 9 marked although no packet 9 is stored.
    const Case cases[] = {
        {"empty", false, {}, {}, {}, " Packets (0) ", {}},
        {"empty, filtered", false, "tcp", {}, {}, " Packets (0 / 0) ", {}},
        {"all", true, {}, {}, {}, " Packets (4) ", {1, 2, 3, 4}},
        {"filtered", true, "tcp", {}, {}, " Packets (2 / 4) ", {1, 3}},
        {"incomplete filter filters nothing", true, "port ==", {}, {}, " Packets (4) ", {1, 2, 3, 4}},
        {"typed text waits for Enter", true, {}, "udp", {}, " Packets (4) ", {1, 2, 3, 4}},
        {"committed filter holds while typing", true, "tcp", "udp", {}, " Packets (2 / 4) ", {1, 3}},
        {"bookmarks", true, {}, {}, {1, 2, 9}, " Packets (4) ★3 ", {1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App app = App::for_tests();
        prepare(app);
        if (c.fill) add_records(app, {record(1, "TCP"), record(2, "UDP"), record(3, "TCP"), record(4, "ARP")});
        app.display_filter = c.committed;
        // Typing changes only the editing flag and the input text. display_filter keeps the
        // committed filter, and that is the one the list must go on using.
        if (c.typing) {
            app.display_filter_editing = true;
            app.display_filter_input = *c.typing;
        }
        app.bookmarks = c.bookmarks;
        const Buffer buf = draw(app);
        // The 3 is the byte length of the corner character. substr and size both count bytes, so a
        // title with a star is also compared whole.
        EXPECT_EQ(buf.row(3).substr(0, 3 + c.title.size()), "┌" + c.title);
        std::vector<std::uint64_t> shown;
        // Row 30 is the list's bottom border, so the loop ends before it. drawn_number gives 0 for
        // an empty row, which keeps blank rows out of the result.
        for (std::uint16_t y = FIRST_ROW; y < DETAIL_TOP - 1; ++y)
            if (auto n = drawn_number(buf, y)) shown.push_back(n);
        EXPECT_EQ(shown, c.rows);
    }
}

TEST(PacketsList, ColumnsMarkersAndColours) {
    App app = App::for_tests();
    prepare(app);
    const Theme& t = app.theme;
    // One character more than Info shows: 41 become 39 and an ellipsis, while the ARP record's 40
    // fit exactly. The limit holds although the column has 94 cells at this width.
    auto tcp = record(1, "TCP", std::string(41, 'x'));
    tcp.src_port = 443;
    // A host name takes the place of the address in the list. Its port 51000 has no service name,
    // so nothing follows it, unlike 443 with "(HTTPS)".
    tcp.dst_host = "gateway.lab";
    tcp.dst_port = 51000;
    // Stream 0 is a real stream and must be drawn as "#0". Only a record with no stream leaves the
    // cell blank, as the ARP and SSH rows do.
    tcp.stream = 0;
    tcp.expert = pk::ExpertLevel::Warning;
    auto arp = record(2, "ARP", std::string(40, 'y'));
    arp.src = arp.dst = "—";
    arp.expert = pk::ExpertLevel::Error;
    auto mdns = record(3, "mDNS", "Standard query");
    mdns.src_port = mdns.dst_port = 5353;
    mdns.stream = 12;
    mdns.expert = pk::ExpertLevel::Note;
    auto ssh = record(4, "SSH", "Client: SSH-2.0");
    ssh.src_port = 22;
    ssh.dst_port = 40022;
    auto icmp = record(5, "ICMP", "Echo request");
    icmp.expert = pk::ExpertLevel::Error;
    add_records(app, {tcp, arp, mdns, ssh, icmp});
    // Packet 1 is both bookmarked and at Warning level, to show which marker wins. Packet 4 is
    // selected because it has neither a level nor a bookmark to colour its row.
    app.bookmarks = {1};
    app.selected_packet = 4;
    const Buffer buf = draw(app);

    // Each padding is a column's width plus the one-cell gap after it, so the sums give the start
    // columns used below: 1 + 3 = 4, 4 + 7 = 11, 11 + 14 = 25, and so on to Info at 105.
    EXPECT_EQ(trimmed(cells(buf, 1, 4, 120)), pad_right("!", 3) + pad_right("#", 7) + pad_right("Time", 14) +
                                         pad_right("Source", 29) + pad_right("Destination", 29) +
                                         pad_right("Proto", 8) + pad_right("Len", 6) + pad_right("Stream", 8) + "Info");
    // Columns: marker 1, # 4, Time 11, Source 25, Destination 54, Proto 83, Len 91, Stream 97, Info 105.
    struct Cells {
        std::string marker, number, time, source, destination, proto, len, stream, info;
    };
    const Cells expected[] = {
        {"★", "1", "12:00:00.000", "10.0.0.2:443 (HTTPS)", "gateway.lab:51000", "TCP", "60", "#0",
         std::string(39, 'x') + "…"},
        {"●", "2", "12:00:00.000", "—", "—", "ARP", "60", "", std::string(40, 'y')},
        {"·", "3", "12:00:00.000", "10.0.0.2:5353 (mDNS)", "10.0.0.1:5353 (mDNS)", "mDNS", "60", "#12",
         "Standard query"},
        {"", "4", "12:00:00.000", "10.0.0.2:22 (SSH)", "10.0.0.1:40022", "SSH", "60", "", "Client: SSH-2.0"},
    };
    // Only the first four rows have expected texts. The fifth record, ICMP, is there for its
    // protocol colour, checked further down.
    for (std::uint16_t i = 0; i < 4; ++i) {
        const std::uint16_t y = FIRST_ROW + i;
        const Cells& e = expected[i];
        // The widths read here leave out the gap to the next column. Info runs from 105 for 94
        // cells, up to the right border at 199.
        EXPECT_EQ(trimmed(cells(buf, 1, y, 2)), e.marker) << y;
        EXPECT_EQ(trimmed(cells(buf, 4, y, 6)), e.number) << y;
        EXPECT_EQ(trimmed(cells(buf, 11, y, 13)), e.time) << y;
        EXPECT_EQ(trimmed(cells(buf, 25, y, 28)), e.source) << y;
        EXPECT_EQ(trimmed(cells(buf, 54, y, 28)), e.destination) << y;
        EXPECT_EQ(trimmed(cells(buf, 83, y, 7)), e.proto) << y;
        EXPECT_EQ(trimmed(cells(buf, 91, y, 5)), e.len) << y;
        EXPECT_EQ(trimmed(cells(buf, 97, y, 7)), e.stream) << y;
        EXPECT_EQ(trimmed(cells(buf, 105, y, 94)), e.info) << y;
    }

    // Titles in accent, bold.
    EXPECT_EQ(buf.cell(11, 4).fg, t.accent);
    EXPECT_TRUE(has(buf.cell(11, 4).modifier, tui::Modifier::Bold));
    // Markers: the bookmark wins over the Warning level; the level still colours the row.
    EXPECT_EQ(buf.cell(1, 5).fg, t.warning);
    EXPECT_TRUE(has(buf.cell(1, 5).modifier, tui::Modifier::Bold));
    EXPECT_EQ(buf.cell(11, 5).fg, t.warning);  // Time cell: the row's Warning colour
    EXPECT_EQ(buf.cell(1, 6).fg, t.error);
    EXPECT_TRUE(has(buf.cell(1, 6).modifier, tui::Modifier::Bold));
    EXPECT_EQ(buf.cell(11, 6).fg, t.error);
    EXPECT_EQ(buf.cell(1, 7).fg, t.info);
    EXPECT_FALSE(has(buf.cell(1, 7).modifier, tui::Modifier::Bold));
    // "#" and "Stream" muted; a cell's colour wins over the row's.
    EXPECT_EQ(buf.cell(4, 5).fg, t.text_muted);
    EXPECT_EQ(buf.cell(97, 5).fg, t.text_muted);
    // Protocol colours: only exact names get theirs.
    EXPECT_EQ(buf.cell(83, 5).fg, tui::colors::Magenta);
    EXPECT_EQ(buf.cell(83, 6).fg, t.accent);
    EXPECT_EQ(buf.cell(83, 7).fg, t.text);  // mDNS is not DNS
    EXPECT_EQ(buf.cell(83, 8).fg, t.text);  // SSH is not TCP
    EXPECT_EQ(buf.cell(83, 9).fg, t.warning);
    // The selected row: selection background across the row, no row foreground.
    for (std::uint16_t x : {1, 3, 11, 60, 150}) EXPECT_EQ(buf.cell(x, 8).bg, t.selection_bg) << x;
    // The SSH row has no level, and selecting it sets only the background, so its Time cell keeps
    // the terminal's own foreground. The row above is checked too, so that a background spread
    // over the whole list would fail.
    EXPECT_EQ(buf.cell(11, 8).fg, tui::Color::reset());
    EXPECT_NE(buf.cell(11, 7).bg, t.selection_bg);

    // The names that no row above uses. The comparison is by exact case: "tcp" gets the plain text
    // colour although "TCP" has one of its own.
    EXPECT_EQ(ui::packets::protocol_color("DNS", t), t.good);
    EXPECT_EQ(ui::packets::protocol_color("UDP", t), tui::colors::Blue);
    EXPECT_EQ(ui::packets::protocol_color("ICMPv6", t), t.warning);
    EXPECT_EQ(ui::packets::protocol_color("tcp", t), t.text);
}

// Numbers past six digits widen their columns instead of losing digits; Info gives up the width.
TEST(PacketsList, NumbersPastAMillionAreShownWhole) {
    struct Case {
        std::uint64_t small, large;  // packet numbers of the two rows
        std::uint32_t stream;
        std::uint16_t stream_x, info_x;
    };
    // Info starts after the stream text and one gap. With 1,000,000 the number is one digit wider,
    // so Stream moves from 97 to 98, and "#1000000" takes 8 cells: 98 + 8 + 1 = 107. In the last
    // case ten digits move it by four to 101, and 101 + 11 + 1 = 113.
    const Case cases[] = {
        {999'998, 999'999, 999'999, 97, 105},  // the widths of the screen tests
        {999'999, 1'000'000, 1'000'000, 98, 107},
        {7, 4'294'967'296, 4'294'967'295, 101, 113},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.large);
        App app = App::for_tests();
        prepare(app);
        auto small = record(c.small, "UDP", "small");
        auto large = record(c.large, "UDP", "large");
        large.stream = c.stream;
        add_records(app, {small, large});
        const Buffer buf = draw(app);
        const std::string number = std::to_string(c.large);
        const std::string stream = fmt::format("#{}", c.stream);
        // The "#" column never gets narrower than six digits at this screen width, so Time starts
        // at 4 + 6 + 1 = 11 until a number has seven.
        const auto number_width = static_cast<std::uint16_t>(std::max<std::size_t>(6, number.size()));
        const std::uint16_t time_x = 4 + number_width + 1;
        const std::uint16_t stream_width = c.info_x - 1 - c.stream_x;
        // The small number shares the widened column with the large one, so the rows stay aligned:
        // both are read with the same width.
        EXPECT_EQ(trimmed(cells(buf, 4, FIRST_ROW, number_width)), std::to_string(c.small));
        EXPECT_EQ(trimmed(cells(buf, 4, FIRST_ROW + 1, number_width)), number);
        EXPECT_EQ(trimmed(cells(buf, time_x, FIRST_ROW + 1, 13)), "12:00:00.000");
        EXPECT_EQ(trimmed(cells(buf, c.stream_x, FIRST_ROW + 1, stream_width)), stream);
        EXPECT_EQ(trimmed(cells(buf, c.info_x, FIRST_ROW + 1, 40)), "large");
        // The column titles have to move with the data; a title row laid out with fixed widths
        // would fail here in the second and third cases.
        EXPECT_EQ(trimmed(cells(buf, c.stream_x, 4, 6)), "Stream");
        EXPECT_EQ(trimmed(cells(buf, c.info_x, 4, 4)), "Info");
    }
}

// A narrow list keeps Proto and a short Info: Time and "#" narrow first, then the endpoints (cut
// with "…"), and Stream and Len go.
TEST(PacketsList, NarrowListKeepsProtoAndInfo) {
    struct Case {
        Rect area;
        std::vector<std::string> rows;  // the column titles, then the packet rows
    };
    // At 80 columns Stream and Len are gone and the TLS destination loses its port number to the
    // ellipsis. At 100 both columns are back and the port is readable, and at 120 the service name
    // fits as well. Time shows whole seconds in all three, and "#" is just wide enough for two
    // digits.
    const Case cases[] = {
        {Rect{0, 0, 80, 24},
         {"!  #  Time     Source           Destination       Proto   Info",
          "   17 12:00:00 10.0.0.2:51000   www.example.com:… TLS     Client Hello (SNI: …",
          "   18 12:00:00 10.0.0.2:40000   10.0.0.1:53 (DNS) DNS     Standard query 0x1a…"}},
        {Rect{0, 0, 100, 30},
         {"!  #  Time     Source               Destination          Proto   Len   Stream Info",
          "   17 12:00:00 10.0.0.2:51000       www.example.com:443… TLS     60    #3     Client Hello (SNI: …",
          "   18 12:00:00 10.0.0.2:40000       10.0.0.1:53 (DNS)    DNS     60    #4     Standard query 0x1a…"}},
        {Rect{0, 0, 120, 30},
         {"!  #  Time     Source                       Destination                  Proto   Len   Stream Info",
          "   17 12:00:00 10.0.0.2:51000               www.example.com:443 (HTTPS)  TLS     60    #3     Client Hello (SNI: www.…",
          "   18 12:00:00 10.0.0.2:40000               10.0.0.1:53 (DNS)            DNS     60    #4     Standard query 0x1a2b A…"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.area.width << "x" << c.area.height);
        App app = App::for_tests();
        prepare(app);
        app.frame_area = c.area;
        auto tls = record(17, "TLS", "Client Hello (SNI: www.example.com)");
        tls.src_port = 51000;
        tls.dst_host = "www.example.com";
        tls.dst_port = 443;
        tls.stream = 3;
        auto dns = record(18, "DNS", "Standard query 0x1a2b A www.example.com");
        dns.src_port = 40000;
        dns.dst_port = 53;
        dns.stream = 4;
        add_records(app, {tls, dns});
        const Buffer buf = draw(app, c.area);
        for (std::uint16_t i = 0; i < c.rows.size(); ++i)
            EXPECT_EQ(trimmed(cells(buf, 1, static_cast<std::uint16_t>(4 + i), c.area.width - 2)), c.rows[i]) << "row " << i;
    }
}

TEST(PacketsList, SelectionOutsideTheWindowHighlightsNothing) {
    App app = App::for_tests();
    prepare(app);
    add_numbered(app, 1, 100);
    app.display_filter = "udp";
    // Odd numbers are TCP, so the udp filter leaves this packet out while it stays selected. No
    // other row may take over its highlight.
    app.selected_packet = 3;  // filtered out
    Buffer buf = draw(app);
    for (std::uint16_t y = FIRST_ROW; y < DETAIL_TOP - 1; ++y) EXPECT_NE(buf.cell(11, y).bg, app.theme.selection_bg);
    app.display_filter.reset();
    // With the filter gone and follow off, the window starts at packet 51 and packet 3 is above
    // it. Row positions must not be confused with the selected number.
    app.packet_scroll = 50;  // selected packet above the window
    buf = draw(app);
    for (std::uint16_t y = FIRST_ROW; y < DETAIL_TOP - 1; ++y) EXPECT_NE(buf.cell(11, y).bg, app.theme.selection_bg);
}

// ---- Header and footer ----

TEST(PacketsChrome, HeaderStatesAndFooterHints) {
    App app = App::for_tests();
    prepare(app);
    add_records(app, {record(1, "TCP"), record(2, "UDP")});
    app.capture_interface = "lab0";

    Buffer buf = draw(app);
    EXPECT_NE(buf.row(0).find("  ○ STOPPED  on lab0  (2 pkts)  "), std::string::npos);
    // With no status message and no capture error the second header line stays empty but keeps its
    // row, so the list does not move when a message appears.
    EXPECT_EQ(buf.row(1).find_first_not_of(' '), std::string::npos);  // the rule sits under one header line
    EXPECT_EQ(buf.row(2).substr(0, 3), "─");
    EXPECT_NE(buf.row(48).find(" c:Capture  /:Filter  s:Stream  f:Follow  R:Rec"), std::string::npos);

    app.packets.shared().capturing->store(true);
    app.bpf_filter = "icmp or port 53";
    app.packet_follow = true;
    app.display_filter = "udp";
    app.status_message = "Saved 2 packets to /tmp/x.pcap";
    buf = draw(app);
    const std::string top = buf.row(0);
    // A byte position in the row. The test needs it only to know the text is there, and prints the
    // row when it is not.
    const auto capturing = top.find("  ● CAPTURING  on lab0  (2 pkts)  BPF: icmp or port 53  ");
    ASSERT_NE(capturing, std::string::npos) << top;
    // Packets the kernel dropped in this capture stand beside its state, only when there are any.
    app.packets.shared().losses->at_capture_start.store(100);
    // The drops shown are the total less its value when the capture started: 112 - 100 = 12.
    // Losses from earlier captures are therefore not counted again.
    app.packets.shared().losses->total.store(112);
    const std::string with_drops = draw(app).row(0);
    const auto drops = with_drops.find("  ● CAPTURING  on lab0  (2 pkts)  12 dropped  BPF: icmp or port 53  ");
    ASSERT_NE(drops, std::string::npos) << with_drops;
    const auto count_at = with_drops.find("12 dropped");
    // find gives a byte offset, but cells count characters, and the dot before CAPTURING takes
    // three bytes. char_count of the text before the match turns the offset into a column.
    EXPECT_EQ(draw(app).cell(static_cast<std::uint16_t>(char_count(with_drops.substr(0, count_at))), 0).fg,
              app.theme.warning);
    // Brings the difference back to zero so that later draws have no drop count. buf still holds
    // the screen from before the losses, which is what the next checks read.
    app.packets.shared().losses->total.store(100);
    EXPECT_EQ(trimmed_row(buf, 1), " ✓ Saved 2 packets to /tmp/x.pcap");
    EXPECT_EQ(buf.cell(3, 1).fg, app.theme.good);
    EXPECT_NE(buf.row(48).find(" c:Stop  /:Filter  s:Stream  f:Follow [FOLLOW] [FILTER: udp]  R:Rec"),
              std::string::npos);

    // A failure is never drawn behind "✓"; a filter that does not parse says so.
    app.status_message = "Export failed: Create error: File exists (os error 17)";
    // Two protocols side by side without an operator do not parse. The footer has to name the text
    // as invalid, since the list then shows everything and would otherwise look filtered.
    app.display_filter = "tcp udp";
    buf = draw(app);
    EXPECT_EQ(trimmed_row(buf, 1), " ✗ Export failed: Create error: File exists (os error 17)");
    EXPECT_EQ(buf.cell(3, 1).fg, app.theme.error);
    const auto invalid = buf.row(48).find("[FILTER: tcp udp — invalid]");
    ASSERT_NE(invalid, std::string::npos) << buf.row(48);
    EXPECT_EQ(buf.cell(static_cast<std::uint16_t>(char_count(buf.row(48).substr(0, invalid))), 48).fg, app.theme.error);
    // At 80 columns a long path gives up its middle, never the file's name.
    app.status_message = "Saved 2 packets to /home/alice/captures/2026/december/lumacord_capture_20261216_225658.pcap";
    // The ellipsis goes into the directories, so the start of the path and the complete file name
    // both stay readable within 80 columns.
    EXPECT_EQ(trimmed_row(draw(app, Rect{0, 0, 80, 24}), 1),
              " ✓ Saved 2 packets to /home/alice/capture…/lumacord_capture_20261216_225658.pcap");
    app.status_message = "Saved 2 packets to /tmp/x.pcap";
    app.display_filter = "udp";

    // A capture error takes the second line from the status message.
    app.packets.shared().capturing->store(false);
    // The status message from above is still set, so this shows that the error replaces it on the
    // shared line and is not merely drawn when the line is free.
    app.packets.shared().error->text = "Capture failed: nosuch0: No such device exists";
    buf = draw(app);
    EXPECT_EQ(trimmed_row(buf, 1), " ⚠ Capture failed: nosuch0: No such device exists");
    EXPECT_EQ(buf.cell(3, 1).fg, app.theme.error);
    EXPECT_TRUE(has(buf.cell(3, 1).modifier, tui::Modifier::Bold));

    // The hints change to the stream view's own keys, while the follow, filter and recording parts
    // stay on the line.
    app.stream_view_open = true;
    buf = draw(app);
    EXPECT_NE(buf.row(48).find(" Esc:Close  →←:Direction  h:Hex/Text [FOLLOW] [FILTER: udp]  R:Rec"),
              std::string::npos);

    // Typing a filter replaces the hints altogether, even with the stream view still open from the
    // step before. The block at the end stands for the cursor.
    app.display_filter_editing = true;
    app.display_filter_input = "tcp and po";
    buf = draw(app);
    EXPECT_EQ(trimmed_row(buf, 48), " / tcp and po█");
    EXPECT_EQ(buf.cell(0, 47).fg, app.theme.key_hint);
}

// ---- Packet detail ----

TEST(PacketDetail, NothingSelectedOrGone) {
    App app = App::for_tests();
    prepare(app);
    add_records(app, {record(1, "TCP")});
    Buffer buf = draw(app);
    EXPECT_EQ(buf.row(DETAIL_TOP).substr(0, 18), "┌ Packet Detail ");
    EXPECT_EQ(trimmed(cells(buf, 1, DETAIL_TOP + 1, 60)), " Select a packet with ↑↓ to inspect");
    // The selection can name a packet that the store does not hold. The tab then falls back to the
    // block it shows with nothing selected, titled Packet Detail and not Protocol Detail.
    app.selected_packet = 7;  // not in the store
    buf = draw(app);
    EXPECT_EQ(buf.row(DETAIL_TOP).substr(0, 18), "┌ Packet Detail ");
}

// The detail area takes the rows its lines want over the payload's three and the dumps' three rows
// of bytes, at least 16, while the list keeps 10; past that the detail block gives way first and
// its later lines are cut.
TEST(PacketDetail, LayerColoursAndBlockHeights) {
    struct Case {
        Rect screen;
        std::size_t details;
        bool payload;
        std::uint16_t top;  // the detail area's first row
        std::uint16_t detail_rows;
        std::optional<std::uint16_t> payload_top;
        std::uint16_t dumps_top;
    };
    // The third case wants 22 rows for the block (20 lines and borders) and 5 for the dumps. The
    // footer starts at row 47, so the area starts at 47 - 27 = 20. With a payload it wants 3 more
    // and starts at 17. On 80x24 the 18 rows between header and footer split into 6 for the list
    // and 12 for the detail area.
    const Case cases[] = {
        {SCREEN, 3, false, DETAIL_TOP, 5, std::nullopt, DETAIL_TOP + 5},
        {SCREEN, 3, true, DETAIL_TOP, 5, DETAIL_TOP + 5, DETAIL_TOP + 11},  // 11 rows left: 6 and 5
        // 22 rows for the block and 5 for the dumps: the list gives up 11 rows.
        {SCREEN, 20, false, 20, 22, std::nullopt, 42},
        {SCREEN, 20, true, 17, 22, 39, 42},
        // 120x40: the list keeps 10 rows, the block gets 16 of the 24 left.
        {Rect{0, 0, 120, 40}, 20, true, 13, 16, 29, 32},
        // 80x24: 12 rows; the dumps keep 3 rows of bytes (5 rows) and the payload 3 rows.
        {Rect{0, 0, 80, 24}, 20, true, 9, 4, 13, 16},
        {Rect{0, 0, 80, 24}, 3, false, 9, 5, std::nullopt, 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.screen.width << "x" << c.screen.height << ", " << c.details
                                          << " details, payload " << c.payload);
        App app = App::for_tests();
        prepare(app);
        app.frame_area = c.screen;
        auto r = record(1, "TCP");
        // Numbered lines make it visible which one is the last to fit.
        for (std::size_t i = 0; i < c.details; ++i) r.details.push_back(fmt::format("HTTP: line {}", i + 1));
        if (c.payload) r.payload_text = "GET / HTTP/1.1\nHost: x";
        r.raw = frames::ethernet(0x0800, frames::ipv4(6, frames::tcp(40000, 80, 0x02)));
        add_records(app, {r});
        app.selected_packet = 1;
        const Buffer buf = draw(app, c.screen);
        EXPECT_EQ(buf.row(c.top).substr(0, 20), "┌ Protocol Detail ");
        EXPECT_EQ(buf.row(c.top + c.detail_rows - 1).substr(0, 3), "└");
        if (c.payload_top) {
            EXPECT_EQ(buf.row(*c.payload_top).substr(0, 20), "┌ Payload Content ");
        }
        EXPECT_NE(buf.row(c.dumps_top).find(" Hex Dump "), std::string::npos);
        EXPECT_EQ(buf.row(c.screen.height - 3).substr(0, 3), "─");  // the footer keeps its rows
        // Lines that do not fit are cut: the last one shown is detail (height - 2).
        const std::size_t shown = std::min<std::size_t>(c.details, c.detail_rows - 2u);
        EXPECT_EQ(trimmed(cells(buf, 1, static_cast<std::uint16_t>(c.top + shown), 30)),
                  fmt::format("  HTTP: line {}", shown));
    }

    App app = App::for_tests();

    prepare(app);
    // The colour goes by the layer name at the start of a line. The last two entries share the
    // fallback colour, and "ab" has no colon and is shorter than the layer names, so looking for a
    // prefix must cope with a line that short.
    const std::vector<std::string> details = {"Frame: 74 bytes", "Ethernet: a → b", "IPv4: 10.0.0.2 → 10.0.0.1",
                                              "IPv6: x",       "TCP: 1 → 2",      "UDP: 3 → 4",
                                              "ICMPv6: Echo",  "DNS: a → b",      "ab"};
    const auto lines = ui::packets::styled_detail_lines(details, app);
    const tui::Color expected[] = {app.theme.text, app.theme.accent,    app.theme.good,
                                   app.theme.good, tui::colors::Magenta, tui::colors::Magenta,
                                   app.theme.warning, tui::colors::LightYellow, tui::colors::LightYellow};
    ASSERT_EQ(lines.size(), details.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Each layer line is indented by two blanks. at(0) throws if a line has no span, where
        // plain indexing would be undefined behaviour.
        EXPECT_EQ(lines[i].spans.at(0).content, "  " + details[i]);
        EXPECT_EQ(lines[i].style.fg, expected[i]) << details[i];
    }
}

// The detail's name line and the list row name a host from one source: the name the record kept
// at capture, else the reverse-DNS cache's as it is now. Measured before: the detail read
// "1.1.1.1 → host.lab.test" (the names kept at capture) while the row, asking the cache, named
// that source one.one.one.one.
TEST(PacketDetail, NamesTheHostsAsTheListRowDoes) {
    App app = App::for_tests({}, pk::DnsResolver([](const std::string& address) -> Result<std::optional<std::string>> {
                                 if (address == "1.1.1.1") return std::optional<std::string>("one.one.one.one");
                                 return std::optional<std::string>();
                             }));
    prepare(app);
    const auto frame = frames::ethernet(0x0800, frames::ipv4(17, frames::udp(53, 40000, frames::text("x")),
                                                             {1, 1, 1, 1}, {10, 0, 0, 9}));
    // The capture's own resolver, which knows no name: no lookup leaves the test.
    const pk::DnsResolver no_names([](const std::string&) -> Result<std::optional<std::string>> {
        return std::optional<std::string>();
    });
    pk::PacketCounter counter;
    std::vector<pk::PacketRecord> records;
    // Two records of the same frame, one for each way the layer lines come about: Deferred leaves
    // them to be made when shown, Built makes them at capture. Both must end up with the same name
    // line.
    for (const bool built : {false, true}) {
        auto r = *pk::dissect_frame(frame, frame.size(), counter, no_names,
                                    built ? pk::DetailMode::Built : pk::DetailMode::Deferred);
        r.number = built ? 2 : 1;
        r.dst_host = "host.lab.test";  // known at capture; 1.1.1.1 was not
        // At capture the source had no name, so the line was written with its address. The detail
        // has to replace this line with the name the cache has by now.
        if (built) r.details.push_back("DNS: 1.1.1.1 → host.lab.test");  // as the capture wrote it
        records.push_back(std::move(r));
    }
    add_records(app, records);
    (void)draw(app);  // asks the cache for 1.1.1.1
    // The draw before this only asked for the name. Waiting until the cache can answer makes the
    // next draws show it each time the test runs.
    ASSERT_TRUE(wait_until([&] { return app.packets.dns().lookup("1.1.1.1").has_value(); }));
    for (const std::uint64_t number : {1u, 2u}) {
        SCOPED_TRACE(number == 1 ? "lines made when shown" : "lines made at capture");
        app.selected_packet = number;
        const Buffer buf = draw(app);
        const std::vector<std::string> rows = buf.rows();
        // Packet 1 is on FIRST_ROW and packet 2 on the row after, hence number - 1.
        EXPECT_NE(rows[FIRST_ROW + number - 1].find("one.one.one.one:53 (DNS)"), std::string::npos)
            << rows[FIRST_ROW + number - 1];
        // Exactly one name line: if the new line were added without taking out the one written at
        // capture, there would be two for the second packet.
        EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                                [](const std::string& row) { return row.find("  DNS: ") != std::string::npos; }),
                  1);
        EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const std::string& row) {
            return row.find("│  DNS: one.one.one.one → host.lab.test ") != std::string::npos;
        })) << fmt::format("{}", fmt::join(rows, "\n"));
    }
    // Without a name on either side there is no name line.
    auto bare = *pk::dissect_frame(frame, frame.size(), counter, no_names, pk::DetailMode::Deferred);
    // The name line comes last when there is one. Here the last line starts with "UDP" (rfind at
    // position 0 tests the beginning), so none was added.
    EXPECT_EQ(bare.detail_lines(std::nullopt, std::nullopt).back().rfind("UDP", 0), 0u);
}

TEST(PacketDetail, HandshakeLine) {
    struct Case {
        const char* name;
        bool udp;
        // Each pair is the TCP flags and the capture time in nanoseconds: from 1,000,000 to
        // 2,500,000 is shown as 1.50ms.
        std::vector<std::pair<std::uint8_t, std::int64_t>> packets;  // client→server unless SYN-ACK
        std::optional<std::string> line;
    };
    constexpr std::uint8_t SYN = 0x02, ACK = 0x10;
    // Nothing is shown until a SYN has its SYN-ACK. A SYN-ACK stamped 3 ms before the SYN gives
    // 0.00ms and not a negative time, and UDP has no handshake to show.
    const Case cases[] = {
        {"SYN only", false, {{SYN, 1'000'000}}, std::nullopt},
        {"SYN and SYN-ACK", false, {{SYN, 1'000'000}, {SYN | ACK, 2'500'000}}, "  ⏱ Handshake: SYN→SYN-ACK: 1.50ms"},
        {"full", false, {{SYN, 1'000'000}, {SYN | ACK, 2'500'000}, {ACK, 3'000'000}},
         "  ⏱ Handshake: SYN→SYN-ACK: 1.50ms  │  SYN-ACK→ACK: 0.50ms  │  Total: 2.00ms"},
        {"clock went back", false, {{SYN, 5'000'000}, {SYN | ACK, 2'000'000}},
         "  ⏱ Handshake: SYN→SYN-ACK: 0.00ms"},
        {"UDP", true, {{0, 1'000'000}, {0, 2'000'000}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        App app = App::for_tests();
        prepare(app);
        auto& tracker = app.packets.shared().streams->tracker;
        std::uint32_t id = 0;
        for (const auto& [flags, ts] : c.packets) {
            // Only a packet with both SYN and ACK travels from the server. The tracker must put
            // both directions into one conversation for the times to meet.
            const bool reply = (flags & SYN) && (flags & ACK);
            // The tracker takes no flags at all for UDP, which is not the same as flags of zero.
            const auto opt_flags = c.udp ? std::nullopt : std::optional<std::uint8_t>(flags);
            id = (reply ? tracker.track("10.0.0.1", 80, "10.0.0.2", 40000, c.udp, {}, 1, "t", opt_flags, ts)
                        : tracker.track("10.0.0.2", 40000, "10.0.0.1", 80, c.udp, {}, 1, "t", opt_flags, ts))
                     .id;
        }
        auto r = record(1, c.udp ? "UDP" : "TCP");
        r.stream = id;
        // The record's addresses are the private ones record() fills in, for which no Geo or Whois
        // line is expected here. An empty result therefore means no handshake line, and a single
        // line is the handshake's.
        const auto lines = ui::packets::resolver_and_handshake_lines(r, app);
        if (!c.line) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].spans.at(0).content, *c.line);
        EXPECT_EQ(lines[0].style.fg, app.theme.good);
    }
}

TEST(PacketDetail, FilteredOutSelectionStillShowsAndControlBytesNeverReachTheScreen) {
    App app = App::for_tests();
    prepare(app);
    // The same kinds of control bytes are placed in the info, the layer line, the payload text and
    // the raw frame, because each reaches the screen through a different block.
    auto r = record(1, "HTTP", "GET /\x1b[2J\x07 HTTP/1.1");
    r.details = {"HTTP: GET /\x1b]0;owned\x07"};
    r.payload_text = "a\tb\x1b[31mred\x9b";
    r.raw = frames::ethernet(0x0800, frames::ipv4(6, frames::tcp(40000, 80, 0x18, frames::text("\x1b[2J"))));
    add_records(app, {r, record(2, "UDP")});
    app.selected_packet = 1;
    // The filter hides packet 1 from the list and leaves packet 2. The detail goes by the selected
    // number in the store, so it must still show packet 1.
    app.display_filter = "udp";
    const Buffer buf = draw(app);
    EXPECT_EQ(trimmed(cells(buf, 1, DETAIL_TOP + 1, 30)), "  HTTP: GET /\uFFFD]0;owned\uFFFD");
    bool payload_seen = false;
    for (const std::string& row : buf.rows()) {
        // Nothing left for the sanitiser to replace: no control character, no stray byte.
        EXPECT_EQ(row, tui::sanitize(row));
        EXPECT_EQ(row.find('\x1b'), std::string::npos);
        if (row.find("│a b\uFFFD[31mred\uFFFD") != std::string::npos) payload_seen = true;  // TAB as one blank
    }
    EXPECT_TRUE(payload_seen);
    // The record keeps its bytes.
    EXPECT_EQ(app.packets.packets()[0].payload_text, "a\tb\x1b[31mred\x9b");
}

// The hex and ASCII dumps of a lab frame (an HTTP request) read as tshark -x prints the same frame.
TEST(PacketDetail, HexDumpMatchesTshark) {
    if (!crosscheck::tshark_available()) GTEST_SKIP() << "tshark is not installed";
    const std::string path = std::string(LUMACORD_FIXTURES) + "/dissect-lab-mixed.pcap";
    const auto capture = crosscheck::read_pcap(path);
    ASSERT_TRUE(capture.error.empty()) << capture.error;
    // tshark counts frames from 1, so this frame is at index 36 of the vector read from the same
    // file.
    constexpr std::size_t FRAME = 37;
    ASSERT_GE(capture.frames.size(), FRAME);

    auto out = collectors::command::run({"tshark", "-r", path, "-x", "-Y", fmt::format("frame.number=={}", FRAME)},
                                        {.timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(out.ok() && out->success());
    std::vector<std::string> hex, ascii;
    for (const std::string& line : out->stdout_lines()) {
        // Blank lines and other short ones are left out first, because substr throws when its
        // start lies past the end of the string.
        if (line.size() < 8) continue;
        const std::string offset = line.substr(0, 4);
        // A tshark row is a four-digit offset, two blanks, 47 characters for 16 bytes (two digits
        // each and a blank between), three blanks and the ASCII text, which therefore starts at 6
        // + 47 + 3 = 56. A short last row is padded, so its trailing blanks are cut before
        // comparing.
        const std::string bytes = line.substr(6, 47);
        hex.push_back(offset + "  " + bytes.substr(0, bytes.find_last_not_of(' ') + 1));
        ascii.push_back(offset + "  " + line.substr(6 + 47 + 3));
    }
    ASSERT_EQ(hex.size(), 10u);

    App app = App::for_tests();

    prepare(app);
    const auto r = add_frame(app, capture.frames[FRAME - 1]);
    ASSERT_TRUE(r);
    Buffer buf(SCREEN);
    // 14 rows less the borders leave 12, enough for the dump's ten, so nothing is cut. The two
    // areas lie side by side: hex in cells 0 to 109, ASCII from 110.
    ui::packets::render_hex_dump(buf, *r, Rect{0, 0, 110, 14}, Rect{110, 0, 90, 14}, app.theme);
    EXPECT_EQ(buf.row(0).substr(0, 13), "┌ Hex Dump ");
    for (std::uint16_t i = 0; i < hex.size(); ++i) {
        EXPECT_EQ(trimmed(cells(buf, 1, i + 1, 108)), hex[i]);
        EXPECT_EQ(trimmed(cells(buf, 111, i + 1, 88)), ascii[i]);
    }
    EXPECT_EQ(buf.cell(1, 1).fg, app.theme.good);
    EXPECT_EQ(buf.cell(111, 1).fg, app.theme.warning);

    // In the tab at 200x50 the same dump starts under the detail block.
    app.selected_packet = r->number;
    const Buffer tab = draw(app);
    bool found = false;
    for (std::uint16_t y = DETAIL_TOP; y < 47; ++y)
        if (trimmed(cells(tab, 1, y, 108)) == hex[0]) found = trimmed(cells(tab, 1, y + 1, 108)) == hex[1];
    EXPECT_TRUE(found);
    // The capture left the layer lines to be made now: the detail block shows them.
    EXPECT_TRUE(r->details.empty());
    EXPECT_EQ(trimmed(cells(tab, 1, DETAIL_TOP + 1, 60)), fmt::format("  Frame: {} bytes on wire", r->raw.size()));
}

// ---- Stream view ----

struct StreamFixture {
    App app = App::for_tests();
    // The stream last sent to. draw_view selects it, so packets given to the tracker directly do
    // not change which stream is shown.
    std::uint32_t id = 0;

    StreamFixture() { prepare(app); }

    // Endpoint a is 10.0.0.1:80 (the smaller address), b is 10.0.0.2:40000.
    void send(bool from_a, std::string_view payload, bool udp = false) {
        const auto bytes = frames::text(payload);
        auto& tracker = app.packets.shared().streams->tracker;
        // PSH and ACK without SYN, so data sent this way starts no handshake and the title has no
        // timing. UDP has no flags.
        const auto flags = udp ? std::nullopt : std::optional<std::uint8_t>(0x18);
        // The endpoint named first is the sender. The tracker still gives one id for both
        // directions and keeps the smaller address as endpoint a, whoever sent first.
        id = (from_a ? tracker.track("10.0.0.1", 80, "10.0.0.2", 40000, udp, bytes, 1, "t", flags, 0)
                     : tracker.track("10.0.0.2", 40000, "10.0.0.1", 80, udp, bytes, 1, "t", flags, 0))
                 .id;
    }

    Buffer draw_view(std::uint16_t height = 16) {
        app.stream_view_open = true;
        // Overwrites any selection the test made, so the placeholder checks below call
        // render_stream_view themselves.
        app.selected_stream = id;
        Buffer buf(Rect{0, 0, 120, height});
        tui::Frame frame(buf);
        ui::packets::render_stream_view(frame, app, buf.area());
        return buf;
    }
};

// The body's rows inside its border, trailing empty ones dropped.
std::vector<std::string> body(const Buffer& buf) {
    std::vector<std::string> out;
    // Rows 0 to 2 hold the title and the body's top border, and the last three rows its bottom
    // border and the statistics. A view of height h has h - 6 body rows: 10 at the default 16, 5
    // at 11.
    for (std::uint16_t y = 3; y + 3 < buf.area().height; ++y) out.push_back(trimmed(cells(buf, 1, y, 118)));
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

TEST(StreamView, TextAndHexInEachDirection) {
    StreamFixture f;
    // In text form CR and LF each end a line, so the pair leaves an empty line between "ab" and
    // "cd". The newline at the end of "ok" adds no further line.
    f.send(true, "ab\r\ncd");
    f.send(false, "ok\n");
    struct Case {
        StreamDirection direction;
        bool hex;
        std::vector<std::string> lines;
        std::size_t segments;
    };
    // Sixteen bytes take 48 characters with a blank after each, and the column is padded to 50 so
    // that the ASCII text lines up under a short row.
    const std::string hex_ab = " → " + pad_right("61 62 0d 0a 63 64 ", 50) + "ab..cd";
    const std::string hex_ok = " ← " + pad_right("6f 6b 0a ", 50) + "ok.";
    const Case cases[] = {
        {StreamDirection::Both, false, {" → ab", " →", " → cd", " ← ok"}, 2},
        {StreamDirection::AtoB, false, {" → ab", " →", " → cd"}, 1},
        {StreamDirection::BtoA, false, {" ← ok"}, 1},
        {StreamDirection::Both, true, {hex_ab, hex_ok}, 2},
        {StreamDirection::AtoB, true, {hex_ab}, 1},
        {StreamDirection::BtoA, true, {hex_ok}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << label(c.direction) << (c.hex ? " hex" : " text"));
        f.app.stream_direction = c.direction;
        f.app.stream_hex = c.hex;
        const Buffer buf = f.draw_view();
        EXPECT_EQ(body(buf), c.lines);
        EXPECT_EQ(trimmed_row(buf, 0), fmt::format(" TCP Stream #0 ── 10.0.0.1:80 ↔ 10.0.0.2:40000  {}  [h] {}",
                                                   label(c.direction), c.hex ? "Hex" : "Text"));
        // Choosing a direction changes the segments and lines counted, but the packets and bytes
        // stay those of the whole conversation.
        EXPECT_EQ(trimmed_row(buf, 15), fmt::format(" 2 packets, {} segments │ A→B: 6 B │ B→A: 3 B │ Lines: {}",
                                                    c.segments, c.lines.size()));
    }
    // Marks: → in good, ← in Magenta; hex in good, its ASCII in warning.
    f.app.stream_direction = StreamDirection::Both;
    f.app.stream_hex = true;
    const Buffer buf = f.draw_view();
    // The prefix takes cells 1 to 3 with the arrow at 2, the hex starts at 4 and the ASCII text at
    // 4 + 50 = 54. Row 3 is the segment from a, row 4 the one from b.
    EXPECT_EQ(buf.cell(2, 3).fg, f.app.theme.good);
    EXPECT_EQ(buf.cell(2, 4).fg, tui::colors::Magenta);
    EXPECT_EQ(buf.cell(4, 3).fg, f.app.theme.good);
    EXPECT_EQ(buf.cell(54, 3).fg, f.app.theme.warning);
}

TEST(StreamView, NonPrintableBytesAndEmptyDirections) {
    StreamFixture f;
    // The length is passed because the text contains a NUL, which would end a plain literal. Bytes
    // are judged one by one, so the two bytes of the accented letter give two dots, and the TAB is
    // drawn as one blank.
    f.send(true, std::string("x\x1b[2J\x07\x00y\tz\xc3\xa9", 12));
    EXPECT_EQ(body(f.draw_view()), (std::vector<std::string>{" → x·[2J··y z··"}));
    f.app.stream_direction = StreamDirection::BtoA;
    const Buffer buf = f.draw_view();
    EXPECT_TRUE(body(buf).empty());
    EXPECT_EQ(trimmed_row(buf, 15), " 1 packets, 0 segments │ A→B: 12 B │ B→A: 0 B │ Lines: 0");

    std::string text;
    // The conversion itself keeps the TAB and turns CR and LF into a newline each; the TAB becomes
    // a blank only when drawn. 0x7f and 0x80 lie outside printable ASCII and give dots.
    ui::packets::payload_ascii_text(frames::bytes({'a', 0x09, 0x0d, 0x0a, 0x7f, 0x80, ' '}), text);
    EXPECT_EQ(text, "a\t\n\n·· ");
    text.clear();
    ui::packets::payload_hex_text(frames::bytes({0, 0xab, 0xff}), text);
    EXPECT_EQ(text, "00 ab ff ");
}

TEST(StreamView, TitleAndStatisticsFollowTheHandshake) {
    constexpr std::uint8_t SYN = 0x02, ACK = 0x10;
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint8_t, std::int64_t>> packets;
        std::string title_end;
        std::string stats_timing;
    };
    // The title shows one figure with two decimals: the first step until the ACK arrives, then the
    // total, 3.3 - 1.0 = 2.30ms. The statistics line gives each step with one decimal, 1.5 and
    // 0.8.
    const Case cases[] = {
        {"SYN only", {{SYN, 1'000'000}}, "[h] Text  ⏱ SYN…", " │ "},
        {"SYN-ACK", {{SYN, 1'000'000}, {SYN | ACK, 2'500'000}}, "[h] Text  ⏱ SYN→SA 1.50ms", " │ SYN→SA:1.5ms "},
        {"full", {{SYN, 1'000'000}, {SYN | ACK, 2'500'000}, {ACK, 3'300'000}}, "[h] Text  ⏱ 2.30ms",
         " │ SYN→SA:1.5ms SA→ACK:0.8ms Total:2.3ms"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamFixture f;
        // The packets go straight to the tracker and f.id stays 0, which is the id of the first
        // stream in a new tracker, so draw_view still selects this conversation.
        auto& tracker = f.app.packets.shared().streams->tracker;
        for (const auto& [flags, ts] : c.packets) {
            if ((flags & SYN) && (flags & ACK)) tracker.track("10.0.0.1", 80, "10.0.0.2", 40000, false, {}, 1, "t", flags, ts);
            else tracker.track("10.0.0.2", 40000, "10.0.0.1", 80, false, {}, 1, "t", flags, ts);
        }
        const Buffer buf = f.draw_view();
        const std::string title = trimmed_row(buf, 0);
        EXPECT_TRUE(title.ends_with(c.title_end)) << title;
        EXPECT_EQ(trimmed_row(buf, 15), fmt::format(" {} packets, 0 segments │ A→B: 0 B │ B→A: 0 B{} │ Lines: 0",
                                                    c.packets.size(), c.stats_timing));
    }

    StreamFixture udp;
    udp.send(true, "q", true);
    const Buffer buf = udp.draw_view();
    EXPECT_EQ(trimmed_row(buf, 0), " UDP Stream #0 ── 10.0.0.1:80 ↔ 10.0.0.2:40000  [a] Both  [h] Text");
    EXPECT_EQ(trimmed_row(buf, 15), " 1 packets, 1 segments │ A→B: 1 B │ B→A: 0 B │ Lines: 1");
}

// Payload given up to make room for other conversations: the view says how much went and keeps the
// stream's counters and handshake; what comes after is shown again.
TEST(StreamView, AStreamWhosePayloadWentSaysSo) {
    StreamFixture f;
    {
        auto& tracker = f.app.packets.shared().streams->tracker;
        // SYN and then SYN-ACK, all at time 0. The data sent afterwards carries ACK, which
        // completes the handshake, so the view shows the total form with 0.00ms.
        tracker.track("10.0.0.2", 40000, "10.0.0.1", 80, false, {}, 1, "t", std::uint8_t{0x02}, 0);
        tracker.track("10.0.0.1", 80, "10.0.0.2", 40000, false, {}, 2, "t", std::uint8_t{0x12}, 0);
    }
    f.send(true, "ab\r\ncd");
    f.send(false, "ok\n");
    {
        auto& tracker = f.app.packets.shared().streams->tracker;
        const std::vector<std::uint8_t> big(0x200000, 'x');
        // As many 2 MiB payloads as the limit for all streams together allows. Each has its own
        // source port and so its own conversation, and together with the 9 bytes held already they
        // force the oldest payload out.
        const std::size_t fill = collectors::packets::StreamTracker::max_total_stored_bytes / big.size();
        for (std::size_t i = 0; i < fill; ++i)
            tracker.track("10.9.0.1", static_cast<std::uint16_t>(i), "10.9.0.2", 80, true, big, 9, "t", std::nullopt, 0);
    }
    const Buffer buf = f.draw_view();
    // The note counts what went: two segments of 6 and 3 bytes. The statistics below still have
    // four packets and both byte counts, so only the segments themselves are gone.
    EXPECT_TRUE(buf.row(2).starts_with("┌ 2 earlier segments (9 B) no longer held ─")) << buf.row(2);
    EXPECT_EQ(buf.cell(3, 2).fg, f.app.theme.warning);
    EXPECT_TRUE(body(buf).empty());
    EXPECT_EQ(trimmed_row(buf, 0),
              " TCP Stream #0 ── 10.0.0.1:80 ↔ 10.0.0.2:40000  [a] Both  [h] Text  ⏱ 0.00ms");
    EXPECT_EQ(trimmed_row(buf, 15),
              " 4 packets, 0 segments │ A→B: 6 B │ B→A: 3 B │ SYN→SA:0.0ms SA→ACK:0.0ms Total:0.0ms │ Lines: 0");

    // The stream stays in use after losing its payload, and the new segment is the only one shown.
    f.send(false, "later\n");
    EXPECT_EQ(body(f.draw_view()), (std::vector<std::string>{" ← later"}));
}

TEST(StreamView, SizesScrollAndPlaceholders) {
    EXPECT_EQ(ui::packets::stream_size_text(0), "0 B");
    EXPECT_EQ(ui::packets::stream_size_text(1023), "1023 B");
    EXPECT_EQ(ui::packets::stream_size_text(1024), "1.0 KB");
    // The unit is chosen from the byte count before rounding. One byte short of a megabyte is
    // still in KB, and 1023.999 rounds up to 1024.0.
    EXPECT_EQ(ui::packets::stream_size_text(1'048'575), "1024.0 KB");
    EXPECT_EQ(ui::packets::stream_size_text(1'048'576), "1.0 MB");

    // 100 lines in a 7-row body (5 shown): a scroll of 500 shows lines 96 to 100.
    StreamFixture f;
    std::string payload;
    for (int i = 1; i <= 100; ++i) payload += fmt::format("line {}\n", i);
    f.send(false, payload);
    f.app.stream_scroll = 500;
    Buffer buf = f.draw_view(11);
    EXPECT_EQ(body(buf), (std::vector<std::string>{" ← line 96", " ← line 97", " ← line 98", " ← line 99",
                                                   " ← line 100"}));
    f.app.stream_scroll = 3;
    buf = f.draw_view(11);
    EXPECT_EQ(body(buf).front(), " ← line 4");
    // Hex rows: 16 bytes each, windowed the same way.
    f.app.stream_hex = true;
    f.app.stream_scroll = 1;
    buf = f.draw_view(11);
    // In hex form one row is 16 bytes, so a scroll of 1 starts at byte 16 of the payload, whatever
    // text line that falls in.
    const auto second_piece = frames::text(std::string_view(payload).substr(16, 16));
    std::string hex;
    ui::packets::payload_hex_text(second_piece, hex);
    EXPECT_EQ(hex.size(), 48u);
    EXPECT_EQ(body(buf).front(), " ← " + pad_right(hex, 50) + printable_ascii(second_piece));

    f.app.selected_stream.reset();
    Buffer none(Rect{0, 0, 60, 16});
    tui::Frame frame(none);
    ui::packets::render_stream_view(frame, f.app, none.area());
    EXPECT_EQ(trimmed(cells(none, 1, 1, 58)), " No stream selected");
    EXPECT_EQ(none.cell(2, 1).fg, f.app.theme.text_muted);
    // No stream was ever given this id, so the view calls it not found, in the error colour.
    // Having nothing selected is no error and is muted.
    f.app.selected_stream = 42;
    Buffer missing(Rect{0, 0, 60, 16});
    tui::Frame frame2(missing);
    ui::packets::render_stream_view(frame2, f.app, missing.area());
    EXPECT_EQ(missing.row(0).substr(0, 16), "┌ Stream View ");
    EXPECT_EQ(trimmed(cells(missing, 1, 1, 30)), " Stream #42 not found");
    EXPECT_EQ(missing.cell(2, 1).fg, f.app.theme.error);

    // A stream the full table let go is said to be so, not "not found".
    {
        auto table = f.app.packets.streams();
        // The lock is held while the table is filled and searched, and the block ends before the
        // view is drawn from the same table.
        std::lock_guard guard(table->lock);
        // One conversation more than the table holds, so at least one has to be let go. Each i has
        // to give a source port of its own for this to work, since repeated ports would fall into
        // an existing conversation.
        for (std::uint32_t i = 0; i <= collectors::packets::StreamTracker::max_streams; ++i)
            table->tracker.track("10.9.0.1", static_cast<std::uint16_t>(i), "10.9.0.2", 53, true, {}, 0, "", std::nullopt, 0);
        // Starts at the newest id and steps down to the first one the tracker no longer finds.
        // That id is below next_id, so it was given out once, which separates a stream that was
        // let go from one that never existed.
        f.app.selected_stream = table->tracker.next_id() - 1;
        while (table->tracker.find(*f.app.selected_stream)) --*f.app.selected_stream;
    }
    Buffer gone(Rect{0, 0, 60, 16});
    tui::Frame frame3(gone);
    ui::packets::render_stream_view(frame3, f.app, gone.area());
    EXPECT_EQ(trimmed(cells(gone, 1, 1, 58)), fmt::format(" Stream #{}: stream no longer held", *f.app.selected_stream));
    EXPECT_EQ(gone.cell(2, 1).fg, f.app.theme.text_muted);
}

}  // namespace
}  // namespace lumacord
