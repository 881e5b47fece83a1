// Turning a packet record into the engine's events.
#include "collectors/network_intel/events.hpp"

#include "collectors/packets.hpp"

namespace lumacord::collectors::network_intel {

namespace {

constexpr std::uint8_t syn_bit = 0x02;
constexpr std::uint8_t ack_bit = 0x10;

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Last whitespace-separated word, for info lines not in the dissector's query form.
std::optional<std::string_view> last_word(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && is_blank(text[end - 1])) --end;
    std::size_t begin = end;
    while (begin > 0 && !is_blank(text[begin - 1])) --begin;
    if (begin == end) return std::nullopt;
    return text.substr(begin, end - begin);
}

// A record without a DNS id cannot be paired; the low bits of its number pair with nothing.
std::uint16_t pairing_id(const packets::PacketRecord& r) {
    return r.dns_id.value_or(static_cast<std::uint16_t>(r.number & 0xFFFF));
}

}  // namespace

std::optional<std::string_view> queried_name(std::string_view info) {
    constexpr std::string_view marker = " DNS Query ";
    const std::size_t at = info.find(marker);
    if (at == std::string_view::npos) return last_word(info);
    const std::string_view rest = info.substr(at + marker.size());
    // The type is a single word ("A", "AAAA", "?"), then one blank, then the name.
    const std::size_t blank = rest.find(' ');
    if (blank == std::string_view::npos || blank + 1 >= rest.size()) return std::nullopt;
    return rest.substr(blank + 1);
}

PacketEvents packet_events(const packets::PacketRecord& r) {
    PacketEvents out;
    // The program's own connections (its metrics stream every 15 s, its web lookups, its reverse
    // lookups asked again over TCP) would read as beaconing to the very hosts it reports to.
    if (r.tcp_flags && (*r.tcp_flags & (syn_bit | ack_bit)) == syn_bit && !r.dst.empty() && r.dst_port &&
        !r.own_connection && !r.own_lookup)
        out.syn = SynEvent{r.src, r.dst, *r.dst_port};

    // The program's own reverse lookups are not judged: at a few hundred new peers a minute they
    // would read as a DNS tunnel under in-addr.arpa.
    if ((r.protocol != "DNS" && r.protocol != "mDNS") || r.own_lookup) return out;
    if (contains(r.info, "Query")) {
        if (auto name = queried_name(r.info))
            out.dns_query = DnsQueryEvent{r.src, r.dst, std::string(*name), pairing_id(r), r.timestamp_ns};
    } else if (contains(r.info, "Response")) {
        out.dns_response = DnsResponseEvent{r.dst, r.src, pairing_id(r), r.dns_rcode.value_or(0), r.timestamp_ns};
    }
    return out;
}

}  // namespace lumacord::collectors::network_intel
