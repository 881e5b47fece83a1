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
#include "tui/clear.hpp"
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

// The badges of the recorder and alert states, each drawn whole at every width.
std::vector<Span> header_badges(const App& app) {
    const Theme& t = app.theme;
    std::vector<Span> badges;
    const Style on_warning = tui::fg(t.background).bg_(t.warning);
    if (app.paused) badges.emplace_back(" ⏸ PAUSED ", on_warning);
    if (const auto alerts = app.intel.recent_alerts().size(); alerts > 0)
        badges.emplace_back(fmt::format(" ⚠ {} ", alerts), tui::fg(t.background).bg_(t.error));
    switch (app.recorder.state) {
        case collectors::incident::RecorderState::Armed:
            badges.emplace_back(fmt::format(" REC {} ", collectors::incident::window_text(app.recorder.window)),
                                tui::fg(t.background).bg_(t.accent));
            break;
        case collectors::incident::RecorderState::Frozen: badges.emplace_back(" FROZEN ", on_warning); break;
        case collectors::incident::RecorderState::Off: break;
    }
    return badges;
}

std::size_t spans_width(std::span<const Span> spans) {
    std::size_t width = 0;
    for (const Span& span : spans) width += span.width();
    return width;
}

// Blanks and clock: "  HH:MM:SS".
constexpr std::size_t CLOCK_WIDTH = 10;
// A screen's text cut below this many columns says nothing and is left out.
constexpr std::size_t LEAST_USEFUL_WIDTH = 6;
constexpr std::string_view FULL_TITLE = "◉ LumaCord ";
constexpr std::string_view SHORT_TITLE = "◉ ";
constexpr std::string_view NARROW_SEPARATOR = " ";

std::size_t labels_width(const std::vector<std::string>& labels, std::string_view separator) {
    std::size_t width = 0;
    for (const auto& label : labels) width += label.size();  // ASCII: characters are columns
    return width + (labels.empty() ? 0 : (labels.size() - 1) * char_count(separator));
}

// The labels as drawn in `room` columns: whole while they fit; else the inactive ones shrink to
// "[n]" from the right, then the current one.
std::vector<std::string> fitted_labels(bool insights_enabled, std::size_t current, std::size_t room,
                                       std::string_view separator) {
    auto labels = tab_labels(insights_enabled);
    if (labels_width(labels, separator) <= room) return labels;
    for (std::size_t i = labels.size(); i-- > 0;) {
        if (i == current) continue;
        labels[i] = fmt::format("[{}]", i + 1);
        if (labels_width(labels, separator) <= room) return labels;
    }
    if (current < labels.size()) labels[current] = fmt::format("[{}]", current + 1);
    return labels;
}

// The header as drawn at one width: what every part became, for the drawing and the click alike.
struct HeaderFit {
    std::string_view title;
    std::string_view separator = SEPARATOR;
    std::vector<std::string> labels;
    std::vector<Span> badges;
    std::optional<std::string> status;  // as shown; none when it is not in the header
    std::vector<Span> extra;
    std::size_t spare = 0;  // columns left over, put before the clock
};

// The narrowest form of a status the header shows: every word, the directory of a path cut down
// to "…" (the file's name stays); a status without a path whole up to the header's cap.
std::size_t least_status_chars(std::string_view message) {
    const auto path = last_path(message);
    const std::size_t cap = status_cap(message);
    if (!path) return std::min(char_count(message), cap);
    return char_count(message) - char_count(message.substr(path->start, path->name - path->start)) + 1;
}

