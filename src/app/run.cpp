// The run loop: one frame, one event, one handler, and again.
#include <algorithm>
#include <cstdint>

#include "app.hpp"
#include "event.hpp"
#include "remote.hpp"
#include "tui/renderer.hpp"
#include "tui/terminal.hpp"

namespace lumacord {

Result<void> run_app(tui::Terminal& terminal, RemoteSink* remote) {
    tui::Renderer renderer(tui::Renderer::fd_sink(terminal.output_fd()));
    App app;
    const std::uint64_t tick_ms = std::clamp<std::uint64_t>(app.config.refresh_rate_ms, 100, 5000);
    // Declared after the App so it goes first: the reader ends at its next send.
    EventHandler events(tick_ms, terminal.input_fd());
    app.start_first_passes();

    for (;;) {
        if (auto drawn = draw_frame(terminal, renderer, app); !drawn) return drawn;
        auto event = events.next();
        if (!event) return fail("Event channel closed");
        if (const auto* key = std::get_if<Event::Key>(&event->value)) {
            if (app.handle_key(*key)) {
                app.stop_capture();
                return {};
            }
        } else if (const auto* mouse = std::get_if<Event::Mouse>(&event->value)) {
            app.handle_mouse(*mouse);
        } else {
            app.tick();
            if (remote != nullptr) remote->push_snapshot(app.traffic.interfaces(), app.health, app.connections);
        }
    }
}

}  // namespace lumacord
