// The help overlay: every key of the program, grouped by tab, in a scrollable popup.
#pragma once

#include <string_view>
#include <vector>

#include "tui/frame.hpp"
#include "tui/rect.hpp"
#include "tui/text.hpp"

namespace lumacord {
class App;
}

namespace lumacord::ui::help {

// The whole help text: headings, key rows and the empty lines between sections.
std::vector<tui::Line> help_lines();

// One key row: two blanks, the key padded to 16 characters (a longer key is neither cut nor
// followed by a blank), the description.
tui::Line help_row(std::string_view key, std::string_view description);

// The popup centred in `area` (80 % of it, at least 60 x 20, at most the area).
tui::Rect help_popup_area(tui::Rect area);

// The popup over `area` (the whole frame), from line `help_scroll`, at most up to the last page.
void render_help(tui::Frame& frame, const App& app, tui::Rect area);

}  // namespace lumacord::ui::help
