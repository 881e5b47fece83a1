// The application state and the run loop that owns it. For now the state holds only the
// configuration and theme, draws an empty frame and quits on q or Ctrl+C; the collectors, screens
// and the rest of the key map build on this shape.
#pragma once

#include "config.hpp"
#include "result.hpp"
#include "theme.hpp"
#include "tui/input.hpp"

namespace lumacord {

// The remote metrics stream; run_app is handed none while the sender does not exist yet.
class RemoteSink;

namespace tui {
class Terminal;
class Renderer;
}  // namespace tui

class App {
public:
    // Loads the configuration; cannot fail.
    App();

    // True when the key asks to quit.
    bool handle_key(const tui::KeyEvent& key);
    void handle_mouse(const tui::MouseEvent& mouse);
    void tick();

    LumacordConfig config;
    Theme theme;
};

// Draws one whole screen at the terminal's current size.
Result<void> draw_frame(const tui::Terminal& terminal, tui::Renderer& renderer, App& app);

// On a terminal already set up: builds the App, starts the event thread and runs draw, wait,
// handle until a key asks to quit (success) or a frame cannot be drawn or the event channel
// closes (error). `remote` may be null.
Result<void> run_app(tui::Terminal& terminal, RemoteSink* remote);

}  // namespace lumacord
