// Small builders for hand-made frames: each layer wraps the bytes of the layer above it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/packets/frame.hpp"
#include "collectors/packets/reverse_dns.hpp"

namespace frames {

using Bytes = std::vector<std::uint8_t>;

// Takes ints so callers can list plain literals; each is cut to its low 8 bits, so 0x1FF would be
// stored as 0xFF.
inline Bytes bytes(std::initializer_list<int> list) {
    Bytes out;
    for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}
inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// `a` is taken by value, so the caller's buffer keeps its content and the result has to be
// assigned back, as in `out = cat(out, x)`.
inline Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Appends the high byte first, the order network headers use: 0x0800 becomes 08 00. Bits above the
// low 16 are dropped silently, so an oversized length wraps.
inline void put16(Bytes& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
inline void put24(Bytes& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    put16(out, v & 0xFFFF);
}
inline void put32(Bytes& out, std::uint32_t v) {
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
}

using Mac = std::array<std::uint8_t, 6>;
inline constexpr Mac mac_a{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
inline constexpr Mac mac_b{0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb};

// The source is the first address parameter, but the destination goes first on the wire. No
// padding or frame check sequence is added, so a small payload gives a frame under the usual
// 60-byte minimum.
inline Bytes ethernet(unsigned type, const Bytes& payload, Mac src = mac_a, Mac dst = mac_b) {
    Bytes out(dst.begin(), dst.end());
    out.insert(out.end(), src.begin(), src.end());
    put16(out, type);
    return cat(out, payload);
}

using V4 = std::array<std::uint8_t, 4>;
inline constexpr V4 host_a{10, 0, 0, 2};
inline constexpr V4 host_b{10, 0, 0, 1};

inline Bytes ipv4(unsigned protocol, const Bytes& payload, V4 src = host_a, V4 dst = host_b, const Bytes& options = {},
                  unsigned ttl = 64) {
    Bytes out;
    // Version 4 in the high nibble, header length in 32-bit words in the low one: 20 bytes give
    // 0x45, 4 bytes of options give 0x46. Options must therefore be a multiple of 4 and at most 40
    // bytes, or the length is rounded down or spills into the version.
    out.push_back(static_cast<std::uint8_t>(0x40 | ((20 + options.size()) / 4)));
    out.push_back(0);
    // The total length counts the header too, unlike the IPv6 payload length below.
    put16(out, static_cast<unsigned>(20 + options.size() + payload.size()));
    // Identification, flags and fragment offset, bytes 4 to 7; ipv4_fragments overwrites them in
    // place.
    put32(out, 0);
    out.push_back(static_cast<std::uint8_t>(ttl));
    out.push_back(static_cast<std::uint8_t>(protocol));
    // The header checksum stays zero and is not computed.
    put16(out, 0);
    out.insert(out.end(), src.begin(), src.end());
    out.insert(out.end(), dst.begin(), dst.end());
    out = cat(out, options);
    return cat(out, payload);
}

using V6 = std::array<std::uint8_t, 16>;
inline constexpr V6 loopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
// An fe80 address whose ff:fe in the middle marks an interface id derived from a MAC, here
// 00:1a:2b:3c:4d:5e with the universal/local bit flipped to give 02.
inline constexpr V6 link_local6{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1a, 0x2b, 0xff, 0xfe, 0x3c, 0x4d, 0x5e};

inline Bytes ipv6(unsigned next, const Bytes& payload, V6 src = link_local6, V6 dst = loopback6, unsigned hop = 64) {
    Bytes out = bytes({0x60, 0, 0, 0});
    // Counts what follows the 40-byte fixed header, so a Fragment header passed in as part of the
    // payload is included.
    put16(out, static_cast<unsigned>(payload.size()));
    out.push_back(static_cast<std::uint8_t>(next));
    out.push_back(static_cast<std::uint8_t>(hop));
    out.insert(out.end(), src.begin(), src.end());
    out.insert(out.end(), dst.begin(), dst.end());
    return cat(out, payload);
}

// `datagram` (what follows the IP header) split as a sender does, into Ethernet frames of `chunk`
// bytes (a multiple of 8) each but the last: IPv4 with the id, more-fragments flag and offset set,
// IPv6 with a Fragment header (next header 44) after the fixed one.
inline std::vector<Bytes> ipv4_fragments(unsigned protocol, const Bytes& datagram, std::size_t chunk, unsigned id,
                                         V4 src = host_a, V4 dst = host_b) {
    std::vector<Bytes> frames;
    // `chunk` must be above zero or the loop makes no progress. 20 bytes in chunks of 8 give
    // pieces at 0, 8 and 16 of 8, 8 and 4 bytes; an empty datagram gives no frames.
    for (std::size_t at = 0; at < datagram.size(); at += chunk) {
        const std::size_t n = std::min(chunk, datagram.size() - at);
        Bytes ip = ipv4(protocol, Bytes(datagram.begin() + static_cast<std::ptrdiff_t>(at),
                                        datagram.begin() + static_cast<std::ptrdiff_t>(at + n)),
                        src, dst);
        // 0x2000 is the more-fragments bit above the 13-bit offset, which counts 8-byte units. In
        // the 20-byte example the fields are 0x2000, 0x2001 and 0x0002.
        const unsigned more = at + n < datagram.size() ? 0x2000 : 0;
        const unsigned field = more | static_cast<unsigned>(at / 8);
        // Patched after building, since ipv4 has no parameters for these fields. The total length
        // needs no change because it was computed from this piece alone.
        ip[4] = static_cast<std::uint8_t>(id >> 8);
        ip[5] = static_cast<std::uint8_t>(id);
        ip[6] = static_cast<std::uint8_t>(field >> 8);
        ip[7] = static_cast<std::uint8_t>(field);
        frames.push_back(ethernet(0x0800, ip));
    }
    return frames;
}

inline std::vector<Bytes> ipv6_fragments(unsigned next, const Bytes& datagram, std::size_t chunk, std::uint32_t id,
                                         V6 src = link_local6, V6 dst = loopback6) {
    std::vector<Bytes> frames;
    for (std::size_t at = 0; at < datagram.size(); at += chunk) {
        const std::size_t n = std::min(chunk, datagram.size() - at);
        // The fixed header will say 44, so the real protocol moves here, in every fragment; the
        // second byte is reserved.
        Bytes header{static_cast<std::uint8_t>(next), 0};
        // The offset counts 8-byte units in the top 13 bits, so it reads as the byte offset; M is bit 0.
        put16(header, static_cast<unsigned>(at) | (at + n < datagram.size() ? 1u : 0u));
        put32(header, id);
        const Bytes piece(datagram.begin() + static_cast<std::ptrdiff_t>(at),
                          datagram.begin() + static_cast<std::ptrdiff_t>(at + n));
        frames.push_back(ethernet(0x86DD, ipv6(44, cat(header, piece), src, dst)));
    }
    return frames;
}

inline Bytes arp(unsigned op, Mac sender_mac, V4 sender_ip, Mac target_mac, V4 target_ip) {
    // Hardware type 1 (Ethernet), protocol type 0x0800 (IPv4), then the address lengths 6 and 4,
    // which fix the layout of the four addresses below.
    Bytes out = bytes({0, 1, 8, 0, 6, 4});
    put16(out, op);
    out.insert(out.end(), sender_mac.begin(), sender_mac.end());
    out.insert(out.end(), sender_ip.begin(), sender_ip.end());
    out.insert(out.end(), target_mac.begin(), target_mac.end());
    out.insert(out.end(), target_ip.begin(), target_ip.end());
    return out;
}

inline Bytes udp(unsigned sport, unsigned dport, const Bytes& payload) {
    Bytes out;
    put16(out, sport);
    put16(out, dport);
    // The length includes the 8-byte UDP header itself, so an empty payload gives 8.
    put16(out, static_cast<unsigned>(8 + payload.size()));
    // A zero checksum means "not computed" for UDP over IPv4.
    put16(out, 0);
    return cat(out, payload);
}

// Unscoped, so the flags can be combined with | and passed to tcp as a plain unsigned.
enum Flag : std::uint8_t { FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10, URG = 0x20, ECE = 0x40, CWR = 0x80 };

inline Bytes tcp(unsigned sport, unsigned dport, unsigned flags, const Bytes& payload = {}, std::uint32_t seq = 1000,
                 std::uint32_t ack = 0, unsigned window = 64240, const Bytes& options = {}) {
    Bytes out;
    put16(out, sport);
    put16(out, dport);
    put32(out, seq);
    put32(out, ack);
    // The data offset counts 32-bit words and sits in the high nibble: no options give 0x50, 12
    // bytes of options give 0x80. As with IPv4, options must be a multiple of 4 and at most 40
    // bytes.
    out.push_back(static_cast<std::uint8_t>(((20 + options.size()) / 4) << 4));
    out.push_back(static_cast<std::uint8_t>(flags));
    put16(out, window);
    put32(out, 0);  // checksum, urgent pointer
    out = cat(out, options);
    return cat(out, payload);
}

// A DNS query for one question.
inline Bytes dns_query(unsigned id, std::initializer_list<std::string_view> labels, unsigned qtype) {
    Bytes out;
    put16(out, id);
    // Only the recursion-desired bit is set; the response bit stays clear, which makes this a
    // query.
    put16(out, 0x0100);
    put16(out, 1);
    put16(out, 0);
    put32(out, 0);
    for (auto l : labels) {
        // Each label is preceded by its length and a zero byte ends the name: host, lab becomes 4
        // host 3 lab 0. A label must stay under 64 bytes, as the two top bits of the length mark a
        // compression pointer.
        out.push_back(static_cast<std::uint8_t>(l.size()));
        out = cat(out, text(l));
    }
    out.push_back(0);
    put16(out, qtype);
    put16(out, 1);
    return out;
}

// A response that repeats its query's question, as servers do.
inline Bytes dns_reply(unsigned id, std::initializer_list<std::string_view> labels, unsigned rcode) {
    // Type 12 is PTR. The counts come from the query, so the reply carries one question and no
    // answers.
    Bytes out = dns_query(id, labels, 12);
    // Bytes 2 and 3 are the flags, just after the id: 0x81 adds the response bit to recursion
    // desired, and 0x80 is recursion available with the rcode in the low nibble. An rcode of 3
    // gives 81 83.
    out[2] = 0x81;
    out[3] = static_cast<std::uint8_t>(0x80 | rcode);
    return out;
}

// Builds the 12-byte header alone: the question and the `answers` records its counts announce are
// not part of the result.
inline Bytes dns_response(unsigned id, unsigned answers, unsigned rcode) {
    Bytes out;
    put16(out, id);
    put16(out, 0x8180 | rcode);
    put16(out, 1);
    put16(out, answers);
    put32(out, 0);
    return out;
}

// A ClientHello handshake message (from its type byte) with an optional server_name extension,
// placed after one other extension so the walk has to skip something.
inline Bytes client_hello(std::optional<std::string_view> sni) {
    Bytes ext;
    put16(ext, 0x000b);  // ec_point_formats
    put16(ext, 2);
    ext = cat(ext, bytes({1, 0}));
    if (sni) {
        put16(ext, 0x0000);
        // Three nested lengths, each covering what follows it. A 4-byte name gives 9 for the
        // extension, 7 for the name list (type byte, 2-byte length, name) and 4 for the name.
        put16(ext, static_cast<unsigned>(sni->size() + 5));
        put16(ext, static_cast<unsigned>(sni->size() + 3));
        ext.push_back(0);
        put16(ext, static_cast<unsigned>(sni->size()));
        ext = cat(ext, text(*sni));
    }
    Bytes body = bytes({3, 3});
    body.resize(2 + 32, 0xAB);           // random
    body.push_back(0);                   // session id length
    // The length is in bytes, not suites: two suites of two bytes each.
    put16(body, 4);                      // cipher suites
    body = cat(body, bytes({0x13, 0x01, 0xc0, 0x2f}));
    body = cat(body, bytes({1, 0}));     // compression methods
    put16(body, static_cast<unsigned>(ext.size()));
    body = cat(body, ext);
    Bytes out = bytes({1});
    // The 3-byte length leaves out the 4-byte handshake header made of the type and the length
    // itself.
    put24(out, static_cast<unsigned>(body.size()));
    return cat(out, body);
}

inline Bytes server_hello(unsigned cipher) {
    // Same opening as client_hello, but one chosen cipher and one compression byte instead of
    // lists, and the message ends there with no extensions block.
    Bytes body = bytes({3, 3});
    body.resize(2 + 32, 0xCD);
    body.push_back(0);
    put16(body, cipher);
    body.push_back(0);
    Bytes out = bytes({2});
    put24(out, static_cast<unsigned>(body.size()));
    return cat(out, body);
}

// The length covers only the bytes passed in, so a part of a handshake message can be wrapped as a
// record of its own. Type 0x16 is handshake.
inline Bytes tls_record(const Bytes& handshake, unsigned major = 3, unsigned minor = 1, unsigned type = 0x16) {
    Bytes out = bytes({static_cast<int>(type), static_cast<int>(major), static_cast<int>(minor)});
    put16(out, static_cast<unsigned>(handshake.size()));
    return cat(out, handshake);
}

// A resolver for tests: never runs `host`; answers from a fixed table.
inline lumacord::collectors::packets::DnsResolver quiet_resolver(
    std::vector<std::pair<std::string, std::string>> names = {}) {
    // The table is moved into the lambda, so it lives as long as the lookup function. The first
    // matching address wins, and an unknown one yields no name rather than an error.
    return lumacord::collectors::packets::DnsResolver(
        [names = std::move(names)](const std::string& address) -> std::optional<std::string> {
            for (const auto& [a, n] : names)
                if (a == address) return n;
            return std::nullopt;
        });
}

}  // namespace frames
