// Settings rows: what the popup shows, what editing starts from and what a commit accepts.
#include "ui/settings.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "app.hpp"
#include "collectors/command.hpp"
#include "format.hpp"
#include "theme.hpp"
#include "tui/block.hpp"
#include "tui/clear.hpp"
#include "ui/common.hpp"

namespace lumacord::ui::settings {

namespace {

// Matched exactly by apply_setting, with no lowercasing, so "5m" is accepted and "5M" is refused.
constexpr std::array<std::string_view, 5> TIMELINE_WINDOWS = {"1m", "5m", "15m", "30m", "1h"};

std::string on_off(bool value) { return value ? "on" : "off"; }

// N is deduced from the argument, so lists of different lengths share one helper and an error
// message always names the same values that contains() checked.
template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& names) {
    return fmt::format("{}", fmt::join(names, ", "));
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
    for (auto n : names)
        if (n == name) return true;
    return false;
}

// The limit passed is the full 64-bit range, so a narrower range is the caller's job, as the
// refresh rate row does with 100 to 5000.
std::optional<std::uint64_t> unsigned_number(std::string_view text) {
    return collectors::command::parse_unsigned_decimal(text, std::numeric_limits<std::uint64_t>::max());
}

// The empty optional means "not a boolean word" and must stay distinct from false, or a typing
// mistake would switch the setting off. Case is folded first, so "ON" and "Yes" both give true.
std::optional<bool> boolean_word(std::string_view text) {
    const std::string word = lowercase(text);
    if (word == "1" || word == "on" || word == "yes" || word == "true") return true;
    if (word == "0" || word == "no" || word == "off" || word == "false") return false;
    return std::nullopt;
}

// Whole units with the remainder cut, unlike format_rate: 1999999 shows as 1 MB/s.
std::string threshold_rate(std::uint64_t v) {
    // The largest unit is tested first because a big value passes every later test as well.
    // 2500000 fails the GB test, passes the MB one and shows as 2 MB/s, while 999 falls through to
    // 999 B/s.
    if (v >= 1'000'000'000) return fmt::format("{} GB/s", v / 1'000'000'000);
    if (v >= 1'000'000) return fmt::format("{} MB/s", v / 1'000'000);
    if (v >= 1'000) return fmt::format("{} KB/s", v / 1'000);
    return fmt::format("{} B/s", v);
}

std::string or_placeholder(const std::string& text, std::string_view placeholder) {
    return text.empty() ? std::string(placeholder) : text;
}

// The field is written only after the word is recognised, which keeps apply_setting's promise that
// a refused text leaves the configuration unchanged.
Result<void> store_boolean(bool& field, std::string_view text) {
    const auto value = boolean_word(text);
    if (!value) return fail("Use on/off");
    field = *value;
    return {};
}

}  // namespace

// The case numbers are positions in SETTINGS_ROWS, and apply_setting and setting_shown_text use
// the same ones. A row inserted in the middle shifts the numbers in all three switches and in the
// named row constants. Each boolean comes out as "on" or "off", words that store_boolean reads
// back, so committing an unedited row changes nothing.
std::string setting_value_text(const LumacordConfig& config, std::size_t row) {
    switch (row) {
        case 0: return config.theme;
        case 1: return config.default_tab;
        case 2: return std::to_string(config.refresh_rate_ms);
        case 3: return config.capture_interface;
        case 4: return on_off(config.show_geo);
        case 5: return config.timeline_window;
        case 6: return on_off(config.packet_follow);
        case 7: return config.bpf_filter;
        case 8: return config.geoip_db;
        case 9: return config.geoip_asn_db;
        case 10: return std::to_string(config.alerts.bandwidth_threshold);
        case 11: return std::to_string(config.alerts.port_scan_threshold);
        case 12: return on_off(config.insights_enabled);
        case 13: return config.insights_model;
        case 14: return config.insights_endpoint;
        default: return {};
    }
}

