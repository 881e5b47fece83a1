// The Timeline tab: one list, newest first, of what happened on the host (alerts, connections
// opening and closing, RTT spikes, interface changes, DNS errors seen in captured packets), under
// a filter bar and an ACTIVITY strip of per-second traffic coloured by each second's worst event.
// The list is rebuilt from the sources on every frame and kept nowhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/tabs.hpp"
#include "collectors/connection_history.hpp"
#include "collectors/network_intel/alert.hpp"
#include "collectors/packets.hpp"
#include "collectors/traffic.hpp"
#include "theme.hpp"
#include "tui/frame.hpp"
#include "tui/rect.hpp"
#include "ui/drawn_rows.hpp"

namespace lumacord {
class App;
}

namespace lumacord::ui::timeline {

using Clock = std::chrono::steady_clock;
using RttHistory = std::deque<std::optional<double>>;

// Worst first.
enum class EventSeverity : std::uint8_t { Crit = 0, Warn = 1, Info = 2, Ok = 3 };
enum class EventCategory : std::uint8_t { Conn = 0, Dns = 1, Rtt = 2, Iface = 3, Alert = 4 };

// "CRIT", "WARN", "INFO", "OK".
std::string_view label(EventSeverity severity);
// "CONN", "DNS", "RTT", "IFACE", "ALERT".
std::string_view label(EventCategory category);
// `error`, `warning`, `info`, `good`.
tui::Color severity_color(const Theme& theme, EventSeverity severity);

struct TimelineEvent {
    std::string text;    // the EVENT column
    std::string detail;  // the column after it
    Clock::time_point time;
    EventSeverity severity = EventSeverity::Info;
    EventCategory category = EventCategory::Conn;
    // A connection event's remote address, for Enter's jump; never drawn.
    std::optional<std::string> remote_addr;
};

// ---- The sources, one builder each (appending in source order) ----

void append_alert_events(std::vector<TimelineEvent>& out, const std::deque<collectors::network_intel::Alert>& alerts);
void append_connection_events(std::vector<TimelineEvent>& out,
                              std::span<const collectors::connections::TrackedConnection> entries);
// The newest of the last 20 entries that is above 50 ms and twice the mean of every present
// sample; nothing with fewer than 5 present samples. `name` is "gateway" or "DNS". The event is
// stamped with its probe's time from `times` (in step with the history, newest last); a spike
// whose time is unknown gives no event rather than a made-up age.
std::optional<TimelineEvent> rtt_spike(std::string_view name, const RttHistory& history,
                                       const std::deque<Clock::time_point>& times);
void append_interface_events(std::vector<TimelineEvent>& out, const std::deque<InterfaceEvent>& events);
// DNS errors among the newest 200 records. A record's capture time (wall clock, `timestamp_ns`)
// is placed on the monotonic clock against `wall_now_ns`, never after `now`; a record without a
// stamp is stamped `now`.
void append_dns_error_events(std::vector<TimelineEvent>& out, collectors::packets::PacketSpan records,
                             Clock::time_point now, std::int64_t wall_now_ns);

// Stable: equal times keep their order.
void sort_newest_first(std::vector<TimelineEvent>& events);

// Every source of the App, newest first (equal times in build order). Each source is held only
// for its own step: the health lock for the spikes, the store's read guard for the DNS errors.
std::vector<TimelineEvent> timeline_events(const App& app, Clock::time_point now);

// Whether an event passes a filter; alerts pass only "all", "crit" and "warn".
bool passes_filter(const TimelineEvent& event, TimelineFilter filter);
// The events passing the App's filter, in list order.
std::vector<const TimelineEvent*> filter_timeline_events(const std::vector<TimelineEvent>& events, const App& app);

// ---- Texts ----

// "{}s ago", "{}m ago", "{}h ago", "{}d ago" of whole seconds from `time` to `now` (0 if negative).
std::string event_age_text(Clock::time_point time, Clock::time_point now);
// How long a connection was seen: "{}s", "{}m{}s", "{}h{}m".
std::string seen_duration_text(Clock::duration seen);
// The session's length: "{}s", "{}m", "{}h{}m".
std::string session_duration_text(Clock::duration length);

// ---- The ACTIVITY strip ----

// The strip's `width` columns, the last one the newest sample: each column's traffic and colour
// (`error` for a sample holding a Crit event, `warning` a Warn one, else `good`). `rx` is the
// summed receive rate, oldest first, one sample every `sample_every` (the tick): an event lies in
// the sample of its age on that scale, whatever the refresh rate.
struct ActivityStrip {
    std::vector<std::uint64_t> values;
    std::vector<tui::Color> colors;
};
ActivityStrip activity_strip(const std::vector<std::uint64_t>& rx, const std::vector<TimelineEvent>& events,
                             Clock::time_point now, Clock::duration sample_every, std::size_t width,
                             const Theme& theme);
// The receive rate of every interface but loopback, aligned at the oldest samples.
std::vector<std::uint64_t> activity_traffic(const std::vector<collectors::traffic::InterfaceStats>& interfaces);

// ---- Where the event rows are ----

// The tab's bands: header bar, filter bar, ACTIVITY block, EVENTS block, footer.
struct TimelineLayout {
    tui::Rect header, filters, activity, events, footer;
};
TimelineLayout timeline_layout(tui::Rect area);

// The selection as drawn: `selected` lowered to the last shown event; none without events.
std::optional<std::size_t> selected_event(std::size_t selected, std::size_t shown);

// ---- The tab ----

// The tab drawn from the given events (built at `now`) and the traffic copy; gives back the event
// drawn on each EVENTS row.
DrawnRows<DrawnEvent> render_timeline(tui::Frame& frame, const App& app, tui::Rect area,
                                      const std::vector<TimelineEvent>& events, const std::vector<std::uint64_t>& rx,
                                      Clock::time_point now);

// The event of `shown` that a frame drew as `drawn`: the one with its text stamped nearest its
// moment; none when no event has that text any more.
std::optional<std::size_t> find_drawn_event(const std::vector<const TimelineEvent*>& shown, const DrawnEvent& drawn);

}  // namespace lumacord::ui::timeline
