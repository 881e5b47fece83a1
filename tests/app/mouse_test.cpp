// The mouse: the wheel moves the current tab (and the help text with it), a left press on the
// header switches tabs, one on a list row selects that row; every other event does nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../app_fixtures.hpp"
#include "../ui/packet_fixtures.hpp"
#include "app.hpp"

namespace lumacord {
namespace {

using collectors::connections::Connection;
using tui::MouseButton;
using tui::MouseEvent;
using tui::MouseEventKind;

// The two wheel events differ only in their kind. Column 40, row 10 lies inside the 200 by 40
// frame that run() sets and below the header rows 0 to 2.
const MouseEvent WHEEL_UP{MouseEventKind::ScrollUp, MouseButton::Left, 40, 10};
const MouseEvent WHEEL_DOWN{MouseEventKind::ScrollDown, MouseButton::Left, 40, 10};
// Column comes first, then row: press(62, 0) is the top row of the screen, not its left edge.
MouseEvent press(std::uint16_t column, std::uint16_t row) {
    return MouseEvent{MouseEventKind::Down, MouseButton::Left, column, row};
}

// One table entry. The events go in order to the same App and check runs once after the last of
// them, so a case sees their summed effect.
struct Case {
    const char* name;
    std::function<void(App&)> setup;
    std::vector<MouseEvent> events;
    std::function<void(const App&)> check;
};

// Plays each case on an App of its own, so no tab, offset or open overlay carries over to the next
// case.
void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // The checks are lambdas that do not know their case; the trace adds its name to any
        // failure reported inside them.
        SCOPED_TRACE(c.name);
        App app = App::for_tests();
        // Set before setup runs, because the Packets cases pass a.frame_area on. The width of 200
        // leaves room for the header labels, which are pressed as far right as column 134.
        app.frame_area = tui::Rect{0, 0, 200, 40};
        c.setup(app);
        for (const auto& e : c.events) app.handle_mouse(e);
        c.check(app);
    }
}

// One wheel event moves by three. Three down and one up on the timeline give 3 + 3 + 3 - 3 = 6. An
// offset smaller than the step stops at 0 instead of wrapping around as an unsigned value.
TEST(Mouse, Wheel) {
    run({
        {"Packets: down 3 from the top, follow off",
         [](App& a) {
             testing::prepare_packets_tab(a, a.frame_area);
             testing::add_numbered(a, 1, 10);
             // Switched on here so that the check for false proves the wheel turned it off.
             a.packet_follow = true;
         },
         {WHEEL_DOWN},
         [](const App& a) {
             EXPECT_EQ(a.packet_scroll, 3u);
             // The selection is a packet number, not an index: with numbers starting at 1, the
             // record at offset 3 is number 4.
             EXPECT_EQ(a.selected_packet, 4u);
             EXPECT_FALSE(a.packet_follow);
         }},
        {"Packets: up floors at 0",
         [](App& a) {
             testing::prepare_packets_tab(a, a.frame_area);
             testing::add_numbered(a, 1, 10);
             a.packet_scroll = 2;
         },
         {WHEEL_UP}, [](const App& a) { EXPECT_EQ(a.packet_scroll, 0u); }},
        {"Interfaces: none, down gives 0", [](App& a) { a.current_tab = Tab::Interfaces; }, {WHEEL_DOWN},
         [](const App& a) { EXPECT_EQ(a.interface_selected, 0u); }},
        {"Interfaces: 0, up gives none",
         [](App& a) {
             a.current_tab = Tab::Interfaces;
             // Unlike the timeline, which stays at 0, this selection can be empty: going up from
             // the first row clears it.
             a.interface_selected = 0;
         },
         {WHEEL_UP}, [](const App& a) { EXPECT_FALSE(a.interface_selected); }},
        {"Timeline: no upper bound, floored", [](App& a) { a.current_tab = Tab::Timeline; },
         {WHEEL_DOWN, WHEEL_DOWN, WHEEL_DOWN, WHEEL_UP},
         [](const App& a) { EXPECT_EQ(a.timeline_selected, 6u); }},
        {"Timeline: up from 1 gives 0",
         [](App& a) {
             a.current_tab = Tab::Timeline;
             a.timeline_selected = 1;
         },
         {WHEEL_UP}, [](const App& a) { EXPECT_EQ(a.timeline_selected, 0u); }},
        {"help open: the help and the tab both move",
         [](App& a) {
             a.current_tab = Tab::Timeline;
             a.help_open = true;
             // Two steps down give 200 + 6 = 206; the event itself does not cut the offset to the
             // length of the text.
             a.help_scroll = 200;
         },
         {WHEEL_DOWN, WHEEL_DOWN},
         [](const App& a) {
             EXPECT_EQ(a.help_scroll, 206u);
             EXPECT_EQ(a.timeline_selected, 6u);
         }},
        {"help open: up floors both",
         [](App& a) {
             a.current_tab = Tab::Timeline;
             a.help_open = true;
             // Both start values, 2 and 1, are below the step of three, so each floor is tested by
             // a single event.
             a.help_scroll = 2;
             a.timeline_selected = 1;
         },
         {WHEEL_UP},
         [](const App& a) {
             EXPECT_EQ(a.help_scroll, 0u);
             EXPECT_EQ(a.timeline_selected, 0u);
         }},
        {"help closed: its offset stays",
         [](App& a) {
             a.current_tab = Tab::Timeline;
             // A nonzero offset lets a move in either direction show.
             a.help_scroll = 5;
         },
         {WHEEL_DOWN}, [](const App& a) { EXPECT_EQ(a.help_scroll, 5u); }},
    });
}

