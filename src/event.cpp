// The event reader thread.
#include "event.hpp"

#include <chrono>

#include "fatal.hpp"

namespace lumacord {

void read_terminal_events(tui::InputReader& reader, std::chrono::milliseconds interval, const Sender<Event>& events) {
    using Status = tui::ReadResult::Status;
    using Clock = std::chrono::steady_clock;
    // Ticks run on their own deadline, so continuous input (a held key, a moving pointer) cannot
    // hold back the collectors and leave stale figures on screen.
    auto deadline = Clock::now() + interval;
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) {
            if (!events.send(Event{Event::Tick{}})) return;
            // Counted from the tick sent, not the deadline missed: a late tick is followed one
            // interval later, never by a burst of catch-up ticks.
            deadline = Clock::now() + interval;
            continue;
        }
        // Rounded up: a wait a fraction of a millisecond short would wake just before the deadline.
        const tui::ReadResult r = reader.read(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
        switch (r.status) {
        case Status::Timeout:
        case Status::Ignored:
            break;
        case Status::Event:
            if (const auto* key = std::get_if<tui::KeyEvent>(&r.event)) {
                if (key->kind == tui::KeyEventKind::Press && !events.send(Event{*key})) return;
            } else if (!events.send(Event{std::get<tui::MouseEvent>(r.event)})) {
                return;
            }
            break;
        case Status::Woken:
            // The program is asked to stop: one more event so the run loop looks, and no more input.
            (void)events.send(Event{Event::Tick{}});
            return;
        case Status::Eof:
        case Status::Error:
            // After a hang-up the descriptor reports the same at once on every read: going on
            // would spin. Ending drops the sender, and the run loop learns the channel closed.
            return;
        }
    }
}

EventHandler::EventHandler(std::uint64_t tick_ms, int input_fd, int wake_fd)
    : EventHandler(make_channel<Event>(), tick_ms, input_fd, wake_fd) {}

EventHandler::EventHandler(std::pair<Sender<Event>, Receiver<Event>> channel, std::uint64_t tick_ms, int input_fd,
                           int wake_fd)
    : receiver_(std::move(channel.second)) {
    const auto interval = std::chrono::milliseconds(static_cast<std::int64_t>(tick_ms));
    spawn_detached([sender = std::move(channel.first), interval, input_fd, wake_fd] {
        tui::InputReader reader(input_fd, std::chrono::milliseconds(30), wake_fd);
        read_terminal_events(reader, interval, sender);
    });
}

}  // namespace lumacord
