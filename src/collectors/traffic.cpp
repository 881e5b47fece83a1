/*
 * Reads interface facts and byte counters from a sysfs tree and turns successive counter readings
 * into rates and histories. TrafficCollector takes a first reading when built; each start then
 * runs one sampling_pass on a detached thread, which compares a fresh reading with the stored one
 * and replaces list, reading and time together. The mutex guards that state, while the atomic
 * sampling flag keeps passes started by the collector from overlapping. read_interface_info stands
 * apart from this: it joins sysfs facts with the output of one ip command and stores nothing.
 */
#include "collectors/traffic.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "collectors/command.hpp"
#include "fatal.hpp"

namespace lumacord::collectors::traffic {

namespace fs = std::filesystem;
using command::split_whitespace;
using command::trim_ascii;

namespace {

// sysfs attributes are a page at most; the cap only guards a test tree or a stray file.
constexpr std::size_t kMaxAttributeBytes = 1u << 20;

std::optional<std::string> read_file(const fs::path& path) { return command::read_kernel_file(path, kMaxAttributeBytes); }

std::string strip_prefix_length(std::string_view word) {
    return std::string(word.substr(0, word.find('/')));
}

// The name's bytes as the kernel has them: they key the interface and are what libpcap opens.
// Two names that differ only in bytes that are not UTF-8 are two interfaces; the screens'
// sanitiser makes a drawable text of them.
std::string entry_name(const fs::path& dir) { return dir.filename().native(); }

std::string io_error(const fs::path& path, const std::error_code& ec) {
    return fmt::format("{}: {}", path.string(), ec.message());
}

// Lists the directory, ending at the first entry that cannot be read.
Result<std::vector<fs::directory_entry>> list_entries(const fs::path& root) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return fail(io_error(root, ec));
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return fail(io_error(root, ec));
        entries.push_back(*it);
    }
    // An iterator that reports an error becomes the end iterator, so a failed step leaves the loop
    // just as a complete listing does. Only ec tells the two apart.
    if (ec) return fail(io_error(root, ec));
    return entries;
}

// Trimmed first because sysfs values end in a newline.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    return command::parse_unsigned_decimal(trim_ascii(text), max);
}

std::uint64_t truncate_to_u64(double value) {
    // Written as a negated comparison so that NaN, for which every ordering test is false, also
    // ends up as 0.
    if (!(value > 0)) return 0;
    // Converting a double of 2^64 or more to a 64-bit integer is undefined, so such values are
    // capped before the cast.
    if (value >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(value);
}

void push_sample(std::deque<std::uint64_t>& history, double rate) {
    history.push_back(truncate_to_u64(rate));
    // One sample goes in per call, so dropping a single one is enough to hold the length at
    // kHistoryLength.
    if (history.size() > kHistoryLength) history.pop_front();
}

// From 1000 to 4000 bytes in 2 seconds gives 1500 per second. The comparison comes first because
// the unsigned subtraction would wrap to a huge number if a counter had restarted. The elapsed
// time must be above zero.
double rate_between(std::uint64_t before, std::uint64_t after, double elapsed_secs) {
    return after > before ? static_cast<double>(after - before) / elapsed_secs : 0.0;
}

}  // namespace

std::unordered_map<std::string, InterfaceAddresses> parse_ip_addr_oneline(std::string_view text) {
    std::unordered_map<std::string, InterfaceAddresses> by_name;
    for (const auto& line : command::split_lines(text)) {
        // "2: lab0    inet 10.77.0.2/24 scope global lab0\ ..." (kernel names hold no blanks).
        auto words = split_whitespace(line);
        if (words.size() < 4 || !words[0].ends_with(':')) continue;
        auto& addresses = by_name[std::string(words[1])];
        // A point-to-point line ("inet 10.0.0.5 peer 10.0.0.1/32") has no prefix on its first
        // address; the word is then taken whole.
        if (words[2] == "inet") {
            // Assigned without a check, so a later inet line replaces an earlier one, whereas the
            // inet6 branch keeps its first.
            addresses.ipv4 = strip_prefix_length(words[3]);
        } else if (words[2] == "inet6" && !addresses.ipv6) {
            addresses.ipv6 = strip_prefix_length(words[3]);
        }
    }
    return by_name;
}

bool link_is_up(std::string_view operstate, std::optional<std::string_view> carrier) {
    // The caller passes the file's text as read, newline included, so it is trimmed before
    // comparing.
    operstate = trim_ascii(operstate);
    if (operstate == "up") return true;
    if (operstate == "unknown") return carrier && trim_ascii(*carrier) == "1";
    return false;
}

std::uint64_t read_sysfs_u64(const fs::path& dir, std::string_view file) {
    auto text = read_file(dir / file);
    if (!text) return 0;
    return parse_unsigned(*text, UINT64_MAX).value_or(0);
}

