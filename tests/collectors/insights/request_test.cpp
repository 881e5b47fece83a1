// The insight snapshot built from fixture stores, the user text and request body sent to the
// model, the chat address, and the cleaning of the model's reply.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "collectors/insights.hpp"
#include "../../scoped_env.hpp"

namespace lumacord::collectors::insights {
namespace {

using packets::ExpertLevel;
using packets::PacketRecord;
using lumacord::testing::TempDir;
using Store = std::vector<std::shared_ptr<const PacketRecord>>;

// The default severity is Chat, which lands in neither the error nor the warning list, so a test
// adds an expert line only when it passes a severity itself.
PacketRecord rec(std::string protocol, std::string src, std::string dst, std::string info = "",
                 ExpertLevel expert = ExpertLevel::Chat) {
    PacketRecord r;
    r.protocol = std::move(protocol);
    r.src = std::move(src);
    r.dst = std::move(dst);
    r.info = std::move(info);
    r.expert = expert;
    return r;
}

// The store holds shared pointers to const records, so a record has to be complete, host names and
// flags included, before it is pushed.
void push(Store& store, PacketRecord r) { store.push_back(std::make_shared<const PacketRecord>(std::move(r))); }

// Builds the info text from which the snapshot takes a looked-up name: what follows the query
// type, to the end of the line. The two addresses in the text are fixed and need not match the src
// and dst of the record that carries it.
std::string dns_query(const std::string& name, const std::string& protocol = "DNS") {
    return fmt::format("10.0.0.2 → 10.0.0.1 {} Query A {}", protocol, name);
}

connections::Connection conn(std::string state) {
    connections::Connection c;
    c.protocol = "TCP";
    c.state = std::move(state);
    return c;
}

// The rate texts are fixed here because the snapshot only carries them along; the first test
// checks that they arrive unchanged.
InsightSnapshot build(const Store& store, const std::vector<connections::Connection>& list = {},
                      health::HealthStatus health = {}) {
    return build_insight_snapshot(store, list, health, "1 KB/s", "2 KB/s");
}

// Total packets is the size of the whole store, 5000, while protocols, destinations and errors
// come from the last 500 records alone. One old record inside the window would show up as protocol
// OLD or as an error.
TEST(InsightSnapshotTest, FullStoreCountsOnlyTheNewest500) {
    Store store;
    // 4,500 old records that would dominate every count if they were examined.
    for (int i = 0; i < 4500; ++i) push(store, rec("OLD", "10.9.9.9", "10.9.9.8", "", ExpertLevel::Error));
    for (int i = 0; i < 500; ++i) {
        const std::string dst = fmt::format("10.0.0.{}", i % 11 == 0 ? 1 : 2 + i % 13);
        push(store, rec(i % 5 == 0 ? "UDP" : "TCP", "10.0.0.100", dst));
    }
    const InsightSnapshot s = build(store);
    EXPECT_EQ(s.total_packets, 5000u);
    EXPECT_EQ(s.protocol_counts, (std::map<std::string, std::uint64_t>{{"TCP", 400}, {"UDP", 100}}));
    EXPECT_TRUE(s.errors.empty());
    ASSERT_EQ(s.top_destinations.size(), 10u);
    EXPECT_EQ(s.top_destinations[0], (std::pair<std::string, std::uint64_t>{"10.0.0.1", 46}));
    for (std::size_t i = 1; i < s.top_destinations.size(); ++i) {
        EXPECT_GE(s.top_destinations[i - 1].second, s.top_destinations[i].second);
        EXPECT_LE(s.top_destinations[i].second, 500u);
    }
    EXPECT_EQ(s.rx_rate_text, "1 KB/s");
    EXPECT_EQ(s.tx_rate_text, "2 KB/s");
}

TEST(InsightSnapshotTest, EmptyStoreAndConnections) {
    health::HealthStatus health;
    health.gateway_rtt_ms = 2.5;
    // Three of the six states are ESTABLISHED; LISTEN, TIME-WAIT and SYN-SENT all fall into the
    // other count.
    const InsightSnapshot s = build({}, {conn("ESTABLISHED"), conn("LISTEN"), conn("ESTABLISHED"), conn("TIME-WAIT"),
                                         conn("ESTABLISHED"), conn("SYN-SENT")},
                                    health);
    EXPECT_EQ(s.total_packets, 0u);
    EXPECT_TRUE(s.protocol_counts.empty());
    EXPECT_TRUE(s.top_destinations.empty());
    EXPECT_EQ(s.established, 3u);
    EXPECT_EQ(s.other_connections, 3u);
    EXPECT_EQ(s.gateway_rtt_ms, 2.5);
    EXPECT_EQ(s.dns_rtt_ms, std::nullopt);
    // Only the gateway's round-trip time was set above, so this is the loss a health status starts
    // with: 100 percent, not 0.
    EXPECT_EQ(s.gateway_loss_pct, 100.0);
}

TEST(InsightSnapshotTest, DestinationsResolvedNamesDnsNamesAndExpertLines) {
    Store store;
    push(store, rec("ARP", "—", ""));  // counted, but has no destination
    PacketRecord first = rec("TCP", "10.1.0.99", "10.2.0.0");
    first.dst_host = "first.lab";
    push(store, std::move(first));
    // One name, then two per packet: 49 before packet 25, which still adds both (51); the gate is
    // tested once per packet.
    for (int i = 0; i < 30; ++i) {
        PacketRecord r = rec("TCP", fmt::format("10.1.0.{}", i), fmt::format("10.2.0.{}", i));
        r.dst_host = fmt::format("dst{}.lab", i);
        // Packet 0 has no source name and its destination is already known, so it adds nothing.
        // That keeps the count odd: 1 + 24 × 2 = 49 after packet 24, one below the gate of 50,
        // which is what lets packet 25 overshoot to 51.
        if (i > 0) r.src_host = fmt::format("src{}.lab", i);
        push(store, std::move(r));
    }

    // The program's own reverse lookup and its failed answer are neither a lookup nor an error.
    PacketRecord own_query = rec("DNS", "10.0.0.2", "10.0.0.1", dns_query("9.0.77.10.in-addr.arpa"));
    own_query.own_lookup = true;
    push(store, std::move(own_query));
    PacketRecord own_answer = rec("DNS", "10.0.0.1", "10.0.0.2", "10.0.0.1 → 10.0.0.2 DNS Response, 0 answers, Refused",
                                  ExpertLevel::Error);
    // Pushed ahead of e0 and marked Error, so it would be the first entry of the error list if the
    // flag were ignored.
    own_answer.own_lookup = true;
    push(store, std::move(own_answer));
    push(store, rec("DNS", "10.0.0.2", "10.0.0.1", dns_query("a.example")));
    push(store, rec("DNS", "10.0.0.2", "10.0.0.1", dns_query("a.example")));          // already listed
    // The text has the same shape as a DNS query, but the record's protocol is mDNS, so the name
    // stays out: the list below goes from a.example straight to the question mark.
    push(store, rec("mDNS", "10.0.0.2", "224.0.0.251", dns_query("printer.local", "mDNS")));
    push(store, rec("DNS", "10.0.0.1", "10.0.0.2", "10.0.0.1 → 10.0.0.2 DNS Response, 1 answers, No error"));
    push(store, rec("DNS", "10.0.0.2", "10.0.0.1", dns_query("?")));
    push(store, rec("DNS", "10.0.0.2", "10.0.0.1", dns_query("my printer.local")));  // a name with a blank
    // Three distinct names are listed by now, so n0 takes index 3 and n16 index 19, the last of
    // twenty places; n17 to n19 find the list full.
    for (int i = 0; i < 20; ++i) push(store, rec("DNS", "10.0.0.2", "10.0.0.1", dns_query(fmt::format("n{}.x", i))));
    // Twelve errors for ten places. The list fills in store order and then stops, so e0 to e9 stay
    // and the later e10 and e11 are left out.
    for (int i = 0; i < 12; ++i) push(store, rec("TCP", "10.0.0.2", "10.0.0.1", fmt::format("e{}", i), ExpertLevel::Error));
    for (int i = 0; i < 3; ++i) push(store, rec("TCP", "10.0.0.2", "10.0.0.1", fmt::format("w{}", i), ExpertLevel::Warning));
    // A Note is below Warning and appears in neither list.
    push(store, rec("TCP", "10.0.0.2", "10.0.0.1", "n", ExpertLevel::Note));

    const InsightSnapshot s = build(store);
    EXPECT_EQ(s.protocol_counts.at("ARP"), 1u);
    // The ARP record has an empty destination; it must not become a row with an empty address.
    for (const auto& [address, count] : s.top_destinations) EXPECT_FALSE(address.empty());

    EXPECT_EQ(s.resolved_addresses.size(), 51u);
    std::map<std::string, std::string> names(s.resolved_addresses.begin(), s.resolved_addresses.end());
    EXPECT_EQ(names.size(), 51u);  // each address once
    EXPECT_EQ(names.at("10.2.0.0"), "first.lab");  // the first name stays
    EXPECT_EQ(names.at("10.1.0.25"), "src25.lab");
    EXPECT_EQ(names.at("10.2.0.25"), "dst25.lab");
    EXPECT_FALSE(names.contains("10.2.0.26"));

    ASSERT_EQ(s.dns_queries.size(), 20u);
    EXPECT_EQ(s.dns_queries[0], "a.example");
    EXPECT_EQ(s.dns_queries[1], "?");
    EXPECT_EQ(s.dns_queries[2], "my printer.local");
    EXPECT_EQ(s.dns_queries[19], "n16.x");  // the 21st distinct name is dropped

    ASSERT_EQ(s.errors.size(), 10u);
    EXPECT_EQ(s.errors.front(), "TCP 10.0.0.2 → 10.0.0.1 e0");
    EXPECT_EQ(s.errors.back(), "TCP 10.0.0.2 → 10.0.0.1 e9");
    EXPECT_EQ(s.warnings, (std::vector<std::string>{"TCP 10.0.0.2 → 10.0.0.1 w0", "TCP 10.0.0.2 → 10.0.0.1 w1",
                                                     "TCP 10.0.0.2 → 10.0.0.1 w2"}));
}

TEST(InsightSnapshotTest, ElevenDestinationsKeepTheTenBusiest) {
    Store store;
    for (int d = 1; d <= 11; ++d)
        for (int n = 0; n < d; ++n) push(store, rec("TCP", "10.0.0.100", fmt::format("10.0.1.{}", d)));
    const InsightSnapshot s = build(store);
    ASSERT_EQ(s.top_destinations.size(), 10u);
    EXPECT_EQ(s.top_destinations.front().first, "10.0.1.11");
    EXPECT_EQ(s.top_destinations.back().first, "10.0.1.2");
}

// Holds more than the user text shows: seven destinations for five places and 32 resolved
// addresses for 30. DNS and UDP tie at 10 packets, which fixes the order among equal counts as by
// name. The DNS round-trip time stays unset, so no DNS health line is expected.
InsightSnapshot fixture_snapshot() {
    InsightSnapshot s;
    s.total_packets = 1234;
    s.protocol_counts = {{"DNS", 10}, {"TCP", 900}, {"UDP", 10}, {"ICMP", 314}};
    s.rx_rate_text = "12 KB/s";
    s.tx_rate_text = "3 KB/s";
    for (int i = 0; i < 7; ++i) s.top_destinations.emplace_back(fmt::format("10.0.0.{}", i), 70 - i);
    s.established = 4;
    s.other_connections = 2;
    s.gateway_rtt_ms = 1.25;
    s.gateway_loss_pct = 0.0;
    s.dns_queries = {"example.com", "lab.test"};
    for (int i = 0; i < 32; ++i) s.resolved_addresses.emplace_back(fmt::format("10.0.2.{}", i), fmt::format("h{}.lab", i));
    s.errors = {"TCP 10.0.0.2 → 10.0.0.1 RST"};
    // Bytes that are not UTF-8 pass through the user text unchanged; they are replaced only when
    // the request body is made.
    s.warnings = {"TCP 10.0.0.2 → 10.0.0.1 retransmission", "\xff\xfe bad bytes"};
    return s;
}

// Compares the whole text, so section order, separators and the absence of a final line break are
// all fixed. The time has one decimal and the loss none: 1.25 is an exact tie and rounds to the
// even digit, giving 1.2.
TEST(InsightRequestTest, UserText) {
    std::string want =
        "Total packets captured: 1234\n"
        "Protocol distribution: TCP: 900, ICMP: 314, DNS: 10, UDP: 10\n"
        "Bandwidth: RX 12 KB/s / TX 3 KB/s\n"
        "Top destinations: 10.0.0.0 (70 pkts), 10.0.0.1 (69 pkts), 10.0.0.2 (68 pkts), 10.0.0.3 (67 pkts), "
        "10.0.0.4 (66 pkts)\n"
        "Active connections: 4 established, 2 other\n"
        "Gateway: 1.2ms RTT, 0% loss\n"
        "Recent DNS lookups: example.com, lab.test\n"
        "DNS resolved addresses:";
    for (int i = 0; i < 30; ++i) want += fmt::format("\n  10.0.2.{} → h{}.lab", i, i);
    want += "\nErrors detected:\n  TCP 10.0.0.2 → 10.0.0.1 RST"
            "\nWarnings:\n  TCP 10.0.0.2 → 10.0.0.1 retransmission\n  \xff\xfe bad bytes";
    EXPECT_EQ(user_text(fixture_snapshot()), want);

    // No round-trip times: neither line, so the losses are not reported at all.
    InsightSnapshot bare;
    // Empty lists leave out their whole section, heading included; the packet total, bandwidth and
    // connection lines are always written.
    bare.rx_rate_text = bare.tx_rate_text = "-";
    EXPECT_EQ(user_text(bare), "Total packets captured: 0\nBandwidth: RX - / TX -\nActive connections: 0 established, 0 other");
    bare.dns_rtt_ms = 20.06;
    bare.dns_loss_pct = 33.4;
    // Setting the round-trip time is what brings the line in, and with it the loss: 20.06 becomes
    // 20.1 and 33.4 becomes 33.
    EXPECT_NE(user_text(bare).find("\nDNS: 20.1ms RTT, 33% loss"), std::string::npos);
}

// Pins the prompt by length and SHA-256 and the body byte for byte. A deliberate change of the
// prompt needs both numbers renewed here.
TEST(InsightRequestTest, GoldenBodyAndPrompt) {
    ASSERT_EQ(SYSTEM_PROMPT.size(), 935u);
    TempDir dir;
    const auto path = dir.path() / "prompt";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before sha256sum opens it.
    std::ofstream(path, std::ios::binary) << SYSTEM_PROMPT;
    FILE* pipe = ::popen(("sha256sum " + path.string()).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // sha256sum prints 64 hex digits and then the file name. Only the digits are read, and the
    // zeroed 65th byte ends the string.
    char digest[65] = {};
    ASSERT_EQ(std::fread(digest, 1, 64, pipe), 64u);
    ::pclose(pipe);
    EXPECT_STREQ(digest, "c10d1f83950ef9c7d96c362e400b61ed6808595409599ba3ccde649c1a54931d");

    InsightSnapshot s;
    s.total_packets = 3;
    s.protocol_counts = {{"TCP", 3}};
    s.rx_rate_text = "5 B/s";
    s.tx_rate_text = "-";
    s.dns_queries = {"bad\xc3"};  // not UTF-8: replaced, never an exception
    const std::string body = request_body("llama3.2", s);
    // Dumping the prompt as a JSON string gives it the quotes and escapes it has inside the body.
    const nlohmann::json prompt = std::string(SYSTEM_PROMPT);
    // nlohmann::json writes object keys in alphabetical order, hence content before role and
    // messages before model. In the raw literals \n is the two-character JSON escape; the
    // replacement character needs an ordinary literal so that its \x escapes become bytes.
    EXPECT_EQ(body,
              R"({"messages":[{"content":)" + prompt.dump() + R"(,"role":"system"},{"content":"Total packets captured: 3\n)"
              R"(Protocol distribution: TCP: 3\nBandwidth: RX 5 B/s / TX -\nActive connections: 0 established, 0 other\n)"
              "Recent DNS lookups: bad\xef\xbf\xbd"
              R"(","role":"user"}],"model":"llama3.2",)"
              R"("options":{"num_predict":512,"temperature":0.3},"stream":false})");
}

