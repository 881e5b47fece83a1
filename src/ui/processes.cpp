// The Processes tab: row order, the summary bar with the sort chips, the PROCESSES table and the
// footer. The detail block is in processes/detail.cpp.
#include "ui/processes.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app.hpp"
#include "format.hpp"
#include "sort.hpp"
#include "tui/block.hpp"
#include "tui/layout.hpp"
#include "tui/paragraph.hpp"
#include "ui/chrome.hpp"
#include "ui/common.hpp"
#include "ui/connections.hpp"
#include "ui/screens.hpp"

namespace lumacord::ui::processes {

namespace {

using common::draw_line;
using common::less_two;
using common::row_at;
using tui::Line;
using tui::Rect;
using tui::Span;
using tui::Style;

// Draws a screen about network traffic per process from one copied set of data.
// render_processes_tab makes the copy, and render_processes clips the area, splits it into bands
// and passes the same sorted rows to the summary, the table and the detail, so a selection index
// means the same process in each. The table is measured before it is drawn: fit_table picks
// columns and widths from the very cell texts that table_row later prints. What comes back tells
// the caller which process stands on which screen row.
constexpr std::string_view NO_ROWS = "  No process traffic — waiting for data";

// The title is compared with the title of the sort in force to find the chip to highlight, so it
// has to match the column's title in sort::PROCESS_SORT_COLUMNS character for character. The label
// is only what is drawn.
struct SortChip {
    std::string_view label;
    std::string_view title;
};
constexpr SortChip SORT_CHIPS[] = {{"rx/s", "Rx Rate"}, {"tx/s", "Tx Rate"}, {"conns", "Conns"},
                                   {"rtt", "RTT"},      {"cpu", "CPU%"},     {"name", "Process"}};

struct CurrentSort {
    std::string_view title;
    std::string_view arrow;
};

// Without a sort entry the result is "Total Rate", which equals no chip title, so no chip is
// highlighted and the arrow is not drawn.
CurrentSort current_sort(const App& app) {
    const auto entry = app.sort_states.find(sort::PROCESSES_TAB);
    if (entry == app.sort_states.end()) return {"Total Rate", " ▼"};
    return {sort::column_title(sort::PROCESS_SORT_COLUMNS, entry->second.column), entry->second.ascending ? " ▲" : " ▼"};
}

// Only the current rates count. A process with large totals but both rates at zero is idle and is
// drawn muted.
bool is_active(const ProcessBandwidth& p) { return p.rx_rate > 0 || p.tx_rate > 0; }

void render_summary(tui::Frame& frame, const App& app, Rect area, const std::vector<ProcessBandwidth>& rows) {
    const Theme& t = app.theme;
    const CurrentSort sort = current_sort(app);
    Line line;
    line.push(Span(" sort  ", tui::fg(t.text_muted)));
    for (const SortChip& c : SORT_CHIPS) {
        const bool current = c.title == sort.title;
        line.push(common::option_chip(t, fmt::format("{}{}", c.label, current ? sort.arrow : ""), current));
        line.push(Span(" "));
    }
    std::uint32_t sockets = 0;
    // The test comes before the addition because unsigned addition would wrap. With sockets at
    // 4294967290 and a count of 10, the limit is 4294967285, so the sum stays at 4294967295
    // instead of starting again near zero.
    for (const auto& p : rows) sockets = sockets > UINT32_MAX - p.connection_count ? UINT32_MAX : sockets + p.connection_count;
    common::push_right_aligned(line, fmt::format("{} procs  {} sockets   s opens picker", rows.size(), sockets),
                               tui::fg(t.text_muted), area.width, 1);
    // The empty second line fills the summary band, which processes_layout makes two rows high.
    frame.render_widget(tui::Paragraph(tui::Text(std::vector<Line>{std::move(line), Line()})), area);
}

// The table's columns after the marker and the name: each value right-aligned under its
// right-aligned title, `gap` blanks after the column before it.
enum Column : std::size_t { Pid, Conns, RxRate, TxRate, RxTotal, TxTotal, Rtt, Cpu, COLUMN_COUNT };
// Title and width are minimums for the column: fit_table takes the larger of the two and then the
// widest value.
struct ColumnSpec {
    std::string_view title;
    std::size_t gap;
    std::size_t width;  // at least; a wider value widens its column
};
// Indexed by Column, so the entries must stand in the enum's order. A new column needs an entry
// here, a case in cell_text and, if it may be left out, a place in the drop list of fit_table.
constexpr std::array<ColumnSpec, COLUMN_COUNT> COLUMNS = {{{"PID", 1, 5},
                                                           {"CONNS", 2, 5},
                                                           {"RX/s", 2, 10},
                                                           {"TX/s", 2, 10},
                                                           {"RX TOTAL", 2, 8},
                                                           {"TX TOTAL", 2, 8},
                                                           {"RTT", 2, 6},
                                                           {"CPU", 2, 6}}};
// Both markers in table_row, "▸ " and "● ", are two characters, and column_header leaves as many
// blanks. A longer marker would push the values away from their titles.
constexpr std::size_t MARKER_WIDTH = 2;
// The starting width of the name and also its upper limit: fit_table never gives it more, even on
// a wide screen.
constexpr std::size_t NAME_WIDTH = 18;

// One decimal below 1 ms, none from there on: 0.42 gives "0.4ms" and 12.6 gives "13ms". An unknown
// value is a dash, so it can't be mistaken for zero.
std::string rtt_text(const std::optional<double>& rtt) {
    if (!rtt) return "—";
    return *rtt < 1.0 ? fmt::format("{:.1f}ms", *rtt) : fmt::format("{:.0f}ms", *rtt);
}

std::string cpu_text(const std::optional<double>& cpu) { return cpu ? fmt::format("{:.1f}%", *cpu) : std::string("—"); }

// The one source of a cell's text. fit_table measures it and table_row prints it, so formatting a
// value anywhere else could make it wider than its column.
std::string cell_text(Column c, const ProcessBandwidth& p) {
    switch (c) {
        case Pid: return p.pid ? std::to_string(*p.pid) : std::string("—");
        case Conns: return std::to_string(p.connection_count);
        case RxRate: return format_rate(p.rx_rate);
        case TxRate: return format_rate(p.tx_rate);
        case RxTotal: return format_bytes(p.rx_bytes);
        case TxTotal: return format_bytes(p.tx_bytes);
        case Rtt: return rtt_text(p.rtt_ms);
        case Cpu: return cpu_text(p.cpu_percent);
        // Not a column, but naming it instead of using a default lets the compiler warn when a new
        // enumerator has no case.
        case COLUMN_COUNT: break;
    }
    return {};
}

// The rate and total columns light up together: a process that only sends still has its received
// rate in colour. RTT and CPU ignore activity and follow their own value. Pid and Conns take the
// default.
tui::Color cell_color(Column c, const Theme& t, const ProcessBandwidth& p) {
    const bool active = is_active(p);
    switch (c) {
        case RxRate: return active ? t.rx : t.text_muted;
        case TxRate: return active ? t.tx : t.text_muted;
        case RxTotal:
        case TxTotal: return active ? t.text : t.text_muted;
        case Rtt:
            if (!p.rtt_ms) return t.text_muted;
            // The limits belong to the worse side: 49.9 is good, 50 is a warning and 200 is an
            // error.
            return *p.rtt_ms < 50.0 ? t.good : *p.rtt_ms < 200.0 ? t.warning : t.error;
        case Cpu:
            if (!p.cpu_percent) return t.text_muted;
            return *p.cpu_percent >= 10.0 ? t.warning : t.text;
        default: return t.text_muted;
    }
}

// Which columns the table shows and how wide, for rows `width` characters wide. Every value keeps
// its place under its title at any width: a narrow table narrows the name (cut with "…") and
// leaves out whole columns, those that tell least first: RTT (rarely known), the totals, the pid,
// the connection count, CPU.
struct TableLayout {
    std::size_t name = NAME_WIDTH;
    std::array<std::size_t, COLUMN_COUNT> width{};
    std::array<bool, COLUMN_COUNT> shown{};

