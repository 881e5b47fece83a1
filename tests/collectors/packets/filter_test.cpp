/*
 * Checks display filters in two halves: parse_display_filter must turn a text into the expected
 * FilterExpr tree or into nothing, and FilterExpr::matches must pick the right packet records. The
 * parser tests compare whole trees made by the small builders at the top. The matching test parses
 * a text, runs the tree over a fixed set of records and compares the records it kept. Very long
 * and deeply negated texts are covered too, because a recursive parser or matcher could exhaust
 * the stack on them.
 */
#include "collectors/packets/filter.hpp"

#include <gtest/gtest.h>

using namespace lumacord::collectors::packets;
using Kind = FilterExpr::Kind;

namespace {

// These builders set the unused fields to empty or zero, because the tests compare whole trees and
// a leftover value would make equal filters differ.
FilterExpr leaf(Kind k, std::string text) {
    return FilterExpr{.kind = k, .text = std::move(text), .number = 0, .operands = {}};
}
FilterExpr num(Kind k, std::uint32_t n) { return FilterExpr{.kind = k, .text = {}, .number = n, .operands = {}}; }
FilterExpr op(Kind k, std::vector<FilterExpr> operands) {
    return FilterExpr{.kind = k, .text = {}, .number = 0, .operands = std::move(operands)};
}
// A negation is a node with exactly one operand, so "!!arp" becomes two nested nodes and is not
// cancelled out.
FilterExpr neg(FilterExpr e) { return op(Kind::Not, {std::move(e)}); }

// Sets the fields that most rows match on; stream, payload text and host names are added by the
// test where needed. Missing ports and flags stay empty, which differs from zero and matters when
// a filter asks for the transport.
PacketRecord rec(std::string protocol, std::string src, std::string dst, std::optional<std::uint16_t> sport,
                 std::optional<std::uint16_t> dport, std::optional<std::uint8_t> flags, std::string info = {}) {
    PacketRecord r;
    r.protocol = std::move(protocol);
    r.src = std::move(src);
    r.dst = std::move(dst);
    r.src_port = sport;
    r.dst_port = dport;
    r.tcp_flags = flags;
    r.info = std::move(info);
    return r;
}

}  // namespace

TEST(ParseDisplayFilter, EveryFormGivesItsTree) {
    // The rows fix the grammar. "and" binds tighter than "or", so "tcp or udp and dns" is Or(TCP,
    // And(UDP, DNS)), and a run of equal operators gives one flat node: "a AND b And c" has three
    // operands, not two nested pairs. A lone word that is no protocol, keyword form or address
    // becomes a Contains leaf in lower case, and quotes turn even "tcp" into such a text.
    // Parentheses do not group; they are ordinary characters.
    struct Case {
        const char* text;
        std::optional<FilterExpr> want;
    } cases[] = {
        {"tcp", leaf(Kind::Protocol, "TCP")},
        {"Tcp", leaf(Kind::Protocol, "TCP")},
        {"mdns", leaf(Kind::Protocol, "MDNS")},
        {"ICMPv6", leaf(Kind::Protocol, "ICMPV6")},
        {"port 53", num(Kind::Port, 53)},
        {"port == 53", num(Kind::Port, 53)},
        {"port = 53", num(Kind::Port, 53)},
        {"port==53", num(Kind::Port, 53)},
        {"PORT 53", num(Kind::Port, 53)},
        {"port +80", num(Kind::Port, 80)},
        {"port 0080", num(Kind::Port, 80)},
        {"port 65535", num(Kind::Port, 65535)},
        {"stream 4", num(Kind::Stream, 4)},
        {"stream 4294967295", num(Kind::Stream, 4294967295u)},
        {"ip.src == 10.0.0.5", leaf(Kind::SrcAddr, "10.0.0.5")},
        {"IP.DST==FE80::1", leaf(Kind::DstAddr, "fe80::1")},
        {"192.168", leaf(Kind::AnyAddr, "192.168")},
        {"192.168.1.1x", leaf(Kind::Contains, "192.168.1.1x")},
        {"contains Login", leaf(Kind::Contains, "login")},
        {"contains \"user agent\"", leaf(Kind::Contains, "user agent")},
        {"'user agent'", leaf(Kind::Contains, "user agent")},
        {"'tcp'", leaf(Kind::Contains, "tcp")},
        {"(tcp)", leaf(Kind::Contains, "(tcp)")},
        {"and", leaf(Kind::Contains, "and")},
        {"port", leaf(Kind::Contains, "port")},  // keywords whose operands are missing are words
        {"contains", leaf(Kind::Contains, "contains")},
        {"==", leaf(Kind::Contains, "==")},
        {"ÄRGER", leaf(Kind::Contains, "ärger")},
        {"'unterminated  ", leaf(Kind::Contains, "unterminated")},
        {"say'hi'", leaf(Kind::Contains, "say'hi'")},
        {"!arp", neg(leaf(Kind::Protocol, "ARP"))},
        {"not arp", neg(leaf(Kind::Protocol, "ARP"))},
        {"! arp", neg(leaf(Kind::Protocol, "ARP"))},
        {"!!arp", neg(neg(leaf(Kind::Protocol, "ARP")))},
        {"tcp and port 443", op(Kind::And, {leaf(Kind::Protocol, "TCP"), num(Kind::Port, 443)})},
        {"tcp or udp and dns",
         op(Kind::Or, {leaf(Kind::Protocol, "TCP"),
                       op(Kind::And, {leaf(Kind::Protocol, "UDP"), leaf(Kind::Protocol, "DNS")})})},
        {"not tcp and udp", op(Kind::And, {neg(leaf(Kind::Protocol, "TCP")), leaf(Kind::Protocol, "UDP")})},
        {"a AND b And c",
         op(Kind::And, {leaf(Kind::Contains, "a"), leaf(Kind::Contains, "b"), leaf(Kind::Contains, "c")})},
        {"\u3000dns\u00a0", leaf(Kind::Protocol, "DNS")},  // Unicode white space is trimmed
        {"x\u2003or\ty", op(Kind::Or, {leaf(Kind::Contains, "x"), leaf(Kind::Contains, "y")})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_display_filter(c.text), c.want);
    }
}

