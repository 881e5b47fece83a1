// The run loop: one frame, one event, one handler, and again.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "app.hpp"
#include "event.hpp"
#include "remote.hpp"
#include "stop_signal.hpp"
#include "tui/renderer.hpp"
#include "tui/terminal.hpp"

namespace lumacord {

namespace {
constexpr auto BATCH_TIME = std::chrono::milliseconds(100);
}  // namespace

Result<void> run_app(tui::Terminal& terminal, RemoteSink* remote) {
    tui::Renderer renderer(tui::Renderer::fd_sink(terminal.output_fd()));
    App app;
    const std::uint64_t tick_ms = std::clamp<std::uint64_t>(app.config.refresh_rate_ms, 100, 5000);
    // Declared after the App so it goes first: the reader ends at its next send.
    EventHandler events(tick_ms, terminal.input_fd(), stop_signal::wake_fd());
    app.start_first_passes();

    // True when the event asks to quit, or a signal asked the program to stop.
    auto handle = [&](const Event& event) {
        if (stop_signal::requested() != 0) return true;
        if (const auto* key = std::get_if<Event::Key>(&event.value)) return app.handle_key(*key);
        if (const auto* mouse = std::get_if<Event::Mouse>(&event.value)) {
            app.handle_mouse(*mouse);
        } else {
            app.tick();
            if (remote != nullptr) remote->push_snapshot(app.traffic.interfaces(), app.health, app.connections);
        }
        return false;
    };
    for (;;) {
        if (auto drawn = draw_frame(terminal, renderer, app); !drawn) return drawn;
        auto event = events.next();
        // A closed terminal window sends SIGHUP and ends the input: the stop, not an error.
        if (!event && stop_signal::requested() == 0) return fail("Event channel closed");
        bool quit = !event || handle(*event);
        // Events that queued up while a frame was drawn are handled before the next one: a paste
        // of thousands of characters costs a few frames, not one per character. The time bound
        // keeps the screen moving under a flood.
        const auto until = std::chrono::steady_clock::now() + BATCH_TIME;
        while (!quit && std::chrono::steady_clock::now() < until) {
            auto more = events.try_next();
            if (!more) break;
            quit = handle(*more);
        }
        if (quit) {
            app.stop_capture();
            return {};
        }
    }
}

}  // namespace lumacord
