// The Geo and Whois lines of the Packet Detail, drawn with the fixture GeoIP databases and a
// table-driven whois resolver.
#include <gtest/gtest.h>

#include "../collectors/geo_fixtures.hpp"
#include "../collectors/packets/frames.hpp"
#include "collectors/command.hpp"
#include "../resolver_fakes.hpp"
#include "../wait_until.hpp"
#include "packet_fixtures.hpp"
#include "screen_text.hpp"
#include "ui/screens.hpp"

namespace lumacord {
namespace {

using namespace lumacord::testing;
using collectors::whois::WhoisInfo;

// Every draw made through draw_answered and detail_rows uses this size. Tests that check other
// terminal sizes draw their own buffer and have to find the blocks by their titles, since the row
// below holds only here.
constexpr tui::Rect SCREEN{0, 0, 200, 50};
// The detail area's first row while its lines fit in 16 rows: 50 less 3 for the header, 3 for the
// footer and 16 leaves the list rows 3 to 30. The first test's seven lines take 9 rows with their
// borders and the dumps 5, 14 in all. Longer details move the area up and make this constant
// wrong.
constexpr std::uint16_t DETAIL_TOP = 31;

// The Protocol Detail's inner rows, trimmed, up to its bottom border.
std::vector<std::string> detail_rows(const tui::Buffer& buf) {
    std::vector<std::string> rows;
    // Starts under the title row and stops at the first row that opens with a bottom-left corner,
    // so the blocks under the detail are not read. The height test ends the loop should no corner
    // be drawn.
    for (std::uint16_t y = DETAIL_TOP + 1; y < SCREEN.height && !buf.row(y).starts_with("└"); ++y)
        rows.push_back(trimmed(cells(buf, 1, y, SCREEN.width - 2)));
    return rows;
}

struct Fixture {
    App app = App::for_tests();
    // Shared with the resolver inside app, so a test can fill in answers after the fixture is
    // built. It has to do so before the first draw, because that draw queues the lookups.
    std::shared_ptr<RecordedWhois> whois = std::make_shared<RecordedWhois>();

