// The Stats tab: a one-screen summary of the traffic seen so far. A range bar with the session's
// duration and the clock, five counter tiles, the protocol, process and remote-host bar panels and
// the summed throughput chart. Every figure is computed again at each frame from the packet store
// and copies of the collectors' lists; nothing is kept between frames.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collectors/packets.hpp"
#include "collectors/process_bandwidth.hpp"
#include "collectors/traffic.hpp"
#include "theme.hpp"
#include "tui/frame.hpp"
#include "tui/rect.hpp"

namespace lumacord {
class App;
}

namespace lumacord::ui::stats {

using collectors::packets::DnsResolver;
using collectors::packets::PacketSpan;
using collectors::packets::PacketStore;
using collectors::process_bandwidth::ProcessBandwidth;
using collectors::traffic::InterfaceInfo;
using collectors::traffic::InterfaceStats;

// ---- Figures ----

// "{:.2}M" from a million, "{:.1}k" from a thousand, else plain decimal.
std::string format_count(std::uint64_t n);
// The byte count in steps of 1000: GB above 999,999,999, MB above 999,999, KB above 999, else B.
std::pair<double, std::string_view> scale_bytes(std::uint64_t bytes);
// A tile's byte text: "{:.1} {}" below 100 of the unit, "{:.0} {}" from 100.
std::string tile_bytes(std::uint64_t bytes);
// "59s", "59m 59s", "25h 0m".
std::string format_duration(std::uint64_t seconds);

// The traffic share classes of the PROTOCOL panel, in the order equal shares keep.
enum class ProtocolClass : std::uint8_t { Tcp, Udp, Dns, Arp, Icmp, Other };
std::string_view class_name(ProtocolClass c);
// By the record's protocol text, compared exactly: "ICMPv6" is ICMP, "mDNS" and "TLS" are other.
ProtocolClass protocol_class(std::string_view protocol);


// The host's own addresses as packet records write them (through canonical_address), plus
// "127.0.0.1": a record to one of them belongs to its source.
std::set<std::string> local_addresses(std::span<const InterfaceInfo> interfaces);

struct HostBytes {
    std::string address;
    std::uint64_t bytes = 0;

    bool operator==(const HostBytes&) const = default;
};

// What one pass over the packet store gives.
struct PacketFigures {
    std::uint64_t packet_count = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t dns_packets = 0;
    std::uint64_t dns_errors = 0;
    std::uint64_t retransmissions = 0;  // records the stream tracker marked
    // Bytes per class seen; a class without records is absent.
    std::map<ProtocolClass, std::uint64_t> class_bytes;
    // Bytes per remote host (both directions), most first; equal totals in order of first record.
    // Records without a remote address ("" or ARP's "—") are left out.
    std::vector<HostBytes> remote_hosts;
};
PacketFigures packet_figures(PacketSpan records, const std::set<std::string>& local);

// RX and TX counters summed over every interface but loopback ("lo", "lo0"), saturating.
std::pair<std::uint64_t, std::uint64_t> interface_byte_totals(const std::vector<InterfaceStats>& interfaces);

// ---- Bar rows ----

struct BarItem {
    std::string label;
    std::string unit;  // "%", "B", "KB", "MB" or "GB"
    double value = 0;  // as shown, already in the unit
    double weight = 0;  // what the bar is proportional to
    Color colour;

    bool operator==(const BarItem&) const = default;
};

// Row i of the process and remote panels takes entry i modulo 5.
std::array<Color, 5> process_palette(const Theme& theme);
std::array<Color, 5> remote_palette(const Theme& theme);

// One row per class present, largest share first (equal shares in class order); none when the
// grand total is 0.
std::vector<BarItem> protocol_bar_items(const std::map<ProtocolClass, std::uint64_t>& class_totals,
                                        std::uint64_t grand_total, const Theme& theme);
// The first five processes in the list's order by RX, and "others (n)" for the rest when they
// received anything; none when no process sent or received anything.
std::vector<BarItem> top_process_bar_items(const std::vector<ProcessBandwidth>& processes,
                                           std::span<const Color, 5> palette, Color others);
// The first five hosts, named by reverse DNS where the resolver knows the name (asking it queues
// the others), and "others (n)" for the rest when they carried anything.
std::vector<BarItem> top_remote_bar_items(const std::vector<HostBytes>& hosts, const DnsResolver& resolver,
                                          std::span<const Color, 5> palette, Color others);

// Exactly `width` cells: min(filled, width) of "█", the rest "░".
std::string bar_string(std::size_t filled, std::size_t width);
// Cells of a bar `width` wide for weight / denominator, rounded half away from zero, within
// 0..width (a negative or undefined share fills nothing).
std::size_t bar_fill(double weight, double denominator, std::size_t width);

// ---- Drawing ----

// What one frame draws besides the packet store, copied from the collectors one lock at a time.
struct StatsData {
    std::vector<InterfaceStats> interfaces;  // one copy serves the totals and the chart
    std::size_t connection_count = 0;
    std::vector<ProcessBandwidth> processes;
    std::uint64_t elapsed_seconds = 0;  // since the session started
    std::string clock;                  // local "%H:%M:%S"
    std::uint64_t capture_drops = 0;    // packets the kernel dropped in the running (or last) capture
};
StatsData copy_stats_data(const App& app);

// Holds the packet store's read lock for the whole frame and draws the tab.
void render_stats_tab(tui::Frame& frame, const App& app, tui::Rect area);
// The tab from the store and the copies: header, range bar, tiles, bar panels, throughput, footer.
void render_stats(tui::Frame& frame, const App& app, tui::Rect area, PacketSpan records,
                  const StatsData& data);

// One counter tile: a bordered box titled with the label, the value in bold on its first inner
// line and the sub-text on the second, both one column in.
void render_stat_tile(tui::Frame& frame, Color border, Color title, tui::Rect area, std::string_view label,
                      std::string value, std::string_view sub_text, Color value_colour);
// A bordered panel of bar rows: label, bar, number and unit; "no data yet" without rows.
void render_bar_panel(tui::Frame& frame, const App& app, tui::Rect area, std::string_view title,
                      std::vector<BarItem> rows);
// The THROUGHPUT block: the non-loopback interfaces' histories summed into RX and TX sparklines,
// their peaks, the RX average and the time axis.
void render_throughput_chart(tui::Frame& frame, const App& app, tui::Rect area,
                             const std::vector<InterfaceStats>& interfaces, std::uint64_t elapsed_seconds);

}  // namespace lumacord::ui::stats
