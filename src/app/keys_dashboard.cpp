// The Dashboard tab's own keys.
//
// None: the help lists the arrows and `s` for the Dashboard, but it has no selection to move and
// no table to sort, so they do nothing here.
#include "app.hpp"

namespace lumacord {

void App::handle_dashboard_key(const tui::KeyEvent&) {}

}  // namespace lumacord
