/*
 * Keeps the state of a sort popup, turns each key into an action for the caller and draws the
 * result. Key handling and drawing both run the columns through the same filter, so the cursor,
 * which is a position in the filtered list, means the same row in both. The picker never changes
 * the sort itself: it returns the chosen table index or a request to flip the direction, and the
 * caller applies it. While the find line is active it takes every key, and list commands work
 * again only after Enter or Esc.
 */
#include "ui/sort_picker.hpp"

#include <algorithm>

#include "format.hpp"
#include "tui/block.hpp"
#include "tui/clear.hpp"
#include "tui/frame.hpp"
#include "tui/text.hpp"

namespace lumacord::ui::sort_picker {

namespace {

std::uint16_t saturating_sub(std::uint16_t a, std::uint16_t b) { return a > b ? static_cast<std::uint16_t>(a - b) : 0; }

}  // namespace

// Each entry keeps its index in the full table, because its position in the result changes with
// the query. With titles Name, Port and State, the query "po" gives the single entry (1, Port).
// The titles are views, so the result must not outlive the column texts.
std::vector<std::pair<std::size_t, std::string_view>> SortPicker::filtered_items(
    std::span<const std::string_view> columns) const {
    std::vector<std::pair<std::size_t, std::string_view>> items;
    const std::string needle = lowercase(query);
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (needle.empty() || lowercase(columns[i]).find(needle) != std::string::npos) items.emplace_back(i, columns[i]);
    return items;
}

SortPickerAction SortPicker::handle_key(const tui::KeyEvent& key, std::span<const std::string_view> columns) {
    const auto items = filtered_items(columns);
    // Counting at least one row keeps m - 1 and the modulo below valid when nothing matches. The
    // cursor is then pulled back inside the list, which may be shorter than at the last key.
    const std::size_t m = std::max<std::size_t>(items.size(), 1);
    if (selected >= m) selected = m - 1;

    // This branch returns for every key, so j, q or S typed here become part of the query instead
    // of moving, closing or flipping.
    if (finding) {
        switch (key.code.key) {
            case tui::Key::Char:
                // The items above were built from the old query. Position 0 is the one cursor that
                // is right for whatever the new query leaves.
                push_char(query, key.code.ch);
                selected = 0;
                break;
            case tui::Key::Backspace:
                pop_char(query);
                selected = 0;
                break;
            // Enter only ends typing and keeps the filter, so picking a column takes a second
            // Enter. Esc drops the filter as well, but leaves the popup open.
            case tui::Key::Enter:
                finding = false;
                selected = 0;
                break;
            case tui::Key::Esc:
                finding = false;
                query.clear();
                selected = 0;
                break;
            default: break;
        }
        return SortPickerAction::none();
    }

    if (key.code == tui::KeyCode::Enter) {
        // With no match there is nothing to pick, and the popup stays open so that the query can
        // be changed.
        if (items.empty()) return SortPickerAction::none();
        const std::size_t column = items[selected].first;
        open = false;
        finding = false;
        query.clear();
        return SortPickerAction::select(column);
    }
    if (key.code == tui::KeyCode::Up || is_char(key, 'k')) {
        // Adding m before subtracting avoids unsigned wrap at the top: with five rows, row 0 goes
        // to (0 + 5 - 1) % 5 = 4.
        selected = (selected + m - 1) % m;
        return SortPickerAction::none();
    }
    if (key.code == tui::KeyCode::Down || is_char(key, 'j')) {
        selected = (selected + 1) % m;
        return SortPickerAction::none();
    }
    // Case matters: S asks for a flip and keeps the popup open, while s closes it.
    if (is_char(key, 'S')) return SortPickerAction::toggle_direction();
    if (is_char(key, '/')) {
        finding = true;
        query.clear();
        selected = 0;
        return SortPickerAction::none();
    }
    if (is_char(key, 'q') || is_char(key, 's') || key.code == tui::KeyCode::Esc) {
        open = false;
        finding = false;
        query.clear();
        return SortPickerAction::cancel();
    }
    return SortPickerAction::none();
}

void render_sort_picker(tui::Frame& frame, const SortPicker& picker, std::span<const std::string_view> columns,
                        const std::optional<sort::SortState>& current, const Theme& theme, tui::Rect area) {
    using tui::Line;
    using tui::Span;
    using tui::Style;
    if (columns.empty()) return;
    tui::Buffer& buf = frame.buffer();

    const auto items = picker.filtered_items(columns);
    // The find line stays after typing has ended for as long as a query still narrows the list.
    const bool find_line = picker.finding || !picker.query.empty();
    // The four extra rows are two borders, the hint row and one spare, which holds "(no matches)"
    // when the list is empty. Six columns without a find line ask for ten rows.
    const std::size_t wanted_height = items.size() + 4 + (find_line ? 1 : 0);
    const auto width = std::min<std::uint16_t>(30, saturating_sub(area.width, 4));
    const auto height = static_cast<std::uint16_t>(
        std::min<std::size_t>(wanted_height, saturating_sub(area.height, 4)));
    const tui::Rect popup{static_cast<std::uint16_t>(area.x + (area.width - width) / 2),
                          static_cast<std::uint16_t>(area.y + (area.height - height) / 2), width, height};

    tui::Clear{}.render(popup, buf);
    const auto block = tui::Block::bordered().border_style(tui::fg(theme.accent)).title(Line(" Sort by "));
    block.render(popup, buf);
    const tui::Rect inner = block.inner(popup);
    // An empty inside would also make the hint row, bottom() - 1, fall outside the popup.
    if (inner.is_empty()) return;
    auto row_rect = [&inner](std::uint16_t row) { return tui::Rect{inner.x, row, inner.width, 1}; };

    std::uint16_t list_top = inner.y;
    if (find_line) {
        const std::string text = "/" + picker.query + (picker.finding ? "_" : "");
        Line(text, tui::fg(theme.key_hint)).render_in(buf, row_rect(inner.y));
        ++list_top;
    }

    // The list ends above the hint row.
    const std::uint16_t hint_row = static_cast<std::uint16_t>(inner.bottom() - 1);
    if (items.empty()) {
        if (list_top < hint_row)
            Line("  (no matches)", tui::fg(theme.text_muted).add(tui::Modifier::Italic))
                .render_in(buf, row_rect(list_top));
    }
    for (std::size_t i = 0; i < items.size() && list_top + i < hint_row; ++i) {
        const auto& [column, title] = items[i];
        const bool cursor = i == picker.selected;
        const bool is_current = current && current->column == column;
        Style style = tui::fg(theme.text_muted);
        // The cursor's colour wins when it stands on the current sort column, but the direction
        // arrow is added regardless, so the sorted column stays recognisable.
        if (cursor)
            style = tui::fg(theme.highlight).bold();
        else if (is_current)
            style = tui::fg(theme.text).bold();
        std::string label(title);
        if (is_current) label += current->ascending ? " ▲" : " ▼";
        Line({Span(cursor ? "▶ " : "  ", style), Span(std::move(label), style)})
            .render_in(buf, row_rect(static_cast<std::uint16_t>(list_top + i)));
    }

    const Style key_style = tui::fg(theme.key_hint).bold();
    Line hint({Span("↑↓", key_style), Span(":Move "), Span("S", key_style), Span(":Dir "), Span("/", key_style),
               Span(":Find "), Span("Enter", key_style), Span(":Ok "), Span("Esc", key_style), Span(":Cancel")});
    std::move(hint).centered().render_in(buf, row_rect(hint_row));
}

}  // namespace lumacord::ui::sort_picker
