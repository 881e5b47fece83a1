// The Timeline tab drawn: header bar, the filter chips with their counts and the session length,
// the ACTIVITY strip with its now marker, the EVENTS list from the selection down, the footer.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app.hpp"
#include "format.hpp"
#include "tui/block.hpp"
#include "tui/paragraph.hpp"
#include "tui/sparkline.hpp"
#include "ui/chrome.hpp"
#include "ui/common.hpp"
#include "ui/screens.hpp"
#include "ui/timeline.hpp"

namespace lumacord::ui::timeline {

namespace {

using tui::Line;
using tui::Rect;
using tui::Span;
using tui::Style;

// Shown whenever the EVENTS block has room for it, so also above the empty-list message.
constexpr std::string_view COLUMN_HEADER = "  AGE        KIND   CAT    EVENT";
constexpr std::string_view NO_EVENTS =
    "No events yet — alerts and connection openings appear here as they happen.";
// Chip order from left to right. A filter left out here gets no chip and no count in the bar;
// alerts have no chip of their own and are counted under All, Crit and Warn.
constexpr TimelineFilter FILTERS[] = {TimelineFilter::All,  TimelineFilter::Crit, TimelineFilter::Warn,
                                      TimelineFilter::Conn, TimelineFilter::Dns,  TimelineFilter::Rtt,
                                      TimelineFilter::Iface};
// Caps the event text and the detail separately. The fields before the text are padded to 26
// columns in all (2+10+1+5+1+6+1), so with one-cell characters and an age that fits its field the
// detail starts at column 78 at the latest.
constexpr std::size_t EVENT_TEXT_CHARS = 50;

// Widths are unsigned: without the test a width of 1 would wrap to 65535. Widths 0 to 2 all give
// 0, an empty rectangle that draw_line skips.
std::uint16_t less_two(std::uint16_t w) { return w >= 2 ? static_cast<std::uint16_t>(w - 2) : 0; }

// Callers add offsets in 32 bits, and the sum is capped before it is narrowed. A position past
// 65535 then stays at the far edge instead of wrapping round to the left or top of the screen.
Rect row_at(std::uint32_t x, std::uint32_t y, std::uint16_t width) {
    return {static_cast<std::uint16_t>(std::min<std::uint32_t>(x, 0xffff)),
            static_cast<std::uint16_t>(std::min<std::uint32_t>(y, 0xffff)), width, 1};
}

// One line in a one-row rectangle; the line's style covers the whole row.
void draw_line(tui::Frame& frame, Rect at, Line line) {
    if (at.is_empty()) return;
    frame.render_widget(tui::Paragraph(tui::Text(std::move(line))), at);
}

// The counts are taken over the whole event list, not the filtered one, so each chip tells how
// many rows its filter would show. One event can count under several chips, a Crit alert under
// both All and Crit for instance, so the counts need not add up to the All figure.
void render_filter_bar(tui::Frame& frame, const App& app, Rect area, const std::vector<TimelineEvent>& events,
                       Clock::time_point now) {
    const Theme& t = app.theme;
    Line line;
    line.push(Span(" filter  ", tui::fg(t.text_muted)));
    for (const TimelineFilter f : FILTERS) {
        const auto count = std::count_if(events.begin(), events.end(),
                                         [f](const TimelineEvent& e) { return passes_filter(e, f); });
        line.push(common::option_chip(t, fmt::format("{} {}", label(f), count), f == app.timeline_filter));
        line.push(Span(" "));
    }
    common::push_right_aligned(
        line, fmt::format("session  duration {}    f cycles", session_duration_text(now - app.session_start)),
        tui::fg(t.text_muted), area.width, 1);
    frame.render_widget(tui::Paragraph(tui::Text(std::vector<Line>{std::move(line), Line()})), area);
}

void render_activity(tui::Frame& frame, const App& app, Rect area, const std::vector<TimelineEvent>& events,
                     const std::vector<std::uint64_t>& rx, Clock::time_point now) {
    const Theme& t = app.theme;
    const auto block = tui::Block::bordered()
                           .border_style(tui::fg(t.border))
                           .title(Line(Span(" ACTIVITY  session ", tui::fg(t.accent).bold())))
                           .title_right(Line(Span(" density per second  cyan = now ", tui::fg(t.text_muted))));
    frame.render_widget(block, area);
    const Rect inner = block.inner(area);
    // Both tests are needed below: a zero width would leave the strip without values for
    // max_element to point at, and would put the marker left of the block.
    if (inner.height < 2 || inner.width == 0) return;
    // One traffic sample a tick.
    const auto tick = std::chrono::milliseconds(std::clamp<std::uint64_t>(app.config.refresh_rate_ms, 100, 5000));
    // The strip divides each event's age by this tick to find its sample, so the configured rate
    // is held to 100–5000 ms first: a setting of 20 counts as 100, one of 9000 as 5000.
    ActivityStrip strip = activity_strip(rx, events, now, tick, inner.width, t);
    // Read before the values are moved into the sparkline. Without traffic the largest value is 0,
    // which is raised to 1 below so that the scale never has a zero maximum.
    const std::uint64_t largest = *std::max_element(strip.values.begin(), strip.values.end());
    frame.render_widget(tui::Sparkline(std::move(strip.values))
                            .max(std::max<std::uint64_t>(largest, 1))
                            .bar_colors(std::move(strip.colors)),
                        inner);
    // The newest sample is in the last column, so that is where the now marker belongs. It is
    // drawn after the sparkline and covers that column's bar.
    const auto marker_x = static_cast<std::uint16_t>(inner.x + inner.width - 1);
    for (std::uint16_t y = inner.y; y < inner.bottom(); ++y) frame.buffer().set_stringn(marker_x, y, "│", 1, tui::fg(t.accent));
}

Line event_line(const Theme& t, const TimelineEvent& event, Clock::time_point now, bool selected) {
    Line line;
    // Both variants take two columns, so moving the selection does not shift the rest of the row.
    line.push(Span(selected ? "▸ " : "  ", tui::fg(t.accent).bold()));
    line.push(Span(pad_right(event_age_text(event.time, now), 10), tui::fg(t.text_muted)));
    line.push(Span(" "));
    line.push(Span(pad_right(label(event.severity), 5), tui::fg(severity_color(t, event.severity)).bold()));
    line.push(Span(" "));
    line.push(Span(pad_right(label(event.category), 6), tui::fg(t.text_muted)));
    line.push(Span(" "));
    line.push(Span(truncate_with_ellipsis(event.text, EVENT_TEXT_CHARS), tui::fg(t.text)));
    line.push(Span("  "));
    line.push(Span(truncate_with_ellipsis(event.detail, EVENT_TEXT_CHARS), tui::fg(t.text_muted)));
    // The spans set only foreground colours, so the background given to the line shows behind all
    // of them and on to the end of the row.
    if (selected) line.style = tui::bg(t.selection_bg);
    return line;
}

// Gives back the event drawn on each row.
DrawnRows<DrawnEvent> render_events(tui::Frame& frame, const App& app, Rect area,
                                    const std::vector<const TimelineEvent*>& shown, Clock::time_point now) {
    const Theme& t = app.theme;
    const auto block = tui::Block::bordered()
                           .border_style(tui::fg(t.border))
                           .title(Line(Span(" EVENTS ", tui::fg(t.accent).bold())))
                           .title_right(Line(Span(fmt::format(" {} events  newest first ", shown.size()),
                                                  tui::fg(t.text_muted))));
    frame.render_widget(block, area);
    DrawnRows<DrawnEvent> drawn;
    const Rect inner = block.inner(area);
    // One row goes to the column header, so at least one more is needed for an event. The early
    // return hands back no drawn rows.
    if (inner.height < 2) return drawn;
    draw_line(frame, row_at(inner.x + 1u, inner.y, less_two(inner.width)),
              Line(Span(COLUMN_HEADER, tui::fg(t.text_muted))));
    // The App is const here: an index past the end, as after switching to a narrower filter, is
    // lowered for this frame only and stays as it was in the App.
    const auto sel = selected_event(app.timeline_selected, shown.size());
    if (!sel) {
        draw_line(frame, row_at(inner.x + 2u, inner.y + 1u, less_two(inner.width)),
                  Line(Span(NO_EVENTS, tui::fg(t.text_muted))));
        return drawn;
    }
    const std::size_t rows = inner.height - 1u;
    // The drawn rows start below the column header. `rows` is the whole height of the list, while
    // `keys` holds an entry only for rows with an event, so `keys` can be the shorter of the two.
    drawn.top = static_cast<std::uint16_t>(inner.y + 1u);
    drawn.rows = static_cast<std::uint16_t>(rows);
    // The list scrolls by starting at the selection, so the selected event is the top row. With 10
    // events and 5 rows, selection 3 draws events 3 to 7; selection 8 draws events 8 and 9 and
    // leaves three rows blank.
    for (std::size_t i = 0; i < rows && *sel + i < shown.size(); ++i) {
        const TimelineEvent& event = *shown[*sel + i];
        // Text and time identify the event, not its index: the list is rebuilt on the next frame
        // and new events move the older ones down. find_drawn_event looks the event up again from
        // this pair.
        drawn.keys.push_back({event.text, event.time});
        draw_line(frame, row_at(inner.x + 1u, inner.y + 1u + i, less_two(inner.width)), event_line(t, event, now, i == 0));
    }
    return drawn;
}

void render_footer(tui::Frame& frame, const App& app, Rect area) {
    const Style key = tui::fg(app.theme.key_hint).bold();
    const std::vector<Span> hints = {Span("f", key), Span(":Filter  "), Span("Enter", key), Span(":→Connections")};
    chrome::footer_hints(frame, app, area, hints);
}

}  // namespace

DrawnRows<DrawnEvent> render_timeline(tui::Frame& frame, const App& app, tui::Rect area,
                                      const std::vector<TimelineEvent>& events, const std::vector<std::uint64_t>& rx,
                                      Clock::time_point now) {
    // Clipped to the frame before the bands are cut, so an oversized area cannot place a band
    // outside the buffer.
    area = area.intersection(frame.area());
    const TimelineLayout bands = timeline_layout(area);
    chrome::render_header(frame, app, bands.header);
    render_filter_bar(frame, app, bands.filters, events, now);
    render_activity(frame, app, bands.activity, events, rx, now);
    // The filtered list holds pointers into `events`, so that vector must not change during this
    // call. The chips and the strip above get the full list; only the EVENTS block follows the
    // filter.
    DrawnRows<DrawnEvent> drawn = render_events(frame, app, bands.events, filter_timeline_events(events, app), now);
    render_footer(frame, app, bands.footer);
    return drawn;
}

DrawnRows<DrawnEvent> render_timeline_tab(tui::Frame& frame, const App& app, tui::Rect area) {
    // One reading for every age, spike stamp and ACTIVITY second of the frame.
    const auto now = Clock::now();
    // The events are built once per frame and shared by the chip counts, the strip and the list,
    // so the three agree with each other.
    const std::vector<TimelineEvent> events = timeline_events(app, now);
    return render_timeline(frame, app, area, events, activity_traffic(app.traffic.interfaces()), now);
}

}  // namespace lumacord::ui::timeline
