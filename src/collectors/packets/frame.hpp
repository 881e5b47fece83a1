// Frame dissection: Ethernet, then IPv4, IPv6 or ARP, then the transport layer, into one numbered
// PacketRecord. Runs on the capture thread; the tests feed it frames directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/packets.hpp"

namespace lumacord::collectors::packets {

class DnsResolver;

// The number given to the last numbered packet. The collector shares one for its whole life; it is
// locked while one record is built, so numbers follow capture order and are never reused.
struct PacketCounter {
    std::mutex lock;
    std::uint64_t last = 0;
};

// Dissects one captured Ethernet frame (`captured_length` bytes of `frame`; a length beyond the
// span is cut to it). No record (and no number used up) for frames shorter than 14 bytes, IPv4
// frames shorter than 34, IPv6 frames shorter than 54 and any EtherType but IPv4, IPv6 and ARP.
// Reverse-DNS names come from the resolver's cache; a miss queues the address and never waits.
// `Deferred` leaves `details` empty, for PacketRecord::detail_lines to make when the record is shown.
// The record's times are `captured_at_ns` (epoch nanoseconds, the time the capture reports for the
// frame); without it, the clock now.
enum class DetailMode { Built, Deferred };
std::optional<PacketRecord> dissect_frame(std::span<const std::uint8_t> frame, std::size_t captured_length,
                                          PacketCounter& counter, const DnsResolver& dns,
                                          DetailMode mode = DetailMode::Built,
                                          std::optional<std::int64_t> captured_at_ns = std::nullopt);

// What the layers found, handed to the record builder.
struct DissectedLayers {
    std::string protocol;
    std::string src;
    std::string dst;
    std::optional<std::uint16_t> src_port;
    std::optional<std::uint16_t> dst_port;
    std::string info;
    std::vector<std::string> details;
    std::span<const std::uint8_t> payload;  // transport payload, a view into the frame
    std::optional<std::uint8_t> tcp_flags;
    std::optional<std::uint16_t> dns_id;
    std::optional<std::uint8_t> dns_rcode;
};

// Numbers, times and completes the record: host names, payload text, the "DNS:" name line and the
// expert level. Takes the counter's lock for the whole build. The times are `captured_at_ns`, or
// the clock now without it.
PacketRecord build_packet_record(PacketCounter& counter, DissectedLayers layers,
                                 std::span<const std::uint8_t> frame, const DnsResolver& dns,
                                 std::optional<std::int64_t> captured_at_ns = std::nullopt);

// Epoch nanoseconds of the clock now.
std::int64_t clock_now_ns();
// The local display time of epoch nanoseconds: "%H:%M:%S.mmm".
std::string display_time(std::int64_t epoch_ns);

// The "DNS: {source name} → {destination name}" line that ends the details when either name is
// known; an unknown name is its address.
void add_host_line(std::vector<std::string>& details, std::string_view src, std::string_view dst,
                   const std::optional<std::string>& src_host, const std::optional<std::string>& dst_host);

// A DNS record's level comes from its response code (none for a query), never from its text: a
// queried name may hold any word.
ExpertLevel expert_level(std::string_view protocol, std::string_view info, std::optional<std::uint8_t> tcp_flags,
                         std::optional<std::uint8_t> dns_rcode = std::nullopt);

// 00:1a:2b:3c:4d:5e
std::string format_mac(std::span<const std::uint8_t, 6> mac);
// Eight lower-case hexadecimal groups without leading zeros and without "::" shortening:
// ::1 is 0:0:0:0:0:0:0:1.
std::string format_ipv6(std::span<const std::uint8_t, 16> address);
std::string format_ipv4(std::span<const std::uint8_t, 4> address);

// The text an address has in stream keys and packet records, so that an address written another
// way compares equal by value: IPv4 in dotted decimal; IPv6 as eight groups without "::"
// shortening (the dissector's form), without a "%scope"; an IPv4-mapped IPv6 address as its IPv4
// address, because its packets are IPv4. Text that is not an address comes back unchanged.
// `ss` prints fe80::1%lab0 and [::ffff:10.0.0.5]; the capture sees fe80:0:0:0:0:0:0:1 and 10.0.0.5.
std::string canonical_address(std::string_view address);

// The address as inet_ntop writes it (2001:db8::1, 10.0.0.5): the one form the resolvers key their
// caches by and send out, whether the caller holds the dissector's form or `ss`'s. None for text
// that is not a bare address literal (a host name, a "%scope", brackets, an option).
std::optional<std::string> resolver_address(std::string_view address);

// One line of the dumps for chunk `index` (16 bytes per chunk; the last may be shorter).
std::string hex_dump_line(std::size_t index, std::span<const std::uint8_t> chunk);
std::string ascii_dump_line(std::size_t index, std::span<const std::uint8_t> chunk);

// The payload as text: printable ASCII, tab and blank kept, CR and LF as line breaks, anything
// else as "·".
std::string payload_preview_text(std::span<const std::uint8_t> payload);
// The record's payload_text: empty, readable text (first 2048 bytes), or "[n bytes binary data]".
std::string describe_payload(std::span<const std::uint8_t> payload);

}  // namespace lumacord::collectors::packets
