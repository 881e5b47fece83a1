// Header bar, tab bar and footer.
#include "ui/chrome.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "app.hpp"
#include "format.hpp"
#include "tui/block.hpp"
#include "tui/paragraph.hpp"
#include "tui/unicode.hpp"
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

// The start of the last word that is an absolute path, and where that word ends.
struct PathWord {
    std::size_t start = 0, name = 0, end = 0;  // name: the path's last "/"
};
std::optional<PathWord> last_path(std::string_view text) {
    for (std::size_t at = text.size(); at-- > 0;) {
        if (text[at] != '/' || (at > 0 && text[at - 1] != ' ')) continue;
        const std::size_t end = std::min(text.find(' ', at), text.size());
        return PathWord{at, text.rfind('/', end - 1), end};
    }
    return std::nullopt;
}

// The header's cap on the status: STATUS_MAX_CHARS, or more for a status naming a file, so that its
// words and the file's name ("…/name") are shown whole where there is room.
std::size_t status_cap(std::string_view message) {
    const auto path = last_path(message);
    if (!path) return STATUS_MAX_CHARS;
    const std::size_t with_name = char_count(message) - char_count(message.substr(path->start, path->name - path->start));
    return std::max(STATUS_MAX_CHARS, with_name + 1);
}

// Badges, status text and clock: the parts of the header right of the tab bar.
struct HeaderTail {
    std::vector<Span> badges;
    std::optional<std::string> status;  // as shown: cut to the room it has
    std::vector<Span> extra;
};

HeaderTail header_tail(const App& app, std::span<const Span> extra) {
    const Theme& t = app.theme;
    HeaderTail tail;
    const Style on_warning = tui::fg(t.background).bg_(t.warning);
    if (app.paused) tail.badges.emplace_back(" ⏸ PAUSED ", on_warning);
    if (const auto alerts = app.intel.recent_alerts().size(); alerts > 0)
        tail.badges.emplace_back(fmt::format(" ⚠ {} ", alerts), tui::fg(t.background).bg_(t.error));
    switch (app.recorder.state) {
        case collectors::incident::RecorderState::Armed:
            tail.badges.emplace_back(fmt::format(" REC {} ", collectors::incident::window_text(app.recorder.window)),
                                     tui::fg(t.background).bg_(t.accent));
            break;
        case collectors::incident::RecorderState::Frozen: tail.badges.emplace_back(" FROZEN ", on_warning); break;
        case collectors::incident::RecorderState::Off: break;
    }
    // The Packets tab shows the status on a line of its own.
    if (app.current_tab != Tab::Packets && app.status_message)
        tail.status = status_text(*app.status_message, status_cap(*app.status_message));
    tail.extra.assign(extra.begin(), extra.end());
    return tail;
}

std::size_t spans_width(std::span<const Span> spans) {
    std::size_t width = 0;
    for (const Span& span : spans) width += span.width();
    return width;
}

// Blanks and clock: "  HH:MM:SS".
constexpr std::size_t CLOCK_WIDTH = 10;
// A status or a screen's text cut below this many columns says nothing and is left out.
constexpr std::size_t LEAST_USEFUL_WIDTH = 6;

std::size_t tail_width(const HeaderTail& tail) {
    return spans_width(tail.badges) + (tail.status ? 2 + tui::text_width(*tail.status) : 0) +
           spans_width(tail.extra) + CLOCK_WIDTH;
}

// The spans cut to `width` columns, the last one kept ending in "…".
std::vector<Span> cut_spans(std::vector<Span> spans, std::size_t width) {
    if (spans_width(spans) <= width) return spans;
    std::vector<Span> out;
    std::size_t used = 0;
    for (Span& span : spans) {
        if (used + span.width() < width) {
            used += span.width();
            out.push_back(std::move(span));
            continue;
        }
        std::string kept;
        bool full = false;
        tui::for_each_grapheme(span.content, [&](std::string_view grapheme, std::size_t w) {
            full = full || used + w + 1 > width;
            if (full) return;
            used += w;
            kept += grapheme;
        });
        out.emplace_back(kept + "…", span.style);
        break;
    }
    return out;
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
    HeaderTail tail;
};

// One fitting for the drawing and the click. Labels shrink first; when even "[1] │ [2] …" leaves
// too little room, the status text is cut (keeping a file's name) or left out, then the screen's
// own text is cut, so the badges and the clock stay in view.
HeaderFit fit_header(const App& app, std::span<const Span> extra, std::uint16_t width) {
    HeaderFit fit{{}, header_tail(app, extra)};
    const std::size_t tail = tail_width(fit.tail);
    const std::size_t room = width > TITLE_WIDTH + tail ? width - TITLE_WIDTH - tail : 0;
    fit.labels = fitted_labels(app.config.insights_enabled, tab_index(app.current_tab), room);
    const std::size_t needed = TITLE_WIDTH + labels_width(fit.labels) + tail;
    std::size_t over = needed > width ? needed - width : 0;
    if (over > 0 && fit.tail.status) {
        const std::size_t shown = tui::text_width(*fit.tail.status);
        if (shown >= over + LEAST_USEFUL_WIDTH) {
            // Characters and columns differ for wide text: cut until the columns fit.
            std::size_t chars = char_count(*fit.tail.status) - std::min(char_count(*fit.tail.status), over);
            std::string cut = status_text(*app.status_message, chars);
            while (chars > 0 && tui::text_width(cut) > shown - over) cut = status_text(*app.status_message, --chars);
            over = 0;
            fit.tail.status = std::move(cut);
        } else {
            over -= std::min(over, shown + 2);
            fit.tail.status.reset();
        }
    }
    if (over > 0 && !fit.tail.extra.empty()) {
        const std::size_t own = spans_width(fit.tail.extra);
        fit.tail.extra = own >= over + LEAST_USEFUL_WIDTH ? cut_spans(std::move(fit.tail.extra), own - over)
                                                          : std::vector<Span>{};
    }
    return fit;
}

}  // namespace

