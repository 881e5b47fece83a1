/*
 * Checks the sort picker first as a state machine and then as a drawn popup. Keys go through
 * handle_key together with a column table; it updates the open, finding, query and selected fields
 * and returns an action for the caller to carry out. The selected field is a position in the
 * filtered list, while a select action carries the index in the full table, and several tests
 * exist to keep the two apart. Drawing tests compare whole screens as text and then check the
 * style of single cells.
 */
#include "ui/sort_picker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tui/buffer.hpp"
#include "tui/frame.hpp"

namespace lumacord::ui::sort_picker {
namespace {

using sort::CONNECTION_SORT_COLUMNS;
using sort::INTERFACE_SORT_COLUMNS;
using tui::KeyCode;
using tui::KeyEvent;
using Kind = SortPickerAction::Kind;

KeyEvent ch(char32_t c) { return KeyEvent{KeyCode::Char(c)}; }
KeyEvent key(KeyCode code) { return KeyEvent{code}; }

// Opens the picker by setting the field directly; the cursor is on the first item, and with no
// query the list is complete.
SortPicker open_picker() {
    SortPicker p;
    p.open = true;
    return p;
}

// Each item pairs a title with its index in the unfiltered table, so a filtered list starts at 3
// here rather than 0. The query may match anywhere in the title and in either case; an empty one
// keeps all 7 connection columns.
TEST(SortPicker, FilteredItemsMatchTitlesCaseInsensitively) {
    SortPicker p;
    p.query = "x";
    std::vector<std::pair<std::size_t, std::string_view>> want = {
        {3, "RX/s"}, {4, "TX/s"}, {5, "RX Total"}, {6, "TX Total"}};
    EXPECT_EQ(p.filtered_items(INTERFACE_SORT_COLUMNS), want);
    p.query = "RATE";
    want = {{3, "Rx Rate"}, {4, "Tx Rate"}, {5, "Total Rate"}};
    EXPECT_EQ(p.filtered_items(sort::PROCESS_SORT_COLUMNS), want);
    p.query.clear();
    EXPECT_EQ(p.filtered_items(CONNECTION_SORT_COLUMNS).size(), 7u);
}

// The steps run on one picker, so each starts from the state the one before it left; inserting or
// reordering steps changes the expected positions after it. Up from position 0 of 7 wraps to 6.
// 'S' asks for the other direction without closing, and a key with no meaning, such as 'x',
// changes nothing.
TEST(SortPicker, NormalModeKeys) {
    struct Step {
        KeyEvent key;
        SortPickerAction want;
        std::size_t selected_after;
        bool open_after;
    };
    const std::vector<Step> steps = {
        {key(KeyCode::Up), SortPickerAction::none(), 6, true},  // wraps to the bottom
        {key(KeyCode::Down), SortPickerAction::none(), 0, true},  // and back to the top
        {ch('j'), SortPickerAction::none(), 1, true},
        {ch('k'), SortPickerAction::none(), 0, true},
        {ch('j'), SortPickerAction::none(), 1, true},
        {ch('S'), SortPickerAction::toggle_direction(), 1, true},
        {ch('x'), SortPickerAction::none(), 1, true},
        {key(KeyCode::Enter), SortPickerAction::select(1), 1, false},
    };
    SortPicker p = open_picker();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(p.handle_key(steps[i].key, CONNECTION_SORT_COLUMNS), steps[i].want) << "step " << i;
        EXPECT_EQ(p.selected, steps[i].selected_after) << "step " << i;
        EXPECT_EQ(p.open, steps[i].open_after) << "step " << i;
    }
}

// Lowercase 's' cancels while uppercase 'S' toggles the direction, so key handling must not fold
// case.
TEST(SortPicker, CancelKeysCloseAndEmptyTheQuery) {
    for (const KeyEvent& k : {ch('q'), ch('s'), key(KeyCode::Esc)}) {
        SortPicker p = open_picker();
        p.query = "pro";
        EXPECT_EQ(p.handle_key(k, CONNECTION_SORT_COLUMNS).kind, Kind::Cancel);
        EXPECT_FALSE(p.open);
        EXPECT_TRUE(p.query.empty());
    }
}

TEST(SortPicker, FindModeTypesEveryCharacter) {
    SortPicker p = open_picker();
    // Starts away from the top so that the reset of the cursor by '/' can be seen.
    p.selected = 4;
    EXPECT_EQ(p.handle_key(ch('/'), INTERFACE_SORT_COLUMNS), SortPickerAction::none());
    EXPECT_TRUE(p.finding);
    EXPECT_EQ(p.selected, 0u);
    // In normal mode these characters would close the picker, toggle the direction, move the
    // cursor or start a search; here they must all become text.
    for (char32_t c : {U'q', U's', U'S', U'j', U'/'}) {
        EXPECT_EQ(p.handle_key(ch(c), INTERFACE_SORT_COLUMNS), SortPickerAction::none());
        EXPECT_TRUE(p.open);
    }
    EXPECT_EQ(p.query, "qsSj/");
    // Esc leaves find mode only, with the query emptied; the picker stays open.
    p.selected = 0;
    p.handle_key(key(KeyCode::Esc), INTERFACE_SORT_COLUMNS);
    EXPECT_FALSE(p.finding);
    EXPECT_TRUE(p.open);
    EXPECT_TRUE(p.query.empty());
}

// The filter "rx" leaves RX/s (table index 3) and RX Total (5). Down moves to position 1 of that
// short list, so the second Enter must return 5 and not 1.
TEST(SortPicker, QueryNarrowsAndEnterSelectsTheTableIndex) {
    SortPicker p = open_picker();
    p.handle_key(ch('/'), INTERFACE_SORT_COLUMNS);
    p.handle_key(ch('r'), INTERFACE_SORT_COLUMNS);
    p.handle_key(ch('x'), INTERFACE_SORT_COLUMNS);
    p.handle_key(key(KeyCode::Enter), INTERFACE_SORT_COLUMNS);  // leaves find mode, keeps the filter
    EXPECT_FALSE(p.finding);
    EXPECT_EQ(p.query, "rx");
    p.handle_key(key(KeyCode::Down), INTERFACE_SORT_COLUMNS);
    EXPECT_EQ(p.handle_key(key(KeyCode::Enter), INTERFACE_SORT_COLUMNS), SortPickerAction::select(5));
    EXPECT_FALSE(p.open);
    EXPECT_TRUE(p.query.empty());
}

// With no items there is nothing to select and nothing to wrap around, so Enter must not close the
// picker and both arrows leave the cursor at 0.
TEST(SortPicker, NoMatchesKeepsThePickerOpen) {
    SortPicker p = open_picker();
    p.query = "zzz";
    EXPECT_EQ(p.handle_key(key(KeyCode::Enter), CONNECTION_SORT_COLUMNS), SortPickerAction::none());
    EXPECT_TRUE(p.open);
    p.handle_key(key(KeyCode::Down), CONNECTION_SORT_COLUMNS);
    EXPECT_EQ(p.selected, 0u);
    p.handle_key(key(KeyCode::Up), CONNECTION_SORT_COLUMNS);
    EXPECT_EQ(p.selected, 0u);
}

// Only Local Address (4) and Remote Address (5) match, so position 6 is pulled back to the last
// one, 1, which stands for table index 5.
TEST(SortPicker, CursorIsClampedToAShrunkList) {
    SortPicker p = open_picker();
    p.selected = 6;
    p.query = "address";  // two items now, set from outside
    EXPECT_EQ(p.handle_key(key(KeyCode::Enter), CONNECTION_SORT_COLUMNS), SortPickerAction::select(5));
}

// The two typed characters take 2 and 3 bytes in UTF-8. Removing single bytes would leave a broken
// sequence in the query.
TEST(SortPicker, BackspaceRemovesWholeCharacters) {
    SortPicker p = open_picker();
    p.finding = true;
    p.selected = 3;
    p.handle_key(key(KeyCode::Backspace), CONNECTION_SORT_COLUMNS);  // empty: only the cursor moves
    EXPECT_EQ(p.query, "");
    EXPECT_EQ(p.selected, 0u);
    p.handle_key(ch(U'ä'), CONNECTION_SORT_COLUMNS);
    p.handle_key(ch(U'中'), CONNECTION_SORT_COLUMNS);
    EXPECT_EQ(p.query, "ä中");
    p.handle_key(key(KeyCode::Backspace), CONNECTION_SORT_COLUMNS);
    EXPECT_EQ(p.query, "ä");
    p.handle_key(key(KeyCode::Backspace), CONNECTION_SORT_COLUMNS);
    EXPECT_EQ(p.query, "");
}

// The caller owns the buffer and passes it in, so it can still check cell colours after comparing
// the returned rows. Drawing uses a default Theme, which is why the tests compare against one as
// well.
std::vector<std::string> draw(const SortPicker& p, std::span<const std::string_view> columns,
                              std::optional<sort::SortState> current, tui::Rect area, tui::Buffer& buf) {
    tui::Frame frame(buf);
    render_sort_picker(frame, p, columns, current, Theme(), area);
    return buf.rows();
}

TEST(RenderSortPicker, ConnectionsColumnsWithCurrentColumn) {
    tui::Buffer buf(tui::Rect{0, 0, 40, 15});
    SortPicker p = open_picker();
    p.selected = 1;
    const Theme theme;
    const auto rows = draw(p, CONNECTION_SORT_COLUMNS, sort::SortState{3, false}, buf.area(), buf);
    const std::vector<std::string> want = {
        "                                        ",
        "                                        ",
        "     ┌ Sort by ───────────────────┐     ",
        "     │  Process                   │     ",
        "     │▶ PID                       │     ",
        "     │  Proto                     │     ",
        "     │  State ▼                   │     ",
        "     │  Local Address             │     ",
        "     │  Remote Address            │     ",
        "     │  Down/Up                   │     ",
        "     │                            │     ",
        "     │↑↓:Move S:Dir /:Find Enter:…│     ",
        "     └────────────────────────────┘     ",
        "                                        ",
        "                                        ",
    };
    EXPECT_EQ(rows, want);
    EXPECT_EQ(buf.cell(5, 2).fg, theme.accent);
    EXPECT_EQ(buf.cell(8, 4).fg, theme.highlight);  // cursor row
    EXPECT_TRUE(tui::has(buf.cell(8, 4).modifier, tui::Modifier::Bold));
    EXPECT_EQ(buf.cell(8, 6).fg, theme.text);  // current column, not under the cursor
    EXPECT_TRUE(tui::has(buf.cell(8, 6).modifier, tui::Modifier::Bold));
    EXPECT_EQ(buf.cell(8, 3).fg, theme.text_muted);
    EXPECT_EQ(buf.cell(6, 11).fg, theme.key_hint);  // "↑↓"
    EXPECT_EQ(buf.cell(8, 11).fg, Color::reset());  // ":Move"
}

// The typed query takes the first inner row, with '_' after it, and the notice stands where the
// items would be. Without a current sort state no arrow is drawn.
TEST(RenderSortPicker, FindLineAndNoMatches) {
    tui::Buffer buf(tui::Rect{0, 0, 40, 12});
    SortPicker p = open_picker();
    p.finding = true;
    p.query = "zz";
    const Theme theme;
    const auto rows = draw(p, INTERFACE_SORT_COLUMNS, std::nullopt, buf.area(), buf);
    const std::vector<std::string> want = {
        "                                        ",
        "                                        ",
        "                                        ",
        "     ┌ Sort by ───────────────────┐     ",
        "     │/zz_                        │     ",
        "     │  (no matches)              │     ",
        "     │↑↓:Move S:Dir /:Find Enter:…│     ",
        "     └────────────────────────────┘     ",
        "                                        ",
        "                                        ",
        "                                        ",
        "                                        ",
    };
    EXPECT_EQ(rows, want);
    EXPECT_EQ(buf.cell(6, 4).fg, theme.key_hint);
    EXPECT_TRUE(tui::has(buf.cell(8, 5).modifier, tui::Modifier::Italic));
}

// An area of 20x8 leaves 16x4 for the popup, thus two inner rows. The hints keep theirs, so only
// one of the seven columns is drawn. The true flag gives ▲.
TEST(RenderSortPicker, SmallAreaCutsTheList) {
    tui::Buffer buf(tui::Rect{0, 0, 20, 8});
    SortPicker p = open_picker();
    const auto rows = draw(p, CONNECTION_SORT_COLUMNS, sort::SortState{0, true}, buf.area(), buf);
    const std::vector<std::string> want = {
        "                    ",
        "                    ",
        "  ┌ Sort by ─────┐  ",
        "  │▶ Process ▲   │  ",
        "  │↑↓:Move S:Dir…│  ",
        "  └──────────────┘  ",
        "                    ",
        "                    ",
    };
    EXPECT_EQ(rows, want);
}

// An empty table draws not even a border: the rows taken before the call must equal those after
// it.
TEST(RenderSortPicker, NothingForAnEmptyTable) {
    tui::Buffer buf(tui::Rect{0, 0, 20, 8});
    const auto before = buf.rows();
    EXPECT_EQ(draw(open_picker(), {}, std::nullopt, buf.area(), buf), before);
}

}  // namespace
}  // namespace lumacord::ui::sort_picker