    Fixture(std::string src, std::string dst) {
        app.geo = collectors::geo::GeoResolver(geo_fixtures().city, geo_fixtures().asn);
        app.whois = RecordedWhois::resolver(whois);
        prepare_packets_tab(app, SCREEN);
        auto r = record(1, "UDP");
        r.src = std::move(src);
        r.dst = std::move(dst);
        // Two ready-made layer lines, so the resolver lines begin at index 2 of detail_rows in the
        // tests that select this packet.
        r.details = {"Frame: 60 bytes", "UDP: 5000 → 53"};
        add_records(app, {r});
        // The selection is a packet number, not a position in the list. A test that adds a record
        // of its own must select that record's number.
        app.selected_packet = 1;
    }
    // Draws once so the whois lookups are queued, waits for their answers, and draws again.
    tui::Buffer draw_answered(const std::vector<std::string>& addresses) {
        (void)draw_packets_tab(app, SCREEN);
        // The lookups are answered outside the draw, so one draw is not enough. The first wait
        // sees that the addresses were asked for, the second that the answers can be read through
        // app.whois. Both use EXPECT because gtest's ASSERT macros need a function returning void.
        EXPECT_TRUE(wait_until([&] { return whois->addresses().size() >= addresses.size(); }));
        EXPECT_TRUE(wait_until([&] {
            // An address with no entry in answers is passed over, so the wait depends only on
            // answers the test supplied.
            for (const auto& a : addresses)
                if (whois->answers.count(a) && !app.whois.lookup(a)) return false;
            return true;
        }));
        return draw_packets_tab(app, SCREEN);
    }
};

TEST(PacketDetailResolvers, GeoAndWhoisLinesInTheirForms) {
    // The source has a city, a country and an organisation in the fixture databases and the
    // destination only a country, so the two Geo lines show the full form and the shortest one:
    // the missing parts take their separators with them.
    Fixture f("81.2.69.5", "80.67.169.7");
    f.whois->answers["81.2.69.5"] = {"EXAMPLE-NET", "81.2.69.0 - 81.2.69.255", "Example Org", "GB", "Doc range"};
    // An answer with all its fields empty still gets its label, so the expected line is a bare
    // "Whois Dst:". That differs from an address without an answer, which gets no line at all in
    // the next test.
    f.whois->answers["80.67.169.7"] = WhoisInfo{};
    const auto buf = f.draw_answered({"81.2.69.5", "80.67.169.7"});
    // The order is part of the check: the packet's own lines, both Geo lines, then each Whois line
    // followed by its remark. The name, country, range and organisation share one line, and the
    // remark is indented on the next.
    EXPECT_EQ(detail_rows(buf), (std::vector<std::string>{
                                    "  Frame: 60 bytes",
                                    "  UDP: 5000 → 53",
                                    "  Geo Src: London, United Kingdom (GB) — Example Org",
                                    "  Geo Dst: France (FR)",
                                    "  Whois Src: EXAMPLE-NET │ GB │ 81.2.69.0 - 81.2.69.255 │ Example Org",
                                    "         Doc range",
                                    "  Whois Dst:",
                                }));
    // Rows are counted from the title: the title is DETAIL_TOP, the two layer lines are +1 and +2,
    // so Geo Src is +3, Geo Dst +4, Whois Src +5 and its remark +6.
    EXPECT_EQ(cell_at(buf, DETAIL_TOP + 3, "Geo Src").fg, f.app.theme.info);
    EXPECT_EQ(cell_at(buf, DETAIL_TOP + 5, "Whois Src").fg, tui::colors::LightMagenta);
    EXPECT_EQ(cell_at(buf, DETAIL_TOP + 6, "Doc range").fg, f.app.theme.text_muted);

    f.app.show_geo = false;
    const auto without_geo = detail_rows(draw_packets_tab(f.app, SCREEN));
    // Seven lines less the two Geo lines leave five, and Whois Src moves up from index 4 to 2.
    // ASSERT stops the test before a shorter vector is indexed.
    ASSERT_EQ(without_geo.size(), 5u);
    EXPECT_EQ(without_geo[2], "  Whois Src: EXAMPLE-NET │ GB │ 81.2.69.0 - 81.2.69.255 │ Example Org");
}

TEST(PacketDetailResolvers, HostileTextsReachTheScreenWithoutControlCharacters) {
    // 100.64.1.1 is a forged database record; 1.1.1.1's RDAP answer is just as hostile.
    Fixture f("100.64.1.1", "1.1.1.1");
    // The answer mixes ESC sequences, CR and LF, a BEL and a lone 0x9b byte, which is not valid
    // UTF-8 by itself, spread over the name, country, organisation and remark so that each field's
    // path to the screen is tried.
    f.whois->answers["1.1.1.1"] = {"NET\x1b[2J", "1.1.1.0 - 1.1.1.255", "Org\r\nInjected", "Z\x9b" "Z",
                                   "remark\x1b]0;owned title\x07 and\nmore"};
    const auto buf = f.draw_answered({"1.1.1.1"});
    // A row that sanitising would still change holds something that should have been replaced
    // earlier. The separate search for ESC does not depend on sanitize, so it would catch an
    // escape that function let through.
    for (const std::string& row : buf.rows()) {
        EXPECT_EQ(row, tui::sanitize(row));
        EXPECT_EQ(row.find('\x1b'), std::string::npos);
    }
    const auto rows = detail_rows(buf);
    // Two layer lines, two Geo lines, one Whois line and its remark. The source has no whois
    // answer and so adds nothing, which puts Whois Dst at index 4.
    ASSERT_EQ(rows.size(), 6u);
    // Only the control character becomes U+FFFD. The rest of a sequence, such as "[31m", stays as
    // ordinary text, so the name reads oddly but cannot colour or clear the terminal.
    EXPECT_TRUE(rows[2].starts_with("  Geo Src: C\uFFFD[31mity, Evil\uFFFD]0;pwned\uFFFDLand")) << rows[2];
    EXPECT_EQ(rows[3], "  Geo Dst: Lab City, Testland (ZZ) — Lab Transit");
    EXPECT_TRUE(rows[4].starts_with("  Whois Dst: NET\uFFFD[2J │ Z\uFFFDZ │ 1.1.1.0 - 1.1.1.255 │ Org")) << rows[4];
    // The remark stays one line.
    EXPECT_TRUE(rows[5].starts_with("         remark\uFFFD]0;owned title\uFFFD and")) << rows[5];
}

// The Hex Dump and ASCII blocks keep three rows of bytes each however many lines the detail has:
// the detail's own lines give way first.
TEST(PacketDetailResolvers, DumpsKeepThreeByteRowsUnderGeoAndWhoisLines) {
    for (const tui::Rect screen : {SCREEN, tui::Rect{0, 0, 80, 24}, tui::Rect{0, 0, 120, 40}}) {
        for (const bool payload : {true, false}) {
            SCOPED_TRACE(::testing::Message() << screen.width << "x" << screen.height << " payload " << payload);
            Fixture f("81.2.69.5", "80.67.169.7");
            f.whois->answers["81.2.69.5"] = {"EXAMPLE-NET", "81.2.69.0 - 81.2.69.255", "Example Org", "GB",
                                               "Doc range"};
            f.whois->answers["80.67.169.7"] = {"OTHER-NET", "", "", "FR", ""};
            // The fixture's own packet 1 has no raw bytes and no payload, so a second record with
            // both is added and selected. Its five layer lines, with two Geo and three Whois
            // lines, compete with the dumps for rows.
            auto r = record(2, "DNS");
            r.src = "81.2.69.5";
            r.dst = "80.67.169.7";
            r.details = {"Frame: 64 bytes", "Ethernet: a → b", "IPv4: 81.2.69.5 → 80.67.169.7", "UDP: 53 → 5000",
                         "DNS: Standard query response"};
            if (payload) r.payload_text = "some text\nand more";
            // 64 bytes make four dump rows, one more than the three that must stay visible. The
            // letters repeat after 26, so each row starts with a different byte and a shifted dump
            // would be noticed.
            for (std::uint8_t i = 0; i < 64; ++i) r.raw.push_back(static_cast<std::uint8_t>('A' + i % 26));
            add_records(f.app, {r});
            f.app.selected_packet = 2;
            f.app.frame_area = screen;
            (void)f.draw_answered({"81.2.69.5", "80.67.169.7"});
            // draw_answered draws at 200x50 whatever the case's size and is used here only to get
            // the answers in. The buffer under test is this one, at the case's own size.
            const tui::Buffer buf = draw_packets_tab(f.app, screen);
            std::uint16_t top = 0;
            while (top < screen.height && buf.row(top).find("┌ Hex Dump ") == std::string::npos) ++top;
            // The rows below are read relative to top, so the test has to stop here when the title
            // was not found and top has run to the end of the screen.
            ASSERT_LT(top, screen.height) << "no Hex Dump block";
            const std::string title_row = buf.row(top);
            // The ASCII block's left column in cells. The text before its title is measured with
            // text_width, since a box-drawing character takes three bytes but one cell and a byte
            // offset would land too far right.
            const auto ascii_x = static_cast<std::uint16_t>(tui::text_width(title_row.substr(0, title_row.find("┌ ASCII "))));
            for (std::uint16_t k = 0; k < 3; ++k) {
                const auto y = static_cast<std::uint16_t>(top + 1 + k);
                // Row k starts at offset 16k. The first bytes are 'A' (41), then 'A' + 16 (51),
                // then 'A' + 32 % 26 = 'A' + 6 (47), so the rows begin "0000  41", "0010  51" and
                // "0020  47".
                EXPECT_TRUE(cells(buf, 1, y, 10).starts_with(fmt::format("{:04x}  {:02x}", k * 16, 'A' + k * 16 % 26)))
                    << buf.row(y);
                EXPECT_TRUE(cells(buf, static_cast<std::uint16_t>(ascii_x + 1), y, 10).starts_with(fmt::format("{:04x}  ", k * 16)))
                    << buf.row(y);
            }
            // The detail block still shows its first layer line.
            const std::vector<std::string> rows = buf.rows();
            EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const std::string& row) {
                return row.find("  Frame: 64 bytes") != std::string::npos;
            }));
        }
    }
}

