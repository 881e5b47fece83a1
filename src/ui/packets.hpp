// The Packets tab: the capture header, the live packet list under the display filter, and a detail
// area showing either the selected packet (layers, resolvers, handshake, payload, hex dump) or one
// conversation's payload (the stream view). Nothing is kept between frames: every list and offset
// comes again from the App's view state and the packet collector.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/packets.hpp"
#include "collectors/packets/filter.hpp"
#include "theme.hpp"
#include "tui/block.hpp"
#include "tui/frame.hpp"
#include "tui/rect.hpp"
#include "tui/table.hpp"
#include "tui/text.hpp"

namespace lumacord {
class App;
}

namespace lumacord::ui::packets {

using collectors::packets::FilterExpr;
using collectors::packets::PacketRecord;
using collectors::packets::PacketStoreView;
using collectors::packets::PacketStream;
using collectors::packets::StreamSegment;

// ---- The list window ----

// The header's capture spans of the Packets tab ("● CAPTURING  on lab0  (n pkts)", the kernel's
// drops when there are any, the BPF filter).
std::vector<tui::Span> capture_spans(const App& app, std::size_t total);

// The tab's bands, top to bottom. The detail area takes the rows its packet wants (`detail_rows`)
// and at least 16, as long as the list keeps 10 (on a short terminal, down to 6).
struct PacketsLayout {
    tui::Rect header;
    tui::Rect list;
    tui::Rect detail;
    tui::Rect footer;
};
PacketsLayout packets_layout(tui::Rect area, std::size_t detail_rows = 0);

// Packet rows that fit in a list band of this height: its two borders and the column titles take 3.
std::size_t visible_list_rows(std::uint16_t list_height);

// The part of a list of `count` entries that is shown: from entry `offset`, `rows` entries.
struct ListWindow {
    std::size_t offset = 0;
    std::size_t rows = 0;

    bool operator==(const ListWindow&) const = default;
};
// Follow mode with more entries than rows shows the newest; otherwise the list starts at `scroll`,
// lowered so that the last page is full.
ListWindow list_window(std::size_t count, std::size_t visible_rows, bool follow, std::size_t scroll);

// The display filter in force: the committed one (the line being typed counts from Enter on); none
// when there is none or it does not parse.
std::optional<FilterExpr> effective_display_filter(const App& app);

// The records that pass `filter` (normally `effective_display_filter`), in store order; the whole
// store without one. Points into the store the view holds.
std::vector<const PacketRecord*> listed_packets(const PacketStoreView& store, const std::optional<FilterExpr>& filter);

// The list as the tab draws it into a list band of `list_height` rows: the records that pass the
// filter, in store order, and the window of them that is shown. Points into the store the view holds.
struct PacketList {
    std::vector<const PacketRecord*> records;
    bool filtered = false;
    ListWindow window;
};
PacketList packet_list(const PacketStoreView& store, const App& app, std::uint16_t list_height);

// ---- List rows ----

// The nine column widths of a list `width` columns wide (inside its borders), 0 for a column left
// out. "#" and "Stream" are as wide as the widest value among the rows `shown` (at least 6 and 7),
// so no number is ever cut; Info, last, takes what the others leave. A narrow list gives up what
// tells least first: Time narrows to the second and "#" and "Stream" to their values, Info and the
// endpoints narrow, Stream and Len go, and Proto and a short Info stay.
std::array<std::uint16_t, 9> packet_list_widths(std::span<const PacketRecord* const> shown, std::uint16_t width);
tui::Color protocol_color(std::string_view protocol, const Theme& theme);
// The name a row and the detail give a host: the record's name, else the reverse-DNS cache's;
// none when neither knows one.
std::optional<std::string> host_name(const App& app, const std::optional<std::string>& host, const std::string& address);
// "host:port", "host:port (service)" or the host alone; the host is host_name, else the address.
std::string endpoint_text(const App& app, const std::optional<std::string>& host, const std::string& address,
                          std::optional<std::uint16_t> port);
tui::Row packet_list_row(const PacketRecord& record, const App& app);

// ---- Packet detail ----

// A bordered pane of the detail area, titled in bold warning colour.
tui::Block detail_block(const Theme& theme, std::string_view title);
// Milliseconds from `from` to `to` (nanosecond times), never negative.
double elapsed_ms(std::int64_t from, std::int64_t to);

std::vector<tui::Line> styled_detail_lines(std::span<const std::string> details, const App& app);
// The resolver and handshake lines under the layer lines.
std::vector<tui::Line> resolver_and_handshake_lines(const PacketRecord& record, const App& app);
void render_hex_dump(tui::Buffer& buf, const PacketRecord& record, tui::Rect hex_area, tui::Rect ascii_area,
                     const Theme& theme);
// The selected packet (none when nothing is selected or the store has let it go), the lines of
// its Protocol Detail (layers, then Geo, Whois and handshake) and its payload text.
struct PacketDetail {
    const PacketRecord* record = nullptr;
    std::vector<tui::Line> lines;
    std::string payload;
};
PacketDetail packet_detail(const App& app, const PacketStoreView& store);
// The rows the detail area needs to show every line of it with the payload's and the dumps' least
// rows, on a terminal `width` columns wide; 0 without a record.
std::size_t packet_detail_rows(const PacketDetail& detail, std::uint16_t width);
void render_packet_detail(tui::Frame& frame, const App& app, PacketDetail detail, tui::Rect area);

// ---- Stream view ----

std::vector<const StreamSegment*> filter_stream_segments(std::span<const StreamSegment> segments, const App& app);
// Printable bytes, blank and tab as themselves; CR and LF each a line break; anything else "·".
void payload_ascii_text(std::span<const std::uint8_t> payload, std::string& out);
// "{:02x} " per byte.
void payload_hex_text(std::span<const std::uint8_t> bytes, std::string& out);
// Steps of 1024: "{} B", "{:.1} KB", "{:.1} MB".
std::string stream_size_text(std::uint64_t bytes);
// The number of body lines of the segments in hex or text form, and those lines from line `first`
// on, at most `max_lines` of them.
std::size_t stream_body_line_count(std::span<const StreamSegment* const> segments, bool hex);
std::vector<tui::Line> stream_body_lines(std::span<const StreamSegment* const> segments, bool hex, const Theme& theme,
                                         std::size_t first = 0, std::size_t max_lines = std::numeric_limits<std::size_t>::max());
void render_stream_view(tui::Frame& frame, const App& app, tui::Rect area);

}  // namespace lumacord::ui::packets
