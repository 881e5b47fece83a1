// DNS messages (RFC 1035) over UDP, mDNS (RFC 6762) and TCP: the header and, for queries, the first
// question's name and type. Answers are not read and compression pointers are never followed.
//
//  | ID (2) | flags (2): QR . . . . . . . . . . . RCODE(4) | QDCOUNT | ANCOUNT | NSCOUNT | ARCOUNT |
//  | question: labels (len, bytes)... 0 | QTYPE (2) | QCLASS (2) |
#include <array>

#include "collectors/packets/app_layer.hpp"
#include "collectors/packets/cursor.hpp"
#include "collectors/packets/name_table.hpp"
#include "collectors/packets/text_format.hpp"

namespace lumacord::collectors::packets {

namespace {

constexpr std::array<std::string_view, 16> rcode_names{
    "No Error", "Format Error", "Server Failure", "Name Error (NXDOMAIN)", "Not Implemented", "Refused",
    "Unknown",  "Unknown",      "Unknown",        "Unknown",               "Unknown",         "Unknown",
    "Unknown",  "Unknown",      "Unknown",        "Unknown",
};

constexpr std::array<NameEntry<std::uint16_t>, 11> qtype_names{{
    {1, "A"}, {2, "NS"}, {5, "CNAME"}, {6, "SOA"}, {12, "PTR"}, {15, "MX"},
    {16, "TXT"}, {28, "AAAA"}, {33, "SRV"}, {65, "HTTPS"}, {255, "ANY"},
}};

constexpr std::size_t header_size = 12;
constexpr std::size_t max_labels = 128;
constexpr std::uint8_t pointer_mark = 0xC0;

// The first question's name, labels joined by "."; "?" when it runs off the message or is empty.
std::string question_name(Bytes m) {
    std::string name;
    Cursor c(m, header_size);
    for (std::size_t labels = 0; labels < max_labels; ++labels) {
        const std::uint8_t length = c.u8();
        if (!c.ok()) return "?";  // the message ended before the name did
        if (length == 0 || length >= pointer_mark) break;
        const Bytes label = c.bytes(length);
        if (!c.ok()) return "?";
        if (!name.empty()) name.push_back('.');
        name += decode_text(label);
    }
    return name.empty() ? "?" : name;
}

// The first question's type name, found by skipping the name; "?" when there is none to read. The
// skip stops at the end of the message, so a name without its ending byte has no type.
std::string_view question_type(Bytes m) {
    Cursor c(m, header_size);
    for (std::size_t labels = 0; labels < max_labels; ++labels) {
        const std::uint8_t length = c.u8();
        if (!c.ok()) return "?";
        if (length == 0) break;
        if (length >= pointer_mark) {
            c.skip(1);
            break;
        }
        c.skip(length);
    }
    const std::uint16_t type = c.be16();
    if (!c.ok()) return "?";
    return find_name(qtype_names, type).value_or("?");
}

bool either_port(std::uint16_t a, std::uint16_t b, std::uint16_t port) { return a == port || b == port; }

}  // namespace

std::optional<DnsMessageText> parse_dns_message(Bytes m) {
    Cursor c(m);
    const std::uint16_t id = c.be16();
    const std::uint16_t flags = c.be16();
    const std::uint16_t questions = c.be16();
    const std::uint16_t answers = c.be16();
    c.skip(4);  // NSCOUNT, ARCOUNT
    if (!c.ok()) return std::nullopt;

    if (flags & 0x8000) {
        const auto code = static_cast<std::uint8_t>(flags & 0x000F);
        const std::string_view rcode = rcode_names[code];
        return DnsMessageText{format_text(FMT_COMPILE("DNS Response, {} answers, {}"), answers, rcode),
                              format_text(FMT_COMPILE("DNS: Response, Answers: {}, Rcode: {}"), answers, rcode), id, code};
    }
    const std::string name = question_name(m);
    const std::string_view type = question_type(m);
    return DnsMessageText{format_text(FMT_COMPILE("DNS Query {} {}"), type, name),
                          format_text(FMT_COMPILE("DNS: Query, Questions: {}, Name: {}, Type: {}"), questions, name, type), id,
                          std::nullopt};
}

std::optional<std::string> dns_question_name(Bytes m) {
    Cursor c(m, 4);
    const std::uint16_t questions = c.be16();
    if (!c.ok() || m.size() < header_size || questions == 0) return std::nullopt;
    std::string name = question_name(m);
    if (name == "?") return std::nullopt;
    return name;
}

bool DnsDissector::matches(std::uint16_t src_port, std::uint16_t dst_port, Bytes payload) const {
    return !payload.empty() && (either_port(src_port, dst_port, 53) || either_port(src_port, dst_port, 5353));
}

std::optional<AppLayerInfo> DnsDissector::dissect(Bytes payload, const DissectContext& ctx) const {
    auto msg = parse_dns_message(payload);
    if (!msg) return std::nullopt;
    const bool mdns = either_port(ctx.src_port, ctx.dst_port, 5353);
    return AppLayerInfo{mdns ? "mDNS" : "DNS", format_text(FMT_COMPILE("{} → {} {}"), ctx.src, ctx.dst, msg->summary),
                        std::move(msg->detail), msg->id, msg->rcode};
}

bool DnsTcpDissector::matches(std::uint16_t src_port, std::uint16_t dst_port, Bytes payload) const {
    return payload.size() >= 3 && either_port(src_port, dst_port, 53);
}

std::optional<AppLayerInfo> DnsTcpDissector::dissect(Bytes payload, const DissectContext& ctx,
                                                     std::string_view) const {
    // The 2-byte length prefix is skipped, not checked: one segment is all there is to read.
    Cursor c(payload);
    c.skip(2);
    auto msg = parse_dns_message(c.rest());
    if (!msg) return std::nullopt;
    return AppLayerInfo{"DNS", format_text(FMT_COMPILE("{} → {} {}"), ctx.src, ctx.dst, msg->summary), std::move(msg->detail),
                        msg->id, msg->rcode};
}

}  // namespace lumacord::collectors::packets
