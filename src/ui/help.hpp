// The help overlay: every key of the program, grouped by tab, in a scrollable popup.
#pragma once

#include "tui/frame.hpp"
#include "tui/rect.hpp"

namespace lumacord {
class App;
}

namespace lumacord::ui::help {

// The popup centred in `area` (80 % of it, at least 60 x 20, at most the area).
tui::Rect help_popup_area(tui::Rect area);

void render_help(tui::Frame& frame, const App& app, tui::Rect area);

}  // namespace lumacord::ui::help
