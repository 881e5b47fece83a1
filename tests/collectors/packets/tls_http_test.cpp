/*
 * Feeds hand-built TLS records and HTTP text to the two dissectors and compares the protocol, the
 * one-line info and the detail text they return. Helpers from frames.hpp build the bytes, and two
 * small wrappers pass them on with one fixed context, so a case differs from the next only in its
 * payload. Other tests call the server-name and cipher-suite parsers directly on a handshake
 * message without its record header, to check what they do with lengths that are false or cut
 * short.
 */
#include <gtest/gtest.h>

#include "collectors/packets/app_layer.hpp"
#include "frames.hpp"

using namespace lumacord::collectors::packets;
using namespace frames;

namespace {

// TLS and HTTP are both tried on these same ports, so what tells them apart here is the payload
// and not the port.
const DissectContext ctx{"10.0.0.2", "10.0.0.1", 50000, 8443};

// A new dissector for each call, so no member state passes from one case to the next.
std::optional<AppLayerInfo> tls(const frames::Bytes& p) { return TlsDissector{}.dissect(p, ctx, "PSH,ACK"); }
std::optional<AppLayerInfo> http(std::string_view p) { return HttpDissector{}.dissect(text(p), ctx, "PSH,ACK"); }

}  // namespace

TEST(Tls, HandshakeMessages) {
    const frames::Bytes whole_server_hello = server_hello(0x1301);
    // 38 bytes are the type (1), length (3), version (2) and random (32). The cut falls just
    // before the session id length, so the cipher suite can't be reached and shows as "—".
    const frames::Bytes short_server_hello(whole_server_hello.begin(), whole_server_hello.begin() + 38);
    // The version shown comes from the record header: the same client hello reads TLS 1.0 in a
    // default record and TLS 1.2 in a 3,3 one. Pairs with no known name, such as 3,5 or 4,0, give
    // plain "TLS". A cipher suite without a name is printed in hex.
    struct Case {
        frames::Bytes record;
        std::string summary, detail;
    } cases[] = {
        {tls_record(client_hello("example.org")), "Client Hello (TLS 1.0), SNI: example.org",
         "TLS: Client Hello, Version: TLS 1.0, SNI: example.org"},
        {tls_record(client_hello(std::nullopt), 3, 3), "Client Hello (TLS 1.2), SNI: —",
         "TLS: Client Hello, Version: TLS 1.2, SNI: —"},
        {tls_record(server_hello(0x1301), 3, 3), "Server Hello (TLS 1.2), Cipher: TLS_AES_128_GCM_SHA256",
         "TLS: Server Hello, Version: TLS 1.2, Cipher Suite: TLS_AES_128_GCM_SHA256"},
        {tls_record(server_hello(0xC02D), 3, 4), "Server Hello (TLS 1.3), Cipher: 0xc02d",
         "TLS: Server Hello, Version: TLS 1.3, Cipher Suite: 0xc02d"},
        {tls_record(short_server_hello, 3, 3),
         "Server Hello (TLS 1.2), Cipher: —", "TLS: Server Hello, Version: TLS 1.2, Cipher Suite: —"},
        {tls_record(bytes({11, 0, 0, 3, 0, 0, 0}), 3, 0), "Certificate", "TLS: Certificate, Version: SSL 3.0"},
        {tls_record(bytes({14, 0, 0, 0}), 3, 3), "Server Hello Done", "TLS: Server Hello Done"},
        {tls_record(bytes({16, 0, 0, 0}), 3, 3), "Client Key Exchange", "TLS: Client Key Exchange"},
        {tls_record(bytes({4, 0, 0, 0}), 3, 2), "Handshake type 4", "TLS: Handshake type 4, Version: TLS 1.1"},
        {tls_record(bytes({4, 0, 0, 0}), 3, 5), "Handshake type 4", "TLS: Handshake type 4, Version: TLS"},
        {tls_record(bytes({4, 0, 0, 0}), 4, 0), "Handshake type 4", "TLS: Handshake type 4, Version: TLS"},
    };
    for (const auto& c : cases) {
        auto r = tls(c.record);
        ASSERT_TRUE(r) << c.summary;
        EXPECT_EQ(r->protocol, "TLS");
        EXPECT_EQ(r->info, "10.0.0.2:50000 → 10.0.0.1:8443 " + c.summary + " [PSH,ACK]");
        EXPECT_EQ(r->detail, c.detail);
    }
    auto zero_length = tls_record(client_hello("x"));
    // Bytes 3 and 4 of a record hold its length.
    zero_length[3] = zero_length[4] = 0;
    // Not taken as TLS: a handshake record of length zero, application data (type 0x17), major
    // version 2, and a header whose one promised byte is absent.
    for (const frames::Bytes& p : {zero_length, tls_record(frames::Bytes(40, 1), 3, 3, 0x17), tls_record(bytes({1}), 2, 0),
                                   bytes({0x16, 3, 1, 0, 1})})
        EXPECT_FALSE(tls(p));
}

