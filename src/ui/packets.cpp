// The Packets tab: header with the capture state, the filtered packet list, the detail area and
// the footer. The frame draw keeps the numbers of the packets drawn, so that a click or Enter
// picks the packet the user saw, however many arrived since.
#include "ui/packets.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "app.hpp"
#include "collectors/packets/port_names.hpp"
#include "format.hpp"
#include "tui/block.hpp"
#include "tui/buffer.hpp"
#include "tui/layout.hpp"
#include "tui/paragraph.hpp"
#include "ui/chrome.hpp"
#include "ui/common.hpp"
#include "ui/screens.hpp"

namespace lumacord::ui::packets {

namespace {

using collectors::packets::ExpertLevel;
using tui::Constraint;
using tui::Span;
using tui::Style;

// packets_layout subtracts the header and footer rows by itself to learn what is left for list and
// detail, so these figures have to match the bands that screen_bands sets aside.
constexpr std::uint16_t HEADER_ROWS = 3;
constexpr std::uint16_t LIST_MIN_ROWS = 10;
constexpr std::uint16_t DETAIL_ROWS = 16;
constexpr std::uint16_t FOOTER_ROWS = 3;
// Border, column titles, border.
constexpr std::uint16_t LIST_CHROME_ROWS = 3;
constexpr std::size_t INFO_MAX_CHARS = 40;

// This order is the key to all column handling. packet_list_row pushes its cells in it, the Column
// enum in packet_list_widths repeats it, and ELLIPSIS_COLUMNS and TIME_COLUMN are indices into it;
// a column added or moved here has to be changed in each of them.
const std::array<std::string_view, 9> COLUMN_TITLES = {"!", "#", "Time", "Source", "Destination",
                                                       "Proto", "Len", "Stream", "Info"};

// A bookmark wins over the expert level, so a bookmarked error shows the star here and is known as
// an error only by the colour of its row. A packet with neither mark still gets a blank cell,
// which keeps the later cells under their titles.
tui::TableCell marker_cell(const PacketRecord& record, const App& app) {
    const Theme& t = app.theme;
    if (app.bookmarks.contains(record.number)) return {Span("★"), tui::fg(t.warning).bold()};
    switch (record.expert) {
        case ExpertLevel::Error: return {Span("●"), tui::fg(t.error).bold()};
        case ExpertLevel::Warning: return {Span("▲"), tui::fg(t.warning)};
        case ExpertLevel::Note: return {Span("·"), tui::fg(t.info)};
        case ExpertLevel::Chat: break;
    }
    return {Span(" ")};
}

// Source, Destination and Info: a text wider than its column ends in "…" rather than just
// stopping at the edge.
constexpr std::array<std::size_t, 3> ELLIPSIS_COLUMNS = {3, 4, 8};

void cut_cell(tui::TableCell& cell, std::uint16_t width) {
    // Widths are compared in characters, not bytes, so a name with multi-byte letters is not cut
    // early. Cells made of several spans are left alone.
    if (cell.content.spans.size() != 1 || char_count(cell.content.spans[0].content) <= width) return;
    cell.content.spans[0].content = truncate_with_ellipsis(cell.content.spans[0].content, width);
}

// A narrow Time column shows the whole seconds ("12:00:00" of "12:00:00.000").
constexpr std::size_t TIME_COLUMN = 2;
void shorten_time(tui::TableCell& cell, std::uint16_t width) {
    if (cell.content.spans.size() != 1) return;
    std::string& time = cell.content.spans[0].content;
    // The cut is made only if the whole seconds fit: "12:00:00.000" has its point at 8, so any
    // width from 8 to 11 gives "12:00:00". A narrower column would leave the text as it is, but
    // packet_list_widths never takes Time below 8.
    if (const auto point = time.find('.'); char_count(time) > width && point != std::string::npos && point <= width)
        time.resize(point);
}

// The cells of the columns that have a width.
std::vector<tui::TableCell> kept_cells(std::vector<tui::TableCell> cells, const std::array<std::uint16_t, 9>& widths) {
    std::vector<tui::TableCell> kept;
    // Width 0 marks a dropped column. Titles, row cells and constraints must all leave out the
    // same indices, or the cells would slide under the wrong titles.
    for (std::size_t i = 0; i < cells.size() && i < widths.size(); ++i)
        if (widths[i] > 0) kept.push_back(std::move(cells[i]));
    return kept;
}

void render_tab_header(tui::Frame& frame, const App& app, std::size_t total, tui::Rect area) {
    const Theme& t = app.theme;
    const std::vector<Span> spans = capture_spans(app, total);
    tui::Line second;
    // The second line has one place and two candidates: a capture error goes before a status
    // message. With neither, the shared header is drawn and the function is done.
    if (const auto error = app.packets.capture_error()) {
        second = tui::Line({Span(" ⚠ "), Span(*error, tui::fg(t.error).bold())});
    } else if (app.status_message) {
        second = chrome::status_line(app, area.width);
    } else {
        chrome::render_header(frame, app, area, spans);
        return;
    }
    // Two lines of text and the bottom border fill the three header rows.
    tui::Text text(chrome::header_line(app, spans, area.width));
    text.push(std::move(second));
    auto block = tui::Block().borders(tui::Borders::Bottom).border_style(tui::fg(t.border));
    frame.render_widget(tui::Paragraph(std::move(text)).block(std::move(block)), area);
}

// Draws the list and gives back the packet number of each row drawn.
DrawnRows<std::uint64_t> render_list(tui::Frame& frame, const App& app, const PacketList& list, std::size_t total,
                                     tui::Rect area) {
    const Theme& t = app.theme;
    const std::string mark = app.bookmarks.empty() ? std::string() : fmt::format(" ★{}", app.bookmarks.size());
    const std::string title = list.filtered
                                  ? fmt::format(" Packets ({} / {}){} ", list.records.size(), total, mark)
                                  : fmt::format(" Packets ({}){} ", total, mark);

    auto block = tui::Block::bordered().border_style(tui::fg(t.border)).title(tui::Line(title));
    // subspan needs offset + rows to stay within the records, which list_window guarantees by
    // capping both against the count.
    const auto shown = std::span(list.records).subspan(list.window.offset, list.window.rows);
    // Measured on the visible rows only, so the columns can shift a little while scrolling. The
    // inner width has to be read here, before the block is moved into the table.
    const auto widths = packet_list_widths(shown, block.inner(area).width);

    std::vector<tui::TableCell> titles;
    for (std::string_view name : COLUMN_TITLES) titles.emplace_back(Span(name));
    const tui::Row header(kept_cells(std::move(titles), widths), tui::fg(t.accent).bold());

    DrawnRows<std::uint64_t> drawn;
    drawn.top = static_cast<std::uint16_t>(area.y + 2);  // under the top border and the column titles
    // The number of rows that have room, which can be more than the keys pushed below when the
    // list is short.
    drawn.rows = static_cast<std::uint16_t>(visible_list_rows(area.height));
    std::vector<tui::Row> rows;
    rows.reserve(list.window.rows);
    for (const PacketRecord* record : shown) {
        drawn.keys.push_back(record->number);
        tui::Row row = packet_list_row(*record, app);
        // The cuts come before kept_cells because their indices count all nine columns; once
        // dropped columns are gone, index 8 may no longer be Info.
        for (const std::size_t column : ELLIPSIS_COLUMNS) cut_cell(row.cells[column], widths[column]);
        shorten_time(row.cells[TIME_COLUMN], widths[TIME_COLUMN]);
        row.cells = kept_cells(std::move(row.cells), widths);
        rows.push_back(std::move(row));
    }

    std::vector<Constraint> constraints;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        if (widths[i] == 0) continue;
        // Info, the last column, may stretch over what is left while the others keep their exact
        // width. It is never dropped, so one stretching column always remains.
        constraints.push_back(i + 1 == widths.size() ? Constraint::Min(widths[i]) : Constraint::Length(widths[i]));
    }
    frame.render_widget(tui::Table(std::move(rows), std::move(constraints)).header(header).block(std::move(block)), area);
    return drawn;
}

void render_footer(tui::Frame& frame, const App& app, tui::Rect area) {
    const Theme& t = app.theme;
    const Style key = tui::fg(t.key_hint).bold();
    // While a filter is being typed, the input line takes the whole footer: key hints, the follow
    // mark and the filter in force are not drawn.
    if (app.display_filter_editing) {
        tui::Line line({Span(" / ", tui::fg(t.accent).bold()), Span(app.display_filter_input),
                        Span("█", tui::fg(t.text))});
        auto block = tui::Block().borders(tui::Borders::Top).border_style(tui::fg(t.key_hint));
        frame.render_widget(tui::Paragraph(tui::Text(std::move(line))).block(std::move(block)), area);
        // Shares the area with the input line, so it is drawn after it.
        chrome::footer_status(frame, app, area);
        return;
    }
    std::vector<Span> hints;
    if (app.stream_view_open) {
        hints = {Span("Esc", key), Span(":Close  "), Span("→←", key), Span(":Direction  "), Span("h", key),
                 Span(":Hex/Text")};
    } else {
        hints = {Span("c", key), Span(app.packets.capturing() ? ":Stop  " : ":Capture  "),
                 Span("/", key), Span(":Filter  "),
                 Span("s", key), Span(":Stream  "),
                 Span("f", key), Span(":Follow")};
    }
    hints.push_back(app.packet_follow ? Span(" [FOLLOW]", tui::fg(t.good).bold()) : Span(""));
    if (app.display_filter) {
        // A filter that does not parse lists every packet; saying so keeps it from passing for one
        // that matched them all.
        if (collectors::packets::parse_display_filter(*app.display_filter)) {
            hints.emplace_back(" [FILTER: ", key);
            hints.emplace_back(*app.display_filter, tui::fg(t.text));
            hints.emplace_back("]", key);
        } else {
            hints.emplace_back(fmt::format(" [FILTER: {} — invalid]", *app.display_filter), tui::fg(t.error).bold());
        }
    }
    chrome::footer_hints(frame, app, area, hints);
}

}  // namespace

