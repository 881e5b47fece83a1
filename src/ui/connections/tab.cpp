// The Connections tab: header counts, the state chips, the CONNECTIONS table, the DETAIL pane of
// the selected row, the footer (or the filter input line) and, when open, the traceroute popup.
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
#include "ui/connections.hpp"
#include "ui/screens.hpp"

namespace lumacord::ui::connections {

namespace {

using tui::Line;
using tui::Rect;
using tui::Span;
using tui::Style;

constexpr std::string_view COLUMN_HEADER =
    "  PROCESS              PROTO  REMOTE                          STATE         RX/s         TX/s     RTT    AGE";
constexpr std::string_view NO_ROWS = "No connections match this filter (press f to cycle)";
constexpr ConnectionStateFilter STATE_FILTERS[] = {ConnectionStateFilter::All, ConnectionStateFilter::Established,
                                                   ConnectionStateFilter::Listen, ConnectionStateFilter::TimeWait};

using common::draw_line;
using common::less_two;
using common::row_at;

// A dash marks an absent rate; a rate of zero still goes through format_rate and so reads
// differently.
std::string rate_text(const std::optional<double>& rate) { return rate ? format_rate(*rate) : std::string("—"); }

// Also the process half of the key into remote_rx_history, so connections without a name are
// looked up under the dash.
std::string process_text(const Connection& c) { return c.process_name.value_or("—"); }
std::string pid_text(const Connection& c) { return c.pid ? std::to_string(*c.pid) : std::string("—"); }

// The states without a separator compare directly. Whatever is not listed, such as "SYN-SENT",
// gets the muted colour.
tui::Color state_color(const Theme& t, std::string_view state) {
    // ss prints the hyphenated forms ("TIME-WAIT", "CLOSE-WAIT"), so both spellings get the colour.
    if (state == "ESTABLISHED") return t.good;
    if (state == "LISTEN") return t.info;
    if (state_name_equal(state, "TIME_WAIT")) return t.warning;
    if (state_name_equal(state, "CLOSE_WAIT") || state_name_equal(state, "FIN_WAIT_1") ||
        state_name_equal(state, "FIN_WAIT_2"))
        return t.error;
    return t.text_muted;
}

bool is_busy(const Connection& c) { return c.rx_rate.value_or(0.0) > 0.0 || c.tx_rate.value_or(0.0) > 0.0; }

// apply_state_filter erases in place, so the count is taken on a copy and the caller's list stays
// whole.
std::size_t state_count(const std::vector<Connection>& list, ConnectionStateFilter filter) {
    std::vector<Connection> kept = list;
    apply_state_filter(kept, filter);
    return kept.size();
}

// The chip counts come from the collector's whole list: they ignore the text filter and do not
// change when another chip is chosen, so each tells how many connections its state has in total.
void render_chips(tui::Frame& frame, const App& app, Rect area, const ConnectionsData& data) {
    const Theme& t = app.theme;
    Line line;
    line.push(Span(" show  ", tui::fg(t.text_muted)));
    for (const ConnectionStateFilter f : STATE_FILTERS) {
        line.push(common::option_chip(t, fmt::format("{} {}", label(f), state_count(data.connections, f)),
                                      f == app.state_filter));
        line.push(Span(" "));
    }
    common::push_right_aligned(line, fmt::format("group: {}    f cycles  G groups", label(app.group_mode)),
                               tui::fg(t.text_muted), area.width, 2);
    frame.render_widget(tui::Paragraph(tui::Text(std::vector<Line>{std::move(line), Line()})), area);
}

// The figure is in microseconds. Below 1 ms one decimal is kept, from there on none: 420 gives
// "0.4ms" and 23400 gives "23ms", both within the five characters table_row pads to.
std::string rtt_cell(const Connection& c) {
    if (!c.kernel_rtt_us) return "—";
    const double ms = *c.kernel_rtt_us / 1000.0;
    return ms < 1.0 ? fmt::format("{:.1f}ms", ms) : fmt::format("{:.0f}ms", ms);
}

// The table's cell widths for rows of a given width. A narrow table gives up what tells least
// first: the remote address and the process name narrow (cut with "…"), then AGE and RTT go,
// then the two narrow further; the rates go last, TX/s before RX/s, and whole: a rate is never
// shown in part.
struct TableColumns {
    // These defaults are the wide table, and column_header compares against them to choose
    // COLUMN_HEADER. That header's spacing is fixed text, so a changed default needs a matching
    // change there.
    std::size_t process = 14;  // the process name, before its pid
    std::size_t pid = 5;
    std::size_t remote = 32;
    std::size_t state = 12;
    bool rtt = true;
    bool age = true;
    bool tx = true;
    bool rx = true;

