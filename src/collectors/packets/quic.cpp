// QUIC (RFC 9000, RFC 9369): header form, version and packet type. Payloads are encrypted, so the
// server name is only found when a ClientHello happens to sit in the clear in an Initial packet.
//
//  Long header:  |1|1|T T|X X X X|  Version (32)  | DCID Len | DCID ... | SCID Len | SCID ...
//  Short header: |0|1|S|R R|K|P P|  DCID ... protected payload
#include <array>

#include "collectors/packets/app_layer.hpp"
#include "collectors/packets/cursor.hpp"
#include "collectors/packets/text_format.hpp"

namespace lumacord::collectors::packets {

namespace {

constexpr std::array<std::string_view, 4> packet_types{"Initial", "0-RTT", "Handshake", "Retry"};

std::string_view version_text(std::uint32_t version) {
    if (version == 0) return "Version Negotiation";
    if (version == 1) return "v1";
    if (version == 0x6b3343cf) return "v2";
    // RFC 9000 section 15: versions of the form 0x?a?a?a?a are reserved for greasing.
    if ((version & 0x0f0f0f0f) == 0x0a0a0a0a) return "Greased";
    return "Unknown";
}

}  // namespace

bool QuicDissector::matches(std::uint16_t src_port, std::uint16_t dst_port, Bytes payload) const {
    return !payload.empty() && (src_port == 443 || dst_port == 443);
}

std::optional<AppLayerInfo> QuicDissector::dissect(Bytes payload, const DissectContext& ctx) const {
    Cursor c(payload);
    const std::uint8_t first = c.u8();
    if (!c.ok()) return std::nullopt;

    std::string summary, detail;
    if ((first & 0x80) == 0) {
        summary = "Protected Payload (1-RTT)";
        detail = "QUIC: Short Header, Protected Payload";
    } else {
        const std::uint32_t version = c.be32();
        if (!c.ok()) return std::nullopt;
        const std::string_view vtext = version_text(version);
        const std::string_view type = packet_types[(first >> 4) & 3];
        if (type == "Initial" && payload.size() > 7) {
            auto sni = quic_find_client_hello(payload);
            const std::string_view shown = sni ? std::string_view(*sni) : "—";
            summary = format_text(FMT_COMPILE("QUIC {} {} SNI: {}"), vtext, type, shown);
            detail = format_text(FMT_COMPILE("QUIC: {} {}, Version: {} (0x{:08x}), SNI: {}"), type, vtext, vtext, version, shown);
        } else {
            summary = format_text(FMT_COMPILE("QUIC {} {}"), vtext, type);
            detail = format_text(FMT_COMPILE("QUIC: {} {}, Version: {} (0x{:08x})"), type, vtext, vtext, version);
        }
    }
    return AppLayerInfo{"QUIC", format_text(FMT_COMPILE("{}:{} → {}:{} {}"), ctx.src, ctx.src_port, ctx.dst, ctx.dst_port, summary),
                        std::move(detail), {}, {}};
}

std::optional<std::string> quic_find_client_hello(Bytes payload) {
    // The length is tested before it is reduced by 50, so a short payload never wraps the bound.
    if (payload.size() <= 50) return std::nullopt;
    const std::size_t end = payload.size() - 50;
    for (std::size_t i = 0; i < end; ++i) {
        Cursor c(payload, i);
        if (c.u8() != 0x01) continue;
        const std::uint32_t length = c.be24();
        const std::uint8_t major = c.u8();
        const std::uint8_t minor = c.u8();
        if (!c.ok() || length < 31 || length > 9999 || major != 3 || minor != 3) continue;
        // Only the first plausible header is tried, whatever it yields.
        return tls_client_hello_sni(payload.subspan(i));
    }
    return std::nullopt;
}

}  // namespace lumacord::collectors::packets