std::vector<Span> capture_spans(const App& app, std::size_t total) {
    const Theme& t = app.theme;
    std::vector<Span> spans;
    spans.emplace_back("  ");
    if (app.packets.capturing())
        spans.emplace_back("● CAPTURING", tui::fg(t.error).bold());
    else
        spans.emplace_back("○ STOPPED", tui::fg(t.text_muted));
    spans.emplace_back(fmt::format("  on {}  ({} pkts)", app.capture_interface, total));
    // Packets the kernel dropped before the capture read them: the list is not the whole traffic.
    if (const auto drops = app.packets.capture_drops(); drops > 0)
        spans.emplace_back(fmt::format("  {} dropped", drops), tui::fg(t.warning).bold());
    if (app.bpf_filter) {
        spans.emplace_back("  ");
        spans.emplace_back("BPF: ", tui::fg(t.key_hint).bold());
        spans.emplace_back(*app.bpf_filter, tui::fg(t.text));
    }
    return spans;
}

PacketsLayout packets_layout(tui::Rect area, std::size_t detail_rows) {
    // On a short terminal the list gives up rows (down to 6) before the detail does: the packet
    // chosen is read in the detail. On a taller one the detail grows to show all its lines (Geo,
    // Whois, handshake) over the payload and the dumps, as long as the list keeps its 10 rows.
    const int body = static_cast<int>(area.height) - HEADER_ROWS - FOOTER_ROWS;
    // The list gets what a 16-row detail leaves, held between 6 and 10. A body of 18 rows leaves 2
    // and gives 6, a body of 23 gives 7, a body of 34 gives 10.
    const int list_rows = std::clamp(body - DETAIL_ROWS, 6, int{LIST_MIN_ROWS});
    // Capped before the conversion, so a huge row count cannot turn into a negative int.
    const int wanted = static_cast<int>(std::min<std::size_t>(detail_rows, 0xffff));
    // With 40 rows in all the body is 34 and the list keeps 10: a detail of 20 lines gets 20 and
    // the list grows to 14, while a detail of 50 lines stops at 24. With 24 rows the body is 18
    // and the detail gets 12. On a tiny terminal `body - list_rows` is negative, and the outer max
    // turns it into 0 before the unsigned conversion.
    const auto detail = static_cast<std::uint32_t>(std::max(std::min(std::max(wanted, int{DETAIL_ROWS}), body - list_rows), 0));
    const auto bands = common::screen_bands(
        area, {Constraint::Min(static_cast<std::uint32_t>(list_rows)), Constraint::Length(detail)});
    return {bands[0], bands[1], bands[2], bands[3]};
}

