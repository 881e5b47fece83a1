// The host's name, default gateway and DNS servers. The gateway and the servers are read as one
// `NetworkReading`, which the App has made off the run loop (`ip route` can hang) and applies
// when it lands.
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

// The third word of the first "default via " line of `ip route`, when it is an address (in the
// form inet_ntop writes it): the gateway becomes an argument of ping and is shown on screen.
std::optional<std::string> parse_default_gateway(std::string_view ip_route_text);

// The second word of every "nameserver " line that is an address, in file order.
std::vector<std::string> parse_resolv_conf(std::string_view text);

// The operating system's host name, "unknown" when it cannot be had.
std::string system_hostname();

// One reading of the gateway (`ip route`) and of the DNS servers (the resolv.conf file).
struct NetworkReading {
    std::optional<std::string> gateway;
    // `ip route` was killed at its time-out: the gateway known before stays.
    bool gateway_timed_out = false;
    // `ip route` could not be started ("ip not found (install iproute2)"): no gateway, and why.
    std::optional<std::string> gateway_error;
    std::vector<std::string> dns_servers;
};

NetworkReading read_network(const std::filesystem::path& resolv_conf = etc_resolv_conf());

class NetworkInfo {
public:
    // Reads the host name; the gateway and DNS servers stay unknown until `refresh`.
    explicit NetworkInfo(std::filesystem::path resolv_conf = etc_resolv_conf());

    // Re-reads the gateway and the DNS servers. A failed read empties its field: a stale
    // gateway would be probed as if it were current.
    void refresh();
    void apply(NetworkReading reading);
    const std::filesystem::path& resolv_conf() const { return resolv_conf_; }

    std::vector<std::string> dns_servers;
    std::string hostname;
    std::optional<std::string> gateway;
    std::optional<std::string> gateway_error;  // cleared by the next reading that ran `ip route`

private:
    std::filesystem::path resolv_conf_;
};

}  // namespace lumacord::collectors::network_info
