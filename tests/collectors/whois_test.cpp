/*
 * Checks the path from an IP address to a record about its network. parse_rdap and vcard_name are
 * tested on JSON alone, fetch_rdap over TLS, and WhoisResolver as a whole: request() queues an
 * address, a worker fetches one after another with two seconds between starts, and lookup()
 * returns the record once it is cached. Because the worker runs on its own, the tests poll for
 * results or hold it at a gate, and they replace fetch, clock and sleep through WhoisOptions.
 */
#include "collectors/whois.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "../http_stub.hpp"
#include "../wait_until.hpp"
#include "scripted_time.hpp"

namespace lumacord::collectors::whois {
namespace {

using namespace std::chrono_literals;
using lumacord::testing::HttpStub;
using lumacord::testing::wait_until;

// The name goes into the JSON unescaped, so it must hold no quotes or backslashes. The result is a
// whole object; callers drop its opening brace with substr(1) to splice the card into a larger
// one.
std::string vcard(const std::string& fn) {
    return R"({"vcardArray":["vcard",[["version",{},"text","4.0"],["fn",{},"text",")" + fn + R"("]]]})";
}

TEST(Rdap, RecordFieldsAndTheirFallbacks) {
    // The five strings of WhoisInfo are network name, address range, contact, country and first
    // remark line. An object without usable members gives an empty record, and text that is no
    // JSON object gives none.
    struct Case {
        std::string body;
        std::optional<WhoisInfo> expected;
    };
    const std::string tech_a = R"({"roles":["technical"],)" + vcard("A").substr(1);
    const std::string registrant_b = R"({"roles":["registrant"],)" + vcard("B").substr(1);
    // A name of the wrong type gives way to the handle, and a range needs both ends as non-empty
    // text. A registrant with neither card nor handle is passed over for an administrative contact
    // that has one. Roles match by case and have to be in an array, so in the X and Y row neither
    // matches and the first entity wins. The 100000 nested brackets check that deep input ends
    // without a record instead of using up the stack.
    const Case cases[] = {
        {R"({"name":"LAB-NET","handle":"H","startAddress":"1.1.1.0","endAddress":"1.1.1.255","country":"ZZ",
             "entities":[)" + registrant_b + R"(],"remarks":[{"description":["first line","second line"]}]})",
         WhoisInfo{"LAB-NET", "1.1.1.0 - 1.1.1.255", "B", "ZZ", "first line"}},
        {R"({"handle":"NET-1"})", WhoisInfo{"NET-1", "", "", "", ""}},
        {R"({"name":"","handle":"NET-1"})", WhoisInfo{"NET-1", "", "", "", ""}},
        {R"({"name":5,"handle":"NET-1","startAddress":"1.0.0.0","endAddress":""})", WhoisInfo{"NET-1", "", "", "", ""}},
        {R"({"startAddress":"1.0.0.0","endAddress":7,"country":["x"]})", WhoisInfo{}},
        // Entities: a registrant or administrative contact first, else the first entity.
        {R"({"entities":[)" + tech_a + "," + registrant_b + "]}", WhoisInfo{"", "", "B", "", ""}},
        {R"({"entities":[{"roles":["registrant"]},{"roles":["administrative"],"handle":"H"}]})", WhoisInfo{"", "", "H", "", ""}},
        {R"({"entities":[{"roles":["abuse"],)" + vcard("A").substr(1) + "]}", WhoisInfo{"", "", "A", "", ""}},
        {R"({"entities":[{"roles":["Registrant"],"handle":"X"},{"roles":"registrant","handle":"Y"}]})", WhoisInfo{"", "", "X", "", ""}},
        {R"({"entities":[]})", WhoisInfo{}},
        {R"({"entities":[5,{"roles":["registrant"],"handle":"R"}]})", WhoisInfo{"", "", "R", "", ""}},
        {R"({"entities":{"roles":["registrant"]}})", WhoisInfo{}},
        {R"({"remarks":[{"description":[]}]})", WhoisInfo{}},
        {R"({"remarks":[{"description":[5,"x"]}]})", WhoisInfo{}},
        {R"({"remarks":[{"title":"t"},{"description":["second remark"]}]})", WhoisInfo{}},
        // No record at all.
        {"[]", std::nullopt},
        {"\"text\"", std::nullopt},
        {"<html>", std::nullopt},
        {"{\"name\":\"\xc3\x28\"}", std::nullopt},
        {std::string(100000, '[') + std::string(100000, ']'), std::nullopt},
    };
    for (const auto& [body, expected] : cases) EXPECT_EQ(parse_rdap(body), expected) << body.substr(0, 200);
}