InterfaceInfo read_sysfs_facts(const fs::path& dir) {
    InterfaceInfo info;
    info.name = entry_name(dir);

    std::string operstate = read_file(dir / "operstate").value_or("");
    std::optional<std::string> carrier;
    // Carrier matters to link_is_up only when the state is "unknown", so the file is left unread
    // otherwise.
    if (trim_ascii(operstate) == "unknown") carrier = read_file(dir / "carrier");
    info.is_up = link_is_up(operstate, carrier ? std::optional<std::string_view>(*carrier) : std::nullopt);

    // The upper bound makes the narrowing cast below lossless; a value that does not parse leaves
    // the MTU unset.
    if (auto mtu = parse_unsigned(read_file(dir / "mtu").value_or(""), UINT32_MAX))
        info.mtu = static_cast<std::uint32_t>(*mtu);

    if (auto address = read_file(dir / "address")) {
        std::string_view mac = trim_ascii(*address);
        // An all-zero address, as loopback reports, counts as having no MAC.
        if (mac != "00:00:00:00:00:00") info.mac = std::string(mac);
    }
    return info;
}

Result<std::vector<InterfaceInfo>> read_interface_info(const fs::path& sysfs_root) {
    auto entries = list_entries(sysfs_root);
    if (!entries.ok()) return fail(entries.error());

    // One `ip` for all interfaces: one per interface cost a second of process starts on a host
    // with 200 of them. A missing `ip` leaves every interface without addresses, and says so; a
    // hung one fails the read, so the caller keeps the facts it had.
    std::unordered_map<std::string, InterfaceAddresses> addresses;
    // Runs after the listing, so an unreadable root fails without starting a process.
    auto ip = command::run({"ip", "-o", "addr", "show"}, {.timeout = command::IP_TIMEOUT});
    if (ip.ok() && ip->timed_out) return fail(fmt::format("ip addr: no answer within {} s", command::IP_TIMEOUT.count()));
    if (ip.ok()) addresses = parse_ip_addr_oneline(ip->stdout_bytes);

    std::vector<InterfaceInfo> list;
    for (const auto& entry : *entries) {
        const fs::path& dir = entry.path();
        InterfaceInfo info = read_sysfs_facts(dir);
        if (!ip.ok()) info.addresses_error = ip.error();

        // Matched on the exact name bytes. An interface that ip printed no address for is not in
        // the map and keeps both fields unset, with no error.
        if (auto found = addresses.find(info.name); found != addresses.end()) {
            info.ipv4 = found->second.ipv4;
            info.ipv6 = found->second.ipv6;
        }
        list.push_back(std::move(info));
    }
    return list;
}

Result<CounterMap> read_interface_counters(const fs::path& sysfs_root) {
    auto entries = list_entries(sysfs_root);
    if (!entries.ok()) return fail(entries.error());

    CounterMap map;
    for (const auto& entry : *entries) {
        // A missing statistics directory is not an error: each read below then gives 0, and the
        // entry is still listed.
        fs::path stats = entry.path() / "statistics";
        InterfaceCounters c;
        c.name = entry_name(entry.path());
        c.rx_bytes = read_sysfs_u64(stats, "rx_bytes");
        c.tx_bytes = read_sysfs_u64(stats, "tx_bytes");
        c.rx_packets = read_sysfs_u64(stats, "rx_packets");
        c.tx_packets = read_sysfs_u64(stats, "tx_packets");
        c.rx_errors = read_sysfs_u64(stats, "rx_errors");
        c.tx_errors = read_sysfs_u64(stats, "tx_errors");
        c.rx_drops = read_sysfs_u64(stats, "rx_dropped");
        c.tx_drops = read_sysfs_u64(stats, "tx_dropped");
        // The key is a copy of its own, since c gives up its name when it is moved into the map.
        std::string name = c.name;
        map.insert_or_assign(std::move(name), std::move(c));
    }
    return map;
}

std::vector<InterfaceStats> next_interface_stats(const std::vector<InterfaceStats>& old_list,
                                                 const CounterMap& previous, const CounterMap& current,
                                                 double elapsed_secs) {
    std::vector<InterfaceStats> list;
    list.reserve(current.size());
    // The current reading decides who is listed. An interface that has gone drops out together
    // with its history; if it returns after a pass without it, it starts again with a rate of 0
    // and a single sample.
    for (const auto& [name, counters] : current) {
        InterfaceStats s;
        s.name = name;
        if (auto prev = previous.find(name); prev != previous.end()) {
            s.rx_rate = rate_between(prev->second.rx_bytes, counters.rx_bytes, elapsed_secs);
            s.tx_rate = rate_between(prev->second.tx_bytes, counters.tx_bytes, elapsed_secs);
        }
        // Looked up by name rather than by position, because interfaces may have come or gone
        // since the old list was made.
        auto old = std::find_if(old_list.begin(), old_list.end(), [&s](const InterfaceStats& o) { return o.name == s.name; });
        if (old != old_list.end()) {
            s.rx_history = old->rx_history;
            s.tx_history = old->tx_history;
        }
        // Pushed after the old history is copied in, so the new sample lands at the end as the
        // newest.
        push_sample(s.rx_history, s.rx_rate);
        push_sample(s.tx_history, s.tx_rate);
        s.rx_bytes = counters.rx_bytes;
        s.tx_bytes = counters.tx_bytes;
        s.rx_packets = counters.rx_packets;
        s.tx_packets = counters.tx_packets;
        s.rx_errors = counters.rx_errors;
        s.tx_errors = counters.tx_errors;
        s.rx_drops = counters.rx_drops;
        s.tx_drops = counters.tx_drops;
        list.push_back(std::move(s));
    }
    std::sort(list.begin(), list.end(), [](const InterfaceStats& a, const InterfaceStats& b) { return a.name < b.name; });
    return list;
}

