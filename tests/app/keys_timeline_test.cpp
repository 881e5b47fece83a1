// The Timeline tab's keys and list click on events built from the App's own sources.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "../app_fixtures.hpp"
#include "app.hpp"
#include "app/keys_timeline.hpp"

namespace lumacord {
namespace {

using collectors::connections::Connection;
using std::chrono::seconds;
using tui::KeyCode;
using tui::KeyEvent;
using Clock = std::chrono::steady_clock;

KeyEvent ch(char32_t c) { return KeyEvent{KeyCode::Char(c)}; }
const KeyEvent ENTER{KeyCode::Enter};

Connection conn(std::string remote) {
    Connection c;
    c.protocol = "TCP";
    c.local_addr = "10.77.0.2:40000";
    c.remote_addr = std::move(remote);
    c.state = "ESTABLISHED";
    c.process_name = "curl";
    return c;
}

// Newest first the Timeline lists: [fd77::1]:443 established (10 s ago), *:* established (10 s),
// lab0 down (20 s), 10.77.0.1:22 closed (30 s), lab0 up (40 s).
void fill(App& app) {
    const auto now = Clock::now();
    app.current_tab = Tab::Timeline;
    app.frame_area = {0, 0, 200, 50};
    app.connection_tracker.update({conn("10.77.0.1:22")}, now - seconds(30));
    app.connection_tracker.update({conn("[fd77::1]:443"), conn("*:*")}, now - seconds(10));
    app.interface_events = {InterfaceEvent{"lab0", "", now - seconds(20), InterfaceEventKind::Down},
                            InterfaceEvent{"lab0", "", now - seconds(40), InterfaceEventKind::Up}};
}

TEST(TimelineKeys, Table) {
    struct Case {
        const char* name;
        std::function<void(App&)> setup;
        std::vector<KeyEvent> keys;
        std::optional<std::string> filter;  // the Packets filter Enter commits; none: Enter did nothing
    };
    const std::vector<Case> cases = {
        {"IPv6 connection in the capture's form", [](App&) {}, {ENTER}, "fd77:0:0:0:0:0:0:1"},
        {"closed IPv4 connection", [](App& a) { a.timeline_selected = 3; }, {ENTER}, "10.77.0.1"},
        {"*:* has no host", [](App& a) { a.timeline_selected = 1; }, {ENTER}, {}},
        {"an interface event has none", [](App& a) { a.timeline_selected = 2; }, {ENTER}, {}},
        {"far past the end: the last event", [](App& a) { a.timeline_selected = 10'000; }, {ENTER}, {}},
        {"under the conn filter, past the end: the last connection",
         [](App& a) {
             a.timeline_filter = TimelineFilter::Conn;
             a.timeline_selected = 10'000;
         },
         {ENTER}, "10.77.0.1"},
        {"no events", [](App& a) { a.connection_tracker = collectors::connections::ConnectionTracker(); a.interface_events.clear(); }, {ENTER}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        App app = App::for_tests();
        fill(app);
        c.setup(app);
        app.packet_scroll = 7;
        app.display_filter_editing = true;
        for (const auto& key : c.keys) app.handle_key(key);
        if (c.filter) {
            EXPECT_EQ(app.current_tab, Tab::Connections);
            EXPECT_EQ(app.display_filter, *c.filter);
            EXPECT_EQ(app.display_filter_input, *c.filter);
            EXPECT_FALSE(app.display_filter_editing);
            EXPECT_EQ(app.packet_scroll, 0u);
            EXPECT_FALSE(app.packet_follow);
        } else {
            EXPECT_EQ(app.current_tab, Tab::Timeline);
            EXPECT_FALSE(app.display_filter);
            EXPECT_EQ(app.packet_scroll, 7u);
            EXPECT_TRUE(app.packet_follow);
        }
        EXPECT_FALSE(app.status_message);
    }
}

TEST(TimelineKeys, FilterAndWindowStepAndWrap) {
    App app = App::for_tests();
    app.current_tab = Tab::Timeline;
    const std::string theme(app.theme.name);
    app.timeline_filter = TimelineFilter::Iface;
    app.timeline_window = TimelineWindow::OneHour;
    app.handle_key(ch(U'f'));
    app.handle_key(ch(U't'));
    EXPECT_EQ(app.timeline_filter, TimelineFilter::All);
    EXPECT_EQ(app.timeline_window, TimelineWindow::OneMinute);
    EXPECT_EQ(app.theme.name, theme);  // `t` is the theme key elsewhere, not here
    app.handle_key(ch(U'f'));
    EXPECT_EQ(app.timeline_filter, TimelineFilter::Crit);
}

TEST(TimelineKeys, ClickSelectsTheDrawnRow) {
    using tui::MouseButton;
    using tui::MouseEvent;
    using tui::MouseEventKind;
    struct Case {
        std::size_t selected;
        std::uint16_t row;
        std::size_t want;
    };
    // Event rows start on terminal row 12, with the selected event.
    const std::vector<Case> cases = {
        {0, 12, 0}, {0, 14, 2}, {2, 13, 3}, {2, 14, 4}, {2, 15, 2},  // below the last event
        {2, 11, 2},                                                 // the column header
        {2, 5, 2},                                                  // the ACTIVITY strip
        {2, 48, 2},                                                 // the footer
        {10'000, 12, 4},                                            // past the end: the last event
    };
    for (const auto& c : cases) {
        App app = App::for_tests();
        fill(app);
        app.timeline_selected = c.selected;
        testing::draw_app(app, app.frame_area);
        app.handle_mouse(MouseEvent{MouseEventKind::Down, MouseButton::Left, 30, c.row});
        EXPECT_EQ(app.timeline_selected, c.want) << "selected " << c.selected << " row " << c.row;
    }

    // A connection opened between the frame and the click comes first in the list: the click still
    // selects the event drawn on its row (lab0 down, the third), now the fourth.
    App app = App::for_tests();
    fill(app);
    testing::draw_app(app, app.frame_area);
    app.connection_tracker.update({conn("[fd77::1]:443"), conn("*:*"), conn("10.77.0.9:8080")}, Clock::now());
    app.handle_mouse(MouseEvent{MouseEventKind::Down, MouseButton::Left, 30, 14});
    EXPECT_EQ(app.timeline_selected, 3u);
}

}  // namespace
}  // namespace lumacord
