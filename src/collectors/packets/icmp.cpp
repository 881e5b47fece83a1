// ICMP (RFC 792) and ICMPv6 (RFC 4443): message type, the code where it matters, and the echo
// identifier and sequence number.
//
//  | type (1) | code (1) | checksum (2) | echo: identifier (2) | sequence (2) | ...
#include <array>

#include "collectors/packets/cursor.hpp"
#include "collectors/packets/name_table.hpp"
#include "collectors/packets/transport.hpp"
#include "collectors/packets/text_format.hpp"

namespace lumacord::collectors::packets {

namespace {

// Names for the codes of type 3 alone. The lookup goes by key, not position, so the jump from 4 to
// 13 is fine; a code without an entry, such as 9, reads "Dest Unreachable: Unreachable".
constexpr std::array<NameEntry<std::uint8_t>, 6> unreachable_codes{{
    {0, "Network Unreachable"},
    {1, "Host Unreachable"},
    {2, "Protocol Unreachable"},
    {3, "Port Unreachable"},
    {4, "Fragmentation Needed"},
    {13, "Administratively Prohibited"},
}};

// ICMPv6 numbers its types separately from ICMPv4, so the tables can't be merged: type 3 is Time
// Exceeded here but Dest Unreachable in icmp_type_text.
constexpr std::array<NameEntry<std::uint8_t>, 9> icmpv6_types{{
    {1, "Dest Unreachable"},
    {2, "Packet Too Big"},
    {3, "Time Exceeded"},
    {128, "Echo Request"},
    {129, "Echo Reply"},
    {133, "Router Solicitation"},
    {134, "Router Advertisement"},
    {135, "Neighbor Solicitation"},
    {136, "Neighbor Advertisement"},
}};

// The code changes the text only for types 3, 5 and 11 and for types without a name; elsewhere it
// is ignored.
std::string icmp_type_text(std::uint8_t type, std::uint8_t code) {
    switch (type) {
        case 0: return "Echo Reply";
        case 3: return format_text(FMT_COMPILE("Dest Unreachable: {}"), find_name(unreachable_codes, code).value_or("Unreachable"));
        case 4: return "Source Quench";
        case 5: return format_text(FMT_COMPILE("Redirect {}"), code == 0 ? "for Network" : code == 1 ? "for Host" : "");
        case 8: return "Echo Request";
        case 9: return "Router Advertisement";
        case 10: return "Router Solicitation";
        case 11: return format_text(FMT_COMPILE("Time Exceeded: {}"), code == 0 ? "TTL Exceeded" : "Fragment Reassembly Exceeded");
        // Keeps both numbers visible for an unnamed type: type 13 with code 0 gives "Type 13 Code
        // 0".
        default: return format_text(FMT_COMPILE("Type {} Code {}"), type, code);
    }
}

// Both dissectors return through here, the truncated cases included. They pass the size of the
// whole ICMP message as the length, header bytes counted.
TransportInfo no_ports(std::string protocol, std::string info, std::size_t length) {
    return TransportInfo{std::move(protocol), std::move(info), length, {}, {}, {}, {}, {}};
}

}  // namespace

TransportInfo dissect_icmp(std::span<const std::uint8_t> t, std::string_view src, std::string_view dst,
                           DetailLines& details) {
    // Type, code and checksum take four bytes. A shorter message still yields a result, so the
    // packet is reported without its type, and the reads below stay inside the span.
    if (t.size() <= 3) {
        details.add_line("ICMP: (truncated)");
        return no_ports("ICMP", format_text(FMT_COMPILE("{} → {} ICMP"), src, dst), t.size());
    }
    Cursor c(t);
    const std::uint8_t type = c.u8();
    const std::uint8_t code = c.u8();
    std::string text = icmp_type_text(type, code);
    std::string suffix;
    // Only echo messages carry these two fields, which end at byte 8. An echo cut to 4 to 7 bytes
    // keeps its name and gets no suffix.
    if ((type == 0 || type == 8) && t.size() >= 8) {
        // The cursor stands at 2 after type and code; this skips the checksum, which is not
        // verified. Bytes 4 to 7 of 00 01 00 02 give ", Id=1, Seq=2".
        c.seek(4);
        const std::uint16_t id = c.be16();
        const std::uint16_t seq = c.be16();
        suffix = format_text(FMT_COMPILE(", Id={}, Seq={}"), id, seq);
    }
    details.add(FMT_COMPILE("ICMP: {}{}"), text, suffix);
    return no_ports("ICMP", format_text(FMT_COMPILE("{} → {} {}{}"), src, dst, text, suffix), t.size());
}

TransportInfo dissect_icmpv6(std::span<const std::uint8_t> t, std::string_view src, std::string_view dst,
                             DetailLines& details) {
    if (t.size() <= 3) {
        details.add_line("ICMPv6: (truncated)");
        return no_ports("ICMPv6", format_text(FMT_COMPILE("{} → {} ICMPv6"), src, dst), t.size());
    }
    Cursor c(t);
    const std::uint8_t type = c.u8();
    // The code byte is not read for ICMPv6, and echo messages show no identifier or sequence. An
    // unlisted type such as 130 becomes "Type 130".
    auto name = find_name(icmpv6_types, type);
    std::string text = name ? std::string(*name) : format_text(FMT_COMPILE("Type {}"), type);
    details.add(FMT_COMPILE("ICMPv6: {}"), text);
    return no_ports("ICMPv6", format_text(FMT_COMPILE("{} → {} {}"), src, dst, text), t.size());
}

}  // namespace lumacord::collectors::packets
