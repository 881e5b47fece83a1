// TLS handshakes (RFC 8446, RFC 5246): the first handshake message of a record that starts the
// segment. ClientHellos show the server name they ask for, ServerHellos the cipher suite picked.
//
//  Record:     | type 0x16 | version (2) | length (2) | handshake message ...
//  Handshake:  | type (1) | length (3) | version (2) | random (32) | session id len | session id |
//              | cipher suites len (2) | suites | compression len | methods | extensions len (2) | ...
//  Extension:  | type (2) | length (2) | data; server_name (0): | list len (2) | name type | name len (2) | name
#include <array>

#include "collectors/packets/app_layer.hpp"
#include "collectors/packets/cursor.hpp"
#include "collectors/packets/name_table.hpp"
#include "collectors/packets/text_format.hpp"

namespace lumacord::collectors::packets {

namespace {

constexpr std::array<NameEntry<std::uint16_t>, 14> cipher_suites{{
    {0x002F, "RSA_AES_128_CBC_SHA"},
    {0x0035, "RSA_AES_256_CBC_SHA"},
    {0x009C, "RSA_AES_128_GCM_SHA256"},
    {0x009D, "RSA_AES_256_GCM_SHA384"},
    {0x00FF, "EMPTY_RENEGOTIATION_INFO"},
    {0x1301, "TLS_AES_128_GCM_SHA256"},
    {0x1302, "TLS_AES_256_GCM_SHA384"},
    {0x1303, "TLS_CHACHA20_POLY1305_SHA256"},
    {0xC02B, "ECDHE_ECDSA_AES_128_GCM_SHA256"},
    {0xC02C, "ECDHE_ECDSA_AES_256_GCM_SHA384"},
    {0xC02F, "ECDHE_RSA_AES_128_GCM_SHA256"},
    {0xC030, "ECDHE_RSA_AES_256_GCM_SHA384"},
    {0xCCA8, "ECDHE_RSA_CHACHA20_POLY1305"},
    {0xCCA9, "ECDHE_ECDSA_CHACHA20_POLY1305"},
}};

constexpr std::array<NameEntry<std::uint8_t>, 5> versions{{
    {0, "SSL 3.0"}, {1, "TLS 1.0"}, {2, "TLS 1.1"}, {3, "TLS 1.2"}, {4, "TLS 1.3"},
}};

std::string_view version_name(std::uint8_t major, std::uint8_t minor) {
    if (major != 3) return "TLS";
    return find_name(versions, minor).value_or("TLS");
}

// Offset of the cipher-suites length in a Client or ServerHello: type, length, version, random,
// then the session id (its length byte at 38).
constexpr std::size_t session_id_length_at = 38;

}  // namespace

std::optional<std::string> tls_client_hello_sni(Bytes h) {
    const std::size_t len = h.size();
    if (len <= session_id_length_at) return std::nullopt;
    Cursor c(h, session_id_length_at);
    const std::size_t s = c.u8();
    if (41 + s > len) return std::nullopt;
    c.seek(39 + s);
    const std::size_t p = 41 + s + c.be16();
    if (!c.ok() || p >= len) return std::nullopt;
    c.seek(p);
    const std::size_t m = c.u8();
    if (p + m + 3 > len) return std::nullopt;
    c.seek(p + m + 1);
    const std::size_t total = c.be16();
    std::size_t e = p + m + 3;
    // A length that claims more than the message holds is walked only to the message's end.
    const std::size_t end = std::min(e + total, len);
    while (c.ok() && e + 4 <= end) {
        c.seek(e);
        const std::uint16_t type = c.be16();
        const std::size_t n = c.be16();
        if (type != 0) {
            e += 4 + n;
            continue;
        }
        if (e + 9 > len || n < 5) return std::nullopt;
        c.seek(e + 7);
        const std::size_t k = c.be16();
        auto name = c.bytes(k);
        if (!c.ok()) return std::nullopt;
        return decode_text(name);
    }
    return std::nullopt;
}

std::optional<std::string> tls_cipher_suite_name(Bytes h) {
    if (h.size() <= session_id_length_at) return std::nullopt;
    Cursor c(h, session_id_length_at);
    const std::size_t s = c.u8();
    if (41 + s > h.size()) return std::nullopt;
    c.seek(39 + s);
    const std::uint16_t suite = c.be16();
    if (!c.ok()) return std::nullopt;
    if (auto name = find_name(cipher_suites, suite)) return std::string(*name);
    return format_text(FMT_COMPILE("0x{:04x}"), suite);
}

bool TlsDissector::matches(std::uint16_t, std::uint16_t, Bytes payload) const { return !payload.empty(); }

std::optional<AppLayerInfo> TlsDissector::dissect(Bytes p, const DissectContext& ctx, std::string_view flags) const {
    if (p.size() < 6) return std::nullopt;
    Cursor c(p);
    const std::uint8_t content_type = c.u8();
    const std::uint8_t major = c.u8();
    const std::uint8_t minor = c.u8();
    const std::uint16_t record_length = c.be16();
    const std::uint8_t handshake_type = c.u8();
    // Only handshake records: change cipher spec, alerts and application data go on to HTTP.
    if (!c.ok() || content_type != 0x16 || major < 3 || record_length == 0) return std::nullopt;

    const std::string_view version = version_name(major, minor);
    const Bytes handshake = p.subspan(5);
    std::string summary, detail;
    switch (handshake_type) {
        case 1: {
            auto sni = tls_client_hello_sni(handshake);
            const std::string_view shown = sni ? std::string_view(*sni) : "—";
            summary = format_text(FMT_COMPILE("Client Hello ({}), SNI: {}"), version, shown);
            detail = format_text(FMT_COMPILE("TLS: Client Hello, Version: {}, SNI: {}"), version, shown);
            break;
        }
        case 2: {
            auto cipher = tls_cipher_suite_name(handshake);
            const std::string_view shown = cipher ? std::string_view(*cipher) : "—";
            summary = format_text(FMT_COMPILE("Server Hello ({}), Cipher: {}"), version, shown);
            detail = format_text(FMT_COMPILE("TLS: Server Hello, Version: {}, Cipher Suite: {}"), version, shown);
            break;
        }
        case 11:
            summary = "Certificate";
            detail = format_text(FMT_COMPILE("TLS: Certificate, Version: {}"), version);
            break;
        case 14:
            summary = "Server Hello Done";
            detail = "TLS: Server Hello Done";
            break;
        case 16:
            summary = "Client Key Exchange";
            detail = "TLS: Client Key Exchange";
            break;
        default:
            summary = format_text(FMT_COMPILE("Handshake type {}"), handshake_type);
            detail = format_text(FMT_COMPILE("TLS: Handshake type {}, Version: {}"), handshake_type, version);
            break;
    }
    return AppLayerInfo{
        "TLS",
        format_text(FMT_COMPILE("{}:{} → {}:{} {} [{}]"), ctx.src, ctx.src_port, ctx.dst, ctx.dst_port, summary, flags),
        std::move(detail),
        {},
        {},
    };
}

}  // namespace lumacord::collectors::packets
