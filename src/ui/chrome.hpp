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

// What tab_at_column gives for a column under no label.
inline constexpr std::uint8_t NO_TAB = 9;

// "[1] Dashboard" ... "[8] Processes", and "[9] Insights" while insights are enabled.
std::vector<std::string> tab_labels(bool insights_enabled);

// The header as one line for a terminal `width` columns wide; `extra` (the screen's own spans) goes
// between the status text and the clock, which ends at the line's last column. The tab numbers, the
// badges and the clock are always drawn; short of room the tab names give way first, then the " │ " separators and the title's
// name; a status that no longer fits with its file's name moves to the footer, and the screen's
// spans are cut or left out.
tui::Line header_line(const App& app, std::span<const tui::Span> extra, std::uint16_t width);

// Whether the header of a terminal `width` columns wide shows the status text (the Packets tab's
// on its second line); when it does not, the footer does.
bool header_shows_status(const App& app, std::uint16_t width);
// The status on a line of its own: " ✓ " and the text, or " ✗ " and a failure's text, cut to the
// width with a file's name kept.
tui::Line status_line(const App& app, std::uint16_t width);

// A status text in at most `max_chars` characters. One that names a file keeps the file's name: the
// middle of the path goes first ("…/lumacord_incident_20261216_225658"), then the words before
// it; any other text is cut at its end with "…".
std::string status_text(std::string_view message, std::size_t max_chars);

// The header line in the area's first row with a rule under it.
void render_header(tui::Frame& frame, const App& app, tui::Rect area);
void render_header(tui::Frame& frame, const App& app, tui::Rect area, std::span<const tui::Span> extra);

// A rule, then one line: a blank, the screen's hints, two blanks when there were any, then the
// global hints. A screen's hint is a key span and what follows it up to a span ending in two
// blanks. A global hint whose key the screen names is left out, and so are the arrows where they
// move nothing. Short of room, hints are left out from the right; "q:Quit" and "?:Help" always
// stay. Then the status, when the header has no room for it (footer_status).
void footer_hints(tui::Frame& frame, const App& app, tui::Rect area, std::span<const tui::Span> hints);
// The status on the footer's last row (on its one line when it has no other) while the header
// has no room for it. Footers that draw their own line (a filter being typed) call it themselves.
void footer_status(tui::Frame& frame, const App& app, tui::Rect area);

// The tab whose label covers the header column, as header_line draws the labels at this width with
// these extra spans; NO_TAB when none does.
std::uint8_t tab_at_column(const App& app, std::uint16_t column, std::uint16_t width,
                           std::span<const tui::Span> extra = {});

}  // namespace lumacord::ui::chrome
