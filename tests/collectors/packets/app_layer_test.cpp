/*
 * Checks how the application-layer dissectors name a payload and describe it in an info line and a
 * detail line. Some tests call a dissector directly; others go through over_udp, which adds a UDP
 * header and runs dissect_transport, so the choice between dissectors counts too. There, a
 * dissector that does not match or returns nothing leaves the payload to the next one, and when
 * none takes it the transport names it by its port. The order of the dissector lists is therefore
 * part of the behaviour, and the last test fixes it.
 */
#include "collectors/packets/app_layer.hpp"

#include <gtest/gtest.h>

#include "collectors/packets/transport.hpp"
#include "frames.hpp"

using namespace lumacord::collectors::packets;
using namespace frames;

namespace {

const DissectContext ctx{"10.0.0.2", "239.255.255.250", 40000, 1900};

// Sends the payload through the whole transport step, with 17 as the IP protocol number of UDP. If
// details is given, it receives all the lines written; callers look at the last one, where the
// application's line is expected.
TransportInfo over_udp(unsigned sport, unsigned dport, const frames::Bytes& payload,
                       std::vector<std::string>* details = nullptr) {
    DetailLines lines;
    auto t = dissect_transport(17, udp(sport, dport, payload), "10.0.0.2", "10.0.0.1", lines);
    if (details) *details = lines.lines();
    return t;
}

}  // namespace

// Both ports must be 67 or 68, in any combination. The first payload byte then selects the text: 1
// is a client message, 2 a server message, and another value is shown as a number.
TEST(Dhcp, PortsAndOpCodes) {
    const DhcpDissector dhcp;
    EXPECT_TRUE(dhcp.matches(68, 67, {}));
    EXPECT_TRUE(dhcp.matches(67, 67, {}));
    EXPECT_TRUE(dhcp.matches(68, 68, {}));
    EXPECT_FALSE(dhcp.matches(68, 53, {}));

    std::vector<std::string> details;
    // With no payload there is no op byte to read, yet the ports alone still make it DHCP.
    auto empty = over_udp(68, 67, {}, &details);
    EXPECT_EQ(empty.info, "10.0.0.2 → 10.0.0.1 DHCP");
    EXPECT_EQ(details.back(), "DHCP: DHCP");
    EXPECT_EQ(over_udp(68, 67, bytes({1, 1, 6})).info, "10.0.0.2 → 10.0.0.1 DHCP Discover/Request");
    EXPECT_EQ(over_udp(67, 68, bytes({2})).info, "10.0.0.2 → 10.0.0.1 DHCP Offer/ACK");
    EXPECT_EQ(over_udp(67, 68, bytes({9})).info, "10.0.0.2 → 10.0.0.1 DHCP op=9");
    // Only one DHCP port: the service name of 68 names it instead.
    EXPECT_EQ(over_udp(68, 40000, bytes({1})).protocol, "DHCP-C");
}

TEST(Ntp, VersionAndMode) {
    struct Case {
        // The low three bits are the mode and the three above them the version. 0x23 is 00 100
        // 011, so version 4 and mode 3, client; 0x1c is 00 011 100, so version 3 and mode 4,
        // server. Modes 0 and 7 are shown as Unknown.
        int first;
        std::string text;
    } cases[] = {{0x23, "NTPv4 Client"}, {0x1c, "NTPv3 Server"}, {0x27, "NTPv4 Unknown"},
                 {0x20, "NTPv4 Unknown"}, {0x19, "NTPv3 Symmetric Active"}, {0x26, "NTPv4 Control"}};
    for (const auto& c : cases) {
        std::vector<std::string> details;
        auto t = over_udp(40000, 123, bytes({c.first, 0, 0}), &details);
        EXPECT_EQ(t.protocol, "NTP");
        EXPECT_EQ(t.info, "10.0.0.2 → 10.0.0.1 " + c.text);
        EXPECT_EQ(details.back(), "NTP: " + c.text);
    }
    EXPECT_EQ(over_udp(123, 123, {}).info, "10.0.0.2 → 10.0.0.1 NTP");
    // Port 53 to 123 with less than a DNS header: DNS declines and NTP, next that matches, names it.
    EXPECT_EQ(over_udp(53, 123, bytes({0x23, 0, 0, 0})).protocol, "NTP");
}