// The header's parts are given room in this order, each in its widest form that fits: the tab
// numbers, badges and clock always; then "[n]" around the numbers, the title's mark, the status
// (down to its file name, else it goes to the footer), the screen's own text, the title's name,
// the " │ " separators and last the tab names. So on a narrow terminal the names give way first
// and nothing that says what is going on is lost.
HeaderFit fit_header(const App& app, std::span<const Span> extra, std::uint16_t width) {
    HeaderFit fit;
    fit.badges = header_badges(app);
    const std::size_t tabs = tab_count(app.config.insights_enabled);
    const std::size_t current = tab_index(app.current_tab);
    const std::size_t base = spans_width(fit.badges) + CLOCK_WIDTH + tabs + (tabs - 1) * NARROW_SEPARATOR.size();
    std::size_t slack = width > base ? width - base : 0;
    const auto take = [&](std::size_t columns) {
        if (columns > slack) return false;
        slack -= columns;
        return true;
    };

    const bool brackets = take(2 * tabs);
    fit.labels.reserve(tabs);
    for (std::size_t i = 0; i < tabs; ++i)
        fit.labels.push_back(brackets ? fmt::format("[{}]", i + 1) : std::to_string(i + 1));
    fit.separator = NARROW_SEPARATOR;
    if (take(tui::text_width(SHORT_TITLE))) fit.title = SHORT_TITLE;

    // The Packets tab shows the status on a line of its own.
    if (app.current_tab != Tab::Packets && app.status_message) {
        const std::string& message = *app.status_message;
        const std::size_t least = least_status_chars(message);
        if (slack >= 2 + least) {
            std::size_t chars = std::min(status_cap(message), slack - 2);
            std::string shown = status_text(message, chars);
            // Characters and columns differ for wide text: cut until the columns fit.
            while (chars > least && tui::text_width(shown) > slack - 2) shown = status_text(message, --chars);
            if (tui::text_width(shown) <= slack - 2) {
                take(2 + tui::text_width(shown));
                fit.status = std::move(shown);
            }
        }
    }
    if (const std::size_t own = spans_width(extra); own > 0) {
        if (own <= slack) {
            fit.extra.assign(extra.begin(), extra.end());
        } else if (slack >= LEAST_USEFUL_WIDTH) {
            fit.extra = tui::Line(std::vector<Span>(extra.begin(), extra.end())).fitted(slack).spans;
        }
        slack -= std::min(slack, spans_width(fit.extra));
    }
    if (!fit.title.empty() && take(tui::text_width(FULL_TITLE) - tui::text_width(SHORT_TITLE))) fit.title = FULL_TITLE;
    if (brackets) {
        if (take((tabs - 1) * (char_count(SEPARATOR) - NARROW_SEPARATOR.size()))) fit.separator = SEPARATOR;
        const std::size_t before = labels_width(fit.labels, fit.separator);
        fit.labels = fitted_labels(app.config.insights_enabled, current, before + slack, fit.separator);
        slack -= labels_width(fit.labels, fit.separator) - before;
    }
    fit.spare = slack;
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
    HeaderFit fit = fit_header(app, extra, width);
    if (!fit.title.empty()) line.push(Span(fit.title, tui::fg(t.accent).bold()));
    for (std::size_t i = 0; i < fit.labels.size(); ++i) {
        if (i > 0) line.push(Span(fit.separator, tui::fg(t.separator)));
        const bool current = i == tab_index(app.current_tab);
        line.push(Span(fit.labels[i], current ? tui::fg(t.highlight).bold() : tui::fg(t.tab_inactive)));
    }
    for (Span& span : fit.badges) line.push(std::move(span));
    if (fit.status) {
        line.push(Span("  "));
        line.push(Span(*fit.status, tui::fg(common::is_failure_message(*app.status_message) ? t.error : t.good)));
    }
    for (Span& span : fit.extra) line.push(std::move(span));
    // The clock ends at the terminal's edge, wherever the labels left off.
    line.push(Span(std::string(fit.spare + 2, ' ')));
    line.push(Span(local_clock(), tui::fg(t.text_muted)));
    return line;
}

bool header_shows_status(const App& app, std::uint16_t width) {
    if (!app.status_message) return false;
    // The Packets tab gives the status the header's second line, unless a capture error holds it.
    if (app.current_tab == Tab::Packets) return !app.packets.capture_error();
    return fit_header(app, {}, width).status.has_value();
}

tui::Line status_line(const App& app, std::uint16_t width) {
    const Theme& t = app.theme;
    if (!app.status_message) return {};
    const std::string shown = status_text(*app.status_message, width > 3 ? width - 3u : 0u);
    if (common::is_failure_message(*app.status_message))
        return tui::Line({Span(" ✗ ", tui::fg(t.error)), Span(shown, tui::fg(t.error).bold())});
    return tui::Line({Span(" ✓ "), Span(shown, tui::fg(t.good).bold())});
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

// Dashboard and Stats have nothing to scroll or select.
bool scroll_keys_act(const App& app) { return app.current_tab != Tab::Dashboard && app.current_tab != Tab::Stats; }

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
    const auto named_by_screen = [&](std::string_view key) {
        return std::any_of(all.begin(), all.end(), [&](const Hint& h) { return !h.spans.empty() && h.spans[0].content == key; });
    };
    for (const auto& [key, label] : GLOBAL_HINTS) {
        // Each key is named once, by the screen when it says what the key does there; the arrows
        // are named only where they move something.
        if (named_by_screen(key) || (key == "↑↓" && !scroll_keys_act(app))) continue;
        all.push_back(Hint{{Span(key, key_style), Span(fmt::format(":{}", label))}, key == "q" || key == "?"});
    }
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
    footer_status(frame, app, area);
}

