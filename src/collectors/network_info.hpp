// The host's name, default gateway and DNS servers. Read on the caller's thread: `ip route` and
// resolv.conf are quick, and the tick wants the result at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumacord::collectors::network_info {

inline const std::filesystem::path& etc_resolv_conf() {
    static const std::filesystem::path path = "/etc/resolv.conf";
    return path;
}

// The third word of the first "default via " line of `ip route`.
std::optional<std::string> parse_default_gateway(std::string_view ip_route_text);

// The second word of every "nameserver " line, in file order.
std::vector<std::string> parse_resolv_conf(std::string_view text);

// The operating system's host name, "unknown" when it cannot be had.
std::string system_hostname();

class NetworkInfo {
public:
    // Reads the host name; the gateway and DNS servers stay unknown until `refresh`.
    explicit NetworkInfo(std::filesystem::path resolv_conf = etc_resolv_conf());

    // Re-reads the gateway and the DNS servers. A failed read empties its field: a stale
    // gateway would be probed as if it were current.
    void refresh();

    std::vector<std::string> dns_servers;
    std::string hostname;
    std::optional<std::string> gateway;

private:
    std::filesystem::path resolv_conf_;
};

}  // namespace lumacord::collectors::network_info
