// Settings rows: what editing starts from and what a commit accepts.
//
// The popup is still to be written: until then it shows its frame only.
#include "ui/settings.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "app.hpp"
#include "collectors/command.hpp"
#include "theme.hpp"
#include "tui/block.hpp"
#include "tui/clear.hpp"

namespace lumacord::ui::settings {

namespace {

constexpr std::array<std::string_view, 5> TIMELINE_WINDOWS = {"1m", "5m", "15m", "30m", "1h"};

std::string on_off(bool value) { return value ? "on" : "off"; }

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

std::optional<std::uint64_t> unsigned_number(std::string_view text) {
    return collectors::command::parse_unsigned_decimal(text, std::numeric_limits<std::uint64_t>::max());
}

std::optional<bool> boolean_word(std::string_view text) {
    const std::string word = lowercase(text);
    if (word == "1" || word == "on" || word == "yes" || word == "true") return true;
    if (word == "0" || word == "no" || word == "off" || word == "false") return false;
    return std::nullopt;
}

Result<void> store_boolean(bool& field, std::string_view text) {
    const auto value = boolean_word(text);
    if (!value) return fail("Use on/off");
    field = *value;
    return {};
}

}  // namespace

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

Result<void> apply_setting(LumacordConfig& config, std::size_t row, const std::string& text) {
    switch (row) {
        case 0: {
            const std::string name = lowercase(text);
            if (!contains(THEME_NAMES, name)) return fail("Invalid theme. Use: " + joined(THEME_NAMES));
            config.theme = name;
            return {};
        }
        case 1: {
            const std::string name = lowercase(text);
            if (!contains(DEFAULT_TAB_NAMES, name)) return fail("Invalid tab. Use: " + joined(DEFAULT_TAB_NAMES));
            config.default_tab = name;
            return {};
        }
        case 2: {
            const auto n = unsigned_number(text);
            if (!n) return fail("Must be a number");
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
            if (text.empty()) return fail("Model name cannot be empty");
            config.insights_model = text;
            return {};
        case 14: config.insights_endpoint = text; return {};
        default: return fail("No such setting");
    }
}

void render_settings(tui::Frame& frame, const App& app, tui::Rect area) {
    const std::uint32_t room_w = area.width < 4 ? 0 : area.width - 4u;
    const std::uint32_t room_h = area.height < 4 ? 0 : area.height - 4u;
    const auto w = static_cast<std::uint16_t>(std::min(room_w, std::max(std::uint32_t{area.width} * 60 / 100, 50u)));
    const auto h = static_cast<std::uint16_t>(std::min(room_h, 22u));
    const tui::Rect popup{static_cast<std::uint16_t>(area.x + (area.width - w) / 2),
                          static_cast<std::uint16_t>(area.y + (area.height - h) / 2), w, h};
    frame.render_widget(tui::Clear{}, popup);
    frame.render_widget(tui::Block::bordered().border_style(tui::fg(app.theme.accent)).title(tui::Line(" Settings ")),
                        popup);
}

}  // namespace lumacord::ui::settings