// Placeholders and units exist only in this text. If editing started from it, committing "(auto)"
// untouched would store those characters as the interface name, since row 3 accepts any text.
std::string setting_shown_text(const LumacordConfig& config, std::size_t row) {
    switch (row) {
        case 3: return or_placeholder(config.capture_interface, "(auto)");
        case 7: return or_placeholder(config.bpf_filter, "(none)");
        case 8: return or_placeholder(config.geoip_db, "(none)");
        case 9: return or_placeholder(config.geoip_asn_db, "(none)");
        case 10: {
            const std::uint64_t v = config.alerts.bandwidth_threshold;
            // Zero is caught before the rate is formatted, otherwise it would read "0 B/s" and
            // hide that the row counts as disabled.
            return v == 0 ? "disabled" : threshold_rate(v);
        }
        default: return setting_value_text(config, row);
    }
}

// Every case that validates does so before it assigns, so a failure returns with the old value in
// place. Rows 3, 7, 8, 9 and 14 take any text, including an empty one.
Result<void> apply_setting(LumacordConfig& config, std::size_t row, const std::string& text) {
    switch (row) {
        case 0: {
            const std::string name = lowercase(text);
            if (!contains(THEME_NAMES, name)) return fail("Invalid theme. Use: " + joined(THEME_NAMES));
            config.theme = name;
            return {};
        }
        case 1: {
            // The lowercased name is what gets stored, so typing "Packets" saves "packets", the
            // spelling listed in DEFAULT_TAB_NAMES.
            const std::string name = lowercase(text);
            if (!contains(DEFAULT_TAB_NAMES, name)) return fail("Invalid tab. Use: " + joined(DEFAULT_TAB_NAMES));
            config.default_tab = name;
            return {};
        }
        case 2: {
            const auto n = unsigned_number(text);
            if (!n) return fail("Must be a number");
            // Both bounds are inclusive: 100 and 5000 are stored, 99 and 5001 are refused. A text
            // that is no number has already returned with its own message.
            if (*n < 100 || *n > 5000) return fail("Must be 100–5000");
            config.refresh_rate_ms = *n;
            return {};
        }
        case 3: config.capture_interface = text; return {};
        case 4: return store_boolean(config.show_geo, text);
        case 5:
            if (!contains(TIMELINE_WINDOWS, text)) return fail("Use: " + joined(TIMELINE_WINDOWS));
            config.timeline_window = text;
            return {};
        case 6: return store_boolean(config.packet_follow, text);
        case 7: config.bpf_filter = text; return {};
        case 8: config.geoip_db = text; return {};
        case 9: config.geoip_asn_db = text; return {};
        case 10: {
            // The number is a plain count of bytes per second, not the rate the popup shows: a row
            // displayed as 1 MB/s may open for editing as 1500000. Entering 0 makes the row read
            // "disabled".
            const auto n = unsigned_number(text);
            if (!n) return fail("Must be a number (bytes/sec)");
            config.alerts.bandwidth_threshold = *n;
            return {};
        }
        case 11: {
            const auto n = unsigned_number(text);
            if (!n) return fail("Must be a number");
            config.alerts.port_scan_threshold = *n;
            return {};
        }
        case 12: return store_boolean(config.insights_enabled, text);
        case 13:
            // Of the free text rows only this one refuses an empty value.
            if (text.empty()) return fail("Model name cannot be empty");
            config.insights_model = text;
            return {};
        case 14: config.insights_endpoint = text; return {};
        default: return fail("No such setting");
    }
}

std::string settings_title(const std::optional<std::filesystem::path>& path, std::size_t max_chars) {
    if (!path) return " Settings ";
    // With 40 characters for the title the path gets 27. The comparison comes before the
    // subtraction because the operands are unsigned and a smaller max_chars would wrap to a huge
    // width.
    constexpr std::size_t FRAME = 13;  // " Settings — " and the blank after the path
    return fmt::format(" Settings — {} ",
                       truncate_path(collectors::command::decode_utf8_lossy(path->string()), max_chars > FRAME ? max_chars - FRAME : 1));
}

