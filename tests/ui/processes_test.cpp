// The Processes tab drawn into the test backend: the summary bar, the table's texts, colours and
// window, and the detail block.
#include "ui/processes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app.hpp"
#include "screen_text.hpp"
#include "tui/buffer.hpp"
#include "tui/frame.hpp"
#include "ui/common.hpp"

namespace lumacord::ui::processes {
namespace {

using lumacord::testing::cells;
using lumacord::testing::trimmed;
using lumacord::testing::trimmed_row;
using tui::Buffer;
using tui::Rect;

// At 120 x 40: summary bar row 3, PROCESSES block rows 5..25 (column header 6, table rows 7..24),
// detail block rows 26..36 (inside 27..35), footer 37..39.
constexpr Rect AREA{0, 0, 120, 40};
// First table row, directly below the column header at row 6, so FIRST_ROW - 1 reads the titles.
// It also holds for the narrower and shorter areas below, because the summary bar and the block's
// top border stay at rows 3 and 5.
constexpr std::uint16_t FIRST_ROW = 7;
// Valid only for areas 40 rows high, since the detail block moves up when the height shrinks.
// Content starts one row below this border.
constexpr std::uint16_t DETAIL_TOP = 26;

// The defaults describe an idle process with one socket. Byte totals, RTT and CPU keep the
// struct's own defaults, and tests that need them set them on the returned value.
ProcessBandwidth row(std::string name, std::optional<std::uint32_t> pid, double rx = 0, double tx = 0,
                     std::uint32_t conns = 1) {
    ProcessBandwidth p;
    p.process_name = std::move(name);
    p.pid = pid;
    p.rx_rate = rx;
    p.tx_rate = tx;
    p.connection_count = conns;
    return p;
}

// Name and pid are both optional because a socket may be listed without an owner. The remote
// string carries host and port together, and top_remotes has to split it.
Connection conn(std::optional<std::string> name, std::optional<std::uint32_t> pid, std::string remote,
                std::string state = "ESTABLISHED") {
    Connection c;
    c.protocol = "TCP";
    c.local_addr = "10.0.0.2:40000";
    c.remote_addr = std::move(remote);
    c.state = std::move(state);
    c.pid = pid;
    c.process_name = std::move(name);
    return c;
}

// Buffer and area share the same rectangle, so cell coordinates in the tests are screen
// coordinates. The value returned by render_processes is dropped here; the test of the clickable
// rows calls it directly.
Buffer draw(const App& app, const ProcessesData& data, Rect area = AREA) {
    Buffer buf(area);
    tui::Frame frame(buf);
    render_processes(frame, app, area, data);
    return buf;
}

// Table row i from the marker on, trailing blanks dropped.
std::string table_row(const Buffer& buf, std::uint16_t i) {
    // Column 2 skips the border and one blank, and 116 is 120 minus two such columns on both
    // sides, so this helper fits only areas 120 columns wide.
    return trimmed(cells(buf, 2, static_cast<std::uint16_t>(FIRST_ROW + i), 116));
}

ProcessesData data_of(std::vector<ProcessBandwidth> rows, std::vector<Connection> connections = {}) {
    ProcessesData data;
    data.rows = std::move(rows);
    data.connections = std::move(connections);
    return data;
}

TEST(ProcessesTab, SummaryBarChipsAndRightText) {
    App app = App::for_tests();
    // Removing the entry makes the starting state explicit instead of relying on what for_tests()
    // sets up.
    app.sort_states.erase(sort::PROCESSES_TAB);
    // The socket total is the sum of the rows' connection counts, 3 + 1 = 4. The connection list
    // is empty here and does not add to it.
    const auto data = data_of({row("a", 1, 0, 0, 3), row("b", 2, 0, 0, 1)});
    auto buf = draw(app, data);
    // Without a sort entry no chip is marked.
    EXPECT_EQ(trimmed_row(buf, 3),
              " sort   rx/s   tx/s   conns   rtt   cpu   name                                      "
              "2 procs  4 sockets   s opens picker");
    // Column 8 is the "r" of the first chip: the label fills columns 0 to 6 and the chip's padding
    // is column 7.
    EXPECT_EQ(buf.cell(8, 3).bg, tui::Color::reset());

    app.sort_states[sort::PROCESSES_TAB] = {3, true};  // Rx Rate ascending
    buf = draw(app, data);
    EXPECT_EQ(cells(buf, 7, 3, 8), " rx/s ▲ ");
    EXPECT_EQ(buf.cell(8, 3).fg, app.theme.text);
    EXPECT_EQ(buf.cell(8, 3).bg, app.theme.selection_bg);
    // The arrow widens the first chip by two columns, so the tx/s chip starts at column 16 instead
    // of 14. It must keep the unmarked colour.
    EXPECT_EQ(buf.cell(16, 3).fg, app.theme.text_secondary);

    // " sort  " and the chips take 48 columns, the right text 35: it needs 48 + 35 + 3.
    app.sort_states.erase(sort::PROCESSES_TAB);
    const std::string right = "0 procs  0 sockets   s opens picker";
    // One column short of the needed 86, the right text is dropped whole rather than cut.
    buf = draw(app, {}, Rect{0, 0, 85, 40});
    EXPECT_EQ(trimmed_row(buf, 3).find(right), std::string::npos);
    buf = draw(app, {}, Rect{0, 0, 86, 40});
    // At the exact fit one blank stays after the text, so trimming leaves 85. Size counts bytes,
    // which equal columns here because no arrow is drawn without a sort entry.
    EXPECT_EQ(trimmed_row(buf, 3).size(), 85u);
    EXPECT_TRUE(trimmed_row(buf, 3).ends_with(right));
}

TEST(ProcessesTab, RowTextsAndColours) {
    App app = App::for_tests();
    const Theme& t = app.theme;
    // Beyond the two rows on purpose: the selection is clamped to the last one, so the idle row
    // gets the marker and the highlight.
    app.process_selected = 5;
    auto busy = row("eighteen-chars-abc", 4242, 1500, 300, 3);
    // Units are decimal and rounded to whole numbers: 2,000,000 bytes show as 2 MB and 1500 B/s as
    // 2 KB/s. The TX total is left unset and shows as "-".
    busy.rx_bytes = 2'000'000;
    auto idle = row("nineteen-chars-abcd", std::nullopt);
    idle.rtt_ms = 150;
    idle.cpu_percent = 10;
    const auto buf = draw(app, data_of({busy, idle}));
    // Eighteen characters is the longest name shown whole at this width. The nineteen-character
    // one below keeps 17 and ends in an ellipsis. A zero amount prints "-", while an absent pid,
    // RTT or CPU prints a long dash.
    EXPECT_EQ(table_row(buf, 0),
              "● eighteen-chars-abc  4242      3      2 KB/s     300 B/s      2 MB         -       —       —");
    EXPECT_EQ(table_row(buf, 1),
              "▸ nineteen-chars-ab…     —      1           -           -         -         -   150ms   10.0%");
    EXPECT_EQ(buf.cell(2, FIRST_ROW).fg, t.good);
    EXPECT_EQ(buf.cell(4, FIRST_ROW).fg, t.text);
    // Column 40 is the padding left of "2 KB/s", so the colour covers the whole cell and the check
    // does not depend on how long the value is.
    EXPECT_EQ(buf.cell(40, FIRST_ROW).fg, t.rx);
    // A row without traffic is muted except its RTT and CPU, which keep their own colours.
    const std::uint16_t y = FIRST_ROW + 1;
    EXPECT_EQ(buf.cell(2, y).fg, t.accent);  // the selection's marker
    EXPECT_EQ(buf.cell(4, y).fg, t.text_muted);
    EXPECT_EQ(buf.cell(40, y).fg, t.text_muted);
    EXPECT_EQ(buf.cell(82, y).fg, t.warning);  // 150ms
    EXPECT_EQ(buf.cell(90, y).fg, t.warning);  // 10.0%
    EXPECT_EQ(buf.cell(20, y).bg, t.selection_bg);
}

TEST(ProcessesTab, RttAndCpuCells) {
    App app = App::for_tests();
    const Theme& t = app.theme;
    struct Case {
        std::optional<double> rtt;
        std::optional<double> cpu;
        std::string_view text;
        tui::Color rtt_colour;
        tui::Color cpu_colour;
    };
    // Text and colour come from the same number by separate routes. A CPU share of 9.96 prints as
    // 10.0% but stays in the plain colour, while exactly 10.0 warns. Likewise 49.6 prints as 50ms
    // and is still good. An absent value is muted.
    const Case cases[] = {
        {0.42, 9.96, " 0.4ms   10.0%", t.good, t.text},  // the thresholds test the value, not the text
        {49.6, 10.0, "  50ms   10.0%", t.good, t.warning},
        {150, 0.0, " 150ms    0.0%", t.warning, t.text},
        {200, std::nullopt, " 200ms       —", t.error, t.text_muted},
        {std::nullopt, 99.5, "     —   99.5%", t.text_muted, t.warning},
    };
    for (const Case& c : cases) {
        // A receive rate of 10 keeps this row from being idle, so its cells are checked in an
        // ordinary, unmuted row.
        auto p = row("x", 1, 10);
        p.rtt_ms = c.rtt;
        p.cpu_percent = c.cpu;
        // Selecting the second row keeps the highlight away from the row being checked.
        app.process_selected = 1;
        const auto buf = draw(app, data_of({p, row("y", 2)}));
        // RTT ends in column 86 and CPU in column 94, so 14 columns from 81 cover both. Columns 82
        // and 90 fall inside the two cells even when a dash leaves them blank.
        EXPECT_EQ(cells(buf, 81, FIRST_ROW, 14), c.text) << c.text;
        EXPECT_EQ(buf.cell(82, FIRST_ROW).fg, c.rtt_colour) << c.text;
        EXPECT_EQ(buf.cell(90, FIRST_ROW).fg, c.cpu_colour) << c.text;
    }
}

// Every value ends in the column its title ends in, at every width: a narrow table leaves out
// whole columns (title and values) instead of cutting them, and a value wider than its column
// (a seven-digit pid, a busy process's CPU share over many cores) widens it under its title.
TEST(ProcessesTab, ValuesSitUnderTheirTitlesAtEveryWidth) {
    App app = App::for_tests();
    // Values are chosen to strain the column widths: a seven-digit pid, a four-digit socket count
    // and large byte figures. The next row adds a thirty-character name with no pid.
    auto busy = row("firefox", 4194304, 912'345'678, 1500, 1234);
    busy.rx_bytes = 123'456'789'012;
    busy.tx_bytes = 2'000;
    busy.rtt_ms = 0.42;
    busy.cpu_percent = 1234.5;
    auto idle = row("a-process-name-of-thirty-chars", std::nullopt);
    idle.rtt_ms = 150;
    const auto data = data_of({busy, idle, row("sshd", 812, 10, 0, 2)});
    const std::vector<std::string_view> titles = {"PID", "CONNS", "RX/s", "TX/s", "RX TOTAL", "TX TOTAL", "RTT", "CPU"};
    for (const std::uint16_t width : {60, 80, 100, 120, 200}) {
        SCOPED_TRACE(::testing::Message() << width << " columns");
        const Rect area{0, 0, width, 40};
        const auto buf = draw(app, data, area);
        // The slice starts at column 2, so an index in it plus 2 is a screen column.
        const std::string header = cells(buf, 2, FIRST_ROW - 1, width - 4);
        ASSERT_TRUE(header.starts_with("  PROCESS ")) << header;
        std::size_t shown = 0;
        for (const std::string_view title : titles) {
            // Surrounding blanks keep a title from matching inside a longer one. When find fails
            // it returns npos, and adding 1 wraps that to 0, which serves as "not found". A real
            // match is at least 1, since the index of the leading blank is stepped over to the
            // first letter.
            const std::size_t at = header.find(" " + std::string(title) + " ") + 1;
            // A title that closes the slice has no blank after it and escapes the search above, so
            // it is looked for at the end separately.
            const std::size_t at_end = header.ends_with(" " + std::string(title)) ? header.size() - title.size() : 0;
            // A title missing from the header is skipped here, so leaving out columns is not a
            // failure in itself. The count after the loop checks that the right number remained.
            if (at == 0 && at_end == 0) continue;
            ++shown;
            // The title's last column, in terminal columns (the header is plain ASCII).
            const std::uint16_t last = static_cast<std::uint16_t>(2 + (at != 0 ? at : at_end) + title.size() - 1);
            for (std::uint16_t i = 0; i < 3; ++i) {
                const std::uint16_t y = FIRST_ROW + i;
                // Together the two checks fix the right edge: the last character, a dash included,
                // sits under the title's last letter and a blank follows. A value that is cut,
                // shifted or run into its neighbour breaks one of them.
                EXPECT_NE(buf.cell(last, y).symbol(), " ") << title << " row " << i << ": " << trimmed(cells(buf, 0, y, width));
                EXPECT_EQ(buf.cell(static_cast<std::uint16_t>(last + 1), y).symbol(), " ")
                    << title << " row " << i << ": " << trimmed(cells(buf, 0, y, width));
            }
        }
        // All eight columns fit from 100 columns up, five at 80 and four at 60. Without this, a
        // table that lost its titles would pass the loop above.
        EXPECT_EQ(shown, width >= 100 ? titles.size() : width >= 80 ? 5u : 4u);
        for (std::uint16_t i = 0; i < 3; ++i) {
            const std::uint16_t y = FIRST_ROW + i;
            // Column 4 is where names begin, after the marker and a blank, so the process column
            // is never squeezed out.
            EXPECT_EQ(cells(buf, 4, y, 1) != " ", true);
            // Nothing runs into the border: the column before it stays blank.
            EXPECT_EQ(buf.cell(static_cast<std::uint16_t>(width - 2), y).symbol(), " ") << trimmed(cells(buf, 0, y, width));
        }
    }
}

// A ps that could not be started: named where the count stands, in the error colour, also at 80x24.
TEST(ProcessesTab, MissingPsNamedInTheTitle) {
    App app = App::for_tests();
    ProcessesData data = data_of({row("x", 1, 10)});
    data.cpu_error = "ps not found (install procps)";
    for (Rect area : {AREA, Rect{0, 0, 80, 24}}) {
        const auto buf = draw(app, data, area);
        const std::string title = trimmed(cells(buf, 0, 5, area.width));
        EXPECT_TRUE(title.starts_with("┌ PROCESSES ─")) << title;
        EXPECT_TRUE(title.ends_with("─ ps not found (install procps) ┐")) << title;
        // The message has 29 characters and is followed by a blank and the corner, so its first
        // letter is 31 columns from the right edge: column 89 at a width of 120.
        EXPECT_EQ(buf.cell(static_cast<std::uint16_t>(area.width - 31), 5).fg, app.theme.error) << title;
    }
}

TEST(ProcessesTab, WindowFollowsTheSelection) {
    App app = App::for_tests();
    std::vector<ProcessBandwidth> rows;
    for (int i = 0; i < 30; ++i) rows.push_back(row("p" + std::to_string(i), i));
    // With no sort entry the rows keep the order they were added in, so the name "pN" tells the
    // row's index in the list.
    app.sort_states.erase(sort::PROCESSES_TAB);
    // Height 32 leaves the table 10 rows.
    const Rect area{0, 0, 120, 32};
    struct Case {
        std::size_t selected;
        int first, highlighted;
    };
    // The window puts the selection five rows down where it can, then clamps to the list.
    // Selecting 12 starts at 12 - 5 = 7. For 28 the start would be 23 but is held at 30 - 10 = 20,
    // so the marker is on row 8. Selecting 99 counts as the last row, 29, and 3 starts at 0.
    for (const Case c : {Case{12, 7, 5}, Case{28, 20, 8}, Case{99, 20, 9}, Case{3, 0, 3}}) {
        app.process_selected = c.selected;
        const auto buf = draw(app, data_of(rows), area);
        EXPECT_EQ(trimmed(cells(buf, 4, FIRST_ROW, 4)), "p" + std::to_string(c.first)) << c.selected;
        EXPECT_EQ(trimmed(cells(buf, 4, FIRST_ROW + 9, 4)), "p" + std::to_string(c.first + 9)) << c.selected;
        EXPECT_EQ(cells(buf, 2, static_cast<std::uint16_t>(FIRST_ROW + c.highlighted), 1), "▸") << c.selected;
        // "└" takes three bytes in UTF-8. Cutting three bytes and putting the corner back gives
        // the same string only if the row began with it, so this tests the first character.
        EXPECT_EQ(trimmed_row(buf, FIRST_ROW + 10), "└" + std::string() + trimmed_row(buf, FIRST_ROW + 10).substr(3))
            << "the block ends under the tenth row";
    }
    // The rows it gives back for a click: ten from row 7, the window's processes.
    Buffer buf(area);
    tui::Frame frame(buf);
    app.process_selected = 12;
    // Called directly because draw() discards the result. The keys follow the visible window, not
    // the whole list: with 12 selected they run from p7 to p16.
    const auto drawn = render_processes(frame, app, area, data_of(rows));
    EXPECT_EQ(drawn.top, 7);
    EXPECT_EQ(drawn.rows, 10);
    ASSERT_EQ(drawn.keys.size(), 10u);
    EXPECT_EQ(drawn.keys.front().first, "p7");
    EXPECT_EQ(drawn.keys.back().first, "p16");
}

TEST(ProcessesTab, EmptyList) {
    App app = App::for_tests();
    const auto buf = draw(app, {});
    EXPECT_TRUE(trimmed_row(buf, 5).ends_with(" 0 ┐"));
    EXPECT_TRUE(trimmed_row(buf, 3).ends_with("0 procs  0 sockets   s opens picker"));
    // The notice takes the place of the first table row; the column header row above it is not
    // checked here.
    EXPECT_TRUE(trimmed_row(buf, FIRST_ROW).starts_with("│   No process traffic — waiting for data   "));
    EXPECT_TRUE(trimmed_row(buf, DETAIL_TOP).starts_with("┌ DETAIL ─"));
    EXPECT_TRUE(trimmed_row(buf, DETAIL_TOP).ends_with(" ↑↓ to switch ┐"));
    EXPECT_EQ(trimmed(cells(buf, 3, DETAIL_TOP + 2, 30)), "↑↓ to select a process");
    // Tiny areas draw what fits and never crash.
    for (Rect area : {Rect{0, 0, 1, 1}, Rect{0, 0, 0, 24}, Rect{0, 0, 80, 24}, Rect{0, 0, 30, 5}})
        draw(app, data_of({row("a", 1, 5)}, {conn("a", 1, "1.2.3.4:5")}), area);
}

// The detail block alone, drawn into `area`.
Buffer draw_detail(const App& app, const ProcessesData& data, Rect area) {
    // Bypasses the tab's layout so a test can choose the block's height itself. The border is then
    // row 0 and the content starts at row 1.
    Buffer buf(area);
    tui::Frame frame(buf);
    render_process_detail(frame, app, data, area);
    return buf;
}

TEST(ProcessDetail, TopRemotes) {
    App app = App::for_tests();
    // The received total is shared among the remotes by socket count. Six sockets have a usable
    // host, three for each address, so each gets 1000 * 3 / 6 = 500 B.
    auto p = row("curl", 7, 10, 0, 6);
    p.rx_bytes = 1000;
    std::vector<Connection> list = {
        conn("curl", 7, "10.0.0.9:443"), conn("curl", 7, "10.0.0.1:443"), conn("curl", 7, "10.0.0.9:80"),
        conn("curl", 7, "10.0.0.1:80"),  conn("curl", 7, "10.0.0.1:22"),  conn("curl", 7, "10.0.0.9:22"),
        conn("curl", 8, "10.0.0.5:1"),   // another pid
        conn("wget", 7, "10.0.0.5:1"),   // another name
        conn("curl", 7, ":80"),          // no host part: skipped
    };
    auto buf = draw(app, data_of({p}, list));
    EXPECT_TRUE(trimmed_row(buf, DETAIL_TOP).starts_with("┌ curl  pid 7 ───"));
    EXPECT_TRUE(trimmed_row(buf, DETAIL_TOP).ends_with(" 6 sockets  1 KB RX  ↑↓ to switch ┐"));
    EXPECT_EQ(cells(buf, 1, DETAIL_TOP + 1, 11), "TOP REMOTES");
    EXPECT_EQ(cells(buf, 1, DETAIL_TOP + 2, 30), "10.0.0.1                 500 B");
    EXPECT_EQ(cells(buf, 1, DETAIL_TOP + 3, 30), "10.0.0.9                 500 B");
    EXPECT_EQ(buf.cell(1, DETAIL_TOP + 2).fg, app.theme.text);
    EXPECT_EQ(buf.cell(29, DETAIL_TOP + 2).fg, app.theme.rx);

    // Only the port is removed, so an IPv6 host keeps its brackets and inner colons, and a
    // wildcard listener counts under "*". Both have two sockets, and the host decides the order.
    EXPECT_EQ(top_remotes(row("l", 1), {conn("l", 1, "*:*", "LISTEN"), conn("l", 1, "[fe80::1]:22"),
                                        conn("l", 1, "[fe80::1]:23"), conn("l", 1, "*:*", "LISTEN")}),
              (std::vector<RemoteCount>{{"*", 2}, {"[fe80::1]", 2}}));
    EXPECT_TRUE(top_remotes(row("l", 1), {conn("l", 1, ":80")}).empty());
    // A nameless socket belongs to the "pid:N" row of its pid (0 without one).
    EXPECT_EQ(top_remotes(row("pid:0", std::nullopt), {conn(std::nullopt, std::nullopt, "1.1.1.1:53")}).size(), 1u);

    buf = draw(app, data_of({row("x", 1)}, {}));
    EXPECT_EQ(cells(buf, 1, DETAIL_TOP + 2, 27), "no remotes for this process");
}

TEST(ProcessDetail, OthersLineNeedsSixHostRows) {
    App app = App::for_tests();
    std::vector<Connection> list;
    // Seven hosts, ending in a to g, with one socket each. The counts tie, so they are listed
    // alphabetically.
    for (char h = 'a'; h < 'h'; ++h) list.push_back(conn("p", 1, std::string("10.0.0.") + h + ":1"));
    const auto data = data_of({row("p", 1)}, list);
    // Inner heights 8 and 6.
    auto buf = draw_detail(app, data, Rect{0, 0, 120, 10});
    // The title is row 1 and the hosts a to e fill rows 2 to 6. The amount is "-" because the
    // process has no received total. The remaining f and g are summed up as "others (2)".
    EXPECT_EQ(trimmed(cells(buf, 1, 6, 30)), "10.0.0.e                     -");
    EXPECT_EQ(trimmed(cells(buf, 1, 7, 30)), "others (2)");
    buf = draw_detail(app, data, Rect{0, 0, 120, 8});
    EXPECT_EQ(trimmed(cells(buf, 1, 6, 30)), "10.0.0.e                     -");
    // In the lower block five hosts use up the inside, so row 7 is already the bottom border and
    // no summary line is drawn.
    EXPECT_EQ(cells(buf, 1, 7, 6), "──────");
}

TEST(ProcessDetail, SocketStatesCountDashedNames) {
    App app = App::for_tests();
    const Theme& t = app.theme;
    std::vector<Connection> list = {conn("p", 1, "1.1.1.1:1"),           conn("p", 1, "*:*", "LISTEN"),
                                    conn("p", 1, "1.1.1.1:2", "TIME-WAIT"), conn("p", 1, "1.1.1.1:3", "CLOSE-WAIT"),
                                    conn("p", 1, "1.1.1.1:4", "FIN-WAIT-1"), conn("p", 1, "1.1.1.1:5", "FIN-WAIT-2"),
                                    conn("p", 1, "1.1.1.1:6", "SYN-SENT"),  conn("p", 1, "1.1.1.1:7", "UNCONN")};
    // The slots follow the order drawn below. FIN-WAIT-1 and FIN-WAIT-2 share the fifth, hence the
    // 2, and SYN-SENT goes to the last. UNCONN belongs to none, so eight sockets add up to seven.
    EXPECT_EQ(socket_state_counts(row("p", 1), list), (std::array<std::size_t, 6>{1, 1, 1, 1, 2, 1}));
    list.erase(list.begin() + 1);  // LISTEN now 0
    const auto buf = draw(app, data_of({row("p", 1)}, list));
    // The remotes take columns 1 to 30 and a gap of two follows. The state lines are 19 wide,
    // which puts the count's last digit at x + 18.
    const std::uint16_t x = 33;
    EXPECT_EQ(cells(buf, x, DETAIL_TOP + 1, 13), "SOCKET STATES");
    EXPECT_EQ(cells(buf, x, DETAIL_TOP + 2, 19), "ESTABLISHED       1");
    EXPECT_EQ(cells(buf, x, DETAIL_TOP + 3, 19), "LISTEN            0");
    EXPECT_EQ(cells(buf, x, DETAIL_TOP + 7, 19), "SYN               1");
    EXPECT_EQ(buf.cell(x, DETAIL_TOP + 2).fg, t.good);
    EXPECT_EQ(buf.cell(x, DETAIL_TOP + 3).fg, t.text_muted);  // a zero count mutes the name
    EXPECT_EQ(buf.cell(x + 18, DETAIL_TOP + 3).fg, t.text);
    EXPECT_EQ(buf.cell(x, DETAIL_TOP + 4).fg, t.warning);
}

TEST(ProcessDetail, RxChartAndFigures) {
    App app = App::for_tests();
    const Theme& t = app.theme;
    const std::uint16_t x = 55;
    auto buf = draw(app, data_of({row("p", 1)}));
    EXPECT_EQ(cells(buf, x, DETAIL_TOP + 1, 6), "RX 60s");
    EXPECT_EQ(cells(buf, x, DETAIL_TOP + 2, 13), "  collecting…");
    // Without history the figures line stays in place and shows dashes, so the block keeps its
    // shape while samples arrive.
    EXPECT_EQ(trimmed(cells(buf, x, DETAIL_TOP + 9, 30)), "peak -  avg -  p99 -");

    // History is looked up by name and pid together, so the key must match the row drawn. The
    // average is an integer division: (1 + 2) / 2 = 1.
    app.process_rx_history[{"p", 1}] = {1, 2};
    buf = draw(app, data_of({row("p", 1)}));
    EXPECT_EQ(trimmed(cells(buf, x, DETAIL_TOP + 9, 40)), "peak 2 B/s  avg 1 B/s  p99 2 B/s");
    // A narrow chart leaves p99, then avg, out whole ("avg 19 KB/" was).
    app.process_rx_history[{"p", 1}] = {19'000, 25'000};
    // Width 86 leaves 30 columns for the line: peak and avg need 25, and p99 would bring it to 38.
    // Width 74 leaves 18, enough only for the 12 of the peak.
    for (const auto& [width, shown] : {std::pair<std::uint16_t, const char*>{86, "peak 25 KB/s  avg 22 KB/s"},
                                       {74, "peak 25 KB/s"}}) {
        // Kept apart from buf, which still holds the drawing of the samples 1 and 2 that the bar
        // checks below read.
        const auto narrow = draw(app, data_of({row("p", 1)}), Rect{0, 0, width, 40});
        EXPECT_EQ(trimmed(cells(narrow, x, DETAIL_TOP + 9, static_cast<std::uint16_t>(width - x - 1))), shown) << width;
    }
    // Leading zero bars, then the two samples in the last columns, scaled to the larger.
    EXPECT_EQ(cells(buf, 117, DETAIL_TOP + 8, 2), "██");
    // The chart is seven rows high. The sample 2 is the maximum and fills its column, while 1
    // reaches half the height, so the top row shows only the last bar.
    EXPECT_EQ(cells(buf, 117, DETAIL_TOP + 2, 2), " █");
    EXPECT_EQ(buf.cell(118, DETAIL_TOP + 8).fg, t.rx);
    EXPECT_EQ(cells(buf, x, DETAIL_TOP + 8, 2), "  ");

    // p99 is the peak up to 100 samples; beyond, the sample at floor(n * 0.99).
    std::vector<std::uint64_t> samples(100);
    // The values 1 to 100 sum to 5050, and the average 50.5 is truncated to 50. Index floor(100 *
    // 0.99) = 99 is the last sample, so p99 equals the peak.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = i + 1;
    EXPECT_EQ(common::history_figures(samples), (common::HistoryFigures{100, 50, 100}));
    samples.push_back(1000);
    // With 101 samples the index is floor(99.99) = 99, still the value 100, so the single spike of
    // 1000 no longer sets p99.
    EXPECT_EQ(common::history_figures(samples).p99, 100u);
    EXPECT_EQ(common::history_figures(std::vector<std::uint64_t>{UINT64_MAX, UINT64_MAX}).avg, UINT64_MAX / 2);
}

TEST(ProcessesTab, SortedRowsFollowTheSortEntry) {
    App app = App::for_tests();
    // List order, name order and rate order all differ, so each expected string below can come
    // from only one ordering.
    auto rows = std::vector<ProcessBandwidth>{row("b", 2, 10), row("a", 1, 30), row("c", 3, 20)};
    auto names = [](const std::vector<ProcessBandwidth>& list) {
        std::string out;
        for (const auto& p : list) out += p.process_name;
        return out;
    };
    app.sort_states.erase(sort::PROCESSES_TAB);
    EXPECT_EQ(names(sorted_processes(app, rows)), "bac");  // the tracker's order
    // The first field picks the column, 0 for the name and 3 for the receive rate; the second is
    // true for ascending. Descending by rate gives 30, 20, 10, which is "acb".
    app.sort_states[sort::PROCESSES_TAB] = {0, true};
    EXPECT_EQ(names(sorted_processes(app, rows)), "abc");
    app.sort_states[sort::PROCESSES_TAB] = {3, false};
    EXPECT_EQ(names(sorted_processes(app, rows)), "acb");
}

}  // namespace
}  // namespace lumacord::ui::processes
