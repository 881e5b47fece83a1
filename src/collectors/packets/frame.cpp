// Link and network layers: Ethernet II, then IPv4 (RFC 791), IPv6 (RFC 8200) or ARP (RFC 826).
//
//  Ethernet: | dst MAC (6) | src MAC (6) | EtherType (2) | ...
//  IPv4:     | ver/IHL | TOS | total len (2) | id (2) | frag (2) | TTL | proto | csum (2) | src (4) | dst (4) | options
//  IPv6:     | ver/class/flow (4) | payload len (2) | next header | hop limit | src (16) | dst (16)
//  IPv6 Fragment header (next header 44, RFC 8200 4.5), when it follows the fixed header:
//            | next header | reserved | offset (13 bits) . res (2 bits) . M (1 bit) | id (4)
//  ARP:      | htype (2) | ptype (2) | hlen | plen | op (2) | sender MAC | sender IP | target MAC | target IP
#include "collectors/packets/frame.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

#include "collectors/packets/cursor.hpp"
#include "collectors/packets/transport.hpp"
#include "collectors/packets/text_format.hpp"

namespace lumacord::collectors::packets {

namespace {

constexpr std::uint16_t ethertype_ipv4 = 0x0800;
constexpr std::uint16_t ethertype_arp = 0x0806;
constexpr std::uint16_t ethertype_ipv6 = 0x86DD;
constexpr std::size_t ethernet_header = 14;
constexpr std::size_t min_ipv4_frame = 34;
constexpr std::size_t min_ipv6_frame = 54;
constexpr std::size_t min_arp_frame = 42;
constexpr std::uint8_t ipv6_fragment_header = 44;
constexpr std::size_t ipv6_fragment_header_length = 8;

constexpr char hex_digits[] = "0123456789abcdef";

// A MAC address written into a fixed buffer: every frame names two, and a 17-character string
// would cost a heap block each.
struct MacText {
    std::array<char, 17> chars{};
    std::size_t size = 0;
    std::string_view view() const { return {chars.data(), size}; }
};

MacText mac_text(std::span<const std::uint8_t, 6> mac);

// Longest text worth handing to inet_pton: a full IPv6 address with an embedded IPv4 part.
constexpr std::size_t max_address_text = 64;

// The address readers give "" when the cursor runs short; callers check the length first.
MacText read_mac(Cursor& c) {
    auto b = c.bytes(6);
    return b.size() == 6 ? mac_text(b.first<6>()) : MacText{};
}
std::string read_ipv4(Cursor& c) {
    auto b = c.bytes(4);
    return b.size() == 4 ? format_ipv4(b.first<4>()) : std::string{};
}
std::string read_ipv6(Cursor& c) {
    auto b = c.bytes(16);
    return b.size() == 16 ? format_ipv6(b.first<16>()) : std::string{};
}

std::string_view ethertype_name(std::uint16_t type) {
    switch (type) {
        case ethertype_ipv4: return "IPv4";
        case ethertype_arp: return "ARP";
        case ethertype_ipv6: return "IPv6";
        default: return "Unknown";
    }
}

// Fragmentation as the IP header states it: the IPv4 id, flags and offset, or an IPv6 Fragment header.
struct Fragment {
    std::uint32_t id = 0;
    std::size_t offset = 0;  // in bytes
    bool more = false;
    bool ipv6 = false;
};

// The id as wide as its field: 16 bits in IPv4, 32 in IPv6.
std::string fragment_id_text(const Fragment& f) {
    return f.ipv6 ? format_text(FMT_COMPILE("0x{:08x}"), f.id) : format_text(FMT_COMPILE("0x{:04x}"), f.id);
}

std::string fragment_line(const Fragment& f) {
    // A first fragment's transport header is real but its payload is only the start of the datagram.
    const bool first = f.offset == 0 && f.more;
    return format_text(FMT_COMPILE("Fragment: Id: {}, Offset: {}, More Fragments: {}{}"), fragment_id_text(f), f.offset,
                       f.more ? "yes" : "no", first ? " (first fragment)" : "");
}

DissectedLayers ip_layers(std::uint8_t protocol, std::span<const std::uint8_t> transport, std::string src,
                          std::string dst, DetailLines& details, const std::optional<Fragment>& fragment) {
    TransportInfo t = dissect_transport(protocol, transport, src, dst, details);
    if (fragment && details.wanted()) details.add_line(fragment_line(*fragment));
    DissectedLayers layers;
    layers.payload = t.payload_offset < transport.size() ? transport.subspan(t.payload_offset)
                                                         : std::span<const std::uint8_t>{};
    layers.protocol = std::move(t.protocol);
    layers.info = std::move(t.info);
    layers.src = std::move(src);
    layers.dst = std::move(dst);
    layers.src_port = t.src_port;
    layers.dst_port = t.dst_port;
    layers.tcp_flags = t.tcp_flags;
    layers.dns_id = t.dns_id;
    layers.dns_rcode = t.dns_rcode;
    layers.details = details.take();
    return layers;
}

// A fragment past the first starts in the middle of the datagram: what a transport decoder would
// read there as ports, flags or a DNS message is payload, so none of it is decoded.
DissectedLayers later_fragment_layers(std::uint8_t protocol, const Fragment& fragment, std::string src,
                                      std::string dst, DetailLines& details) {
    if (details.wanted()) details.add_line(fragment_line(fragment));
    DissectedLayers layers;
    layers.protocol = ip_protocol_name(protocol);
    layers.info = format_text(FMT_COMPILE("{} → {} Fragment of {} (offset {}, id {})"), src, dst, layers.protocol,
                              fragment.offset, fragment_id_text(fragment));
    layers.src = std::move(src);
    layers.dst = std::move(dst);
    layers.details = details.take();
    return layers;
}

DissectedLayers arp_layers(std::span<const std::uint8_t> f, DetailLines& details) {
    DissectedLayers layers;
    layers.protocol = "ARP";
    layers.src = "—";
    layers.dst = "—";
    if (f.size() < min_arp_frame) {
        details.add_line("ARP: (truncated)");
        layers.info = "ARP (truncated)";
    } else {
        Cursor c(f, 20);
        const std::uint16_t op = c.be16();
        const MacText sender = read_mac(c);
        const std::string_view sender_mac = sender.view();
        const std::string sender_ip = read_ipv4(c);
        const MacText target = read_mac(c);
        const std::string_view target_mac = target.view();
        const std::string target_ip = read_ipv4(c);
        switch (op) {
            case 1:
                details.add(FMT_COMPILE("ARP: Request — Who has {}? Tell {} ({})"), target_ip, sender_ip, sender_mac);
                layers.info = format_text(FMT_COMPILE("Who has {}? Tell {}"), target_ip, sender_ip);
                break;
            case 2:
                details.add(FMT_COMPILE("ARP: Reply — {} is at {}"), sender_ip, sender_mac);
                layers.info = format_text(FMT_COMPILE("{} is at {}"), sender_ip, sender_mac);
                break;
            default:
                details.add(FMT_COMPILE("ARP: op={}, {} ({}) → {} ({})"), op, sender_ip, sender_mac, target_ip,
                            target_mac);
                layers.info = format_text(FMT_COMPILE("ARP op={}"), op);
                break;
        }
    }
    layers.details = details.take();
    return layers;
}

}  // namespace

namespace {

MacText mac_text(std::span<const std::uint8_t, 6> mac) {
    MacText out;
    out.chars.fill(':');
    for (std::size_t i = 0; i < 6; ++i) {
        out.chars[i * 3] = hex_digits[mac[i] >> 4];
        out.chars[i * 3 + 1] = hex_digits[mac[i] & 0x0F];
    }
    out.size = out.chars.size();
    return out;
}

}  // namespace

std::string format_mac(std::span<const std::uint8_t, 6> mac) { return std::string(mac_text(mac).view()); }

std::string format_ipv4(std::span<const std::uint8_t, 4> a) {
    char text[16];
    char* out = text;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i) *out++ = '.';
        const unsigned v = a[i];
        if (v >= 100) *out++ = static_cast<char>('0' + v / 100);
        if (v >= 10) *out++ = static_cast<char>('0' + v / 10 % 10);
        *out++ = static_cast<char>('0' + v % 10);
    }
    return std::string(text, out);
}

