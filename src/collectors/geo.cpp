// GeoIP: the address classification shared by the resolvers and the Topology tab.
#include "collectors/geo.hpp"

#include <array>

namespace lumacord::collectors::geo {

bool is_private_ip(std::string_view text) {
    constexpr std::array<std::string_view, 10> prefixes{"10.",  "127.",  "169.254.", "192.168.", "224.",
                                                        "239.", "fe80:", "fc",       "fd",       "ff"};
    for (const auto prefix : prefixes) {
        if (text.starts_with(prefix)) return true;
    }
    // 172.16.0.0/12 as text: "172." then 16 to 31 and a dot.
    if (text.size() >= 7 && text.starts_with("172.") && text[6] == '.' && text[4] >= '0' && text[4] <= '9' &&
        text[5] >= '0' && text[5] <= '9') {
        const int second = (text[4] - '0') * 10 + (text[5] - '0');
        if (second >= 16 && second <= 31) return true;
    }
    return text == "0.0.0.0" || text == "::" || text == "::1";
}

}  // namespace lumacord::collectors::geo
