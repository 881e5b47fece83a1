// The Interfaces tab's own keys: `f` steps the filter. `s`, `S` and the scrolling keys are the
// central key handler's. A click selects the row drawn under the pointer.
#include "app/keys_interfaces.hpp"

#include <algorithm>

#include "app.hpp"
#include "ui/interfaces.hpp"

namespace lumacord {

void select_interface_at(App& app, std::uint16_t row) {
    // The interface drawn there: a sample since may have re-sorted the list or changed its filter's answer.
    const std::string* name = app.drawn.interfaces.at_or_last(row);
    if (!name) return;
    const auto rows = ui::interfaces::listed_interfaces(app, app.traffic.interfaces());
    const auto at = std::find_if(rows.begin(), rows.end(), [&](const auto& s) { return s.name == *name; });
    if (at != rows.end()) app.interface_selected = static_cast<std::size_t>(at - rows.begin());
}

void App::handle_interfaces_key(const tui::KeyEvent& key) {
    if (key.code.key != tui::Key::Char || key.code.ch != U'f') return;
    interface_filter = next(interface_filter);
    interface_selected.reset();
}

}  // namespace lumacord
