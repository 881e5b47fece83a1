// The GeoIP web and RDAP reply parsers under libFuzzer: any body gives an answer or none, never an
// exception or a crash, and no kept text is longer than 256 characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collectors/geo.hpp"
#include "collectors/whois.hpp"
#include "format.hpp"

using namespace lumacord::collectors;

namespace {

// The longest answer text: 256 characters, and " - " between two of them for a range.
void check(const std::string& text, std::size_t max_chars = 256) {
    if (lumacord::char_count(text) > max_chars) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    if (const auto geo = geo::parse_geo_web_reply(body)) {
        for (const auto* text : {&geo->country_code, &geo->country, &geo->city, &geo->org}) check(*text);
    }
    if (const auto whois = whois::parse_rdap(body)) {
        for (const auto* text : {&whois->name, &whois->org, &whois->country, &whois->description}) check(*text);
        check(whois->range, 2 * 256 + 3);
    }
    return 0;
}