// The start line decides the kind of message, and the headers fill in the rest. A missing header
// is shown as a dash in the detail, but the info line has its own fallbacks: "*" for a search
// without ST, and the ST value for a response without SERVER.
TEST(Ssdp, SearchNotifyAndResponse) {
    const SsdpDissector ssdp;
    struct Case {
        std::string payload, info, detail;
    } cases[] = {
        {"M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\n\r\n",
         "M-SEARCH ssdp:all", "SSDP: M-SEARCH, ST: ssdp:all"},
        {"M-SEARCH * HTTP/1.1\r\nst:ssdp:all\r\n\r\n", "M-SEARCH ssdp:all", "SSDP: M-SEARCH, ST: ssdp:all"},
        {"M-SEARCH * HTTP/1.1\r\nMX: 1\r\n\r\n", "M-SEARCH *", "SSDP: M-SEARCH, ST: —"},
        {"NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n", "NOTIFY upnp:rootdevice ssdp:alive",
         "SSDP: NOTIFY, NT: upnp:rootdevice, NTS: ssdp:alive"},
        {"NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\n", "NOTIFY upnp:rootdevice ",
         "SSDP: NOTIFY, NT: upnp:rootdevice, NTS: —"},
        {"HTTP/1.1 200 OK\r\nST: urn:x\r\nSERVER: Linux UPnP/1.0\r\n", "Response Linux UPnP/1.0",
         "SSDP: Response, Server: Linux UPnP/1.0"},
        {"HTTP/1.1 200 OK\r\nST: urn:x\r\n", "Response urn:x", "SSDP: Response, Server: —"},
    };
    for (const auto& c : cases) {
        auto r = ssdp.dissect(text(c.payload), ctx);
        ASSERT_TRUE(r) << c.payload;
        EXPECT_EQ(r->protocol, "SSDP");
        EXPECT_EQ(r->info, "10.0.0.2 → 239.255.255.250 " + c.info);
        EXPECT_EQ(r->detail, c.detail);
    }
    // The start line must be complete and at the very first byte; a leading line break or one
    // missing letter makes the dissector decline.
    for (std::string other : {"", "\r\nM-SEARCH", "GET / HTTP/1.1\r\n", "M-SEARC"}) EXPECT_FALSE(ssdp.dissect(text(other), ctx)) << other;
    // Not claimed: the transport names it by the port.
    EXPECT_EQ(over_udp(40000, 1900, text("hello")).protocol, "SSDP");
    // Len counts the UDP header as well: 8 bytes plus the 5 of "hello" is 13.
    EXPECT_EQ(over_udp(40000, 1900, text("hello")).info, "10.0.0.2:40000 → 10.0.0.1:1900 Len=13 (SSDP)");
}

TEST(HttpHeaderValue, AnyLineAnyCaseTrimmed) {
    // Host occurs twice, the second time after the blank line. The first match wins, so the body's
    // value is not returned.
    const std::string text = "GET / HTTP/1.1\r\nhOsT:   example.org \t\r\nX-Empty:\r\n\r\nhost: body\n";
    EXPECT_EQ(http_header_value(text, "Host"), "example.org");
    // A header that is present without a value gives an empty string; only an absent one gives
    // nullopt.
    EXPECT_EQ(http_header_value(text, "x-empty"), "");
    EXPECT_EQ(http_header_value(text, "Missing"), std::nullopt);
    // The search does not stop at the blank line that ends the headers, so a matching line in the
    // body is found when no header has the name.
    EXPECT_EQ(http_header_value("POST / HTTP/1.1\r\n\r\nHost: in-body", "Host"), "in-body");
    // The colon must follow the name directly; a blank before it means no match.
    EXPECT_EQ(http_header_value("Host : spaced", "Host"), std::nullopt);
    // Trimming covers Unicode blanks too, here a no-break space and an ideographic space.
    EXPECT_EQ(http_header_value("Host:\u00a0nbsp\u3000", "Host"), "nbsp");
}

