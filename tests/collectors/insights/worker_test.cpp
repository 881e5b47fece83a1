// The insights worker against a loopback chat stub: each way a server can answer, fail or stall
// gives its status and stored text; the gap between requests on a fake clock; the reply cap.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "../../http_stub.hpp"
#include "../../wait_until.hpp"
#include "collectors/insights.hpp"

namespace lumacord::collectors::insights {

// GoogleTest finds this by argument-dependent lookup, so it must stand in the namespace of
// AiStatus and not in the unnamed one below.
void PrintTo(const AiStatus& status, std::ostream* out) {
    *out << "AiStatus{" << static_cast<int>(status.kind) << ", \"" << status.error << "\"}";
}

namespace {

using lumacord::testing::HttpStub;
using lumacord::testing::StubOptions;
using lumacord::testing::wait_until;
using namespace std::chrono_literals;
using Kind = AiStatus::Kind;

// Long enough for the stub's prompt answers, short enough that the slow and hang cases, which use
// it up in full, don't drag.
constexpr auto TIMEOUT = 2s;

// A steady clock the test moves by hand.
struct FakeClock {
    // Shared and atomic: the engine calls the clock from its worker while the test sets it, and
    // the function handed out keeps the value alive on its own.
    std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
    void set(std::int64_t value) const { ms->store(value); }
    std::function<std::chrono::steady_clock::time_point()> function() const {
        return [ms = ms] { return std::chrono::steady_clock::time_point{} + 1000h + std::chrono::milliseconds(ms->load()); };
    }
};

// The fake clock stands still unless moved, so with the default gap an engine sends just one
// request. Tests that need several in a row pass a gap of 0 ms.
EngineTiming timing(const FakeClock& clock, std::chrono::milliseconds gap = 15s) {
    EngineTiming t;
    t.gap = gap;
    t.timeout = TIMEOUT;
    t.clock = clock.function();
    return t;
}

InsightSnapshot snapshot(std::uint64_t packets) {
    InsightSnapshot s;
    s.total_packets = packets;
    s.rx_rate_text = s.tx_rate_text = "-";
    return s;
}

// One server for the whole process, started on first use. Its request log therefore adds up over
// the tests, which the tests that count requests have to allow for.
const HttpStub& stub() {
    static const HttpStub server(StubOptions{.script = "chat_stub.py"});
    return server;
}

// The mode is the first part of the path; the engine appends /api/chat, so the stub sees
// /mode/api/chat and picks its behaviour by it.
std::string endpoint(const std::string& mode) { return stub().base() + "/" + mode; }

// Submits one snapshot and waits until the worker is done with it.
void ask(const InsightsEngine& engine, std::uint64_t packets = 1) {
    // Read before submitting: a fast worker could otherwise finish first, and the wait for a
    // higher count would never end well. The count also rises for snapshots that are dropped
    // without a request.
    const auto before = engine.snapshots_handled();
    engine.submit(snapshot(packets));
    ASSERT_TRUE(wait_until([&] { return engine.snapshots_handled() > before; }, 30s));
}

std::size_t requests_to(const std::string& mode) {
    std::size_t n = 0;
    for (const auto& r : stub().requests()) n += r["path"].get<std::string>() == "/" + mode + "/api/chat";
    return n;
}

// Resident memory of this process in kB, from the VmRSS line, or 0 if there is none.
long rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "VmRSS:") {
            in >> value;
            return value;
        }
        // Skips the rest of the line so that the next word read is a key again.
        in.ignore(1 << 10, '\n');
    }
    return 0;
}

