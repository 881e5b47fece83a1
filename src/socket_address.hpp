// Socket addresses in one form for comparing: sixteen bytes, IPv4 in its IPv4-mapped form
// (::ffff:a.b.c.d), so a socket of either family compares by the address it has, whether it comes
// from the kernel (a sockaddr) or from a text a command printed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

struct sockaddr;

namespace lumacord::socket_address {

using Address = std::array<std::uint8_t, 16>;

struct Endpoint {
    Address address{};
    std::uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
};

// An IPv4 or IPv6 address, in brackets or not, its zone ("%eth0") left out; none for anything else.
std::optional<Address> parse_address(std::string_view text);

// The address and port of a sockaddr_in or sockaddr_in6; none for another family.
std::optional<Endpoint> endpoint_of(const sockaddr* address);

}  // namespace lumacord::socket_address
