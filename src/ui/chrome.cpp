// Header bar, tab bar and footer.
#include "ui/chrome.hpp"

#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "app.hpp"
#include "format.hpp"
#include "tui/block.hpp"
#include "tui/paragraph.hpp"
#include "ui/common.hpp"

namespace lumacord::ui::chrome {

namespace {

using tui::Span;
using tui::Style;

constexpr std::size_t TABS_WITHOUT_INSIGHTS = 8;
constexpr std::size_t STATUS_MAX_CHARS = 56;
constexpr std::string_view SEPARATOR = " │ ";

std::size_t tab_count(bool insights_enabled) { return insights_enabled ? TAB_COUNT : TABS_WITHOUT_INSIGHTS; }

}  // namespace

std::vector<std::string> tab_labels(bool insights_enabled) {
    std::vector<std::string> labels;
    const std::size_t n = tab_count(insights_enabled);
    labels.reserve(n);
    for (std::size_t i = 0; i < n; ++i) labels.push_back(fmt::format("[{}] {}", i + 1, TAB_NAMES[i]));
    return labels;
}

namespace {

// Everything right of the tab bar: badges, status text (at most `status_chars` characters), the
// screen's spans and the clock.
tui::Line header_tail(const App& app, std::span<const Span> extra, std::size_t status_chars = STATUS_MAX_CHARS) {
    const Theme& t = app.theme;
    tui::Line line;
    const Style on_warning = tui::fg(t.background).bg_(t.warning);
    if (app.paused) line.push(Span(" ⏸ PAUSED ", on_warning));
    if (const auto alerts = app.intel.recent_alerts().size(); alerts > 0)
        line.push(Span(fmt::format(" ⚠ {} ", alerts), tui::fg(t.background).bg_(t.error)));
    switch (app.recorder.state) {
        case collectors::incident::RecorderState::Armed:
            line.push(Span(fmt::format(" REC {} ", collectors::incident::window_text(app.recorder.window)),
                           tui::fg(t.background).bg_(t.accent)));
            break;
        case collectors::incident::RecorderState::Frozen:
            line.push(Span(" FROZEN ", on_warning));
            break;
        case collectors::incident::RecorderState::Off:
            break;
    }

    // The Packets tab shows the status on a line of its own.
    if (app.current_tab != Tab::Packets && app.status_message && status_chars > 0) {
        line.push(Span("  "));
        line.push(Span(truncate_with_ellipsis(*app.status_message, status_chars),
                       tui::fg(common::is_failure_message(*app.status_message) ? t.error : t.good)));
    }
    for (const Span& span : extra) line.push(span);
    line.push(Span("  "));
    line.push(Span(local_clock(), tui::fg(t.text_muted)));
    return line;
}

std::size_t labels_width(const std::vector<std::string>& labels) {
    std::size_t width = 0;
    for (const auto& label : labels) width += label.size();  // ASCII: characters are columns
    return width + (labels.empty() ? 0 : (labels.size() - 1) * char_count(SEPARATOR));
}

// The labels as drawn in `room` columns: whole while they fit; else the inactive ones shrink to
// "[n]" from the right, then the current one, so the badges, the status and the clock keep their
// place on a narrow terminal.
std::vector<std::string> fitted_labels(bool insights_enabled, std::size_t current, std::size_t room) {
    auto labels = tab_labels(insights_enabled);
    if (labels_width(labels) <= room) return labels;
    for (std::size_t i = labels.size(); i-- > 0;) {
        if (i == current) continue;
        labels[i] = fmt::format("[{}]", i + 1);
        if (labels_width(labels) <= room) return labels;
    }
    if (current < labels.size()) labels[current] = fmt::format("[{}]", current + 1);
    return labels;
}

struct HeaderFit {
    std::vector<std::string> labels;
    std::size_t status_chars = STATUS_MAX_CHARS;
};

// Labels shrink first; when even "[1] │ [2] …" leaves too little room, the status text is cut to
// what is left (and left out below a few characters), so the badges and the clock stay in view.
HeaderFit fit_header(const App& app, std::span<const Span> extra, std::uint16_t width) {
    const std::size_t tail = header_tail(app, extra).width();
    const std::size_t room = width > TITLE_WIDTH + tail ? width - TITLE_WIDTH - tail : 0;
    HeaderFit fit{fitted_labels(app.config.insights_enabled, tab_index(app.current_tab), room)};
    const std::size_t used = labels_width(fit.labels);
    if (used <= room || app.current_tab == Tab::Packets || !app.status_message) return fit;
    const std::size_t status = char_count(truncate_with_ellipsis(*app.status_message, STATUS_MAX_CHARS));
    const std::size_t over = used - room;
    fit.status_chars = status > over + 3 ? status - over : 0;
    return fit;
}

}  // namespace

tui::Line header_line(const App& app, std::span<const Span> extra, std::uint16_t width) {
    const Theme& t = app.theme;
    tui::Line line;
    line.push(Span("◉ LumaCord ", tui::fg(t.accent).bold()));

    const HeaderFit fit = fit_header(app, extra, width);
    for (std::size_t i = 0; i < fit.labels.size(); ++i) {
        if (i > 0) line.push(Span(SEPARATOR, tui::fg(t.separator)));
        const bool current = i == tab_index(app.current_tab);
        line.push(Span(fit.labels[i], current ? tui::fg(t.highlight).bold() : tui::fg(t.tab_inactive)));
    }
    for (auto& span : header_tail(app, extra, fit.status_chars).spans) line.push(std::move(span));
    return line;
}

void render_header(tui::Frame& frame, const App& app, tui::Rect area) { render_header(frame, app, area, {}); }

void render_header(tui::Frame& frame, const App& app, tui::Rect area, std::span<const Span> extra) {
    auto block = tui::Block().borders(tui::Borders::Bottom).border_style(tui::fg(app.theme.border));
    frame.render_widget(tui::Paragraph(tui::Text(header_line(app, extra, area.width))).block(std::move(block)), area);
}

void footer_hints(tui::Frame& frame, const App& app, tui::Rect area, std::span<const Span> hints) {
    static constexpr std::pair<std::string_view, std::string_view> GLOBAL_HINTS[] = {
        {"R", "Rec"}, {"F", "Freeze"}, {"E", "Export"}, {"q", "Quit"}, {"↑↓", "Scroll"}, {"1-8", "Tab"}, {"?", "Help"},
    };
    const Style key_style = tui::fg(app.theme.key_hint).bold();

    tui::Line line;
    line.push(Span(" "));
    for (const Span& span : hints) line.push(span);
    if (!hints.empty()) line.push(Span("  "));
    bool first = true;
    for (const auto& [key, label] : GLOBAL_HINTS) {
        if (!first) line.push(Span("  "));
        first = false;
        line.push(Span(key, key_style));
        line.push(Span(fmt::format(":{}", label)));
    }

    auto block = tui::Block().borders(tui::Borders::Top).border_style(tui::fg(app.theme.border));
    frame.render_widget(tui::Paragraph(tui::Text(std::move(line))).block(std::move(block)), area);
}

std::uint8_t tab_at_column(const App& app, std::uint16_t column, std::uint16_t width, std::span<const Span> extra) {
    const auto labels = fit_header(app, extra, width).labels;
    std::uint32_t start = TITLE_WIDTH;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const auto length = static_cast<std::uint32_t>(labels[i].size());
        if (column >= start && column < start + length) return static_cast<std::uint8_t>(i);
        start += length + static_cast<std::uint32_t>(char_count(SEPARATOR));
    }
    return NO_TAB;
}

}  // namespace lumacord::ui::chrome
