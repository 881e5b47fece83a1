/*
 * Finds the default gateway from the output of `ip route`, the DNS servers from a resolv.conf
 * file, and the machine's host name. read_network does the slow work and returns a reading without
 * touching any object; apply then moves that reading into the NetworkInfo, and refresh does both
 * in turn. The host name is read once, at construction. A route command that times out leaves the
 * previous gateway in place, while the DNS servers are replaced on every apply.
 */
#include "collectors/network_info.hpp"

#include <climits>
#include <unistd.h>

#include "collectors/command.hpp"

namespace lumacord::collectors::network_info {

namespace {

// The file whole, or nothing when it cannot be read or is not UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    auto text = command::read_file(path);
    if (!text || !command::is_utf8(*text)) return std::nullopt;
    return text;
}

}  // namespace

std::optional<std::string> parse_default_gateway(std::string_view ip_route_text) {
    for (const auto& line : command::split_lines(ip_route_text)) {
        // The first line with this prefix decides and later ones are not tried. In "default via G
        // dev eth0" the third word, G, is the gateway; a default route without "via" is passed
        // over.
        if (!line.starts_with("default via ")) continue;
        auto words = command::split_whitespace(line);
        if (words.size() < 3) return std::nullopt;
        return command::address_argument(words[2]);
    }
    return std::nullopt;
}

std::vector<std::string> parse_resolv_conf(std::string_view text) {
    std::vector<std::string> servers;
    for (const auto& raw : command::split_lines(text)) {
        // Trimming first lets indented entries match. Servers keep the file's order, duplicates
        // included, and a word that address_argument turns down is skipped without ending the
        // scan.
        std::string_view line = command::trim_ascii(raw);
        if (!line.starts_with("nameserver ")) continue;
        auto words = command::split_whitespace(line);
        if (words.size() < 2) continue;
        if (auto address = command::address_argument(words[1])) servers.push_back(std::move(*address));
    }
    return servers;
}

std::string system_hostname() {
    // The whole buffer goes to gethostname: glibc refuses one that cannot also hold the
    // terminating zero, so the longest name needs all HOST_NAME_MAX + 1 bytes.
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf) != 0) return "unknown";
    return command::decode_utf8_lossy(buf);
}

NetworkInfo::NetworkInfo(std::filesystem::path resolv_conf)
    : hostname(system_hostname()), resolv_conf_(std::move(resolv_conf)) {}

NetworkReading read_network(const std::filesystem::path& resolv_conf) {
    NetworkReading reading;
    auto ip = command::run({"ip", "route"}, {.timeout = command::IP_TIMEOUT});
    if (!ip.ok()) reading.gateway_error = ip.error();
    else if (ip->timed_out) reading.gateway_timed_out = true;
    else reading.gateway = parse_default_gateway(ip->stdout_text);

    auto text = read_utf8_file(resolv_conf);
    // An unreadable file leaves the list empty, and apply then clears the servers known before.
    if (text) reading.dns_servers = parse_resolv_conf(*text);
    return reading;
}

void NetworkInfo::refresh() { apply(read_network(resolv_conf_)); }

void NetworkInfo::apply(NetworkReading reading) {
    // Gateway and error are replaced together, so a good run clears an old error; after a timeout
    // both keep their earlier values.
    if (!reading.gateway_timed_out) {
        gateway = std::move(reading.gateway);
        gateway_error = std::move(reading.gateway_error);
    }
    dns_servers = std::move(reading.dns_servers);
}

}  // namespace lumacord::collectors::network_info
