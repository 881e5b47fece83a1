// The web services' JSON replies under libFuzzer: each input is read as a GeoIP web reply and as
// an RDAP ip-network reply (entities with jCards, remarks). Whatever a server sends, every text
// the resolvers keep is UTF-8 of at most 256 characters (the range joins two of them), so a cache
// full of hostile answers stays small, and reaches the screen free of controls.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "checks.hpp"
#include "collectors/geo.hpp"
#include "collectors/whois.hpp"

using namespace lumacord;
using fuzz::require;

namespace {

std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

void require_kept_text(std::string_view text, std::size_t max_chars) {
    require(fuzz::is_utf8(text), "a kept answer is not UTF-8");
    require(characters(text) <= max_chars, "a kept answer is longer than its cap");
    fuzz::require_screen_safe(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    constexpr std::size_t cap = 256;

    if (const auto geo = collectors::geo::parse_geo_web_reply(body)) {
        for (const std::string* text : {&geo->country_code, &geo->country, &geo->city, &geo->org})
            require_kept_text(*text, cap);
    }
    if (const auto whois = collectors::whois::parse_rdap(body)) {
        for (const std::string* text : {&whois->name, &whois->org, &whois->country, &whois->description})
            require_kept_text(*text, cap);
        require_kept_text(whois->range, 2 * cap + 3);
    }
    return 0;
}
