// The Processes and Interfaces tabs' keys and clicks: Enter's jump to Connections, a click on a
// process row, the interface filter key and the arrows over the listed interfaces.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../app_fixtures.hpp"
#include "../wait_until.hpp"
#include "app.hpp"

namespace lumacord {
namespace {

using collectors::process_bandwidth::ProcessBandwidth;
using tui::KeyCode;
using tui::KeyEvent;

KeyEvent ch(char32_t c) { return KeyEvent{KeyCode::Char(c)}; }
const KeyEvent ENTER{KeyCode::Enter};

ProcessBandwidth process(std::string name, std::optional<std::uint32_t> pid, double rx) {
    ProcessBandwidth p;
    p.process_name = std::move(name);
    p.pid = pid;
    p.rx_rate = rx;
    p.connection_count = 1;
    return p;
}

TEST(ProcessesKeys, EnterFiltersConnectionsByTheHighlightedProcess) {
    struct Case {
        std::string label;
        std::vector<ProcessBandwidth> rows;
        std::size_t selected;
        std::optional<std::string> filter;  // none: nothing happens
    };
    const Case cases[] = {
        {"empty list", {}, 0, std::nullopt},
        // Sorted by name ascending the rows read curl, sshd: the selection indexes that order.
        {"the row as shown", {process("sshd", 2, 50), process("curl", 1, 10)}, 0, "curl"},
        {"past the end: the last row", {process("sshd", 2, 50), process("curl", 1, 10)}, 9, "sshd"},
        {"a nameless stand-in row", {process("pid:0", std::nullopt, 5)}, 0, std::nullopt},
        {"a nameless row with a pid", {process("pid:42", 42, 5)}, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        App app = App::for_tests();
        app.current_tab = Tab::Processes;
        app.sort_states[sort::PROCESSES_TAB] = {0, true};
        app.process_bandwidth.processes = c.rows;
        app.process_selected = c.selected;
        app.connection_selected = 7;
        app.connection_filter_editing = true;
        app.handle_key(ENTER);
        if (!c.filter) {
            EXPECT_EQ(app.current_tab, Tab::Processes) << c.label;
            EXPECT_FALSE(app.connection_filter) << c.label;
            continue;
        }
        EXPECT_EQ(app.current_tab, Tab::Connections) << c.label;
        EXPECT_EQ(app.connection_filter, c.filter) << c.label;
        EXPECT_EQ(app.connection_filter_input, *c.filter) << c.label;
        EXPECT_FALSE(app.connection_filter_editing) << c.label;
        EXPECT_EQ(app.connection_selected, 0u) << c.label;
    }
}

TEST(ProcessesKeys, ClickSelectsTheDrawnRow) {
    // At 200 x 50 the table rows are rows 7 to 34.
    struct Case {
        std::size_t selected;
        std::uint16_t row;
        std::size_t want;
    };
    const Case cases[] = {
        {3, 7, 0},   {3, 9, 2},    {3, 4, 3},     // the heading row selects nothing
        {3, 6, 3},   {40, 7, 26},  {40, 10, 29},  // a scrolled window: its first row is 40 - 14
        {3, 34, 27}, {3, 35, 3},                  // the last table row, then the border
        {3, 45, 3},
    };
    for (const Case& c : cases) {
        App app = App::for_tests();
        app.frame_area = tui::Rect{0, 0, 200, 50};
        app.current_tab = Tab::Processes;
        for (int i = 0; i < 60; ++i) app.process_bandwidth.processes.push_back(process("p" + std::to_string(i), i, 1));
        app.process_selected = c.selected;
        testing::draw_app(app, app.frame_area);
        app.handle_mouse({tui::MouseEventKind::Down, tui::MouseButton::Left, 20, c.row});
        EXPECT_EQ(app.process_selected, c.want) << c.row;
    }
    // Fewer rows than the window: a press below the last gives the last.
    App app = App::for_tests();
    app.current_tab = Tab::Processes;
    app.process_bandwidth.processes = {process("a", 1, 1), process("b", 2, 1)};
    testing::draw_app(app, tui::Rect{0, 0, 200, 50});
    app.handle_mouse({tui::MouseEventKind::Down, tui::MouseButton::Left, 20, 20});
    EXPECT_EQ(app.process_selected, 1u);
}

TEST(InterfacesKeys, FilterKeyCyclesAndClearsTheSelection) {
    App app = App::for_tests();
    app.current_tab = Tab::Interfaces;
    std::vector<InterfaceFilter> seen;
    for (int i = 0; i < 5; ++i) {
        app.interface_selected = 2;
        app.handle_key(ch(U'f'));
        seen.push_back(app.interface_filter);
        EXPECT_FALSE(app.interface_selected);
    }
    EXPECT_EQ(seen, (std::vector<InterfaceFilter>{InterfaceFilter::All, InterfaceFilter::Wifi, InterfaceFilter::Vpn,
                                                 InterfaceFilter::Idle, InterfaceFilter::Active}));
    app.current_tab = Tab::Processes;
    app.handle_key(ch(U'f'));
    EXPECT_EQ(app.interface_filter, InterfaceFilter::Active);
}

TEST(InterfacesKeys, ArrowsStayWithinTheListedRows) {
    App app = App::for_tests();
    // Three interfaces (lab0, lo, down0), all idle after one reading.
    app.traffic = collectors::traffic::TrafficCollector(std::filesystem::path(LUMACORD_FIXTURES) / "sysfs-lab");
    // A pass right after the collector's start measures nothing: retried until one reads.
    ASSERT_TRUE(testing::wait_until([&] {
        if (!app.traffic.sampling()) app.traffic.start();
        return app.traffic.interface_count() == 3;
    }));
    app.current_tab = Tab::Interfaces;
    app.interface_filter = InterfaceFilter::Idle;
    app.scroll(10);
    EXPECT_EQ(app.interface_selected, 0u);  // from none, any downward move gives the first row
    app.scroll(10);
    EXPECT_EQ(app.interface_selected, 2u);
    app.scroll(-3);
    EXPECT_EQ(app.interface_selected, 0u);
    app.scroll(-1);
    EXPECT_FALSE(app.interface_selected);
    // No interface is active: Down lands on 0 of an empty list, and lights nothing.
    app.interface_filter = InterfaceFilter::Active;
    app.scroll(1);
    app.scroll(1);
    EXPECT_EQ(app.interface_selected, 0u);
}

}  // namespace
}  // namespace lumacord
