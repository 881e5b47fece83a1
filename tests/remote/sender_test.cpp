// The remote sender against loopback stub collectors, and the host facts it gathers, with
// stand-ins for hostname, uname and nproc earlier in PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>
#include <set>

#include "../http_stub.hpp"
#include "../scoped_env.hpp"
#include "../wait_until.hpp"
#include "remote.hpp"

namespace lumacord::remote {
namespace {

using nlohmann::json;
using testing::HttpStub;
using testing::logged_header;
using testing::TempDir;
using testing::wait_until;
using namespace std::chrono_literals;

const std::string FIXTURES = std::string(LUMACORD_FIXTURES) + "/remote/";

void write_script(const std::filesystem::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
}

// A sink that sends every 200 ms with fixture files and no df.
RemoteSettings fast_settings() {
    return RemoteSettings{.period = 200ms,
                          .http = {.connect_timeout = 2s, .total_timeout = 2s, .max_reply_bytes = 64 * 1024, .keep_body = false},
                          .paths = {.loadavg = FIXTURES + "proc-loadavg", .meminfo = FIXTURES + "proc-meminfo",
                                    .stat = FIXTURES + "proc-stat", .cpuinfo = FIXTURES + "cpuinfo",
                                    .os_release = FIXTURES + "os-release"},
                          .run_df = [] { return std::optional<std::string>(); }};
}

void push(RemoteSink& sink) {
    const collectors::health::HealthProber health;
    const collectors::connections::ConnectionCollector connections;
    collectors::traffic::InterfaceStats lo;
    lo.name = "lo";
    sink.push_snapshot({lo}, health, connections);
}

// The request's headers other than those the transport adds itself, names lower-cased.
std::set<std::pair<std::string, std::string>> own_headers(const json& request) {
    std::set<std::pair<std::string, std::string>> out;
    for (const auto& pair : request["headers"]) {
        std::string name = pair[0].get<std::string>();
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (name == "host" || name == "user-agent" || name == "accept" || name == "content-length") continue;
        out.emplace(name, pair[1].get<std::string>());
    }
    return out;
}

TEST(RemoteHostFacts, TextsOfOsReleaseAndCpuinfo) {
    const struct {
        std::string text;
        std::optional<std::string> os;
    } releases[] = {
        {"NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME=Arch Linux\r\n", "Arch Linux"},
        {"PRETTY_NAME=\n", ""},
        {"PRETTY_NAME=\"\"\n", ""},
        {"PRETTY_NAME=PRETTY_NAME=\"x\"\n", "x"},
        {"PRETTY_NAME=\"a\" \"b\"\n", "a\" \"b"},
        {"NAME=\"Debian\"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : releases) EXPECT_EQ(os_pretty_name(c.text), c.os) << c.text;

    const struct {
        std::string text;
        std::optional<std::string> model;
    } cpus[] = {
        {"processor\t: 0\nmodel\t\t: 142\nmodel name\t: Intel(R) Core(TM) i7 \nmodel name\t: later\n", "Intel(R) Core(TM) i7"},
        {"model name : AMD: EPYC\n", "AMD"},
        {"model name\n", std::nullopt},
        {"model\t\t: 142\n", std::nullopt},
    };
    for (const auto& c : cpus) EXPECT_EQ(cpu_model_name(c.text), c.model) << c.text;

    EXPECT_EQ(ingest_url("http://127.0.0.1:1/c///"), "http://127.0.0.1:1/c/api/v1/ingest");
    EXPECT_EQ(ingest_url("http://127.0.0.1:1/c"), "http://127.0.0.1:1/c/api/v1/ingest");
    EXPECT_EQ(ingest_url("https://h"), "https://h/api/v1/ingest");
}

TEST(RemoteHostFacts, CommandsAndFilesOrNull) {
    TempDir bin;
    write_script(bin.path() / "hostname", "echo ' lab-host '; exit 1");  // a failing command that prints counts
    write_script(bin.path() / "uname", "[ \"$1\" = -r ] && echo 6.1.0-test");
    write_script(bin.path() / "nproc", "echo 8");
    testing::ScopedEnv env;
    env.set("PATH", bin.path().string());
    const RemoteSettings settings = fast_settings();
    EXPECT_EQ(dump_compact(build_host_info("0b9d1c52-1111-4222-8333-444455556666", settings.paths)),
              R"j({"cpu_cores":8,"cpu_model":"Intel(R) Core(TM) i7-8565U CPU @ 1.80GHz",)j"
              R"("host_id":"0b9d1c52-1111-4222-8333-444455556666","hostname":"lab-host","kernel":"6.1.0-test",)"
              R"j("memory_total_bytes":16709849088,"os":"Debian GNU/Linux 12 (bookworm)"})j");

    // Blank output, a count that is no u32, a command that hangs, missing files.
    write_script(bin.path() / "hostname", "echo '  '");
    write_script(bin.path() / "nproc", "echo 4294967296");
    write_script(bin.path() / "uname", "exec /bin/sleep 30");
    const auto started = std::chrono::steady_clock::now();
    const json facts = build_host_info("id", {.meminfo = FIXTURES + "proc-stat", .cpuinfo = "/nonexistent",
                                              .os_release = "/nonexistent"},
                                       300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);  // uname is killed, not waited for
    EXPECT_EQ(facts.dump(), R"({"cpu_cores":null,"cpu_model":null,"host_id":"id","hostname":null,"kernel":null,)"
                            R"("memory_total_bytes":null,"os":null})");

    env.set("PATH", (bin.path() / "empty").string());
    EXPECT_EQ(build_host_info("id")["cpu_cores"], nullptr);  // nproc missing: /proc/cpuinfo is not counted
}

TEST(RemoteSender, PostsTheLatestSnapshotEveryPeriodWithItsTwoHeaders) {
    HttpStub stub;
    std::string host_id;
    {
        RemoteSink sink(stub.base() + "/c///", "k 1", fast_settings());
        host_id = sink.host_id();
        sink.start();
        // Nothing goes out while no tick has filled the slot.
        std::this_thread::sleep_for(700ms);
        EXPECT_TRUE(stub.requests().empty());

        push(sink);
        ASSERT_TRUE(wait_until([&] { return stub.requests().size() >= 2; }, 20s));
        const auto requests = stub.requests();
        for (const auto& request : requests) {
            EXPECT_EQ(request["method"], "POST");
            EXPECT_EQ(request["path"], "/c/api/v1/ingest");
            EXPECT_EQ(own_headers(request), (std::set<std::pair<std::string, std::string>>{
                                                {"authorization", "Bearer k 1"}, {"content-type", "application/json"}}));
        }
        // No tick between the two sends: the same snapshot twice.
        EXPECT_EQ(requests[0]["body"], requests[1]["body"]);

        const std::string body = requests[0]["body"].get<std::string>();
        const json envelope = json::parse(body);
        EXPECT_EQ(dump_compact(envelope), body);  // compact, keys in byte order
        std::vector<std::string> keys;
        for (const auto& [key, value] : envelope.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"agent_version", "host", "snapshots"}));
        EXPECT_EQ(envelope["agent_version"], "lumacord-tui/0.14.0-rc.3");
        ASSERT_TRUE(envelope["snapshots"].is_array());
        ASSERT_EQ(envelope["snapshots"].size(), 1u);
        EXPECT_EQ(envelope["snapshots"][0], *sink.latest());
        EXPECT_EQ(envelope["host"]["host_id"], host_id);
        EXPECT_TRUE(std::regex_match(host_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << host_id;
        EXPECT_EQ(envelope["host"]["os"], "Debian GNU/Linux 12 (bookworm)");
        EXPECT_EQ(envelope["snapshots"][0]["interfaces"][0]["name"], "lo");

        // A new tick's snapshot replaces the old one in the next send.
        sink.push_snapshot({}, collectors::health::HealthProber(), collectors::connections::ConnectionCollector());
        ASSERT_TRUE(wait_until(
            [&] {
                const auto all = stub.requests();
                return json::parse(all.back()["body"].get<std::string>())["snapshots"][0]["interfaces"].empty();
            },
            20s));
    }
    // Each run has an id of its own; a sink that is gone sends no more: at most the one send it had
    // begun arrives after it went, where five periods would bring five.
    const auto count = stub.requests().size();
    EXPECT_NE(RemoteSink("http://127.0.0.1:9", "k").host_id(), host_id);
    std::this_thread::sleep_for(1s);
    EXPECT_LE(stub.requests().size(), count + 1);
}

TEST(RemoteSender, ARedirectElsewhereGetsNothingAndErrorsChangeNothing) {
    HttpStub collector;
    HttpStub elsewhere;  // another port: another origin
    collector.set_routes({{"/api/v1/ingest", {{"status", 307}, {"headers", {{"Location", elsewhere.url("/moved")}}}, {"body", ""}}}});
    elsewhere.set_routes({{"*", {{"status", 500}, {"body", "\x1b]2;x\x07\x1b[2Jerror"}}}});
    RemoteSink sink(collector.base(), "secret key", fast_settings());
    push(sink);
    sink.start();
    // The refused redirect ends one send; the next follows a period later as ever.
    ASSERT_TRUE(wait_until([&] { return collector.requests().size() >= 2; }, 20s));
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_EQ(logged_header(collector.requests().at(0), "Authorization"), "Bearer secret key");

    // An error status from the collector itself changes nothing either.
    collector.set_routes({{"*", {{"status", 500}, {"body", "\x1b]2;x\x07\x1b[2Jerror"}}}});
    const auto sent = collector.requests().size();
    ASSERT_TRUE(wait_until([&] { return collector.requests().size() >= sent + 2; }, 20s));
}

// A sink, started with one snapshot, whose collector holds every request for an hour: each send
// ends at the sink's `limit`.
struct SilentCollector {
    explicit SilentCollector(std::chrono::milliseconds limit) {
        stub.set_routes({{"*", {{"delay", 3600}}}});
        RemoteSettings settings = fast_settings();
        settings.http.total_timeout = limit;
        sink = std::make_unique<RemoteSink>(stub.base(), "k", settings);
        push(*sink);
        started = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        sink->start();
    }
    HttpStub stub;
    std::unique_ptr<RemoteSink> sink;
    double started = 0;  // on the clock of the stub's request times
};

TEST(RemoteSender, ASilentCollectorDelaysOnlyTheSenderByItsTimeOut) {
    SilentCollector silent(600ms);
    ASSERT_TRUE(wait_until([&] { return silent.stub.requests().size() >= 3; }, 30s));
    const auto requests = silent.stub.requests();
    for (std::size_t k = 0; k < requests.size(); ++k) {
        // A period, then before each later send the 600 ms limit and another period: send k comes
        // 200 ms + k times 800 ms after the start at the soonest. The times are when the collector
        // took each request, which a busy machine makes later, never sooner.
        const double at = requests[k]["time"].get<double>();
        EXPECT_GE(at - silent.started, 0.2 + 0.78 * static_cast<double>(k)) << k;
        // A send that hung past its limit would hold the next one back for the collector's hour.
        if (k > 0) {
            EXPECT_LT(at - requests[k - 1]["time"].get<double>(), 8.0) << k;
        }
    }
}

TEST(RemoteSender, ATickNeverWaitsForAHungSend) {
    // The send hangs for the whole minute of its time-out: a tick's snapshot that waited for the
    // send would wait that minute, and the next send would have come by then.
    SilentCollector silent(60s);
    ASSERT_TRUE(wait_until([&] { return !silent.stub.requests().empty(); }, 30s));
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) push(*silent.sink);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(silent.stub.requests().size(), 1u);
}

TEST(RemoteSender, HttpsWithTheGivenCaAndNoOtherSchemes) {
    HttpStub tls({.tls = true});
    RemoteSettings settings = fast_settings();
    settings.http.ca_file = tls.ca_file();
    RemoteSink sink(tls.base() + "/", "k", settings);
    push(sink);
    sink.start();

    // A file URL would let an upload write to the file.
    TempDir dir;
    const auto target = dir.path() / "target";
    RemoteSink file_sink("file://" + target.string(), "k", fast_settings());
    push(file_sink);
    file_sink.start();

    ASSERT_TRUE(wait_until([&] { return !tls.requests().empty(); }, 30s));
    EXPECT_EQ(tls.requests()[0]["path"], "/api/v1/ingest");
    EXPECT_EQ(logged_header(tls.requests()[0], "Authorization"), "Bearer k");
    std::this_thread::sleep_for(600ms);
    EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace lumacord::remote