void render_settings(tui::Frame& frame, const App& app, tui::Rect area) {
    using tui::Line;
    using tui::Span;
    const Theme& theme = app.theme;
    // Room is kept for a margin of two cells on each side. The popup wants 60% of the width but at
    // least 50 columns, and the room caps both: a width of 120 gives 72, 80 gives 50 and 40 gives
    // 36.
    const std::uint32_t room_w = area.width < 4 ? 0 : area.width - 4u;
    const std::uint32_t room_h = area.height < 4 ? 0 : area.height - 4u;
    const auto w = static_cast<std::uint16_t>(std::min(room_w, std::max(std::uint32_t{area.width} * 60 / 100, 50u)));
    const auto h = static_cast<std::uint16_t>(std::min(room_h, 22u));
    const tui::Rect popup{static_cast<std::uint16_t>(area.x + (area.width - w) / 2),
                          static_cast<std::uint16_t>(area.y + (area.height - h) / 2), w, h};
    // The cells under the popup already hold the tab drawn before it, so they are cleared first or
    // that text would show between the settings.
    frame.render_widget(tui::Clear{}, popup);
    const auto block = tui::Block::bordered().border_style(tui::fg(theme.accent))
                           .title(Line(settings_title(config_path(), w > 2 ? w - 2u : 0u)));
    const tui::Rect inner = block.inner(popup);
    frame.render_widget(block, popup);
    // This return also protects the row arithmetic below, where inner.height - 1u would wrap for a
    // height of 0.
    if (inner.height == 0 || inner.width == 0) return;

    std::vector<Line> lines;
    for (std::size_t row = 0; row < SETTINGS_ROW_COUNT; ++row) {
        const bool selected = row == app.settings_row;
        const tui::Style label_style = selected ? tui::fg(theme.highlight).bold() : tui::fg(theme.accent);
        // The marker and its blank replacement are both two columns wide, so labels stay put as
        // the selection moves.
        Line line(std::vector<Span>{Span(selected ? "▸ " : "  ", label_style),
                                    Span(pad_right(SETTINGS_ROWS[row], 22), label_style)});
        const std::string value = setting_shown_text(app.config, row);
        // The editing test comes first, so while rows 0 and 1 are being edited they show the typed
        // text with its cursor instead of the cycling arrows.
        if (selected && app.settings_editing)
            line.push(Span(app.settings_input + "▏", tui::fg(theme.text).bg_(theme.selection_bg)));
        else if (selected && row <= 1)
            line.push(Span("◀ " + value + " ▶", tui::fg(theme.text)));
        else
            line.push(Span(value, tui::fg(selected ? theme.text : theme.text_muted)));
        lines.push_back(std::move(line));
    }
    // A blank line separates the rows from the message, and without a message an empty line takes
    // its place.
    lines.emplace_back();
    if (app.settings_message)
        lines.emplace_back(Span("  " + *app.settings_message,
                                tui::fg(common::is_failure_message(*app.settings_message) ? theme.error : theme.good)));
    else lines.emplace_back();

    // The last inner row is reserved for the hints. In a low popup the lines that don't fit are
    // dropped from the bottom, so the message goes before any setting does.
    const std::size_t rows = inner.height - 1u;
    for (std::size_t i = 0; i < rows && i < lines.size(); ++i)
        lines[i].render_in(frame.buffer(), tui::Rect{inner.x, static_cast<std::uint16_t>(inner.y + i), inner.width, 1});

    const tui::Style key = tui::fg(theme.key_hint).bold();
    std::vector<Span> hint;
    // The same order of cases as for the values above keeps the hints in step with what the
    // selected row shows.
    if (app.settings_editing)
        hint = {Span("Enter", key), Span(":Apply  "), Span("Esc", key), Span(":Cancel")};
    else if (app.settings_row <= 1)
        hint = {Span("←→", key), Span(":Cycle  "), Span("↑↓", key), Span(":Navigate  "),
                Span("S", key),  Span(":Save  "),  Span("Esc", key), Span(":Close")};
    else
        hint = {Span("↑↓", key), Span(":Navigate  "), Span("Enter", key), Span(":Edit  "),
                Span("S", key),  Span(":Save  "),     Span("Esc", key),   Span(":Close")};
    Line(std::move(hint))
        .render_in(frame.buffer(), tui::Rect{inner.x, static_cast<std::uint16_t>(inner.bottom() - 1), inner.width, 1},
                   tui::Alignment::Center);
}

}  // namespace lumacord::ui::settings