std::size_t visible_list_rows(std::uint16_t list_height) {
    // The test keeps the subtraction from wrapping: a band of 3 rows or fewer has room for no
    // packet, one of 16 for 13.
    return list_height > LIST_CHROME_ROWS ? std::size_t{list_height} - LIST_CHROME_ROWS : 0;
}

// Of 100 packets with 20 visible the last page starts at 80. Following gives 80 whatever the
// scroll says, a scroll of 30 stays 30 and one of 95 is lowered to 80. The offset never passes the
// count, so `count - offset` cannot wrap, and an empty list gives a window of no rows.
ListWindow list_window(std::size_t count, std::size_t visible_rows, bool follow, std::size_t scroll) {
    const std::size_t last_page = count > visible_rows ? count - visible_rows : 0;
    const std::size_t offset = follow ? last_page : std::min(scroll, last_page);
    return {offset, std::min(visible_rows, count - offset)};
}

// No filter and a filter that does not parse both give nullopt, and listed_packets then takes
// every packet.
std::optional<FilterExpr> effective_display_filter(const App& app) {
    // The line being typed is not applied: parsing it and matching the whole store on every key
    // made a paste take minutes with thousands of packets stored.
    if (app.display_filter) return collectors::packets::parse_display_filter(*app.display_filter);
    return std::nullopt;
}

