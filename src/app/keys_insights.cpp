// The Insights tab's own key: `a` hands the engine a fresh snapshot at once. The scroll keys are
// the central key handler's.
#include "app.hpp"

namespace lumacord {

void App::handle_insights_key(const tui::KeyEvent& key) {
    if (key.code.key == tui::Key::Char && key.code.ch == U'a' && insights) insights->submit(insight_snapshot());
}

}  // namespace lumacord