// A terminal with the rows shows every line of the detail, payload or not: measured before, at
// 160x50, 160x80 and 200x60 a packet with payload never showed its Whois lines (the detail kept
// its 16 rows while the list took the rest). Here both ends are public, so every resolver line
// there can be is drawn: two Geo, two Whois with their remarks, and the handshake.
TEST(PacketDetailResolvers, TallTerminalsShowGeoWhoisAndHandshakeForEveryPacket) {
    // Only the start of each line is listed, because the narrower screens may cut the rest, and
    // the handshake's time depends on when the two frames were captured.
    const std::vector<std::string> wanted = {"  Geo Src: London, United Kingdom (GB)", "  Geo Dst: France (FR)",
                                             "  Whois Src: EXAMPLE-NET", "         Doc range",
                                             "  Whois Dst: OTHER-NET",    "         Other remark",
                                             "  ⏱ Handshake: SYN→SYN-ACK: "};
    for (const tui::Rect screen : {tui::Rect{0, 0, 120, 40}, tui::Rect{0, 0, 160, 50}, tui::Rect{0, 0, 160, 80},
                                   tui::Rect{0, 0, 200, 60}}) {
        for (const bool payload : {true, false}) {
            SCOPED_TRACE(::testing::Message() << screen.width << "x" << screen.height << " payload " << payload);
            Fixture f("81.2.69.5", "80.67.169.7");
            f.whois->answers["81.2.69.5"] = {"EXAMPLE-NET", "81.2.69.0 - 81.2.69.255", "Example Org", "GB",
                                               "Doc range"};
            f.whois->answers["80.67.169.7"] = {"OTHER-NET", "", "", "FR", "Other remark"};
            // The conversation's SYN and SYN-ACK, captured as the capture thread would.
            const frames::V4 client{81, 2, 69, 5}, server{80, 67, 169, 7};
            const auto syn = add_frame(f.app, frames::ethernet(0x0800, frames::ipv4(6, frames::tcp(40000, 80, frames::SYN),
                                                                                   client, server)));
            (void)add_frame(f.app, frames::ethernet(0x0800, frames::ipv4(6, frames::tcp(80, 40000, frames::SYN | frames::ACK),
                                                                        server, client)));
            // add_frame gives null for a skipped frame, and a record need not have a stream. Both
            // are checked because the stream id is used for the handmade record below.
            ASSERT_TRUE(syn && syn->stream);
            const std::string body = payload ? "GET /index.html HTTP/1.1\r\nHost: example.test\r\n\r\n" : "";
            auto r = record(100, payload ? "HTTP" : "TCP");
            r.src = "81.2.69.5";
            r.dst = "80.67.169.7";
            // add_records stores a record without tracking it, so the packet has to be given the
            // conversation's id by hand. Without it the detail could not find the SYN and SYN-ACK,
            // and the handshake line would be absent.
            r.stream = syn->stream;
            r.raw = frames::ethernet(
                0x0800, frames::ipv4(6, frames::tcp(40000, 80, frames::ACK | frames::PSH, frames::text(body)), client, server));
            if (payload) r.payload_text = "GET /index.html HTTP/1.1\nHost: example.test";
            add_records(f.app, {r});
            f.app.selected_packet = 100;
            f.app.frame_area = screen;
            (void)f.draw_answered({"81.2.69.5", "80.67.169.7"});
            const tui::Buffer buf = draw_packets_tab(f.app, screen);
            std::vector<std::string> rows;
            for (const std::string& row : buf.rows()) rows.push_back(row);
            for (const std::string& line : wanted) {
                // The border in front of the text ties the match to the start of a line in a block
                // at the left edge, so the same words further along a row do not count.
                EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const std::string& row) {
                    return row.find("│" + line) != std::string::npos;
                })) << line << "\n" << fmt::format("{}", fmt::join(rows, "\n"));
            }
            // The list keeps rows to choose from.
            tui::Buffer again(screen);
            tui::Frame frame(again);
            // The list keeps 10 rows, of which two borders and the title row leave 7 for packets.
            // At most four packets are stored here, so rows counts the room and not the packets
            // drawn.
            EXPECT_GE(ui::packets::render_packets_tab(frame, f.app, screen).rows, 7);
        }
    }
}

