// Key dispatch: who holds the keyboard (help, settings, sort picker, filter line, main map) and
// what the global keys do.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../scoped_env.hpp"
#include "app.hpp"
#include "format.hpp"

namespace lumacord {
namespace {

using tui::KeyCode;
using tui::KeyEvent;
using tui::KeyModifiers;

// Case is part of the character: ch(U'S') and ch(U's') are different keys, and neither carries a
// modifier unless one is passed.
KeyEvent ch(char32_t c, KeyModifiers m = KeyModifiers::None) { return KeyEvent{KeyCode::Char(c), m}; }
KeyEvent key(KeyCode code) { return KeyEvent{code}; }
// Same letter as plain c; the Control modifier alone makes it quit, as the last two cases of the
// table below show.
const KeyEvent CTRL_C = ch(U'c', KeyModifiers::Control);

// One key press against a fresh App: setup arranges the state, handle_key gets the key once, then
// its return value and the state left behind are compared.
struct DispatchCase {
    const char* name;
    // Runs after the loop has chosen Stats, so a case that needs another tab must set it here.
    std::function<void(App&)> setup;
    KeyEvent key;
    // Expected return value of handle_key; true asks for the program to end.
    bool quits;
    std::function<void(const App&)> check;
};

// Cases with two holders open at once pin the order. Esc with help and settings open closes help
// only; x with the picker and the connections line open leaves the line empty. A picker left open
// on a tab without one is closed and the key travels on, so q there both closes it and quits.
TEST(KeyDispatch, TheFirstHolderTakesTheKey) {
    // Ctrl+C is not uniform: help swallows it, while the lines that take text quit on it and keep
    // their input unchanged. Plain q is the reverse in those lines, where it is ordinary text.
    const std::vector<DispatchCase> cases = {
        // Help overlay.
        {"help: q quits", [](App& a) { a.help_open = true; }, ch(U'q'), true, [](const App&) {}},
        {"help: Ctrl+C does nothing", [](App& a) { a.help_open = true; }, CTRL_C, false,
         [](const App& a) { EXPECT_TRUE(a.help_open); }},
        {"help: 1 does not switch", [](App& a) { a.help_open = true; }, ch(U'1'), false,
         [](const App& a) { EXPECT_EQ(a.current_tab, Tab::Stats); }},
        {"help: PageDown does nothing", [](App& a) { a.help_open = true; a.help_scroll = 4; }, key(KeyCode::PageDown),
         false, [](const App& a) { EXPECT_EQ(a.help_scroll, 4u); }},
        {"help: k at 0 stays", [](App& a) { a.help_open = true; }, ch(U'k'), false,
         [](const App& a) { EXPECT_EQ(a.help_scroll, 0u); }},
        {"help: Esc closes", [](App& a) { a.help_open = true; a.help_scroll = 9; }, key(KeyCode::Esc), false,
         [](const App& a) { EXPECT_FALSE(a.help_open); EXPECT_EQ(a.help_scroll, 0u); }},
        {"help before settings", [](App& a) { a.help_open = true; a.settings_open = true; }, key(KeyCode::Esc), false,
         [](const App& a) { EXPECT_FALSE(a.help_open); EXPECT_TRUE(a.settings_open); }},
        // Settings editor.
        {"settings: q quits", [](App& a) { a.settings_open = true; }, ch(U'q'), true, [](const App&) {}},
        {"settings: , does not close", [](App& a) { a.settings_open = true; }, ch(U','), false,
         [](const App& a) { EXPECT_TRUE(a.settings_open); }},
        {"settings: Esc closes", [](App& a) { a.settings_open = true; }, key(KeyCode::Esc), false,
         [](const App& a) { EXPECT_FALSE(a.settings_open); }},
        {"settings: Down stops at row 14", [](App& a) { a.settings_open = true; a.settings_row = 14; }, ch(U'j'),
         false, [](const App& a) { EXPECT_EQ(a.settings_row, 14u); }},
        {"settings: Enter edits from the stored value", [](App& a) { a.settings_open = true; a.settings_row = 2; },
         key(KeyCode::Enter), false,
         [](const App& a) { EXPECT_TRUE(a.settings_editing); EXPECT_EQ(a.settings_input, "1000"); }},
        {"settings edit: q is text", [](App& a) { a.settings_open = a.settings_editing = true; }, ch(U'q'), false,
         [](const App& a) { EXPECT_EQ(a.settings_input, "q"); }},
        {"settings edit: Esc leaves edit mode only",
         [](App& a) { a.settings_open = a.settings_editing = true; a.settings_input = "x"; }, key(KeyCode::Esc),
         false, [](const App& a) { EXPECT_FALSE(a.settings_editing); EXPECT_TRUE(a.settings_open); }},
        // Sort picker.
        {"picker on Connections keeps q", [](App& a) { a.current_tab = Tab::Connections; a.sort_picker.open = true; },
         ch(U'q'), false, [](const App& a) { EXPECT_FALSE(a.sort_picker.open); }},
        {"picker after a click on Stats: closes, then q quits",
         [](App& a) { a.sort_picker.open = a.sort_picker.finding = true; a.sort_picker.query = "rx"; }, ch(U'q'),
         true, [](const App& a) { EXPECT_FALSE(a.sort_picker.open); EXPECT_TRUE(a.sort_picker.query.empty()); }},
        {"picker before the filter line",
         [](App& a) { a.current_tab = Tab::Connections; a.sort_picker.open = true; a.connection_filter_editing = true; },
         ch(U'x'), false, [](const App& a) { EXPECT_TRUE(a.connection_filter_input.empty()); }},
        // Filter lines.
        {"packets line: q and 1 are text", [](App& a) { a.current_tab = Tab::Packets; a.display_filter_editing = true; },
         ch(U'q'), false, [](const App& a) { EXPECT_EQ(a.display_filter_input, "q"); }},
        {"packets line: Ctrl+C quits", [](App& a) { a.current_tab = Tab::Packets; a.display_filter_editing = true; },
         CTRL_C, true, [](const App& a) { EXPECT_EQ(a.display_filter_input, ""); }},
        {"connections line: Ctrl+C quits",
         [](App& a) { a.current_tab = Tab::Connections; a.connection_filter_editing = true; }, CTRL_C, true,
         [](const App& a) { EXPECT_EQ(a.connection_filter_input, ""); }},
        {"settings edit: Ctrl+C quits", [](App& a) { a.settings_open = a.settings_editing = true; }, CTRL_C, true,
         [](const App& a) { EXPECT_EQ(a.settings_input, ""); }},
        {"picker search: Ctrl+C quits",
         [](App& a) { a.current_tab = Tab::Connections; a.sort_picker.open = a.sort_picker.finding = true; }, CTRL_C,
         true, [](const App& a) { EXPECT_EQ(a.sort_picker.query, ""); }},
        {"packets line: a control-modified letter types nothing",
         [](App& a) { a.current_tab = Tab::Packets; a.display_filter_editing = true; a.display_filter_input = "tc"; },
         ch(U'p', KeyModifiers::Control), false,
         [](const App& a) { EXPECT_EQ(a.display_filter_input, "tc"); EXPECT_TRUE(a.display_filter_editing); }},
        {"connections line: 1 is text",
         [](App& a) { a.current_tab = Tab::Connections; a.connection_filter_editing = true; }, ch(U'1'), false,
         [](const App& a) { EXPECT_EQ(a.connection_filter_input, "1"); EXPECT_EQ(a.current_tab, Tab::Connections); }},
        {"a line of another tab lets the main map have the key",
         [](App& a) { a.current_tab = Tab::Stats; a.display_filter_editing = true; }, ch(U'1'), false,
         [](const App& a) { EXPECT_EQ(a.current_tab, Tab::Dashboard); EXPECT_TRUE(a.display_filter_editing); }},
        // Main key map.
        {"main map: q", [](App&) {}, ch(U'q'), true, [](const App&) {}},
        {"main map: Ctrl+C", [](App&) {}, CTRL_C, true, [](const App&) {}},
        {"main map: c alone does not quit", [](App&) {}, ch(U'c'), false, [](const App&) {}},
    };
    for (const auto& c : cases) {
        App app = App::for_tests();
        // Stats is not the starting tab, so a 1 that slips through to the main map shows as a move
        // to Dashboard.
        app.current_tab = Tab::Stats;
        c.setup(app);
        EXPECT_EQ(app.handle_key(c.key), c.quits) << c.name;
        c.check(app);
        // The expectations inside the check lambdas don't name their case. FAIL adds the name and
        // returns from the test, so the first failing case ends the loop.
        if (::testing::Test::HasFailure()) FAIL() << c.name;
    }
}

TEST(KeyDispatch, HelpScrollHasNoUpperBound) {
    App app = App::for_tests();
    app.help_open = true;
    // No frame is drawn between the presses, so the offset of 200 comes from the key handler
    // alone. Its lower end is bounded: k at 0 stays at 0.
    for (int i = 0; i < 200; ++i) app.handle_key(key(KeyCode::Down));
    EXPECT_EQ(app.help_scroll, 200u);
}

// Sends one key per byte, which is right for ASCII only. A multi-byte character has to go through
// ch as a single code point.
void type(App& app, std::string_view text) {
    // Without the cast a byte above 127 could be negative as a char and widen into a huge code
    // point.
    for (char c : text) app.handle_key(ch(static_cast<unsigned char>(c)));
}

TEST(FilterLine, CommitAndCancel) {
    App app = App::for_tests();
    app.current_tab = Tab::Packets;
    app.handle_key(ch(U'/'));
    ASSERT_TRUE(app.display_filter_editing);
    type(app, "   ");
    app.handle_key(key(KeyCode::Enter));
    EXPECT_FALSE(app.display_filter_editing);
    EXPECT_FALSE(app.display_filter);  // blanks commit nothing

    // The three blanks typed in the first round must not come back, or the committed text below
    // would start with them.
    app.handle_key(ch(U'/'));
    type(app, " tcp ");
    app.handle_key(key(KeyCode::Enter));
    EXPECT_EQ(app.display_filter, " tcp ");  // kept as typed

    // Reopening offers the committed text for editing instead of an empty line.
    app.handle_key(ch(U'/'));
    EXPECT_EQ(app.display_filter_input, " tcp ");
    // " tcp " becomes " tcp x", then loses the x and the trailing blank: an edit that differs from
    // the committed filter, for Esc to undo.
    type(app, "x");
    app.handle_key(key(KeyCode::Backspace));
    app.handle_key(key(KeyCode::Backspace));
    EXPECT_EQ(app.display_filter_input, " tcp");
    // Cancelling puts the input back to the committed text, so line and filter agree again.
    app.handle_key(key(KeyCode::Esc));
    EXPECT_EQ(app.display_filter_input, " tcp ");
    EXPECT_EQ(app.display_filter, " tcp ");

    // The stream view keeps / from opening the line.
    app.stream_view_open = true;
    app.handle_key(ch(U'/'));
    EXPECT_FALSE(app.display_filter_editing);
}

// Every typed line stops at 1,024 characters (multi-byte ones counted once); Backspace then
// frees one place.
TEST(FilterLine, TypedLinesStopAtTheirLengthLimit) {
    // The member pointer lets one loop read a different string of App for each line. The openers
    // capture nothing, so plain function pointers are enough.
    struct Line {
        const char* name;
        void (*open)(App&);
        std::string App::*input;
    };
    // The sort picker's query lives inside a nested object, which a std::string App::* cannot
    // point to, so it is tested separately below.
    const std::vector<Line> lines = {
        {"display filter", [](App& a) { a.current_tab = Tab::Packets; a.display_filter_editing = true; },
         &App::display_filter_input},
        {"connections filter", [](App& a) { a.current_tab = Tab::Connections; a.connection_filter_editing = true; },
         &App::connection_filter_input},
        {"settings value", [](App& a) { a.settings_open = a.settings_editing = true; }, &App::settings_input},
    };
    for (const auto& line : lines) {
        App app = App::for_tests();
        line.open(app);
        // Alternating one-byte x and two-byte é tells characters from bytes: 1,024 characters take
        // 512 + 1,024 = 1,536 bytes, whereas a limit of 1,024 bytes would stop near 683
        // characters.
        for (int i = 0; i < 1500; ++i) app.handle_key(ch(i % 2 ? U'é' : U'x'));
        EXPECT_EQ(char_count(app.*line.input), MAX_TYPED_CHARS) << line.name;
        // The 1,024th character is an é (i = 1023 is odd), so Backspace must drop both its bytes.
        // The first z then fills the free place and the second is refused.
        app.handle_key(key(KeyCode::Backspace));
        app.handle_key(ch(U'z'));
        app.handle_key(ch(U'z'));
        EXPECT_EQ(char_count(app.*line.input), MAX_TYPED_CHARS) << line.name;
        EXPECT_EQ((app.*line.input).back(), 'z') << line.name;
    }
    App app = App::for_tests();
    app.current_tab = Tab::Connections;
    app.sort_picker.open = app.sort_picker.finding = true;
    for (int i = 0; i < 1500; ++i) app.handle_key(ch(U'x'));
    // size() counts bytes, which equals characters here because only x was typed.
    EXPECT_EQ(app.sort_picker.query.size(), MAX_TYPED_CHARS);
}

TEST(FilterLine, ConnectionsEnterSelectsTheFirstRowEvenWithoutAFilter) {
    App app = App::for_tests();
    app.current_tab = Tab::Connections;
    // Any row but the first would do; the reset to 0 is then visible.
    app.connection_selected = 7;
    app.handle_key(ch(U'/'));
    app.handle_key(key(KeyCode::Enter));
    EXPECT_EQ(app.connection_selected, 0u);
    EXPECT_FALSE(app.connection_filter);

    // An open traceroute blocks / on Connections, just as the stream view does on Packets.
    app.traceroute_open = true;
    app.handle_key(ch(U'/'));
    EXPECT_FALSE(app.connection_filter_editing);
}

TEST(GlobalKeys, TabsPauseGeoAndTheme) {
    App app = App::for_tests();
    // Digits map to tab indexes one lower: 5 gives index 4, which is Stats.
    for (char32_t c = U'1'; c <= U'8'; ++c) {
        app.handle_key(ch(c));
        EXPECT_EQ(tab_index(app.current_tab), c - U'1');
    }
    app.handle_key(ch(U'9'));
    EXPECT_EQ(app.current_tab, Tab::Processes);  // insights are off

    app.handle_key(ch(U'p'));
    EXPECT_TRUE(app.paused);
    EXPECT_FALSE(app.status_message);
    // g flips the running value only. The configured one stays, and a settings commit copies it
    // back over the running one.
    app.handle_key(ch(U'g'));
    EXPECT_FALSE(app.show_geo);
    EXPECT_TRUE(app.config.show_geo);

    // Both are set so that they start out agreeing. The key must move the theme in use and the
    // configured name together, from nord to dark.
    app.theme = Theme::from_name("nord");
    app.config.theme = "nord";
    app.handle_key(ch(U't'));
    EXPECT_EQ(app.theme.name, "dark");
    EXPECT_EQ(app.config.theme, "dark");
    EXPECT_FALSE(app.status_message);
    // On these two tabs t does not step the theme: the name stays dark.
    for (Tab tab : {Tab::Stats, Tab::Timeline}) {
        app.current_tab = tab;
        app.handle_key(ch(U't'));
        EXPECT_EQ(app.theme.name, "dark");
    }
}

TEST(GlobalKeys, NineAndCommaOnInsights) {
    LumacordConfig config;
    config.insights_enabled = true;
    App app = App::for_tests(config);
    app.handle_key(ch(U'9'));
    EXPECT_EQ(app.current_tab, Tab::Insights);
    // On Insights the comma jumps to row 12, the insights switch; from another tab the editor
    // reopens on the row it was left at.
    app.handle_key(ch(U','));
    EXPECT_TRUE(app.settings_open);
    EXPECT_EQ(app.settings_row, 12u);
    app.settings_row = 3;
    // The editor has to close first, since it would otherwise take the 1 meant for the tab switch.
    app.handle_key(key(KeyCode::Esc));
    app.handle_key(ch(U'1'));
    app.handle_key(ch(U','));
    EXPECT_EQ(app.settings_row, 3u);
}

TEST(GlobalKeys, EscapeByTab) {
    App app = App::for_tests();
    app.handle_key(key(KeyCode::Esc));  // Dashboard: nothing

    app.current_tab = Tab::Packets;
    app.stream_view_open = true;
    app.selected_stream = 4;
    app.stream_scroll = 9;
    app.display_filter = "tcp";
    // Each Esc undoes one layer: this one closes the stream view and resets its scroll but leaves
    // the filter, which takes a second press.
    app.handle_key(key(KeyCode::Esc));
    EXPECT_FALSE(app.stream_view_open);
    EXPECT_FALSE(app.selected_stream);
    EXPECT_EQ(app.stream_scroll, 0u);
    EXPECT_EQ(app.display_filter, "tcp");
    app.handle_key(key(KeyCode::Esc));
    EXPECT_FALSE(app.display_filter);

    app.current_tab = Tab::Connections;
    app.connection_selected = 5;
    app.handle_key(key(KeyCode::Esc));
    EXPECT_EQ(app.connection_selected, 5u);  // nothing committed: the selection stays
    // Filter and input are cleared together, so the line would not reopen with the dropped text,
    // and the selection returns to the first row.
    app.connection_filter = "ssh";
    app.connection_filter_input = "ssh";
    app.handle_key(key(KeyCode::Esc));
    EXPECT_FALSE(app.connection_filter);
    EXPECT_TRUE(app.connection_filter_input.empty());
    EXPECT_EQ(app.connection_selected, 0u);

    app.traceroute_open = true;
    app.handle_key(key(KeyCode::Esc));
    EXPECT_FALSE(app.traceroute_open);

    // The current tab decides what Esc acts on, so the flag survives on Topology.
    app.current_tab = Tab::Topology;
    app.traceroute_open = true;
    app.handle_key(key(KeyCode::Esc));
    EXPECT_TRUE(app.traceroute_open);
}

TEST(GlobalKeys, RefreshStartsThePassesInOrder) {
    App app = App::for_tests();
    app.network.gateway = "10.77.0.1";
    // Two servers are given to show that health receives the first one only.
    app.network.dns_servers = {"10.77.0.53", "10.77.0.54"};
    // Filled without a lock and read right after the key, so the test relies on r calling the
    // hooks before handle_key returns.
    std::vector<std::string> calls;
    app.passes.traffic = [&] { calls.push_back("traffic"); };
    app.passes.interfaces = [&] { calls.push_back("interfaces"); };
    app.passes.connections = [&] { calls.push_back("connections"); };
    app.passes.network = [&] { calls.push_back("network"); };
    app.passes.health = [&](std::optional<std::string> gw, std::optional<std::string> dns) {
        calls.push_back("health " + gw.value_or("-") + " " + dns.value_or("-"));
    };
    app.handle_key(ch(U'r'));
    EXPECT_EQ(calls, (std::vector<std::string>{"traffic", "interfaces", "connections", "network",
                                               "health 10.77.0.1 10.77.0.53"}));
    EXPECT_FALSE(app.status_message);
}

TEST(GlobalKeys, ScrollKeysMoveTheCurrentTabsOffset) {
    App app = App::for_tests();
    app.current_tab = Tab::Timeline;
    app.handle_key(key(KeyCode::Up));
    EXPECT_EQ(app.timeline_selected, 0u);
    for (int i = 0; i < 200; ++i) app.handle_key(ch(U'j'));
    EXPECT_EQ(app.timeline_selected, 200u);
    app.handle_key(key(KeyCode::PageUp));
    // A page is ten entries: 200 - 10 = 190.
    EXPECT_EQ(app.timeline_selected, 190u);

    app.current_tab = Tab::Packets;
    // With the stream view open the scroll keys move its offset: two down and one up leave 1.
    app.stream_view_open = true;
    app.handle_key(key(KeyCode::Down));
    app.handle_key(key(KeyCode::Down));
    app.handle_key(ch(U'k'));
    EXPECT_EQ(app.stream_scroll, 1u);

    app.current_tab = Tab::Interfaces;  // no interfaces: from none, Down gives 0, Up none again
    app.handle_key(key(KeyCode::Down));
    EXPECT_EQ(app.interface_selected, 0u);
    app.handle_key(key(KeyCode::Up));
    EXPECT_FALSE(app.interface_selected);
}

TEST(GlobalKeys, SortKeys) {
    App app = App::for_tests();
    app.current_tab = Tab::Processes;
    app.handle_key(ch(U'S'));
    // sort_states is keyed by tab index: 7 is Processes, 4 is Stats.
    EXPECT_TRUE(app.sort_states.at(7).ascending);  // starts descending
    app.sort_states.at(7).column = 42;
    app.handle_key(ch(U's'));
    EXPECT_TRUE(app.sort_picker.open);
    EXPECT_EQ(app.sort_picker.selected, 9u);  // lowered to the last column
    // Up goes from 9 to 8, and Enter stores that column while keeping the ascending direction set
    // by S above.
    app.handle_key(key(KeyCode::Up));
    app.handle_key(key(KeyCode::Enter));
    EXPECT_FALSE(app.sort_picker.open);
    EXPECT_EQ(app.sort_states.at(7), (sort::SortState{8, true}));

    app.current_tab = Tab::Stats;  // no entry: nothing
    app.handle_key(ch(U'S'));
    app.handle_key(ch(U's'));
    // Asking with contains also proves that the keys did not create an entry for Stats.
    EXPECT_FALSE(app.sort_states.contains(4));
    EXPECT_FALSE(app.sort_picker.open);
}

TEST(SettingsKeys, ThemeAndDefaultTabRows) {
    App app = App::for_tests();
    app.settings_open = true;
    // Only the configured name changes here, and the step starts from it, not from the theme in
    // use.
    app.config.theme = "nord";
    app.handle_key(key(KeyCode::Right));
    EXPECT_EQ(app.config.theme, "dark");
    EXPECT_EQ(app.theme.name, "dark");
    EXPECT_EQ(app.settings_message, "Theme: dark");
    app.config.theme = "nord";
    app.handle_key(ch(U'h'));
    EXPECT_EQ(app.config.theme, "dracula");
    app.config.theme = "Nord";  // not in the list as written: position 0
    app.handle_key(ch(U'l'));
    EXPECT_EQ(app.config.theme, "light");

    app.settings_row = 1;
    app.config.default_tab = "processes";
    app.handle_key(key(KeyCode::Right));
    EXPECT_EQ(app.config.default_tab, "connections");
    EXPECT_EQ(app.settings_message, "Default tab: connections");
    // Set back so that Left starts from the same value as Right did.
    app.config.default_tab = "processes";
    app.handle_key(key(KeyCode::Left));
    EXPECT_EQ(app.config.default_tab, "insights");
    // Changing the default tab does not move the user off the current one.
    EXPECT_EQ(app.current_tab, Tab::Dashboard);

    app.settings_row = 2;  // other rows do not cycle
    app.handle_key(key(KeyCode::Right));
    EXPECT_EQ(app.config.refresh_rate_ms, 1000u);
}

TEST(SettingsKeys, CommitsAndTheirEffects) {
    LumacordConfig config;
    config.insights_enabled = true;
    App app = App::for_tests(config);
    app.current_tab = Tab::Insights;
    app.show_geo = false;  // changed by key since start: a commit takes the configured value again
    app.settings_open = true;
    app.settings_row = 12;
    app.handle_key(key(KeyCode::Enter));
    EXPECT_EQ(app.settings_input, "on");
    // The edit starts from the stored "on", so both letters must go first or the value would read
    // "onoff".
    app.handle_key(key(KeyCode::Backspace));
    app.handle_key(key(KeyCode::Backspace));
    type(app, "off");
    app.handle_key(key(KeyCode::Enter));
    EXPECT_EQ(app.settings_message, "✓ Applied");
    EXPECT_FALSE(app.insights);
    // Switching insights off drops the engine and its tab, so a user standing there is moved to
    // Dashboard.
    EXPECT_EQ(app.current_tab, Tab::Dashboard);
    EXPECT_TRUE(app.show_geo);
    EXPECT_FALSE(app.settings_editing);

    app.settings_row = 2;
    app.handle_key(key(KeyCode::Enter));
    // Appended to the stored value this gives "1000x": leading digits are not enough, and a
    // refused value leaves the configuration unchanged.
    type(app, "x");
    app.handle_key(key(KeyCode::Enter));
    EXPECT_EQ(app.settings_message, "✗ Must be a number");
    EXPECT_EQ(app.config.refresh_rate_ms, 1000u);

    app.settings_row = 13;
    // This Enter begins a new edit on row 13, which works only because the refused commit above
    // also left edit mode.
    app.handle_key(key(KeyCode::Enter));
    app.handle_key(ch(U'✓'));
    app.handle_key(key(KeyCode::Backspace));  // the whole three-byte character goes
    EXPECT_EQ(app.settings_input, "llama3.2");
}

TEST(SettingsKeys, SaveReportsThePath) {
    testing::TempDir dir;
    testing::ScopedEnv env;
    // Keeps the save inside the temporary directory, away from the user's own configuration.
    env.set("XDG_CONFIG_HOME", dir.path().string());
    App app = App::for_tests();
    app.settings_open = true;
    app.handle_key(ch(U'S'));
    EXPECT_EQ(app.settings_message, "✓ Saved to " + (dir.path() / "lumacord/config.toml").string());
    EXPECT_TRUE(app.settings_open);

    // The file saved above now stands where a directory would be needed, so the save must fail.
    // Setting the variable after the App exists works because the path is looked up at each save.
    env.set("XDG_CONFIG_HOME", (dir.path() / "lumacord/config.toml/below").string());
    app.handle_key(ch(U'S'));
    ASSERT_TRUE(app.settings_message);
    // rfind with position 0 matches at the start only, a prefix test that leaves the reason after
    // it open.
    EXPECT_EQ(app.settings_message->rfind("✗ Save failed: ", 0), 0u) << *app.settings_message;
}

}  // namespace
}  // namespace lumacord
