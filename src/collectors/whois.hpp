// Whois over RDAP: the registered owner of public addresses, through a cache and a rate-limited
// worker.
//
// Placeholder until the resolver is built: it knows no address and queues nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumacord::collectors::whois {

struct WhoisInfo {
    std::string name;
    std::string range;
    std::string country;
    std::string org;
    std::string description;

    bool operator==(const WhoisInfo&) const = default;
};

class WhoisResolver {
public:
    // Never waits on the network; none while an answer is not known.
    std::optional<WhoisInfo> lookup(std::string_view) const { return std::nullopt; }
    // Queues the address for the worker unless it is known, "—" or private.
    void request(std::string_view) const {}
};

}  // namespace lumacord::collectors::whois
