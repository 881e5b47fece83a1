// The Connections tab drawn into the test backend from fixture connections: the table and its
// colours, the header counts and chips, filters, grouping and sorting as the rows show them, the
// DETAIL pane, the footer, the row window and the traceroute popup.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "../app_fixtures.hpp"
#include "../scoped_env.hpp"
#include "app.hpp"
#include "collectors/traceroute.hpp"
#include "screen_text.hpp"
#include "tui/buffer.hpp"
#include "tui/frame.hpp"
#include "ui/common.hpp"
#include "ui/connections.hpp"

#ifndef LUMACORD_FIXTURES
#error "LUMACORD_FIXTURES must be defined"
#endif

namespace lumacord::ui::connections {
namespace {

using collectors::traceroute::TracerouteHop;
using collectors::traceroute::TracerouteStatus;
using lumacord::testing::cells;
using lumacord::testing::read_fixture;
using lumacord::testing::trimmed;
using tui::Buffer;
using tui::Color;
using tui::Rect;
using Clock = std::chrono::steady_clock;

constexpr Rect AREA{0, 0, 120, 40};
// At 120 x 40: CONNECTIONS block on rows 5..26 (column header on row 6, table rows 7..25),
// DETAIL on rows 27..36, footer on rows 37..39.
constexpr std::uint16_t FIRST_ROW = 7;
constexpr std::uint16_t DETAIL_TOP = 27;

Connection conn(std::optional<std::string> process, std::optional<std::uint32_t> pid, std::string protocol,
                std::string remote, std::string state, std::optional<double> rx = {}, std::optional<double> tx = {}) {
    Connection c;
    c.protocol = std::move(protocol);
    c.local_addr = "10.0.0.2:40000";
    c.remote_addr = std::move(remote);
    c.state = std::move(state);
    c.pid = pid;
    c.process_name = std::move(process);
    c.rx_rate = rx;
    c.tx_rate = tx;
    return c;
}

// In collector order; the default grouping (by process) reorders them.
std::vector<Connection> fixture() {
    return {
        conn("firefox", 4242, "TCP", "93.184.216.34:80", "ESTABLISHED", 0.0, 0.0),
        conn("sshd", 812, "TCP", "0.0.0.0:*", "LISTEN"),
        conn(std::nullopt, std::nullopt, "TCP", "10.0.0.9:443", "TIME-WAIT"),
        conn("firefox", 4242, "TCP", "93.184.216.34:443", "ESTABLISHED", 1500.0, 300.0),
        conn("avahi-daemon", 600, "udp", "0.0.0.0:*", "UNCONN"),
        conn("a-very-long-process-name", 123456, "TCP", "[2001:db8:85a3::8a2e:370:7334]:443", "CLOSE-WAIT"),
    };
}

// Table row i as drawn (from the marker on, trailing blanks dropped).
std::string table_row(const Buffer& buf, std::uint16_t i) {
    return trimmed(cells(buf, 2, static_cast<std::uint16_t>(FIRST_ROW + i), 116));
}

// The first column of every table row drawn, until the first blank row.
std::vector<std::string> process_column(const Buffer& buf) {
    std::vector<std::string> out;
    for (std::uint16_t i = 0; i < 19; ++i) {
        std::string text = trimmed(cells(buf, 4, static_cast<std::uint16_t>(FIRST_ROW + i), 14));
        if (text.empty()) break;
        out.push_back(text);
    }
    return out;
}

struct Drawn {
    Buffer buf;
    std::string row(std::uint16_t y) const { return buf.row(y); }
    bool contains(std::uint16_t y, std::string_view text) const { return buf.row(y).find(text) != std::string::npos; }
};

Drawn draw(const App& app, const ConnectionsData& data, Rect area = AREA) {
    Drawn d{Buffer(area)};
    tui::Frame frame(d.buf);
    render_connections(frame, app, area, data);
    return d;
}

ConnectionsData data_of(std::vector<Connection> list, Clock::time_point now = Clock::now()) {
    ConnectionsData data;
    data.connections = std::move(list);
    data.now = now;
    return data;
}

TEST(ConnectionsTab, TableRowsTextsAndColours) {
    App app = App::for_tests();
    const Theme& t = app.theme;
    const auto seen = Clock::now();
    auto list = fixture();
    // The tracker has seen every connection but the one without a process, 75 s ago.
    app.connection_tracker.update({list[0], list[1], list[3], list[4], list[5]}, seen);
    const Drawn d = draw(app, data_of(list, seen + std::chrono::seconds(75)));

    EXPECT_EQ(trimmed(cells(d.buf, 2, 6, 116)),
              "  PROCESS              PROTO  REMOTE                          STATE         RX/s         TX/s     RTT    AGE");
    const std::vector<std::string> want = {
        "▸ a-very-long-p… 123456 TCP   [2001:db8:85a3::8a2e:370:7334]:… CLOSE-WAIT            —          —      —    1m",
        "● avahi-daemon     600 udp   0.0.0.0:*                        UNCONN                —          —      —    1m",
        "● firefox         4242 TCP   93.184.216.34:443                ESTABLISHED      2 KB/s    300 B/s      —    1m",
        "● firefox         4242 TCP   93.184.216.34:80                 ESTABLISHED           -          -      —    1m",
        "● sshd             812 TCP   0.0.0.0:*                        LISTEN                —          —      —    1m",
        "● —                  — TCP   10.0.0.9:443                     TIME-WAIT             —          —      —     —",
    };
    for (std::uint16_t i = 0; i < want.size(); ++i) EXPECT_EQ(table_row(d.buf, i), want[i]) << "row " << i;
    EXPECT_EQ(table_row(d.buf, 6), "");

    auto fg = [&](std::uint16_t x, std::uint16_t i) { return d.buf.cell(x, static_cast<std::uint16_t>(FIRST_ROW + i)).fg; };
    auto bg = [&](std::uint16_t x, std::uint16_t i) { return d.buf.cell(x, static_cast<std::uint16_t>(FIRST_ROW + i)).bg; };
    // The selected row: accent marker, selection background over the whole row width.
    EXPECT_EQ(fg(2, 0), t.accent);
    EXPECT_EQ(bg(2, 0), t.selection_bg);
    EXPECT_EQ(bg(117, 0), t.selection_bg);
    EXPECT_EQ(bg(117, 1), Color::reset());
    // Markers: a busy connection good, an idle one (rates of 0 included) info.
    EXPECT_EQ(fg(2, 2), t.good);
    EXPECT_EQ(fg(2, 3), t.info);
    // Protocol: udp in any case violet, TCP info.
    EXPECT_EQ(fg(25, 1), Color::rgb(217, 122, 255));
    EXPECT_EQ(fg(25, 2), t.info);
    // State colours, whichever spelling ss used.
    EXPECT_EQ(fg(65, 0), t.error);  // CLOSE-WAIT
    EXPECT_EQ(fg(65, 1), t.text_muted);
    EXPECT_EQ(fg(65, 2), t.good);
    EXPECT_EQ(fg(65, 4), t.info);
    EXPECT_EQ(fg(65, 5), t.warning);  // TIME-WAIT
    EXPECT_EQ(fg(80, 2), t.rx);
    EXPECT_EQ(fg(90, 2), t.tx);
    EXPECT_EQ(fg(110, 2), t.text_muted);  // age
}

// A narrow table keeps the rates: the remote address and the process name narrow (cut with "…"),
// and AGE and RTT go; the titles stay over their cells, and a 6-digit pid pushes no row out.
TEST(ConnectionsTab, NarrowTableKeepsTheRates) {
    App app = App::for_tests();
    app.connection_selected = 2;
    const auto seen = Clock::now();
    auto list = fixture();
    app.connection_tracker.update(list, seen);
    struct Case {
        Rect area;
        std::vector<std::string> rows;  // the column header, then the table rows
    };
    const Case cases[] = {
        {Rect{0, 0, 80, 24},
         {"  PROCESS         PROTO REMOTE             STATE             RX/s       TX/s",
          "● a-very-… 123456 TCP   [2001:db8:85a3::8… CLOSE-WAIT           —          —",
          "● avahi-d…    600 udp   0.0.0.0:*          UNCONN               —          —",
          "▸ firefox    4242 TCP   93.184.216.34:443  ESTABLISHED     2 KB/s    300 B/s",
          "● firefox    4242 TCP   93.184.216.34:80   ESTABLISHED          -          -",
          "● sshd        812 TCP   0.0.0.0:*          LISTEN               —          —"}},
        {Rect{0, 0, 100, 24},
         {"  PROCESS           PROTO REMOTE                 STATE              RX/s       TX/s    RTT   AGE",
          "● a-very-lo… 123456 TCP   [2001:db8:85a3::8a2e:… CLOSE-WAIT            —          —      —    1m",
          "● avahi-dae…    600 udp   0.0.0.0:*              UNCONN                —          —      —    1m",
          "▸ firefox      4242 TCP   93.184.216.34:443      ESTABLISHED      2 KB/s    300 B/s      —    1m",
          "● firefox      4242 TCP   93.184.216.34:80       ESTABLISHED           -          -      —    1m",
          "● sshd          812 TCP   0.0.0.0:*              LISTEN                —          —      —    1m"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.area.width << "x" << c.area.height);
        const Drawn d = draw(app, data_of(list, seen + std::chrono::seconds(75)), c.area);
        // Column header on row 6, table rows from row 7.
        for (std::uint16_t i = 0; i < c.rows.size(); ++i)
            EXPECT_EQ(trimmed(cells(d.buf, 2, static_cast<std::uint16_t>(6 + i), c.area.width - 4)), c.rows[i]) << "row " << i;
    }
}

TEST(ConnectionsTab, HeaderCountsChipsAndTitles) {
    App app = App::for_tests();
    const Theme& t = app.theme;
    // The header's own spans follow the tab labels: only a wide terminal shows them.
    constexpr Rect WIDE{0, 0, 200, 50};
    EXPECT_TRUE(draw(app, data_of(fixture()), WIDE).contains(0, "  6 connections"));
    Drawn d = draw(app, data_of(fixture()));
    EXPECT_EQ(trimmed(d.row(3)), " show   all 6   established 2   listen 1   time-wait 1" + std::string(28, ' ') +
                                   "group: process    f cycles  G groups");
    EXPECT_EQ(d.row(3).size() - trimmed(d.row(3)).size(), 2u);  // ends two columns from the edge
    EXPECT_EQ(d.buf.cell(8, 3).bg, t.selection_bg);  // the current chip, "all"
    EXPECT_EQ(d.buf.cell(16, 3).fg, t.text_secondary);
    EXPECT_TRUE(d.contains(5, "┌ CONNECTIONS ─")) << d.row(5);
    EXPECT_TRUE(d.contains(5, " 6 shown  group: process ┐")) << d.row(5);

    // A text filter counts its matches over every state; the chips and the title follow the
    // filters: the state filter hides the LISTEN match.
    app.connection_filter = "0.0.0.0";
    app.state_filter = ConnectionStateFilter::Listen;
    app.group_mode = ConnectionGroupMode::Remote;
    EXPECT_TRUE(draw(app, data_of(fixture()), WIDE).contains(0, "  2/6 connections  filter: 0.0.0.0"));
    d = draw(app, data_of(fixture()));
    EXPECT_EQ(d.buf.cell(39, 3).bg, t.selection_bg);  // "listen 1" is current
    EXPECT_TRUE(d.contains(5, " 1 shown  group: remote ┐")) << d.row(5);
    EXPECT_EQ(process_column(d.buf), std::vector<std::string>{"sshd"});

    // Too narrow for the group text: it is left out whole.
    d = draw(app, data_of(fixture()), Rect{0, 0, 90, 40});
    EXPECT_EQ(d.row(3).find("group"), std::string::npos);
    EXPECT_TRUE(d.contains(3, "time-wait 1 ")) << d.row(3);
}

TEST(ConnectionsTab, FiltersGroupingAndSortAsShown) {
    struct Case {
        const char* name;
        ConnectionStateFilter state;
        std::optional<std::string> committed;
        std::string typed;
        bool editing;
        ConnectionGroupMode group;
        std::optional<sort::SortState> sort;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"established", ConnectionStateFilter::Established, {}, "", false, ConnectionGroupMode::Process, {},
         {"firefox", "firefox"}},
        {"time-wait keeps ss's spelling", ConnectionStateFilter::TimeWait, {}, "", false, ConnectionGroupMode::Process,
         {}, {"—"}},
        {"typed text narrows while editing", ConnectionStateFilter::All, {}, "fire", true,
         ConnectionGroupMode::Process, {}, {"firefox", "firefox"}},
        {"committed text wins over the typed one", ConnectionStateFilter::All, "sshd", "fire", true,
         ConnectionGroupMode::Process, {}, {"sshd"}},
        {"typed text without the line open is ignored", ConnectionStateFilter::All, {}, "fire", false,
         ConnectionGroupMode::Process, {}, {"a-very-long-p…", "avahi-daemon", "firefox", "firefox", "sshd", "—"}},
        {"by remote host", ConnectionStateFilter::All, {}, "", false, ConnectionGroupMode::Remote, {},
         {"avahi-daemon", "sshd", "—", "firefox", "firefox", "a-very-long-p…"}},
        {"no grouping: remote address descending", ConnectionStateFilter::All, {}, "", false, ConnectionGroupMode::None,
         sort::SortState{5, false}, {"a-very-long-p…", "firefox", "firefox", "—", "sshd", "avahi-daemon"}},
        {"no grouping: PID ascending, none first", ConnectionStateFilter::All, {}, "", false,
         ConnectionGroupMode::None, sort::SortState{1, true},
         {"—", "avahi-daemon", "sshd", "firefox", "firefox", "a-very-long-p…"}},
        {"no grouping: column past the table keeps the collector's order", ConnectionStateFilter::All, {}, "", false,
         ConnectionGroupMode::None, sort::SortState{9, true},
         {"firefox", "sshd", "—", "firefox", "avahi-daemon", "a-very-long-p…"}},
    };
    for (const Case& c : cases) {
        App app = App::for_tests();
        app.state_filter = c.state;
        app.connection_filter = c.committed;
        app.connection_filter_input = c.typed;
        app.connection_filter_editing = c.editing;
        app.group_mode = c.group;
        if (c.sort) app.sort_states[sort::CONNECTIONS_TAB] = *c.sort;
        EXPECT_EQ(process_column(draw(app, data_of(fixture())).buf), c.want) << c.name;
    }
}

TEST(ConnectionsTab, EmptyListAndSelectionPastTheEnd) {
    App app = App::for_tests();
    EXPECT_TRUE(draw(app, data_of({}), Rect{0, 0, 200, 50}).contains(0, "  0 connections"));
    Drawn d = draw(app, data_of({}));
    EXPECT_TRUE(d.contains(3, " all 0   established 0   listen 0   time-wait 0 ")) << d.row(3);
    EXPECT_TRUE(d.contains(6, "  PROCESS ")) << d.row(6);
    EXPECT_EQ(trimmed(cells(d.buf, 3, FIRST_ROW, 115)), "No connections match this filter (press f to cycle)");
    // ss that could not be started: its error, in the error colour, instead of the filter's text.
    ConnectionsData failed = data_of({});
    failed.error = "ss not found (install iproute2)";
    const Drawn f = draw(app, failed);
    EXPECT_EQ(trimmed(cells(f.buf, 3, FIRST_ROW, 115)), "ss not found (install iproute2)");
    EXPECT_EQ(f.buf.cell(3, FIRST_ROW).fg, app.theme.error);
    EXPECT_TRUE(d.contains(DETAIL_TOP, "┌ DETAIL ─")) << d.row(DETAIL_TOP);
    EXPECT_TRUE(d.contains(DETAIL_TOP, " ↑↓ to switch ┐")) << d.row(DETAIL_TOP);
    EXPECT_EQ(trimmed(cells(d.buf, 3, DETAIL_TOP + 2, 115)), "No connection selected");

    // A stored selection past the filtered list highlights, and details, the last row.
    app.connection_selected = 40;
    app.state_filter = ConnectionStateFilter::Established;
    d = draw(app, data_of(fixture()));
    EXPECT_TRUE(table_row(d.buf, 0).starts_with("● firefox")) << table_row(d.buf, 0);
    EXPECT_TRUE(table_row(d.buf, 1).starts_with("▸ firefox         4242 TCP   93.184.216.34:80 ")) << table_row(d.buf, 1);
    EXPECT_TRUE(d.contains(DETAIL_TOP, "┌ DETAIL  firefox  pid 4242  → 93.184.216.34 ─")) << d.row(DETAIL_TOP);
    EXPECT_TRUE(d.contains(DETAIL_TOP + 2, "10.0.0.2:40000  →  93.184.216.34:80")) << d.row(DETAIL_TOP + 2);
}

TEST(ConnectionsTab, DetailPane) {
    App app = App::for_tests();
    const Theme& t = app.theme;
    auto list = fixture();
    const auto seen = Clock::now();
    app.connection_tracker.update(list, seen);
    app.connection_selected = 2;  // firefox to port 443, the busy one
    // Its RX samples of the last rounds, under (process, host).
    app.remote_rx_history[{"firefox", "93.184.216.34"}] = {100, 400, 800};
    Drawn d = draw(app, data_of(list, seen + std::chrono::seconds(3600)));
    const std::uint16_t y = DETAIL_TOP + 1;
    EXPECT_TRUE(d.contains(DETAIL_TOP, "┌ DETAIL  firefox  pid 4242  → 93.184.216.34 ─")) << d.row(DETAIL_TOP);
    EXPECT_EQ(d.buf.cell(3, DETAIL_TOP).fg, t.warning);
    EXPECT_EQ(trimmed(cells(d.buf, 2, y, 68)), "FLOW");
    EXPECT_EQ(trimmed(cells(d.buf, 2, y + 1, 68)), "10.0.0.2:40000  →  93.184.216.34:443");
    EXPECT_EQ(trimmed(cells(d.buf, 2, y + 2, 68)), "TCP  ESTABLISHED  age 1h");
    EXPECT_EQ(trimmed(cells(d.buf, 2, y + 3, 68)), "");
    EXPECT_EQ(trimmed(cells(d.buf, 2, y + 4, 68)), "STATS  RX 2 KB/s    TX 300 B/s    RTT —");
    EXPECT_EQ(d.buf.cell(9, y + 4).fg, t.rx);
    EXPECT_EQ(trimmed(cells(d.buf, 2, y + 7, 116)),
              "Enter → Packets   T Traceroute   / Filter   f Cycle state   G Cycle group");
    EXPECT_EQ(d.buf.cell(2, y + 7).fg, t.key_hint);

    // The right part (columns 71..118): "RX 30s", then the samples right-aligned in a sparkline
    // of 6 rows, the newest the tallest.
    EXPECT_EQ(trimmed(cells(d.buf, 71, y, 48)), "RX 30s");
    EXPECT_EQ(d.buf.cell(118, y + 1).symbol(), "█");
    EXPECT_EQ(d.buf.cell(118, y + 1).fg, t.rx);
    EXPECT_EQ(d.buf.cell(115, y + 6).symbol(), " ");  // a leading zero sample
    EXPECT_NE(d.buf.cell(116, y + 6).symbol(), " ");  // the first real sample
    EXPECT_EQ(d.buf.cell(116, y + 1).symbol(), " ");

    // Without samples only the title shows.
    app.connection_selected = 4;  // sshd
    d = draw(app, data_of(list, seen));
    EXPECT_EQ(trimmed(cells(d.buf, 71, y, 48)), "RX 30s");
    for (std::uint16_t row = y + 1; row < y + 7; ++row) EXPECT_EQ(trimmed(cells(d.buf, 71, row, 48)), "") << row;
}

TEST(ConnectionsTab, Footers) {
    App app = App::for_tests();
    Drawn d = draw(app, data_of(fixture()));
    EXPECT_TRUE(d.contains(38, " s:Sort  /:Filter  T:Traceroute  Enter:→Packets  R:Rec")) << d.row(38);

    app.connection_filter_editing = true;
    app.connection_filter_input = "fire";
    d = draw(app, data_of(fixture()));
    EXPECT_EQ(trimmed(d.row(38)), " / fire█");
    EXPECT_EQ(d.buf.cell(0, 37).fg, app.theme.key_hint);
    EXPECT_EQ(d.buf.cell(1, 38).fg, app.theme.accent);

    app.connection_filter_editing = false;
    app.traceroute_open = true;
    auto data = data_of(fixture());
    data.traceroute = TracerouteState{};
    d = draw(app, data);
    EXPECT_TRUE(d.contains(38, " Esc:Close  q:Quit  R:Rec")) << d.row(38);
}

TEST(ConnectionsTab, SmallAreasDrawWhatFits) {
    App app = App::for_tests();
    app.connection_selected = 3;
    app.traceroute_open = true;
    app.remote_rx_history[{"firefox", "93.184.216.34"}] = {5, 6};
    auto data = data_of(fixture());
    data.traceroute = TracerouteState{"1.1.1.1", {TracerouteHop{1, {}, "10.77.0.1", {0.1}}},
                                      TracerouteStatus::done(), 1};
    for (const Rect area : {Rect{0, 0, 0, 0}, Rect{0, 0, 1, 1}, Rect{0, 0, 12, 6}, Rect{0, 0, 40, 12},
                            Rect{0, 0, 80, 24}, Rect{5, 3, 70, 21}}) {
        SCOPED_TRACE(::testing::Message() << area.width << "x" << area.height);
        Buffer buf(Rect{0, 0, static_cast<std::uint16_t>(area.right()), static_cast<std::uint16_t>(area.bottom())});
        tui::Frame frame(buf);
        render_connections(frame, app, area, data);
    }
    // 80 x 24 is two rows short: the bands are served in order, so the CONNECTIONS block keeps
    // its 8 rows (5 table rows, from row 7) and the footer gets 1; the popup is min(max(56, 50),
    // 76) by min(max(16, 10), 20).
    Buffer buf(Rect{0, 0, 80, 24});
    tui::Frame frame(buf);
    app.traceroute_open = false;
    const auto drawn = render_connections(frame, app, Rect{0, 0, 80, 24}, data);
    EXPECT_EQ(drawn.top, 7);
    EXPECT_EQ(drawn.rows, 5);
    EXPECT_EQ(drawn.keys.size(), 5u);
    EXPECT_EQ(traceroute_popup_area(Rect{0, 0, 80, 24}), (Rect{12, 4, 56, 16}));
}

TEST(RowWindow, StartTable) {
    struct Case {
        std::size_t selected, count, visible, start;
    };
    const Case cases[] = {
        {25, 30, 10, 20}, {5, 30, 10, 0}, {12, 30, 10, 7}, {9, 30, 10, 0}, {10, 30, 10, 5}, {29, 30, 10, 20},
        {99, 30, 10, 20},  // lowered to the last row first
        {3, 5, 10, 0},     {0, 0, 10, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(common::window_start(c.selected, c.count, c.visible), c.start)
            << c.selected << " of " << c.count << " in " << c.visible;
}

// `count` established connections p00, p01, ... to 10.0.0.<i>, in the collector.
void hold_connections(App& app, std::size_t count) {
    auto& shared = app.connections.shared();
    std::lock_guard lock(shared.mutex);
    shared.connections.clear();
    for (std::size_t i = 0; i < count; ++i)
        shared.connections.push_back(
            conn(fmt::format("p{:02}", i), 100 + i, "TCP", fmt::format("10.0.0.{}:80", i), "ESTABLISHED"));
}

TEST(RowWindow, ClickRowsTable) {
    // 120 x 40: table rows 7..25 (19 of them).
    struct Case {
        std::size_t selected, count;
        std::uint16_t row;
        std::optional<std::size_t> want;
    };
    const Case cases[] = {
        {0, 30, 7, 0},        {0, 30, 9, 2},         {3, 30, 7, 0},  // the window starts at 0: no offset by the selection
        {25, 30, 7, 11},      {25, 30, 25, 29},      {40, 30, 7, 11},
        {0, 3, 20, 2},        // below the last entry: the last entry
        {0, 30, 6, {}},       {0, 30, 5, {}},        {0, 30, 26, {}}, {0, 30, 3, {}}, {0, 0, 7, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "selected " << c.selected << " of " << c.count << ", row " << c.row);
        App app = App::for_tests();
        app.current_tab = Tab::Connections;
        app.group_mode = ConnectionGroupMode::None;
        hold_connections(app, c.count);
        app.connection_selected = c.selected;
        lumacord::testing::draw_app(app, AREA);
        app.connection_selected = 999;
        app.handle_mouse(tui::MouseEvent{tui::MouseEventKind::Down, tui::MouseButton::Left, 30, c.row});
        EXPECT_EQ(app.connection_selected, c.want.value_or(999));
    }
    // No room for rows: nothing is clickable.
    App app = App::for_tests();
    app.current_tab = Tab::Connections;
    hold_connections(app, 30);
    lumacord::testing::draw_app(app, Rect{0, 0, 120, 8});
    EXPECT_TRUE(app.drawn.connections.keys.empty());
    app.connection_selected = 4;
    app.handle_mouse(tui::MouseEvent{tui::MouseEventKind::Down, tui::MouseButton::Left, 30, 6});
    EXPECT_EQ(app.connection_selected, 4u);
}

TEST(RowWindow, AClickSelectsTheRowDrawnUnderIt) {
    App app = App::for_tests();
    std::vector<Connection> list;
    for (int i = 0; i < 30; ++i)
        list.push_back(conn(fmt::format("p{:02}", i), 100 + i, "TCP", fmt::format("10.0.0.{}:80", i), "ESTABLISHED"));
    {
        auto& shared = app.connections.shared();
        std::lock_guard lock(shared.mutex);
        shared.connections = list;
    }
    app.current_tab = Tab::Connections;
    app.state_filter = ConnectionStateFilter::Established;
    for (const std::size_t selected : {0u, 12u, 25u, 29u}) {
        for (std::uint16_t row = FIRST_ROW; row < FIRST_ROW + 19; ++row) {
            app.connection_selected = selected;
            const Buffer buf = lumacord::testing::draw_app(app, AREA);
            const std::string drawn = trimmed(cells(buf, 4, row, 14));
            app.handle_mouse(tui::MouseEvent{tui::MouseEventKind::Down, tui::MouseButton::Left, 30, row});
            EXPECT_EQ(visible_connections(app)[app.connection_selected].process_name, drawn)
                << "selected " << selected << ", row " << row;
        }
    }
}

// A refresh that lands between the frame and the click (new sockets, closed ones, another order)
// does not move the click onto another connection: it selects the one drawn under the pointer,
// and the next frame highlights it. One drawn there and closed since selects nothing.
TEST(RowWindow, AClickAfterARefreshSelectsTheConnectionDrawn) {
    App app = App::for_tests();
    app.current_tab = Tab::Connections;
    app.group_mode = ConnectionGroupMode::None;
    hold_connections(app, 40);
    app.connection_selected = 30;  // the window starts at 21
    Buffer buf = lumacord::testing::draw_app(app, AREA);
    const std::string under_pointer = trimmed(cells(buf, 4, FIRST_ROW + 4, 14));
    ASSERT_EQ(under_pointer, "p25");
    {
        // Ten new sockets sort first and p23 closes: p25 is now at index 34.
        auto& shared = app.connections.shared();
        std::lock_guard lock(shared.mutex);
        shared.connections.erase(shared.connections.begin() + 23);
        for (int i = 0; i < 10; ++i)
            shared.connections.insert(shared.connections.begin(),
                                      conn(fmt::format("a{:02}", i), 900 + i, "TCP", "10.0.1.1:80", "ESTABLISHED"));
    }
    app.handle_mouse(tui::MouseEvent{tui::MouseEventKind::Down, tui::MouseButton::Left, 30, FIRST_ROW + 4});
    EXPECT_EQ(visible_connections(app)[app.connection_selected].process_name, "p25");
    buf = lumacord::testing::draw_app(app, AREA);
    bool highlighted = false;
    for (std::uint16_t y = FIRST_ROW; y < FIRST_ROW + 19; ++y)
        if (trimmed(cells(buf, 4, y, 14)) == "p25") highlighted = buf.cell(4, y).bg == app.theme.selection_bg;
    EXPECT_TRUE(highlighted);

    // The connection drawn on the second row closes before the click.
    const std::uint16_t row = FIRST_ROW + 1;
    const std::string closing = trimmed(cells(buf, 4, row, 14));
    ASSERT_FALSE(closing.empty());
    {
        auto& shared = app.connections.shared();
        std::lock_guard lock(shared.mutex);
        std::erase_if(shared.connections, [&](const Connection& c) { return c.process_name == closing; });
    }
    const std::size_t before = app.connection_selected;
    app.handle_mouse(tui::MouseEvent{tui::MouseEventKind::Down, tui::MouseButton::Left, 30, row});
    EXPECT_EQ(app.connection_selected, before);
}

// The same for Enter: a refresh between the frame and the key does not move it onto the
// connection that took the highlighted row; one that closed since leaves the key without effect.
TEST(RowWindow, EnterAfterARefreshActsOnTheConnectionDrawnHighlighted) {
    App app = App::for_tests();
    app.current_tab = Tab::Connections;
    app.group_mode = ConnectionGroupMode::None;
    hold_connections(app, 40);
    app.connection_selected = 5;
    lumacord::testing::draw_app(app, AREA);
    auto refresh = [&app](auto change) {
        auto& shared = app.connections.shared();
        std::lock_guard lock(shared.mutex);
        change(shared.connections);
    };
    refresh([](std::vector<Connection>& list) {
        for (int i = 0; i < 3; ++i)
            list.insert(list.begin(), conn(fmt::format("a{:02}", i), 900 + i, "TCP", "10.0.1.1:80", "ESTABLISHED"));
    });
    app.handle_key(tui::KeyEvent{tui::KeyCode::Enter});
    EXPECT_EQ(app.current_tab, Tab::Packets);
    EXPECT_EQ(app.display_filter, "10.0.0.5 and port 80");

    app.current_tab = Tab::Connections;
    app.display_filter.reset();
    app.connection_selected = 8;  // p05, behind the three new ones
    lumacord::testing::draw_app(app, AREA);
    refresh([](std::vector<Connection>& list) {
        std::erase_if(list, [](const Connection& c) { return c.process_name == "p05"; });
    });
    app.handle_key(tui::KeyEvent{tui::KeyCode::Enter});
    EXPECT_EQ(app.current_tab, Tab::Connections);
    EXPECT_FALSE(app.display_filter);
}

TEST(TraceroutePopup, AreaTable) {
    EXPECT_EQ(traceroute_popup_area(Rect{0, 0, 40, 12}), (Rect{2, 2, 36, 8}));
    EXPECT_EQ(traceroute_popup_area(Rect{0, 0, 200, 50}), (Rect{30, 7, 140, 35}));
    EXPECT_EQ(traceroute_popup_area(Rect{0, 0, 120, 40}), (Rect{18, 6, 84, 28}));
    EXPECT_EQ(traceroute_popup_area(Rect{10, 5, 60, 20}), (Rect{15, 8, 50, 14}));
    EXPECT_EQ(traceroute_popup_area(Rect{0, 0, 3, 3}), (Rect{1, 1, 0, 0}));
}

struct Popup {
    Buffer buf;
    Rect box;
    std::string line(std::size_t i) const {
        return trimmed(cells(buf, static_cast<std::uint16_t>(box.x + 1), static_cast<std::uint16_t>(box.y + 1 + i),
                           static_cast<std::uint16_t>(box.width - 2)));
    }
    Color fg(std::size_t i, std::uint16_t column) const {
        return buf.cell(static_cast<std::uint16_t>(box.x + 1 + column), static_cast<std::uint16_t>(box.y + 1 + i)).fg;
    }
};

Popup popup(const TracerouteState& state, std::size_t scroll = 0, Rect area = AREA) {
    Popup p{Buffer(area), traceroute_popup_area(area)};
    // Something under the popup, which the popup must blank.
    for (std::uint16_t y = 0; y < area.height; ++y) p.buf.set_string(0, y, std::string(area.width, 'x'), {});
    tui::Frame frame(p.buf);
    render_traceroute_popup(frame, Theme(), area, state, scroll);
    return p;
}

TEST(TraceroutePopup, StatusLinesAndBorders) {
    const Theme t;
    TracerouteState state;
    struct Case {
        TracerouteStatus status;
        std::string line;
        Color colour;
    };
    const std::vector<Case> cases = {
        {TracerouteStatus::idle(), "No traceroute data", t.text_muted},
        {TracerouteStatus::running(), "⏳ Running traceroute...", t.warning},
        {TracerouteStatus::error("traceroute: unknown host"), "✗ Error: traceroute: unknown host", t.error},
        {TracerouteStatus::done(), "Hop  Host / IP", t.accent},
    };
    state.target = "10.77.1.2";
    for (const Case& c : cases) {
        state.status = c.status;
        const Popup p = popup(state);
        EXPECT_TRUE(p.line(0).starts_with(" " + c.line)) << p.line(0);
        EXPECT_EQ(p.buf.cell(p.box.x, p.box.y).fg, c.colour);  // border by status
        EXPECT_TRUE(p.buf.row(p.box.y).find("┌ Traceroute → 10.77.1.2 ─") != std::string::npos) << p.buf.row(p.box.y);
        EXPECT_EQ(p.line(3), "");  // blanked, not the x's underneath
    }
    state.status = TracerouteStatus::done();
    const Popup p = popup(state);
    EXPECT_EQ(p.line(2), " No hops received");
}

TEST(TraceroutePopup, HopLinesFromALabRun) {
    const Theme t;
    TracerouteState state;
    state.target = "1.1.1.1";
    state.status = TracerouteStatus::done();
    state.hops = collectors::traceroute::parse_traceroute_output(read_fixture("traceroute-lab-1.1.1.1.txt"));
    ASSERT_EQ(state.hops.size(), 2u);
    // A named hop, a hop that timed out, one without even its probes, and a slow one.
    state.hops.push_back(TracerouteHop{3, "router.lab", "10.77.9.1", {12.5, std::nullopt, 60.0}});
    state.hops.push_back(TracerouteHop{4, std::nullopt, std::nullopt, {std::nullopt, std::nullopt, std::nullopt}});
    state.hops.push_back(TracerouteHop{5, std::nullopt, std::nullopt, {}});
    state.hops.push_back(TracerouteHop{6, std::nullopt, "10.77.9.9", {75.0}});
    state.hops.push_back(TracerouteHop{7, std::nullopt, "10.77.9.10", {150.0, 1.0, 1.0}});
    const Popup p = popup(state, 0, Rect{0, 0, 200, 50});
    EXPECT_EQ(p.line(0), " Hop  Host / IP                               RTT 1     RTT 2     RTT 3");
    EXPECT_EQ(p.line(1), " " + [] {
        std::string s;
        for (int i = 0; i < 67; ++i) s += "─";
        return s;
    }());
    const auto& h1 = state.hops[0];
    auto probe = [](const std::optional<double>& v) { return v ? fmt::format("{:>7.2f}ms", *v) : std::string("      *  "); };
    EXPECT_EQ(p.line(2), fmt::format("  1   {:<40}{} {} {}", "10.77.0.1", probe(h1.rtts[0]), probe(h1.rtts[1]),
                                     probe(h1.rtts[2])));
    EXPECT_TRUE(p.line(3).starts_with("  2   1.1.1.1 ")) << p.line(3);
    EXPECT_EQ(p.line(4), "  3   router.lab (10.77.9.1)                    12.50ms       *     60.00ms");
    EXPECT_EQ(p.line(5), "  4   *                                             *         *         *");
    EXPECT_EQ(p.line(6), "  5   *                                       * * *");
    EXPECT_EQ(p.line(7), "  6   10.77.9.9                                 75.00ms       *         *");
    EXPECT_EQ(p.fg(2, 1), t.accent);       // hop number
    EXPECT_EQ(p.fg(2, 6), t.text);         // host with an address
    EXPECT_EQ(p.fg(2, 46), t.good);        // lab RTTs are well below 10 ms
    EXPECT_EQ(p.fg(4, 46), t.warning);     // first answer 12.5 ms
    EXPECT_EQ(p.fg(5, 6), t.text_muted);   // no address
    EXPECT_EQ(p.fg(5, 50), t.text_muted);  // no answer
    EXPECT_EQ(p.fg(7, 46), Color::rgb(255, 165, 0));
    EXPECT_EQ(p.fg(8, 46), t.error);       // the first answer decides, not the fastest
}

// At 80x24 and 60x20 the host column gives way, then the last probes; a time is never cut
// ("0.03m" was).
TEST(TraceroutePopup, NarrowPopupsKeepEveryProbeTimeWhole) {
    TracerouteState state;
    state.target = "1.1.1.1";
    state.status = TracerouteStatus::done();
    state.hops = {TracerouteHop{1, "a-very-long-reverse-name.of.the.isp.example.net", "10.99.0.1", {0.03, 0.04, std::nullopt}}};
    const Popup at80 = popup(state, 0, Rect{0, 0, 80, 24});
    EXPECT_EQ(at80.line(0), " Hop  Host / IP          RTT 1     RTT 2     RTT 3");
    EXPECT_EQ(at80.line(2), "  1   a-very-long-revers…   0.03ms    0.04ms       *");
    const Popup at60 = popup(state, 0, Rect{0, 0, 60, 20});
    EXPECT_EQ(at60.line(2), "  1   a-very-long-…   0.03ms    0.04ms       *");
    const Popup at40 = popup(state, 0, Rect{0, 0, 40, 12});
    EXPECT_EQ(at40.line(0), " Hop  Host / IP          RTT 1");
    EXPECT_EQ(at40.line(2), "  1   a-very-long-revers…   0.03ms");
}

TEST(TraceroutePopup, ScrollStopsAtTheLastScreen) {
    TracerouteState state;
    state.target = "9.9.9.9";
    state.status = TracerouteStatus::done();
    state.hops = collectors::traceroute::parse_traceroute_output(read_fixture("traceroute-lab-blackhole.txt"));
    ASSERT_EQ(state.hops.size(), 30u);
    // 120 x 40: a 28-row popup, 26 lines inside; 32 lines in all.
    EXPECT_TRUE(popup(state, 0).line(0).starts_with(" Hop")) << popup(state, 0).line(0);
    EXPECT_TRUE(popup(state, 4).line(0).starts_with("  3 ")) << popup(state, 4).line(0);
    for (const std::size_t scroll : {6u, 7u, 1000u}) {
        const Popup p = popup(state, scroll);
        EXPECT_TRUE(p.line(0).starts_with("  5 ")) << scroll << ": " << p.line(0);
        EXPECT_TRUE(p.line(25).starts_with(" 30 ")) << scroll << ": " << p.line(25);
    }
}

TEST(ConnectionsTab, PopupDrawnOverTheTab) {
    App app = App::for_tests();
    app.traceroute_open = true;
    app.traceroute_scroll = 0;
    auto data = data_of(fixture());
    data.traceroute = TracerouteState{"93.184.216.34", {}, TracerouteStatus::running(), 1};
    const Drawn d = draw(app, data);
    EXPECT_TRUE(d.contains(6, "┌ Traceroute → 93.184.216.34 ─")) << d.row(6);
    EXPECT_TRUE(d.contains(7, "│ ⏳ Running traceroute...")) << d.row(7);
    // The table is still drawn beside the popup.
    EXPECT_TRUE(table_row(d.buf, 0).starts_with("▸ a-very-long")) << table_row(d.buf, 0);
}

TEST(ConnectionAge, Table) {
    App app = App::for_tests();
    const auto c = conn("firefox", 4242, "TCP", "1.2.3.4:443", "ESTABLISHED");
    auto other_pid = c;
    other_pid.pid = 4243;
    const auto t0 = Clock::now();
    app.connection_tracker.update({c}, t0);
    const std::pair<int, const char*> cases[] = {{0, "0s"},    {59, "59s"}, {60, "1m"},    {3599, "59m"},
                                                 {3600, "1h"}, {86399, "23h"}, {86400, "1d"}, {-5, "0s"}};
    for (const auto& [seconds, want] : cases)
        EXPECT_EQ(format_connection_age(app.connection_tracker, c, t0 + std::chrono::seconds(seconds)), want) << seconds;
    EXPECT_EQ(format_connection_age(app.connection_tracker, other_pid, t0), "—");
}

}  // namespace
}  // namespace lumacord::ui::connections
