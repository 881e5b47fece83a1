// The Timeline's events: one builder per source, the merge, the filters, the age texts, the
// ACTIVITY strip's columns and where the event rows lie on the screen.
#include "ui/timeline.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "app.hpp"
#include "format.hpp"
#include "tui/block.hpp"
#include "tui/layout.hpp"
#include "ui/connections.hpp"
#include "ui/common.hpp"

namespace lumacord::ui::timeline {

namespace {

using collectors::network_intel::AlertSeverity;

// Counts slots back from the newest sample, empty ones included, so a spike is reported only while
// it is among the last 20 history entries.
constexpr std::size_t SPIKE_LOOKBACK = 20;
// Applies to samples that hold a value, and also keeps the mean from being divided by zero.
constexpr std::size_t SPIKE_MIN_SAMPLES = 5;
// Keeps quick links quiet: against a 2 ms baseline, a 10 ms sample is five times normal and still
// no spike.
constexpr double SPIKE_FLOOR_MS = 50.0;
// Counts records of every protocol, not DNS records alone: an error leaves the timeline once 200
// newer records of any kind have arrived.
constexpr std::size_t DNS_RECORDS_EXAMINED = 200;
constexpr std::size_t DNS_INFO_CHARS = 60;
// A capture stamp older than this comes from a broken clock; capping it keeps the monotonic
// arithmetic in range.
constexpr auto OLDEST_STAMP = std::chrono::hours(24 * 365 * 100);

// Drops the fraction and turns a negative span into 0, so a time slightly ahead of now reads as
// "0s" in the texts built from it.
std::int64_t whole_seconds(Clock::duration d) {
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// The usual mnemonic of a DNS error's response code.
std::string dns_error_label(std::uint8_t rcode) {
    namespace pk = collectors::packets;
    switch (rcode) {
        case pk::rcode_format_error: return "FORMERR";
        case pk::rcode_server_failure: return "SERVFAIL";
        case pk::rcode_name_error: return "NXDOMAIN";
        case pk::rcode_not_implemented: return "NOTIMP";
        case pk::rcode_refused: return "REFUSED";
        // fmt prints a std::uint8_t as a number, not a character, so a code of 9 gives "RCODE 9".
        default: return fmt::format("RCODE {}", rcode);
    }
}

// Where a record captured at `stamp_ns` (wall clock) lies on the monotonic clock.
Clock::time_point capture_instant(std::int64_t stamp_ns, Clock::time_point now, std::int64_t wall_now_ns) {
    // Zero counts as no stamp: the event is dated now rather than at the 1970 epoch.
    if (stamp_ns == 0) return now;
    std::int64_t age_ns = 0;
    // The difference can leave the 64-bit range only for extreme stamps. One far in the future
    // becomes age 0, one far in the past becomes the largest age, about 292 years, which
    // OLDEST_STAMP then cuts to 100.
    if (__builtin_sub_overflow(wall_now_ns, stamp_ns, &age_ns)) age_ns = stamp_ns > wall_now_ns ? 0 : INT64_MAX;
    // A stamp ahead of the wall clock is pinned to now, so no event built from a record lies in
    // the future.
    if (age_ns <= 0) return now;
    const auto age = std::min<Clock::duration>(std::chrono::nanoseconds(age_ns), OLDEST_STAMP);
    return now - age;
}

}  // namespace

std::string_view label(EventSeverity severity) {
    switch (severity) {
        case EventSeverity::Crit: return "CRIT";
        case EventSeverity::Warn: return "WARN";
        case EventSeverity::Info: return "INFO";
        case EventSeverity::Ok: return "OK";
    }
    // Reached only by a value without a case above. Leaving out a default label lets compilers
    // that warn about unhandled enumerators point to a newly added one.
    return "INFO";
}

std::string_view label(EventCategory category) {
    switch (category) {
        case EventCategory::Conn: return "CONN";
        case EventCategory::Dns: return "DNS";
        case EventCategory::Rtt: return "RTT";
        case EventCategory::Iface: return "IFACE";
        case EventCategory::Alert: return "ALERT";
    }
    return "CONN";
}

// activity_strip takes theme.error and theme.warning directly for its columns, so a change to
// those two cases has to be made there as well.
tui::Color severity_color(const Theme& theme, EventSeverity severity) {
    switch (severity) {
        case EventSeverity::Crit: return theme.error;
        case EventSeverity::Warn: return theme.warning;
        case EventSeverity::Info: return theme.info;
        case EventSeverity::Ok: return theme.good;
    }
    return theme.info;
}

// Critical becomes Crit and any other alert severity becomes Warn. No other builder here makes
// Crit events, so the Crit filter shows alerts alone.
void append_alert_events(std::vector<TimelineEvent>& out, const std::deque<collectors::network_intel::Alert>& alerts) {
    for (const auto& alert : alerts) {
        out.push_back(TimelineEvent{
            fmt::format("{}  {}", collectors::network_intel::category_name(alert.category), alert.message),
            alert.detail,
            alert.raised_at,
            alert.severity == AlertSeverity::Critical ? EventSeverity::Crit : EventSeverity::Warn,
            EventCategory::Alert,
            std::nullopt,
        });
    }
}

// Each connection gives one event, not one for opening and another for closing. It is dated by
// last_seen, so it moves up the list as that time advances, and its text switches from
// "established" to "closed".
void append_connection_events(std::vector<TimelineEvent>& out,
                              std::span<const collectors::connections::TrackedConnection> entries) {
    for (const auto& entry : entries) {
        // Listeners, unconnected UDP sockets and the TIME-WAIT left of a closed connection never
        // connected anything; the program's own requests, probes and lookups are not the host's
        // traffic.
        if (!entry.opened_connection()) continue;
        // Open while a process holds it, even when the peer has already closed its side.
        const bool established = entry.active && collectors::connections::connected_state(entry.state);
        // The age is the span between first and last sight, not the time up to now: 125 seconds
        // reads "age 2m5s". This is the only builder that fills the last field, with the remote
        // address.
        out.push_back(TimelineEvent{
            fmt::format("{} → {} {}", entry.process_name.value_or("—"), connections::host_part(entry.remote_addr),
                        established ? "established" : "closed"),
            fmt::format("{}  age {}", entry.protocol, seen_duration_text(entry.last_seen - entry.first_seen)),
            entry.last_seen,
            established ? EventSeverity::Ok : EventSeverity::Info,
            EventCategory::Conn,
            entry.remote_addr,
        });
    }
}

// Reports at most one spike, the newest. The baseline is the mean of the whole history, the spike
// included: nine samples of 10 ms and one of 200 give 29, and 200 exceeds both 50 and 58, so the
// detail reads "6.9× normal". In a short history a spike lifts its own bar: four samples of 40 and
// one of 100 give 52, and 100 stays below 104.
std::optional<TimelineEvent> rtt_spike(std::string_view name, const RttHistory& history,
                                       const std::deque<Clock::time_point>& times) {
    double sum = 0;
    std::size_t present = 0;
    for (const auto& rtt : history) {
        // Empty entries are skipped rather than counted as 0, which would pull the baseline down.
        if (!rtt) continue;
        sum += *rtt;
        ++present;
    }
    if (present < SPIKE_MIN_SAMPLES) return std::nullopt;
    const double baseline = sum / static_cast<double>(present);
    const std::size_t look = std::min(history.size(), SPIKE_LOOKBACK);
    for (std::size_t k = 0; k < look; ++k) {
        // History and times are both indexed from their newest end, so they pair up correctly even
        // when their lengths differ.
        const auto& rtt = history[history.size() - 1 - k];
        if (!rtt || !(*rtt > SPIKE_FLOOR_MS && *rtt > 2.0 * baseline)) continue;
        // times is shorter than the history here. Samples further back would have no time either,
        // so the search ends instead of continuing.
        if (k >= times.size()) return std::nullopt;
        const double v = *rtt;
        return TimelineEvent{
            fmt::format("{} RTT spike {:.0f}ms (baseline {:.1f}ms)", name, v, baseline),
            fmt::format("{:.1f}× normal", v / baseline),
            times[times.size() - 1 - k],
            EventSeverity::Warn,
            EventCategory::Rtt,
            std::nullopt,
        };
    }
    return std::nullopt;
}

void append_interface_events(std::vector<TimelineEvent>& out, const std::deque<InterfaceEvent>& events) {
    for (const auto& event : events) {
        // Kinds other than Up and Down keep Info.
        EventSeverity severity = EventSeverity::Info;
        if (event.kind == InterfaceEventKind::Up) severity = EventSeverity::Ok;
        if (event.kind == InterfaceEventKind::Down) severity = EventSeverity::Warn;
        out.push_back(TimelineEvent{
            fmt::format("{} {}", event.iface, label(event.kind)),
            event.detail,
            event.time,
            severity,
            EventCategory::Iface,
            std::nullopt,
        });
    }
}

// Walks from the newest record backwards, so errors given the same instant, such as several
// without a stamp, still come out newest first after the stable sort.
void append_dns_error_events(std::vector<TimelineEvent>& out, collectors::packets::PacketSpan records,
                             Clock::time_point now, std::int64_t wall_now_ns) {
    const std::size_t examined = std::min(records.size(), DNS_RECORDS_EXAMINED);
    for (std::size_t i = 0; i < examined; ++i) {
        const auto& record = *records[records.size() - 1 - i];
        // This test has to come first, because the text below reads dns_rcode without checking
        // that it is present.
        if (!collectors::packets::dns_error(record)) continue;
        out.push_back(TimelineEvent{
            fmt::format("{}  {}", dns_error_label(*record.dns_rcode), truncate_with_ellipsis(record.info, DNS_INFO_CHARS)),
            fmt::format("from {}:{}", record.src, record.src_port.value_or(0)),
            capture_instant(record.timestamp_ns, now, wall_now_ns),
            EventSeverity::Warn,
            EventCategory::Dns,
            std::nullopt,
        });
    }
}

void sort_newest_first(std::vector<TimelineEvent>& events) {
    // Sorting an order and moving each event once costs far less than moving events around
    // during the sort: a list holds thousands of connection events.
    std::vector<std::uint32_t> order(events.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    // Stability matters for equal times: such events keep the order in which timeline_events
    // appended them, alerts first and DNS errors last.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return events[a].time > events[b].time; });
    std::vector<TimelineEvent> sorted;
    sorted.reserve(events.size());
    // Each index occurs once in the order, so no event is read after it has been moved from.
    for (const std::uint32_t i : order) sorted.push_back(std::move(events[i]));
    events = std::move(sorted);
}

// Builds the whole list anew at each call, so pointers and row numbers from an earlier list do not
// carry over; find_drawn_event matches by content instead.
std::vector<TimelineEvent> timeline_events(const App& app, Clock::time_point now) {
    std::vector<TimelineEvent> events;
    // Room for the most the builders can add: one event per alert, connection and interface event,
    // two for the gateway and DNS spikes, and one per examined record.
    events.reserve(app.intel.recent_alerts().size() + app.connection_tracker.entries().size() + 2 +
                   app.interface_events.size() + DNS_RECORDS_EXAMINED);
    append_alert_events(events, app.intel.recent_alerts());
    append_connection_events(events, app.connection_tracker.entries());
    app.health.with_status([&](const collectors::health::HealthStatus& status) {
        if (auto spike = rtt_spike("gateway", status.gateway_history, status.gateway_probe_times))
            events.push_back(std::move(*spike));
        if (auto spike = rtt_spike("DNS", status.dns_history, status.dns_probe_times)) events.push_back(std::move(*spike));
    });
    append_interface_events(events, app.interface_events);
    {
        // Packet stamps are wall-clock times while events use Clock, so both clocks need a reading
        // of the same moment. If now was taken 5 ms before this line, DNS events land 5 ms too
        // early.
        const auto wall_now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
        // The block ends the handle's life before the sort. The events own their strings, so
        // nothing refers to the records afterwards.
        const auto store = app.packets.packets();
        append_dns_error_events(events, store.records(), now, wall_now);
    }
    sort_newest_first(events);
    return events;
}

// Severity filters match exactly: Warn hides critical events. No case selects the Alert category,
// so alerts appear under All, Crit or Warn.
bool passes_filter(const TimelineEvent& event, TimelineFilter filter) {
    switch (filter) {
        case TimelineFilter::All: return true;
        case TimelineFilter::Crit: return event.severity == EventSeverity::Crit;
        case TimelineFilter::Warn: return event.severity == EventSeverity::Warn;
        case TimelineFilter::Conn: return event.category == EventCategory::Conn;
        case TimelineFilter::Dns: return event.category == EventCategory::Dns;
        case TimelineFilter::Rtt: return event.category == EventCategory::Rtt;
        case TimelineFilter::Iface: return event.category == EventCategory::Iface;
    }
    return true;
}

// The pointers refer into events, which must outlive the result and must not be sorted or resized
// meanwhile. The order is kept.
std::vector<const TimelineEvent*> filter_timeline_events(const std::vector<TimelineEvent>& events, const App& app) {
    std::vector<const TimelineEvent*> shown;
    shown.reserve(events.size());
    for (const auto& event : events)
        if (passes_filter(event, app.timeline_filter)) shown.push_back(&event);
    return shown;
}

// Shows one unit, rounded down: 3599 seconds gives "59m ago" and 90000 gives "1d ago".
std::string event_age_text(Clock::time_point time, Clock::time_point now) {
    const std::int64_t a = whole_seconds(now - time);
    if (a < 60) return fmt::format("{}s ago", a);
    if (a < 3600) return fmt::format("{}m ago", a / 60);
    if (a < 86400) return fmt::format("{}h ago", a / 3600);
    return fmt::format("{}d ago", a / 86400);
}

// Two units without a space and no days: 3725 seconds gives "1h2m", 90000 gives "25h0m".
std::string seen_duration_text(Clock::duration seen) {
    const std::int64_t d = whole_seconds(seen);
    if (d < 60) return fmt::format("{}s", d);
    if (d < 3600) return fmt::format("{}m{}s", d / 60, d % 60);
    return fmt::format("{}h{}m", d / 3600, d % 3600 / 60);
}

// Unlike seen_duration_text, it drops the seconds from the first minute on: 125 seconds gives
// "2m", not "2m5s".
std::string session_duration_text(Clock::duration length) {
    const std::int64_t d = whole_seconds(length);
    if (d < 60) return fmt::format("{}s", d);
    if (d < 3600) return fmt::format("{}m", d / 60);
    return fmt::format("{}h{}m", d / 3600, d % 3600 / 60);
}

// Leaves out loopback by the same names as the Stats tab's throughput chart, but sums received
// traffic only.
std::vector<std::uint64_t> activity_traffic(const std::vector<collectors::traffic::InterfaceStats>& interfaces) {
    std::vector<const collectors::traffic::InterfaceStats*> counted;
    for (const auto& s : interfaces)
        if (s.name != "lo" && s.name != "lo0") counted.push_back(&s);
    return common::sum_interface_rx_history(counted);
}

// Expects rx oldest first, with its last element standing for now. The newest samples are set
// against the right edge: 60 samples in 40 columns show elements 20 to 59, while 10 samples fill
// columns 30 to 39 and leave the rest at 0 in the good colour.
ActivityStrip activity_strip(const std::vector<std::uint64_t>& rx, const std::vector<TimelineEvent>& events,
                             Clock::time_point now, Clock::duration sample_every, std::size_t width,
                             const Theme& theme) {
    const std::size_t n = rx.size();
    // The lower bound keeps the age division below from a zero or negative step.
    const Clock::duration step = std::max<Clock::duration>(sample_every, std::chrono::milliseconds(1));
    // The worst event of each sample, as a severity rank: 0 Crit, 1 Warn, 2 nothing of note.
    std::vector<std::uint8_t> worst(n, 2);
    for (const auto& event : events) {
        // With a one-second step, an event 3.4 seconds old gets age 3, the fourth sample from the
        // end. An event later than now counts for the newest sample.
        const auto age = static_cast<std::uint64_t>(std::max<Clock::duration>(now - event.time, Clock::duration::zero()) / step);
        // Also covers an empty rx, where the index below would wrap around.
        if (age >= n) continue;
        auto& second = worst[n - 1 - age];
        // A lower rank is worse. Crit overwrites whatever is there, while Warn goes through min so
        // that it cannot hide a Crit in the same sample.
        if (event.severity == EventSeverity::Crit) second = 0;
        else if (event.severity == EventSeverity::Warn) second = std::min<std::uint8_t>(second, 1);
    }
    ActivityStrip strip;
    strip.values.assign(width, 0);
    strip.colors.assign(width, theme.good);
    const std::size_t shown = std::min(n, width);
    for (std::size_t i = 0; i < shown; ++i) {
        const std::size_t element = n - shown + i;
        const std::size_t column = width - shown + i;
        strip.values[column] = rx[element];
        if (worst[element] == 0) strip.colors[column] = theme.error;
        else if (worst[element] == 1) strip.colors[column] = theme.warning;
    }
    return strip;
}

TimelineLayout timeline_layout(tui::Rect area) {
    using tui::Constraint;
    // The result must hold at least five bands, though only three constraints are passed in.
    const auto bands = common::screen_bands(area, {Constraint::Length(2), Constraint::Length(5), Constraint::Min(8)});
    return {bands[0], bands[1], bands[2], bands[3], bands[4]};
}

// Pulls a selection back when the list has shrunk: row 12 of 10 events becomes 9. The empty case
// comes first because shown - 1 would wrap.
std::optional<std::size_t> selected_event(std::size_t selected, std::size_t shown) {
    if (shown == 0) return std::nullopt;
    return std::min(selected, shown - 1);
}

// Finds a drawn event again by equal text, then by the nearest time. A connection whose text has
// changed from "established" to "closed" since it was drawn is therefore not matched.
std::optional<std::size_t> find_drawn_event(const std::vector<const TimelineEvent*>& shown, const DrawnEvent& drawn) {
    std::optional<std::size_t> found;
    Clock::duration nearest = Clock::duration::max();
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i]->text != drawn.text) continue;
        // Subtracts the earlier time from the later one, so the distance is never negative.
        const Clock::duration apart = shown[i]->time > drawn.time ? shown[i]->time - drawn.time : drawn.time - shown[i]->time;
        // The strict comparison keeps the first of two equally near events, which is the newer one
        // in a list sorted newest first.
        if (apart < nearest) {
            nearest = apart;
            found = i;
        }
    }
    return found;
}

}  // namespace lumacord::ui::timeline
