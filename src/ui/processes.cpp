// The Processes tab: row order, the summary bar with the sort chips, the PROCESSES table and the
// footer. The detail block is in processes/detail.cpp.
#include "ui/processes.hpp"

#include <algorithm>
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

constexpr std::string_view COLUMN_HEADER =
    "  PROCESS              PID    CONNS    RX/s        TX/s      RX TOTAL    TX TOTAL    RTT      CPU";
constexpr std::string_view NO_ROWS = "  No process traffic — waiting for data";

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

CurrentSort current_sort(const App& app) {
    const auto entry = app.sort_states.find(sort::PROCESSES_TAB);
    if (entry == app.sort_states.end()) return {"Total Rate", " ▼"};
    return {sort::column_title(sort::PROCESS_SORT_COLUMNS, entry->second.column), entry->second.ascending ? " ▲" : " ▼"};
}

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
    for (const auto& p : rows) sockets = sockets > UINT32_MAX - p.connection_count ? UINT32_MAX : sockets + p.connection_count;
    common::push_right_aligned(line, fmt::format("{} procs  {} sockets   s opens picker", rows.size(), sockets),
                               tui::fg(t.text_muted), area.width, 1);
    frame.render_widget(tui::Paragraph(tui::Text(std::vector<Line>{std::move(line), Line()})), area);
}

Span rtt_cell(const Theme& t, const std::optional<double>& rtt) {
    if (!rtt) return Span(pad_left("—", 6), tui::fg(t.text_muted));
    const double r = *rtt;
    const std::string text = r < 1.0 ? fmt::format("{:.1f}ms", r) : fmt::format("{:.0f}ms", r);
    const tui::Color colour = r < 50.0 ? t.good : r < 200.0 ? t.warning : t.error;
    return Span(pad_left(text, 6), tui::fg(colour));
}

Span cpu_cell(const Theme& t, const std::optional<double>& cpu) {
    if (!cpu) return Span(pad_left("—", 5), tui::fg(t.text_muted));
    return Span(pad_left(fmt::format("{:.1f}%", *cpu), 5), tui::fg(*cpu >= 10.0 ? t.warning : t.text));
}

Line table_row(const Theme& t, const ProcessBandwidth& p, bool selected) {
    const bool active = is_active(p);
    const Style muted = tui::fg(t.text_muted);
    const Style text = active ? tui::fg(t.text) : muted;
    Line line;
    line.push(Span(selected ? "▸ " : "● ", tui::fg(selected ? t.accent : active ? t.good : t.text_muted)));
    line.push(Span(pad_right(truncate_with_ellipsis(p.process_name, 18), 18), text));
    line.push(Span(" " + pad_left(p.pid ? std::to_string(*p.pid) : std::string("—"), 5), muted));
    line.push(Span("  " + pad_left(std::to_string(p.connection_count), 4), muted));
    line.push(Span("  " + pad_left(format_rate(p.rx_rate), 10), active ? tui::fg(t.rx) : muted));
    line.push(Span(" "));
    line.push(Span(" " + pad_left(format_rate(p.tx_rate), 9), active ? tui::fg(t.tx) : muted));
    line.push(Span(" "));
    line.push(Span(" " + pad_left(format_bytes(p.rx_bytes), 7), text));
    line.push(Span(" "));
    line.push(Span(" " + pad_left(format_bytes(p.tx_bytes), 7), text));
    line.push(Span("   "));
    line.push(rtt_cell(t, p.rtt_ms));
    line.push(Span("   "));
    line.push(cpu_cell(t, p.cpu_percent));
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
    if (inner.height < 2) return drawn;
    draw_line(frame, row_at(inner.x + 1u, inner.y, less_two(inner.width)), Line(Span(COLUMN_HEADER, tui::fg(t.text_muted))));
    if (rows.empty()) {
        draw_line(frame, row_at(inner.x + 1u, inner.y + 1u, less_two(inner.width)), Line(Span(NO_ROWS, tui::fg(t.text_muted))));
        return drawn;
    }
    const std::size_t visible = inner.height - 1u;
    const std::size_t sel = *connections::selected_row(app.process_selected, rows.size());
    const std::size_t start = common::window_start(sel, rows.size(), visible);
    drawn.top = static_cast<std::uint16_t>(inner.y + 1u);
    drawn.rows = static_cast<std::uint16_t>(visible);
    for (std::size_t i = 0; i < visible && start + i < rows.size(); ++i) {
        const ProcessBandwidth& p = rows[start + i];
        drawn.keys.emplace_back(p.process_name, p.pid);
        draw_line(frame, row_at(inner.x + 1u, inner.y + 1u + i, less_two(inner.width)), table_row(t, p, start + i == sel));
    }
    return drawn;
}

}  // namespace

std::vector<ProcessBandwidth> sorted_processes(const App& app, std::vector<ProcessBandwidth> rows) {
    const auto entry = app.sort_states.find(sort::PROCESSES_TAB);
    if (entry == app.sort_states.end() || rows.size() < 2) return rows;
    const std::string_view title = sort::column_title(sort::PROCESS_SORT_COLUMNS, entry->second.column);
    const bool ascending = entry->second.ascending;
    std::stable_sort(rows.begin(), rows.end(), [&](const ProcessBandwidth& a, const ProcessBandwidth& b) {
        return sort::compare_processes(title, ascending, a, b);
    });
    return rows;
}

std::vector<ProcessBandwidth> sorted_processes(const App& app) {
    return sorted_processes(app, app.process_bandwidth.processes);
}

ProcessesLayout processes_layout(Rect area) {
    using tui::Constraint;
    const auto bands = common::screen_bands(area, {Constraint::Length(2), Constraint::Min(8), Constraint::Length(11)});
    return {bands[0], bands[1], bands[2], bands[3], bands[4]};
}

ProcessesData copy_processes_data(const App& app) {
    ProcessesData data;
    data.rows = sorted_processes(app);
    data.connections = app.connections.connections();
    data.cpu_error = app.process_bandwidth.cpu_error();
    return data;
}

DrawnRows<DrawnProcess> render_processes(tui::Frame& frame, const App& app, Rect area, const ProcessesData& data) {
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
