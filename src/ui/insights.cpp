// The Insights tab's cards, built by rule from the App's state, and the tab drawn: header bar,
// summary row, the cards (or the healthy message), the read-only note and the footer.
#include "ui/insights.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app.hpp"
#include "format.hpp"
#include "tui/block.hpp"
#include "tui/layout.hpp"
#include "tui/paragraph.hpp"
#include "ui/chrome.hpp"
#include "ui/common.hpp"
#include "ui/screens.hpp"

namespace lumacord::ui::insights {

namespace {

using tui::Line;
using tui::Rect;
using tui::Span;
using tui::Style;

// Derives a list of cards from the App's current state and draws them as a tab.
// render_insights_tab() gathers the cards and the AI status, then passes both to
// render_insights(). In insight_cards() each append function looks at one source, applies its own
// thresholds and adds nothing when they are not met; the sort by severity comes last. Cards are
// rebuilt on each draw and not stored, so one disappears as soon as its condition no longer holds.
// Only the scroll offset comes from the App, and it is limited at drawing time.
const std::vector<std::string> STANDARD_ACTIONS = {"view 60s window", "silence for 1h", "ignore"};
// Two border rows and four inner ones: the title, two details and the actions. The scroll
// arithmetic and the drawing both rely on each card having this height.
constexpr std::uint16_t CARD_ROWS = 6;
// In bytes, received and sent together. The total has to be above it, so that a large share of
// very little traffic raises no card.
constexpr std::uint64_t DOMINATOR_FLOOR = 10'000'000;
// A group has to exceed this, so ten sockets are the smallest pile reported.
constexpr std::size_t TIME_WAIT_FLOOR = 9;
// With fewer counted records than this, one or two errors would already make a high percentage.
constexpr std::uint64_t DNS_SAMPLE_FLOOR = 20;

// The informational colour comes after the switch, so any value without a case of its own gets it
// too. With no default label, a compiler that warns about unhandled enumerators can point out a
// newly added severity.
tui::Color badge_background(CardSeverity severity) {
    switch (severity) {
        case CardSeverity::Critical: return tui::Color::hex(0x3A1C1C);
        case CardSeverity::Warning: return tui::Color::hex(0x3A2C14);
        case CardSeverity::Informational: break;
    }
    return tui::Color::hex(0x15323A);
}

// Empty lines inside the text are kept, but a final newline adds none: "a\n\nb\n" gives "a", ""
// and "b". Empty text gives no lines. The pieces are views into `text`, which has to outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t end = text.find('\n', from);
        if (end == std::string_view::npos) end = text.size();
        out.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return out;
}

std::size_t count_of(const std::vector<InsightCard>& cards, CardSeverity severity) {
    return static_cast<std::size_t>(
        std::count_if(cards.begin(), cards.end(), [&](const InsightCard& c) { return c.severity == severity; }));
}

// Each unit is rounded down: 59 gives "59s ago", 90 gives "1m ago" and 7199 gives "1h ago". A
// negative age is shown as zero seconds.
std::string age_text(Clock::duration age) {
    const auto s = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(age).count(), 0);
    if (s < 60) return fmt::format("{}s ago", s);
    if (s < 3600) return fmt::format("{}m ago", s / 60);
    if (s < 86400) return fmt::format("{}h ago", s / 3600);
    return fmt::format("{}d ago", s / 86400);
}

// Subtraction that stops at zero, since an unsigned width would otherwise wrap to a huge one on a
// narrow card.
std::uint16_t less(std::uint16_t value, std::uint16_t by) { return value > by ? static_cast<std::uint16_t>(value - by) : 0; }