namespace {

// The status in at most two rows of `width` columns: on one with the directory of a path cut
// while every word fits; else wrapped at its blanks, a path's directory cut to what its row has
// left (its file's name stays whole), a word wider than a row cut with "…", and the second row
// ending in "…" when there is more.
std::vector<std::string> status_rows(std::string_view message, std::size_t width) {
    if (least_status_chars(message) <= width || width == 0) return {status_text(message, width)};
    const auto path = last_path(message);
    std::vector<std::string> rows(1);
    std::size_t at = 0;
    while (at < message.size()) {
        const std::size_t end = std::min(message.find(' ', at), message.size());
        const std::string_view word = message.substr(at, end - at);
        const bool is_path = path && at == path->start;
        std::string& row = rows.back();
        const std::size_t used = tui::text_width(row), need = tui::text_width(word) + (row.empty() ? 0 : 1);
        if (used + need <= width) {
            row += (row.empty() ? "" : " ") + std::string(word);
        } else if (is_path && !row.empty() && used + 1 + least_status_chars(word) <= width) {
            row += " " + status_text(word, width - used - 1);
        } else if (row.empty()) {
            row = is_path ? status_text(word, std::min(width, least_status_chars(word))) : truncate_with_ellipsis(word, width);
        } else if (is_path) {
            // On a row of its own a path keeps to "…/name", so the words after it have room.
            rows.emplace_back(status_text(word, std::min(width, least_status_chars(word))));
        } else {
            rows.emplace_back(truncate_with_ellipsis(word, width));
        }
        at = end + 1;
    }
    if (rows.size() > 2) {
        rows.resize(2);
        rows[1] = truncate_with_ellipsis(rows[1] + " …", width);
        if (!rows[1].ends_with("…")) rows[1] += "…";
    }
    return rows;
}

}  // namespace

void footer_status(tui::Frame& frame, const App& app, tui::Rect area) {
    if (area.height < 2 || !app.status_message || header_shows_status(app, area.width)) return;
    const Theme& t = app.theme;
    const bool failure = common::is_failure_message(*app.status_message);
    const std::size_t width = area.width > 3 ? area.width - 3u : 0u;
    // The row under the hints while one row holds it; both rows, the hints' too, while it lasts
    // when it needs two; the hints' row alone in a footer without a row under it.
    std::vector<std::string> rows = status_rows(*app.status_message, width);
    if (area.height < 3 && rows.size() > 1) rows = {status_text(*app.status_message, width)};
    const std::uint16_t last = static_cast<std::uint16_t>(area.y + std::min<std::uint16_t>(2, area.height - 1));
    const auto first = static_cast<std::uint16_t>(last + 1 - rows.size());
    const Style text = failure ? tui::fg(t.error).bold() : tui::fg(t.good).bold();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const tui::Rect at{area.x, static_cast<std::uint16_t>(first + i), area.width, 1};
        frame.render_widget(tui::Clear{}, at);
        const Span mark = i > 0 ? Span("   ") : failure ? Span(" ✗ ", tui::fg(t.error)) : Span(" ✓ ");
        common::draw_line(frame, at, tui::Line({mark, Span(rows[i], text)}));
    }
}

std::uint8_t tab_at_column(const App& app, std::uint16_t column, std::uint16_t width, std::span<const Span> extra) {
    const HeaderFit fit = fit_header(app, extra, width);
    std::uint32_t start = static_cast<std::uint32_t>(tui::text_width(fit.title));
    for (std::size_t i = 0; i < fit.labels.size(); ++i) {
        const auto length = static_cast<std::uint32_t>(fit.labels[i].size());
        if (column >= start && column < start + length) return static_cast<std::uint8_t>(i);
        start += length + static_cast<std::uint32_t>(char_count(fit.separator));
    }
    return NO_TAB;
}

}  // namespace lumacord::ui::chrome