    // With every column at its minimum width and the full name this is 2 + 18 + 15 of gaps + 58 of
    // values = 93 characters.
    std::size_t row_width() const {
        std::size_t w = MARKER_WIDTH + name;
        for (std::size_t c = 0; c < COLUMN_COUNT; ++c)
            if (shown[c]) w += COLUMNS[c].gap + width[c];
        return w;
    }
};

// Shrinks in steps until the row fits. For a width of 80 and values within their minimum widths:
// 93 with the name at 18, 89 with it at 14, 81 without RTT, 61 without the totals. That fits, so
// the pid, the connection count and CPU stay, and the name grows back to 18, giving 65.
TableLayout fit_table(std::size_t width, const std::vector<ProcessBandwidth>& rows) {
    TableLayout table;
    for (std::size_t c = 0; c < COLUMN_COUNT; ++c) {
        table.width[c] = std::max(COLUMNS[c].width, char_count(COLUMNS[c].title));
        // Measures all rows, not only the visible ones, so scrolling through the same data doesn't
        // shift the columns. It also means that each cell of each row is formatted on every frame.
        for (const ProcessBandwidth& p : rows)
            table.width[c] = std::max(table.width[c], char_count(cell_text(static_cast<Column>(c), p)));
        table.shown[c] = true;
    }
    const auto fits = [&] { return table.row_width() <= width; };
    // Takes the overrun off the name, but not below the floor. The inner std::min calls keep the
    // unsigned subtractions from wrapping when the row already fits or the name is already at the
    // floor. With a row of 93, a width of 80 and a floor of 14, the overrun is 13 but only 4 are
    // taken.
    const auto narrow_name = [&](std::size_t floor) {
        const std::size_t over = table.row_width() - std::min(table.row_width(), width);
        table.name -= std::min(over, table.name - std::min(table.name, floor));
    };
    narrow_name(14);
    // The two totals go as a pair. The rates are not listed, so they remain at any width: the
    // smallest table is marker, a name of 4 and both rates, 2 + 4 + 12 + 12 = 30 characters when
    // the values are within their minimum widths.
    const std::vector<std::vector<Column>> drops = {{Rtt}, {RxTotal, TxTotal}, {Pid}, {Conns}, {Cpu}};
    for (const auto& drop : drops) {
        if (fits()) break;
        for (const Column c : drop) table.shown[c] = false;
    }
    // If the loop stopped early the row fits and the overrun is zero, so the name falls below 14
    // only after every column that may go is gone.
    narrow_name(10);
    narrow_name(4);
    // What the dropped columns left, back to the name.
    table.name = std::min(NAME_WIDTH, table.name + (width > table.row_width() ? width - table.row_width() : 0));
    return table;
}

// Built from the same gaps, widths and shown flags as table_row, in the same order. Change both
// together or the titles leave their values.
std::string column_header(const TableLayout& table) {
    std::string header = std::string(MARKER_WIDTH, ' ') + pad_right("PROCESS", table.name);
    for (std::size_t c = 0; c < COLUMN_COUNT; ++c)
        if (table.shown[c]) header += std::string(COLUMNS[c].gap, ' ') + pad_left(COLUMNS[c].title, table.width[c]);
    return header;
}

Line table_row(const Theme& t, const TableLayout& table, const ProcessBandwidth& p, bool selected) {
    const bool active = is_active(p);
    Line line;
    line.push(Span(selected ? "▸ " : "● ", tui::fg(selected ? t.accent : active ? t.good : t.text_muted)));
    // Cut first and padded second, so long and short names take up the same width and the columns
    // after them line up.
    line.push(Span(pad_right(truncate_with_ellipsis(p.process_name, table.name), table.name),
                   tui::fg(active ? t.text : t.text_muted)));
    for (std::size_t c = 0; c < COLUMN_COUNT; ++c) {
        if (!table.shown[c]) continue;
        const auto column = static_cast<Column>(c);
        line.push(Span(std::string(COLUMNS[c].gap, ' ')));
        line.push(Span(pad_left(cell_text(column, p), table.width[c]), tui::fg(cell_color(column, t, p))));
    }
    if (selected) line.style = tui::bg(t.selection_bg);
    return line;
}

// A missing ps leaves the CPU column empty: the reason takes the count's place. Gives back the
// process drawn on each row.
DrawnRows<DrawnProcess> render_list(tui::Frame& frame, const App& app, Rect area, const std::vector<ProcessBandwidth>& rows,
                                    const std::optional<std::string>& cpu_error) {
    const Theme& t = app.theme;
    const auto block = tui::Block::bordered()
                           .border_style(tui::fg(t.border))
                           .title(Line(Span(" PROCESSES ", tui::fg(t.accent).bold())))
                           .title_right(Line(cpu_error ? Span(fmt::format(" {} ", *cpu_error), tui::fg(t.error))
                                                       : Span(fmt::format(" {} ", rows.size()), tui::fg(t.text_muted))));
    frame.render_widget(block, area);
    DrawnRows<DrawnProcess> drawn;
    const Rect inner = block.inner(area);
    // One row is for the titles and at least one for a process. With less, only the block is drawn
    // and no row is reported.
    if (inner.height < 2) return drawn;
    const TableLayout table = fit_table(less_two(inner.width), rows);
    draw_line(frame, row_at(inner.x + 1u, inner.y, less_two(inner.width)),
              Line(Span(column_header(table), tui::fg(t.text_muted))));
    if (rows.empty()) {
        draw_line(frame, row_at(inner.x + 1u, inner.y + 1u, less_two(inner.width)), Line(Span(NO_ROWS, tui::fg(t.text_muted))));
        return drawn;
    }
    const std::size_t visible = inner.height - 1u;
    // The dereference relies on the return for empty rows above. The detail block makes the same
    // call with the same row count, so both show the same process.
    const std::size_t sel = *connections::selected_row(app.process_selected, rows.size());
    const std::size_t start = common::window_start(sel, rows.size(), visible);
    // The first process row on the screen, below the titles. The row count that follows is the
    // room available, so it can be larger than the number of keys when there are few processes.
    drawn.top = static_cast<std::uint16_t>(inner.y + 1u);
    drawn.rows = static_cast<std::uint16_t>(visible);
    for (std::size_t i = 0; i < visible && start + i < rows.size(); ++i) {
        const ProcessBandwidth& p = rows[start + i];
        // A drawn row is identified by name and pid rather than by index, because the next frame
        // may sort the rows differently.
        drawn.keys.emplace_back(p.process_name, p.pid);
        if (start + i == sel) drawn.selected = drawn.keys.back();
        draw_line(frame, row_at(inner.x + 1u, inner.y + 1u + i, less_two(inner.width)), table_row(t, table, p, start + i == sel));
    }
    return drawn;
}

}  // namespace

std::vector<ProcessBandwidth> sorted_processes(const App& app, std::vector<ProcessBandwidth> rows) {
    const auto entry = app.sort_states.find(sort::PROCESSES_TAB);
    if (entry == app.sort_states.end() || rows.size() < 2) return rows;
    const std::string_view title = sort::column_title(sort::PROCESS_SORT_COLUMNS, entry->second.column);
    const bool ascending = entry->second.ascending;
    // Stable, so processes that compare equal keep the tracker's order.
    std::stable_sort(rows.begin(), rows.end(), [&](const ProcessBandwidth& a, const ProcessBandwidth& b) {
        return sort::compare_processes(title, ascending, a, b);
    });
    return rows;
}

std::vector<ProcessBandwidth> sorted_processes(const App& app) {
    return sorted_processes(app, app.process_bandwidth.processes);
}

// Three middle bands go in and five come out: screen_bands puts the header before them and the
// footer after them.
ProcessesLayout processes_layout(Rect area) {
    using tui::Constraint;
    const auto bands = common::screen_bands(area, {Constraint::Length(2), Constraint::Min(8), Constraint::Length(11)});
    return {bands[0], bands[1], bands[2], bands[3], bands[4]};
}

// The fields are fetched by separate calls, so they may come from slightly different moments: a
// row's socket count need not match the connections listed for it.
ProcessesData copy_processes_data(const App& app) {
    ProcessesData data;
    data.rows = sorted_processes(app);
    data.connections = app.connections.connections();
    data.cpu_error = app.process_bandwidth.cpu_error();
    return data;
}

DrawnRows<DrawnProcess> render_processes(tui::Frame& frame, const App& app, Rect area, const ProcessesData& data) {
    // Has to come before the layout, so that every band is worked out from the part of the area
    // that lies inside the frame.
    area = area.intersection(frame.area());
    const ProcessesLayout bands = processes_layout(area);
    chrome::render_header(frame, app, bands.header);
    render_summary(frame, app, bands.summary, data.rows);
    DrawnRows<DrawnProcess> drawn = render_list(frame, app, bands.list, data.rows, data.cpu_error);
    render_process_detail(frame, app, data, bands.detail);
    const Style key = tui::fg(app.theme.key_hint).bold();
    const std::vector<Span> hints = {Span("s", key),     Span(":Sort  "), Span("e", key),
                                     Span(":Export  "), Span("Enter", key), Span(":→Connections")};
    chrome::footer_hints(frame, app, bands.footer, hints);
    return drawn;
}

DrawnRows<DrawnProcess> render_processes_tab(tui::Frame& frame, const App& app, Rect area) {
    return render_processes(frame, app, area, copy_processes_data(app));
}

}  // namespace lumacord::ui::processes