void render_card(tui::Frame& frame, const Theme& t, Rect area, const InsightCard& card) {
    tui::Buffer& buf = frame.buffer();
    const auto block = tui::Block::bordered().border_style(tui::fg(t.border));
    frame.render_widget(block, area);
    const Rect inner = block.inner(area);
    if (inner.height == 0 || inner.width == 0) return;
    const tui::Color color = severity_color(t, card.severity);
    // Overwrites the left border just drawn with the severity colour, between the corners. It must
    // follow the block, which would otherwise paint over it.
    for (std::uint16_t y = inner.y; y < inner.bottom(); ++y) buf.set_stringn(area.x, y, "│", 1, tui::fg(color).bold());

    const auto x = static_cast<std::uint16_t>(inner.x + 1);
    const std::uint16_t width = less(inner.width, 2);
    // The age keeps its place at the right; the title takes what is left before it, cut with "…",
    // so the two never run into each other.
    const std::string age = age_text(card.age);
    // Used when the age does not fit: the age is then left out and the title gets the whole width.
    std::size_t title_room = width;
    if (char_count(age) + 2 < inner.width) {
        // With the inner area at column 1 and 40 wide, "5m ago" starts at column 34 and one blank
        // remains at its right. The text starts at column 2, so the title has 31 cells, up to
        // column 32, and column 33 stays blank between them.
        const auto age_x = static_cast<std::uint16_t>(inner.x + inner.width - 1 - char_count(age));
        buf.set_stringn(age_x, inner.y, age, char_count(age), tui::fg(t.text_muted));
        title_room = age_x > x + 1 ? age_x - x - 1u : 0u;
    }
    Line({Span(fmt::format(" {} ", badge_label(card.severity)), tui::fg(color).bg_(badge_background(card.severity)).bold()),
          Span("  "), Span(card.title, tui::fg(t.text).bold())})
        .render_at(buf, x, inner.y, title_room);

    // The bottom row belongs to the actions, and the details stop before it. At the usual card
    // height that leaves room for two details, though the loop would take three on a taller card.
    const std::uint16_t last_row = inner.bottom() - 1;
    for (std::size_t i = 0; i < card.details.size() && i < 3; ++i) {
        const auto y = static_cast<std::uint16_t>(inner.y + 1 + i);
        if (y >= last_row) break;
        Line(Span(card.details[i], tui::fg(i == 0 ? t.text : t.text_muted))).render_at(buf, x, y, width);
    }
    // With one inner row the title already stands there, and the actions would overwrite it.
    if (last_row == inner.y) return;
    Line actions;
    for (std::size_t i = 0; i < card.actions.size(); ++i)
        actions.push(Span(fmt::format("[ {} ]  ", card.actions[i]), i == 0 ? tui::fg(t.accent).bold() : tui::fg(t.text_muted)));
    actions.render_at(buf, x, last_row, width);
}

// An absent status means that the App has no insights collector, which is told apart from one
// whose backend cannot be reached. The other states add no line here.
void render_healthy(tui::Frame& frame, const Theme& t, Rect area, const std::optional<AiStatus>& status) {
    const Style muted = tui::fg(t.text_muted);
    std::vector<Line> lines = {
        Line(),
        Line("  No active insights — your network looks healthy.", tui::fg(t.good)),
        Line(),
        Line("  Insights will appear here when detectors find something noteworthy:", muted),
        Line("    · gateway packet loss", muted),
        Line("    · bandwidth-dominator processes", muted),
        Line("    · TIME_WAIT pile-ups", muted),
        Line("    · DNS resolver failures", muted),
        Line("    · network-intel alerts (port scan, beaconing, DNS tunnel)", muted),
    };
    if (!status) {
        lines.emplace_back();
        lines.emplace_back("  AI-generated insights are disabled in your config.", muted);
    } else if (status->kind == AiStatus::Kind::Unavailable) {
        lines.emplace_back();
        lines.emplace_back("  AI: Ollama not running — `ollama serve` to enable AI cards.", muted);
    }
    frame.render_widget(tui::Paragraph(tui::Text(std::move(lines))), area);
}

void render_cards(tui::Frame& frame, const App& app, Rect area, const std::vector<InsightCard>& cards,
                  const std::optional<AiStatus>& status) {
    if (cards.empty()) return render_healthy(frame, app.theme, area, status);
    // Less room than one card draws nothing. Past this check at least one card fits, so the
    // division below gives 1 or more.
    if (area.height < CARD_ROWS) return;
    const std::size_t fitting = area.height / CARD_ROWS;
    std::uint32_t y = area.y;
    // Only whole cards are drawn: 20 rows hold three and leave two rows blank. The row is kept in
    // 32 bits so that adding a card's height cannot wrap at the 16-bit limit before the
    // comparison.
    for (std::size_t i = first_card(app.insights_scroll, cards.size(), fitting);
         i < cards.size() && y + CARD_ROWS <= area.bottom(); ++i, y += CARD_ROWS) {
        render_card(frame, app.theme, Rect{area.x, static_cast<std::uint16_t>(y), area.width, CARD_ROWS}, cards[i]);
    }
}

}  // namespace

// The labels are all four letters long, so the titles of cards below each other start in the same
// column.
std::string_view badge_label(CardSeverity severity) {
    switch (severity) {
        case CardSeverity::Critical: return "CRIT";
        case CardSeverity::Warning: return "WARN";
        case CardSeverity::Informational: break;
    }
    return "INFO";
}

