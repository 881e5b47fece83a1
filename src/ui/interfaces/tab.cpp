// The Interfaces tab: the filter chips, the INTERFACES table with row sparklines, the DETAIL pane
// of one interface (facts and RX/TX charts) and the footer.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app.hpp"
#include "format.hpp"
#include "tui/block.hpp"
#include "tui/layout.hpp"
#include "tui/paragraph.hpp"
#include "tui/sparkline.hpp"
#include "ui/chrome.hpp"
#include "ui/common.hpp"
#include "ui/interfaces.hpp"
#include "ui/screens.hpp"

namespace lumacord::ui::interfaces {

namespace {

using common::draw_line;
using common::less_two;
using common::row_at;
using tui::Line;
using tui::Rect;
using tui::Span;
using tui::Style;

// The titles line up with the fields of table_row, which is drawn from the same left edge. TRAFFIC
// begins at offset 90 of this text, and the text itself one column into the block, which gives the
// 91 of SPARK_COLUMN. A field width changed in one place has to change in all three.
constexpr std::string_view COLUMN_HEADER =
    "  IFACE     IP                  ROLE        RX/s        TX/s      RX TOTAL    TX TOTAL    TRAFFIC  60s";
constexpr std::string_view NO_ROWS = "  No interfaces match this filter (press f to cycle)";
constexpr InterfaceFilter FILTERS[] = {InterfaceFilter::Active, InterfaceFilter::All, InterfaceFilter::Wifi,
                                       InterfaceFilter::Vpn, InterfaceFilter::Idle};
// Row sparklines start this far into the block and need this much inner width.
constexpr std::uint16_t SPARK_COLUMN = 91;
constexpr std::uint16_t SPARK_MIN_WIDTH = 96;

// Gives a pointer into app.interfaces, good only while that vector is unchanged, or null when no
// entry has the name. Callers test for null before reading. The first match wins, as in
// interface_passes_filter, so a row's colour and its filtering rest on the same entry.
const InterfaceInfo* facts_of(const App& app, std::string_view name) {
    auto found = std::find_if(app.interfaces.begin(), app.interfaces.end(), [&](const InterfaceInfo& i) { return i.name == name; });
    return found == app.interfaces.end() ? nullptr : &*found;
}

bool has_traffic(const InterfaceStats& s) { return s.rx_rate > 0 || s.tx_rate > 0; }

// Copies the history in its own order into a vector, the form the series helpers and the
// sparklines are given.
std::vector<std::uint64_t> samples_of(const std::deque<std::uint64_t>& history) { return {history.begin(), history.end()}; }

// The counts come from the unfiltered list, so the figures on the chips stay put while the filter
// cycles. Wifi and Vpn carry no figure because InterfaceSummary does not count them.
void render_filter_bar(tui::Frame& frame, const App& app, Rect area, const InterfaceSummary& counts) {
    const Theme& t = app.theme;
    Line line;
    line.push(Span(" show  ", tui::fg(t.text_muted)));
    for (const InterfaceFilter f : FILTERS) {
        std::string text(label(f));
        if (f == InterfaceFilter::Active) text += fmt::format(" {}", counts.active);
        if (f == InterfaceFilter::All) text += fmt::format(" {}", counts.total);
        if (f == InterfaceFilter::Idle) text += fmt::format(" {}", counts.idle);
        line.push(common::option_chip(t, text, f == app.interface_filter));
        line.push(Span(" "));
    }
    line.push(Span("  "));
    line.push(Span("f cycles", tui::fg(t.text_muted)));
    // The empty second line fills the second of the two rows that interfaces_layout gives this
    // band.
    frame.render_widget(tui::Paragraph(tui::Text(std::vector<Line>{std::move(line), Line()})), area);
}

// Builds the text part of one row; render_list adds the sparkline. Only a row that is up and has
// traffic gets its column colours, the others are muted throughout except for the marker.
Line table_row(const App& app, const InterfaceStats& s, bool selected) {
    const Theme& t = app.theme;
    const InterfaceInfo* facts = facts_of(app, s.name);
    const bool up = facts != nullptr && facts->is_up;
    const bool active = up && has_traffic(s);
    const Style muted = tui::fg(t.text_muted);
    auto colour = [&](tui::Color c) { return active ? tui::fg(c) : muted; };
    Line line;
    // The first case that holds decides: selected, then up with traffic, then up but quiet, and
    // last the error colour, which also covers an interface without a facts entry.
    const tui::Color marker = selected ? t.accent : active ? t.good : up ? t.text_muted : t.error;
    line.push(Span(selected ? "▸ " : "● ", tui::fg(marker)));
    // Each later field brings its own leading blank: the marker takes 2 columns and the name 9, so
    // the address starts at offset 12, under IP.
    line.push(Span(pad_right(s.name, 9), colour(t.text)));
    const std::string ip = facts && facts->ipv4 ? *facts->ipv4 : std::string("—");
    line.push(Span(" " + pad_right(ip, 19), colour(t.text)));
    line.push(Span(" " + pad_right(interface_kind(s.name), 11), colour(t.accent)));
    line.push(Span(" " + pad_left(format_rate(s.rx_rate), 10), colour(t.rx)));
    line.push(Span(" "));
    line.push(Span(" " + pad_left(format_rate(s.tx_rate), 9), colour(t.tx)));
    line.push(Span(" "));
    line.push(Span(" " + pad_left(format_bytes(s.rx_bytes), 7), colour(t.text)));
    line.push(Span(" "));
    line.push(Span(" " + pad_left(format_bytes(s.tx_bytes), 7), colour(t.text)));
    line.push(Span("  "));
    // The background is set on the whole line while the spans set only foregrounds, so the
    // selection bar does not replace the column colours.
    if (selected) line.style = tui::bg(t.selection_bg);
    return line;
}

// Gives back the name of the interface drawn on each row.
DrawnRows<std::string> render_list(tui::Frame& frame, const App& app, Rect area, const std::vector<InterfaceStats>& rows,
                                   const InterfaceSummary& counts) {
    const Theme& t = app.theme;
    // A missing `ip` leaves the address column empty: the reason takes the counts' place.
    const auto no_addresses = std::find_if(app.interfaces.begin(), app.interfaces.end(),
                                           [](const InterfaceInfo& i) { return i.addresses_error.has_value(); });
    const Span counts_span =
        no_addresses != app.interfaces.end()
            ? Span(fmt::format(" {} ", *no_addresses->addresses_error), tui::fg(t.error))
            : Span(fmt::format(" {} active  {} idle  0 down ", counts.active, counts.idle), tui::fg(t.text_muted));
    const auto block = tui::Block::bordered()
                           .border_style(tui::fg(t.border))
                           .title(Line(Span(" INTERFACES ", tui::fg(t.accent).bold())))
                           .title_right(Line(counts_span));
    frame.render_widget(block, area);
    DrawnRows<std::string> drawn;
    const Rect inner = block.inner(area);
    // One row for the titles and one for an interface are the least that is useful. This also
    // keeps `inner.height - 1` below from wrapping, and the empty result means that no row can be
    // picked.
    if (inner.height < 2) return drawn;
    draw_line(frame, row_at(inner.x + 1u, inner.y, less_two(inner.width)), Line(Span(COLUMN_HEADER, tui::fg(t.text_muted))));
    if (rows.empty()) {
        draw_line(frame, row_at(inner.x + 2u, inner.y + 1u, less_two(inner.width)), Line(Span(NO_ROWS, tui::fg(t.text_muted))));
        return drawn;
    }
    const bool sparklines = less_two(inner.width) >= SPARK_MIN_WIDTH;
    // The window follows the selection as on the other lists, so the arrows never move it onto a
    // row that is not drawn.
    const std::size_t visible = inner.height - 1u;
    // With nothing selected the window is worked out as for row 0, yet no row is highlighted,
    // because an empty optional never equals an index.
    const std::size_t start = common::window_start(app.interface_selected.value_or(0), rows.size(), visible);
    drawn.top = static_cast<std::uint16_t>(inner.y + 1u);
    // This is the height of the row area, not the number of interfaces in it. With 10 rows and 3
    // interfaces `rows` is 10 and `keys` holds 3, so a reader has to check the key count too.
    drawn.rows = static_cast<std::uint16_t>(visible);
    for (std::size_t i = 0; i < visible && start + i < rows.size(); ++i) {
        const InterfaceStats& s = rows[start + i];
        // Pushed in screen order and before the `continue` below, so key i belongs to screen row
        // `top + i` even where the sparkline is left out.
        drawn.keys.push_back(s.name);
        const Rect at = row_at(inner.x + 1u, inner.y + 1u + i, less_two(inner.width));
        draw_line(frame, at, table_row(app, s, app.interface_selected == start + i));
        const InterfaceInfo* facts = facts_of(app, s.name);
        // The text of the row is already drawn at this point; a row that is down, quiet or without
        // facts just keeps an empty TRAFFIC column.
        if (!sparklines || facts == nullptr || !facts->is_up || !has_traffic(s)) continue;
        // What remains to the right of the text, less two columns. An inner width of 98 leaves 98
        // - 93 = 5. The `sparklines` test comes first, so a narrow block never reaches this
        // subtraction, whose result would wrap in 16 bits.
        const auto width = static_cast<std::uint16_t>(inner.width - (SPARK_COLUMN + 2));
        frame.render_widget(tui::Sparkline(fixed_width_series(samples_of(s.rx_history), width)).style(tui::fg(t.rx)),
                            row_at(inner.x + SPARK_COLUMN, at.y, width));
    }
    return drawn;
}

void render_facts(tui::Frame& frame, const App& app, Rect area, const InterfaceStats& s) {
    const Theme& t = app.theme;
    const InterfaceInfo* facts = facts_of(app, s.name);
    // Gateway and DNS servers belong to app.network, not to the interface, so they read the same
    // whichever row is selected.
    const auto& gateway = app.network.gateway;
    const auto& dns = app.network.dns_servers;
    std::string dns_text;
    for (const auto& server : dns) dns_text += (dns_text.empty() ? "" : ", ") + server;
    // The sum stops at the largest value instead of wrapping. A wrapped sum could come out as 0
    // and be shown in the good colour.
    const std::uint64_t errors = saturating_add(s.rx_errors, s.tx_errors);
    const std::uint64_t drops = saturating_add(s.rx_drops, s.tx_drops);
    // Fixes the label width at 12 for all facts so that their values start in one column; the
    // longest label here has 10 characters.
    auto fact = [&](std::string_view label, std::string value, tui::Color colour) {
        return interface_fact_line(label, std::move(value), colour, 12, t);
    };
    tui::Text lines(std::vector<Line>{
        fact("SSID", "—", t.text_muted),
        fact("link rate", "—", t.text_muted),
        fact("MAC", facts && facts->mac ? *facts->mac : "—", t.text),
        fact("gateway", gateway ? *gateway : "—", t.text),
        fact("DNS", dns.empty() ? "—" : dns_text, t.text),
        fact("errors", std::to_string(errors), errors == 0 ? t.good : t.warning),
        fact("drops", std::to_string(drops), drops == 0 ? t.good : t.warning),
        fact("collisions", "0", t.good),
        fact("uptime", "—", t.text_muted),
    });
    frame.render_widget(tui::Paragraph(std::move(lines)), area);
}

void render_charts(tui::Frame& frame, const Theme& t, Rect area, const InterfaceStats& s) {
    // Four rows are the minimum: the rates, one row for each chart and the time axis.
    if (area.height < 4) return;
    const std::uint16_t w2 = less_two(area.width);
    const std::uint16_t h2 = less_two(area.height);
    const std::vector<std::uint64_t> rx = samples_of(s.rx_history);
    // Peak and average cover the receive history only, and all of it, since they are taken before
    // the series is fitted to the chart width.
    const std::uint64_t peak = common::series_peak(rx);
    const std::uint64_t avg = common::series_average(rx);
    draw_line(frame, row_at(area.x + 1u, area.y, w2),
              Line({Span("● RX ", tui::fg(t.rx)), Span(format_rate(s.rx_rate), tui::fg(t.rx).bold()), Span("    "),
                    Span("● TX ", tui::fg(t.tx)), Span(format_rate(s.tx_rate), tui::fg(t.tx).bold()), Span("    "),
                    Span(fmt::format("peak {}  avg {}", format_rate(static_cast<double>(peak)),
                                     format_rate(static_cast<double>(avg))),
                         tui::fg(t.text_muted))}));
    // The transmit chart gets the odd row. An area of 11 rows leaves 9 between the rates and the
    // axis: 4 for receive, 5 for transmit, and the axis lands on the row right below them.
    const auto top = static_cast<std::uint16_t>(h2 / 2);
    frame.render_widget(tui::Sparkline(fixed_width_series(rx, w2)).style(tui::fg(t.rx)), row_at(area.x + 1u, area.y + 1u, w2, top));
    frame.render_widget(tui::Sparkline(fixed_width_series(samples_of(s.tx_history), w2)).style(tui::fg(t.tx)),
                        row_at(area.x + 1u, area.y + 1u + top, w2, static_cast<std::uint16_t>(h2 - top)));
    draw_line(frame, row_at(area.x + 1u, area.bottom() - 1u, w2), Line(Span(common::time_axis_text(w2), tui::fg(t.text_muted))));
}

void render_detail(tui::Frame& frame, const App& app, Rect area, const std::vector<InterfaceStats>& rows) {
    const Theme& t = app.theme;
    // Points into `rows`, which the caller keeps alive for the whole call. A missing or outdated
    // selection falls back to the first row, so the pane can describe an interface that is not
    // highlighted in the table. Null means that the list is empty.
    const InterfaceStats* s = nullptr;
    if (app.interface_selected && *app.interface_selected < rows.size())
        s = &rows[*app.interface_selected];
    else if (!rows.empty())
        s = &rows.front();
    std::string title = " DETAIL ";
    std::string right = " ↑↓ to switch ";
    if (s != nullptr) {
        const InterfaceInfo* facts = facts_of(app, s->name);
        // An unknown MTU becomes an empty string, and the rest of the title keeps its place.
        const std::string mtu = facts && facts->mtu ? fmt::format("MTU {}", *facts->mtu) : std::string();
        title = fmt::format(" {}  DETAIL ", s->name);
        right = fmt::format(" {}  {}   ↑↓ to switch ", interface_kind(s->name), mtu);
    }
    const auto block = common::detail_block(t, title, right);
    frame.render_widget(block, area);
    const Rect inner = block.inner(area);
    if (inner.height < 4) return;
    // Reached only with an empty list, for instance when no interface passes the filter, as
    // otherwise the first row stands in for the selection.
    if (s == nullptr) {
        draw_line(frame, row_at(inner.x + 2u, inner.y + 1u, less_two(inner.width)),
                  Line(Span("↑↓ to select an interface", tui::fg(t.text_muted))));
        return;
    }
    using tui::Constraint;
    // The facts keep their 48 columns and the charts take the rest, so on a narrow terminal the
    // charts shrink first: an inner width of 60 leaves them 12.
    const auto columns = tui::Layout::horizontal({Constraint::Length(48), Constraint::Min(0)}).split(inner);
    render_facts(frame, app, columns[0], *s);
    render_charts(frame, t, columns[1], *s);
}

}  // namespace

// The constraints describe only the three middle bands. screen_bands puts the header before them
// and the footer after them, hence five results for three constraints.
InterfacesLayout interfaces_layout(Rect area) {
    using tui::Constraint;
    const auto bands = common::screen_bands(area, {Constraint::Length(2), Constraint::Min(8), Constraint::Length(13)});
    return {bands[0], bands[1], bands[2], bands[3], bands[4]};
}

InterfacesData copy_interfaces_data(const App& app) { return {app.traffic.interfaces()}; }

DrawnRows<std::string> render_interfaces(tui::Frame& frame, const App& app, Rect area, const InterfacesData& data) {
    // Clips to the frame first, so every band derived from the area lies inside it.
    area = area.intersection(frame.area());
    const InterfacesLayout bands = interfaces_layout(area);
    // Counted on the full list, before listed_interfaces drops the rows that the filter hides.
    const InterfaceSummary counts = interface_summary_counts(data.interfaces, app.interfaces);
    // Built once and handed to both the table and the detail pane: the selection is an index into
    // this list, and a different order in either would describe the wrong interface.
    const std::vector<InterfaceStats> rows = listed_interfaces(app, data.interfaces);
    chrome::render_header(frame, app, bands.header);
    render_filter_bar(frame, app, bands.filters, counts);
    DrawnRows<std::string> drawn = render_list(frame, app, bands.list, rows, counts);
    render_detail(frame, app, bands.detail, rows);
    const Style key = tui::fg(app.theme.key_hint).bold();
    const std::vector<Span> hints = {Span("f", key), Span(":Filter  "), Span("s", key), Span(":Sort")};
    chrome::footer_hints(frame, app, bands.footer, hints);
    return drawn;
}

// Takes one copy of the collector's list for the frame, so chips, table and charts all show the
// same moment.
DrawnRows<std::string> render_interfaces_tab(tui::Frame& frame, const App& app, Rect area) {
    return render_interfaces(frame, app, area, copy_interfaces_data(app));
}

}  // namespace lumacord::ui::interfaces
