// Table drawing: one line per row, each cell cut at its column's right edge.
#include "tui/table.hpp"

#include "tui/buffer.hpp"

namespace lumacord::tui {

// Only x and width matter to the drawing code, which puts in each row's own y.
std::vector<Rect> Table::column_areas(Rect inner) const {
    return Layout::horizontal(widths_).spacing(spacing_).split(Rect{inner.x, inner.y, inner.width, 1});
}

void Table::render_row(const Row& row, const std::vector<Rect>& columns, Rect row_area, Buffer& buf) const {
    // Styles go from widest to narrowest: row, then cell, then content, so the later ones lie on
    // top.
    buf.set_style(row_area, row.style);
    // Cells without a column are ignored; columns without a cell show just the row's style.
    for (std::size_t i = 0; i < columns.size() && i < row.cells.size(); ++i) {
        const Rect cell{columns[i].x, row_area.y, columns[i].width, 1};
        if (cell.is_empty()) continue;
        buf.set_style(cell, row.cells[i].style);
        row.cells[i].content.render_in(buf, cell);
    }
}

void Table::render(Rect area, Buffer& buf) const {
    area = area.intersection(buf.area());
    if (area.is_empty()) return;
    buf.set_style(area, style_);
    area = render_block(block_, area, buf);
    if (area.is_empty()) return;
    // Computed once and shared by the header and all rows, which keeps them aligned.
    const std::vector<Rect> columns = column_areas(area);
    std::uint16_t y = area.y;
    if (header_) {
        render_row(*header_, columns, Rect{area.x, y, area.width, 1}, buf);
        ++y;
    }
    for (const Row& row : rows_) {
        // Rows that do not fit are dropped, and with a header in a one-row area that is all of
        // them.
        if (y >= area.bottom()) break;
        render_row(row, columns, Rect{area.x, y, area.width, 1}, buf);
        ++y;
    }
}

}  // namespace lumacord::tui
