// Building the application state, and the clock-driven step.
#include "app.hpp"

namespace lumacord {

App::App() : config(LumacordConfig::load()), theme(Theme::from_name(config.theme)) {}

void App::handle_mouse(const tui::MouseEvent&) {}

void App::tick() {}

}  // namespace lumacord
