// Whois over RDAP: the registered holder of public addresses, through a cache that screens read
// without waiting and a worker that asks the RDAP service at least 2 s apart.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "collectors/paced_lookup.hpp"
#include "http.hpp"

namespace lumacord::collectors::whois {

struct WhoisInfo {
    std::string name;
    std::string range;
    std::string org;
    std::string country;
    std::string description;

    bool operator==(const WhoisInfo&) const = default;
};

// A bootstrap service: it answers, or redirects, "/ip/<address>" for any address.
inline constexpr std::string_view default_rdap_base = "https://rdap.org";

struct WhoisOptions {
    std::string rdap_base = std::string(default_rdap_base);
    http::Options http{};
    // Tests replace the request, the clock and the sleep between requests.
    PacedLookup<WhoisInfo>::Fetch fetch{};
    SteadyClock now = std::chrono::steady_clock::now;
    Sleeper sleep = sleep_steady;
};

// One RDAP request (GET <base>/ip/<address>) and its reply; blocks for the request.
std::optional<WhoisInfo> fetch_rdap(const std::string& address, const std::string& base = std::string(default_rdap_base),
                                    const http::Options& options = {});
// An RDAP ip-network reply; none when it is not a JSON object. Missing or mistyped members give empty texts.
std::optional<WhoisInfo> parse_rdap(std::string_view body);
// The "fn" of an entity's jCard; none when the card is malformed or has none.
std::optional<std::string> vcard_name(const nlohmann::json& entity);

class WhoisResolver {
public:
    static constexpr std::size_t max_cache_entries = 2048;
    static constexpr std::size_t evicted_per_trim = 512;
    static constexpr std::chrono::seconds spacing{2};

    explicit WhoisResolver(WhoisOptions options = {});

    // The cached answer, or none; a public address not yet known is queued. Never waits on the
    // network.
    std::optional<WhoisInfo> lookup(std::string_view address) const;
    // Queues the address unless it is known (answered, pending or failed), "—" or private.
    void request(std::string_view address) const;

    std::size_t cached_count() const { return cache_.size(); }

private:
    PacedLookup<WhoisInfo> cache_;
};

}  // namespace lumacord::collectors::whois
