// The chrome around every screen: the header bar (title, tab bar, state badges, status text, the
// screen's own spans, clock) above a rule, and the key-hint footer below a rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tui/frame.hpp"
#include "tui/rect.hpp"
#include "tui/text.hpp"

namespace lumacord {
class App;
}

namespace lumacord::ui::chrome {

// Width of the title span "◉ LumaCord ": the first tab label starts here.
inline constexpr std::uint16_t TITLE_WIDTH = 11;
// What tab_at_column gives for a column under no label.
inline constexpr std::uint8_t NO_TAB = 9;

// "[1] Dashboard" ... "[8] Processes", and "[9] Insights" while insights are enabled.
std::vector<std::string> tab_labels(bool insights_enabled);

// The header as one line for a terminal `width` columns wide; `extra` (the screen's own spans) goes
// between the status text and the clock. When the whole line does not fit, tab labels shrink to
// "[n]" (the inactive ones first), then the status text and then the screen's spans are cut or left
// out, so the badges and the clock stay in view.
tui::Line header_line(const App& app, std::span<const tui::Span> extra, std::uint16_t width);

// A status text in at most `max_chars` characters. One that names a file keeps the file's name: the
// middle of the path goes first ("…/lumacord_incident_20261216_225658"), then the words before
// it; any other text is cut at its end with "…".
std::string status_text(std::string_view message, std::size_t max_chars);

// The header line in the area's first row with a rule under it.
void render_header(tui::Frame& frame, const App& app, tui::Rect area);
void render_header(tui::Frame& frame, const App& app, tui::Rect area, std::span<const tui::Span> extra);

// A rule, then one line: a blank, the screen's hints, two blanks when there were any, then the
// global hints. A screen's hint is a key span and what follows it up to a span ending in two
// blanks. Short of room, hints are left out from the right; "q:Quit" and "?:Help" always stay.
void footer_hints(tui::Frame& frame, const App& app, tui::Rect area, std::span<const tui::Span> hints);

// The tab whose label covers the header column, as header_line draws the labels at this width with
// these extra spans; NO_TAB when none does.
std::uint8_t tab_at_column(const App& app, std::uint16_t column, std::uint16_t width,
                           std::span<const tui::Span> extra = {});

}  // namespace lumacord::ui::chrome
