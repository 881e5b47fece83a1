// A socket bound to a port the kernel picks on 127.0.0.1, for tests that have a command talk to
// them; the caller closes it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <utility>

#include <gtest/gtest.h>

namespace lumacord::testing {

// The descriptor (close-on-exec) and its port; -1 and 0 with a failed expectation if it cannot bind.
inline std::pair<int, std::uint16_t> bound_loopback(int type) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    return {fd, ntohs(address.sin_port)};
}

}  // namespace lumacord::testing
