// Header bar, tab bar and footer.
#include "ui/chrome.hpp"

#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "app.hpp"
#include "format.hpp"
#include "tui/block.hpp"
#include "tui/paragraph.hpp"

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

tui::Line header_line(const App& app, std::span<const Span> extra) {
    const Theme& t = app.theme;
    tui::Line line;
    line.push(Span("◉ LumaCord ", tui::fg(t.accent).bold()));

    const auto labels = tab_labels(app.config.insights_enabled);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) line.push(Span(SEPARATOR, tui::fg(t.separator)));
        const bool current = i == tab_index(app.current_tab);
        line.push(Span(labels[i], current ? tui::fg(t.highlight).bold() : tui::fg(t.tab_inactive)));
    }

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
    if (app.current_tab != Tab::Packets && app.status_message) {
        line.push(Span("  "));
        line.push(Span(truncate_with_ellipsis(*app.status_message, STATUS_MAX_CHARS), tui::fg(t.good)));
    }
    for (const Span& span : extra) line.push(span);
    line.push(Span("  "));
    line.push(Span(local_clock(), tui::fg(t.text_muted)));
    return line;
}

void render_header(tui::Frame& frame, const App& app, tui::Rect area) { render_header(frame, app, area, {}); }

void render_header(tui::Frame& frame, const App& app, tui::Rect area, std::span<const Span> extra) {
    auto block = tui::Block().borders(tui::Borders::Bottom).border_style(tui::fg(app.theme.border));
    frame.render_widget(tui::Paragraph(tui::Text(header_line(app, extra))).block(std::move(block)), area);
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

std::uint8_t tab_at_column(std::uint16_t column, bool insights_enabled) {
    std::uint32_t start = TITLE_WIDTH;
    const std::size_t n = tab_count(insights_enabled);
    for (std::size_t i = 0; i < n; ++i) {
        // "[d] " and the name; every label is ASCII, so characters are columns.
        const std::uint32_t length = 4 + static_cast<std::uint32_t>(TAB_NAMES[i].size());
        if (column >= start && column < start + length) return static_cast<std::uint8_t>(i);
        start += length + static_cast<std::uint32_t>(char_count(SEPARATOR));
    }
    return NO_TAB;
}

}  // namespace lumacord::ui::chrome
