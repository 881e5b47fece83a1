// The Stats tab's own key: `t` steps the highlighted range chip (no figure depends on it).
#include "app.hpp"

namespace lumacord {

void App::handle_stats_key(const tui::KeyEvent& key) {
    if (tui::is_char(key, U't')) stats_range = next(stats_range);
}

}  // namespace lumacord
