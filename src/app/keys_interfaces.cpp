// The Interfaces tab's own keys: `f` steps the filter. `s`, `S` and the scrolling keys are the
// central key handler's. A click selects the row drawn under the pointer.
#include "app/keys_interfaces.hpp"

#include "app.hpp"
#include "ui/common.hpp"
#include "ui/interfaces.hpp"

namespace lumacord {

void select_interface_at(App& app, std::uint16_t row) {
    const std::size_t count = ui::interfaces::listed_interfaces(app, app.traffic.interfaces()).size();
    if (auto index = ui::common::list_row_at(ui::interfaces::interface_rows(app.frame_area),
                                             app.interface_selected.value_or(0), count, row))
        app.interface_selected = *index;
}

void App::handle_interfaces_key(const tui::KeyEvent& key) {
    if (key.code.key != tui::Key::Char || key.code.ch != U'f') return;
    interface_filter = next(interface_filter);
    interface_selected.reset();
}

}  // namespace lumacord