// Only the exact lower-case word local, or an empty endpoint, selects the default server. Anything
// else is a base to which the path is appended as it stands, so a trailing slash gives a double
// one.
TEST(InsightRequestTest, ChatAddress) {
    const struct {
        std::string endpoint, want;
    } cases[] = {
        {"local", "http://127.0.0.1:11434/api/chat"},
        {"", "http://127.0.0.1:11434/api/chat"},
        {"LOCAL", "LOCAL/api/chat"},
        {"http://10.0.0.5:11434/", "http://10.0.0.5:11434//api/chat"},
        {"https://llm.lab", "https://llm.lab/api/chat"},
    };
    for (const auto& c : cases) EXPECT_EQ(chat_address(c.endpoint), c.want) << c.endpoint;
    EXPECT_EQ(chat_address("local", "http://127.0.0.1:9"), "http://127.0.0.1:9/api/chat");
}

TEST(InsightRequestTest, ReplyContent) {
    EXPECT_EQ(*reply_content(R"({"message":{"role":"assistant","content":"hi"}})"), "hi");
    // Valid JSON without a string at message.content, whatever its outer type, is a success with a
    // placeholder text, not an error.
    for (const char* body : {R"({"message":{"content":null}})", R"({"message":{}})", R"({"message":{"content":7}})",
                             R"({"done":true})", R"([1,2])", R"("text")"}) {
        const auto content = reply_content(body);
        ASSERT_TRUE(content.ok()) << body;
        EXPECT_EQ(*content, "No response from model") << body;
    }
    // Cut off, empty, HTML or not UTF-8: each fails with the same fixed sentence, so nothing of
    // the server's reply gets into the error.
    for (const char* body : {"", "{\"message\": {\"content\": \"cut", "<html>secret</html>", "{\"a\":\"\xff\"}"}) {
        const auto content = reply_content(body);
        ASSERT_FALSE(content.ok()) << body;
        EXPECT_EQ(content.error(), "the reply is not valid JSON");
    }
}

