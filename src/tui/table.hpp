// Rows of cells in columns: a header row, columns of fixed width and columns of a minimum width
// that share what the others leave, one blank between columns. The table keeps no selection: a
// caller highlights a row through its style.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tui/block.hpp"
#include "tui/layout.hpp"
#include "tui/rect.hpp"
#include "tui/style.hpp"
#include "tui/text.hpp"

namespace lumacord::tui {

class Buffer;

struct TableCell {
    Line content;
    // Laid over the row's style in this cell's column.
    Style style;

    TableCell() = default;
    TableCell(Line line, Style s = {}) : content(std::move(line)), style(s) {}
    TableCell(std::string text, Style s = {}) : content(std::move(text)), style(s) {}
    TableCell(const char* text, Style s = {}) : content(text), style(s) {}
    TableCell(Span span, Style s = {}) : content(std::move(span)), style(s) {}
};

struct Row {
    std::vector<TableCell> cells;
    // Laid over the whole row, the gaps between columns included.
    Style style;

    Row() = default;
    Row(std::vector<TableCell> c, Style s = {}) : cells(std::move(c)), style(s) {}
};

class Table {
public:
    Table() = default;
    // `widths`: one per column, Length(n) for a fixed width, Min(n) for at least n cells sharing
    // what is left (any constraint of the layout rule works).
    Table(std::vector<Row> rows, std::vector<Constraint> widths)
        : rows_(std::move(rows)), widths_(std::move(widths)) {}

    Table& header(Row r) & { header_ = std::move(r); return *this; }
    Table&& header(Row r) && { header_ = std::move(r); return std::move(*this); }
    Table& block(Block b) & { block_ = std::move(b); return *this; }
    Table&& block(Block b) && { block_ = std::move(b); return std::move(*this); }
    Table& style(Style s) & { style_ = s; return *this; }
    Table&& style(Style s) && { style_ = s; return std::move(*this); }
    Table& column_spacing(std::uint16_t n) & { spacing_ = n; return *this; }
    Table&& column_spacing(std::uint16_t n) && { spacing_ = n; return std::move(*this); }

    // The column rectangles (one row high, at the area's top) the table uses inside `area`.
    std::vector<Rect> column_areas(Rect inner) const;

    void render(Rect area, Buffer& buf) const;

private:
    void render_row(const Row& row, const std::vector<Rect>& columns, Rect row_area, Buffer& buf) const;

    std::vector<Row> rows_;
    std::vector<Constraint> widths_;
    std::optional<Row> header_;
    std::optional<Block> block_;
    Style style_;
    std::uint16_t spacing_ = 1;
};

}  // namespace lumacord::tui
