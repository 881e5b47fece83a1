// SSDP (UPnP discovery over HTTPU on port 1900): searches, notifications and search responses,
// named by their first line and a header or two.
#include <algorithm>

#include "collectors/packets/app_layer.hpp"
#include "collectors/packets/text_format.hpp"

namespace lumacord::collectors::packets {

// Either port is enough, since a search response leaves port 1900 for whatever port the searcher
// used. The payload is not looked at here, so dissect has to turn away other traffic on the port.
bool SsdpDissector::matches(std::uint16_t src_port, std::uint16_t dst_port, Bytes) const {
    return src_port == 1900 || dst_port == 1900;
}

std::optional<AppLayerInfo> SsdpDissector::dissect(Bytes payload, const DissectContext& ctx) const {
    // Only the first 512 bytes are decoded, so a header beyond them reads as absent. The min keeps
    // first() within a shorter payload.
    const std::string text = decode_text(payload.first(std::min<std::size_t>(payload.size(), 512)));
    std::string_view first = text;
    // Without a newline find gives npos, and substr then keeps the whole text as the first line.
    first = first.substr(0, first.find('\n'));
    if (first.ends_with('\r')) first.remove_suffix(1);
    // An empty payload and one that opens with a blank line both end here.
    if (first.empty()) return std::nullopt;

    std::string summary, detail;
    if (first.starts_with("M-SEARCH")) {
        auto st = http_header_value(text, "ST");
        summary = format_text(FMT_COMPILE("M-SEARCH {}"), st ? *st : "*");
        detail = format_text(FMT_COMPILE("SSDP: M-SEARCH, ST: {}"), st ? *st : "—");
    } else if (first.starts_with("NOTIFY")) {
        auto nt = http_header_value(text, "NT");
        auto nts = http_header_value(text, "NTS");
        summary = format_text(FMT_COMPILE("NOTIFY {} {}"), nt.value_or(""), nts.value_or(""));
        detail = format_text(FMT_COMPILE("SSDP: NOTIFY, NT: {}, NTS: {}"), nt ? *nt : "—", nts ? *nts : "—");
    } else if (first.starts_with("HTTP/")) {
        auto server = http_header_value(text, "SERVER");
        auto st = http_header_value(text, "ST");
        // SERVER wins over ST in the summary; the detail shows SERVER alone, or a dash.
        summary = format_text(FMT_COMPILE("Response {}"), server ? *server : st.value_or(""));
        detail = format_text(FMT_COMPILE("SSDP: Response, Server: {}"), server ? *server : "—");
    } else {
        return std::nullopt;
    }
    return AppLayerInfo{"SSDP", format_text(FMT_COMPILE("{} → {} {}"), ctx.src, ctx.dst, summary), std::move(detail), {}, {}};
}

}  // namespace lumacord::collectors::packets
