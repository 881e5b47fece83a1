// Network interfaces: their static facts (addresses, MAC, MTU, link state) read from sysfs and
// `ip addr`, and the traffic collector that turns the kernel's byte counters into rates and
// 600-sample histories.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "result.hpp"

namespace lumacord::collectors::traffic {

// Where the kernel lists the interfaces; tests point the readers at a tree of their own.
inline const std::filesystem::path& sys_class_net() {
    static const std::filesystem::path path = "/sys/class/net";
    return path;
}

// ---- Interface facts ----

struct InterfaceInfo {
    std::string name;  // the kernel's bytes, UTF-8 or not; drawn only through the sanitiser
    std::optional<std::string> ipv4;  // without the prefix length
    std::optional<std::string> ipv6;
    std::optional<std::string> mac;
    std::optional<std::uint32_t> mtu;
    bool is_up = false;
    // Why no addresses could be read: `ip` could not be started ("ip not found (install iproute2)").
    std::optional<std::string> addresses_error = std::nullopt;

    bool operator==(const InterfaceInfo&) const = default;
};

struct InterfaceAddresses {
    std::optional<std::string> ipv4;  // the last "inet " line
    std::optional<std::string> ipv6;  // the first "inet6 " line
};

// Each interface's addresses in the output of `ip -o addr show` (its bytes, undecoded), by
// interface name.
std::unordered_map<std::string, InterfaceAddresses> parse_ip_addr_oneline(std::string_view text);

// "up", or "unknown" with a carrier of "1" (loopback and many tunnels report "unknown").
bool link_is_up(std::string_view operstate, std::optional<std::string_view> carrier);

// What an interface's sysfs directory tells: its name, link state, MTU and MAC (no addresses).
InterfaceInfo read_sysfs_facts(const std::filesystem::path& dir);

// One record per entry of the directory, in listing order. Fails when the directory, or an entry
// of it, cannot be read, and when `ip` does not answer within its time-out. An `ip` that cannot be
// started leaves every record without addresses and with its error.
Result<std::vector<InterfaceInfo>> read_interface_info(const std::filesystem::path& sysfs_root = sys_class_net());

// The number in dir/file, 0 when the file is missing, unreadable or not an unsigned 64-bit number.
std::uint64_t read_sysfs_u64(const std::filesystem::path& dir, std::string_view file);

// ---- Traffic ----

struct InterfaceCounters {
    std::string name;
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
    std::uint64_t rx_packets = 0;
    std::uint64_t tx_packets = 0;
    std::uint64_t rx_errors = 0;
    std::uint64_t tx_errors = 0;
    std::uint64_t rx_drops = 0;
    std::uint64_t tx_drops = 0;
};

using CounterMap = std::unordered_map<std::string, InterfaceCounters>;

struct InterfaceStats {
    std::string name;
    std::deque<std::uint64_t> rx_history;  // bytes per second, oldest first, at most 600
    std::deque<std::uint64_t> tx_history;
    double rx_rate = 0;
    double tx_rate = 0;
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_bytes = 0;
    std::uint64_t rx_packets = 0;
    std::uint64_t tx_packets = 0;
    std::uint64_t rx_errors = 0;
    std::uint64_t tx_errors = 0;
    std::uint64_t rx_drops = 0;
    std::uint64_t tx_drops = 0;
};

inline constexpr std::size_t kHistoryLength = 600;
// Passes closer together than this would divide by almost nothing.
inline constexpr double kMinSampleInterval = 0.01;

// Every entry of the directory, loopback included; a missing counter file counts 0.
Result<CounterMap> read_interface_counters(const std::filesystem::path& sysfs_root = sys_class_net());

// The list after one pass: rates from the growth of the byte counters over `elapsed_secs`
// (a counter that went down gives 0), histories carried over by name, sorted by name.
std::vector<InterfaceStats> next_interface_stats(const std::vector<InterfaceStats>& old_list,
                                                 const CounterMap& previous, const CounterMap& current,
                                                 double elapsed_secs);

struct TrafficState {
    std::vector<InterfaceStats> interfaces;  // sorted by name
    std::chrono::steady_clock::time_point last_sample;
    CounterMap previous;
};

// What a sampling pass shares with the handle.
struct TrafficShared {
    explicit TrafficShared(std::filesystem::path root) : sysfs_root(std::move(root)) {}
    const std::filesystem::path sysfs_root;
    std::mutex mutex;
    TrafficState state;
    std::atomic<bool> sampling{false};
};

// One sampling pass as the collector's thread runs it, `now` being the pass's start.
void sampling_pass(TrafficShared& shared, std::chrono::steady_clock::time_point now);

class TrafficCollector {
public:
    explicit TrafficCollector(std::filesystem::path sysfs_root = sys_class_net());

    // Starts one sampling pass on its own thread unless one is still running.
    void start();
    std::vector<InterfaceStats> interfaces() const;
    std::size_t interface_count() const;
    bool sampling() const { return shared_->sampling.load(); }

private:
    std::shared_ptr<TrafficShared> shared_;
};

// "loopback", "vpn", "wifi", "apple", "ap", "bridge", "awdl", "llw" by the name's family, else "—".
std::string_view interface_kind(std::string_view name);

}  // namespace lumacord::collectors::traffic
