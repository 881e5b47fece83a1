// Temporary bodies so the record header links while the dissectors are written.
#include "collectors/packets/frame.hpp"
#include "collectors/packets/reverse_dns.hpp"

namespace lumacord::collectors::packets {

std::string PacketRecord::hex_dump() const { return {}; }
std::string PacketRecord::ascii_dump() const { return {}; }

// Neither the frame nor the counter is touched: whatever the bytes, the caller gets no record.
std::optional<PacketRecord> dissect_frame(std::span<const std::uint8_t>, std::size_t, PacketCounter&,
                                          const DnsResolver&) {
    return std::nullopt;
}

struct DnsResolver::Shared {};
struct DnsResolver::Sender {};
std::optional<std::string> reverse_lookup(std::string_view) { return std::nullopt; }
// Both arguments are dropped, so no lookup is ever called and no clock is read. This agrees with
// lookup(), which finds no name, and with cached_count(), which stays at 0.
DnsResolver::DnsResolver(Lookup, Clock) {}
std::optional<std::string> DnsResolver::lookup(std::string_view) const { return std::nullopt; }
std::size_t DnsResolver::cached_count() const { return 0; }

}  // namespace lumacord::collectors::packets