TEST(Rdap, VcardNameTakesTheFirstFnOfAWellFormedCard) {
    // One malformed property ahead of the name, or a first fn without text, ends the search with
    // no name, even if a good fn follows.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {vcard("N"), "N"},
        {R"({"vcardArray":["vcard",[["fn",{},"text","First"],["fn",{},"text","Second"]]]})", "First"},
        {R"({"vcardArray":["vcard",["version",["fn",{},"text","N"]]]})", std::nullopt},
        {R"({"vcardArray":["vcard",[[],["fn",{},"text","N"]]]})", std::nullopt},
        {R"({"vcardArray":["vcard",[[5],["fn",{},"text","N"]]]})", std::nullopt},
        {R"({"vcardArray":["vcard",[["fn",{},"text"],["fn",{},"text","N"]]]})", std::nullopt},
        {R"({"vcardArray":["vcard",[["fn",{},"text",5]]]})", std::nullopt},
        {R"({"vcardArray":["vcard",[["version",{},"text","4.0"]]]})", std::nullopt},
        {R"({"vcardArray":["vcard",[]]})", std::nullopt},
        {R"({"vcardArray":["vcard"]})", std::nullopt},
        {R"({"vcardArray":"vcard"})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& [entity, expected] : cases) EXPECT_EQ(vcard_name(nlohmann::json::parse(entity)), expected) << entity;
}

WhoisOptions stub_options(const HttpStub& stub) {
    WhoisOptions options;
    options.rdap_base = stub.base();
    options.http.total_timeout = 1s;
    // Without a real sleep the two-second spacing costs no time, and the one-second total timeout
    // above cuts off the delayed route.
    options.sleep = [](std::chrono::steady_clock::duration) {};
    return options;
}

TEST(WhoisResolver, QueuesPublicAddressesOnceInOneSpelling) {
    HttpStub stub;
    stub.set_routes({{"/ip/2606:4700::1", {{"body", R"({"name":"DOC-NET","country":"ZZ"})"}}},
                     {"/ip/1.1.1.1", {{"body", R"({"name":"LAB-NET"})"}}},
                     {"/ip/9.9.9.1", {{"status", 404}, {"body", "{}"}}},
                     {"/ip/9.9.9.2", {{"body", "not json"}}},
                     {"/ip/9.9.9.3", {{"body", "{}"}, {"delay", 30}}},
                     {"/ip/9.9.9.4", {{"status", 302}, {"headers", {{"Location", "file:///etc/passwd"}}}}}});
    const WhoisResolver whois(stub_options(stub));
    // Private, local and special-purpose addresses (documentation, NAT64 and IPv4-compatible forms of
    // private ones, broadcast, reserved, shared) and text that is no address.
    for (const std::string_view ignored : {"", "—", "192.168.1.10", "10.0.0.1", "fe80::1", "0:0:0:0:0:0:0:1",
                                           "192.0.2.1", "2001:db8::1", "64:ff9b::a00:1", "::127.0.0.1",
                                           "255.255.255.255", "240.0.0.1", "100.64.0.1", "example.com"}) {
        EXPECT_EQ(whois.lookup(ignored), std::nullopt) << ignored;
        whois.request(ignored);
    }
    EXPECT_EQ(whois.cached_count(), 0u);

    for (const char* a : {"9.9.9.1", "9.9.9.2", "9.9.9.3", "9.9.9.4"}) whois.request(a);
    whois.request("2606:4700:0:0:0:0:0:1");
    EXPECT_EQ(whois.lookup("2606:4700::1"), std::nullopt);
    EXPECT_EQ(whois.lookup("1.1.1.1"), std::nullopt);
    EXPECT_EQ(whois.lookup("1.1.1.1"), std::nullopt);
    whois.request("1.1.1.1");
    // A mapped address is asked for by its IPv4 address, one entry with it.
    whois.request("::ffff:8.8.4.4");
    EXPECT_EQ(whois.lookup("8.8.4.4"), std::nullopt);
    EXPECT_EQ(whois.lookup("example.com"), std::nullopt);
    ASSERT_TRUE(wait_until([&] { return stub.paths().size() == 7; }, 30s));
    ASSERT_TRUE(wait_until([&] { return whois.lookup("1.1.1.1").has_value(); }, 30s));
    EXPECT_EQ(whois.lookup("2606:4700:0:0:0:0:0:1"), (WhoisInfo{"DOC-NET", "", "", "ZZ", ""}));
    for (const char* a : {"9.9.9.1", "9.9.9.2", "9.9.9.3", "9.9.9.4"}) EXPECT_EQ(whois.lookup(a), std::nullopt);
    EXPECT_EQ(stub.paths(), (std::vector<std::string>{"/ip/9.9.9.1", "/ip/9.9.9.2", "/ip/9.9.9.3",
                                                      "/ip/9.9.9.4", "/ip/2606:4700::1", "/ip/1.1.1.1",
                                                      "/ip/8.8.4.4"}));
}

TEST(WhoisResolver, RealRequestsAreTwoSecondsApart) {
    HttpStub stub;
    stub.set_routes({{"*", {{"body", R"({"name":"N"})"}}}});
    WhoisOptions options = stub_options(stub);
    options.sleep = sleep_steady;
    const WhoisResolver whois(options);
    // The stub's times are on the steady clock too. It stamps a request once it has read it, which
    // a busy machine makes later, never sooner: request k comes 2 s times k after the start at the
    // soonest. The exact spacing is checked on the injected clock below.
    const double started = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    for (const char* a : {"1.1.1.1", "1.1.1.2", "1.1.1.3"}) whois.request(a);
    ASSERT_TRUE(wait_until([&] { return whois.lookup("1.1.1.3").has_value(); }, 30s));
    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Request 0 has no lower bound to check. Request 2 has to come at least 4 s after the start,
    // less 1 ms of tolerance.
    for (std::size_t k = 1; k < 3; ++k)
        EXPECT_GE(requests[k]["time"].get<double>() - started, 2.0 * static_cast<double>(k) - 0.001) << k;
}

TEST(WhoisResolver, RequestsAreSpacedTwoSecondsApartOnTheInjectedClock) {
    auto time = std::make_shared<lumacord::testing::ScriptedTime>();
    // Each fetch takes 0.3 s on the scripted clock, so starts at 0, 2 and 4 s show that the
    // spacing runs from start to start; a pause after each fetch would give 0, 2.3 and 4.6.
    time->fetch_takes = 300ms;
    WhoisOptions options;
    options.fetch = time->fetch<WhoisInfo>();
    options.now = time->clock();
    options.sleep = time->sleeper();
    {
        const WhoisResolver whois(options);
        for (const char* a : {"1.1.1.1", "1.1.1.2", "1.1.1.3"}) whois.request(a);
        ASSERT_TRUE(wait_until([&] { return time->starts().size() == 3; }));
    }
    const auto starts = time->starts();
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(starts[i], 2.0 * static_cast<double>(i), 1e-6) << i;
}

// Holds the worker in each fetch until the test lets one through.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    int allowed = 0;
    int done = 0;
    PacedLookup<WhoisInfo>::Fetch fetch() {
        return [this](const std::string&) -> std::optional<WhoisInfo> {
            std::unique_lock guard(lock);
            // The condition is checked again after each wake-up, and a permit given before the
            // worker gets here is not lost because it stays counted in allowed.
            changed.wait(guard, [&] { return allowed > 0; });
            --allowed;
            ++done;
            return WhoisInfo{};
        };
    }
    void let_through(int n) {
        std::lock_guard guard(lock);
        allowed += n;
        changed.notify_all();
    }
};

