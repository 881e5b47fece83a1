// NTP (RFC 5905): version and mode from the first byte.
//
//   0 1 2 3 4 5 6 7
//  +-+-+-+-+-+-+-+-+
//  |LI | VN  |Mode |
//  +-+-+-+-+-+-+-+-+
#include <array>

#include "collectors/packets/app_layer.hpp"
#include "collectors/packets/cursor.hpp"
#include "collectors/packets/text_format.hpp"

namespace lumacord::collectors::packets {

namespace {
// Indexed directly by the three mode bits, so it must keep all eight entries, with 0 and 7 filled
// in as "Unknown".
constexpr std::array<std::string_view, 8> mode_names{
    "Unknown", "Symmetric Active", "Symmetric Passive", "Client", "Server", "Broadcast", "Control", "Unknown",
};
}  // namespace

// The port on either side decides alone; the payload is not examined.
bool NtpDissector::matches(std::uint16_t src_port, std::uint16_t dst_port, Bytes) const {
    return src_port == 123 || dst_port == 123;
}

std::optional<AppLayerInfo> NtpDissector::dissect(Bytes payload, const DissectContext& ctx) const {
    std::string text;
    // An empty payload has no first byte to read, yet still counts as NTP.
    if (payload.empty()) {
        text = "NTP";
    } else {
        Cursor c(payload);
        std::uint8_t b = c.u8();
        // A first byte of 0x23 is 00 100 011 in binary: version 4, mode 3, so "NTPv4 Client".
        text = format_text(FMT_COMPILE("NTPv{} {}"), (b >> 3) & 7, mode_names[b & 7]);
    }
    return AppLayerInfo{"NTP", format_text(FMT_COMPILE("{} → {} {}"), ctx.src, ctx.dst, text), format_text(FMT_COMPILE("NTP: {}"), text), {}, {}};
}

}  // namespace lumacord::collectors::packets
