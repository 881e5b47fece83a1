// The Packet Detail under the list: the selected packet's layer lines, what the GeoIP and whois
// resolvers know of its two addresses, its conversation's handshake timing, its payload text and
// the hex and ASCII dumps of the whole frame.
#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "app.hpp"
#include "tui/block.hpp"
#include "tui/buffer.hpp"
#include "tui/layout.hpp"
#include "tui/paragraph.hpp"
#include "ui/packets.hpp"

namespace lumacord::ui::packets {

namespace {

using tui::Constraint;
using tui::Span;
using tui::Style;

// Bytes per line of the record's hex and ASCII dumps.
constexpr std::size_t DUMP_ROW_BYTES = 16;

// First match wins; "ICMP" also covers "ICMPv6:".
tui::Color layer_color(std::string_view line, const Theme& t) {
    if (line.starts_with("Frame:")) return t.text;
    if (line.starts_with("Ethernet:")) return t.accent;
    if (line.starts_with("IPv4:") || line.starts_with("IPv6:")) return t.good;
    if (line.starts_with("TCP:") || line.starts_with("UDP:")) return tui::colors::Magenta;
    if (line.starts_with("ICMP")) return t.warning;
    return tui::colors::LightYellow;
}

void add_geo_line(std::vector<tui::Line>& lines, const App& app, std::string_view label, const std::string& address) {
    const auto geo = app.geo.lookup(address);
    if (!geo) return;
    const std::string place = geo->city.empty() ? fmt::format("{} ({})", geo->country, geo->country_code)
                                                : fmt::format("{}, {} ({})", geo->city, geo->country, geo->country_code);
    const std::string org = geo->org.empty() ? std::string() : fmt::format(" — {}", geo->org);
    lines.emplace_back(fmt::format("  Geo {}: {}{}", label, place, org), tui::fg(app.theme.info));
}

void add_whois_lines(std::vector<tui::Line>& lines, const App& app, std::string_view label,
                     const std::string& address) {
    const auto whois = app.whois.lookup(address);
    if (!whois) return;
    std::string joined;
    for (const std::string* part : {&whois->name, &whois->country, &whois->range, &whois->org}) {
        if (part->empty()) continue;
        if (!joined.empty()) joined += " │ ";
        joined += *part;
    }
    lines.emplace_back(fmt::format("  Whois {}: {}", label, joined), tui::fg(tui::colors::LightMagenta));
    if (!whois->description.empty())
        lines.emplace_back(fmt::format("         {}", whois->description), tui::fg(app.theme.text_muted));
}

void add_handshake_line(std::vector<tui::Line>& lines, const App& app, const PacketRecord& record) {
    if (!record.stream) return;
    // Only the handshake is needed: copying the whole stream would copy up to 2 MiB of payload on
    // every frame.
    std::optional<collectors::packets::TcpHandshake> handshake;
    bool let_go = false;
    {
        const auto table = app.packets.streams();
        std::lock_guard guard(table->lock);
        if (const auto stream = table->tracker.find(*record.stream, collectors::packets::StreamTracker::Payload::without))
            handshake = stream->handshake;
        else let_go = table->tracker.no_longer_held(*record.stream);
    }
    if (let_go) {
        lines.emplace_back(fmt::format("  Stream #{}: stream no longer held", *record.stream),
                           tui::fg(app.theme.text_muted));
        return;
    }
    if (!handshake) return;
    const auto& h = *handshake;
    std::vector<std::string> parts;
    if (h.synack_ns) parts.push_back(fmt::format("SYN→SYN-ACK: {:.2f}ms", elapsed_ms(h.syn_ns, *h.synack_ns)));
    if (h.synack_ns && h.ack_ns)
        parts.push_back(fmt::format("SYN-ACK→ACK: {:.2f}ms", elapsed_ms(*h.synack_ns, *h.ack_ns)));
    if (h.ack_ns) parts.push_back(fmt::format("Total: {:.2f}ms", elapsed_ms(h.syn_ns, *h.ack_ns)));
    if (parts.empty()) return;
    lines.emplace_back(fmt::format("  ⏱ Handshake: {}", fmt::join(parts, "  │  ")), tui::fg(app.theme.good));
}

// Rows of bytes the Hex Dump and ASCII keep however many detail lines there are, and the rows the
// payload keeps.
constexpr std::size_t DUMP_MIN_BYTE_ROWS = 3;
constexpr std::size_t PAYLOAD_MIN_ROWS = 3;
// A full dump line of each kind with its two borders.
constexpr std::uint16_t HEX_LINE_COLUMNS = 6 + DUMP_ROW_BYTES * 3 - 1 + 2;
constexpr std::uint16_t ASCII_LINE_COLUMNS = 6 + DUMP_ROW_BYTES + 2;

// The Hex Dump and ASCII columns: 55 % and 45 %, but the Hex Dump as wide as one of its lines when
// the ASCII keeps room for one of its own, so at 80 columns neither dump wraps its lines.
std::vector<tui::Rect> dump_split(tui::Rect area) {
    auto split = tui::Layout::horizontal({Constraint::Percentage(55), Constraint::Percentage(45)}).split(area);
    if (split[0].width < HEX_LINE_COLUMNS && area.width >= HEX_LINE_COLUMNS + ASCII_LINE_COLUMNS)
        split = tui::Layout::horizontal({Constraint::Length(HEX_LINE_COLUMNS), Constraint::Min(0)}).split(area);
    return split;
}

// Rows (borders included) in which both dumps show `byte_rows` lines of bytes, counting the rows a
// line wraps onto in a narrow column.
std::size_t dump_rows_for(std::size_t byte_rows, std::uint16_t hex_width, std::uint16_t ascii_width) {
    PacketRecord line;
    line.raw.assign(DUMP_ROW_BYTES, 0);
    auto rows_of = [](const std::string& dump, std::uint16_t width) {
        const std::uint16_t inner = width > 2 ? static_cast<std::uint16_t>(width - 2) : 1;
        return std::max<std::size_t>(1, tui::Paragraph(tui::Text(dump)).wrap(tui::Wrap{}).line_count(inner));
    };
    return 2 + byte_rows * std::max(rows_of(line.hex_dump(), hex_width), rows_of(line.ascii_dump(), ascii_width));
}

void render_dump(tui::Buffer& buf, const std::string& dump, tui::Rect area, std::string_view title, tui::Color color,
                 const Theme& t) {
    tui::Paragraph(tui::Text(dump, tui::fg(color))).block(detail_block(t, title)).wrap(tui::Wrap{}).render(area, buf);
}

}  // namespace

tui::Block detail_block(const Theme& t, std::string_view title) {
    return tui::Block::bordered().border_style(tui::fg(t.border)).title(tui::Line(Span(title, tui::fg(t.warning).bold())));
}

double elapsed_ms(std::int64_t from, std::int64_t to) {
    return to > from ? static_cast<double>(to - from) / 1'000'000.0 : 0.0;
}

std::vector<tui::Line> styled_detail_lines(std::span<const std::string> details, const App& app) {
    std::vector<tui::Line> lines;
    lines.reserve(details.size());
    for (const std::string& d : details) lines.emplace_back(fmt::format("  {}", d), tui::fg(layer_color(d, app.theme)));
    return lines;
}

std::vector<tui::Line> resolver_and_handshake_lines(const PacketRecord& record, const App& app) {
    std::vector<tui::Line> lines;
    if (app.show_geo) {
        add_geo_line(lines, app, "Src", record.src);
        add_geo_line(lines, app, "Dst", record.dst);
    }
    add_whois_lines(lines, app, "Src", record.src);
    add_whois_lines(lines, app, "Dst", record.dst);
    add_handshake_line(lines, app, record);
    return lines;
}

namespace {

// The detail's block, titled on the right with why reverse DNS gives no names when `host` cannot
// run: a title costs no row, so even at 80x24 it never gives way to the layer lines.
tui::Block packet_detail_block(const App& app, std::string_view title) {
    tui::Block block = detail_block(app.theme, title);
    if (const auto error = app.packets.dns().error())
        block.title_right(tui::Line(Span(fmt::format(" {} ", *error), tui::fg(app.theme.error))));
    return block;
}

}  // namespace

void render_hex_dump(tui::Buffer& buf, const PacketRecord& record, tui::Rect hex_area, tui::Rect ascii_area,
                     const Theme& theme) {
    // Every dump line takes at least one row, so only the frame's first (rows x 16) bytes can show:
    // dumping just those keeps a 64 KiB frame as cheap to draw as a small one.
    const std::size_t rows = std::max(hex_area.height, ascii_area.height);
    PacketRecord head;
    head.raw.assign(record.raw.begin(),
                    record.raw.begin() + static_cast<std::ptrdiff_t>(std::min(record.raw.size(), rows * DUMP_ROW_BYTES)));
    render_dump(buf, head.hex_dump(), hex_area, " Hex Dump ", theme.good, theme);
    render_dump(buf, head.ascii_dump(), ascii_area, " ASCII ", theme.warning, theme);
}

PacketDetail packet_detail(const App& app, const PacketStoreView& store) {
    PacketDetail detail;
    if (!app.selected_packet) return detail;
    const auto found = std::find_if(store.begin(), store.end(),
                                    [n = *app.selected_packet](const auto& r) { return r->number == n; });
    if (found == store.end()) return detail;
    detail.record = found->get();
    const PacketRecord& r = *detail.record;
    detail.payload = r.payload_preview();
    // The hosts named as the list names them, with what the cache has learnt since the capture.
    detail.lines = styled_detail_lines(r.detail_lines(host_name(app, r.src_host, r.src), host_name(app, r.dst_host, r.dst)), app);
    for (tui::Line& line : resolver_and_handshake_lines(r, app)) detail.lines.push_back(std::move(line));
    return detail;
}

std::size_t packet_detail_rows(const PacketDetail& detail, std::uint16_t width) {
    if (!detail.record) return 0;
    const auto columns = dump_split(tui::Rect{0, 0, width, 1});
    const std::size_t payload = detail.payload.empty() ? 0 : PAYLOAD_MIN_ROWS;
    return detail.lines.size() + 2 + payload + dump_rows_for(DUMP_MIN_BYTE_ROWS, columns[0].width, columns[1].width);
}

void render_packet_detail(tui::Frame& frame, const App& app, PacketDetail detail, tui::Rect area) {
    const Theme& t = app.theme;
    const PacketRecord* record = detail.record;
    if (!record) {
        frame.render_widget(tui::Paragraph(tui::Text(tui::Line(" Select a packet with ↑↓ to inspect",
                                                               tui::fg(t.text_muted))))
                                .block(packet_detail_block(app, " Packet Detail ")),
                            area);
        return;
    }

    std::vector<tui::Line> lines = std::move(detail.lines);
    const auto dump_columns = dump_split(area);
    // The dumps keep three rows of bytes and the payload its three rows; the block of detail lines
    // gives way first. It is sized by the resolver and handshake lines too: sized by the layer
    // lines alone, it would always cut them off.
    const bool has_payload = !detail.payload.empty();
    const std::size_t dumps_min = dump_rows_for(DUMP_MIN_BYTE_ROWS, dump_columns[0].width, dump_columns[1].width);
    const std::size_t below_min = dumps_min + (has_payload ? PAYLOAD_MIN_ROWS : 0);
    const std::size_t h = std::min(area.height > below_min ? area.height - below_min : 0, lines.size() + 2);
    const std::size_t left = area.height - h;
    // With a payload the two share the rows left equally, the dumps never below their minimum.
    const std::size_t dumps = has_payload ? std::min(left, std::max(dumps_min, left / 2)) : left;
    const auto bands = tui::Layout::vertical({Constraint::Length(static_cast<std::uint32_t>(h)),
                                              Constraint::Length(static_cast<std::uint32_t>(left - dumps)),
                                              Constraint::Length(static_cast<std::uint32_t>(dumps))})
                           .split(area);

    frame.render_widget(tui::Paragraph(tui::Text(std::move(lines))).block(packet_detail_block(app, " Protocol Detail ")),
                        bands[0]);

    if (has_payload) {
        frame.render_widget(tui::Paragraph(tui::Text(detail.payload, tui::fg(t.text)))
                                .block(detail_block(t, " Payload Content "))
                                .wrap(tui::Wrap{}),
                            bands[1]);
    }
    const auto split = dump_split(bands[2]);
    render_hex_dump(frame.buffer(), *record, split[0], split[1], t);
}

}  // namespace lumacord::ui::packets
