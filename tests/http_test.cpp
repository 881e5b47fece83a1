// The HTTP client against loopback stub servers: what it sends, which redirects it follows and
// with which headers, and that no server can make it wait or grow past its limits.
#include "http.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "http_stub.hpp"
#include "own_connections.hpp"

namespace lumacord::http {
namespace {

using testing::HttpStub;
using testing::logged_header;
using namespace std::chrono_literals;

std::string escaped(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// A chain of `hops` 302s on `stub` that ends at `target`.
std::string redirect_chain(const HttpStub& stub, int hops, std::string target, int code = 302) {
    for (int i = 0; i < hops; ++i) target = stub.url("/redirect/" + std::to_string(code) + "?to=" + escaped(target));
    return target;
}

nlohmann::json echoed(const Reply& reply) { return nlohmann::json::parse(reply.body, nullptr, false); }

TEST(Http, GetAndPostCarryTheirHeadersAndBodyButNoExpect) {
    HttpStub stub;
    const Reply get = perform({.url = stub.url("/echo?x=1")});
    ASSERT_TRUE(get.success()) << get.error;
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(echoed(get)["method"], "GET");
    EXPECT_EQ(echoed(get)["path"], "/echo?x=1");

    const std::string body = R"({"data":")" + std::string(4000, 'a') + R"("})";
    const Reply post = perform({.method = Method::Post,
                                .url = stub.url("/echo"),
                                .headers = {{"Authorization", "Bearer k3y"}, {"Content-Type", "application/json"}},
                                .body = body});
    ASSERT_TRUE(post.success()) << post.error;
    const auto sent = echoed(post);
    EXPECT_EQ(sent["method"], "POST");
    EXPECT_EQ(sent["body"], body);
    EXPECT_EQ(logged_header(sent, "Authorization"), "Bearer k3y");
    EXPECT_EQ(logged_header(sent, "Content-Type"), "application/json");

    // libcurl announces "Expect: 100-continue" above a size threshold (1 KiB or 1 MiB by release).
    const Reply large = perform({.method = Method::Post, .url = stub.url("/status/200"), .body = std::string(1100000, 'b')});
    ASSERT_TRUE(large.success()) << large.error;
    EXPECT_EQ(stub.requests().back()["body"].get<std::string>().size(), 1100000u);
    for (const auto& request : stub.requests()) EXPECT_EQ(logged_header(request, "Expect"), std::nullopt);
}

TEST(Http, ErrorStatusIsACompleteReplyThatIsNoSuccess) {
    HttpStub stub;
    const Reply reply = perform({.url = stub.url("/status/404")});
    EXPECT_FALSE(reply.failed());
    EXPECT_FALSE(reply.success());
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "status 404");
    EXPECT_EQ(reply.failure_text(), "HTTP 404");
}

TEST(Http, RedirectsFollowTheirRules) {
    HttpStub stub;
    HttpStub other;  // another port: another origin
    const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer secret"}};

    // Five hops are followed, a sixth is refused; a loop ends the same way.
    const Reply five = perform({.url = redirect_chain(stub, 5, stub.url("/echo"))});
    ASSERT_TRUE(five.success()) << five.error;
    EXPECT_EQ(echoed(five)["path"], "/echo");
    const Reply six = perform({.url = redirect_chain(stub, 6, stub.url("/echo"))});
    EXPECT_EQ(six.error, "too many redirects");
    stub.set_routes({{"/loop", {{"status", 302}, {"headers", {{"Location", "/loop"}}}}}});
    const Reply looped = perform({.url = stub.url("/loop")});
    EXPECT_EQ(looped.error, "too many redirects");
    const auto paths = stub.paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/loop"), 6);

    // Authorization stays within the first origin, and is not brought back by a hop home.
    const Reply same = perform({.url = redirect_chain(stub, 1, stub.url("/echo")), .headers = auth});
    EXPECT_EQ(logged_header(echoed(same), "Authorization"), "Bearer secret");
    const Reply away = perform({.url = redirect_chain(stub, 1, other.url("/echo")), .headers = auth});
    ASSERT_TRUE(away.success()) << away.error;
    EXPECT_EQ(logged_header(echoed(away), "Authorization"), std::nullopt);
    const Reply home = perform(
        {.url = redirect_chain(stub, 1, redirect_chain(other, 1, stub.url("/echo"))), .headers = auth});
    EXPECT_EQ(logged_header(echoed(home), "Authorization"), std::nullopt);

    // 303, and 302 after a POST, go on as GET without the body; 307 keeps both.
    for (const auto& [code, method, body] : std::vector<std::tuple<int, std::string, std::string>>{
             {303, "GET", ""}, {302, "GET", ""}, {307, "POST", "{}"}, {308, "POST", "{}"}}) {
        const Reply r = perform({.method = Method::Post, .url = redirect_chain(stub, 1, stub.url("/echo"), code), .body = "{}"});
        ASSERT_TRUE(r.success()) << code << " " << r.error;
        EXPECT_EQ(echoed(r)["method"], method) << code;
        EXPECT_EQ(echoed(r)["body"], body) << code;
    }

    // A POST never leaves its first origin, whatever the status: neither the body (307, 308) nor
    // the request itself (a 303 would repeat it as a GET elsewhere) goes to another port or host.
    for (const int code : {301, 302, 303, 307, 308}) {
        const std::size_t before = other.requests().size();
        const Reply r = perform({.method = Method::Post, .url = redirect_chain(stub, 1, other.url("/echo"), code),
                                 .body = "{\"snapshot\":1}"});
        EXPECT_EQ(r.error, "redirected to another host") << code;
        EXPECT_EQ(r.status, code);
        EXPECT_EQ(other.requests().size(), before) << code;
    }
    const Reply renamed = perform({.method = Method::Post,
                                   .url = redirect_chain(stub, 1, "http://localhost:" + std::to_string(stub.port()) + "/echo", 307),
                                   .body = "{}"});
    EXPECT_EQ(renamed.error, "redirected to another host");
    // A GET keeps following to another origin.
    EXPECT_TRUE(perform({.url = redirect_chain(stub, 1, other.url("/echo"), 307)}).success());

    // Only http and https, on every hop.
    for (const std::string target : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
        const Reply r = perform({.url = redirect_chain(stub, 1, target)});
        EXPECT_TRUE(r.failed()) << target;
        EXPECT_TRUE(r.body.empty()) << target;
    }
}

TEST(Http, OnlyHttpAndHttpsAndCleanHeadersAreSent) {
    HttpStub stub;
    for (const std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/", "dict://127.0.0.1/", "not a url", ""}) {
        const Reply r = perform({.url = url});
        EXPECT_TRUE(r.failed()) << url;
        EXPECT_TRUE(r.body.empty()) << url;
    }
    for (const auto& header : std::vector<std::pair<std::string, std::string>>{
             {"X-Test", "a\r\nInjected: 1"}, {"X-Test", "a\nb"}, {"X-Bad\r\nInjected", "1"}, {"X-Nul", std::string("a\0b", 3)}}) {
        const Reply r = perform({.url = stub.url("/echo"), .headers = {header}});
        EXPECT_TRUE(r.failed());
    }
    EXPECT_TRUE(stub.requests().empty());
}

TEST(Http, RepliesAreCappedInSize) {
    HttpStub stub;
    const Reply at_cap = perform({.url = stub.url("/bytes/1048576")});
    ASSERT_TRUE(at_cap.success()) << at_cap.error;
    EXPECT_EQ(at_cap.body.size(), 1048576u);
    const Reply over = perform({.url = stub.url("/bytes/1048577")});
    EXPECT_TRUE(over.failed());
    EXPECT_EQ(over.error, "reply larger than 1048576 bytes");
    const Reply small = perform({.url = stub.url("/bytes/101")}, {.max_reply_bytes = 100});
    EXPECT_TRUE(small.failed());

    // A reply the caller ignores is read and dropped, yet still within the cap.
    const Reply dropped = perform({.url = stub.url("/bytes/100")}, {.max_reply_bytes = 100, .keep_body = false});
    ASSERT_TRUE(dropped.success()) << dropped.error;
    EXPECT_EQ(dropped.body, "");
    const Reply dropped_over = perform({.url = stub.url("/bytes/101")}, {.max_reply_bytes = 100, .keep_body = false});
    EXPECT_EQ(dropped_over.error, "reply larger than 100 bytes");
}

TEST(Http, SilentAndTricklingServersEndAtTheTotalTimeOut) {
    HttpStub stub;
    for (const std::string path : {"/silent", "/trickle"}) {
        const auto start = std::chrono::steady_clock::now();
        const Reply r = perform({.url = stub.url(path)}, {.total_timeout = 1s});
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(r.failed()) << path;
        EXPECT_TRUE(r.timed_out()) << path;
        EXPECT_EQ(r.error, "timed out");
        EXPECT_GE(took, 900ms) << path;
        EXPECT_LT(took, 10s) << path;  // the silent one never answers, the trickle lasts days
    }
    // The limit spans the redirects too.
    const auto start = std::chrono::steady_clock::now();
    const Reply r = perform({.url = redirect_chain(stub, 3, stub.url("/silent"))}, {.total_timeout = 1s});
    EXPECT_TRUE(r.timed_out());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Http, ConnectionRefusedIsToldApart) {
    const Reply r = perform({.url = "http://127.0.0.1:" + std::to_string(lumacord::testing::refused_port()) + "/"});
    EXPECT_TRUE(r.failed());
    EXPECT_TRUE(r.connection_refused()) << r.curl_code << " " << r.os_errno;
    EXPECT_EQ(r.os_errno, ECONNREFUSED);
    EXPECT_FALSE(r.timed_out());
}

TEST(Http, TlsTrustsTheGivenBundleAndNeverFallsBackToHttp) {
    HttpStub tls({.tls = true});
    HttpStub plain;
    const Reply trusted = perform({.url = tls.url("/echo")}, {.ca_file = tls.ca_file()});
    ASSERT_TRUE(trusted.success()) << trusted.error;
    EXPECT_EQ(echoed(trusted)["path"], "/echo");

    // The test CA is in no system store.
    const Reply untrusted = perform({.url = tls.url("/echo")});
    EXPECT_TRUE(untrusted.failed());
    EXPECT_TRUE(untrusted.body.empty());

    const Reply downgraded = perform({.url = redirect_chain(tls, 1, plain.url("/echo"))}, {.ca_file = tls.ca_file()});
    EXPECT_EQ(downgraded.error, "redirect from https to http refused");
    EXPECT_TRUE(plain.requests().empty());
    // Upwards is fine.
    const Reply upgraded = perform({.url = redirect_chain(plain, 1, tls.url("/echo"))}, {.ca_file = tls.ca_file()});
    EXPECT_TRUE(upgraded.success()) << upgraded.error;
}

// Every connection a request opens is the program's own, known by its ports exactly: from before
// it connects (its SYN) until a while after it closed (what the socket table still lists of it).
TEST(Http, EveryConnectionIsKnownAsTheProgramsOwnByItsPorts) {
    own_connections::forget_all();
    HttpStub stub;
    stub.set_routes({{"/slow", {{"body", "{}"}, {"delay", 0.3}}}});
    const auto wall_ns = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const std::int64_t before = wall_ns();
    ASSERT_TRUE(perform({.url = stub.url("/slow")}).success());
    const std::int64_t after = wall_ns();
    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 1u);
    const int client = requests[0]["client_port"];
    const int server = stub.port();
    const auto at = [](int port) { return ":" + std::to_string(port); };