// Copies the old state under the lock, reads the files without it, then locks again to publish, so
// readers of the state don't wait for sysfs. The copies stay current in between because start lets
// one pass run at a time. Each way out clears the sampling flag; a path that forgot to would make
// start refuse from then on.
void sampling_pass(TrafficShared& shared, std::chrono::steady_clock::time_point now) {
    std::vector<InterfaceStats> old_list;
    CounterMap previous;
    double elapsed = 0;
    {
        std::lock_guard lock(shared.mutex);
        auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(now - shared.state.last_sample);
        // A time at or before the last sample leaves elapsed at 0, which the minimum interval then
        // turns away.
        if (span.count() > 0) {
            auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
            // Whole seconds and the rest are added separately: 1.5 s is 1 plus 500000000 / 1e9.
            elapsed = static_cast<double>(whole.count()) + static_cast<double>((span - whole).count()) / 1e9;
        }
        // last_sample is not moved here, so the skipped time counts towards the next pass.
        if (elapsed < kMinSampleInterval) {
            shared.sampling.store(false);
            return;
        }
        old_list = shared.state.interfaces;
        previous = shared.state.previous;
    }

    auto current = read_interface_counters(shared.sysfs_root);
    if (!current.ok()) {
        // The next pass measures from the last completed one, over the longer interval.
        shared.sampling.store(false);
        return;
    }
    auto list = next_interface_stats(old_list, previous, *current, elapsed);

    std::lock_guard lock(shared.mutex);
    // These three belong together: the next rates divide the growth since previous by the time
    // since last_sample. The flag is cleared last, so a pass started after it finds the new
    // values.
    shared.state.interfaces = std::move(list);
    shared.state.previous = std::move(*current);
    shared.state.last_sample = now;
    shared.sampling.store(false);
}

// The reading taken here is the baseline, so the first pass can already show rates. If it fails,
// previous stays empty and that pass reports 0 for each interface. No lock is needed, as nothing
// else holds the shared state yet.
TrafficCollector::TrafficCollector(fs::path sysfs_root)
    : shared_(std::make_shared<TrafficShared>(std::move(sysfs_root))) {
    auto counters = read_interface_counters(shared_->sysfs_root);
    if (counters.ok()) shared_->state.previous = std::move(*counters);
    shared_->state.last_sample = std::chrono::steady_clock::now();
}

void TrafficCollector::start() {
    bool idle = false;
    // Test and set are one atomic step, so of two callers arriving together only one starts a
    // thread.
    if (!shared_->sampling.compare_exchange_strong(idle, true)) return;
    // The thread keeps its own reference to the shared state and may finish after the collector is
    // gone.
    spawn_detached([shared = shared_] { sampling_pass(*shared, std::chrono::steady_clock::now()); });
}

std::vector<InterfaceStats> TrafficCollector::interfaces() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state.interfaces;
}

// Counts under the lock without copying the histories, as interfaces() has to.
std::size_t TrafficCollector::interface_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->state.interfaces.size();
}

// Loopback names are compared whole, so a longer name that merely begins with "lo" does not count.
// Other names go by prefix: "wg0" is "vpn", and "eth0" matches none and gets the dash. The
// returned views point at string literals and stay valid.
std::string_view interface_kind(std::string_view name) {
    if (name == "lo" || name == "lo0") return "loopback";
    // First match wins, so "ap" must come after "anpi".
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> prefixes = {{
        {"utun", "vpn"},
        {"tun", "vpn"},
        {"wg", "vpn"},
        {"en", "wifi"},
        {"wlan", "wifi"},
        {"wlp", "wifi"},
        {"anpi", "apple"},
        {"ap", "ap"},
        {"bridge", "bridge"},
        {"awdl", "awdl"},
        {"llw", "llw"},
    }};
    for (const auto& [prefix, kind] : prefixes)
        if (name.starts_with(prefix)) return kind;
    return "—";
}

}  // namespace lumacord::collectors::traffic
