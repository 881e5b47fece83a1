// Key dispatch and the global keys. A key goes to the first that holds the keyboard: the help
// overlay, the settings editor, the sort picker, the open filter line of the current tab, and
// otherwise the main key map, whose keys that no global rule takes go to the current tab.
#include <algorithm>

#include <fmt/format.h>

#include "app.hpp"
#include "app/connection_export.hpp"
#include "collectors/command.hpp"
#include "format.hpp"
#include "sort.hpp"
#include "ui/settings.hpp"

namespace lumacord {

namespace {

using tui::Key;
using tui::KeyEvent;
namespace settings = ui::settings;

// Stops at zero, because an unsigned value would otherwise wrap round to the largest number.
void decrement(std::size_t& value) {
    if (value > 0) --value;
}

// The keys of an open filter line; the three fields of the line concerned.
void filter_line_key(const KeyEvent& key, std::string& input, std::optional<std::string>& committed, bool& editing) {
    // Typing and Backspace alter just `input`; `committed` changes on Enter alone.
    switch (key.code.key) {
        case Key::Char: push_char(input, key.code.ch); break;
        case Key::Backspace: pop_char(input); break;
        case Key::Enter:
            // Two blanks and Enter remove the filter, while " tcp " is committed with its blanks.
            // The line closes in both cases.
            editing = false;
            // A text of blanks commits nothing; any other text is kept as typed.
            if (collectors::command::trim_ascii(input).empty()) committed.reset();
            else committed = input;
            break;
        case Key::Esc:
            editing = false;
            // Throws away the edit but not the filter: the text goes back to what was last
            // committed, or to empty when there was none.
            input = committed.value_or("");
            break;
        default: break;
    }
}

}  // namespace

// Tells handle_key whether a character would be taken as text, so its tests must stay in step with
// the order there. The picker counts just on a tab with sort columns, since elsewhere handle_key
// closes it and passes the key on.
bool App::typing() const {
    // In the order that keys are offered: help, settings, sort picker, filter lines.
    if (help_open) return false;
    if (settings_open) return settings_editing;
    if (sort_picker.open) return sort_picker.finding && !sort_columns(current_tab).empty();
    return (current_tab == Tab::Packets && display_filter_editing) ||
           (current_tab == Tab::Connections && connection_filter_editing);
}

// Returns true when the program should quit. Each holder of the keyboard returns before the next
// is asked, so an overlay also swallows the keys it has no use for: `p` does not pause while the
// help is open.
bool App::handle_key(const KeyEvent& key) {
    // A line being typed never takes a control-modified key as text; Ctrl+C quits from it as from
    // the main key map, so a runaway paste can always be ended.
    if (key.code.key == Key::Char && tui::has(key.modifiers, tui::KeyModifiers::Control) && typing())
        return key.code.ch == U'c';
    if (help_open) {
        if (key.code.key == Key::Up || is_char(key, U'k')) {
            decrement(help_scroll);
        } else if (key.code.key == Key::Down || is_char(key, U'j')) {
            ++help_scroll;
        } else if (key.code.key == Key::Esc || is_char(key, U'?')) {
            // The scroll position goes back to the top together with closing, so the next opening
            // does not start halfway down.
            help_open = false;
            help_scroll = 0;
        } else if (is_char(key, U'q')) {
            return true;
        }
        return false;
    }

    if (settings_open) {
        // An edit never quits, as `q` is text there; outside an edit the result is passed on
        // because `q` does quit.
        if (settings_editing)
            handle_settings_edit_key(key);
        else
            return handle_settings_key(key);
        return false;
    }

    if (sort_picker.open) {
        // Looked up again for every key, since the current tab can change while the picker is
        // open.
        const auto columns = sort_columns(current_tab);
        if (!columns.empty()) {
            handle_sort_picker_key(key, columns);
            return false;
        }
        // The tab bar was clicked while the picker was open: it closes, and the key goes on.
        sort_picker.open = false;
        sort_picker.finding = false;
        sort_picker.query.clear();
    }

    // The editing flag alone is not enough: the line takes keys just while its own tab is the
    // current one.
    if (current_tab == Tab::Packets && display_filter_editing) {
        filter_line_key(key, display_filter_input, display_filter, display_filter_editing);
        return false;
    }
    if (current_tab == Tab::Connections && connection_filter_editing) {
        filter_line_key(key, connection_filter_input, connection_filter, connection_filter_editing);
        // Enter may have changed which connections are listed, so the old row number would point
        // at some other connection; the selection starts again at the top.
        if (key.code.key == Key::Enter) connection_selected = 0;
        return false;
    }
    return handle_normal_key(key);
}

bool App::handle_settings_key(const KeyEvent& key) {
    // Rows 0 and 1, the theme and the default tab, choose from a fixed list of names. On later
    // rows Left, Right, `h` and `l` do nothing, and a value is changed by typing it after Enter.
    const bool cycles = settings_row <= 1;
    if (key.code.key == Key::Up || is_char(key, U'k')) {
        decrement(settings_row);
    } else if (key.code.key == Key::Down || is_char(key, U'j')) {
        // Holds the row at the last one; Down does not wrap to the top.
        settings_row = std::min(settings_row + 1, settings::LAST_SETTINGS_ROW);
    } else if (key.code.key == Key::Enter) {
        settings_editing = true;
        // The edit starts from the value now in the configuration, so text left over from an
        // abandoned edit is overwritten here.
        settings_input = settings::setting_value_text(config, settings_row);
    } else if (cycles && (key.code.key == Key::Left || is_char(key, U'h'))) {
        step_setting(-1);
    } else if (cycles && (key.code.key == Key::Right || is_char(key, U'l'))) {
        step_setting(+1);
    } else if (is_char(key, U'S')) {
        save_settings();
    } else if (key.code.key == Key::Esc) {
        settings_open = false;
    } else if (is_char(key, U'q')) {
        return true;
    }
    return false;
}

void App::step_setting(int direction) {
    if (settings_row == 0) {
        // A name not in the list, in other letter case included, counts as the first.
        const std::size_t p = theme_position(THEME_NAMES, config.theme).value_or(0);
        const std::size_t n = THEME_NAMES.size();
        // Stepping back adds n - 1 instead of subtracting 1, which keeps the unsigned sum from
        // wrapping below zero. With four names, position 0 steps back to (0 + 3) % 4 = 3, the
        // last, and position 3 steps on to (3 + 1) % 4 = 0. A name counted as the first steps on
        // to the second.
        const std::string_view name = THEME_NAMES[(p + (direction > 0 ? 1 : n - 1)) % n];
        // Both must be set: `config` is what a later save writes, `theme` is what the screens are
        // drawn with.
        config.theme = std::string(name);
        theme = Theme::from_name(name);
        set_settings_message(fmt::format("Theme: {}", name));
    } else {
        // The same wrapping step over the tab names. It changes the configured default and leaves
        // the current tab where it is.
        const std::size_t p = theme_position(settings::DEFAULT_TAB_NAMES, config.default_tab).value_or(0);
        const std::size_t n = settings::DEFAULT_TAB_NAMES.size();
        const std::string_view name = settings::DEFAULT_TAB_NAMES[(p + (direction > 0 ? 1 : n - 1)) % n];
        config.default_tab = std::string(name);
        set_settings_message(fmt::format("Default tab: {}", name));
    }
}

void App::save_settings() {
    // A failed save changes nothing in `config`, so the settings stay in force and `S` can be
    // pressed again.
    if (auto saved = config.save(); !saved) {
        set_settings_message("✗ Save failed: " + saved.error());
        return;
    }
    const auto path = config_path();
    // A path is a string of bytes that need not be valid UTF-8, so it is decoded before it goes
    // into a message. Without a path the message ends after "Saved to ".
    set_settings_message("✓ Saved to " + (path ? collectors::command::decode_utf8_lossy(path->string()) : std::string()));
}

void App::handle_settings_edit_key(const KeyEvent& key) {
    switch (key.code.key) {
        case Key::Char: push_char(settings_input, key.code.ch); return;
        case Key::Backspace: pop_char(settings_input); return;
        // Leaves `config` untouched. Enter is the one key that gets past this switch to apply the
        // text.
        case Key::Esc: settings_editing = false; return;
        case Key::Enter: break;
        default: return;
    }
    if (auto applied = settings::apply_setting(config, settings_row, settings_input); applied) {
        // These members are working copies of configuration values. All of them are copied again
        // whichever row was edited, so a `show_geo` switched with `g` in the meantime returns to
        // its configured value.
        show_geo = config.show_geo;
        packet_follow = config.packet_follow;
        timeline_window = timeline_window_from_name(config.timeline_window);
        theme = Theme::from_name(config.theme);
        // The range test relies on the insights rows being next to each other; a row placed
        // between them would also restart the engine.
        if (settings_row >= settings::AI_INSIGHTS_ROW && settings_row <= settings::AI_ENDPOINT_ROW) {
            // The engine takes its model and endpoint when it is constructed, so a change means
            // dropping it and building another. When insights are switched off none is built, and
            // a user on that tab is moved to the Dashboard.
            insights.reset();
            if (config.insights_enabled) insights.emplace(config.insights_model, config.insights_endpoint);
            else if (current_tab == Tab::Insights) current_tab = Tab::Dashboard;
        }
        set_settings_message("✓ Applied");
    } else {
        set_settings_message("✗ " + applied.error());
    }
    // The edit closes after a refused value too; the next Enter loads the configured value again,
    // not the refused text.
    settings_editing = false;
}

void App::handle_sort_picker_key(const KeyEvent& key, std::span<const std::string_view> columns) {
    using Kind = ui::sort_picker::SortPickerAction::Kind;
    const auto action = sort_picker.handle_key(key, columns);
    const std::uint8_t tab = tab_index(current_tab);
    if (action.kind == Kind::Select) {
        // A first choice starts ascending; a later one replaces the column and keeps the
        // direction. A tab sorted descending on column 2 that gets column 0 is still descending.
        auto [entry, created] = sort_states.try_emplace(tab, sort::SortState{action.column, true});
        if (!created) entry->second.column = action.column;
    } else if (action.kind == Kind::ToggleDirection) {
        // Without a chosen sort there is no direction to turn, and no entry is created.
        if (auto entry = sort_states.find(tab); entry != sort_states.end()) entry->second.ascending = !entry->second.ascending;
    }
}

// A `return` marks the key as used up, while a `break` lets it fall through to handle_tab_key at
// the end. A new global key must return, or the current tab acts on it as well.
bool App::handle_normal_key(const KeyEvent& key) {
    if (key.code.key == Key::Char) {
        const char32_t c = key.code.ch;
        if (c >= U'1' && c <= U'8') {
            // The digit's distance from `1` is the tab index: `3` gives 2, `8` gives 7. `9` is
            // handled apart because its tab opens only while insights are enabled.
            current_tab = tab_from_index(static_cast<std::uint8_t>(c - U'1'));
            return false;
        }
        switch (c) {
            case U'9':
                if (config.insights_enabled) current_tab = Tab::Insights;
                return false;
            case U'?':
                help_open = !help_open;
                help_scroll = 0;
                return false;
            case U',':
                settings_open = !settings_open;
                settings_editing = false;
                // Opened from the Insights tab, the overlay starts at the insights rows; from
                // elsewhere it keeps the row it was last on.
                if (settings_open && current_tab == Tab::Insights) settings_row = settings::AI_INSIGHTS_ROW;
                return false;
            case U'q': return true;
            case U'c':
                if (tui::has(key.modifiers, tui::KeyModifiers::Control)) return true;
                break;  // the capture key of the Packets tab
            case U'p': paused = !paused; return false;
            case U'g': show_geo = !show_geo; return false;
            case U'r': refresh_all(); return false;
            case U'R':
                // Any state other than Armed leads to arming.
                if (recorder.state == collectors::incident::RecorderState::Armed) disarm_flight_recorder();
                else arm_flight_recorder();
                return false;
            case U'F': freeze_flight_recorder("manual freeze"); return false;
            case U'E': export_incident(); return false;
            case U't':
                // These two tabs get `t` themselves through handle_tab_key, so the theme does not
                // step there.
                if (current_tab == Tab::Stats || current_tab == Tab::Timeline) break;
                step_theme();
                return false;
            case U'/': open_filter_line(); return false;
            case U'k': scroll_up_or_stream(); return false;
            case U'j': scroll_down_or_stream(); return false;
            default: break;
        }
    } else {
        switch (key.code.key) {
            case Key::Up: scroll_up_or_stream(); return false;
            case Key::Down: scroll_down_or_stream(); return false;
            case Key::PageUp: scroll(-10); return false;
            case Key::PageDown: scroll(+10); return false;
            case Key::Esc: handle_escape(); return false;
            default: break;
        }
    }
    handle_tab_key(key);
    return false;
}

void App::scroll_up_or_stream() {
    // The open stream view scrolls by its own counter, leaving the packet list behind it in place.
    if (current_tab == Tab::Packets && stream_view_open) decrement(stream_scroll);
    else scroll(-1);
}

void App::scroll_down_or_stream() {
    if (current_tab == Tab::Packets && stream_view_open) ++stream_scroll;
    else scroll(+1);
}

void App::open_filter_line() {
    // An open stream view or traceroute keeps the filter line from opening. The key is used up all
    // the same, on other tabs too.
    if (current_tab == Tab::Packets && !stream_view_open) {
        display_filter_editing = true;
        display_filter_input = display_filter.value_or("");
    } else if (current_tab == Tab::Connections && !traceroute_open) {
        connection_filter_editing = true;
        connection_filter_input = connection_filter.value_or("");
    }
}

void App::step_theme() {
    // Steps from the theme in use, not from the configured name, then brings both in line. Nothing
    // is saved here.
    const std::string_view name = next_theme_name(theme.name);
    config.theme = std::string(name);
    theme = Theme::from_name(name);
}

void App::refresh_all() {
    passes.traffic();
    // The readings land at the next tick.
    passes.interfaces();
    passes.connections();
    passes.network();
    passes.health(network.gateway, first_dns_server(network));
}

// One press undoes one layer: on Packets the first Esc closes the stream view and leaves the
// display filter, and a second one removes the filter.
void App::handle_escape() {
    switch (current_tab) {
        case Tab::Packets:
            if (stream_view_open) {
                stream_view_open = false;
                selected_stream.reset();
                // Withdraws the request that `s` on the Packets tab made for the selected stream
                // when it opened the view.
                packets.keep_stream_payload(std::nullopt);
                stream_scroll = 0;
            } else if (display_filter) {
                display_filter.reset();
                display_filter_input.clear();
            }
            break;
        case Tab::Connections:
            if (traceroute_open) {
                traceroute_open = false;
                traceroute.reset();
            } else if (connection_filter) {
                connection_filter.reset();
                connection_filter_input.clear();
                // Without the filter the row numbers mean other connections, so the selection
                // returns to the top.
                connection_selected = 0;
            }
            break;
        case Tab::Topology: traceroute.reset(); break;
        default: break;
    }
}

void App::handle_tab_key(const KeyEvent& key) {
    // The sort keys mean the same on every tab that has a sort.
    if (is_char(key, U'S')) {
        if (auto entry = sort_states.find(tab_index(current_tab)); entry != sort_states.end())
            entry->second.ascending = !entry->second.ascending;
        return;
    }
    // On a tab without columns the test fails and `s` goes on to the tab's own handler; the
    // Packets tab uses it for the stream view. `S` above ends here on every tab, even with no sort
    // chosen.
    if (const auto columns = sort_columns(current_tab); is_char(key, U's') && !columns.empty()) {
        const auto entry = sort_states.find(tab_index(current_tab));
        // Opens on the column in use, lowered to the last one if the stored number is too large: 7
        // with five columns gives 4. The emptiness test above keeps size() - 1 from wrapping.
        sort_picker.selected = entry == sort_states.end() ? 0 : std::min(entry->second.column, columns.size() - 1);
        sort_picker.query.clear();
        sort_picker.finding = false;
        sort_picker.open = true;
        return;
    }
    // The export takes the collector's whole list, whatever the tab's filters show.
    if (is_char(key, U'e') && (current_tab == Tab::Connections || current_tab == Tab::Processes)) {
        // The connection list is what gets written from the Processes tab as well.
        set_status(export_connections(connections.connections(), export_dir(), file_timestamp()));
        return;
    }
    switch (current_tab) {
        case Tab::Dashboard: handle_dashboard_key(key); break;
        case Tab::Connections: handle_connections_key(key); break;
        case Tab::Interfaces: handle_interfaces_key(key); break;
        case Tab::Packets: handle_packets_key(key); break;
        case Tab::Stats: handle_stats_key(key); break;
        case Tab::Topology: handle_topology_key(key); break;
        case Tab::Timeline: handle_timeline_key(key); break;
        case Tab::Processes: handle_processes_key(key); break;
        case Tab::Insights: handle_insights_key(key); break;
    }
}

}  // namespace lumacord