    bool operator==(const TableColumns&) const = default;
    // Characters a row takes.
    std::size_t row_width() const {
        // In order: marker, process with pid, protocol, remote, state, then the optional cells,
        // each counted with the blanks before it. The defaults add up to 109. table_row and
        // column_header must spend the same widths, or fit_columns decides on a wrong total.
        return 2 + (process + 1 + pid) + 1 + 5 + 1 + remote + 1 + state + (rx ? 11 : 0) + (tx ? 11 : 0) + (rtt ? 7 : 0) +
               (age ? 6 : 0);
    }
};

// `widest_pid`: the characters of the longest pid text listed. The wide table lets a long pid push
// its row to the right; a narrow one has no column to spare, so its pid column is as wide as that.
TableColumns fit_columns(std::size_t width, std::size_t widest_pid) {
    TableColumns c;
    // A pid of 7 characters takes 2 more than its column, so the wide table then needs 111.
    if (c.row_width() + (widest_pid > c.pid ? widest_pid - c.pid : 0) <= width) return c;
    c.pid = std::max(c.pid, widest_pid);
    // Takes from a field just what the row is over, and no more than leads down to floor. The
    // field must start at or above its floor, since field - floor is unsigned; the calls below
    // therefore give each field its floors in falling order.
    auto narrow = [&](std::size_t& field, std::size_t floor) {
        const std::size_t over = c.row_width() > width ? c.row_width() - width : 0;
        field -= std::min(over, field - floor);
    };
    // Traced for a width of 90 and pids up to 5 characters: the row is 19 over, remote gives 10
    // and process 4, leaving 95; dropping AGE brings it to 89, so RTT, the state and both rates
    // stay as they are.
    narrow(c.remote, 22);  // an IPv4 address and port still fit
    narrow(c.process, 10);
    if (c.row_width() > width) c.age = false;
    if (c.row_width() > width) c.rtt = false;
    narrow(c.state, 11);  // the longest state ss prints, "ESTABLISHED"
    narrow(c.process, 8);
    narrow(c.remote, 15);
    narrow(c.process, 6);
    // With all of this spent and a 5-character pid, the row still takes 70 with both rates, 59
    // with RX/s alone and 48 with neither; below that nothing shrinks further.
    if (c.row_width() > width) c.tx = false;
    if (c.row_width() > width) c.rx = false;
    return c;
}

// The column titles over the cells of `c`; the wide table's own header when nothing is narrowed.
std::string column_header(const TableColumns& c) {
    // Equality with the defaults also covers a wide table with an overlong pid, because
    // fit_columns returns before it widens the pid column.
    if (c == TableColumns{}) return std::string(COLUMN_HEADER);
    // The first three widths include the blank after the cell. PROCESS spans the name, a blank,
    // the pid and a blank: a name of 10 and a pid of 5 make 17.
    std::string header = "  " + pad_right("PROCESS", c.process + c.pid + 2) + pad_right("PROTO", 6) +
                         pad_right("REMOTE", c.remote + 1) + pad_right("STATE", c.state);
    if (c.rx) header += pad_left("RX/s", 11);
    if (c.tx) header += " " + pad_left("TX/s", 10);
    if (c.rtt) header += " " + pad_left("RTT", 6);
    if (c.age) header += " " + pad_left("AGE", 5);
    return header;
}

Line table_row(const Theme& t, const TableColumns& columns, const Connection& c, const std::string& age,
               bool selected) {
    const Style text = tui::fg(t.text);
    Line line;
    if (selected)
        line.push(Span("▸ ", tui::fg(t.accent)));
    else
        line.push(Span("● ", tui::fg(is_busy(c) ? t.good : t.info)));
    // The name is cut and padded before the pid is appended, so a long name cannot push the pid
    // out of its column.
    const std::string who = pad_right(truncate_with_ellipsis(process_text(c), columns.process), columns.process) + " " +
                            pad_left(pid_text(c), columns.pid);
    line.push(Span(pad_right(who, columns.process + 1 + columns.pid), text));
    line.push(Span(" "));
    const bool udp = lowercase(c.protocol) == "udp";
    line.push(Span(pad_right(c.protocol, 5), tui::fg(udp ? tui::Color::rgb(217, 122, 255) : t.info)));
    line.push(Span(" "));
    line.push(Span(pad_right(truncate_with_ellipsis(c.remote_addr, columns.remote), columns.remote), text));
    // The colour is chosen from the full state, not from the text that may have been cut.
    line.push(Span(" " + pad_right(truncate_with_ellipsis(c.state, columns.state), columns.state),
                   tui::fg(state_color(t, c.state))));
    if (columns.rx) line.push(Span(" " + pad_left(rate_text(c.rx_rate), 10), tui::fg(t.rx)));
    if (columns.tx) {
        line.push(Span(" "));
        line.push(Span(" " + pad_left(rate_text(c.tx_rate), 9), tui::fg(t.tx)));
    }
    if (columns.rtt) {
        line.push(Span(" "));
        line.push(Span(" " + pad_left(rtt_cell(c), 5), text));
    }
    if (columns.age) {
        line.push(Span(" "));
        line.push(Span(" " + pad_left(age, 4), tui::fg(t.text_muted)));
    }
    if (selected) line.style = tui::bg(t.selection_bg);
    return line;
}

// Draws the table and gives back the connection drawn on each row.
DrawnRows<ConnectionKey> render_list(tui::Frame& frame, const App& app, Rect area, const std::vector<Connection>& list,
                                     const ConnectionsData& data) {
    const Theme& t = app.theme;
    const auto block = tui::Block::bordered()
                           .border_style(tui::fg(t.border))
                           .title(Line(Span(" CONNECTIONS ", tui::fg(t.accent).bold())))
                           .title_right(Line(Span(fmt::format(" {} shown  group: {} ", list.size(), label(app.group_mode)),
                                                  tui::fg(t.text_muted))));
    frame.render_widget(block, area);
    DrawnRows<ConnectionKey> drawn;
    const Rect inner = block.inner(area);
    // The titles take one row, so at least one more is needed for a connection or a message. A
    // shorter block gives back a result without keys.
    if (inner.height < 2) return drawn;
    std::size_t widest_pid = 0;
    // Measured over the whole list rather than the rows in view, so the columns do not jump while
    // scrolling.
    for (const Connection& c : list) widest_pid = std::max(widest_pid, char_count(pid_text(c)));
    const TableColumns columns = fit_columns(less_two(inner.width), widest_pid);
    draw_line(frame, row_at(inner.x + 1u, inner.y, less_two(inner.width)),
              Line(Span(column_header(columns), tui::fg(t.text_muted))));
    if (list.empty()) {
        draw_line(frame, row_at(inner.x + 2u, inner.y + 1u, less_two(inner.width)),
                  data.error ? Line(Span(*data.error, tui::fg(t.error))) : Line(Span(NO_ROWS, tui::fg(t.text_muted))));
        return drawn;
    }
    const std::size_t visible = inner.height - 1u;
    // selected_row has a value here because the empty list returned above.
    const std::size_t sel = *selected_row(app.connection_selected, list.size());
    const std::size_t start = common::window_start(sel, list.size(), visible);
    drawn.top = static_cast<std::uint16_t>(inner.y + 1u);
    // This is the room below the titles, not the number of rows drawn: with 3 connections in 10
    // rows, keys holds 3 entries. Row k below top shows keys[k].
    drawn.rows = static_cast<std::uint16_t>(visible);
    for (std::size_t i = 0; i < visible && start + i < list.size(); ++i) {
        const Connection& c = list[start + i];
        drawn.keys.push_back(ConnectionKey::of(c));
        if (start + i == sel) drawn.selected = drawn.keys.back();
        draw_line(frame, row_at(inner.x + 1u, inner.y + 1u + i, less_two(inner.width)),
                  table_row(t, columns, c, format_connection_age(app.connection_tracker, c, data.now), start + i == sel));
    }
    return drawn;
}

// The history belongs to a process name and a remote host, so connections sharing both show the
// same curve. The caller passes a height of at least 3: one row for the label, one left free for
// the key hints and the rest for the sparkline. Below 2, area.height - 2 would wrap.
void render_rx_history(tui::Frame& frame, const App& app, Rect area, const Connection& c) {
    const Theme& t = app.theme;
    draw_line(frame, row_at(area.x, area.y, area.width), Line(Span("RX 30s", tui::fg(t.text_muted))));
    const auto entry = app.remote_rx_history.find({process_text(c), host_part(c.remote_addr)});
    if (entry == app.remote_rx_history.end() || entry->second.empty()) return;
    const std::vector<std::uint64_t> samples(entry->second.begin(), entry->second.end());
    frame.render_widget(tui::Sparkline(fixed_width_series(samples, area.width)).style(tui::fg(t.rx)),
                        row_at(area.x, area.y + 1u, area.width, static_cast<std::uint16_t>(area.height - 2)));
}

void render_detail(tui::Frame& frame, const App& app, Rect area, const std::vector<Connection>& list,
                   const ConnectionsData& data) {
    const Theme& t = app.theme;
    const auto sel = selected_row(app.connection_selected, list.size());
    // Points into list, which must stay unchanged while the pane is drawn.
    const Connection* c = sel ? &list[*sel] : nullptr;
    const std::string title = c ? fmt::format(" DETAIL  {}  pid {}  → {} ", process_text(*c), pid_text(*c),
                                              host_part(c->remote_addr))
                                : std::string(" DETAIL ");
    const auto block = common::detail_block(t, title, " ↑↓ to switch ");
    frame.render_widget(block, area);
    const Rect inner = block.inner(area);
    if (inner.height < 4) return;
    if (c == nullptr) {
        draw_line(frame, row_at(inner.x + 2u, inner.y + 1u, less_two(inner.width)),
                  Line(Span("No connection selected", tui::fg(t.text_muted))));
        return;
    }

    using tui::Constraint;
    // The left part asks for 70 columns and the history gets the remainder, so on a narrow screen
    // the width check below can leave the history out.
    const auto parts = tui::Layout::horizontal({Constraint::Length(70), Constraint::Min(0)}).split(inner);
    const Style muted = tui::fg(t.text_muted);
    const Style text = tui::fg(t.text);
    const std::string rx = rate_text(c->rx_rate);
    const std::string tx = rate_text(c->tx_rate);
    // Keeps one decimal at every size, unlike rtt_cell: 23400 reads "23.4ms" here and "23ms" in
    // the table.
    const std::string rtt = c->kernel_rtt_us ? fmt::format("{:.1f}ms", *c->kernel_rtt_us / 1000.0) : std::string("—");

    // The paragraph stops one row short because the key hints take the block's last inner row.
    if (const Rect left = parts[0]; left.height >= 2) {
        tui::Text lines(std::vector<Line>{
            Line(Span("FLOW", muted)),
            Line({Span(c->local_addr, text), Span("  →  ", muted), Span(c->remote_addr, text)}),
            Line({Span(c->protocol + "  ", tui::fg(t.info)), Span(c->state + "  ", text),
                  Span("age " + format_connection_age(app.connection_tracker, *c, data.now), muted)}),
            Line(),
            Line({Span("STATS  ", muted), Span("RX " + rx, tui::fg(t.rx)), Span("    "), Span("TX " + tx, tui::fg(t.tx)),
                  Span("    "), Span("RTT " + rtt, text)}),
        });
        frame.render_widget(tui::Paragraph(std::move(lines)),
                            row_at(left.x + 1u, left.y, less_two(left.width), static_cast<std::uint16_t>(left.height - 1)));
    }
    if (const Rect right = parts[1]; right.height >= 3 && right.width >= 12) render_rx_history(frame, app, right, *c);

    const Style key = tui::fg(t.key_hint).bold();
    draw_line(frame, row_at(inner.x + 1u, inner.bottom() - 1u, less_two(inner.width)),
              Line({Span("Enter", key), Span(" → Packets   ", muted), Span("T", key), Span(" Traceroute   ", muted),
                    Span("/", key), Span(" Filter   ", muted), Span("f", key), Span(" Cycle state   ", muted),
                    Span("G", key), Span(" Cycle group", muted)}));
}

void render_footer(tui::Frame& frame, const App& app, Rect area) {
    const Theme& t = app.theme;
    // The input line replaces the key hints, even while the popup is open.
    if (app.connection_filter_editing) {
        Line line({Span(" / ", tui::fg(t.accent).bold()), Span(app.connection_filter_input), Span("█", tui::fg(t.text))});
        frame.render_widget(tui::Paragraph(tui::Text(std::move(line)))
                                .block(tui::Block().borders(tui::Borders::Top).border_style(tui::fg(t.key_hint))),
                            area);
        chrome::footer_status(frame, app, area);
        return;
    }
    const Style key = tui::fg(t.key_hint).bold();
    std::vector<Span> hints;
    if (app.traceroute_open)
        hints = {Span("Esc", key), Span(":Close  "), Span("q", key), Span(":Quit")};
    else
        hints = {Span("s", key),           Span(":Sort  "),       Span("/", key),     Span(":Filter  "),
                 Span("T", key),           Span(":Traceroute  "), Span("Enter", key), Span(":→Packets")};
    chrome::footer_hints(frame, app, area, hints);
}

}  // namespace

// The matches are counted over the list passed in, without the state filter. With 40 connections,
// 12 of them matching and 5 of those in LISTEN, the Listen chip gives "12/40 connections" here and
// "5 shown" in the block title.
std::vector<Span> header_spans(const App& app, const std::vector<Connection>& list) {
    const Theme& t = app.theme;
    std::vector<Span> extra{Span("  ")};
    if (const auto filter = effective_filter_text(app)) {
        const auto matching = std::count_if(list.begin(), list.end(),
                                            [&](const Connection& c) { return connection_matches_filter(c, *filter); });
        extra.emplace_back(fmt::format("{}/{} connections", matching, list.size()), tui::fg(t.warning));
        extra.emplace_back("  ");
        extra.emplace_back(fmt::format("filter: {}", *filter), tui::fg(t.key_hint));
    } else {
        extra.emplace_back(fmt::format("{} connections", list.size()), tui::fg(t.good));
    }
    return extra;
}

// The list and the error are fetched by separate calls, so an update between them can make them
// differ in age. One now is kept for the frame so that the ages in the table and the pane agree.
ConnectionsData copy_connections_data(const App& app) {
    ConnectionsData data;
    data.connections = app.connections.connections();
    data.error = app.connections.error();
    if (app.traceroute_open) data.traceroute = app.traceroute.state();
    data.now = std::chrono::steady_clock::now();
    return data;
}

DrawnRows<ConnectionKey> render_connections(tui::Frame& frame, const App& app, tui::Rect area,
                                            const ConnectionsData& data) {
    area = area.intersection(frame.area());
    const ConnectionsLayout bands = connections_layout(area);
    chrome::render_header(frame, app, bands.header, header_spans(app, data.connections));
    render_chips(frame, app, bands.chips, data);
    // One list for the table and the pane, so both show the same selected row.
    const std::vector<Connection> list = visible_connections(app, data.connections);
    DrawnRows<ConnectionKey> drawn = render_list(frame, app, bands.list, list, data);
    render_detail(frame, app, bands.detail, list, data);
    render_footer(frame, app, bands.footer);
    // Drawn last so that it covers the tab. Both tests matter: the flag is what the App says at
    // drawing time, while data.traceroute holds a value only if the popup was open when the copy
    // was made.
    if (app.traceroute_open && data.traceroute)
        render_traceroute_popup(frame, app.theme, area, *data.traceroute, app.traceroute_scroll);
    return drawn;
}

DrawnRows<ConnectionKey> render_connections_tab(tui::Frame& frame, const App& app, tui::Rect area) {
    return render_connections(frame, app, area, copy_connections_data(app));
}

}  // namespace lumacord::ui::connections
