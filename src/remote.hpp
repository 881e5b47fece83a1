// The remote metrics stream: on every tick the run loop rebuilds one JSON snapshot of the host
// (interfaces, ping health, connection counts, processor, memory, load and disks); a sender
// thread posts the latest one, with a few static host facts, to the collector every 15 s.
// The collector is an outside party: nothing it answers is read, and nothing here ever reaches
// the screen.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "collectors/connections.hpp"
#include "collectors/health.hpp"
#include "collectors/traffic.hpp"
#include "http.hpp"

namespace lumacord::remote {

// "lumacord-tui/<version>"
std::string agent_version();

// Where the host's figures are read; tests point them at fixtures.
struct SystemPaths {
    std::filesystem::path loadavg = "/proc/loadavg";
    std::filesystem::path meminfo = "/proc/meminfo";
    std::filesystem::path stat = "/proc/stat";
    std::filesystem::path cpuinfo = "/proc/cpuinfo";
    std::filesystem::path os_release = "/etc/os-release";
};

// ---- Snapshot pieces ----

// One accepted line of `df -k`, in bytes.
struct DiskEntry {
    std::string device;
    std::string mount_point;
    std::uint64_t total_bytes = 0;
    std::uint64_t used_bytes = 0;
    std::uint64_t available_bytes = 0;
    double usage_pct = 0;

    bool operator==(const DiskEntry&) const = default;
};

nlohmann::json disk_json(const DiskEntry& entry);
nlohmann::json interface_json(const collectors::traffic::InterfaceStats& stats);
nlohmann::json health_json(const collectors::health::HealthStatus& status);

// The value of the first line of /proc/meminfo that begins with `key` (colon included), in bytes;
// none when there is no such line or its number does not parse (or overflows as bytes).
std::optional<std::uint64_t> meminfo_value_kb(std::string_view text, std::string_view key);
// The numbers of one /proc/stat line after its label; pieces that are no number are skipped.
std::vector<std::uint64_t> proc_stat_cpu_fields(std::string_view line);
// The busy share since boot of the first line of /proc/stat; none with fewer than four numbers or
// a zero sum.
std::optional<double> cpu_usage_pct(std::string_view proc_stat);
// The system object from the texts of /proc/loadavg, /proc/meminfo and /proc/stat (an unreadable
// file counts as empty text).
nlohmann::json system_json(std::string_view loadavg, std::string_view meminfo, std::string_view proc_stat);

// One line of `df -k`; none for the lines the stream leaves out (pseudo file systems, macOS
// system volumes, short or unparsable lines, a zero total).
std::optional<DiskEntry> parse_df_line(std::string_view line);
// Every line of the output but the header, in order.
std::vector<DiskEntry> df_entries(std::string_view output);

// UTC as RFC 3339 with "+00:00", a fraction only when there is one (3, 6 or 9 digits).
std::string format_rfc3339(std::chrono::system_clock::time_point time);

struct ConnectionCounts {
    std::size_t total = 0;
    std::size_t time_wait = 0;
    std::size_t close_wait = 0;
};
ConnectionCounts count_connections(const std::vector<collectors::connections::Connection>& connections);

// ---- Host facts ----

// PRETTY_NAME of /etc/os-release without its quotes.
std::optional<std::string> os_pretty_name(std::string_view os_release);
// The first "model name" of /proc/cpuinfo.
std::optional<std::string> cpu_model_name(std::string_view cpuinfo);

// A program's trimmed standard output (invalid UTF-8 replaced); none when it cannot be started,
// prints only white space or is killed at `timeout`. Its exit status does not matter.
std::optional<std::string> run_command_output(const std::string& program, const std::vector<std::string>& args,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The host-info object: cpu_cores, cpu_model, host_id, hostname, kernel, memory_total_bytes, os.
nlohmann::json build_host_info(const std::string& host_id, const SystemPaths& paths = {},
                               std::chrono::milliseconds command_timeout = std::chrono::seconds(5));

// ---- Sending ----

// Compact, and bytes that are not UTF-8 (interface names, mount points) become U+FFFD instead of
// an exception.
std::string dump_compact(const nlohmann::json& value);
// The url without its trailing slashes, then "/api/v1/ingest".
std::string ingest_url(std::string_view remote_url);
nlohmann::json ingest_envelope(const nlohmann::json& host_info, const nlohmann::json& snapshot);

struct RemoteSettings {
    std::chrono::milliseconds period{15'000};
    // hostname, uname, nproc and df are killed after this long.
    std::chrono::milliseconds command_timeout{5'000};
    // The reply is never read: its body is dropped as it arrives.
    http::Options http{.connect_timeout = std::chrono::seconds(30),
                       .total_timeout = std::chrono::seconds(30),
                       .max_reply_bytes = 64 * 1024,
                       .keep_body = false};
    SystemPaths paths{};
    // The output of `df -k`; empty: run it, killed after `command_timeout`.
    std::function<std::optional<std::string>()> run_df{};
    // Empty: the system clock.
    std::function<std::chrono::system_clock::time_point()> now{};
};

// The latest snapshot, replaced on every tick and read by the sender; empty until the first tick.
struct SnapshotSlot {
    std::mutex mutex;
    std::shared_ptr<const nlohmann::json> snapshot;
};

// The newest finished `df -k` pass, run off the loop: a hung mount must not stop the frames.
struct DiskPass {
    std::mutex mutex;
    nlohmann::json entries = nlohmann::json::array();
    std::atomic<bool> running{false};
};

class RemoteSink {
public:
    RemoteSink(std::string url, std::string api_key, RemoteSettings settings = {});
    RemoteSink(const RemoteSink&) = delete;
    RemoteSink& operator=(const RemoteSink&) = delete;

    // Starts the sender thread and returns at once. The thread ends only once this sink is gone,
    // at its next wake-up.
    void start();

    // Builds the snapshot from these sources and the host's files and stores it as the latest.
    // Returns without waiting on any command: `df -k` runs on a pass of its own, whose newest
    // finished result this snapshot carries.
    void push_snapshot(const std::vector<collectors::traffic::InterfaceStats>& interfaces,
                       const collectors::health::HealthProber& health,
                       const collectors::connections::ConnectionCollector& connections);

    std::shared_ptr<const nlohmann::json> latest() const;
    const std::string& host_id() const { return host_id_; }

private:
    void start_disk_pass();

    std::string url_;
    std::string api_key_;
    std::shared_ptr<SnapshotSlot> latest_;
    std::string host_id_;
    RemoteSettings settings_;
    std::shared_ptr<DiskPass> disks_;
};

// The sender thread's body: host facts once, then every `period` one POST of the latest snapshot.
// Ends when the slot's owner is gone.
void remote_sender(std::string ingest_address, std::string api_key, std::string host_id, std::weak_ptr<SnapshotSlot> slot,
                   RemoteSettings settings);

}  // namespace lumacord::remote
