// TCP (RFC 9293) and UDP (RFC 768) headers, and the hand-over of their payloads to the application
// dissectors. ICMP and ICMPv6 are in icmp.cpp.
//
//  UDP: | src port (2) | dst port (2) | length (2) | checksum (2) | payload ...
//  TCP: | src port (2) | dst port (2) | seq (4) | ack (4) | offset(4 bits) . | flags | window (2) | ...
#include "collectors/packets/transport.hpp"

#include <algorithm>
#include <array>

#include "collectors/packets/app_layer.hpp"
#include "collectors/packets/cursor.hpp"
#include "collectors/packets/name_table.hpp"
#include "collectors/packets/port_names.hpp"
#include "collectors/packets/text_format.hpp"

namespace lumacord::collectors::packets {

namespace {

constexpr std::array<NameEntry<std::uint8_t>, 9> ip_protocols{{
    {1, "ICMP"}, {2, "IGMP"}, {6, "TCP"}, {17, "UDP"}, {41, "IPv6-encap"},
    {47, "GRE"}, {58, "ICMPv6"}, {89, "OSPF"}, {132, "SCTP"},
}};

// Table order is output order: flags 0x12 give "SYN,ACK", whichever bit is the higher.
constexpr std::array<NameEntry<std::uint8_t>, 6> tcp_flag_names{{
    {0x01, "FIN"}, {0x02, "SYN"}, {0x04, "RST"}, {0x08, "PSH"}, {0x10, "ACK"}, {0x20, "URG"},
}};

constexpr std::uint8_t ack_bit = 0x10;
constexpr std::size_t udp_header = 8;
constexpr std::size_t tcp_header = 20;

// Compared with what service_name() returns to tell a port without a name, so the two texts have
// to stay the same.
constexpr std::string_view no_name = "—";

// Fallback for protocols without a dissector and for TCP or UDP too short for its header. The
// offset is set to the full length, so none of the bytes count as payload, and the ports stay
// empty.
TransportInfo other(std::uint8_t protocol, std::size_t length, std::string_view src, std::string_view dst,
                    DetailLines& details) {
    std::string name = ip_protocol_name(protocol);
    details.add(FMT_COMPILE("{}: {} → {}"), name, src, dst);
    // Built before name is moved into the result below.
    std::string info = format_text(FMT_COMPILE("{} → {} {}"), src, dst, name);
    return TransportInfo{std::move(name), std::move(info), length, {}, {}, {}, {}, {}};
}

// Applies the first application dissector result; the transport's own line stays before its line.
bool take_app_result(std::optional<AppLayerInfo> app, TransportInfo& out, DetailLines& details) {
    // No result leaves out and details untouched, so the caller's loop can offer the payload to
    // the next dissector.
    if (!app) return false;
    details.add_line(std::move(app->detail));
    out.protocol = std::move(app->protocol);
    out.info = std::move(app->info);
    out.dns_id = app->dns_id;
    out.dns_rcode = app->dns_rcode;
    return true;
}

// Needs at least 8 bytes, which dissect_transport() checks: subspan() below has no defined result
// past the end. Exactly 8 bytes give an empty payload.
TransportInfo dissect_udp(std::span<const std::uint8_t> t, std::string_view src, std::string_view dst,
                          DetailLines& details) {
    Cursor c(t);
    const std::uint16_t sport = c.be16();
    const std::uint16_t dport = c.be16();
    const std::uint16_t length = c.be16();
    if (details.wanted()) {
        details.add(FMT_COMPILE("UDP: {} ({}) → {} ({}), Len: {}"), sport, service_name(sport), dport,
                    service_name(dport), length);
    }

    TransportInfo out{{}, {}, udp_header, sport, dport, {}, {}, {}};
    const auto payload = t.subspan(udp_header);
    const DissectContext ctx{src, dst, sport, dport};
    // Registry order decides: the first dissector that both matches and returns a result wins. One
    // that matches but returns nothing does not end the search.
    for (const UdpDissector* d : udp_dissectors()) {
        if (d->matches(sport, dport, payload) && take_app_result(d->dissect(payload, ctx), out, details)) return out;
    }
    // The destination port is asked first, then the source, so a reply sent from a named port to
    // an unnamed one still gets the service's name.
    std::string_view service = service_name(dport);
    if (service == no_name) service = service_name(sport);
    const bool named = service != no_name;
    // Len is the header's own length field, which counts the 8 header bytes too, not the number of
    // bytes captured.
    out.info = named ? format_text(FMT_COMPILE("{}:{} → {}:{} Len={} ({})"), src, sport, dst, dport, length, service)
                     : format_text(FMT_COMPILE("{}:{} → {}:{} Len={}"), src, sport, dst, dport, length);
    out.protocol = named ? std::string(service) : "UDP";
    return out;
}

// The cursor moves on with each read, so the fields must be read in wire order.
TransportInfo dissect_tcp(std::span<const std::uint8_t> t, std::string_view src, std::string_view dst,
                          DetailLines& details) {
    Cursor c(t);
    const std::uint16_t sport = c.be16();
    const std::uint16_t dport = c.be16();
    const std::uint32_t seq = c.be32();
    const std::uint32_t ack = c.be32();
    // A data offset below 20 is taken as it is: the "payload" then overlaps the header.
    const std::size_t data_offset = static_cast<std::size_t>(c.u8() >> 4) * 4;
    const std::uint8_t flags = c.u8();
    const std::uint16_t window = c.be16();
    // The acknowledgement number has meaning only with the ACK bit set, so without it both the
    // detail line and the info line leave it out.
    const bool has_ack = flags & ack_bit;
    const std::string flag_text = tcp_flags_text(flags);

    if (details.wanted() && has_ack) {
        details.add(FMT_COMPILE("TCP: {} ({}) → {} ({}), Seq: {}, Flags: [{}], Win: {}, Ack: {}"), sport,
                    service_name(sport), dport, service_name(dport), seq, flag_text, window, ack);
    } else if (details.wanted()) {
        details.add(FMT_COMPILE("TCP: {} ({}) → {} ({}), Seq: {}, Flags: [{}], Win: {}"), sport, service_name(sport),
                    dport, service_name(dport), seq, flag_text, window);
    }

    TransportInfo out{{}, {}, data_offset, sport, dport, flags, {}, {}};
    // The 4-bit offset can state up to 60 bytes, more than the segment may hold. The check turns
    // that into an empty payload, where subspan() would go out of range.
    const auto payload = data_offset < t.size() ? t.subspan(data_offset) : std::span<const std::uint8_t>{};
    const DissectContext ctx{src, dst, sport, dport};
    // An empty payload is offered as well, so whether a bare SYN or ACK is of interest is left to
    // matches(). The flag text goes along for the dissector's own info line.
    for (const TcpDissector* d : tcp_dissectors()) {
        if (d->matches(sport, dport, payload) && take_app_result(d->dissect(payload, ctx, flag_text), out, details))
            return out;
    }
    out.info = has_ack ? format_text(FMT_COMPILE("{}:{} → {}:{} [{}] Seq={} Win={} Ack={} Payload={}"), src, sport, dst, dport,
                                     flag_text, seq, window, ack, payload.size())
                       : format_text(FMT_COMPILE("{}:{} → {}:{} [{}] Seq={} Win={} Payload={}"), src, sport, dst, dport, flag_text,
                                     seq, window, payload.size());
    std::string_view service = service_name(dport);
    if (service == no_name) service = service_name(sport);
    out.protocol = service != no_name ? std::string(service) : "TCP";
    return out;
}

}  // namespace

std::string ip_protocol_name(std::uint8_t protocol) {
    if (auto name = find_name(ip_protocols, protocol)) return std::string(*name);
    return format_text(FMT_COMPILE("Proto({})"), protocol);
}

std::string tcp_flags_text(std::uint8_t flags) {
    std::string text;
    for (const auto& [bit, name] : tcp_flag_names) {
        // The top two bits are not in the table and add nothing: 0xC0 alone ends as "NONE".
        if (!(flags & bit)) continue;
        if (!text.empty()) text.push_back(',');
        text += name;
    }
    return text.empty() ? "NONE" : text;
}

TransportInfo dissect_transport(std::uint8_t protocol, std::span<const std::uint8_t> transport, std::string_view src,
                                std::string_view dst, DetailLines& details) {
    switch (protocol) {
        case 1: return dissect_icmp(transport, src, dst, details);
        case 6:
            // A segment cut below 20 bytes leaves the switch and is listed by other(), with the
            // name "TCP" but no ports or flags.
            if (transport.size() >= tcp_header) return dissect_tcp(transport, src, dst, details);
            break;
        case 17:
            if (transport.size() >= udp_header) return dissect_udp(transport, src, dst, details);
            break;
        case 58: return dissect_icmpv6(transport, src, dst, details);
        default: break;
    }
    return other(protocol, transport.size(), src, dst, details);
}

namespace {

// Where the transport header of an IPv4 or IPv6 frame starts, and where the IP header says the
// packet ends (the frame's end when the length field is zero, as after segmentation offload, or
// points past the capture).
struct TransportBounds {
    std::size_t start = 0;
    std::size_t ip_end = 0;
};

// Offsets count from a 14-byte Ethernet header whose type field is at 12. After that read the
// cursor stands at 14, the first byte of the IP header.
std::optional<TransportBounds> transport_bounds(std::span<const std::uint8_t> f) {
    const std::size_t n = f.size();
    Cursor c(f, 12);
    const std::uint16_t ether_type = c.be16();
    if (!c.ok()) return std::nullopt;
    TransportBounds b{.start = 0, .ip_end = n};
    std::size_t stated = 0;
    if (ether_type == 0x0800) {
        // At least 34 bytes are needed: 14 of Ethernet and the 20 of a minimal IPv4 header.
        if (n <= 33) return std::nullopt;
        // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20, so the transport header
        // starts at 34. Options push it further, hence the new check against n.
        b.start = 14 + static_cast<std::size_t>(c.u8() & 0x0F) * 4;
        if (b.start >= n) return std::nullopt;
        c.seek(16);
        // The total length includes the IP header, so only the 14 Ethernet bytes are added. A
        // total of 40 ends the packet at 54, and a frame padded to 60 bytes has its last 6 left
        // out.
        const std::size_t total = c.be16();
        if (total != 0) stated = 14 + total;
    } else if (ether_type == 0x86DD) {
        if (n <= 54) return std::nullopt;
        b.start = 54;
        // Unlike IPv4's total, this length leaves out the fixed 40-byte header, so it is added to
        // 54. Reading it moves the cursor to byte 20, the next-header field tested below.
        c.seek(18);
        const std::size_t payload = c.be16();
        if (payload != 0) stated = 54 + payload;
        // A first fragment's transport header follows the 8-byte Fragment header (next header 44).
        if (c.u8() == 44) b.start += 8;
    } else {
        return std::nullopt;
    }
    if (stated != 0 && stated <= n) b.ip_end = stated;
    return b;
}

}  // namespace

// The result is a view into frame, valid only as long as the frame's bytes are.
std::span<const std::uint8_t> transport_payload(std::span<const std::uint8_t> frame, std::size_t captured_length,
                                                bool is_udp) {
    // first() must not be asked for more than the span holds, so the smaller of the two lengths is
    // used.
    const auto f = frame.first(std::min(captured_length, frame.size()));
    const std::size_t n = f.size();
    const auto bounds = transport_bounds(f);
    if (!bounds) return {};
    const std::size_t h = bounds->start;
    std::size_t start = 0;
    if (is_udp) {
        start = h + udp_header;
    } else {
        // Makes the read of byte 12 of the TCP header below stay within the capture.
        if (n < h + tcp_header) return {};
        // The high four bits count 32-bit words: 0x80 gives 8 * 4 = 32, a header with 12 bytes of
        // options.
        start = h + static_cast<std::size_t>(f[h + 12] >> 4) * 4;
    }
    if (start >= n) return {};
    return f.subspan(start);
}

std::optional<TcpSegment> tcp_segment(std::span<const std::uint8_t> frame, std::size_t captured_length) {
    const auto f = frame.first(std::min(captured_length, frame.size()));
    const auto bounds = transport_bounds(f);
    // The fixed header must end within the IP packet, not just within the frame, so padding is
    // never read as TCP fields.
    if (!bounds || bounds->ip_end < bounds->start + tcp_header) return std::nullopt;
    // Skips the two ports; sequence, acknowledgement, offset byte and flags then follow one
    // another.
    Cursor c(f, bounds->start + 4);
    TcpSegment segment;
    segment.seq = c.be32();
    segment.ack = c.be32();
    const std::size_t payload_start = bounds->start + static_cast<std::size_t>(c.u8() >> 4) * 4;
    segment.flags = c.u8();
    if (!c.ok()) return std::nullopt;
    // With the header at 34 and an offset of 20, the payload starts at 54: an end of 154 gives 100
    // bytes. At an end of 54 the field is left as it was, and the check also keeps the unsigned
    // difference from wrapping.
    if (payload_start < bounds->ip_end)
        segment.payload_length = static_cast<std::uint32_t>(bounds->ip_end - payload_start);
    return segment;
}

}  // namespace lumacord::collectors::packets