std::string format_ipv6(std::span<const std::uint8_t, 16> a) {
    std::string out;
    out.reserve(39);
    for (std::size_t g = 0; g < 8; ++g) {
        if (g) out.push_back(':');
        const unsigned group = (unsigned{a[2 * g]} << 8) | a[2 * g + 1];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned nibble = (group >> shift) & 0x0F;
            if (nibble || started || shift == 0) {
                out.push_back(hex_digits[nibble]);
                started = true;
            }
        }
    }
    return out;
}

std::string canonical_address(std::string_view address) {
    const std::string_view base = address.substr(0, address.find('%'));
    if (base.empty() || base.size() > max_address_text) return std::string(address);
    const std::string text(base);  // inet_pton wants a terminated string

    std::array<std::uint8_t, 4> v4{};
    if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return format_ipv4(v4);

    std::array<std::uint8_t, 16> v6{};
    if (::inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return std::string(address);
    constexpr std::array<std::uint8_t, 12> mapped_prefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::equal(mapped_prefix.begin(), mapped_prefix.end(), v6.begin()))
        return format_ipv4(std::span<const std::uint8_t, 4>(v6.data() + 12, 4));
    return format_ipv6(v6);
}

std::optional<std::string> resolver_address(std::string_view address) {
    if (address.empty() || address.size() > max_address_text) return std::nullopt;
    const std::string text(address);
    char written[INET6_ADDRSTRLEN] = {};
    std::array<std::uint8_t, 16> bytes{};
    for (const int family : {AF_INET, AF_INET6}) {
        if (::inet_pton(family, text.c_str(), bytes.data()) == 1 &&
            ::inet_ntop(family, bytes.data(), written, sizeof written)) {
            return std::string(written);
        }
    }
    return std::nullopt;
}

