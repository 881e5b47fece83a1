// The readers of kernel and system files under libFuzzer: an interface's sysfs directory and
// counters, resolv.conf, and the /proc and /etc files the remote stream reads (loadavg, meminfo,
// stat, cpuinfo, os-release). An input packs the texts in that order, split at byte 0x1E; the
// first is the interface's name, which a local user chooses. The sysfs texts are written into a
// scratch tree, so the readers run on real files exactly as on /sys/class/net.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

#include "checks.hpp"
#include "collectors/command.hpp"
#include "collectors/network_info.hpp"
#include "collectors/traffic.hpp"
#include "remote.hpp"

using namespace lumacord;
using fuzz::require;
using fuzz::require_screen_safe;
namespace fs = std::filesystem;

namespace {

enum Record : std::size_t {
    kName,
    kOperstate,
    kCarrier,
    kMtu,
    kAddress,
    kRxBytes,
    kTxDropped,
    kResolvConf,
    kLoadavg,
    kMeminfo,
    kStat,
    kCpuinfo,
    kOsRelease,
    kRecords
};

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// A name the file system can hold; anything else stands in as "fz0".
std::string directory_name(std::string_view name) {
    if (name.empty() || name.size() > 255 || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
        return "fz0";
    return std::string(name);
}

void check_sysfs(const std::vector<std::string_view>& r) {
    const fs::path& root = fuzz::scratch_directory();
    static fs::path dir;
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
    dir = root / directory_name(r[kName]);
    fs::create_directories(dir / "statistics", ec);
    if (ec) fuzz::fail("cannot make the interface directory");
    write_file(dir / "operstate", r[kOperstate]);
    write_file(dir / "carrier", r[kCarrier]);
    write_file(dir / "mtu", r[kMtu]);
    write_file(dir / "address", r[kAddress]);
    write_file(dir / "statistics" / "rx_bytes", r[kRxBytes]);
    write_file(dir / "statistics" / "tx_dropped", r[kTxDropped]);

    const auto info = collectors::traffic::read_sysfs_facts(dir);
    require_screen_safe(info.name);
    if (info.mac) require_screen_safe(*info.mac);

    const auto counters = collectors::traffic::read_interface_counters(root);
    require(counters.ok() && counters->size() == 1, "the counters of one interface are not read");
    const auto& c = counters->begin()->second;
    require(c.name == info.name, "the counters and the facts name the interface differently");
    // Files that are no number count 0; those left unwritten are missing and count 0 too.
    require(c.tx_bytes == 0 && c.rx_packets == 0, "a missing counter file does not count 0");
}

void check_proc(const std::vector<std::string_view>& r) {
    for (const std::string& server : collectors::network_info::parse_resolv_conf(r[kResolvConf])) {
        require(!server.empty() && collectors::command::split_whitespace(server).size() == 1,
                "a name server is not one word");
        require_screen_safe(server);
    }

    if (const auto usage = remote::cpu_usage_pct(r[kStat]))
        require(*usage >= 0 && *usage <= 100, "the CPU usage is outside 0..100 %");
    const auto system = remote::system_json(r[kLoadavg], r[kMeminfo], r[kStat]);
    for (const auto& [used, total] : {std::pair{"memory_used_bytes", "memory_total_bytes"},
                                      std::pair{"swap_used_bytes", "swap_total_bytes"}})
        require(system[used].is_null() || system[used].get<std::uint64_t>() <= system[total].get<std::uint64_t>(),
                "more memory used than there is");

    nlohmann::json facts = nlohmann::json::object();
    if (auto model = remote::cpu_model_name(r[kCpuinfo])) facts["cpu_model"] = *model;
    if (auto os = remote::os_pretty_name(r[kOsRelease])) facts["os"] = *os;
    // Neither file has to be UTF-8; the host facts must still be written.
    (void)remote::dump_compact(facts);
    (void)remote::dump_compact(system);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto records = fuzz::split_records(data, size, kRecords);
    check_sysfs(records);
    check_proc(records);
    return 0;
}