TEST(Quic, HeadersVersionsAndSearch) {
    const QuicDissector quic;
    const DissectContext c{"10.0.0.2", "10.0.0.1", 50000, 443};
    // Cuts off the address prefix by its length in bytes, so the multi-byte arrow counts the same
    // on both sides. "(none)" stands for a payload the dissector declined.
    auto info = [&](const frames::Bytes& p) {
        auto r = quic.dissect(p, c);
        return r ? r->info.substr(std::string("10.0.0.2:50000 → 10.0.0.1:443 ").size()) : "(none)";
    };
    // Dereferences the result without a check, so it may only be given payloads that the dissector
    // accepts.
    auto detail = [&](const frames::Bytes& p) { return quic.dissect(p, c)->detail; };

    // In 0x40 the top bit is clear, which marks a short header. It carries no version, so a single
    // byte is enough to name it.
    EXPECT_EQ(info(bytes({0x40, 1, 2, 3})), "Protected Payload (1-RTT)");
    EXPECT_EQ(detail(bytes({0x40})), "QUIC: Short Header, Protected Payload");
    // A long header needs its first byte and a four-byte version, five bytes in all.
    EXPECT_EQ(info(bytes({0xc0, 0, 0, 0})), "(none)");  // long header of 4 bytes
    EXPECT_EQ(info(bytes({0xc0, 0, 0, 0, 1})), "QUIC v1 Initial");  // 5 to 7 bytes: no search
    EXPECT_EQ(detail(bytes({0xc0, 0, 0, 0, 1})), "QUIC: Initial v1, Version: v1 (0x00000001)");
    EXPECT_EQ(info(bytes({0xe0, 0x6b, 0x33, 0x43, 0xcf})), "QUIC v2 Handshake");
    // 0xf0 has both type bits set, which gives Retry. Each byte of the version ends in the hex
    // digit a, the pattern QUIC reserves for greasing.
    EXPECT_EQ(info(bytes({0xf0, 0x1a, 0x2a, 0x3a, 0x4a})), "QUIC Greased Retry");
    EXPECT_EQ(detail(bytes({0xf0, 0x1a, 0x2a, 0x3a, 0x4a})), "QUIC: Retry Greased, Version: Greased (0x1a2a3a4a)");
    EXPECT_EQ(info(bytes({0xd0, 0, 0, 0, 0})), "QUIC Version Negotiation 0-RTT");
    EXPECT_EQ(info(bytes({0xc0, 0xff, 0, 0, 0x1d})), "QUIC Unknown Initial");
    frames::Bytes initial = bytes({0xc3, 0, 0, 0, 1});
    initial.resize(50, 0);  // 8 to 50 bytes: too short for the search
    // At this size the line gets an SNI part even though no name was found; the five-byte packet
    // above has none.
    EXPECT_EQ(info(initial), "QUIC v1 Initial SNI: —");
    EXPECT_EQ(detail(initial), "QUIC: Initial v1, Version: v1 (0x00000001), SNI: —");

    // A ClientHello in the clear after some header bytes is found.
    const frames::Bytes plain = cat(bytes({0xc3, 0, 0, 0, 1, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0}),
                                    client_hello("quic.example"));
    EXPECT_EQ(info(plain), "QUIC v1 Initial SNI: quic.example");
    // Only the first plausible header is tried.
    const frames::Bytes decoy = cat(cat(bytes({0xc3, 0, 0, 0, 1}), client_hello(std::nullopt)), client_hello("later"));
    // The first hello carries no server name, so the result is a dash although the second one has
    // a name.
    EXPECT_EQ(info(decoy), "QUIC v1 Initial SNI: —");
    // At 51 bytes the input is just long enough to be searched, and the zeros contain no hello.
    EXPECT_EQ(quic_find_client_hello(frames::Bytes(51, 0)), std::nullopt);
    EXPECT_EQ(quic_find_client_hello(frames::Bytes(3, 1)), std::nullopt);

    // An empty payload has no first byte to judge, so QUIC does not match and port 443 supplies
    // the name HTTPS.
    EXPECT_FALSE(quic.matches(50000, 443, {}));
    EXPECT_EQ(over_udp(50000, 443, {}).protocol, "HTTPS");
}

TEST(DissectorLists, OrderIsFixed) {
    // The sizes are asserted before the lists are indexed. DNS comes first in both lists; QUIC is
    // last for UDP and HTTP last for TCP.
    ASSERT_EQ(udp_dissectors().size(), 5u);
    ASSERT_EQ(tcp_dissectors().size(), 3u);
    EXPECT_NE(dynamic_cast<const DnsDissector*>(udp_dissectors()[0]), nullptr);
    EXPECT_NE(dynamic_cast<const QuicDissector*>(udp_dissectors()[4]), nullptr);
    EXPECT_NE(dynamic_cast<const DnsTcpDissector*>(tcp_dissectors()[0]), nullptr);
    EXPECT_NE(dynamic_cast<const HttpDissector*>(tcp_dissectors()[2]), nullptr);
    // Any 12-byte payload on port 53 is DNS, even to port 123.
    EXPECT_EQ(over_udp(53, 123, frames::Bytes(12, 0x23)).protocol, "DNS");
}