    const std::tuple<std::string, std::string, bool> listed[] = {
        {"127.0.0.1" + at(client), "127.0.0.1" + at(server), true},
        {"[::ffff:127.0.0.1]" + at(client), "[::ffff:127.0.0.1]" + at(server), true},
        {"127.0.0.1" + at(client + 1), "127.0.0.1" + at(server), false},
        {"127.0.0.1" + at(client), "127.0.0.1" + at(server + 1), false},
        {"127.0.0.1" + at(client), "127.0.0.2" + at(server), false},
        {"127.0.0.1" + at(client), "*:*", false},
        {"*:*", "*:*", false},
    };
    for (const auto& [local, remote, own] : listed)
        EXPECT_EQ(own_connections::own_listed("TCP", local, remote), own) << local << " → " << remote;

    const auto port = static_cast<std::uint16_t>(client);
    const auto server_port = static_cast<std::uint16_t>(server);
    const std::tuple<std::uint16_t, std::string, std::int64_t, bool> segments[] = {
        {port, "127.0.0.1", before + 150'000'000, true},   // while the answer was awaited
        {port, "127.0.0.1", before - 1'000'000'000, false}, // before the socket was made
        {port, "127.0.0.1", after + 1'000'000, false},      // after it closed: another's
        {static_cast<std::uint16_t>(port + 1), "127.0.0.1", before + 150'000'000, false},
        {port, "127.0.0.2", before + 150'000'000, false},
    };
    for (const auto& [local_port, peer, at_ns, own] : segments)
        EXPECT_EQ(own_connections::own_at(local_port, peer, server_port, at_ns), own)
            << local_port << " → " << peer << " at +" << (at_ns - before) / 1'000'000 << " ms";
}

}  // namespace
}  // namespace lumacord::http
