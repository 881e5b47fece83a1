// Key handling.
#include "app.hpp"

namespace lumacord {

bool App::handle_key(const tui::KeyEvent& key) {
    if (key.code.key != tui::Key::Char) return false;
    // Any modifier on q still quits (Ctrl+q and Alt+q act as q); c quits only with Control.
    if (key.code.ch == U'q') return true;
    return key.code.ch == U'c' && tui::has(key.modifiers, tui::KeyModifiers::Control);
}

}  // namespace lumacord
