/*
 * Checks how DNS messages become a summary, a detail line and an id, first by handing raw bytes to
 * parse_dns_message and then by sending them through dissect_transport over UDP and TCP. Messages
 * come from the shared frame builders, or from header plus loose bytes where a malformed question
 * is wanted. The transport tests also show that the protocol name follows the port even when the
 * message is too short to decode.
 */
#include <gtest/gtest.h>

#include "collectors/packets/app_layer.hpp"
#include "collectors/packets/transport.hpp"
#include "frames.hpp"

using namespace lumacord::collectors::packets;
using namespace frames;

namespace {

// Four 16-bit fields and four zero bytes make the fixed 12-byte header, so whatever a test appends
// starts at offset 12, the 0x0C that the compression pointers below hold.
frames::Bytes header(unsigned id, unsigned flags, unsigned qd, unsigned an) {
    frames::Bytes out;
    put16(out, id);
    put16(out, flags);
    put16(out, qd);
    put16(out, an);
    put32(out, 0);
    return out;
}

// A refused message becomes "(none)", so the table can compare it like a summary instead of
// dereferencing an empty optional.
std::pair<std::string, std::string> texts(const frames::Bytes& m) {
    auto r = parse_dns_message(m);
    return r ? std::pair{r->summary, r->detail} : std::pair{std::string("(none)"), std::string()};
}

}  // namespace

TEST(DnsMessage, QueriesAndResponses) {
    const frames::Bytes q = header(1, 0x0100, 1, 0);
    // 130 one-letter labels, two more than are read, then the end of the name and type 1 (A).
    // Parsing stops before it reaches that type, so the summary shows "?" and not "A".
    const frames::Bytes long_name = [&] {
        frames::Bytes m = q;
        for (int i = 0; i < 130; ++i) m = cat(m, bytes({1, 'a'}));
        return cat(m, bytes({0, 0, 1}));
    }();
    struct Case {
        frames::Bytes message;
        std::string summary;
    } cases[] = {
        {dns_query(9, {"example", "com"}, 1), "DNS Query A example.com"},
        {dns_query(9, {"example", "com"}, 28), "DNS Query AAAA example.com"},
        {dns_query(9, {"2", "0", "77", "10", "in-addr", "arpa"}, 12), "DNS Query PTR 2.0.77.10.in-addr.arpa"},
        {dns_query(9, {"x"}, 99), "DNS Query ? x"},
        {dns_response(9, 0, 3), "DNS Response, 0 answers, Name Error (NXDOMAIN)"},
        {dns_response(9, 2, 0), "DNS Response, 2 answers, No Error"},
        {dns_response(9, 0, 1), "DNS Response, 0 answers, Format Error"},
        {dns_response(9, 0, 2), "DNS Response, 0 answers, Server Failure"},
        {dns_response(9, 0, 4), "DNS Response, 0 answers, Not Implemented"},
        {dns_response(9, 0, 5), "DNS Response, 0 answers, Refused"},
        {dns_response(9, 0, 9), "DNS Response, 0 answers, Unknown"},
        // A response's question is never read: garbage after the header changes nothing.
        {cat(dns_response(9, 1, 0), bytes({0xC0, 0xC0, 63})), "DNS Response, 1 answers, No Error"},
        // The name runs off the end: no name and no type.
        {cat(q, bytes({7, 'e', 'x', 'a'})), "DNS Query ? ?"},
        {cat(q, bytes({3, 'w', 'w', 'w'})), "DNS Query ? ?"},
        // A compression pointer at the start of the question ends the name; the type follows it.
        {cat(q, bytes({0xC0, 0x0C, 0, 28, 0, 1})), "DNS Query AAAA ?"},
        // A pointer that points at itself is never followed.
        {cat(q, bytes({3, 'w', 'w', 'w', 0xC0, 0x0C, 0, 1})), "DNS Query A www"},
        // 0x40..0xBF are read as label lengths.
        {cat(q, cat(bytes({0x40}), cat(frames::Bytes(0x40, 'b'), bytes({0, 0, 16})))),
         "DNS Query TXT " + std::string(0x40, 'b')},
        {cat(q, cat(bytes({0x40}), frames::Bytes(10, 'b'))), "DNS Query ? ?"},
        // 128 labels at most; the type is read where the 129th starts (bytes 1, 'a' = 0x0161).
        {long_name, "DNS Query ? " + [] {
             std::string n = "a";
             // One label is already in n, so 127 rounds give 128 labels.
             for (int i = 1; i < 128; ++i) n += ".a";
             return n;
         }()},
        {q, "DNS Query ? ?"},
        {frames::Bytes(11, 0), "(none)"},
    };
    for (const auto& c : cases) EXPECT_EQ(texts(c.message).first, c.summary) << c.summary;

    EXPECT_EQ(texts(dns_query(9, {"n"}, 1)).second, "DNS: Query, Questions: 1, Name: n, Type: A");
    EXPECT_EQ(texts(dns_response(9, 0, 3)).second, "DNS: Response, Answers: 0, Rcode: Name Error (NXDOMAIN)");
    // The two bytes of the id differ, so reading them in the wrong order would give 0xCDAB and
    // fail here.
    EXPECT_EQ(parse_dns_message(dns_query(0xABCD, {"n"}, 1))->id, 0xABCD);
}

