// The Interfaces tab's own keys: `f` steps the filter. `s`, `S` and the scrolling keys are the
// central key handler's.
#include "app.hpp"

namespace lumacord {

void App::handle_interfaces_key(const tui::KeyEvent& key) {
    if (key.code.key != tui::Key::Char || key.code.ch != U'f') return;
    interface_filter = next(interface_filter);
    interface_selected.reset();
}

}  // namespace lumacord
