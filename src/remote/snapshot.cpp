// The pieces of the remote snapshot: pure readers of /proc and `df -k` text and the JSON forms of
// the collectors' figures. Keys come out byte-sorted because nlohmann's object is a std::map.
#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "collectors/command.hpp"
#include "format.hpp"
#include "remote.hpp"

namespace lumacord::remote {

namespace {

using collectors::command::parse_f64;
using collectors::command::parse_unsigned_decimal;
using collectors::command::split_lines;
using collectors::command::split_whitespace;
using nlohmann::json;

// The __extension__ keyword keeps pedantic builds from warning about the non-standard 128-bit
// type.
__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

template <class T>
json or_null(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

// A kB figure as bytes; none when it does not parse or the bytes would not fit.
std::optional<std::uint64_t> kib_to_bytes(std::string_view text) {
    // The limit is the largest count whose product still fits: 18014398509481983 * 1024 stays
    // below 2^64, and one more would wrap to 0.
    auto kib = parse_unsigned_decimal(text, U64_MAX / 1024);
    if (!kib) return std::nullopt;
    return *kib * 1024;
}

// The difference of two kernel figures, 0 rather than a wrapped-around number should a racing
// reading make the second the larger.
std::optional<std::uint64_t> difference(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
    // If either figure is unknown the difference is unknown too, not 0.
    if (!a || !b) return std::nullopt;
    return *a >= *b ? *a - *b : 0;
}

}  // namespace

json disk_json(const DiskEntry& entry) {
    return json{{"available_bytes", entry.available_bytes}, {"device", entry.device},
                {"mount_point", entry.mount_point},         {"total_bytes", entry.total_bytes},
                {"usage_pct", entry.usage_pct},             {"used_bytes", entry.used_bytes}};
}

// The two "_delta" keys carry rates in bytes per second, not differences of the totals beside
// them. is_up is a constant here and is not read from stats.
json interface_json(const collectors::traffic::InterfaceStats& stats) {
    // The rates truncate: "1234.9 B/s" was 1234 whole bytes in the last second.
    return json{{"is_up", true},
                {"name", stats.name},
                {"rx_bytes", stats.rx_bytes},
                {"rx_bytes_delta", clamp_to_u64(std::trunc(stats.rx_rate))},
                {"rx_drops", stats.rx_drops},
                {"rx_errors", stats.rx_errors},
                {"rx_packets", stats.rx_packets},
                {"tx_bytes", stats.tx_bytes},
                {"tx_bytes_delta", clamp_to_u64(std::trunc(stats.tx_rate))},
                {"tx_drops", stats.tx_drops},
                {"tx_errors", stats.tx_errors},
                {"tx_packets", stats.tx_packets}};
}

// The loss figures are always numbers, while a round-trip time that is absent becomes null, so it
// cannot be taken for 0 ms.
json health_json(const collectors::health::HealthStatus& status) {
    return json{{"dns_loss_pct", status.dns_loss_pct},
                {"dns_rtt_ms", or_null(status.dns_rtt_ms)},
                {"gateway_loss_pct", status.gateway_loss_pct},
                {"gateway_rtt_ms", or_null(status.gateway_rtt_ms)}};
}

// Returns bytes, although the name says kB: "MemTotal: 2048 kB" with the key "MemTotal:" gives
// 2097152. Pass the key with its colon, since only the start of the line is compared. The first
// matching line decides, even when its figure does not parse, and the unit word is not checked.
std::optional<std::uint64_t> meminfo_value_kb(std::string_view text, std::string_view key) {
    for (const auto& line : split_lines(text)) {
        if (!std::string_view(line).starts_with(key)) continue;
        const auto pieces = split_whitespace(line);
        if (pieces.size() < 2) return std::nullopt;
        return kib_to_bytes(pieces[1]);
    }
    return std::nullopt;
}

// Starts at 1 to skip the "cpu" label: "cpu 100 0 50 850" gives 100, 0, 50, 850.
std::vector<std::uint64_t> proc_stat_cpu_fields(std::string_view line) {
    std::vector<std::uint64_t> fields;
    const auto pieces = split_whitespace(line);
    for (std::size_t i = 1; i < pieces.size(); ++i)
        if (auto n = parse_unsigned_decimal(pieces[i], U64_MAX)) fields.push_back(*n);
    return fields;
}

// Uses the first line only, which in /proc/stat sums up all processors. With the fields 100, 0,
// 50, 850 the sum is 1000, the busy part 150 and the result 15.0. The counters run from boot and
// only one reading is used, so this is an average since boot, not the load of the last moment.
std::optional<double> cpu_usage_pct(std::string_view proc_stat) {
    const auto lines = split_lines(proc_stat);
    if (lines.empty()) return std::nullopt;
    const auto fields = proc_stat_cpu_fields(lines.front());
    // Index 3 is the idle counter, so at least four fields are needed.
    if (fields.size() < 4) return std::nullopt;
    // Exact: ten counters of a long-running many-core host can pass 2^64 together.
    u128 sum = 0;
    for (auto n : fields) sum += n;
    // All-zero counters would make the division 0/0, a NaN; none becomes null in the JSON instead.
    if (sum == 0) return std::nullopt;
    // The unsigned subtraction cannot wrap, because fields[3] is itself part of the sum.
    const u128 busy = sum - fields[3];
    return static_cast<double>(busy) / static_cast<double>(sum) * 100.0;
}

// Takes file texts rather than paths, so it does no I/O. Each figure that cannot be read becomes
// null by itself.
json system_json(std::string_view loadavg, std::string_view meminfo, std::string_view proc_stat) {
    std::vector<double> loads;
    const auto pieces = split_whitespace(loadavg);
    // /proc/loadavg goes on with task counts and a pid after the three averages; those are left
    // out.
    for (std::size_t i = 0; i < pieces.size() && i < 3; ++i)
        if (auto value = parse_f64(pieces[i])) loads.push_back(*value);
    auto load = [&](std::size_t i) { return i < loads.size() ? json(loads[i]) : json(nullptr); };

    const auto mem_total = meminfo_value_kb(meminfo, "MemTotal:");
    const auto mem_available = meminfo_value_kb(meminfo, "MemAvailable:");
    const auto swap_total = meminfo_value_kb(meminfo, "SwapTotal:");
    const auto swap_free = meminfo_value_kb(meminfo, "SwapFree:");

    // Used memory is the total less what is available, not less what is free, so cache the kernel
    // can reclaim does not count as used. If either input is missing, the result is null.
    return json{{"cpu_usage_pct", or_null(cpu_usage_pct(proc_stat))},
                {"load_avg_15m", load(2)},
                {"load_avg_1m", load(0)},
                {"load_avg_5m", load(1)},
                {"memory_available_bytes", or_null(mem_available)},
                {"memory_total_bytes", or_null(mem_total)},
                {"memory_used_bytes", or_null(difference(mem_total, mem_available))},
                {"swap_total_bytes", or_null(swap_total)},
                {"swap_used_bytes", or_null(difference(swap_total, swap_free))}};
}

// Reads one `df -k` row: "/dev/sda1 1000 250 750 25% /" gives 1024000 total, 256000 used and
// 768000 available bytes at 25.0 percent. Rows with fewer than six words are dropped, such as a
// long device name that df put on a line of its own.
std::optional<DiskEntry> parse_df_line(std::string_view line) {
    const auto pieces = split_whitespace(line);
    if (pieces.size() < 6) return std::nullopt;
    const std::string_view device = pieces.front();
    // "devfs" and "none" match as prefixes, "map" only as the whole first word, so a device such
    // as "mapper0" is kept.
    if (device.starts_with("devfs") || device.starts_with("none") || device == "map") return std::nullopt;
    // A mount point with blanks keeps only its last word: df separates its columns with blanks too.
    const std::string_view mount_point = pieces.back();
    for (std::string_view skipped : {"/Volumes/", "/System/Volumes/", "/private/"})
        if (mount_point.starts_with(skipped)) return std::nullopt;
    const auto total = kib_to_bytes(pieces[1]);
    const auto used = kib_to_bytes(pieces[2]);
    const auto available = kib_to_bytes(pieces[3]);
    // A total of zero, usual for pseudo filesystems, would make the percentage below a division by
    // zero.
    if (!total || !used || !available || *total == 0) return std::nullopt;
    // The share is worked out from used and total, not taken from df's own column. That column
    // leaves reserved blocks out of the base, so the two can differ.
    return DiskEntry{.device = std::string(device),
                     .mount_point = std::string(mount_point),
                     .total_bytes = *total,
                     .used_bytes = *used,
                     .available_bytes = *available,
                     .usage_pct = static_cast<double>(*used) / static_cast<double>(*total) * 100.0};
}

// Starts at 1 because the first line is the column header; rows that parse_df_line refuses are
// left out without stopping the rest.
std::vector<DiskEntry> df_entries(std::string_view output) {
    std::vector<DiskEntry> entries;
    const auto lines = split_lines(output);
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (auto entry = parse_df_line(lines[i])) entries.push_back(std::move(*entry));
    return entries;
}

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // floor rounds down for times before 1970 as well, so the fraction is never negative: -0.25 s
    // splits into -1 s and 750000000 ns.
    const auto whole = floor<seconds>(time);
    const auto nanos = duration_cast<nanoseconds>(time - whole).count();
    const std::time_t t = system_clock::to_time_t(whole);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // The fraction takes the shortest of three, six or nine digits that loses nothing: 500000000
    // ns prints ".500", 250000 ns ".000250" and 1500 ns ".000001500". A whole second prints no
    // fraction.
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0) text += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0) text += fmt::format(".{:06}", nanos / 1'000);
        else text += fmt::format(".{:09}", nanos);
    }
    // The offset is fixed because gmtime_r breaks the time down in UTC.
    return text + "+00:00";
}

// Both spellings of each state are counted, since sources differ between underscore and hyphen.
// The total covers every connection, including those in neither state.
ConnectionCounts count_connections(const std::vector<collectors::connections::Connection>& connections) {
    ConnectionCounts counts;
    counts.total = connections.size();
    for (const auto& c : connections) {
        if (c.state == "TIME_WAIT" || c.state == "TIME-WAIT") ++counts.time_wait;
        else if (c.state == "CLOSE_WAIT" || c.state == "CLOSE-WAIT") ++counts.close_wait;
    }
    return counts;
}

}  // namespace lumacord::remote
