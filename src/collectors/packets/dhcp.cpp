// DHCP (RFC 2131): named by its BOOTP op code only; the options are not read.

#include "collectors/packets/app_layer.hpp"
#include "collectors/packets/cursor.hpp"
#include "collectors/packets/text_format.hpp"

namespace lumacord::collectors::packets {

namespace {
// 67 is the BOOTP server's port, 68 the client's.
constexpr bool is_dhcp_port(std::uint16_t port) { return port == 67 || port == 68; }
}  // namespace

bool DhcpDissector::matches(std::uint16_t src_port, std::uint16_t dst_port, Bytes) const {
    // Both ends must match: 67 to 67, as between relay and server, passes, but 68 to 50000 does
    // not.
    return is_dhcp_port(src_port) && is_dhcp_port(dst_port);
}

std::optional<AppLayerInfo> DhcpDissector::dissect(Bytes payload, const DissectContext& ctx) const {
    std::string text;
    // Without this case the cursor would yield zero and the text would read "DHCP op=0".
    if (payload.empty()) {
        text = "DHCP";
    } else {
        Cursor c(payload);
        switch (std::uint8_t op = c.u8()) {
            // The op code gives only the direction; Discover and Request both carry 1, told apart
            // by an option.
            case 1: text = "DHCP Discover/Request"; break;
            case 2: text = "DHCP Offer/ACK"; break;
            default: text = format_text(FMT_COMPILE("DHCP op={}"), op); break;
        }
    }
    // The two empty fields are the DNS id and response code.
    return AppLayerInfo{"DHCP", format_text(FMT_COMPILE("{} → {} {}"), ctx.src, ctx.dst, text), format_text(FMT_COMPILE("DHCP: {}"), text), {}, {}};
}

}  // namespace lumacord::collectors::packets
