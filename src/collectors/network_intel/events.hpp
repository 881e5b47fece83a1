// What the engine is fed: events built from packet records and interface rates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumacord::collectors::packets {
struct PacketRecord;
}

namespace lumacord::collectors::network_intel {

// A TCP SYN without ACK.
struct SynEvent {
    std::string src;
    std::string dst;
    std::uint16_t dst_port = 0;
};

// `id` is the DNS message id, shared by a query and its response. `captured_ns` is the record's
// capture instant (epoch nanoseconds, 0 when unknown): latency is measured between the two
// records, not between the ticks that happen to hand them over.
struct DnsQueryEvent {
    std::string src;  // the client
    std::string dst;  // the server
    std::string name;
    std::uint16_t id = 0;
    std::int64_t captured_ns = 0;
};

struct DnsResponseEvent {
    std::string client;  // the response's destination
    std::string server;  // the response's source
    std::uint16_t id = 0;
    std::uint8_t rcode = 0;  // the header's response code (3 is NXDOMAIN)
    std::int64_t captured_ns = 0;
};

struct InterfaceRate {
    std::string name;
    std::uint64_t rx_rate = 0;  // bytes per second
    std::uint64_t tx_rate = 0;
};

// What one packet record gives. A SYN and a DNS message are judged independently, so a SYN that
// carries a DNS query (TCP Fast Open to port 53) gives both; every other record gives at most one.
struct PacketEvents {
    std::optional<SynEvent> syn;
    std::optional<DnsQueryEvent> dns_query;
    std::optional<DnsResponseEvent> dns_response;
};

PacketEvents packet_events(const packets::PacketRecord& record);

// The queried name in a DNS query's info line "{src} → {dst} DNS Query {type} {name}": everything
// after the type, so a name holding a blank is read whole. None when nothing follows the type.
std::optional<std::string_view> queried_name(std::string_view info);

}  // namespace lumacord::collectors::network_intel