namespace {

// Everything of the frame but what the builder adds; none for the frames dissect_frame refuses.
std::optional<DissectedLayers> dissect_layers(std::span<const std::uint8_t> f, DetailLines& details) {
    const std::size_t n = f.size();
    if (n < ethernet_header) return std::nullopt;

    Cursor c(f);
    const MacText dst_mac = read_mac(c);
    const MacText src_mac = read_mac(c);
    const std::uint16_t ether_type = c.be16();
    // Refused before any text is built: these frames use up no packet number.
    if (ether_type == ethertype_ipv4 && n < min_ipv4_frame) return std::nullopt;
    if (ether_type == ethertype_ipv6 && n < min_ipv6_frame) return std::nullopt;
    if (ether_type != ethertype_ipv4 && ether_type != ethertype_ipv6 && ether_type != ethertype_arp)
        return std::nullopt;

    details.add(FMT_COMPILE("Frame: {} bytes on wire"), n);
    details.add(FMT_COMPILE("Ethernet: {} → {}, Type: {} (0x{:04x})"), src_mac.view(), dst_mac.view(),
                ethertype_name(ether_type), ether_type);

    if (ether_type == ethertype_ipv4) {
        const std::size_t header_length = static_cast<std::size_t>(c.u8() & 0x0F) * 4;
        c.skip(1);  // type of service
        const std::uint16_t total_length = c.be16();
        const std::uint16_t identification = c.be16();
        const std::uint16_t flags_and_offset = c.be16();
        const std::uint8_t ttl = c.u8();
        const std::uint8_t protocol = c.u8();
        c.skip(2);  // checksum
        std::string src = read_ipv4(c);
        std::string dst = read_ipv4(c);
        if (details.wanted()) {
            details.add(FMT_COMPILE("IPv4: {} → {}, TTL: {}, Proto: {} ({}), Len: {}"), src, dst, ttl,
                        ip_protocol_name(protocol), protocol, total_length);
        }
        // The total length is not applied: Ethernet padding after a short packet counts as transport bytes.
        const std::size_t start = ethernet_header + header_length;
        const auto transport = start < n ? f.subspan(start) : std::span<const std::uint8_t>{};
        std::optional<Fragment> fragment;
        if (flags_and_offset & 0x3FFF)  // more fragments (0x2000) or an offset
            fragment = Fragment{identification, static_cast<std::size_t>(flags_and_offset & 0x1FFF) * 8, (flags_and_offset & 0x2000) != 0};
        if (fragment && fragment->offset != 0)
            return later_fragment_layers(protocol, *fragment, std::move(src), std::move(dst), details);
        return ip_layers(protocol, transport, std::move(src), std::move(dst), details, fragment);
    }
    if (ether_type == ethertype_ipv6) {
        c.skip(4);  // version, traffic class, flow label
        const std::uint16_t payload_length = c.be16();
        const std::uint8_t next_header = c.u8();
        const std::uint8_t hop_limit = c.u8();
        std::string src = read_ipv6(c);
        std::string dst = read_ipv6(c);
        if (details.wanted()) {
            details.add(FMT_COMPILE("IPv6: {} → {}, Hop Limit: {}, Next: {} ({}), Payload: {}"), src, dst, hop_limit,
                        ip_protocol_name(next_header), next_header, payload_length);
        }
        // Extension headers are not walked: the next header is taken as the transport protocol. The
        // one exception is a Fragment header right after the fixed header, so that fragments follow
        // the same rule as IPv4's: only a fragment at offset 0 holds a transport header.
        if (next_header == ipv6_fragment_header && c.remaining() >= ipv6_fragment_header_length) {
            const std::uint8_t inner = c.u8();
            c.skip(1);  // reserved
            const std::uint16_t offset_and_more = c.be16();
            const Fragment fragment{c.be32(), static_cast<std::size_t>(offset_and_more >> 3) * 8, (offset_and_more & 1) != 0, true};
            if (fragment.offset != 0)
                return later_fragment_layers(inner, fragment, std::move(src), std::move(dst), details);
            return ip_layers(inner, c.rest(), std::move(src), std::move(dst), details, fragment);
        }
        return ip_layers(next_header, c.rest(), std::move(src), std::move(dst), details, std::nullopt);
    }
    return arp_layers(f, details);
}

}  // namespace

