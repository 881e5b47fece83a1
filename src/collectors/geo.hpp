// GeoIP: country, city and organisation of public addresses, from local MaxMind databases or a
// web service, through a cache and a rate-limited worker.
//
// Placeholder until the resolver is built: it knows no address.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lumacord::collectors::geo {

// The program's one test for local and private addresses (LAN peers, addresses never sent to a
// web service): a prefix test on the text as the screens and `ss` write it, with no parsing.
bool is_private_ip(std::string_view text);

struct GeoInfo {
    std::string country_code;
    std::string country;
    std::string city;  // empty when the source gives none
    std::string org;

    bool operator==(const GeoInfo&) const = default;
};

class GeoResolver {
public:
    GeoResolver(std::string city_db, std::string asn_db) : city_db_(std::move(city_db)), asn_db_(std::move(asn_db)) {}

    // Never waits on the network; none while an answer is not known.
    std::optional<GeoInfo> lookup(std::string_view) const { return std::nullopt; }

private:
    std::string city_db_;
    std::string asn_db_;
};

}  // namespace lumacord::collectors::geo