std::string status_text(std::string_view message, std::size_t max_chars) {
    const std::size_t count = char_count(message);
    if (count <= max_chars) return std::string(message);
    const auto path = last_path(message);
    if (!path) return truncate_with_ellipsis(message, max_chars);
    const std::string_view before = message.substr(0, path->start);
    const std::string_view dir = message.substr(path->start, path->name - path->start);
    const std::string_view rest = message.substr(path->name);  // "/name" and the words after it
    const std::size_t excess = count - max_chars;
    if (char_count(dir) > excess)
        return fmt::format("{}{}…{}", before, take_chars(dir, char_count(dir) - excess - 1), rest);
    // "…/name": the words before the path give way next, sharing the one "…".
    const std::size_t tail = 1 + char_count(rest);
    if (tail > max_chars) return truncate_with_ellipsis(message, max_chars);
    return fmt::format("{}…{}", take_chars(before, max_chars - tail), rest);
}

tui::Line header_line(const App& app, std::span<const Span> extra, std::uint16_t width) {
    const Theme& t = app.theme;
    tui::Line line;
    line.push(Span("◉ LumaCord ", tui::fg(t.accent).bold()));

    HeaderFit fit = fit_header(app, extra, width);
    for (std::size_t i = 0; i < fit.labels.size(); ++i) {
        if (i > 0) line.push(Span(SEPARATOR, tui::fg(t.separator)));
        const bool current = i == tab_index(app.current_tab);
        line.push(Span(fit.labels[i], current ? tui::fg(t.highlight).bold() : tui::fg(t.tab_inactive)));
    }
    for (Span& span : fit.tail.badges) line.push(std::move(span));
    if (fit.tail.status) {
        line.push(Span("  "));
        line.push(Span(*fit.tail.status,
                       tui::fg(common::is_failure_message(*app.status_message) ? t.error : t.good)));
    }
    for (Span& span : fit.tail.extra) line.push(std::move(span));
    line.push(Span("  "));
    line.push(Span(local_clock(), tui::fg(t.text_muted)));
    return line;
}

void render_header(tui::Frame& frame, const App& app, tui::Rect area) { render_header(frame, app, area, {}); }

void render_header(tui::Frame& frame, const App& app, tui::Rect area, std::span<const Span> extra) {
    auto block = tui::Block().borders(tui::Borders::Bottom).border_style(tui::fg(app.theme.border));
    frame.render_widget(tui::Paragraph(tui::Text(header_line(app, extra, area.width))).block(std::move(block)), area);
}

namespace {

// One hint of the footer: a key and its label, with whatever marks a screen put after them.
struct Hint {
    std::vector<Span> spans;
    bool kept_always = false;  // q:Quit and ?:Help: the way out and the way to everything else
};

// The screen's spans as hints: one ends with a span ending in two blanks (the gap before the next),
// which is left off here and put back when the kept hints are joined.
void push_screen_hints(std::vector<Hint>& out, std::span<const Span> spans) {
    Hint hint;
    for (const Span& span : spans) {
        hint.spans.push_back(span);
        if (!span.content.ends_with("  ")) continue;
        auto& last = hint.spans.back().content;
        while (last.ends_with(' ')) last.pop_back();
        out.push_back(std::move(hint));
        hint = {};
    }
    if (!hint.spans.empty()) out.push_back(std::move(hint));
}

std::size_t hints_width(const std::vector<Hint>& hints) {
    std::size_t width = 1;  // the leading blank
    for (std::size_t i = 0; i < hints.size(); ++i) width += spans_width(hints[i].spans) + (i > 0 ? 2 : 0);
    return width;
}

}  // namespace

void footer_hints(tui::Frame& frame, const App& app, tui::Rect area, std::span<const Span> hints) {
    static constexpr std::pair<std::string_view, std::string_view> GLOBAL_HINTS[] = {
        {"R", "Rec"}, {"F", "Freeze"}, {"E", "Export"}, {"q", "Quit"}, {"↑↓", "Scroll"}, {"1-8", "Tab"}, {"?", "Help"},
    };
    const Style key_style = tui::fg(app.theme.key_hint).bold();

    std::vector<Hint> all;
    push_screen_hints(all, hints);
    for (const auto& [key, label] : GLOBAL_HINTS)
        all.push_back(Hint{{Span(key, key_style), Span(fmt::format(":{}", label))}, key == "q" || key == "?"});
    // Short of room, hints give way from the right, but never the two that are always kept.
    for (std::size_t i = all.size(); i-- > 0 && hints_width(all) > area.width;)
        if (!all[i].kept_always) all.erase(all.begin() + static_cast<std::ptrdiff_t>(i));

    tui::Line line;
    line.push(Span(" "));
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (i > 0) line.push(Span("  "));
        for (Span& span : all[i].spans) line.push(std::move(span));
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