TEST(DnsMessage, InvalidUtf8InLabelsIsReplaced) {
    // 0xff cannot occur in UTF-8, so it is replaced by U+FFFD while the 'a' after it is kept. The
    // message ends right after the type, which is still reported without a class.
    auto r = parse_dns_message(cat(header(1, 0, 1, 0), bytes({2, 0xff, 'a', 0, 0, 1})));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->summary, "DNS Query A \uFFFDa");
}

TEST(DnsDissectors, UdpMdnsAndTcp) {
    // The last detail line is the one of the innermost layer decoded, here the DNS line when the
    // message parses.
    auto name = [](std::uint8_t proto, const frames::Bytes& t) {
        DetailLines details;
        auto info = dissect_transport(proto, t, "10.0.0.2", "10.0.0.1", details);
        return std::pair{info.protocol, details.lines().back()};
    };
    const auto query = dns_query(1, {"host", "lab"}, 1);
    EXPECT_EQ(name(17, udp(40000, 53, query)), (std::pair<std::string, std::string>{
                                                  "DNS", "DNS: Query, Questions: 1, Name: host.lab, Type: A"}));
    EXPECT_EQ(name(17, udp(5353, 5353, query)).first, "mDNS");
    // Port 5353 on one side is enough and wins over port 53 on the other.
    EXPECT_EQ(name(17, udp(53, 5353, query)).first, "mDNS");
    EXPECT_EQ(name(17, udp(53, 40000, frames::Bytes(11, 0))).first, "DNS");  // the port's name, not the dissector

    // Over TCP a message follows a two-byte length. The high byte is written as 0, so the query
    // has to stay below 256 bytes.
    frames::Bytes framed = bytes({0, static_cast<int>(query.size())});
    framed = cat(framed, query);
    DetailLines details;
    auto t = dissect_transport(6, tcp(40000, 53, PSH | ACK, framed), "10.0.0.2", "10.0.0.1", details);
    EXPECT_EQ(t.protocol, "DNS");
    EXPECT_EQ(t.info, "10.0.0.2 → 10.0.0.1 DNS Query A host.lab");
    EXPECT_EQ(t.dns_id, 1);
    // 13 bytes carry an 11-byte message: not DNS; TLS and HTTP decline too.
    DetailLines short_details;
    auto short_tcp = dissect_transport(6, tcp(40000, 53, PSH | ACK, frames::Bytes(13, 0)), "a", "b", short_details);
    EXPECT_EQ(short_tcp.protocol, "DNS");
    // The single line is the transport's own; a decoded message would have added a second one.
    EXPECT_EQ(short_details.lines().size(), 1u);
    EXPECT_FALSE(short_tcp.dns_id);
    EXPECT_TRUE(short_tcp.info.starts_with("a:40000 → b:53 [PSH,ACK]"));
}