// The result points at records held by the store, so the store view must outlive it;
// render_packets_tab keeps its snapshot until the frame is drawn. Store order is kept, and
// list_window relies on that when it treats the end of the list as the newest page.
std::vector<const PacketRecord*> listed_packets(const PacketStoreView& store, const std::optional<FilterExpr>& filter) {
    std::vector<const PacketRecord*> records;
    records.reserve(store.size());
    for (const auto& record : store)
        if (!filter || filter->matches(*record)) records.push_back(record.get());
    return records;
}

PacketList packet_list(const PacketStoreView& store, const App& app, std::uint16_t list_height) {
    PacketList list;
    const auto filter = effective_display_filter(app);
    // Set only when a parsed filter is at work, so the title shows "shown / total" just for a list
    // that was really filtered.
    list.filtered = filter.has_value();
    list.records = listed_packets(store, filter);
    list.window = list_window(list.records.size(), visible_list_rows(list_height), app.packet_follow, app.packet_scroll);
    return list;
}

// Starts from comfortable widths and takes columns away step by step until the row fits. Each step
// first asks how much is still over, so once the row fits the later steps change nothing, and
// their order is the order in which detail is given up.
std::array<std::uint16_t, 9> packet_list_widths(std::span<const PacketRecord* const> shown, std::uint16_t width) {
    // Packet numbers pass a million after minutes of a busy capture: a cut digit would show ten
    // packets under one number.
    std::uint16_t number = 1;
    std::uint16_t stream = 1;
    for (const PacketRecord* r : shown) {
        number = std::max(number, static_cast<std::uint16_t>(fmt::formatted_size("{}", r->number)));
        // The "#" is counted because packet_list_row prints it: stream 12 takes 3 columns.
        if (r->stream) stream = std::max(stream, static_cast<std::uint16_t>(fmt::formatted_size("#{}", *r->stream)));
    }
    enum Column { Marker, Number, Time, Source, Destination, Proto, Len, Stream, Info };
    // These widths add up to 121 and the eight blanks make 129, so with short numbers a list of
    // 129 columns or more loses nothing.
    std::array<std::uint16_t, 9> w = {2, std::max<std::uint16_t>(number, 6), 13, 28, 28, 7, 5,
                                      std::max<std::uint16_t>(stream, 7), 25};
    auto used = [&] {
        int sum = -1;  // one blank between two columns
        // A dropped column gives back its blank as well as its width.
        for (const std::uint16_t x : w) sum += x > 0 ? x + 1 : 0;
        return sum;
    };
    auto over = [&] { return std::max(used() - int{width}, 0); };
    // Takes no more than is still over and stops at the floor. At 127 columns 2 are over, so Time
    // goes from 13 to 11 and nothing else changes.
    auto narrow = [&](Column c, std::uint16_t floor) {
        if (w[c] > floor) w[c] = static_cast<std::uint16_t>(w[c] - std::min(over(), int{w[c]} - floor));
    };
    auto narrow_endpoints = [&](std::uint16_t floor) {
        // Source gives up half of the excess, rounded up, and Destination the rest. With both at
        // 28 and 5 over, Source goes to 25 and Destination to 26, rather than one of them losing
        // all 5.
        narrow(Source, static_cast<std::uint16_t>(std::max<int>(floor, w[Source] - (over() + 1) / 2)));
        narrow(Destination, floor);
        narrow(Source, floor);
    };
    auto drop = [&](Column c) {
        if (over() > 0) w[c] = 0;
    };
    narrow(Time, 8);  // "12:00:00" of "12:00:00.000"
    // The floor is the longest number on screen, so only padding is lost and never a digit.
    narrow(Number, number);
    narrow(Stream, std::max<std::uint16_t>(stream, 6));  // its title whole
    narrow(Info, 20);
    narrow_endpoints(20);
    // Whole columns go only after the gentler cuts. At 80 columns with three-digit packet numbers,
    // 49 are over; the steps above bring that to 19, dropping Stream to 12 and dropping Len to 6,
    // and then both endpoints shrink from 20 to 17 and the row fits exactly.
    drop(Stream);
    drop(Len);
    narrow_endpoints(12);
    narrow(Info, 10);
    narrow_endpoints(8);
    // Space left over goes to Info: at 150 columns it grows from 25 to 46.
    w[Info] = static_cast<std::uint16_t>(w[Info] + std::max(int{width} - used(), 0));
    return w;
}

