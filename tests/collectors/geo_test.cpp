#include "collectors/geo.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace lumacord::collectors::geo {
namespace {

TEST(IsPrivateIp, PrefixTestOnTheText) {
    const std::pair<std::string_view, bool> cases[] = {
        {"10.0.0.1", true},      {"127.0.0.1", true},    {"169.254.3.4", true},  {"192.168.1.1", true},
        {"224.0.0.251", true},   {"239.255.255.250", true}, {"fe80::1", true},   {"fc00::1", true},
        {"fd77::2", true},       {"ff02::1", true},      {"ffff", true},         {"fdxyz", true},
        {"172.16.0.1", true},    {"172.31.255.255", true}, {"172.15.0.1", false}, {"172.32.0.1", false},
        {"172.1.0.1", false},    {"172.16", false},      {"172.160.0.1", false}, {"0.0.0.0", true},
        {"::", true},            {"::1", true},          {"::2", false},         {"", false},
        {"225.1.2.3", false},    {"100.64.0.1", false},  {"FE80::1", false},     {"::ffff:10.0.0.1", false},
        {"1.1.1.1", false},      {"2001:db8::1", false}, {"0.0.0.0.0", false},   {"—", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(is_private_ip(text), expected) << text;
}

}  // namespace
}  // namespace lumacord::collectors::geo