TEST(Tls, ServerNameWalkStaysInsideTheMessage) {
    EXPECT_EQ(tls_client_hello_sni(client_hello("a.example")), "a.example");
    // Extensions that claim more bytes than there are: walked only to the end of the message.
    auto overclaim = client_hello("a.example");
    // Type, length, version, random, empty session id, suite list length, two suites, and
    // compression: 47 bytes, where the two-byte length of the extensions starts.
    const std::size_t ext_len_at = 1 + 3 + 2 + 32 + 1 + 2 + 4 + 2;
    overclaim[ext_len_at] = 0xFF;
    overclaim[ext_len_at + 1] = 0xFF;
    EXPECT_EQ(tls_client_hello_sni(overclaim), "a.example");
    // A name longer than the message, and every cut of a valid message: no result, no overread.
    auto full = client_hello("abcdefghij");
    auto long_name = full;
    // The ten-letter name ends the message, so the byte 11 from the end is the low byte of its
    // length: 10 becomes 200.
    long_name[long_name.size() - 11] = 200;
    EXPECT_EQ(tls_client_hello_sni(long_name), std::nullopt);
    // As the name comes last, even the longest cut, one byte short, leaves it incomplete.
    for (std::size_t n = 0; n < full.size(); ++n)
        EXPECT_EQ(tls_client_hello_sni(frames::Bytes(full.begin(), full.begin() + static_cast<long>(n))), std::nullopt) << n;
    EXPECT_EQ(tls_cipher_suite_name(frames::Bytes(38, 0)), std::nullopt);
}

TEST(Http, RequestAndResponseLines) {
    // The summary is what follows the endpoints in info; unlike TLS, no flags come after it. Host
    // precedes Content-Type in the detail whatever their order in the payload. A first line is cut
    // after 80: "GET /" and 76 letters make 81, so 75 letters stay before the "…".
    struct Case {
        std::string payload, summary, detail;
    } cases[] = {
        {"GET /index.html HTTP/1.1\r\nHost: h.lab\r\nAccept: */*\r\n\r\n", "GET /index.html HTTP/1.1 (h.lab)",
         "HTTP: GET /index.html HTTP/1.1, Host: h.lab"},
        {"GET /index.html HTTP/1.1\r\n\r\n", "GET /index.html HTTP/1.1", "HTTP: GET /index.html HTTP/1.1"},
        {"HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nHost: h.lab\r\n\r\n", "HTTP/1.1 404 Not Found",
         "HTTP: HTTP/1.1 404 Not Found, Host: h.lab, Content-Type: text/html"},
        {"POST /api HTTP/1.1\r\nContent-Length: 20\r\n\r\nhost: in.body\r\n", "POST /api HTTP/1.1 (in.body)",
         "HTTP: POST /api HTTP/1.1, Host: in.body"},
        {"PUT ", "PUT ", "HTTP: PUT "},
        {"OPTIONS * HTTP/1.1\n", "OPTIONS * HTTP/1.1", "HTTP: OPTIONS * HTTP/1.1"},
        {"GET /" + std::string(76, 'a') + "\r\n", "GET /" + std::string(75, 'a') + "…",
         "HTTP: GET /" + std::string(75, 'a') + "…"},
    };
    for (const auto& c : cases) {
        auto r = http(c.payload);
        ASSERT_TRUE(r) << c.payload;
        EXPECT_EQ(r->protocol, "HTTP");
        EXPECT_EQ(r->info, "10.0.0.2:50000 → 10.0.0.1:8443 " + c.summary);
        EXPECT_EQ(r->detail, c.detail);
    }
    // 81 bytes but fewer characters: all kept, and still "…".
    std::string line = "GET /" + std::string(36, 'a');
    for (int i = 0; i < 20; ++i) line += "é";  // 41 + 40 = 81 bytes, 61 characters
    ASSERT_EQ(line.size(), 81u);
    EXPECT_EQ(http(line + "\r\n")->detail, "HTTP: " + line + "…");

    // The method must stand at the very first byte, in capitals and with its space: "PUT " alone
    // passed above, "GET" with a line end does not.
    for (std::string_view other : {"get / HTTP/1.1\r\n", "GET\r\n", "GE", "HTTP", "\r\nGET / HTTP/1.1", "SSH-2.0-x\r\n"})
        EXPECT_FALSE(http(other)) << other;
}
