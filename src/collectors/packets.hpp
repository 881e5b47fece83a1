// The packet record: one dissected frame, shared read-only by the packet store, the alert engine,
// the flight recorder, the screens and the pcap writer as std::shared_ptr<const PacketRecord>.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumacord::collectors::packets {

// In increasing severity.
enum class ExpertLevel : std::uint8_t { Chat = 0, Note = 1, Warning = 2, Error = 3 };

struct PacketRecord {
    std::string time;                      // local "%H:%M:%S.mmm" of dissection
    std::string src;                       // IPv4 dotted, IPv6 uncompressed groups, "—" for ARP
    std::string dst;
    std::string protocol;
    std::string info;                      // one-line summary, addresses included
    std::vector<std::string> details;      // detail pane lines, outermost layer first
    std::string payload_text;              // readable payload, "[n bytes binary data]", or empty
    std::vector<std::uint8_t> raw;         // the whole captured frame
    std::optional<std::string> src_host;   // reverse-DNS names known when the record was built
    std::optional<std::string> dst_host;
    std::optional<std::uint32_t> stream;   // set by the capture thread before the record is shared
    std::uint64_t number = 0;              // 1, 2, 3... in capture order
    std::int64_t timestamp_ns = 0;         // Unix epoch nanoseconds of `time`; 0 when out of range
    std::optional<std::uint16_t> src_port; // TCP and UDP only
    std::optional<std::uint16_t> dst_port;
    std::uint32_t length = 0;              // captured length
    std::optional<std::uint8_t> tcp_flags; // TCP only
    ExpertLevel expert = ExpertLevel::Chat;
    // The DNS message id of a DNS or mDNS record (UDP or TCP): a query and its response share it,
    // which is what pairs them for latency.
    std::optional<std::uint16_t> dns_id;

    // The dumps are five times the frame, so they are made from `raw` when shown instead of being
    // kept with every record: lines "{offset:04x}  {bytes}" of 16 bytes each, joined by "\n".
    std::string hex_dump() const;
    std::string ascii_dump() const;
};

}  // namespace lumacord::collectors::packets
