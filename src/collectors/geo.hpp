// GeoIP: country, city and organisation of public addresses, from local MaxMind databases or a
// web service, through a cache that screens read on every frame and a worker that spaces its web
// requests at least 1.4 s apart.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collectors/paced_lookup.hpp"
#include "http.hpp"

namespace lumacord::collectors::geo {

// The program's test for local and private addresses (LAN peers, addresses the local databases are
// not asked about): a prefix test on the text as the screens and `ss` write it, except that an
// IPv4-mapped IPv6 address is judged by its IPv4 address. What may go to a web service is the
// stricter `web_lookup_address`.
bool is_private_ip(std::string_view text);

// What a web service (GeoIP, RDAP) may be asked about an address text: its usual spelling when it
// is a globally routable unicast address, the IPv4 address it carries when it is IPv4-mapped
// (::ffff:a.b.c.d), IPv4-compatible (::a.b.c.d) or NAT64 (64:ff9b::/96) and that IPv4 address is,
// and none for everything else: private, shared, loopback, link-local, documentation,
// benchmarking, reserved, multicast and broadcast addresses (the IANA special-purpose address
// registries), IPv6 outside 2000::/3, and text that is no address.
std::optional<std::string> web_lookup_address(std::string_view text);

struct GeoInfo {
    std::string country_code;
    std::string country;
    std::string city;  // empty when the source gives none
    std::string org;

    bool operator==(const GeoInfo&) const = default;
};

// Plain http: the service's free tier has no https.
inline constexpr std::string_view default_web_base = "http://ip-api.com";

struct GeoOptions {
    std::string web_base = std::string(default_web_base);
    http::Options http{};
    // Tests replace the web request, the clock and the sleep between requests.
    PacedLookup<GeoInfo>::Fetch fetch{};
    SteadyClock now = std::chrono::steady_clock::now;
    Sleeper sleep = sleep_steady;
};

// One web lookup: GET <base>/json/<address>?fields=... and its reply. Blocks for the request.
std::optional<GeoInfo> fetch_geo_web(const std::string& address, const std::string& base = std::string(default_web_base),
                                     const http::Options& options = {});
// The web service's JSON reply; none for a failure or a reply of the wrong form.
std::optional<GeoInfo> parse_geo_web_reply(std::string_view body);

// The open city and ASN databases, read-only after opening.
class GeoDatabases;

class GeoResolver {
public:
    static constexpr std::size_t max_cache_entries = 4096;
    static constexpr std::size_t evicted_per_trim = 1024;
    static constexpr std::chrono::milliseconds spacing{1400};

    // Opens each database whose path is not empty, reading it whole: a file changed on disk later
    // changes nothing. One that is not a regular file or not a valid database counts as not
    // configured (a city database so is told by `unusable_database`). The ASN database is used
    // only beside a city database.
    GeoResolver(const std::string& city_db, const std::string& asn_db, GeoOptions options = {});

    // The cached answer, a local database answer, or none (private, not an address, unknown,
    // queued or failed). Never waits on the network.
    std::optional<GeoInfo> lookup(std::string_view address) const;

    bool has_databases() const { return databases_ != nullptr; }
    // Why a configured city database is not used, as a status text; none when it is used or none
    // is configured.
    const std::optional<std::string>& unusable_database() const { return unusable_database_; }
    std::size_t cached_count() const { return cache_.size(); }

private:
    std::shared_ptr<const GeoDatabases> databases_;
    std::optional<std::string> unusable_database_;
    PacedLookup<GeoInfo> cache_;
};

}  // namespace lumacord::collectors::geo