// The pressed columns depend on the header layout: 27 is Connections, 62 Packets, 76 Stats and 134
// Insights, while 24 falls between labels and 5 on the title. A change to the labels or their
// order moves these numbers. Cases that expect no switch start on Stats, so a jump to another tab
// shows.
TEST(Mouse, HeaderPresses) {
    // Flips the flag on a finished App, so the press has to go by the current configuration.
    auto on_insights = [](App& a) { a.config.insights_enabled = true; };
    run({
        {"label [4] Packets on each header row", [](App&) {}, {press(62, 0)},
         [](const App& a) { EXPECT_EQ(a.current_tab, Tab::Packets); }},
        {"row 2 too", [](App&) {}, {press(27, 2)}, [](const App& a) { EXPECT_EQ(a.current_tab, Tab::Connections); }},
        {"the gap between two labels keeps the tab", [](App& a) { a.current_tab = Tab::Stats; }, {press(24, 1)},
         [](const App& a) { EXPECT_EQ(a.current_tab, Tab::Stats); }},
        {"the title keeps the tab", [](App& a) { a.current_tab = Tab::Stats; }, {press(5, 1)},
         [](const App& a) { EXPECT_EQ(a.current_tab, Tab::Stats); }},
        {"Insights while disabled", [](App& a) { a.current_tab = Tab::Stats; }, {press(134, 1)},
         [](const App& a) { EXPECT_EQ(a.current_tab, Tab::Stats); }},
        {"Insights while enabled", on_insights, {press(134, 1)},
         [](const App& a) { EXPECT_EQ(a.current_tab, Tab::Insights); }},
        {"under the help overlay", [](App& a) { a.help_open = true; }, {press(76, 1)},
         [](const App& a) {
             // An open overlay does not swallow the press: the tab changes beneath it and the
             // overlay stays open.
             EXPECT_EQ(a.current_tab, Tab::Stats);
             EXPECT_TRUE(a.help_open);
         }},
        {"under the settings editor", [](App& a) { a.settings_open = true; }, {press(76, 1)},
         [](const App& a) {
             EXPECT_EQ(a.current_tab, Tab::Stats);
             EXPECT_TRUE(a.settings_open);
         }},
        {"under the sort picker",
         [](App& a) {
             // Starts away from Stats so that ending there can only come from the press.
             a.current_tab = Tab::Processes;
             a.sort_picker.open = true;
         },
         {press(76, 1)}, [](const App& a) { EXPECT_EQ(a.current_tab, Tab::Stats); }},
    });
}

TEST(Mouse, OtherEventsDoNothing) {
    // The position is on the column that selects Packets in the header cases, so an event wrongly
    // taken for a left press has a label to hit.
    const std::vector<MouseEvent> others = {
        {MouseEventKind::Down, MouseButton::Right, 62, 1},  {MouseEventKind::Down, MouseButton::Middle, 62, 1},
        {MouseEventKind::Up, MouseButton::Left, 62, 1},     {MouseEventKind::Drag, MouseButton::Left, 62, 1},
        {MouseEventKind::Moved, MouseButton::Left, 62, 1},  {MouseEventKind::ScrollLeft, MouseButton::Left, 62, 1},
        {MouseEventKind::ScrollRight, MouseButton::Left, 62, 1},
    };
    for (const auto& e : others) {
        App app = App::for_tests();
        app.current_tab = Tab::Timeline;
        // Four is more than one wheel step, so a stray scroll would give 1 or 7 and could not hide
        // behind the floor at 0.
        app.timeline_selected = 4;
        app.help_open = true;
        app.help_scroll = 4;
        app.handle_mouse(e);
        EXPECT_EQ(app.current_tab, Tab::Timeline);
        EXPECT_EQ(app.timeline_selected, 4u);
        EXPECT_EQ(app.help_scroll, 4u);
    }
}

// The border row under the header and the footer rows are no list rows, however long the list.
TEST(Mouse, BorderAndFooterRowsSelectNothing) {
    App app = App::for_tests();
    app.frame_area = tui::Rect{0, 0, 120, 40};
    app.current_tab = Tab::Connections;
    {
        // The connection list is shared state guarded by its mutex. The enclosing block releases
        // the lock before the App is drawn.
        auto& shared = app.connections.shared();
        std::lock_guard lock(shared.mutex);
        // Sixty entries are more than the 40 rows of the frame, so a row cannot pass merely
        // because the list ended above it.
        for (int i = 0; i < 60; ++i) {
            Connection c;
            c.protocol = "TCP";
            c.state = "ESTABLISHED";
            c.local_addr = "10.0.0.1:" + std::to_string(1000 + i);
            c.remote_addr = "10.0.0.2:80";
            shared.connections.push_back(c);
        }
    }
    app.connection_selected = 30;
    testing::draw_app(app, app.frame_area);
    // Row 3 is the border, 37 to 39 are the last rows of the 40-row frame, and 40 and 200 lie
    // outside it. One App takes all the presses, so the row in the message tells which one first
    // moved the selection.
    for (std::uint16_t row : {3, 37, 38, 39, 40, 200}) {
        app.handle_mouse(press(30, row));
        EXPECT_EQ(app.connection_selected, 30u) << "row " << row;
        EXPECT_EQ(app.current_tab, Tab::Connections);
    }
}

}  // namespace
}  // namespace lumacord