// The match is exact and case-sensitive; any other protocol name gets the plain text colour.
tui::Color protocol_color(std::string_view protocol, const Theme& theme) {
    if (protocol == "TCP") return tui::colors::Magenta;
    if (protocol == "UDP") return tui::colors::Blue;
    if (protocol == "ARP") return theme.accent;
    if (protocol == "DNS") return theme.good;
    if (protocol == "ICMP" || protocol == "ICMPv6") return theme.warning;
    return theme.text;
}

// The name stored with the packet comes first. Otherwise the DNS table is asked, so a packet
// stored without a name can still show one.
std::optional<std::string> host_name(const App& app, const std::optional<std::string>& host, const std::string& address) {
    if (host) return host;
    return app.packets.dns().lookup(address);
}

std::string endpoint_text(const App& app, const std::optional<std::string>& host, const std::string& address,
                          std::optional<std::uint16_t> port) {
    const std::string name = host_name(app, host, address).value_or(address);
    if (!port) return name;
    const std::string_view service = collectors::packets::service_name(*port);
    // The dash is how service_name says that it knows no name for the port. It is tested so that
    // the row shows "host:51515" and not "host:51515 (—)".
    if (service == "—") return fmt::format("{}:{}", name, *port);
    return fmt::format("{}:{} ({})", name, *port, service);
}

tui::Row packet_list_row(const PacketRecord& r, const App& app) {
    const Theme& t = app.theme;
    const Style muted = tui::fg(t.text_muted);
    std::vector<tui::TableCell> cells;
    cells.reserve(COLUMN_TITLES.size());
    cells.push_back(marker_cell(r, app));
    cells.emplace_back(std::to_string(r.number), muted);
    cells.emplace_back(r.time);
    cells.emplace_back(endpoint_text(app, r.src_host, r.src, r.src_port));
    cells.emplace_back(endpoint_text(app, r.dst_host, r.dst, r.dst_port));
    cells.emplace_back(r.protocol, tui::fg(protocol_color(r.protocol, t)));
    cells.emplace_back(std::to_string(r.length));
    cells.emplace_back(r.stream ? fmt::format("#{}", *r.stream) : std::string(), muted);
    // A first cut that does not depend on the layout; cut_cell shortens the text again when the
    // column is narrower than 40.
    cells.emplace_back(truncate_with_ellipsis(r.info, INFO_MAX_CHARS));

    Style row;
    // Compared by packet number, not by position, so the highlight stays on its packet while new
    // ones arrive. The selection wins over the warning and error colours; a Note colours only its
    // marker.
    if (app.selected_packet && *app.selected_packet == r.number) row = tui::bg(t.selection_bg);
    else if (r.expert == ExpertLevel::Warning) row = tui::fg(t.warning);
    else if (r.expert == ExpertLevel::Error) row = tui::fg(t.error);
    return tui::Row(std::move(cells), row);
}

DrawnRows<std::uint64_t> render_packets_tab(tui::Frame& frame, const App& app, tui::Rect area) {
    // One snapshot of the store for the whole frame; the capture thread's next batch waits.
    const PacketStoreView store = app.packets.packets();
    PacketDetail detail;
    // With the stream view open the detail stays empty, which spares the work of building
    // something that is not drawn.
    if (!app.stream_view_open) detail = packet_detail(app, store);
    // The layout needs the height of the detail, and the list needs the height the layout gives
    // it, so the order is detail, layout, list.
    const PacketsLayout bands = packets_layout(area, packet_detail_rows(detail, area.width));
    render_tab_header(frame, app, store.size(), bands.header);
    const PacketList list = packet_list(store, app, bands.list.height);
    DrawnRows<std::uint64_t> drawn = render_list(frame, app, list, store.size(), bands.list);
    // The detail is moved away here, at its last use, after its rows were counted for the layout.
    if (app.stream_view_open) render_stream_view(frame, app, bands.detail);
    else render_packet_detail(frame, app, std::move(detail), bands.detail);
    render_footer(frame, app, bands.footer);
    return drawn;
}

}  // namespace lumacord::ui::packets
