// The transport layer of an IPv4 or IPv6 packet: TCP, UDP, ICMP and ICMPv6 into a protocol name,
// an info line, ports and TCP flags; TCP and UDP payloads go on to the application dissectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/packets/streams.hpp"
#include "collectors/packets/text_format.hpp"

namespace lumacord::collectors::packets {

struct TransportInfo {
    std::string protocol;
    std::string info;
    std::size_t payload_offset = 0;  // within the transport bytes; their length when there is no payload
    std::optional<std::uint16_t> src_port;
    std::optional<std::uint16_t> dst_port;
    std::optional<std::uint8_t> tcp_flags;
    std::optional<std::uint16_t> dns_id;  // when a DNS dissector named the payload
    std::optional<std::uint8_t> dns_rcode;
};

// Decodes `transport` (the bytes after the IP header) for IP protocol `protocol`, appending its
// own detail line and the application dissector's line, when one gave a result, to `details`.
TransportInfo dissect_transport(std::uint8_t protocol, std::span<const std::uint8_t> transport, std::string_view src,
                                std::string_view dst, DetailLines& details);

// "ICMP", "TCP", "UDP"... or "Proto({n})".
std::string ip_protocol_name(std::uint8_t protocol);

// TCP flag names of the low six bits in wire order, joined by ","; "NONE" when none is set.
std::string tcp_flags_text(std::uint8_t flags);

// A TCP or UDP frame's payload, within the frame, for the stream tracker (which copies only what
// it keeps); empty when the frame is too short or not IPv4 or IPv6.
std::span<const std::uint8_t> transport_payload(std::span<const std::uint8_t> frame, std::size_t captured_length,
                                                bool is_udp);

// The sequence and acknowledgement numbers, flags and payload length of a TCP frame for the
// sequence tracking. The length is what the IP header states, so Ethernet padding after a short
// segment is no payload.
std::optional<TcpSegment> tcp_segment(std::span<const std::uint8_t> frame, std::size_t captured_length);

// ICMP and ICMPv6 (icmp.cpp); `info` and the detail line as the transport decoder writes them.
TransportInfo dissect_icmp(std::span<const std::uint8_t> transport, std::string_view src, std::string_view dst,
                           DetailLines& details);
TransportInfo dissect_icmpv6(std::span<const std::uint8_t> transport, std::string_view src, std::string_view dst,
                             DetailLines& details);

}  // namespace lumacord::collectors::packets
