// The Stream View: one TCP or UDP conversation's kept payload in either or both directions, as
// text or hex rows, under a title with the endpoints and above the byte counts and handshake
// timings. The stream is copied from the tracker each frame; nothing is kept.
#include <algorithm>

#include <fmt/format.h>

#include "app.hpp"
#include "format.hpp"
#include "tui/block.hpp"
#include "tui/layout.hpp"
#include "tui/paragraph.hpp"
#include "ui/packets.hpp"

namespace lumacord::ui::packets {

namespace {

using tui::Constraint;
using tui::Span;
using tui::Style;

// Shared by the line count and the line builder. Both must cut a payload into rows of the same
// size, or the scroll limit worked out from the count would not match the lines drawn.
constexpr std::size_t HEX_ROW_BYTES = 16;

// The arrows follow the title's order, A on the left and B on the right, and their colours match
// the "A→B" and "B→A" counters in the statistics line.
Span direction_mark(bool from_b, const Theme& t) {
    return from_b ? Span(" ← ", tui::fg(tui::colors::Magenta)) : Span(" → ", tui::fg(t.good));
}

// Takes the whole area in place of the three bands, so callers return right after it.
void render_placeholder(tui::Frame& frame, const Theme& t, std::string text, Style style, tui::Rect area) {
    auto message = tui::Paragraph(tui::Text(tui::Line(std::move(text), style))).block(detail_block(t, " Stream View "));
    frame.render_widget(message, area);
}

// The handshake part shows only the furthest stage reached, and a stream without a handshake
// record gets none.
tui::Line title_line(const PacketStream& s, const App& app) {
    const Theme& t = app.theme;
    tui::Line line;
    line.push(Span(fmt::format(" {} Stream #{} ", s.key.is_udp ? "UDP" : "TCP", s.id), tui::fg(t.accent).bold()));
    line.push(Span(fmt::format("── {}:{} ↔ {}:{}  ", s.key.a_addr, s.key.a_port, s.key.b_addr, s.key.b_port)));
    line.push(Span(label(app.stream_direction), tui::fg(t.key_hint)));
    line.push(Span("  "));
    line.push(Span(fmt::format("[h] {}", app.stream_hex ? "Hex" : "Text"), tui::fg(t.key_hint)));
    if (const auto& h = s.handshake) {
        line.push(Span("  "));
        // The ACK is tested first because its time spans the whole handshake: a SYN at 1,000,000
        // ns and an ACK at 13,500,000 ns give "⏱ 12.50ms". Tested after the SYN-ACK, a completed
        // handshake would show only its first leg.
        if (h->ack_ns)
            line.push(Span(fmt::format("⏱ {:.2f}ms", elapsed_ms(h->syn_ns, *h->ack_ns)), tui::fg(t.good).bold()));
        else if (h->synack_ns)
            line.push(Span(fmt::format("⏱ SYN→SA {:.2f}ms", elapsed_ms(h->syn_ns, *h->synack_ns)), tui::fg(t.warning)));
        else
            line.push(Span("⏱ SYN…", tui::fg(t.text_muted)));
    }
    return line;
}

// Mixes two scopes: packets and byte counts come from the stream and ignore the direction filter,
// while `segments` and `lines` are the caller's figures for what passed it. Switching direction
// therefore changes only the latter two.
tui::Line statistics_line(const PacketStream& s, std::size_t segments, std::size_t lines, const Theme& t) {
    tui::Line line;
    line.push(Span(fmt::format(" {} packets", s.packet_count), tui::fg(t.text)));
    line.push(Span(fmt::format(", {} segments", segments)));
    line.push(Span(" │ "));
    line.push(Span("A→B: ", tui::fg(t.good)));
    line.push(Span(stream_size_text(s.bytes_a_to_b)));
    line.push(Span(" │ "));
    line.push(Span("B→A: ", tui::fg(tui::colors::Magenta)));
    line.push(Span(stream_size_text(s.bytes_b_to_a)));
    if (const auto& h = s.handshake) {
        line.push(Span(" │ "));
        const Style accent = tui::fg(t.accent);
        if (h->synack_ns)
            line.push(Span(fmt::format("SYN→SA:{:.1f}ms ", elapsed_ms(h->syn_ns, *h->synack_ns)), accent));
        // This leg needs both times, while the total needs only the ACK's. With the SYN at 0, the
        // SYN-ACK at 20 ms and the ACK at 21 ms the line reads 20.0, 1.0 and 21.0.
        if (h->synack_ns && h->ack_ns)
            line.push(Span(fmt::format("SA→ACK:{:.1f}ms ", elapsed_ms(*h->synack_ns, *h->ack_ns)), accent));
        if (h->ack_ns)
            line.push(Span(fmt::format("Total:{:.1f}ms", elapsed_ms(h->syn_ns, *h->ack_ns)), tui::fg(t.good)));
    }
    line.push(Span(fmt::format(" │ Lines: {} ", lines)));
    return line;
}

}  // namespace

// Keeps the segments' order and returns pointers into `segments`, so the stream that owns them
// must outlive the result.
std::vector<const StreamSegment*> filter_stream_segments(std::span<const StreamSegment> segments, const App& app) {
    std::vector<const StreamSegment*> out;
    out.reserve(segments.size());
    for (const StreamSegment& s : segments) {
        switch (app.stream_direction) {
            case StreamDirection::Both: out.push_back(&s); break;
            case StreamDirection::AtoB:
                if (!s.from_b) out.push_back(&s);
                break;
            case StreamDirection::BtoA:
                if (s.from_b) out.push_back(&s);
                break;
        }
    }
    return out;
}

// Appends without clearing `out`. CR LF gives two breaks, so "GET\r\n" becomes "GET", then an
// empty line. Each byte is judged alone: a two-byte UTF-8 character turns into two dots. The
// breaks made here must be the bytes stream_body_line_count counts.
void payload_ascii_text(std::span<const std::uint8_t> payload, std::string& out) {
    for (const std::uint8_t b : payload) {
        if ((b >= 0x21 && b <= 0x7E) || b == 0x20 || b == 0x09) out.push_back(static_cast<char>(b));
        else if (b == 0x0A || b == 0x0D) out.push_back('\n');
        else out += "·";
    }
}

// Appends three characters per byte, the last one a trailing blank, so a full row of 16 bytes is
// 48 characters long.
void payload_hex_text(std::span<const std::uint8_t> bytes, std::string& out) {
    static constexpr char digits[] = "0123456789abcdef";
    for (const std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
        out.push_back(' ');
    }
}

// The unit is chosen before rounding: 1536 gives "1.5 KB", and 1,048,575, one byte short of the
// next step, gives "1024.0 KB".
std::string stream_size_text(std::uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} B", bytes);
    if (bytes < 1024 * 1024) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

// Must agree line for line with stream_body_lines, which uses it to skip segments and whose caller
// uses it to limit scrolling. An empty payload counts as no lines in either form.
std::size_t stream_body_line_count(std::span<const StreamSegment* const> segments, bool hex) {
    std::size_t total = 0;
    for (const StreamSegment* segment : segments) {
        const auto& payload = segment->payload;
        if (hex) {
            // Rounds up so that a partial last row counts: 33 bytes make (33 + 15) / 16 = 3 rows.
            total += (payload.size() + HEX_ROW_BYTES - 1) / HEX_ROW_BYTES;
            continue;
        }
        total += static_cast<std::size_t>(
            std::count_if(payload.begin(), payload.end(), [](std::uint8_t b) { return b == 0x0A || b == 0x0D; }));
        // A tail without a break is one more line: "a\r\nb" has two breaks and gives three lines,
        // "a", an empty one and "b". Lines never run on into the next segment.
        if (!payload.empty() && payload.back() != 0x0A && payload.back() != 0x0D) ++total;
    }
    return total;
}

std::vector<tui::Line> stream_body_lines(std::span<const StreamSegment* const> segments, bool hex, const Theme& t,
                                         std::size_t first, std::size_t max_lines) {
    std::vector<tui::Line> lines;
    // Lines still to pass over before the window starts, used up across segments.
    std::size_t skip = first;
    std::string text;
    for (const StreamSegment* segment : segments) {
        if (lines.size() >= max_lines) break;
        // Whole segments before the window are only counted.
        if (skip > 0) {
            const std::size_t n = stream_body_line_count(std::span(&segment, 1), hex);
            // With segments of 3 and 5 lines and `first` 4, the first segment is passed whole and
            // leaves `skip` at 1, so output starts at the second line of the next. Past this test,
            // `skip` is less than the segment's own line count.
            if (n <= skip) {
                skip -= n;
                continue;
            }
        }
        const std::span<const std::uint8_t> payload = segment->payload;
        if (hex) {
            // Hex rows have a fixed size, so the start is computed directly: a `skip` of 2 begins
            // at byte 32.
            for (std::size_t at = skip * HEX_ROW_BYTES; at < payload.size() && lines.size() < max_lines;
                 at += HEX_ROW_BYTES) {
                const auto piece = payload.subspan(at, std::min(HEX_ROW_BYTES, payload.size() - at));
                text.clear();
                payload_hex_text(piece, text);
                // 48 characters of hex and two blanks make 50, which keeps the ASCII column
                // aligned when the last row is short.
                lines.push_back(tui::Line({direction_mark(segment->from_b, t),
                                           Span(pad_right(text, 50), tui::fg(t.good)),
                                           Span(printable_ascii(piece), tui::fg(t.warning))}));
            }
            skip = 0;
            continue;
        }
        text.clear();
        payload_ascii_text(payload, text);
        // A view into `text`, which must stay unchanged until the loop below has finished with it.
        std::string_view rest = text;
        while (!rest.empty() && lines.size() < max_lines) {
            const std::size_t end = rest.find('\n');
            // Skipped lines do not count towards `max_lines`.
            if (skip > 0) --skip;
            else lines.push_back(tui::Line({direction_mark(segment->from_b, t), Span(rest.substr(0, end))}));
            // Without a further break the rest was the last line. After a closing break `rest` is
            // empty too, so no extra blank line appears, just as in the count.
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
    }
    return lines;
}

void render_stream_view(tui::Frame& frame, const App& app, tui::Rect area) {
    const Theme& t = app.theme;
    if (!app.selected_stream) {
        render_placeholder(frame, t, " No stream selected", tui::fg(t.text_muted), area);
        return;
    }
    // `segments` below points into this stream, so it has to live until the body lines are built.
    const auto stream = app.packets.stream(*app.selected_stream);
    if (!stream) {
        // Tells a stream that was held once and let go, shown muted, from a number that is simply
        // not found, shown as an error.
        if (app.packets.stream_no_longer_held(*app.selected_stream))
            render_placeholder(frame, t, fmt::format(" Stream #{}: stream no longer held", *app.selected_stream),
                               tui::fg(t.text_muted), area);
        else
            render_placeholder(frame, t, fmt::format(" Stream #{} not found", *app.selected_stream),
                               tui::fg(t.error), area);
        return;
    }

    const auto bands =
        tui::Layout::vertical({Constraint::Length(2), Constraint::Min(5), Constraint::Length(2)}).split(area);
    frame.render_widget(tui::Paragraph(tui::Text(title_line(*stream, app)))
                            .block(tui::Block().borders(tui::Borders::Bottom).border_style(tui::fg(t.border))),
                        bands[0]);

    const auto segments = filter_stream_segments(stream->segments, app);
    const std::size_t total = stream_body_line_count(segments, app.stream_hex);
    // The two borders take two rows; the test keeps the unsigned subtraction from wrapping in a
    // band of two rows or fewer.
    const std::size_t visible = bands[1].height > 2 ? bands[1].height - 2u : 0u;
    // Stops at the last full page: 100 lines with 20 visible give at most 80, and a body that fits
    // always starts at 0. The limit applies to this frame's drawing only, and `stream_scroll`
    // itself stays as it was.
    const std::size_t offset = std::min(app.stream_scroll, total > visible ? total - visible : 0);
    // Only the window's lines are built: a stream keeps up to about 2 MiB of payload.
    std::vector<tui::Line> window = stream_body_lines(segments, app.stream_hex, t, offset, visible);
    auto body = tui::Block::bordered().border_style(tui::fg(t.border));
    // Payload given up to make room for other conversations: the counters below still count it.
    if (stream->released_segments > 0)
        body.title(tui::Line(fmt::format(" {} earlier segments ({}) no longer held ", stream->released_segments,
                                         stream_size_text(stream->released_bytes)),
                             tui::fg(t.warning)));
    frame.render_widget(tui::Paragraph(tui::Text(std::move(window))).block(std::move(body)).wrap(tui::Wrap{}),
                        bands[1]);

    // `total` is the length of the whole filtered body, not of the window drawn above.
    frame.render_widget(tui::Paragraph(tui::Text(statistics_line(*stream, segments.size(), total, t)))
                            .block(tui::Block().borders(tui::Borders::Top).border_style(tui::fg(t.border))),
                        bands[2]);
}

}  // namespace lumacord::ui::packets
