#include "socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

namespace lumacord::socket_address {

namespace {

// Expects four bytes in network order, as inet_pton and sin_addr hold them.
Address mapped(const void* v4) {
    Address a{};
    a[10] = 0xFF;
    a[11] = 0xFF;
    std::memcpy(a.data() + 12, v4, 4);
    return a;
}

}  // namespace

std::optional<Address> parse_address(std::string_view text) {
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    text = text.substr(0, text.find('%'));
    // INET6_ADDRSTRLEN counts the terminating NUL, so 45 characters is the longest text accepted.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string terminated(text);  // inet_pton wants a terminated string
    std::array<std::uint8_t, 4> v4{};
    if (::inet_pton(AF_INET, terminated.c_str(), v4.data()) == 1) return mapped(v4.data());
    Address v6{};
    if (::inet_pton(AF_INET6, terminated.c_str(), v6.data()) == 1) return v6;
    return std::nullopt;
}

std::optional<Endpoint> endpoint_of(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        sockaddr_in v4{};
        // Copying avoids aliasing and alignment trouble, but the caller must provide storage as
        // large as the family implies.
        std::memcpy(&v4, address, sizeof v4);
        return Endpoint{mapped(&v4.sin_addr), ntohs(v4.sin_port)};
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address, sizeof v6);
        Endpoint e;
        std::memcpy(e.address.data(), &v6.sin6_addr, 16);
        e.port = ntohs(v6.sin6_port);
        return e;
    }
    return std::nullopt;
}

}  // namespace lumacord::socket_address
