// The settings editor: the fifteen editable rows of the configuration, their texts and their
// validation, and the popup that shows them.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "config.hpp"
#include "result.hpp"
#include "tui/frame.hpp"
#include "tui/rect.hpp"

namespace lumacord {
class App;
}

namespace lumacord::ui::settings {

inline constexpr std::size_t SETTINGS_ROW_COUNT = 15;
inline constexpr std::size_t LAST_SETTINGS_ROW = SETTINGS_ROW_COUNT - 1;

inline constexpr std::array<std::string_view, SETTINGS_ROW_COUNT> SETTINGS_ROWS = {
    "Theme",         "Default Tab",   "Refresh Rate (ms)", "Capture Interface",   "Show GeoIP",
    "Timeline Window", "Packet Follow", "BPF Filter",      "GeoIP DB Path",       "GeoIP ASN DB Path",
    "Bandwidth Threshold", "Port Scan Threshold", "AI Insights", "AI Model", "AI Endpoint"};

// The start tabs the editor steps through; "processes", which the file accepts, is not among them.
inline constexpr std::array<std::string_view, 8> DEFAULT_TAB_NAMES = {
    "dashboard", "connections", "interfaces", "packets", "stats", "topology", "timeline", "insights"};

// The rows whose change rebuilds or drops the insights engine.
inline constexpr std::size_t AI_INSIGHTS_ROW = 12;
inline constexpr std::size_t AI_ENDPOINT_ROW = 14;

// The text that editing a row starts from.
std::string setting_value_text(const LumacordConfig& config, std::size_t row);

// The value the popup shows for a row: "(auto)" and "(none)" for empty texts, "disabled" or a
// rate for the bandwidth threshold, otherwise the editing text.
std::string setting_shown_text(const LumacordConfig& config, std::size_t row);

// Validates `text` (used as typed, never trimmed) for the row and stores it in `config`; on an
// error the message, and `config` is unchanged.
Result<void> apply_setting(LumacordConfig& config, std::size_t row, const std::string& text);

// The popup's title in at most `max_chars` characters: " Settings — {path} ", the path's directory
// cut in the middle where it is too long (the file's name stays), or " Settings " without a
// configuration path.
std::string settings_title(const std::optional<std::filesystem::path>& path,
                           std::size_t max_chars = std::numeric_limits<std::size_t>::max());

// The popup over `area` (the whole frame): the rows with their values, the message and the hints.
void render_settings(tui::Frame& frame, const App& app, tui::Rect area);

}  // namespace lumacord::ui::settings
