// The Processes tab's own keys: Enter shows the highlighted process's connections on the
// Connections tab. `s`, `S`, `e` and the scrolling keys are the central key handler's.
#include "app/keys_processes.hpp"

#include <algorithm>

#include "app.hpp"
#include "ui/connections.hpp"
#include "ui/processes.hpp"

namespace lumacord {

void select_process_at(App& app, std::uint16_t row) {
    const auto* key = app.drawn.processes.at_or_last(row);
    if (!key) return;
    const auto rows = ui::processes::sorted_processes(app);
    const auto at = std::find_if(rows.begin(), rows.end(), [&](const collectors::process_bandwidth::ProcessBandwidth& p) {
        return p.process_name == key->first && p.pid == key->second;
    });
    if (at != rows.end()) app.process_selected = static_cast<std::size_t>(at - rows.begin());
}

void App::handle_processes_key(const tui::KeyEvent& key) {
    if (key.code.key != tui::Key::Enter) return;
    const auto rows = ui::processes::sorted_processes(*this);
    // The process the last frame drew highlighted, wherever the list holds it now.
    auto at = rows.end();
    if (const auto& drawn = this->drawn.processes.selected) {
        at = std::find_if(rows.begin(), rows.end(), [&](const collectors::process_bandwidth::ProcessBandwidth& p) {
            return p.process_name == drawn->first && p.pid == drawn->second;
        });
    } else if (const auto row = ui::connections::selected_row(process_selected, rows.size())) {
        at = rows.begin() + static_cast<std::ptrdiff_t>(*row);
    }
    if (at == rows.end()) return;
    const auto& process = *at;
    // The "pid:N" stand-in of nameless sockets is no name to filter on: it matches no connection.
    if (process.process_name == "pid:" + std::to_string(process.pid.value_or(0))) return;
    connection_filter = process.process_name;
    connection_filter_input = process.process_name;
    connection_filter_editing = false;
    connection_selected = 0;
    current_tab = Tab::Connections;
}

}  // namespace lumacord
