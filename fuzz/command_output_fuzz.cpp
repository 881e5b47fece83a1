// The parsers of the commands lumacord runs (ss, ip addr, ip route, ping, traceroute, host, ps,
// df -k) under libFuzzer. Each input is handed to every parser as that command's output: a local
// user names processes and interfaces, and DNS answers reach `host`, so any text must parse
// without a crash. Beyond that: fields cut from one line hold no line end, names reach the
// screen free of controls, an address a parser hands on to ping or traceroute is one that their
// guards accept only as an address, and the remote stream's disk list serialises.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "checks.hpp"
#include "collectors/command.hpp"
#include "collectors/connection_rates.hpp"
#include "collectors/connections.hpp"
#include "collectors/health.hpp"
#include "collectors/network_info.hpp"
#include "collectors/packets/reverse_dns.hpp"
#include "collectors/process_bandwidth.hpp"
#include "collectors/traceroute.hpp"
#include "collectors/traffic.hpp"
#include "remote.hpp"

using namespace lumacord;
using fuzz::require;
using fuzz::require_one_line;
using fuzz::require_screen_safe;

namespace {

std::size_t line_count(std::string_view text) { return collectors::command::split_lines(text).size(); }

// A text that a guard lets through to a command line must not read as an option there.
void require_guarded_argument(std::string_view address) {
    if (collectors::health::is_ping_target(address) || collectors::traceroute::is_traceroute_target(address))
        require(!address.empty() && address.front() != '-', "an address guard let an option through");
}

void check_ss(std::string_view text, std::size_t lines) {
    const auto connections = collectors::connections::parse_ss_text(text);
    require(connections.size() <= lines, "ss gave more connections than lines");
    for (const auto& c : connections) {
        require_one_line(c.protocol, "ss protocol spans lines");
        require_one_line(c.state, "ss state spans lines");
        require_one_line(c.local_addr, "ss local address spans lines");
        require_one_line(c.remote_addr, "ss remote address spans lines");
        require_screen_safe(c.remote_addr);
        // A process name may hold newlines, which ss prints as they are: the parser joins the
        // lines back, so only the screen check applies to it.
        if (c.process_name) require_screen_safe(*c.process_name);
        for (const std::string& address : {c.local_addr, c.remote_addr}) {
            if (auto parsed = collectors::connections::parse_socket_addr(address)) {
                require_one_line(parsed->first, "socket address spans lines");
                require_guarded_argument(parsed->first);
            }
        }
    }
}

void check_traceroute(std::string_view text, std::size_t lines) {
    const auto hops = collectors::traceroute::parse_traceroute_output(text);
    require(hops.size() <= lines, "traceroute gave more hops than lines");
    for (const auto& hop : hops) {
        if (hop.ip) {
            require_one_line(*hop.ip, "hop address spans lines");
            require_screen_safe(*hop.ip);
            require_guarded_argument(*hop.ip);
        }
        if (hop.host) require_screen_safe(*hop.host);
    }
}

void check_disks(std::string_view text, std::size_t lines) {
    const auto disks = remote::df_entries(text);
    require(disks.size() <= lines, "df gave more disks than lines");
    nlohmann::json list = nlohmann::json::array();
    for (const auto& disk : disks) {
        require(disk.total_bytes > 0 && std::isfinite(disk.usage_pct), "a disk without a total or a usage");
        require_one_line(disk.device, "df device spans lines");
        require_one_line(disk.mount_point, "df mount point spans lines");
        list.push_back(remote::disk_json(disk));
    }
    // Device and mount point names need not be UTF-8; the snapshot must still be written.
    (void)remote::dump_compact(list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t lines = line_count(text);

    check_ss(text, lines);
    check_traceroute(text, lines);
    check_disks(text, lines);

    for (const auto& [name, addresses] : collectors::traffic::parse_ip_addr_oneline(text)) {
        require_one_line(name, "ip addr interface name spans lines");
        for (const auto& address : {addresses.ipv4, addresses.ipv6}) {
            if (!address) continue;
            require_one_line(*address, "ip addr address spans lines");
            require(address->find('/') == std::string::npos, "ip addr address keeps its prefix length");
            require_screen_safe(*address);
        }
    }

    if (const auto gateway = collectors::network_info::parse_default_gateway(text)) {
        require(!gateway->empty() && collectors::command::split_whitespace(*gateway).size() == 1,
                "the gateway is not one word");
        require_guarded_argument(*gateway);
    }

    (void)collectors::health::parse_ping_output(text);

    if (const auto name = collectors::packets::parse_host_output(text)) {
        require(!name->empty() && !name->ends_with('.'), "a PTR name is empty or keeps its trailing dot");
        require_one_line(*name, "a PTR name spans lines");
        require_screen_safe(*name);
    }

    const auto cpu = collectors::process_bandwidth::parse_ps_cpu_text(text);
    require(cpu.size() <= lines, "ps gave more processes than lines");
    for (const auto& [pid, share] : cpu) require(std::isfinite(share), "a process's CPU share is not finite");
    return 0;
}