std::optional<PacketRecord> dissect_frame(std::span<const std::uint8_t> frame, std::size_t captured_length,
                                          PacketCounter& counter, const DnsResolver& dns, DetailMode mode,
                                          std::optional<std::int64_t> captured_at_ns) {
    const auto f = frame.first(std::min(captured_length, frame.size()));
    DetailLines details(mode == DetailMode::Built);
    auto layers = dissect_layers(f, details);
    if (!layers) return std::nullopt;
    return build_packet_record(counter, std::move(*layers), f, dns, captured_at_ns);
}

std::vector<std::string> PacketRecord::detail_lines() const { return detail_lines(src_host, dst_host); }

std::vector<std::string> PacketRecord::detail_lines(const std::optional<std::string>& src_name,
                                                    const std::optional<std::string>& dst_name) const {
    std::vector<std::string> lines;
    if (!details.empty()) {
        lines = details;
        // Lines made at capture end with the names known then: that line gives way to these names.
        std::vector<std::string> kept;
        add_host_line(kept, src, dst, src_host, dst_host);
        if (!kept.empty() && lines.back() == kept.back()) lines.pop_back();
    } else {
        DetailLines made;
        auto layers = dissect_layers(raw, made);
        if (!layers) return {};
        lines = std::move(layers->details);
    }
    add_host_line(lines, src, dst, src_name, dst_name);
    return lines;
}

}  // namespace lumacord::collectors::packets
