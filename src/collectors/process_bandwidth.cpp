/*
 * Estimates each process's traffic by dividing the interfaces' totals in proportion to its
 * established connections, and adds CPU figures taken from ps. update() measures bytes against a
 * baseline set on its first call, tallies connections by name and pid, and turns the tallies into
 * sorted rows. CPU sampling runs apart from it: refresh_cpu() starts a detached thread that leaves
 * its result in a mutex-guarded block shared with the tracker. update() copies whatever map is
 * there and does not wait for a new sample.
 */
#include "collectors/process_bandwidth.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "collectors/command.hpp"
#include "fatal.hpp"
#include "format.hpp"

namespace lumacord::collectors::process_bandwidth {

namespace {

// ps prints %CPU as plain decimals; from_chars reads them the same in every locale.
std::optional<double> parse_cpu_percent(std::string_view word) {
    double value = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    // The whole word must be a number: "12,5" stops at the comma and is refused. from_chars also
    // accepts "inf" and "nan", which the last test turns away.
    if (ec != std::errc() || end != word.data() + word.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// The pid is part of the key, so two processes with the same name get a row each.
struct ProcessKey {
    std::string name;
    std::optional<std::uint32_t> pid;
    bool operator==(const ProcessKey&) const = default;
};

struct ProcessKeyHash {
    std::size_t operator()(const ProcessKey& key) const {
        std::size_t h = std::hash<std::string>{}(key.name);
        // Adding 1 keeps an absent pid apart from pid 0 where the integer hash returns its input.
        std::size_t p = key.pid ? std::hash<std::uint32_t>{}(*key.pid) + 1 : 0;
        return h ^ (p + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};

struct Tally {
    ProcessKey key;
    std::uint32_t count = 0;
    std::optional<double> rtt_ms;
};

// Bytes since the baseline; totals below it (an interface went away) give 0.
std::uint64_t delta_since(std::optional<std::uint64_t>& baseline, std::uint64_t total) {
    // The first call only records the starting point and reports 0. The baseline is not moved
    // afterwards, so later results are totals since then, not steps between calls.
    if (!baseline) {
        baseline = total;
        return 0;
    }
    return total > *baseline ? total - *baseline : 0;
}

}  // namespace

std::string process_key_name(const connections::Connection& c) {
    return c.process_name ? *c.process_name : fmt::format("pid:{}", c.pid.value_or(0));
}

nlohmann::ordered_json to_json(const ProcessBandwidth& row) {
    auto optional = [](const auto& value) -> nlohmann::ordered_json {
        if (value) return *value;
        return nullptr;
    };
    nlohmann::ordered_json j;
    j["process_name"] = row.process_name;
    j["pid"] = optional(row.pid);
    j["rx_bytes"] = row.rx_bytes;
    j["tx_bytes"] = row.tx_bytes;
    j["rx_rate"] = row.rx_rate;
    j["tx_rate"] = row.tx_rate;
    j["connection_count"] = row.connection_count;
    j["rtt_ms"] = optional(row.rtt_ms);
    j["cpu_percent"] = optional(row.cpu_percent);
    return j;
}

CpuMap parse_ps_cpu_text(std::string_view text, unsigned cores) {
    CpuMap map;
    for (const auto& line : command::split_lines(text)) {
        auto words = command::split_whitespace(line);
        if (words.size() < 2) continue;
        // The UINT32_MAX limit is what makes the narrowing cast below lossless.
        auto pid = command::parse_unsigned_decimal(words[0], UINT32_MAX);
        auto cpu = parse_cpu_percent(words[1]);
        if (cpu) cpu = command::cpu_figure(*cpu, cores);
        if (!pid || !cpu) continue;
        map[static_cast<std::uint32_t>(*pid)] = *cpu;
    }
    return map;
}

Result<std::optional<CpuMap>> sample_process_cpu() {
    auto ps = command::run({"ps", "-A", "-o", "pid=,pcpu="}, {.timeout = command::PS_TIMEOUT});
    // Two kinds of failure are kept apart: ps that could not be run is an error, while ps that ran
    // but exited unsuccessfully is an empty optional and sets no error text.
    if (!ps.ok()) return fail(ps.error());
    if (!ps->success()) return std::optional<CpuMap>();
    return std::optional(parse_ps_cpu_text(ps->stdout_text));
}

void refresh_process_cpu(ProcessCpuShared& shared) {
    // ps runs before the lock is taken, so readers of the map are not held up while it works.
    auto sample = sample_process_cpu();
    {
        std::lock_guard lock(shared.mutex);
        // A missing ps is a failure on screen, never a CPU column of dashes that looks idle.
        shared.error = sample.ok() ? std::nullopt : std::optional(sample.error());
        // The first test asks whether ps ran, the second whether it gave a map; the double
        // dereference below goes through the same two layers.
        if (sample.ok() && *sample) shared.cpu_usage = std::move(**sample);
    }
    // Cleared only after the results are stored, so a new sample cannot start while this one is
    // still writing.
    shared.sampling.store(false);
}

ProcessBandwidthTracker::ProcessBandwidthTracker() : cpu_(std::make_shared<ProcessCpuShared>()) {}

void ProcessBandwidthTracker::update(const std::vector<connections::Connection>& connections,
                                     const std::vector<traffic::InterfaceStats>& interfaces) {
    double rx_rate_total = 0;
    double tx_rate_total = 0;
    std::uint64_t rx_total = 0;
    std::uint64_t tx_total = 0;
    for (const auto& stats : interfaces) {
        rx_rate_total += stats.rx_rate;
        tx_rate_total += stats.tx_rate;
        // Saturating, so a sum too large for 64 bits stays at the maximum instead of wrapping to a
        // small total.
        rx_total = saturating_add(rx_total, stats.rx_bytes);
        tx_total = saturating_add(tx_total, stats.tx_bytes);
    }
    // Done before the early return below, so the baseline is set even when no connection is
    // established yet.
    const std::uint64_t rx_delta = delta_since(baseline_rx_bytes, rx_total);
    const std::uint64_t tx_delta = delta_since(baseline_tx_bytes, tx_total);

    // Tallied in first-seen order, so rows with equal traffic keep the order of the list.
    std::vector<Tally> tallies;
    std::unordered_map<ProcessKey, std::size_t, ProcessKeyHash> index;
    std::uint64_t total = 0;
    for (const auto& c : connections) {
        if (c.state != "ESTABLISHED") continue;
        ProcessKey key{process_key_name(c), c.pid};
        // try_emplace copies the key, which leaves it free to be moved into the tally. For a new
        // key the stored index is the size before the push, the very place the tally then takes.
        auto [it, added] = index.try_emplace(key, tallies.size());
        if (added) tallies.push_back(Tally{std::move(key), 0, std::nullopt});
        // The reference holds for this pass only, since a later push_back may move the tallies.
        Tally& tally = tallies[it->second];
        ++tally.count;
        ++total;
        if (c.kernel_rtt_us) {
            double rtt = *c.kernel_rtt_us / 1000.0;
            // The lowest RTT among the process's connections is kept, in milliseconds: 1500 and
            // 900 microseconds give 0.9.
            if (!tally.rtt_ms || rtt < *tally.rtt_ms) tally.rtt_ms = rtt;
        }
    }
    // Without established connections there is nothing to divide by, and the old rows are dropped.
    if (total == 0) {
        processes.clear();
        return;
    }

    CpuMap cpu;
    {
        // The map is copied under the lock, so the rows are built without holding up the sampler.
        std::lock_guard lock(cpu_->mutex);
        cpu = cpu_->cpu_usage;
    }

    std::vector<ProcessBandwidth> rows;
    rows.reserve(tallies.size());
    for (auto& tally : tallies) {
        // Three of four connections give a share of 0.75; of 1001 bytes the row gets 750.75, cut
        // to 750. The whole amount since the baseline is divided by the present share, so a row's
        // bytes can fall when its share does.
        const double share = static_cast<double>(tally.count) / static_cast<double>(total);
        ProcessBandwidth row;
        row.rx_bytes = clamp_to_u64(std::trunc(static_cast<double>(rx_delta) * share));
        row.tx_bytes = clamp_to_u64(std::trunc(static_cast<double>(tx_delta) * share));
        row.rx_rate = share * rx_rate_total;
        row.tx_rate = share * tx_rate_total;
        row.connection_count = tally.count;
        row.rtt_ms = tally.rtt_ms;
        if (tally.key.pid) {
            if (auto found = cpu.find(*tally.key.pid); found != cpu.end()) row.cpu_percent = found->second;
        }
        row.process_name = std::move(tally.key.name);
        row.pid = tally.key.pid;
        rows.push_back(std::move(row));
    }
    // The sort must be stable to keep the first-seen order among equal rates.
    std::stable_sort(rows.begin(), rows.end(), [](const ProcessBandwidth& a, const ProcessBandwidth& b) {
        return a.rx_rate + a.tx_rate > b.rx_rate + b.tx_rate;
    });
    processes = std::move(rows);
}

void ProcessBandwidthTracker::refresh_cpu() {
    bool idle = false;
    // Test and set in one atomic step: of several callers at once, one starts a sample and the
    // others return.
    if (!cpu_->sampling.compare_exchange_strong(idle, true)) return;
    // The lambda holds its own shared_ptr, so the shared block outlives a tracker destroyed while
    // ps is still running.
    spawn_detached([shared = cpu_] { refresh_process_cpu(*shared); });
}

CpuMap ProcessBandwidthTracker::cpu_usage() const {
    std::lock_guard lock(cpu_->mutex);
    return cpu_->cpu_usage;
}

std::optional<std::string> ProcessBandwidthTracker::cpu_error() const {
    std::lock_guard lock(cpu_->mutex);
    return cpu_->error;
}

}  // namespace lumacord::collectors::process_bandwidth