TEST(ParseDisplayFilter, InvalidTextsGiveNoFilter) {
    // The groups are blank text, two terms with no operator between them, operators that lack an
    // operand, a comparison sign where "stream" takes none or where "ip.src" needs one, and
    // numbers that are not plain decimals in range: 70000 is above the port limit of 65535. In the
    // last text the quotes make "port" a word, so 53 is a second term with nothing joining them.
    for (const char* text : {"", "   \t ", "tcp udp", "tcp and", "or tcp", "not", "tcp or !", "stream == 4",
                             "ip.src 10.0.0.5", "ip.src ==", "port 70000", "port -1", "port ==",
                             "port == x", "port 1e3", "port +", "tcp ==", "stream x", "\"port\" 53"}) {
        EXPECT_FALSE(parse_display_filter(text)) << '"' << text << '"';
    }
}

TEST(ParseDisplayFilter, NegationDepthAndLongTextsNeverOverflow) {
    // Repeats sep n times in front of "arp", so both spellings of the negation can be tried at the
    // same depth.
    auto nots = [](std::size_t n, std::string_view sep) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += sep;
        return s + "arp";
    };
    // Thirty negations are accepted and the thirty-first is refused, whichever spelling is used.
    // The million below must be refused by the same limit and not by running out of stack.
    EXPECT_TRUE(parse_display_filter(nots(30, "!")));
    EXPECT_FALSE(parse_display_filter(nots(31, "!")));
    EXPECT_TRUE(parse_display_filter(nots(30, "not ")));
    EXPECT_FALSE(parse_display_filter(nots(31, "not ")));
    EXPECT_FALSE(parse_display_filter(std::string(1'000'000, '!') + "arp"));

    // A chain of 200,000 terms parses and matches without deep recursion anywhere.
    std::string chain = "tcp";
    // By precedence this is an Or of 100,001 alternatives: "tcp and !udp" first, then "port 80 and
    // !udp" again and again, and a bare "port 80" at the end.
    for (int i = 0; i < 100'000; ++i) chain += " and !udp or port 80";
    auto f = parse_display_filter(chain);
    ASSERT_TRUE(f);
    // With ports 1 and 443 no "port 80" alternative can hold, so the match has to come from the
    // first one: TCP flags are present, which makes the record TCP and not UDP.
    EXPECT_TRUE(f->matches(rec("TLS", "10.0.0.1", "10.0.0.2", 1, 443, 0x10)));
    EXPECT_TRUE(parse_display_filter(std::string(100'000, '(')));
}

TEST(FilterMatches, EachVariantOnRecords) {
    PacketRecord tls = rec("TLS", "10.0.0.50", "93.184.216.34", 51000, 443, 0x18, "Client Hello");
    tls.stream = 4;
    tls.payload_text = "[517 bytes binary data]";
    tls.dst_host = "Example.COM";
    const PacketRecord dns = rec("DNS", "10.0.0.5", "10.0.0.1", 40000, 53, std::nullopt, "Standard query A host.lab");
    const PacketRecord mdns = rec("mDNS", "fe80:0:0:0:0:0:0:1", "ff02:0:0:0:0:0:0:fb", 5353, 5353, std::nullopt);
    const PacketRecord arp =
        rec("ARP", "—", "—", std::nullopt, std::nullopt, std::nullopt, "Who has 10.0.0.1? Tell 10.0.0.5");
    const PacketRecord icmp = rec("ICMP", "10.0.0.5", "110.0.0.1", std::nullopt, std::nullopt, std::nullopt);
    PacketRecord web = rec("HTTP", "10.0.0.5", "10.0.0.1", 80, 40000, 0x18, "HTTP/1.1 200 OK");
    web.payload_text = "Server: Grüße-Server\nUser Agent: curl";
    // No ports and no flags, as when the header is cut off: "tcp" has to find it by its protocol
    // name alone.
    const PacketRecord truncated_tcp = rec("TCP", "10.0.0.5", "10.0.0.1", std::nullopt, std::nullopt, std::nullopt);
    // Characters beyond ASCII whose lower case holds ASCII: the Kelvin sign becomes k, and the dotted
    // capital I (full mapping) i and a combining dot above.
    const PacketRecord kelvin = rec("NTP", "10.0.0.7", "10.0.0.9", 123, 123, std::nullopt, "300 \u212A \u0130stanbul");

    // Matches are collected in this order and compared as pointers, so each want list must name
    // its records in the same order.
    const std::vector<const PacketRecord*> all = {&tls, &dns, &mdns, &arp, &icmp, &web, &truncated_tcp, &kelvin};
    // The last two rows differ by one character: the lower-cased name holds a combining dot
    // between "i" and "s", so the plain spelling "istanbul" is not a substring of it.
    struct Case {
        const char* filter;
        std::vector<const PacketRecord*> want;
    } cases[] = {
        {"tcp", {&tls, &web, &truncated_tcp}},  // the transport, whatever the protocol column says
        {"udp", {&dns, &mdns, &kelvin}},
        {"tcp and port 443", {&tls}},
        {"tls", {&tls}},
        {"mdns", {&mdns}},
        {"dns", {&dns}},
        {"!arp", {&tls, &dns, &mdns, &icmp, &web, &truncated_tcp, &kelvin}},
        {"port 53", {&dns}},
        {"port 5353", {&mdns}},
        {"stream 4", {&tls}},
        {"ip.src == 10.0.0.5", {&tls, &dns, &icmp, &web, &truncated_tcp}},  // 10.0.0.50 too: substring
        {"ip.dst == 10.0.0.1", {&dns, &icmp, &web, &truncated_tcp}},         // and 110.0.0.1
        {"10.0.0.1", {&dns, &icmp, &web, &truncated_tcp}},
        {"ff02", {&mdns}},
        {"ip.dst == FF02", {&mdns}},
        {"contains example.com", {&tls}},
        {"EXAMPLE", {&tls}},          // the host name, lower-cased
        {"who", {&arp}},
        {"grüße", {&web}},
        {"GRÜßE", {&web}},
        {"SERVER", {&web}},
        {"'user agent'", {&web}},
        {"binary", {&tls}},
        {"icmp or arp", {&arp, &icmp}},
        {"udp and not dns", {&mdns, &kelvin}},
        {"'300 k i\u0307stanbul'", {&kelvin}},
        {"'300 k istanbul'", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        auto f = parse_display_filter(c.filter);
        ASSERT_TRUE(f);
        std::vector<const PacketRecord*> got;
        for (const auto* r : all)
            if (f->matches(*r)) got.push_back(r);
        EXPECT_EQ(got, c.want);
    }

    // A character that lower-cases into ASCII is found wherever it sits: in the first bytes, in
    // the middle, or in the last few after the whole 8-byte words.
    const auto k = parse_display_filter("contains k");
    // The Kelvin sign takes three bytes in UTF-8, so in "abcdefg" plus the sign it fills bytes 7
    // to 9 and straddles the first 8-byte boundary. The letters around it leave out a plain k,
    // which would match without any case mapping.
    for (const char* info : {"\u212Aabcdefgh", "abcd\u212Aefghijlmnop", "abcdefgh\u212A", "abcdefg\u212A", "\u212A"}) {
        SCOPED_TRACE(info);
        EXPECT_TRUE(k->matches(rec("UDP", "a", "b", 1, 2, std::nullopt, info)));
    }
}