TEST(InsightsWorkerTest, EachReplyGivesItsStatusAndText) {
    const std::string fffd = "\xef\xbf\xbd";
    // The status is built in the loop: g++ 12 at -O3 takes a string in an aggregate nested in a
    // table like this one for uninitialized, a false positive that fails the Release build.
    const struct {
        std::string mode;
        Kind kind;
        std::string error;
        std::optional<std::string> stored;  // none: nothing stored
    } cases[] = {
        {"ok", Kind::Ready, "", "Traffic looks normal\n\n- DNS answers come from 10.77.0.1\nnothing else to report"},
        {"404", Kind::Error, "HTTP status 404", std::nullopt},
        {"500", Kind::Error, "HTTP status 500", std::nullopt},
        {"malformed", Kind::Error, "the reply is not valid JSON", std::nullopt},
        {"null", Kind::Ready, "", "No response from model"},
        {"slow", Kind::Error, "timed out", std::nullopt},
        {"hang", Kind::Error, "timed out", std::nullopt},
        {"escape", Kind::Ready, "",
         fffd + "]2;pwned" + fffd + "Title attack\n" + fffd + "[2Jscreen wiped\ncarriage" + fffd + "return\n" + fffd +
             "31mred"},
        {"emoji", Kind::Ready, "", "🔴 port scan from 10.77.0.1\n🟢 gateway healthy"},
    };
    // The clock never moves here; each case gets a new engine, whose first request needs no gap.
    FakeClock clock;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        InsightsEngine engine("llama3.2", endpoint(c.mode), timing(clock));
        EXPECT_EQ(engine.status(), AiStatus{});
        // A reply that never ends, or trickles a byte a second, ends at the time-out: a request
        // without one would run for minutes.
        const auto started = std::chrono::steady_clock::now();
        ask(engine);
        // Ten time-outs are 20 s, below the 30 s that the helper waits, so a late end is reported
        // here as such.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10 * TIMEOUT);
        EXPECT_EQ(engine.status(), (AiStatus{c.kind, c.error}));
        const auto stored = engine.insights();
        if (c.stored) {
            ASSERT_EQ(stored.size(), 1u);
            EXPECT_EQ(stored[0].text, *c.stored);
            EXPECT_EQ(stored[0].timestamp.size(), 8u);
        } else {
            EXPECT_TRUE(stored.empty());
        }
    }
    const auto logged = stub().requests();
    // The first entry is the first request the shared stub ever got, so this test has to be the
    // first one to use it: the later tests send the model name m.
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(lumacord::testing::logged_header(logged[0], "Content-Type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(logged[0]["body"].get<std::string>())["model"], "llama3.2");
}

TEST(InsightsWorkerTest, RefusedServerIsUnavailableOtherTransportFailuresAreErrors) {
    FakeClock clock;
    InsightsEngine down("m", "http://127.0.0.1:" + std::to_string(lumacord::testing::refused_port()), timing(clock));
    ask(down);
    EXPECT_EQ(down.status(), (AiStatus{Kind::Unavailable, ""}));

    // This port refuses connections as well, so an attempt to connect would not end in this
    // message; it shows that the scheme is checked first.
    InsightsEngine ftp("m", "ftp://127.0.0.1:" + std::to_string(lumacord::testing::refused_port()), timing(clock));
    ask(ftp);
    EXPECT_EQ(ftp.status(), (AiStatus{Kind::Error, "only http and https are allowed"}));
    InsightsEngine file("m", "file:///etc", timing(clock));
    ask(file);
    EXPECT_EQ(file.status().kind, Kind::Error);
}

TEST(InsightsWorkerTest, ARedirectToAnotherHostGetsNoSnapshot) {
    HttpStub server;
    HttpStub elsewhere;  // another port: another origin
    // A 307 tells the client to repeat the same POST with its body, so following it would hand the
    // snapshot to the other server. Both servers belong to this test alone, which makes their logs
    // exact.
    server.set_routes({{"*", {{"status", 307}, {"headers", {{"Location", elsewhere.url("/api/chat")}}}, {"body", ""}}}});
    FakeClock clock;
    InsightsEngine engine("m", server.base(), timing(clock));
    ask(engine);
    EXPECT_EQ(engine.status(), (AiStatus{Kind::Error, "redirected to another host"}));
    EXPECT_EQ(server.paths(), std::vector<std::string>{"/api/chat"});
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(InsightsWorkerTest, HugeReplyFailsWithoutGrowingMemory) {
    FakeClock clock;
    InsightsEngine engine("m", endpoint("huge"), timing(clock, 0ms));
    const long before = rss_kb();
    for (int i = 0; i < 3; ++i) ask(engine);
    // 16 MiB leaves ample room for three replies cut off at 1 MiB each, but not for bodies read
    // without a limit.
    EXPECT_LT(rss_kb() - before, 16 * 1024);
    EXPECT_EQ(engine.status(), (AiStatus{Kind::Error, "reply larger than 1048576 bytes"}));
    EXPECT_TRUE(engine.insights().empty());
}

// The status describes the latest request only, while the stored replies are kept apart from it:
// the second answer, a 500, changes the first and not the second.
TEST(InsightsWorkerTest, FailureKeepsEarlierInsights) {
    FakeClock clock;
    InsightsEngine engine("m", endpoint("once"), timing(clock, 0ms));
    ask(engine);
    ASSERT_EQ(engine.status().kind, Kind::Ready);
    ask(engine);
    EXPECT_EQ(engine.status(), (AiStatus{Kind::Error, "HTTP status 500"}));
    EXPECT_EQ(engine.insights().size(), 1u);
}

TEST(InsightsWorkerTest, RequestsAreAGapApartAndNeedPackets) {
    FakeClock clock;
    InsightsEngine empty("m", endpoint("numbered"), timing(clock));
    for (int i = 0; i < 3; ++i) ask(empty, 0);
    EXPECT_EQ(empty.status(), AiStatus{});
    // Holds only while no earlier test has used this mode on the shared stub.
    EXPECT_EQ(requests_to("numbered"), 0u);

    InsightsEngine engine("m", endpoint("numbered"), timing(clock));
    ask(engine, 1);  // the first snapshot with packets goes at once
    ASSERT_TRUE(wait_until([] { return requests_to("numbered") == 1; }));
    // Both times are inside the 15 s gap counted from the first request at 0, the second by one
    // millisecond. At exactly 15,000 the gap is over and a request goes out.
    for (const std::int64_t at : {5'000, 14'999}) {
        clock.set(at);
        ask(engine, 2);
        EXPECT_EQ(engine.status().kind, Kind::Ready);  // a dropped snapshot leaves the status alone
    }
    clock.set(15'000);
    ask(engine, 4);
    ASSERT_TRUE(wait_until([] { return requests_to("numbered") == 2; }));
    const auto logged = stub().requests();
    const auto body = nlohmann::json::parse(logged.back()["body"].get<std::string>());
    // Message 0 is the system prompt and 1 the user text. The 26 characters include the line
    // break, so 4 is the whole number; a dropped snapshot kept for later would show 2.
    EXPECT_EQ(body["messages"][1]["content"].get<std::string>().substr(0, 26), "Total packets captured: 4\n");
    EXPECT_EQ(requests_to("numbered"), 2u);
}

TEST(InsightsWorkerTest, KeepsTheNewestTwentyReplies) {
    FakeClock clock;
    InsightsEngine engine("m", endpoint("numbered"), timing(clock, 0ms));
    // The stub numbers its replies over the whole process, so counting starts from what earlier
    // tests used. After two requests first is 3, the 21 replies are 3 to 23, and 4 to 23 remain.
    const std::size_t first = requests_to("numbered") + 1;
    for (int i = 0; i < 21; ++i) ask(engine);
    const auto stored = engine.insights();
    ASSERT_EQ(stored.size(), MAX_INSIGHTS);
    EXPECT_EQ(stored.front().text, "reply " + std::to_string(first + 1));
    EXPECT_EQ(stored.back().text, "reply " + std::to_string(first + 20));
}

TEST(InsightsWorkerTest, DroppingTheEngineNeverWaitsForTheRequest) {
    FakeClock clock;
    // A request that hangs for its whole time-out: an engine that waited for it to end would take
    // those ten seconds to go.
    EngineTiming long_timeout = timing(clock);
    long_timeout.timeout = 10s;
    auto engine = std::make_unique<InsightsEngine>("m", endpoint("hang"), long_timeout);
    engine->submit(snapshot(1));
    // Makes sure a request is under way; without this wait the engine might be gone before it had
    // anything to abandon.
    ASSERT_TRUE(wait_until([&] { return engine->status().kind == Kind::Analyzing; }));
    const auto started = std::chrono::steady_clock::now();
    engine.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace lumacord::collectors::insights