// Without `host` the detail's title says why the list shows addresses, in the error colour, at
// both sizes, with the layer lines, the dumps and the footer intact, and before a packet is chosen.
TEST(PacketDetailResolvers, MissingHostIsNamedInTheErrorColour) {
    // Each lookup fails with the text for a missing command, so the result is the same whether or
    // not the machine running the test has `host` installed.
    App app = App::for_tests({}, collectors::packets::DnsResolver([](const std::string&) -> Result<std::optional<std::string>> {
                                     return fail(collectors::command::not_found_text("host"));
                                 }));
    auto r = record(1, "UDP");
    r.src = "10.99.0.1";
    r.dst = "10.99.0.2";
    r.details = {"Frame: 64 bytes", "Ethernet: a → b", "IPv4: 10.99.0.1 → 10.99.0.2", "UDP: 5000 → 53",
                 "DNS: Standard query 0x1 A example.com"};
    r.payload_text = "some text";
    r.raw.assign(64, 0x41);
    add_records(app, {r});
    const std::string error = " host not found (install bind9-host) ";
    for (const tui::Rect screen : {tui::Rect{0, 0, 120, 40}, tui::Rect{0, 0, 80, 24}}) {
        for (const bool selected : {true, false}) {
            SCOPED_TRACE(::testing::Message() << screen.width << "x" << screen.height << " selected " << selected);
            app.selected_packet = selected ? std::optional<std::uint64_t>(1) : std::nullopt;
            prepare_packets_tab(app, screen);
            (void)draw_packets_tab(app, screen);  // queues the addresses
            // The lookup fails outside the draw, so the error has to be waited for before the draw
            // that is checked. One App serves the four cases.
            ASSERT_TRUE(wait_until([&] { return app.packets.dns().error().has_value(); }));
            const tui::Buffer buf = draw_packets_tab(app, screen);
            const std::vector<std::string> rows = buf.rows();
            // With a packet chosen the block is the Protocol Detail, without one the Packet
            // Detail. The error has to appear in both titles, so the row is found by the title
            // that belongs to the case.
            const std::string title = selected ? "┌ Protocol Detail ─" : "┌ Packet Detail ─";
            const auto top = std::find_if(rows.begin(), rows.end(), [&](const std::string& row) { return row.starts_with(title); });
            ASSERT_NE(top, rows.end()) << fmt::format("{}", fmt::join(rows, "\n"));
            // The error sits at the right end of the title row, directly before the corner, with a
            // stretch of border to its left. This also shows that at 80 columns it is not cut.
            EXPECT_TRUE(top->ends_with("─" + error + "┐")) << *top;
            const auto y = static_cast<std::uint16_t>(top - rows.begin());
            EXPECT_EQ(cell_at(buf, y, "host not found").fg, app.theme.error);
            if (selected) {
                EXPECT_EQ(trimmed(cells(buf, 1, static_cast<std::uint16_t>(y + 1), 20)), "  Frame: 64 bytes");
            }
            EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [&](const std::string& row) {
                return row.find("q:Quit") != std::string::npos && row.find("?:Help") != std::string::npos;
            }));
            // The dumps belong to a chosen packet, so they are looked for only in that case.
            if (selected) {
                EXPECT_TRUE(std::any_of(rows.begin(), rows.end(),
                                        [](const std::string& row) { return row.starts_with("┌ Hex Dump "); }));
            }
        }
    }
}

}  // namespace
}  // namespace lumacord
