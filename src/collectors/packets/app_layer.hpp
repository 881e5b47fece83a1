// Application dissectors: the TCP or UDP payload of a frame is offered to a short fixed list of
// dissectors; the first that recognises it names the protocol and writes the info and detail lines.
// They are pure functions of their input, keep no state and report no errors: a payload they
// cannot read gives no result and the next dissector is asked.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace lumacord::collectors::packets {

using Bytes = std::span<const std::uint8_t>;

// What a dissector knows of the packet besides its payload.
struct DissectContext {
    std::string_view src;
    std::string_view dst;
    std::uint16_t src_port = 0;
    std::uint16_t dst_port = 0;
};

struct AppLayerInfo {
    std::string protocol;  // "DNS", "mDNS", "DHCP", "SSDP", "NTP", "QUIC", "TLS" or "HTTP"
    std::string info;      // the whole info line, addresses included
    std::string detail;    // one detail line, "DNS: ...", "TLS: ..." and so on
    std::optional<std::uint16_t> dns_id;  // DNS and mDNS: the message id
    std::optional<std::uint8_t> dns_rcode;  // DNS and mDNS responses: the header's response code
};

class UdpDissector {
public:
    virtual ~UdpDissector() = default;
    // Cheap port and size test: a few comparisons, no allocation.
    virtual bool matches(std::uint16_t src_port, std::uint16_t dst_port, Bytes payload) const = 0;
    virtual std::optional<AppLayerInfo> dissect(Bytes payload, const DissectContext& ctx) const = 0;
};

class TcpDissector {
public:
    virtual ~TcpDissector() = default;
    virtual bool matches(std::uint16_t src_port, std::uint16_t dst_port, Bytes payload) const = 0;
    // `flags` is the segment's flag text ("SYN,ACK", "NONE"...).
    virtual std::optional<AppLayerInfo> dissect(Bytes payload, const DissectContext& ctx,
                                                std::string_view flags) const = 0;
};

// DNS and mDNS over UDP (either port 53 or 5353, payload not empty).
class DnsDissector final : public UdpDissector {
public:
    bool matches(std::uint16_t src_port, std::uint16_t dst_port, Bytes payload) const override;
    std::optional<AppLayerInfo> dissect(Bytes payload, const DissectContext& ctx) const override;
};
// Both ports 67 or 68.
class DhcpDissector final : public UdpDissector {
public:
    bool matches(std::uint16_t src_port, std::uint16_t dst_port, Bytes payload) const override;
    std::optional<AppLayerInfo> dissect(Bytes payload, const DissectContext& ctx) const override;
};
// Either port 1900.
class SsdpDissector final : public UdpDissector {
public:
    bool matches(std::uint16_t src_port, std::uint16_t dst_port, Bytes payload) const override;
    std::optional<AppLayerInfo> dissect(Bytes payload, const DissectContext& ctx) const override;
};
// Either port 123.
class NtpDissector final : public UdpDissector {
public:
    bool matches(std::uint16_t src_port, std::uint16_t dst_port, Bytes payload) const override;
    std::optional<AppLayerInfo> dissect(Bytes payload, const DissectContext& ctx) const override;
};
// Either port 443, payload not empty.
class QuicDissector final : public UdpDissector {
public:
    bool matches(std::uint16_t src_port, std::uint16_t dst_port, Bytes payload) const override;
    std::optional<AppLayerInfo> dissect(Bytes payload, const DissectContext& ctx) const override;
};

// DNS over TCP: either port 53, at least 3 bytes (the 2-byte length prefix is skipped).
class DnsTcpDissector final : public TcpDissector {
public:
    bool matches(std::uint16_t src_port, std::uint16_t dst_port, Bytes payload) const override;
    std::optional<AppLayerInfo> dissect(Bytes payload, const DissectContext& ctx, std::string_view flags) const override;
};
// Any port: a handshake record starting at the first byte of the segment.
class TlsDissector final : public TcpDissector {
public:
    bool matches(std::uint16_t src_port, std::uint16_t dst_port, Bytes payload) const override;
    std::optional<AppLayerInfo> dissect(Bytes payload, const DissectContext& ctx, std::string_view flags) const override;
};
// Any port: a request or status line starting at the first byte of the segment.
class HttpDissector final : public TcpDissector {
public:
    bool matches(std::uint16_t src_port, std::uint16_t dst_port, Bytes payload) const override;
    std::optional<AppLayerInfo> dissect(Bytes payload, const DissectContext& ctx, std::string_view flags) const override;
};

// The lists, in the order they are asked: DNS, DHCP, SSDP, NTP, QUIC; DNS over TCP, TLS, HTTP.
// Built once on first use (thread-safe) and never changed.
std::span<const UdpDissector* const> udp_dissectors();
std::span<const TcpDissector* const> tcp_dissectors();

// The value of the first line of `text` (request line and body included) that starts with
// "{name}:" in any case, trimmed; none when no line does.
std::optional<std::string> http_header_value(std::string_view text, std::string_view name);

// The server_name of a ClientHello handshake message (`handshake` starts at its type byte).
std::optional<std::string> tls_client_hello_sni(Bytes handshake);
// The cipher suite a ServerHello handshake message picks, by name or as "0x{:04x}".
std::optional<std::string> tls_cipher_suite_name(Bytes handshake);
// The server name of the first plausible plain ClientHello inside a QUIC Initial packet.
std::optional<std::string> quic_find_client_hello(Bytes payload);

// A DNS message's summary and detail line and its id; none below 12 bytes.
struct DnsMessageText {
    std::string summary;
    std::string detail;
    std::uint16_t id = 0;
    std::optional<std::uint8_t> rcode;  // responses only
};
std::optional<DnsMessageText> parse_dns_message(Bytes message);
// The name of a DNS message's first question, as the query text shows it; none when the message
// holds no question or the name runs off its end. A response repeats its query's question.
std::optional<std::string> dns_question_name(Bytes message);

// Payload bytes as UTF-8 text, every invalid sequence replaced by U+FFFD.
std::string decode_text(Bytes bytes);

}  // namespace lumacord::collectors::packets
