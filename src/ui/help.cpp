// The help overlay. Its colours are fixed terminal colours, whatever the theme. The texts are
// written out here, not derived from the key map.
#include "ui/help.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "app.hpp"
#include "format.hpp"
#include "tui/block.hpp"
#include "tui/clear.hpp"

namespace lumacord::ui::help {

namespace {

// Turns a fixed table of keys and descriptions into styled lines and draws the part of them that
// fits into a centred popup. sections() holds the table, help_lines() flattens it with help_row()
// laying out each entry, and render_help() cuts out the visible page by the App's scroll offset.
// The lines are built anew on each draw, so an edit to the table changes the text and the scroll
// range together. Drawing changes nothing in the App.
constexpr std::size_t KEY_WIDTH = 16;

using Row = std::pair<std::string_view, std::string_view>;

// Holds views, not copies. The table fills them from string literals, which last for the whole
// run; a heading or key built at run time would need storage that outlives the section.
struct Section {
    std::string_view heading;
    std::vector<Row> rows;
};

// Sections and rows appear in the popup in the order written here. A new entry needs no other
// change in the drawing, since the scroll limit is worked out from the number of lines.
std::vector<Section> sections() {
    return {
        {"GLOBAL KEYS",
         {{"q", "Quit"},
          {"Ctrl+C", "Quit"},
          {"1-8", "Switch tab (Dash/Conn/Iface/Pkt/Stats/Topo/Time/Proc)"},
          {"p", "Pause/resume data collection"},
          {"r", "Force refresh all data"},
          {"R (shift)", "Arm/disarm flight recorder"},
          {"F (shift)", "Freeze the current incident window"},
          {"E (shift)", "Export the current incident bundle"},
          {"?", "Toggle this help overlay"},
          {"g", "Toggle GeoIP location display"},
          {"t", "Cycle theme (dark/light/solarized/dracula/nord)"},
          {",", "Open settings menu (←→ / h/l to cycle theme)"},
          {"PgUp/PgDn", "Scroll lists by a page"}}},
        {"DASHBOARD (Tab 1)", {{"↑↓ / j/k", "Select interface"}, {"s", "Open sort picker"}}},
        {"SORT PICKER (any table tab)",
         {{"↑↓ / j/k", "Move selection"},
          {"Enter", "Apply selected sort column"},
          {"S (shift)", "Toggle ascending/descending"},
          {"/", "Filter columns by name"},
          {"Esc / s / q", "Close picker"}}},
        {"CONNECTIONS (Tab 2)",
         {{"↑↓ / j/k", "Scroll connection list"},
          {"s", "Open sort picker"},
          {"/", "Filter connections (process, state, remote address)"},
          {"Esc", "Clear active filter"},
          {"Enter", "Jump to Packets tab with filter for selected connection"},
          {"W (shift)", "Whois lookup for selected connection's remote IP"},
          {"T", "Traceroute to selected connection's remote IP"},
          {"Esc", "Close traceroute overlay"}}},
        {"INTERFACES (Tab 3)", {{"↑↓ / j/k", "Select interface"}, {"s", "Open sort picker"}}},
        {"PACKETS (Tab 4)",
         {{"↑↓ / j/k", "Scroll packet list"},
          {"Enter", "Select packet at cursor"},
          {"c", "Start/stop capture"},
          {"R/F/E", "Recorder arm, freeze, export incident bundle"},
          {"i", "Cycle capture interface (when stopped)"},
          {"/", "Open display filter bar"},
          {"Esc", "Clear display filter"},
          {"s", "Open stream view for selected packet"},
          {"w", "Export packets to .pcap file"},
          {"f", "Toggle auto-follow"},
          {"x", "Clear all captured packets"},
          {"m", "Toggle bookmark on selected packet"},
          {"n", "Jump to next bookmarked packet"},
          {"N (shift)", "Jump to previous bookmarked packet"},
          {"W (shift)", "Whois lookup for selected packet IPs"}}},
        {"STREAM VIEW (in Packets tab)",
         {{"Esc", "Close stream view"},
          {"↑↓ / j/k", "Scroll stream content"},
          {"→←", "Filter direction (A→B / B→A)"},
          {"a", "Show both directions"},
          {"h", "Toggle hex/text mode"}}},
        {"STATS (Tab 5)", {{"↑↓ / j/k", "Scroll protocol list"}}},
        {"TOPOLOGY (Tab 6)",
         {{"↑↓ / j/k", "Scroll topology view"},
          {"Enter", "Jump to Connections tab"},
          {"T", "Traceroute to selected remote host"},
          {"Esc", "Close traceroute overlay"}}},
        {"TIMELINE (Tab 7)",
         {{"↑↓ / j/k", "Scroll connection list"},
          {"t", "Cycle time window (1m/5m/15m/30m/1h)"},
          {"Enter", "Jump to Connections tab"}}},
        {"PROCESSES (Tab 8)",
         {{"↑↓ / j/k", "Scroll process list"}, {"s", "Open sort picker"}, {"e", "Export connections to JSON + CSV"}}},
        {"DISPLAY FILTER SYNTAX",
         {{"tcp, udp, dns, icmp, arp", "Filter by protocol"},
          {"192.168.1.1", "Match source or destination IP"},
          {"ip.src == X / ip.dst == X", "Match specific direction"},
          {"port 443", "Match source or destination port"},
          {"stream 7", "Match stream index"},
          {"contains \"text\"", "Search in info/payload"},
          {"and, or, not / !", "Combine filters"},
          {"bare word", "Shorthand for contains"}}},
        {"TCP HANDSHAKE TIMING",
         {{"⏱ in stream header", "Total 3-way handshake time (SYN→ACK)"},
          {"SYN→SA", "Client→Server network RTT (SYN to SYN-ACK)"},
          {"SA→ACK", "Server→Client network RTT (SYN-ACK to ACK)"},
          {"Shown in:", "Stream view header, status bar, packet detail"}}},
        {"EXPERT INFO INDICATORS",
         {{"● (red)", "Error: TCP RST, DNS NXDOMAIN/SERVFAIL"},
          {"▲ (yellow)", "Warning: Zero window, ICMP unreachable, HTTP 4xx/5xx"},
          {"· (cyan)", "Note: TCP FIN, DNS response, TLS Server Hello"},
          {"(space)", "Chat: SYN, DNS query, ARP, normal traffic"}}},
    };
}

// Takes 80 % of the side, raises it to the floor, then cuts it to what there is. A side of 100
// gives 80; 70 gives 56, raised to 60; 50 gives 40, raised to 60 and cut back to 50. The cut has
// to come last, or the popup could be larger than its area.
std::uint16_t popup_side(std::uint16_t whole, std::uint16_t floor) {
    const auto share = static_cast<std::uint16_t>(std::uint32_t{whole} * 80 / 100);
    return std::min(std::max(share, floor), whole);
}

}  // namespace

// With the two leading blanks, descriptions start 18 cells in for keys of up to 16 characters. The
// padding has to count characters: arrows take several bytes each in UTF-8, and a byte count would
// pull their descriptions to the left.
tui::Line help_row(std::string_view key, std::string_view description) {
    return tui::Line(std::vector<tui::Span>{tui::Span("  "),
                                            tui::Span(pad_right(key, KEY_WIDTH), tui::fg(tui::colors::Yellow).bold()),
                                            tui::Span(description, tui::fg(tui::colors::White))});
}

std::vector<tui::Line> help_lines() {
    std::vector<tui::Line> lines;
    for (const auto& section : sections()) {
        // The blank line goes before each section but the first, so the text neither starts nor
        // ends with an empty line and the last page ends on a real row.
        if (!lines.empty()) lines.emplace_back();
        lines.emplace_back(section.heading, tui::fg(tui::colors::Cyan).bold());
        for (const auto& [key, description] : section.rows) lines.push_back(help_row(key, description));
    }
    return lines;
}

// An area of 120 x 40 gives a popup of 96 x 32 at an offset of 12 and 4. The differences cannot be
// negative because popup_side never returns more than the side it was given. When the spare space
// is odd, the extra cell is left at the right or the bottom.
tui::Rect help_popup_area(tui::Rect area) {
    const std::uint16_t w = popup_side(area.width, 60);
    const std::uint16_t h = popup_side(area.height, 20);
    return tui::Rect{static_cast<std::uint16_t>(area.x + (area.width - w) / 2),
                     static_cast<std::uint16_t>(area.y + (area.height - h) / 2), w, h};
}

void render_help(tui::Frame& frame, const App& app, tui::Rect area) {
    using tui::Span;
    const tui::Rect popup = help_popup_area(area);
    // Comes before the border and the text: help lines do not fill their rows, and what was drawn
    // there earlier would show beside them.
    frame.render_widget(tui::Clear{}, popup);
    const auto block = tui::Block::bordered().border_style(tui::fg(tui::colors::Cyan)).title(tui::Line(" Help "));
    const tui::Rect inner = block.inner(popup);
    frame.render_widget(block, popup);
    // The row arithmetic below subtracts one from the height and from the bottom edge, which needs
    // at least one inner row.
    if (inner.height == 0 || inner.width == 0) return;

    // The key handling lets the offset run past the last page; the text stops at it.
    const auto lines = help_lines();
    // The last inner row is kept for the key hint. With a single inner row no help text is drawn,
    // only the hint.
    const std::size_t rows = inner.height - 1u;
    const std::size_t first = std::min(app.help_scroll, lines.size() > rows ? lines.size() - rows : 0);
    // Both bounds are needed: the first protects the hint row, the second stops at the end of a
    // text shorter than the page.
    for (std::size_t i = 0; i < rows && first + i < lines.size(); ++i)
        lines[first + i].render_in(frame.buffer(),
                                   tui::Rect{inner.x, static_cast<std::uint16_t>(inner.y + i), inner.width, 1});

    const tui::Style key = tui::fg(tui::colors::Yellow).bold();
    tui::Line hint(std::vector<Span>{Span("↑↓", key), Span(":Scroll  "), Span("?", key), Span("/"), Span("Esc", key),
                                     Span(":Close")});
    // This is the row the loop above leaves free, so the hint stays in place while the text
    // scrolls.
    const tui::Rect last_row{inner.x, static_cast<std::uint16_t>(inner.bottom() - 1), inner.width, 1};
    hint.render_in(frame.buffer(), last_row, tui::Alignment::Center);
}

}  // namespace lumacord::ui::help
