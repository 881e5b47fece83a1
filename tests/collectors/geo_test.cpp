/*
 * Checks how addresses are classified, spelled, looked up and cached on the way to a country, city
 * and organisation. The first tests feed tables of text to pure functions that decide whether an
 * address is private, may go to a web service, or has a canonical spelling. The later ones build a
 * GeoResolver, which answers at once from database files if the city database opens; otherwise it
 * returns nothing, queues a web request and gives the answer on a later call. Those web tests
 * therefore poll, against a local HTTP stub or a scripted clock, before they check results.
 */
#include "collectors/geo.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <utility>

#include "../http_stub.hpp"
#include "../wait_until.hpp"
#include "collectors/command.hpp"
#include "collectors/packets/frame.hpp"
#include "geo_fixtures.hpp"
#include "scripted_time.hpp"

namespace lumacord::collectors::geo {
namespace {

TEST(IsPrivateIp, PrefixTestOnTheText) {
    const std::pair<std::string_view, bool> cases[] = {
        {"10.0.0.1", true},      {"127.0.0.1", true},    {"169.254.3.4", true},  {"192.168.1.1", true},
        {"224.0.0.251", true},   {"239.255.255.250", true}, {"fe80::1", true},   {"fc00::1", true},
        {"fd77::2", true},       {"ff02::1", true},      {"ffff", true},         {"fdxyz", true},
        {"172.16.0.1", true},    {"172.31.255.255", true}, {"172.15.0.1", false}, {"172.32.0.1", false},
        {"172.1.0.1", false},    {"172.16", false},      {"172.160.0.1", false}, {"0.0.0.0", true},
        {"::", true},            {"::1", true},          {"::2", false},         {"", false},
        {"225.1.2.3", false},    {"100.64.0.1", false},  {"FE80::1", false},     {"::ffff:1.0.0.1", false},
        {"1.1.1.1", false},      {"2001:db8::1", false}, {"0.0.0.0.0", false},   {"—", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(is_private_ip(text), expected) << text;
}

using namespace std::chrono_literals;
using lumacord::testing::HttpStub;
using lumacord::testing::wait_until;

// Unlike the plain prefix cases, these need the address parsed: "::ffff:a00:1" is private because
// 0a00:0001 is 10.0.0.1. Upper case, the long form and surrounding brackets are accepted here. A
// trailing character stops the parse, and a neighbouring prefix such as ::fffe is not a mapped
// address, so both give false.
TEST(IsPrivateIp, MappedIpv4IsJudgedByItsIpv4Address) {
    const std::pair<std::string_view, bool> cases[] = {
        {"::ffff:127.0.0.1", true},   {"::ffff:10.99.0.1", true},   {"::ffff:192.168.1.1", true},
        {"::ffff:172.16.0.1", true},  {"::ffff:169.254.1.1", true}, {"::ffff:0.0.0.0", true},
        {"::FFFF:10.0.0.1", true},    {"::ffff:a00:1", true},       {"0:0:0:0:0:ffff:10.0.0.1", true},
        {"[::ffff:127.0.0.1]", true}, {"[::ffff:10.0.0.1]", true},
        {"::ffff:1.1.1.1", false},    {"::ffff:172.32.0.1", false}, {"[::ffff:8.8.8.8]", false},
        {"::ffff:10.0.0.1x", false},  {"::fffe:10.0.0.1", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(is_private_ip(text), expected) << text;
}

// What may be sent to a web service: only globally routable unicast addresses, and an address that
// carries an IPv4 address as that IPv4 address.
TEST(WebLookupAddress, OnlyGlobalUnicastAddressesInTheSpellingAsked) {
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        // IPv4: public, and the edges of the blocks around them.
        {"8.8.8.8", "8.8.8.8"}, {"1.1.1.1", "1.1.1.1"}, {"223.255.255.255", "223.255.255.255"},
        {"100.63.255.255", "100.63.255.255"}, {"100.128.0.0", "100.128.0.0"}, {"172.32.0.1", "172.32.0.1"},
        {"198.20.0.1", "198.20.0.1"}, {"192.0.0.9", "192.0.0.9"}, {"192.0.0.10", "192.0.0.10"},
        // IPv4 special-purpose blocks, multicast and broadcast.
        {"0.1.2.3", {}}, {"0.0.0.0", {}}, {"10.1.2.3", {}}, {"100.64.0.1", {}}, {"100.127.255.255", {}},
        {"127.0.0.1", {}}, {"169.254.1.1", {}}, {"172.16.0.1", {}}, {"172.31.255.255", {}}, {"192.0.0.8", {}},
        {"192.0.0.170", {}}, {"192.0.2.1", {}}, {"192.168.1.1", {}}, {"198.18.0.1", {}}, {"198.19.255.255", {}},
        {"198.51.100.7", {}}, {"203.0.113.9", {}}, {"224.0.0.251", {}}, {"239.255.255.250", {}},
        {"240.0.0.1", {}}, {"255.255.255.255", {}},
        // IPv6: global unicast in one spelling.
        {"2606:4700:4700::1111", "2606:4700:4700::1111"}, {"2606:4700:4700:0:0:0:0:1111", "2606:4700:4700::1111"},
        {"2606:4700:4700::ABCD", "2606:4700:4700::abcd"}, {"2001:3::1", "2001:3::1"}, {"2001:4:112::1", "2001:4:112::1"},
        {"2001:20::1", "2001:20::1"}, {"2001:1::1", "2001:1::1"}, {"2002:808:808::1", "2002:808:808::1"},
        // IPv6 special-purpose blocks and everything outside 2000::/3.
        {"2001:db8::1", {}}, {"2001::1", {}}, {"2001:2::1", {}}, {"2001:1::4", {}}, {"2001:10::1", {}}, {"3fff::1", {}},
        {"::1", {}}, {"::", {}}, {"fe80::1", {}}, {"fc00::1", {}}, {"fd77::2", {}}, {"fec0::1", {}}, {"ff02::1", {}},
        {"100::1", {}}, {"64:ff9b:1::1", {}}, {"4000::1", {}}, {"1234::1", {}},
        // Addresses that carry an IPv4 address: judged, and asked, by it.
        {"::ffff:8.8.4.4", "8.8.4.4"}, {"::FFFF:808:404", "8.8.4.4"}, {"0:0:0:0:0:ffff:8.8.4.4", "8.8.4.4"},
        {"64:ff9b::808:404", "8.8.4.4"}, {"64:ff9b::8.8.4.4", "8.8.4.4"}, {"::8.8.4.4", "8.8.4.4"},
        {"::ffff:10.0.0.1", {}}, {"::ffff:127.0.0.1", {}}, {"64:ff9b::a00:1", {}}, {"64:ff9b::7f00:1", {}},
        {"64:ff9b::c000:201", {}}, {"::10.0.0.1", {}}, {"::127.0.0.1", {}}, {"::ffff:255.255.255.255", {}},
        // Text that is no address.
        {"", {}}, {"—", {}}, {"example.com", {}}, {"[::1]", {}}, {"[2606:4700::1]", {}}, {"fe80::1%lab0", {}},
        {"1.2.3", {}}, {" 8.8.8.8", {}}, {"8.8.8.8 ", {}}, {"::ffff:8.8.4.4x", {}}, {"-1.1.1.1", {}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(web_lookup_address(text), expected) << text;
}

TEST(ResolverAddress, OneSpellingPerAddressAndNothingForOtherText) {
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"2001:db8::1", "2001:db8::1"},
        {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:DB8::1", "2001:db8::1"},
        {"0:0:0:0:0:0:0:1", "::1"},
        {"10.0.0.5", "10.0.0.5"},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
        {"fe80::1%lab0", std::nullopt},
        {"[::1]", std::nullopt},
        {"example.com", std::nullopt},
        {"1.2.3", std::nullopt},
        {"-1.1.1.1", std::nullopt},
        {"1.1.1.1 ", std::nullopt},
        {"", std::nullopt},
        {"—", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(packets::resolver_address(text), expected) << text;
}

// Points a resolver at the local stub, so no test using these options reaches a real service. The
// empty sleep keeps the pauses between requests from slowing the tests; the spacing itself is
// tested with a scripted clock.
GeoOptions stub_options(const HttpStub& stub) {
    GeoOptions options;
    options.web_base = stub.base();
    options.http.total_timeout = 2s;
    options.sleep = [](std::chrono::steady_clock::duration) {};
    return options;
}

TEST(GeoResolver, LocalDatabasesAnswerWithoutTheWebService) {
    // Here testing means lumacord::testing, which is found before gtest's global namespace of the
    // same name. The first call runs a Perl script and throws if that fails, which fails the test.
    const auto& fixtures = testing::geo_fixtures();
    HttpStub stub;
    // The stub is declared before the resolver, so it is destroyed after it and still listens
    // while the resolver shuts down.
    const GeoResolver geo(fixtures.city, fixtures.asn, stub_options(stub));
    ASSERT_TRUE(geo.has_databases());

    const std::pair<std::string_view, std::optional<GeoInfo>> cases[] = {
        {"203.0.113.5", GeoInfo{"GB", "United Kingdom", "London", "Example Org"}},
        {"198.51.100.7", GeoInfo{"FR", "France", "", ""}},
        {"1.1.1.1", GeoInfo{"ZZ", "Testland", "Lab City", "Lab Transit"}},
        {"2001:db8::1", GeoInfo{"DE", "Germany", "Berlin", ""}},
        {"2001:db8:0:0:0:0:0:1", GeoInfo{"DE", "Germany", "Berlin", ""}},
        {"192.0.2.1", std::nullopt},
        // Forged databases keep their bytes here; only the screen replaces control characters.
        {"100.64.1.1", GeoInfo{"X\x1b[2J", "Evil\x1b]0;pwned\aLand\r\nNext\u0085", "C\x1b[31mity", ""}},
    };
    for (const auto& [address, expected] : cases) EXPECT_EQ(geo.lookup(address), expected) << address;
    // Both IPv6 spellings are one entry.
    EXPECT_EQ(geo.cached_count(), 6u);

    // Private, local and non-address texts: no answer, no entry for the private ones.
    for (const std::string_view text : {"10.1.2.3", "172.20.0.1", "192.168.0.1", "fe80::1", "fd00::1", "::1",
                                        "0:0:0:0:0:0:0:1", "—", ""}) {
        EXPECT_EQ(geo.lookup(text), std::nullopt) << text;
    }
    EXPECT_EQ(geo.cached_count(), 6u);
    // The cache size is not checked after these, so only the lack of an answer is fixed here, not
    // whether they take up an entry.
    for (const std::string_view text : {"*", "fe80::1%lab0", "[::1]", "example.com"}) EXPECT_EQ(geo.lookup(text), std::nullopt);
    EXPECT_TRUE(stub.requests().empty());
}

// Every configuration must end in the same state: no databases, the exact problem text or none,
// and an answer from the web service.
TEST(GeoResolver, UnusableDatabasesLeaveTheWebService) {
    const auto& fixtures = testing::geo_fixtures();
    lumacord::testing::TempDir dir;
    // Opening a FIFO for reading normally blocks until a writer appears. No writer ever does here,
    // so a resolver that opened it without care would hang the test.
    const std::string fifo = (dir.path() / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string truncated = (dir.path() / "truncated.mmdb").string();
    {
        // A MaxMind file keeps its metadata at the end, so the first half has none and cannot be
        // recognised as a database.
        const auto whole = collectors::command::read_file(fixtures.city).value();
        std::ofstream(truncated, std::ios::binary) << whole.substr(0, whole.size() / 2);
    }
    HttpStub stub;
    stub.set_routes({{"*", {{"body", R"({"status":"success","country":"Web","countryCode":"WB","city":"","org":"W"})"}}}});
    // Builds the whole expected message, with the path exactly as configured: the "~" in one of
    // the cases is reported unexpanded.
    auto unusable = [](const std::string& path, const std::string& reason) {
        return "GeoIP database " + path + " not usable: " + reason + "; using the web service";
    };
    const struct {
        std::string city, asn;
        // Stays empty when no city path is configured. That is a choice and not a failure, even if
        // an ASN path is given.
        std::optional<std::string> problem;
    } configs[] = {
        {"", "", std::nullopt},
        {"/nonexistent.mmdb", "", unusable("/nonexistent.mmdb", "No such file or directory (os error 2)")},
        {"~/GeoLite2-City.mmdb", "", unusable("~/GeoLite2-City.mmdb", "No such file or directory (os error 2)")},
        {dir.path().string(), "", unusable(dir.path().string(), "not a regular file")},
        {fifo, fixtures.asn, unusable(fifo, "not a regular file")},
        {"/dev/zero", "", unusable("/dev/zero", "not a regular file")},
        {truncated, fixtures.asn, unusable(truncated, "not a MaxMind database")},
        // Without a city database the ASN database is not used, and nothing falls back.
        {"", fixtures.asn, std::nullopt},
    };
    for (const auto& [city, asn, problem] : configs) {
        const GeoResolver geo(city, asn, stub_options(stub));
        EXPECT_FALSE(geo.has_databases()) << city << " " << asn;
        EXPECT_EQ(geo.unusable_database(), problem) << city;
        // The first call only queues the request, so the lookup is repeated until the reply has
        // been stored.
        EXPECT_TRUE(wait_until([&] { return geo.lookup("1.1.1.1").has_value(); }, 20s)) << city << " " << asn;
        EXPECT_EQ(geo.lookup("1.1.1.1"), (GeoInfo{"WB", "Web", "", "W"}));
    }
}

TEST(GeoResolver, DatabaseReplacedOrTruncatedWhileOpenKeepsAnswering) {
    const auto& fixtures = testing::geo_fixtures();
    const auto whole = collectors::command::read_file(fixtures.city).value();
    lumacord::testing::TempDir dir;
    const std::string path = (dir.path() / "city.mmdb").string();
    // Truncated in place; overwritten as `cp` does (truncate, then write something shorter).
    for (const std::string& replacement : {std::string(), whole.substr(0, 100)}) {
        // The temporary stream is closed at the end of the statement, so the full file is on disk
        // before the resolver opens it. Each round starts again from a complete database.
        std::ofstream(path, std::ios::binary) << whole;
        const GeoResolver geo(path, "");
        ASSERT_TRUE(geo.has_databases());
        EXPECT_EQ(geo.unusable_database(), std::nullopt);
        EXPECT_EQ(geo.lookup("198.51.100.7"), (GeoInfo{"FR", "France", "", ""}));
        // Truncating keeps the same inode, so this changes the very file the resolver opened.
        // Reading through a file mapping would now raise SIGBUS beyond the new end.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << replacement;
        ASSERT_EQ(std::filesystem::file_size(path), replacement.size());
        // These two addresses were not looked up before the truncation, so the cache cannot answer
        // them and the data must still be readable. The organisation is empty because no ASN
        // database was given.
        EXPECT_EQ(geo.lookup("203.0.113.5"), (GeoInfo{"GB", "United Kingdom", "London", ""}));
        EXPECT_EQ(geo.lookup("2001:db8::1"), (GeoInfo{"DE", "Germany", "Berlin", ""}));
    }
}

TEST(GeoResolver, TrimsAfterEveryStore) {
    const auto& fixtures = testing::geo_fixtures();
    const GeoResolver geo(fixtures.city, "");
    for (int i = 0; i < 4096; ++i) (void)geo.lookup(fmt::format("11.0.{}.{}", i / 256, i % 256));
    EXPECT_EQ(geo.cached_count(), 4096u);
    (void)geo.lookup("11.1.0.0");
    // One more entry makes 4097, and the trim then removes 1024 at once: 4097 - 1024 = 3073.
    // Dropping a block means that the next stores do not each cause a trim.
    EXPECT_EQ(geo.cached_count(), 3073u);
}

// Status, country and country code must be strings, and status must be "success". The city key
// must be present, but null or a number there only gives an empty city. The "as" text replaces
// "org" only when "org" is absent: an empty or numeric "org" gives an empty organisation instead.
TEST(GeoWebReply, ReadsTheFieldsItNeeds) {
    const std::pair<std::string_view, std::optional<GeoInfo>> cases[] = {
        {R"({"status":"success","country":"United Kingdom","countryCode":"GB","city":"London","org":"Example Org","as":"AS1 X"})",
         GeoInfo{"GB", "United Kingdom", "London", "Example Org"}},
        {R"({"status":"success","country":"C","countryCode":"CC","city":"","org":"","as":"AS1 X"})", GeoInfo{"CC", "C", "", ""}},
        {R"({"status":"success","country":"C","countryCode":"CC","city":null,"as":"AS1 X"})", GeoInfo{"CC", "C", "", "AS1 X"}},
        {R"({"status":"success","country":"C","countryCode":"CC","city":7,"org":5,"as":"AS1 X"})", GeoInfo{"CC", "C", "", ""}},
        {R"({"status":"success","country":"C","countryCode":"CC","city":"x"})", GeoInfo{"CC", "C", "x", ""}},
        {R"({"status":"fail","country":"C","countryCode":"CC","city":"x"})", std::nullopt},
        {R"({"status":"success","country":"C","countryCode":"CC"})", std::nullopt},
        {R"({"status":"success","country":"C","countryCode":1,"city":"x"})", std::nullopt},
        {R"({"status":"success","countryCode":"CC","city":"x"})", std::nullopt},
        {R"({"status":true,"country":"C","countryCode":"CC","city":"x"})", std::nullopt},
        {R"(["status","success"])", std::nullopt},
        {"not json", std::nullopt},
        {"{\"status\":\"success\",\"country\":\"\xff\",\"countryCode\":\"CC\",\"city\":\"\"}", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [body, expected] : cases) EXPECT_EQ(parse_geo_web_reply(body), expected) << body;

    // 100,000 nested brackets, and a name of a megabyte cut to 256 characters.
    EXPECT_EQ(parse_geo_web_reply(std::string(100000, '[') + std::string(100000, ']')), std::nullopt);
    const auto long_city = parse_geo_web_reply(
        R"({"status":"success","country":"C","countryCode":"CC","city":")" + std::string(1 << 20, 'x') + R"("})");
    ASSERT_TRUE(long_city);
    // The ellipsis counts as one of the 256 characters, leaving 255 of the name. In bytes the
    // result is 258, as the ellipsis takes three in UTF-8.
    EXPECT_EQ(long_city->city, std::string(255, 'x') + "…");
}

TEST(GeoResolver, WebLookupsAreQueuedOnceAndAnsweredLater) {
    HttpStub stub;
    stub.set_routes({{"/json/1.1.1.1", {{"body", R"({"status":"success","country":"Testland","countryCode":"ZZ","city":"Lab City","org":"Lab Transit"})"}}},
                     {"/json/2606:4700::1", {{"body", R"({"status":"success","country":"Germany","countryCode":"DE","city":"Berlin"})"}}},
                     {"/json/9.9.9.9", {{"status", 500}, {"body", "{}"}}},
                     {"/json/9.9.9.10", {{"body", "{}"}, {"delay", 30}}}});
    GeoOptions options = stub_options(stub);
    options.http.total_timeout = 1s;
    const GeoResolver geo("", "", options);
    // The order of these first lookups matters, because requests go out in the same order and the
    // list of paths below is compared exactly. Both 9.9.9.x replies have the body "{}", which
    // lacks the required fields, so neither can yield an answer.
    EXPECT_EQ(geo.lookup("9.9.9.9"), std::nullopt);
    EXPECT_EQ(geo.lookup("9.9.9.10"), std::nullopt);
    EXPECT_EQ(geo.lookup("1.1.1.1"), std::nullopt);
    // Asking again while the address is still waiting must not queue it twice. The two spellings
    // of 2606:4700::1 below must likewise share one request.
    EXPECT_EQ(geo.lookup("1.1.1.1"), std::nullopt);
    EXPECT_EQ(geo.lookup("2606:4700:0:0:0:0:0:1"), std::nullopt);
    EXPECT_EQ(geo.lookup("2606:4700::1"), std::nullopt);
    EXPECT_EQ(geo.lookup("example.com"), std::nullopt);
    // Special-purpose addresses never go out; a NAT64 one goes out as the IPv4 address it holds.
    for (const char* special : {"192.0.2.1", "2001:db8::1", "64:ff9b::7f00:1", "::10.0.0.1", "100.64.0.1"})
        EXPECT_EQ(geo.lookup(special), std::nullopt) << special;
    EXPECT_EQ(geo.lookup("64:ff9b::808:404"), std::nullopt);
    ASSERT_TRUE(wait_until([&] { return stub.paths().size() == 5; }, 30s));
    // A request that has arrived is not yet a stored reply, so this waits for the answer as well.
    // Requests run one after another and this address is fourth, so the three before it are
    // settled by then and the checks below do not race.
    ASSERT_TRUE(wait_until([&] { return geo.lookup("2606:4700::1").has_value(); }, 30s));
    EXPECT_EQ(geo.lookup("1.1.1.1"), (GeoInfo{"ZZ", "Testland", "Lab City", "Lab Transit"}));
    EXPECT_EQ(geo.lookup("2606:4700:0:0:0:0:0:1"), (GeoInfo{"DE", "Germany", "Berlin", ""}));
    // Failed addresses stay failed and are not asked again.
    EXPECT_EQ(geo.lookup("9.9.9.9"), std::nullopt);
    EXPECT_EQ(geo.lookup("9.9.9.10"), std::nullopt);
    // Compared after the repeated lookups, so a second request for a failed address or another
    // spelling would appear as an extra path.
    EXPECT_EQ(stub.paths(), (std::vector<std::string>{
                                "/json/9.9.9.9?fields=status,country,countryCode,city,org,as",
                                "/json/9.9.9.10?fields=status,country,countryCode,city,org,as",
                                "/json/1.1.1.1?fields=status,country,countryCode,city,org,as",
                                "/json/2606:4700::1?fields=status,country,countryCode,city,org,as",
                                "/json/8.8.4.4?fields=status,country,countryCode,city,org,as",
                            }));
}

// The 1.4 seconds run from start to start, not from the end of a request. With fetches of 100 ms
// the starts are 0, 1.4 and 2.8, not 1.5 apart. With fetches of 2000 ms the interval has already
// passed when one ends, so the next starts at once, at 2.0 and 4.0.
TEST(GeoResolver, RequestsAreSpacedOnePointFourSecondsApart) {
    for (const auto& [takes, expected] : std::vector<std::pair<std::chrono::milliseconds, std::vector<double>>>{
             {100ms, {0.0, 1.4, 2.8}}, {2000ms, {0.0, 2.0, 4.0}}}) {
        auto time = std::make_shared<testing::ScriptedTime>();
        time->fetch_takes = takes;
        GeoOptions options;
        // Fetch, clock and sleep all come from the same scripted time, so the test needs neither a
        // network nor real waiting.
        options.fetch = time->fetch<GeoInfo>();
        options.now = time->clock();
        options.sleep = time->sleeper();
        {
            const GeoResolver geo("", "", options);
            for (const char* a : {"1.1.1.1", "1.1.1.2", "1.1.1.3"}) (void)geo.lookup(a);
            ASSERT_TRUE(wait_until([&] { return time->starts().size() == 3; }));
        }
        // Read after the inner scope has destroyed the resolver.
        const auto starts = time->starts();
        for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(starts[i], expected[i], 1e-6) << takes.count() << " " << i;
    }
}

}  // namespace
}  // namespace lumacord::collectors::geo
