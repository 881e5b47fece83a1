// The sort picker: a popup listing a table's columns, in which the user picks the sort column,
// flips the direction, or narrows the list by typing part of a title.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sort.hpp"
#include "theme.hpp"
#include "tui/input.hpp"
#include "tui/rect.hpp"

namespace lumacord::tui {
class Frame;
}

namespace lumacord::ui::sort_picker {

// What the caller does after a key.
struct SortPickerAction {
    enum class Kind : std::uint8_t { None, Select, ToggleDirection, Cancel };
    Kind kind = Kind::None;
    std::size_t column = 0;  // Select: the index in the column table

    static SortPickerAction none() { return {}; }
    static SortPickerAction select(std::size_t column) { return {Kind::Select, column}; }
    static SortPickerAction toggle_direction() { return {Kind::ToggleDirection, 0}; }
    static SortPickerAction cancel() { return {Kind::Cancel, 0}; }

    bool operator==(const SortPickerAction&) const = default;
};

struct SortPicker {
    std::string query;         // the find text; empty: every column
    std::size_t selected = 0;  // cursor in the filtered list, not a column index
    bool open = false;
    bool finding = false;      // typed characters go into the query

    // (index in the table, title) of the columns whose title holds the query, case-insensitively,
    // in table order.
    std::vector<std::pair<std::size_t, std::string_view>> filtered_items(
        std::span<const std::string_view> columns) const;

    // Only the key code counts; modifiers are ignored.
    SortPickerAction handle_key(const tui::KeyEvent& key, std::span<const std::string_view> columns);
};

// Draws the popup centred in `area`; nothing for an empty column table. `current` is the tab's
// sort state, whose column gets the direction arrow.
void render_sort_picker(tui::Frame& frame, const SortPicker& picker, std::span<const std::string_view> columns,
                        const std::optional<sort::SortState>& current, const Theme& theme, tui::Rect area);

}  // namespace lumacord::ui::sort_picker