tui::Color severity_color(const Theme& theme, CardSeverity severity) {
    switch (severity) {
        case CardSeverity::Critical: return theme.error;
        case CardSeverity::Warning: return theme.warning;
        case CardSeverity::Informational: break;
    }
    return theme.info;
}

// Adds one card for each alert, in the order of the deque. A critical alert stays critical and any
// other severity becomes a warning. The age is held at zero or more because an alert may be
// stamped after `now` was taken.
void append_alert_cards(std::vector<InsightCard>& out, const std::deque<collectors::network_intel::Alert>& alerts,
                        Clock::time_point now) {
    using collectors::network_intel::AlertSeverity;
    for (const auto& alert : alerts) {
        out.push_back(InsightCard{
            fmt::format("{} — {}", collectors::network_intel::category_name(alert.category), alert.message),
            {alert.detail}, STANDARD_ACTIONS, std::max(now - alert.raised_at, Clock::duration::zero()),
            alert.severity == AlertSeverity::Critical ? CardSeverity::Critical : CardSeverity::Warning});
    }
}

// The higher bound is tested first, as a loss of 50 % or more also passes the lower one. Below 5 %
// no card is added. The tests use the unrounded figure, so 49.6 is a warning although its title
// shows 50%. The empty age given here and in the cards built from current counts is zero, shown as
// "0s ago".
void append_gateway_card(std::vector<InsightCard>& out, double loss_pct, std::optional<double> rtt_ms,
                         const std::optional<std::string>& gateway) {
    if (loss_pct >= 50.0) {
        out.push_back(InsightCard{
            fmt::format("gateway packet loss spiked to {:.0f}%", loss_pct),
            {fmt::format("GW {} most-recent RTT {}", gateway.value_or("—"),
                         rtt_ms ? fmt::format("{:.1f}ms", *rtt_ms) : std::string("—")),
             "Check Wi-Fi signal, AP roam events, or cabling."},
            STANDARD_ACTIONS, {}, CardSeverity::Critical});
    } else if (loss_pct >= 5.0) {
        out.push_back(InsightCard{fmt::format("gateway loss elevated ({:.0f}%)", loss_pct),
                                  {"Sustained loss above 5% on the LAN; latency-sensitive flows may stutter."},
                                  STANDARD_ACTIONS, {}, CardSeverity::Warning});
    }
}

// Adds its card without any test, so the caller must have found the gateway missing. A known
// reason replaces the general first sentence; the advice below it stays.
void append_no_gateway_card(std::vector<InsightCard>& out, const std::optional<std::string>& why) {
    out.push_back(InsightCard{"no default gateway",
                              {why.value_or("No default route: nothing beyond the local network can be reached."),
                               "Check the connection's DHCP lease or the route configuration."},
                              STANDARD_ACTIONS, {}, CardSeverity::Warning});
}

// Takes the first process as the heaviest, so the list has to arrive ordered by traffic. With 9 MB
// of a 12 MB total its share is exactly 75 % and the card is added; anything less adds none.
void append_dominator_card(std::vector<InsightCard>& out,
                           const std::vector<collectors::process_bandwidth::ProcessBandwidth>& processes) {
    std::uint64_t total = 0;
    // Saturating sums stay at the maximum instead of wrapping to a small total, which would
    // inflate the share.
    for (const auto& p : processes) total = saturating_add(total, saturating_add(p.rx_bytes, p.tx_bytes));
    // Also protects what follows: the total is above zero for the division, and there is a first
    // element to take.
    if (total <= DOMINATOR_FLOOR || processes.empty()) return;
    const auto& top = processes.front();
    const double share =
        static_cast<double>(saturating_add(top.rx_bytes, top.tx_bytes)) / static_cast<double>(total) * 100.0;
    if (share < 75.0) return;
    out.push_back(InsightCard{
        fmt::format("{} is dominating bandwidth ({:.0f}% of session)", top.process_name, share),
        {fmt::format("{} RX  {} sockets", format_bytes(top.rx_bytes), top.connection_count),
         "Pin to Connections (8→Enter) to inspect remotes."},
        {"show process", "silence for 1h", "ignore"}, {}, CardSeverity::Warning});
}

