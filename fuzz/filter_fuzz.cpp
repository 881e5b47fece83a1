// The display-filter parser under libFuzzer: any text either parses or is rejected, never crashes
// or recurses deeply; a parsed filter is matched against a few records of different kinds, and
// white space around the text never changes the result.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "collectors/packets/filter.hpp"

using namespace lumacord::collectors::packets;

namespace {

std::size_t depth(const FilterExpr& e) {
    std::size_t deepest = 0;
    for (const auto& o : e.operands) deepest = std::max(deepest, depth(o));
    return deepest + 1;
}

std::vector<PacketRecord> sample_records() {
    PacketRecord tls;
    tls.protocol = "TLS";
    tls.src = "10.0.0.5";
    tls.dst = "93.184.216.34";
    tls.src_port = 51000;
    tls.dst_port = 443;
    tls.tcp_flags = 0x18;
    tls.stream = 4;
    tls.info = "Client Hello (example.com)";
    tls.payload_text = "[517 bytes binary data]";
    tls.dst_host = "Example.COM";

    PacketRecord dns;
    dns.protocol = "DNS";
    dns.src = "fe80:0:0:0:0:0:0:1";
    dns.dst = "fd77:0:0:0:0:0:0:1";
    dns.src_port = 40000;
    dns.dst_port = 53;
    dns.info = "Standard query A grüße.lab";
    dns.payload_text = "Grüße\nÄ·";

    PacketRecord arp;
    arp.protocol = "ARP";
    arp.src = "—";
    arp.dst = "—";
    arp.info = "Who has 10.0.0.1? Tell 10.0.0.5";
    return {tls, dns, arp};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<PacketRecord> records = sample_records();
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto filter = parse_display_filter(text);
    if (filter) {
        if (depth(*filter) > 33) std::abort();
        for (const auto& r : records) (void)filter->matches(r);
    }
    const auto padded = parse_display_filter(" \t" + std::string(text) + "\u3000 ");
    if (padded != filter) std::abort();
    return 0;
}
