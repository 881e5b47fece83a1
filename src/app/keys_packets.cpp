// The Packets tab's own keys.
//
// None yet: they come with the tab's screen.
#include "app.hpp"

namespace lumacord {

void App::handle_packets_key(const tui::KeyEvent&) {}

}  // namespace lumacord
