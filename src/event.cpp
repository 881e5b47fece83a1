// The event reader thread.
#include "event.hpp"

#include "fatal.hpp"

namespace lumacord {

void read_terminal_events(tui::InputReader& reader, std::chrono::milliseconds interval, const Sender<Event>& events) {
    using Status = tui::ReadResult::Status;
    for (;;) {
        const tui::ReadResult r = reader.read(interval);
        switch (r.status) {
        case Status::Timeout:
            if (!events.send(Event{Event::Tick{}})) return;
            break;
        case Status::Event:
            if (const auto* key = std::get_if<tui::KeyEvent>(&r.event)) {
                if (key->kind == tui::KeyEventKind::Press && !events.send(Event{*key})) return;
            } else if (!events.send(Event{std::get<tui::MouseEvent>(r.event)})) {
                return;
            }
            break;
        case Status::Ignored:
            break;
        case Status::Eof:
        case Status::Error:
            // After a hang-up the descriptor reports the same at once on every read: going on
            // would spin. Ending drops the sender, and the run loop learns the channel closed.
            return;
        }
    }
}

EventHandler::EventHandler(std::uint64_t tick_ms, int input_fd)
    : EventHandler(make_channel<Event>(), tick_ms, input_fd) {}

EventHandler::EventHandler(std::pair<Sender<Event>, Receiver<Event>> channel, std::uint64_t tick_ms, int input_fd)
    : receiver_(std::move(channel.second)) {
    const auto interval = std::chrono::milliseconds(static_cast<std::int64_t>(tick_ms));
    spawn_detached([sender = std::move(channel.first), interval, input_fd] {
        tui::InputReader reader(input_fd);
        read_terminal_events(reader, interval, sender);
    });
}

}  // namespace lumacord
