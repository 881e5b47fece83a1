// The Stats tab's figures from the packet store and the collectors' copies, its range bar, counter
// tiles and the rows of its bar panels; the panels and the chart are drawn in ui/stats/bars.cpp.
#include "ui/stats.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "app.hpp"
#include "collectors/packets/filter.hpp"
#include "collectors/packets/frame.hpp"
#include "format.hpp"
#include "tui/layout.hpp"
#include "tui/paragraph.hpp"
#include "ui/chrome.hpp"
#include "ui/common.hpp"
#include "ui/common/draw.hpp"
#include "ui/screens.hpp"
#include "keyed_hash.hpp"

namespace lumacord::ui::stats {

using tui::Constraint;
using tui::Line;
using tui::Span;
namespace draw = common::draw;

namespace {

// Testing against the maximum minus b cannot overflow itself, whereas adding first would wrap. The
// sum then sticks at the maximum instead of dropping to a small number.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool is_loopback(std::string_view name) { return name == "lo" || name == "lo0"; }

// The first five entries as rows, then "others (n)" when the entries after the fifth sum above 0.
template <class Entry, class Row>
std::vector<BarItem> top_five_and_others(const std::vector<Entry>& entries, std::span<const Color, 5> palette,
                                         Color others, Row row, std::uint64_t (*weight)(const Entry&)) {
    // Entries are taken in the order given and never sorted here, so the caller must pass them
    // with the largest first for the rows to be the top five.
    std::vector<BarItem> rows;
    const std::size_t shown = std::min<std::size_t>(entries.size(), 5);
    for (std::size_t i = 0; i < shown; ++i) rows.push_back(row(entries[i], palette[i % palette.size()]));
    if (entries.size() > 5) {
        std::uint64_t rest = 0;
        for (std::size_t i = 5; i < entries.size(); ++i) rest = saturating_add(rest, weight(entries[i]));
        if (rest > 0) {
            // The value is scaled for reading, while the weight stays in bytes so that bars with
            // different units can be compared. With eight entries whose last three sum to 1500000,
            // the row is "others (3)" with value 1.5, unit MB and weight 1500000.
            const auto [value, unit] = scale_bytes(rest);
            rows.push_back({fmt::format("others ({})", entries.size() - 5), std::string(unit), value,
                            static_cast<double>(rest), others});
        }
    }
    return rows;
}

}  // namespace

// ---- Figures ----

std::string format_count(std::uint64_t n) {
    // 1234567 becomes "1.23M", 12345 becomes "12.3k" and anything below 1000 is printed exactly.
    if (n >= 1'000'000) return fmt::format("{:.2f}M", static_cast<double>(n) / 1e6);
    if (n >= 1'000) return fmt::format("{:.1f}k", static_cast<double>(n) / 1e3);
    return fmt::format("{}", n);
}

// Units are decimal: 999 stays in B and 1000 becomes 1.0 KB. The thresholds are compared as
// integers, so rounding in the conversion to double cannot move a value to another unit. The unit
// is a view of a literal and stays valid after the call.
std::pair<double, std::string_view> scale_bytes(std::uint64_t bytes) {
    const auto b = static_cast<double>(bytes);
    if (bytes > 999'999'999) return {b / 1e9, "GB"};
    if (bytes > 999'999) return {b / 1e6, "MB"};
    if (bytes > 999) return {b / 1e3, "KB"};
    return {b, "B"};
}

std::string tile_bytes(std::uint64_t bytes) {
    const auto [value, unit] = scale_bytes(bytes);
    // One decimal is kept only below 100, which holds the text short: 1234567 gives "1.2 MB" and
    // 123456789 gives "123 MB".
    return value < 100.0 ? fmt::format("{:.1f} {}", value, unit) : fmt::format("{:.0f} {}", value, unit);
}

std::string_view class_name(ProtocolClass c) {
    switch (c) {
        case ProtocolClass::Tcp: return "TCP";
        case ProtocolClass::Udp: return "UDP";
        case ProtocolClass::Dns: return "DNS";
        case ProtocolClass::Arp: return "ARP";
        case ProtocolClass::Icmp: return "ICMP";
        case ProtocolClass::Other: return "other";
    }
    return "other";
}

// The match is exact and case-sensitive, so any other spelling lands in Other. ICMPv6 shares a
// class with ICMP and therefore a bar.
ProtocolClass protocol_class(std::string_view protocol) {
    if (protocol == "TCP") return ProtocolClass::Tcp;
    if (protocol == "UDP") return ProtocolClass::Udp;
    if (protocol == "DNS") return ProtocolClass::Dns;
    if (protocol == "ARP") return ProtocolClass::Arp;
    if (protocol == "ICMP" || protocol == "ICMPv6") return ProtocolClass::Icmp;
    return ProtocolClass::Other;
}

// Packet addresses are compared with this set as text, so interface addresses are put into
// canonical form before they are stored. The IPv4 loopback address is always included, even when
// no interface is given.
std::set<std::string> local_addresses(std::span<const InterfaceInfo> interfaces) {
    using collectors::packets::canonical_address;
    std::set<std::string> local{"127.0.0.1"};
    for (const InterfaceInfo& i : interfaces) {
        if (i.ipv4) local.insert(canonical_address(*i.ipv4));
        if (i.ipv6) local.insert(canonical_address(*i.ipv6));
    }
    return local;
}

// A single pass over the records gathers every figure, then the hosts are sorted. The cost grows
// with the number of stored records, and render_stats runs it on each call.
PacketFigures packet_figures(PacketSpan records, const std::set<std::string>& local) {
    PacketFigures f;
    f.packet_count = records.size();
    // Both arrays are indexed by the enumerator's value, so ProtocolClass has to stay within 0 to
    // 5, and a seventh class needs larger arrays here.
    std::array<std::uint64_t, 6> class_bytes{};
    // Kept apart from the byte counts so that a class whose packets all have length 0 is still
    // reported, while one that never occurred is left out.
    std::array<bool, 6> class_seen{};
    // Keys point into the records, which the caller's store guard keeps alive; at most one entry
    // per stored record, so a flood of spoofed sources is bounded by the store.
    std::unordered_map<std::string_view, std::size_t, keyed_hash::KeyedHash> host_index;
    // Hosts stay in the order of their first packet, and host_index maps an address to its
    // position here. That gives quick lookups without losing a stable order for the sort.
    std::vector<std::pair<std::string_view, std::uint64_t>> hosts;
    for (const auto& r : records) {
        f.total_bytes = saturating_add(f.total_bytes, r->length);
        // Errors are looked for only in packets that count as DNS, so dns_errors can't exceed
        // dns_packets.
        if (collectors::packets::counted_dns(*r)) {
            ++f.dns_packets;
            if (collectors::packets::dns_error(*r)) ++f.dns_errors;
        }
        // The stream tracker's mark, never words: a DNS name may hold "retrans".
        if (r->retransmission) ++f.retransmissions;
        const auto c = static_cast<std::size_t>(protocol_class(r->protocol));
        class_bytes[c] = saturating_add(class_bytes[c], r->length);
        class_seen[c] = true;

        // The remote end is the source when the destination is local, otherwise the destination.
        // Received and sent packets of one peer thus add up under one address. When neither end is
        // local, the destination gets the bytes.
        const std::string_view remote = local.contains(r->dst) ? r->src : r->dst;
        // A packet without a usable address is left out of the host list only, since the totals
        // and its class were already updated above.
        if (remote.empty() || remote == "—") continue;
        // hosts.size() is the position the new entry will get, so the append must follow at once.
        // The third distinct address gets index 2 and becomes hosts[2]. For a known address
        // try_emplace ignores the offered index and returns the stored one.
        const auto [at, added] = host_index.try_emplace(remote, hosts.size());
        if (added) hosts.emplace_back(remote, 0);
        hosts[at->second].second = saturating_add(hosts[at->second].second, r->length);
    }
    for (std::size_t c = 0; c < class_seen.size(); ++c)
        if (class_seen[c]) f.class_bytes.emplace(static_cast<ProtocolClass>(c), class_bytes[c]);
    // The stable sort leaves hosts with equal bytes in order of first appearance, which an
    // ordinary sort would not promise.
    std::stable_sort(hosts.begin(), hosts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    f.remote_hosts.reserve(hosts.size());
    // The addresses are copied into strings here because the views end with the records, while the
    // figures are returned to the caller.
    for (const auto& [address, bytes] : hosts) f.remote_hosts.push_back({std::string(address), bytes});
    return f;
}

std::pair<std::uint64_t, std::uint64_t> interface_byte_totals(const std::vector<InterfaceStats>& interfaces) {
    std::uint64_t rx = 0, tx = 0;
    for (const InterfaceStats& s : interfaces) {
        // Loopback traffic never leaves the machine and would be counted as both received and
        // sent, so it is kept out of both totals.
        if (is_loopback(s.name)) continue;
        rx = saturating_add(rx, s.rx_bytes);
        tx = saturating_add(tx, s.tx_bytes);
    }
    return {rx, tx};
}

// ---- Bar rows ----

std::array<Color, 5> process_palette(const Theme& t) { return {t.good, t.rx, t.info, t.accent, t.text_muted}; }

// Differs from the process palette in the fifth colour only, so here the fifth bar can be told
// from the muted "others" row.
std::array<Color, 5> remote_palette(const Theme& t) {
    return {t.good, t.rx, t.info, t.accent, Color::rgb(217, 122, 255)};
}

std::vector<BarItem> protocol_bar_items(const std::map<ProtocolClass, std::uint64_t>& class_totals,
                                        std::uint64_t grand_total, const Theme& theme) {
    std::vector<BarItem> rows;
    // Records may exist and still sum to 0 bytes. Returning no rows avoids the division by zero
    // below.
    if (grand_total == 0) return rows;
    auto colour = [&](ProtocolClass c) {
        switch (c) {
            case ProtocolClass::Tcp: return theme.info;
            case ProtocolClass::Udp: return Color::rgb(217, 122, 255);
            case ProtocolClass::Dns: return theme.good;
            case ProtocolClass::Arp: return theme.accent;
            case ProtocolClass::Icmp: return theme.warning;
            case ProtocolClass::Other: return theme.text_muted;
        }
        return theme.text_muted;
    };
    for (const auto& [c, bytes] : class_totals) {
        // The share serves as both the printed value and the bar weight: 750 of 1000 bytes gives
        // 75.0 for each.
        const double share = static_cast<double>(bytes) / static_cast<double>(grand_total) * 100.0;
        rows.push_back({std::string(class_name(c)), "%", share, share, colour(c)});
    }
    // Rows arrive in class order from the map, and the stable sort keeps that order between equal
    // shares, so tied bars don't swap places from frame to frame.
    std::stable_sort(rows.begin(), rows.end(), [](const BarItem& a, const BarItem& b) { return a.weight > b.weight; });
    if (rows.size() > 6) rows.resize(6);
    return rows;
}

std::vector<BarItem> top_process_bar_items(const std::vector<ProcessBandwidth>& processes,
                                           std::span<const Color, 5> palette, Color others) {
    std::uint64_t all = 0;
    // Sent bytes count in this test although the bars show received bytes alone, so the panel is
    // empty only when no process moved any data at all.
    for (const ProcessBandwidth& p : processes) all = saturating_add(all, saturating_add(p.rx_bytes, p.tx_bytes));
    if (all == 0) return {};
    // The unary plus before the second lambda turns it into a plain function pointer. Without it
    // the compiler could not deduce Entry from that argument, because a lambda is not itself a
    // pointer type.
    return top_five_and_others(
        processes, palette, others,
        [](const ProcessBandwidth& p, Color colour) {
            const auto [value, unit] = scale_bytes(p.rx_bytes);
            return BarItem{p.process_name, std::string(unit), value, static_cast<double>(p.rx_bytes), colour};
        },
        +[](const ProcessBandwidth& p) { return p.rx_bytes; });
}

std::vector<BarItem> top_remote_bar_items(const std::vector<HostBytes>& hosts, const DnsResolver& resolver,
                                          std::span<const Color, 5> palette, Color others) {
    // The row function runs only for the entries shown, so at most five names are looked up
    // however long the host list is. An address without a known name is shown as it is.
    return top_five_and_others(
        hosts, palette, others,
        [&](const HostBytes& h, Color colour) {
            const auto [value, unit] = scale_bytes(h.bytes);
            return BarItem{resolver.lookup(h.address).value_or(h.address), std::string(unit), value,
                           static_cast<double>(h.bytes), colour};
        },
        +[](const HostBytes& h) { return h.bytes; });
}

// ---- Drawing ----

StatsData copy_stats_data(const App& app) {
    StatsData data;
    data.interfaces = app.traffic.interfaces();
    // Only the size is taken inside the callback, which spares a copy of the whole connection
    // list.
    data.connection_count = app.connections.with_connections([](const auto& list) { return list.size(); });
    data.processes = app.process_bandwidth.processes;
    // A span that isn't positive becomes 0 before the cast, since a negative count would turn into
    // an enormous unsigned one. Fractions are cut: 2.9 seconds count as 2.
    const auto elapsed = std::chrono::steady_clock::now() - app.session_start;
    data.elapsed_seconds =
        elapsed.count() > 0 ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) : 0;
    data.clock = local_clock();
    data.capture_drops = app.packets.capture_drops();
    return data;
}

void render_stats_tab(tui::Frame& frame, const App& app, tui::Rect area) {
    // The capture thread's next batch waits until the frame is drawn, so every figure and panel
    // shows the same records.
    const auto store = app.packets.packets();
    // The guard lives until this function returns, so copy_stats_data and all of render_stats run
    // while the records are held.
    render_stats(frame, app, area, store.records(), copy_stats_data(app));
}

namespace {

void render_range_bar(tui::Frame& frame, const App& app, tui::Rect area, const StatsData& data) {
    const Theme& t = app.theme;
    Line line(Span(" range  ", tui::fg(t.text_muted)));
    // The loop walks the enumerator values from 0 up to Session, so Session must stay the last
    // range and the values must have no gaps, or a chip would be missed or have no meaning.
    for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(StatsRange::Session); ++i) {
        const auto range = static_cast<StatsRange>(i);
        line.push(common::option_chip(t, label(range), range == app.stats_range));
        line.push(Span(" "));
    }
    // The figures below count what the capture read; the kernel's drops are not in them.
    if (data.capture_drops > 0)
        line.push(Span(fmt::format(" {} dropped by the capture ", data.capture_drops), tui::fg(t.warning).bold()));
    // The clock ends one column before the right edge, or is left out whole.
    common::push_right_aligned(
        line, fmt::format("session start  duration {}    {}", format_duration(data.elapsed_seconds), data.clock),
        tui::fg(t.text_muted), area.width, 1);
    draw::line(frame, draw::spot(area, area.x, area.y, area.width, 1), std::move(line));
}

void render_tiles(tui::Frame& frame, const App& app, tui::Rect area, const PacketFigures& f, const StatsData& data) {
    const Theme& t = app.theme;
    const auto cols = tui::Layout::horizontal({Constraint::Ratio(1, 5), Constraint::Ratio(1, 5), Constraint::Ratio(1, 5),
                                               Constraint::Ratio(1, 5), Constraint::Ratio(1, 5)})
                          .split(area);
    const auto [rx, tx] = interface_byte_totals(data.interfaces);
    auto tile = [&](std::size_t i, std::string_view label, std::string value, std::string sub, Color colour) {
        render_stat_tile(frame, t.border, t.text_muted, cols[i], label, std::move(value), sub, colour);
    };
    // The divisor is at least 1, so the first second of a session doesn't divide by zero. The
    // division is on integers: 500 packets in 200 seconds show as 2/s.
    tile(0, "PACKETS", format_count(f.packet_count),
         fmt::format("{}/s avg", format_count(f.packet_count / std::max<std::uint64_t>(data.elapsed_seconds, 1))), t.text);
    // A narrow tile shows the received total alone rather than half of the sent one.
    const std::size_t room = cols[1].width > 4 ? cols[1].width - 4u : 0u;
    // The fields that fit come back as styled spans, but a tile takes its lower line as plain text
    // in one colour, so only their contents are joined.
    std::string totals;
    for (const auto& span : common::fitted_fields({{{Span("rx " + tile_bytes(rx))}, "", 1},
                                                   {{Span("tx " + tile_bytes(tx))}, "  ", 0}},
                                                  room)
                                .spans)
        totals += span.content;
    tile(1, "BYTES", tile_bytes(f.total_bytes), totals, t.rx);
    tile(2, "CONNS", fmt::format("{}", data.connection_count), "active", t.info);
    tile(3, "DNS", format_count(f.dns_packets), fmt::format("{} errors", f.dns_errors),
         f.dns_errors > 0 ? t.warning : t.text);
    // An empty store gives 0 instead of a division by zero. 3 retransmissions in 200 packets show
    // as "1.5%", and exactly none as a bare "0".
    const double share =
        f.packet_count > 0 ? static_cast<double>(f.retransmissions) / static_cast<double>(f.packet_count) * 100.0 : 0.0;
    tile(4, "RETRANS", share > 0 ? fmt::format("{:.1f}%", share) : std::string("0"),
         fmt::format("{} of {}", f.retransmissions, format_count(f.packet_count)), t.text);
}

}  // namespace

void render_stats(tui::Frame& frame, const App& app, tui::Rect area, PacketSpan records,
                  const StatsData& data) {
    // Four heights go in and six bands are used: rows[0] is the header and rows[5] the footer,
    // while the heights listed apply to rows[1] to rows[4]. Adding a band here shifts the indices
    // used below.
    const auto rows = common::screen_bands(area, {Constraint::Length(2), Constraint::Length(4), Constraint::Length(11), Constraint::Min(8)});
    const PacketFigures figures = packet_figures(records, local_addresses(app.interfaces));
    const Theme& t = app.theme;

    chrome::render_header(frame, app, rows[0]);
    render_range_bar(frame, app, rows[1], data);
    render_tiles(frame, app, rows[2], figures, data);

    const auto panels =
        tui::Layout::horizontal({Constraint::Ratio(1, 3), Constraint::Ratio(1, 3), Constraint::Ratio(1, 3)}).split(rows[3]);
    const auto processes = process_palette(t);
    const auto remotes = remote_palette(t);
    // The denominator comes from the same pass as the class totals, so the shares add up to 100
    // apart from rounding.
    render_bar_panel(frame, app, panels[0], "PROTOCOL  by bytes",
                     protocol_bar_items(figures.class_bytes, figures.total_bytes, t));
    render_bar_panel(frame, app, panels[1], "TOP PROCESSES  by RX",
                     top_process_bar_items(data.processes, processes, t.text_muted));
    render_bar_panel(frame, app, panels[2], "TOP REMOTES  by RX",
                     top_remote_bar_items(figures.remote_hosts, app.packets.dns(), remotes, t.text_muted));

    render_throughput_chart(frame, app, rows[4], data.interfaces, data.elapsed_seconds);

    const auto key = tui::fg(t.key_hint).bold();
    const Span hints[] = {Span("t", key), Span(":Range")};
    chrome::footer_hints(frame, app, rows[5], hints);
}

void render_stat_tile(tui::Frame& frame, Color border, Color title, tui::Rect area, std::string_view label,
                      std::string value, std::string_view sub_text, Color value_colour) {
    const auto block = tui::Block::bordered()
                           .border_style(tui::fg(border))
                           .title(Line({Span(fmt::format(" {} ", label), tui::fg(title))}));
    frame.render_widget(block, area);
    // The area is clipped to the frame before the inside is computed, so a tile that reaches past
    // the edge gets no text outside the buffer.
    const tui::Rect inner = block.inner(area.intersection(frame.area()));
    if (inner.height == 0) return;
    const std::uint32_t width = draw::content_width(inner);
    // Text starts one column in from the border. A tile with a single inner row shows its value
    // and leaves out the lower line.
    draw::line(frame, draw::spot(inner, inner.x + 1u, inner.y, width, 1),
               Line({Span(std::move(value), tui::fg(value_colour).bold())}));
    if (inner.height >= 2)
        draw::line(frame, draw::spot(inner, inner.x + 1u, inner.y + 1u, width, 1),
                   Line({Span(std::string(sub_text), tui::fg(title))}));
}

}  // namespace lumacord::ui::stats
