// The Interfaces tab drawn into the test backend: chips and counts, row texts and colours, the
// row sparklines, and the DETAIL pane.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../app_fixtures.hpp"
#include "../scoped_env.hpp"
#include "../wait_until.hpp"
#include "app.hpp"
#include "screen_text.hpp"
#include "tui/buffer.hpp"
#include "tui/frame.hpp"
#include "ui/common.hpp"
#include "ui/interfaces.hpp"

namespace lumacord::ui::interfaces {
namespace {

using lumacord::testing::cells;
using lumacord::testing::iface;
using lumacord::testing::trimmed;
using lumacord::testing::trimmed_row;
using tui::Buffer;
using tui::Rect;

// At 120 x 40: filter bar row 3, INTERFACES block rows 5..23 (column header 6, rows from 7),
// DETAIL rows 24..36 (inside 25..35), footer 37..39.
constexpr Rect AREA{0, 0, 120, 40};
constexpr std::uint16_t FIRST_ROW = 7;
constexpr std::uint16_t DETAIL_TOP = 24;

InterfaceStats stats(std::string name, double rx = 0, double tx = 0, std::vector<std::uint64_t> history = {}) {
    InterfaceStats s;
    s.name = std::move(name);
    s.rx_rate = rx;
    s.tx_rate = tx;
    s.rx_history.assign(history.begin(), history.end());
    return s;
}

Buffer draw(const App& app, std::vector<InterfaceStats> list, Rect area = AREA) {
    Buffer buf(area);
    tui::Frame frame(buf);
    render_interfaces(frame, app, area, InterfacesData{std::move(list)});
    return buf;
}

std::string table_row(const Buffer& buf, std::uint16_t i) {
    return trimmed(cells(buf, 2, static_cast<std::uint16_t>(FIRST_ROW + i), 116));
}

TEST(InterfacesTab, NoInterfaces) {
    App app = App::for_tests();
    const auto buf = draw(app, {});
    EXPECT_EQ(trimmed_row(buf, 3), " show   active 0   all 0   wifi   vpn   idle 0    f cycles");
    EXPECT_EQ(buf.cell(8, 3).bg, app.theme.selection_bg);  // Active is the start value
    EXPECT_EQ(buf.cell(20, 3).fg, app.theme.text_secondary);
    EXPECT_TRUE(trimmed_row(buf, 5).ends_with(" 0 active  0 idle  0 down ┐"));
    EXPECT_TRUE(trimmed_row(buf, 6).starts_with("│   IFACE     IP                  ROLE"));
    EXPECT_TRUE(trimmed_row(buf, FIRST_ROW).starts_with("│    No interfaces match this filter (press f to cycle)"));
    EXPECT_TRUE(trimmed_row(buf, DETAIL_TOP).starts_with("┌ DETAIL ─"));
    EXPECT_TRUE(trimmed_row(buf, DETAIL_TOP).ends_with("─ ↑↓ to switch ┐"));
    EXPECT_EQ(trimmed(cells(buf, 3, DETAIL_TOP + 2, 40)), "↑↓ to select an interface");
    for (Rect area : {Rect{0, 0, 1, 1}, Rect{0, 0, 0, 30}, Rect{0, 0, 80, 24}, Rect{0, 0, 200, 6}})
        draw(app, {stats("eth0", 1, 1, {1, 2})}, area);
}

// An `ip` that could not be started: named where the counts stand, in the error colour, at 80x24 too.
TEST(InterfacesTab, MissingIpNamedInTheTitle) {
    App app = App::for_tests();
    app.interfaces = {iface("eth0", true)};
    app.interfaces[0].addresses_error = "ip not found (install iproute2)";
    for (Rect area : {AREA, Rect{0, 0, 80, 24}}) {
        const auto buf = draw(app, {stats("eth0", 1, 1)}, area);
        const std::string title = trimmed_row(buf, 5);
        EXPECT_TRUE(title.starts_with("┌ INTERFACES ─")) << title;
        EXPECT_TRUE(title.ends_with("─ ip not found (install iproute2) ┐")) << title;
        EXPECT_EQ(buf.cell(static_cast<std::uint16_t>(area.width - 33), 5).fg, app.theme.error) << title;
    }
}

TEST(InterfacesTab, RowsTextsAndColours) {
    App app = App::for_tests();
    const Theme& t = app.theme;
    app.interface_filter = InterfaceFilter::All;
    app.sort_states.erase(sort::INTERFACES_TAB);  // the collector's order
    app.interfaces = {iface("wlan0", true, "10.0.0.2", 1500), iface("enp3s0", true), iface("tun0", false)};
    app.interface_selected = 2;
    const auto buf = draw(app, {stats("wlan0", 2400, 1), stats("enp3s0"), stats("tun0"), stats("ninechars"),
                                stats("longername10", 1)});
    EXPECT_EQ(table_row(buf, 0), "● wlan0     10.0.0.2            wifi            2 KB/s      1 B/s        -        -");
    EXPECT_EQ(table_row(buf, 1), "● enp3s0    —                   wifi                 -          -        -        -");
    EXPECT_EQ(table_row(buf, 2), "▸ tun0      —                   vpn                  -          -        -        -");
    EXPECT_EQ(table_row(buf, 3), "● ninechars —                   —                    -          -        -        -");
    // Never cut: a longer name pushes the rest of the row right.
    EXPECT_EQ(table_row(buf, 4), "● longername10 —                   —                1 B/s          -        -        -");
    EXPECT_EQ(buf.cell(2, FIRST_ROW).fg, t.good);
    EXPECT_EQ(buf.cell(4, FIRST_ROW).fg, t.text);
    EXPECT_EQ(buf.cell(36, FIRST_ROW).fg, t.accent);
    EXPECT_EQ(buf.cell(53, FIRST_ROW).fg, t.rx);
    EXPECT_EQ(buf.cell(64, FIRST_ROW).fg, t.tx);
    EXPECT_EQ(buf.cell(2, FIRST_ROW + 1).fg, t.text_muted);  // up without traffic
    EXPECT_EQ(buf.cell(4, FIRST_ROW + 1).fg, t.text_muted);
    EXPECT_EQ(buf.cell(2, FIRST_ROW + 2).fg, t.accent);      // selected
    EXPECT_EQ(buf.cell(40, FIRST_ROW + 2).bg, t.selection_bg);
    EXPECT_EQ(buf.cell(2, FIRST_ROW + 3).fg, t.error);       // no facts
    EXPECT_EQ(buf.cell(2, FIRST_ROW + 4).fg, t.error);       // traffic, but not known to be up
    EXPECT_TRUE(trimmed_row(buf, DETAIL_TOP).starts_with("┌ tun0  DETAIL ─"));
}

TEST(InterfacesTab, RowSparklineNeedsAnInnerWidthOf98) {
    App app = App::for_tests();
    app.interfaces = {iface("eth0", true)};
    const std::vector<InterfaceStats> list = {stats("eth0", 10, 0, {2, 4})};
    // Table inner width 97 (block 99 wide): no sparkline.
    auto buf = draw(app, list, Rect{0, 0, 99, 40});
    EXPECT_EQ(trimmed(cells(buf, 85, FIRST_ROW, 13)), "");
    // 98: five columns from 91 into the block's inside, the history's newest in the last.
    buf = draw(app, list, Rect{0, 0, 100, 40});
    EXPECT_EQ(cells(buf, 92, FIRST_ROW, 6), "   ▄█ ");
    EXPECT_EQ(buf.cell(96, FIRST_ROW).fg, app.theme.rx);
    // An idle row gets none.
    buf = draw(app, {stats("eth0", 0, 0, {2, 4})}, Rect{0, 0, 100, 40});
    app.interface_filter = InterfaceFilter::All;
    buf = draw(app, {stats("eth0", 0, 0, {2, 4})}, Rect{0, 0, 100, 40});
    EXPECT_EQ(cells(buf, 92, FIRST_ROW, 6), "      ");
}

TEST(InterfacesTab, DetailFactsAndCharts) {
    App app = App::for_tests();
    const Theme& t = app.theme;
    app.interfaces = {iface("wlan0", true, "10.0.0.2")};
    app.interfaces[0].mac = "02:00:00:00:00:01";
    app.network.gateway = "10.0.0.1";
    app.network.dns_servers = {"10.0.0.53", "1.1.1.1"};
    auto s = stats("wlan0", 10, 20, {1, 2});
    s.tx_history = {5};
    s.rx_drops = 1;
    s.tx_drops = 2;
    auto buf = draw(app, {s});
    // Without an MTU the kind is followed by two blanks, the empty MTU text and three blanks.
    EXPECT_TRUE(trimmed_row(buf, DETAIL_TOP).ends_with("─ wifi     ↑↓ to switch ┐"));
    const std::vector<std::string> facts = {
        " SSID        —",          " link rate   —", " MAC         02:00:00:00:00:01", " gateway     10.0.0.1",
        " DNS         10.0.0.53, 1.1.1.1", " errors      0", " drops       3", " collisions  0", " uptime      —"};
    for (std::size_t i = 0; i < facts.size(); ++i)
        EXPECT_EQ(trimmed(cells(buf, 1, static_cast<std::uint16_t>(DETAIL_TOP + 1 + i), 48)), facts[i]);
    EXPECT_EQ(buf.cell(14, DETAIL_TOP + 6).fg, t.good);
    EXPECT_EQ(buf.cell(14, DETAIL_TOP + 7).fg, t.warning);
    EXPECT_EQ(buf.cell(2, DETAIL_TOP + 7).fg, t.text_muted);
    // The avg is the integer quotient: (1 + 2) / 2 = 1.
    EXPECT_EQ(trimmed(cells(buf, 50, DETAIL_TOP + 1, 60)), "● RX 10 B/s    ● TX 20 B/s    peak 2 B/s  avg 1 B/s");
    EXPECT_EQ(buf.cell(55, DETAIL_TOP + 1).fg, t.rx);
    EXPECT_EQ(cells(buf, 50, DETAIL_TOP + 11, 4), "-60s");
    // RX fills the upper half of the chart rows, TX the lower.
    EXPECT_EQ(cells(buf, 117, DETAIL_TOP + 2, 1), "█");
    EXPECT_EQ(cells(buf, 116, DETAIL_TOP + 10, 2), " █");
    EXPECT_EQ(buf.cell(117, DETAIL_TOP + 10).fg, t.tx);

    // A selection past the listed rows shows the first row and lights none.
    app.interface_selected = 4;
    buf = draw(app, {s});
    EXPECT_TRUE(trimmed_row(buf, DETAIL_TOP).starts_with("┌ wlan0  DETAIL ─"));
    EXPECT_EQ(cells(buf, 2, FIRST_ROW, 1), "●");
}

TEST(InterfacesTab, TimeAxisText) {
    const std::pair<std::size_t, std::string> cases[] = {
        {20, "-60s    -30s     now"}, {11, "-60s-30snow"}, {10, "-60s-30snow"}, {0, "-60s-30snow"},
        {13, "-60s -30s now"},
    };
    for (const auto& [width, want] : cases) EXPECT_EQ(common::time_axis_text(width), want) << width;
}

TEST(InterfacesTab, HostileNamesReachTheScreenSanitised) {
    App app = App::for_tests();
    app.interface_filter = InterfaceFilter::All;
    const std::string name = "\x1b]2;pwn\x07";
    auto s = stats(name);
    const auto buf = draw(app, {s});
    for (std::uint16_t y = 0; y < AREA.height; ++y) {
        const std::string text = buf.row(y);
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << y;
        EXPECT_EQ(text.find('\x07'), std::string::npos) << y;
    }
    EXPECT_NE(trimmed_row(buf, DETAIL_TOP).find("]2;pwn"), std::string::npos);
}

TEST(InterfacesTab, ListedRowsFollowFilterAndSort) {
    App app = App::for_tests();
    app.interfaces = {iface("a", true), iface("b", true), iface("c", false)};
    const std::vector<InterfaceStats> list = {stats("a", 1), stats("b", 5), stats("c", 9), stats("d")};
    auto names = [&] {
        std::string out;
        for (const auto& s : listed_interfaces(app, list)) out += s.name;
        return out;
    };
    EXPECT_EQ(names(), "ba");  // active ones, RX/s descending
    app.interface_filter = InterfaceFilter::Idle;
    EXPECT_EQ(names(), "d");
    app.interface_filter = InterfaceFilter::All;
    app.sort_states[sort::INTERFACES_TAB] = {0, false};
    EXPECT_EQ(names(), "dcba");
    EXPECT_EQ(interface_summary_counts(list, app.interfaces), (InterfaceSummary{4, 2, 1}));
}

// A long list scrolls with the selection, and a click picks the row drawn under the pointer.
TEST(InterfacesTab, LongListScrollsToTheSelectionAndClicksLandOnDrawnRows) {
    // Sixty interfaces in a sysfs stand-in: directories without counters read as idle.
    lumacord::testing::TempDir sysfs;
    for (int i = 0; i < 60; ++i) std::filesystem::create_directory(sysfs.path() / fmt::format("if{:02}", i));
    App app = App::for_tests();
    app.traffic = collectors::traffic::TrafficCollector(sysfs.path());
    ASSERT_TRUE(lumacord::testing::wait_until([&] {
        if (!app.traffic.sampling()) app.traffic.start();
        return app.traffic.interface_count() == 60;
    }));
    app.current_tab = Tab::Interfaces;
    app.interface_filter = InterfaceFilter::All;
    app.sort_states.erase(sort::INTERFACES_TAB);  // by name
    constexpr Rect SMALL{0, 0, 80, 24};
    app.frame_area = SMALL;
    // The marked row: the name drawn after "▸ ", or empty when no row is marked.
    auto marked = [&](const Buffer& buf) {
        for (std::uint16_t y = 0; y < SMALL.height; ++y)
            if (cells(buf, 2, y, 2) == "▸ ") return trimmed(cells(buf, 4, y, 9));
        return std::string();
    };
    for (int i = 0; i < 20; ++i) app.handle_key(tui::KeyEvent{tui::KeyCode::Down});
    ASSERT_EQ(app.interface_selected, 19u);
    Buffer buf = draw(app, copy_interfaces_data(app).interfaces, SMALL);
    EXPECT_EQ(marked(buf), "if19");
    EXPECT_TRUE(trimmed_row(buf, 13).starts_with("┌ if19  DETAIL ")) << trimmed_row(buf, 13);

    // Each table row, clicked, selects the interface drawn on it; the border and header select nothing.
    for (std::uint16_t y = 0; y < SMALL.height; ++y) {
        buf = lumacord::testing::draw_app(app, SMALL);
        const std::string drawn = trimmed(cells(buf, 4, y, 9));
        const auto before = app.interface_selected;
        app.handle_mouse(tui::MouseEvent{tui::MouseEventKind::Down, tui::MouseButton::Left, 30, y});
        if (drawn.starts_with("if") && cells(buf, 0, y, 1) == "│") {
            EXPECT_EQ(listed_interfaces(app, app.traffic.interfaces())[*app.interface_selected].name, drawn) << y;
            EXPECT_EQ(marked(draw(app, copy_interfaces_data(app).interfaces, SMALL)), drawn) << y;
        } else {
            EXPECT_EQ(app.interface_selected, before) << y;
        }
    }
    // The last row stays reachable and drawn.
    for (int i = 0; i < 80; ++i) app.handle_key(tui::KeyEvent{tui::KeyCode::Down});
    EXPECT_EQ(marked(draw(app, copy_interfaces_data(app).interfaces, SMALL)), "if59");
}

}  // namespace
}  // namespace lumacord::ui::interfaces