TEST(InsightRequestTest, Cleaning) {
    const struct {
        const char* name;
        std::string reply, want;
    } cases[] = {
        {"markdown", "## Heading\n\n\n**bold** and `code` here\n_word_\n", "Heading\n\nbold and code here\nword"},
        {"double underscores", "__x__", "x"},
        {"two underscores stay", "__", "__"},
        {"only blank lines", "\n\n  \n\n", ""},
        {"leading blanks vanish", "\n\n# Title\n  indented  \n", "Title\nindented"},
        {"CR LF", "one\r\ntwo\r\n\r\n\r\nthree\r\n", "one\ntwo\n\nthree"},
        {"escape and C1", "\x1b]2;pwned\x07title\n\x1b[2Jwiped\nlone\rCR\n\xc2\x9b" "31m",
         "\xef\xbf\xbd]2;pwned\xef\xbf\xbdtitle\n\xef\xbf\xbd[2Jwiped\nlone\xef\xbf\xbd" "CR\n\xef\xbf\xbd" "31m"},
        {"tab inside a line", "a\tb", "a b"},
        {"no-break spaces are white space", "\xc2\xa0 ## not a heading\xc2\xa0\n\xc2\xa0\n\xe3\x80\x80tail",
         "## not a heading\n\ntail"},
        {"emoji kept", "🔴 scan\n🟢 ok", "🔴 scan\n🟢 ok"},
        {"not UTF-8", "caf\xe9", "caf\xef\xbf\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_reply(c.reply), c.want) << c.name;
}

}  // namespace
}  // namespace lumacord::collectors::insights
