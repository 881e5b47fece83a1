// Short names of well-known TCP and UDP ports, for protocol columns and port labels.
#pragma once

#include <cstdint>
#include <string_view>

namespace lumacord::collectors::packets {

// The service on a port, or "—" for ports not in the table. The same table serves TCP and UDP.
std::string_view service_name(std::uint16_t port) noexcept;

}  // namespace lumacord::collectors::packets
