// Tabs whose screens are not written yet draw the header bar, an empty body and the footer. A
// screen module that defines its render_*_tab removes the stand-in here.
#include "app.hpp"
#include "tui/layout.hpp"
#include "ui/chrome.hpp"
#include "ui/common.hpp"
#include "ui/screens.hpp"

namespace lumacord::ui {

void render_pending_tab(tui::Frame& frame, const App& app, tui::Rect area) {
    using tui::Constraint;
    const auto rows = common::screen_bands(area, {Constraint::Min(0)});
    chrome::render_header(frame, app, rows[0]);
    chrome::footer_hints(frame, app, rows[2], {});
}

}  // namespace lumacord::ui