TEST(WhoisResolver, TheWorkerTrimsTheCacheTo1537) {
    auto gate = std::make_shared<Gate>();
    WhoisOptions options;
    // The inner function holds a bare pointer to the gate, and the worker can still be in a fetch
    // after the resolver is gone. Capturing the shared pointer keeps the gate alive for as long as
    // this function exists.
    options.fetch = [gate, inner = gate->fetch()](const std::string& a) { return inner(a); };
    options.sleep = [](std::chrono::steady_clock::duration) {};
    {
        const WhoisResolver whois(options);
        for (int i = 0; i < 2048; ++i) whois.request(fmt::format("11.0.{}.{}", i / 256, i % 256));
        EXPECT_EQ(whois.cached_count(), 2048u);
        whois.request("11.1.0.0");
        // A request adds its entry without trimming, so the count goes past 2048. Once one fetch
        // is let through, the worker cuts 2049 entries to 1537, which is 512 fewer.
        EXPECT_EQ(whois.cached_count(), 2049u);
        gate->let_through(1);
        EXPECT_TRUE(wait_until([&] { return whois.cached_count() == 1537u; }));
    }
    gate->let_through(1 << 20);  // lets the worker see the closed queue and end
}

TEST(WhoisResolver, TlsNeedsATrustedCertificateAndNoDowngrade) {
    HttpStub tls({.tls = true});
    HttpStub plain;
    tls.set_routes({{"/ip/1.1.1.1", {{"body", R"({"name":"LAB-NET"})"}}},
                    {"/ip/1.1.1.2", {{"status", 301}, {"headers", {{"Location", plain.url("/ip/1.1.1.2")}}}}}});
    // The plain server answers all paths with a valid record, so a redirect followed from TLS to
    // plain HTTP would show up as PLAIN and in its request list.
    plain.set_routes({{"*", {{"body", R"({"name":"PLAIN"})"}}}});
    http::Options trusted;
    trusted.ca_file = tls.ca_file();
    EXPECT_EQ(fetch_rdap("1.1.1.1", tls.base(), trusted), (WhoisInfo{"LAB-NET", "", "", "", ""}));
    // Same address and server as above, but without the stub's CA file its certificate is not
    // accepted.
    EXPECT_EQ(fetch_rdap("1.1.1.1", tls.base()), std::nullopt);
    EXPECT_EQ(fetch_rdap("1.1.1.2", tls.base(), trusted), std::nullopt);
    EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
}  // namespace lumacord::collectors::whois