// Groups by process name, so several processes with the same name count as one pile, and sockets
// without a known process share the dash. At most two cards are added, for the largest piles.
void append_time_wait_cards(std::vector<InsightCard>& out,
                            const std::vector<collectors::connections::Connection>& list) {
    std::map<std::string, std::size_t> groups;
    for (const auto& c : list)
        if (state_name_equal(c.state, "TIME_WAIT")) ++groups[c.process_name.value_or("—")];
    std::vector<std::pair<std::string, std::size_t>> piles;
    for (const auto& [name, count] : groups)
        if (count > TIME_WAIT_FLOOR) piles.emplace_back(name, count);
    // The map yields names in sorted order and the stable sort keeps it for equal counts, so ties
    // do not swap places between draws. From curl 12, nginx 12, node 30 and ssh 9, the cards are
    // node and curl; ssh is below the limit.
    std::stable_sort(piles.begin(), piles.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (std::size_t i = 0; i < piles.size() && i < 2; ++i) {
        out.push_back(InsightCard{fmt::format("{} has {} sockets in TIME_WAIT", piles[i].first, piles[i].second),
                                  {"Normal for short-lived HTTPS, but could indicate reconnect churn."},
                                  {"inspect", "view runbook"}, {}, CardSeverity::Warning});
    }
}

// Only records accepted by counted_dns enter the total, and errors are counted among those alone,
// so the rate cannot exceed 100 %.
void append_dns_error_card(std::vector<InsightCard>& out, collectors::packets::PacketSpan records) {
    std::uint64_t total = 0;
    std::uint64_t errors = 0;
    for (const auto& r : records) {
        if (!collectors::packets::counted_dns(*r)) continue;
        ++total;
        if (collectors::packets::dns_error(*r)) ++errors;
    }
    // This check also rules out a division by zero in the next step.
    if (total < DNS_SAMPLE_FLOOR) return;
    // Whole percent, rounded down: 2 errors in 20 give 10 and raise the card, while 19 in 200 give
    // 9 and do not.
    const std::uint64_t rate = errors * 100 / total;
    if (rate < 10) return;
    out.push_back(InsightCard{fmt::format("DNS error rate {}% over last {} queries", rate, total),
                              {fmt::format("{} of {} responses returned NXDOMAIN/SERVFAIL/Refused.", errors, total)},
                              {"view DNS errors", "silence for 1h", "ignore"}, {}, CardSeverity::Warning});
}

// Takes at most the last two replies, the last one first. The first line becomes the title and the
// next two that are not blank become the details, the number a card has room for. A reply with no
// lines still gets a card, under a general title.
void append_ai_cards(std::vector<InsightCard>& out, const std::vector<collectors::insights::Insight>& replies) {
    using collectors::insights::trim_space;
    for (std::size_t n = 0; n < 2 && n < replies.size(); ++n) {
        const auto lines = split_lines(replies[replies.size() - 1 - n].text);
        InsightCard card;
        card.title = lines.empty() ? "AI analysis" : "AI: " + truncate_with_ellipsis(trim_space(lines[0]), 80);
        for (std::size_t i = 1; i < lines.size() && card.details.size() < 2; ++i) {
            const std::string_view line = trim_space(lines[i]);
            if (!line.empty()) card.details.emplace_back(line);
        }
        card.actions = {"dismiss"};
        card.severity = CardSeverity::Informational;
        out.push_back(std::move(card));
    }
}

// Compares the enumerators' own values, lowest first, so reordering CardSeverity would reorder the
// tab. The sort is stable, and cards of equal severity keep the order in which they were appended.
void sort_cards(std::vector<InsightCard>& cards) {
    std::stable_sort(cards.begin(), cards.end(),
                     [](const InsightCard& a, const InsightCard& b) { return a.severity < b.severity; });
}

// The order of the calls matters: within one severity it is the order on screen, alerts first and
// AI replies last.
std::vector<InsightCard> insight_cards(const App& app, Clock::time_point now) {
    std::vector<InsightCard> cards;
    append_alert_cards(cards, app.intel.recent_alerts(), now);
    app.health.with_status([&](const collectors::health::HealthStatus& h) {
        // The loss figure is judged only while a gateway is known. Without one, the missing route
        // is reported in its place, so the two cards never appear together.
        if (app.network.gateway) append_gateway_card(cards, h.gateway_loss_pct, h.gateway_rtt_ms, app.network.gateway);
        else append_no_gateway_card(cards, app.network.gateway_error);
    });
    append_dominator_card(cards, app.process_bandwidth.processes);
    app.connections.with_connections([&](const auto& list) { append_time_wait_cards(cards, list); });
    {
        // The enclosing braces end the life of `store` as soon as the records have been counted.
        // The span is used only while `store` exists.
        const auto store = app.packets.packets();
        append_dns_error_card(cards, store.records());
    }
    if (app.insights) append_ai_cards(cards, app.insights->insights());
    sort_cards(cards);
    return cards;
}

// Only the error text is shortened, to 30, so that a long message does not crowd the summary row.
std::string status_text(const AiStatus& status, std::string_view model) {
    switch (status.kind) {
        case AiStatus::Kind::Idle: return "AI: idle";
        case AiStatus::Kind::Analyzing: return fmt::format("AI: analyzing ({})", model);
        case AiStatus::Kind::Ready: return fmt::format("AI: {} ready", model);
        case AiStatus::Kind::Error: return "AI error: " + truncate_with_ellipsis(status.error, 30);
        case AiStatus::Kind::Unavailable: break;
    }
    return "AI: ollama unavailable";
}

// Informational cards are counted apart and do not add to the active number. The dot and that
// number take the colour of the worst severity present, and the good colour when there is neither
// a critical card nor a warning.
tui::Line summary_line(const Theme& t, const std::vector<InsightCard>& cards, const std::optional<AiStatus>& status,
                       std::string_view model, std::size_t width) {
    const std::size_t critical = count_of(cards, CardSeverity::Critical);
    const std::size_t warning = count_of(cards, CardSeverity::Warning);
    const tui::Color color = critical > 0 ? t.error : warning > 0 ? t.warning : t.good;
    Line line;
    line.push(Span(" "));
    line.push(Span("● ", tui::fg(color)));
    line.push(Span(fmt::format("{} active   ", critical + warning), tui::fg(color).bold()));
    line.push(Span(fmt::format("{} critical, {} warning", critical, warning), tui::fg(t.text_muted)));
    line.push(Span("   │   ", tui::fg(t.separator)));
    line.push(Span(fmt::format("{} informational", count_of(cards, CardSeverity::Informational)), tui::fg(t.text_muted)));
    if (!status) return line;
    std::size_t used = 0;
    for (const Span& span : line.spans) used += char_count(span.content);
    std::string text = status_text(*status, model);
    const std::size_t size = char_count(text);
    // The status is dropped whole when it would come closer than two blanks to the counts. This
    // also keeps the padding below from wrapping. With 60 cells used and "AI: idle" at 8, a width
    // of 70 drops it; a width of 100 pads 31 blanks and leaves one free at the right edge.
    if (width <= used + size + 2) return line;
    const bool busy = status->kind == AiStatus::Kind::Analyzing || status->kind == AiStatus::Kind::Ready;
    line.push(Span(std::string(width - used - size - 1, ' ')));
    line.push(Span(std::move(text), tui::fg(busy ? t.good : t.text_muted)));
    return line;
}

// Limits the offset to the last full page: with 5 cards and room for 3, an offset of 4 starts at
// card 2. When all cards fit, the list starts at 0 whatever the offset.
std::size_t first_card(std::size_t scroll, std::size_t card_count, std::size_t fitting) {
    return std::min(scroll, card_count > fitting ? card_count - fitting : 0);
}

void render_insights(tui::Frame& frame, const App& app, tui::Rect area, const std::vector<InsightCard>& cards,
                     const std::optional<AiStatus>& status) {
    using tui::Constraint;
    area = area.intersection(frame.area());
    const Theme& t = app.theme;
    // The three heights given are those of the summary, the cards and the note. The header takes
    // the band before them and the footer the one after, which makes indexes 0 to 4.
    const auto bands = common::screen_bands(area, {Constraint::Length(2), Constraint::Min(8), Constraint::Length(1)});
    chrome::render_header(frame, app, bands[0]);
    const std::string model = app.insights ? app.insights->model() : std::string();
    frame.render_widget(
        tui::Paragraph(tui::Text(std::vector<Line>{summary_line(t, cards, status, model, bands[1].width), Line()})),
        bands[1]);
    render_cards(frame, app, bands[2], cards, status);
    frame.render_widget(
        tui::Paragraph(tui::Text(Line(
            " Insights are read-only suggestions — they never modify connections or processes.", tui::fg(t.text_muted)))),
        bands[3]);
    const Style key = tui::fg(t.key_hint).bold();
    const std::vector<Span> hints = {Span("a", key), Span(":Run AI  "), Span(",", key), Span(":AI Settings")};
    chrome::footer_hints(frame, app, bands[4], hints);
}

// Takes the time once, so the ages of all alert cards refer to the same moment. The status stays
// empty without an insights collector, which removes the AI text from the summary and changes the
// healthy message.
void render_insights_tab(tui::Frame& frame, const App& app, tui::Rect area) {
    const std::vector<InsightCard> cards = insight_cards(app, Clock::now());
    std::optional<AiStatus> status;
    if (app.insights) status = app.insights->status();
    render_insights(frame, app, area, cards, status);
}

}  // namespace lumacord::ui::insights
