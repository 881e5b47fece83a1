#include "collectors/packets/reverse_dns.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../../wait_until.hpp"
#include "collectors/command.hpp"

using namespace lumacord::collectors::packets;
using namespace std::chrono_literals;

namespace {

// A lookup function that records every address it is asked for and can hold the worker on one
// address until released, so tests can see what is queued while an entry is still pending.
struct ScriptedLookup {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> calls;
    std::string held;
    bool released = false;

    // The worker may outlive the test body by a moment: it holds its own reference.
    static DnsResolver::Lookup fn(const std::shared_ptr<ScriptedLookup>& self) {
        return [self](const std::string& address) -> std::optional<std::string> {
            ScriptedLookup& s = *self;
            std::unique_lock guard(s.lock);
            s.calls.push_back(address);
            s.changed.notify_all();
            if (address == s.held) s.changed.wait(guard, [&] { return s.released; });
            if (address.starts_with("10.")) return "name-of-" + address;
            return std::nullopt;
        };
    }
    void release() {
        std::lock_guard guard(lock);
        released = true;
        changed.notify_all();
    }
    bool wait_for_calls(std::size_t n) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, 15s, [&] { return calls.size() >= n; });
    }
    std::size_t count(const std::string& address) {
        std::lock_guard guard(lock);
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), address));
    }
};

struct FakeClock {
    std::atomic<std::int64_t> ms{1'000'000};
    DnsResolver::Clock fn() {
        return [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load())); };
    }
};

std::optional<std::string> wait_for_name(const DnsResolver& dns, std::string_view address) {
    std::optional<std::string> name;
    lumacord::testing::wait_until([&] { return (name = dns.lookup(address)).has_value(); });
    return name;
}

}  // namespace

TEST(HostOutput, FirstPointerLineGivesTheName) {
    struct Case {
        std::string output;
        std::optional<std::string> name;
    } cases[] = {
        {"2.0.77.10.in-addr.arpa domain name pointer host.lab.\n", "host.lab"},
        {"2.0.77.10.in-addr.arpa domain name pointer host.lab...\r\n", "host.lab"},
        {"x domain name pointer first.\nx domain name pointer second.\n", "first"},
        {"a pointer b domain name pointer c.example.\n", "c.example"},
        {"2.0.77.10.in-addr.arpa domain name pointer \n", std::nullopt},
        {"2.0.77.10.in-addr.arpa domain name pointer .\n", std::nullopt},
        {"Host 9.9.9.10.in-addr.arpa. not found: 3(NXDOMAIN)\n", std::nullopt},
        // A PTR record holding an address would pass one host off as another: the address stays.
        {"2.0.99.10.in-addr.arpa domain name pointer 8.8.8.8.\n", std::nullopt},
        {"2.0.99.10.in-addr.arpa domain name pointer 8.8.8.010.\n", std::nullopt},
        {"2.0.99.10.in-addr.arpa domain name pointer 2001:db8::1.\n", std::nullopt},
        {"2.0.99.10.in-addr.arpa domain name pointer ::ffff:8.8.8.8.\n", std::nullopt},
        {"2.0.99.10.in-addr.arpa domain name pointer 8.8.8.8.example.\n", "8.8.8.8.example"},
        {"2.0.99.10.in-addr.arpa domain name pointer 1e100.net.\n", "1e100.net"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_host_output(c.output), c.name) << c.output;
}

TEST(DnsResolver, MissQueuesAndALaterLookupAnswers) {
    auto shared = std::make_shared<ScriptedLookup>();
    ScriptedLookup& script = *shared;
    DnsResolver dns(ScriptedLookup::fn(shared));
    EXPECT_EQ(dns.lookup("10.0.0.1"), std::nullopt);
    EXPECT_EQ(wait_for_name(dns, "10.0.0.1"), "name-of-10.0.0.1");
    // No PTR: not found, and not asked again while cached. The worker takes addresses in the order
    // queued, so once an address queued later is answered, every one before it has been handled.
    EXPECT_EQ(dns.lookup("192.0.2.1"), std::nullopt);
    EXPECT_EQ(wait_for_name(dns, "10.0.0.3"), "name-of-10.0.0.3");
    EXPECT_EQ(dns.lookup("192.0.2.1"), std::nullopt);
    EXPECT_EQ(wait_for_name(dns, "10.0.0.4"), "name-of-10.0.0.4");
    EXPECT_EQ(script.count("192.0.2.1"), 1u);
    EXPECT_EQ(script.count("10.0.0.1"), 1u);

    // The placeholders never reach the worker.
    EXPECT_EQ(dns.lookup(""), std::nullopt);
    EXPECT_EQ(dns.lookup("—"), std::nullopt);
    EXPECT_EQ(dns.cached_count(), 4u);
}

TEST(DnsResolver, StalePendingEntryIsQueuedAgainAfterFiveSeconds) {
    auto shared = std::make_shared<ScriptedLookup>();
    ScriptedLookup& script = *shared;
    script.held = "10.0.0.99";
    FakeClock clock;
    DnsResolver dns(ScriptedLookup::fn(shared), clock.fn());
    dns.lookup("10.0.0.99");
    ASSERT_TRUE(script.wait_for_calls(1));  // the worker is now held

    const std::int64_t start = clock.ms;
    for (std::int64_t at : {0, 4900, 5000, 9900, 10000}) {
        clock.ms = start + at;
        EXPECT_EQ(dns.lookup("10.0.0.7"), std::nullopt);
    }
    script.release();
    EXPECT_EQ(wait_for_name(dns, "10.0.0.7"), "name-of-10.0.0.7");
    // The worker takes addresses in the order queued: once one queued after them is answered, every
    // copy of 10.0.0.7 has been asked.
    EXPECT_EQ(wait_for_name(dns, "10.0.0.8"), "name-of-10.0.0.8");
    // Queued at 0, again at 5.0 s and, the timer restarted, at 10.0 s.
    EXPECT_EQ(script.count("10.0.0.7"), 3u);
}

TEST(DnsResolver, AFloodOfAddressesIsBoundedAndNeverWaits) {
    auto shared = std::make_shared<ScriptedLookup>();
    ScriptedLookup& script = *shared;
    script.held = "10.0.0.99";
    DnsResolver dns(ScriptedLookup::fn(shared));
    dns.lookup("10.0.0.99");
    ASSERT_TRUE(script.wait_for_calls(1));

    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < 4095; ++i) dns.lookup(fmt::format("198.18.{}.{}", i / 256, i % 256));
    EXPECT_EQ(dns.cached_count(), 4096u);  // with the held address
    dns.lookup("198.19.0.1");  // the 4,097th entry
    EXPECT_EQ(dns.cached_count(), 3073u);
    for (int i = 0; i < 20000; ++i) dns.lookup(fmt::format("198.20.{}.{}", i / 256, i % 256));
    EXPECT_LE(dns.cached_count(), DnsResolver::max_cache_entries);
    // The worker is stuck on one address the whole time: a lookup that waited for it would never
    // have returned, one that waited a little each time would take minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);

    script.release();
    ASSERT_TRUE(script.wait_for_calls(1 + DnsResolver::max_queued));
    std::this_thread::sleep_for(50ms);
    std::lock_guard guard(script.lock);
    EXPECT_EQ(script.calls.size(), 1 + DnsResolver::max_queued);
}

// A missing `host` is the resolver's error until a lookup that runs it works, with or without a name.
TEST(DnsResolver, MissingHostIsAnErrorUntilALookupWorks) {
    auto installed = std::make_shared<std::atomic<bool>>(false);
    DnsResolver dns([installed](const std::string& address) -> lumacord::Result<std::optional<std::string>> {
        if (!installed->load()) return lumacord::fail(lumacord::collectors::command::not_found_text("host"));
        if (address == "10.0.0.2") return std::optional<std::string>("two.lab");
        return std::optional<std::string>();
    });
    EXPECT_EQ(dns.error(), std::nullopt);
    EXPECT_EQ(dns.lookup("10.0.0.1"), std::nullopt);
    ASSERT_TRUE(lumacord::testing::wait_until([&] { return dns.error().has_value(); }));
    EXPECT_EQ(dns.error(), "host not found (install bind9-host)");

    installed->store(true);
    (void)dns.lookup("192.0.2.1");  // runs, finds no name
    ASSERT_TRUE(lumacord::testing::wait_until([&] { return !dns.error(); }));
    EXPECT_EQ(wait_for_name(dns, "10.0.0.2"), "two.lab");
    EXPECT_EQ(dns.error(), std::nullopt);
}

TEST(DnsResolver, WorkerEndsWithTheLastCopy) {
    auto script = std::make_shared<ScriptedLookup>();
    std::weak_ptr<ScriptedLookup> watch = script;
    {
        DnsResolver dns(ScriptedLookup::fn(script));
        DnsResolver copy = dns;
        copy.lookup("10.0.0.1");
        EXPECT_TRUE(wait_for_name(dns, "10.0.0.1"));
    }
    script.reset();
    // The worker owned the last reference to the lookup; it lets go once the queue closes.
    EXPECT_TRUE(lumacord::testing::wait_until([&] { return watch.expired(); }));
}

// A resolver nobody asks (the test App, a tab that shows no packets) must not cost a thread.
TEST(DnsResolver, WorkerStartsWithTheFirstQueuedAddress) {
    auto script = std::make_shared<ScriptedLookup>();
    const auto before = lumacord::testing::thread_count();
    DnsResolver dns(ScriptedLookup::fn(script));
    EXPECT_FALSE(dns.lookup(""));
    EXPECT_LE(lumacord::testing::thread_count(), before);
    EXPECT_EQ(wait_for_name(dns, "10.0.0.9"), "name-of-10.0.0.9");
}

// reverse_lookup against a stand-in `host` placed first on PATH: shows exactly which arguments
// reach the command, and that text that is not an address never does.
TEST(ReverseLookup, OnlyAddressLiteralsReachHost) {
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("lumacord-host-{}", ::getpid());
    std::filesystem::create_directories(dir);
    const auto log = dir / "calls";
    {
        std::ofstream script(dir / "host");
        script << "#!/bin/sh\n"
                  "echo \"$*\" >> '" << log.string() << "'\n"
                  "case \"$3\" in\n"
                  "  127.0.0.1) echo '1.0.0.127.in-addr.arpa domain name pointer localhost.' ;;\n"
                  "  ::1) echo 'x.ip6.arpa domain name pointer ip6-localhost.' ;;\n"
                  "  *) echo \"Host $3 not found: 3(NXDOMAIN)\"; exit 1 ;;\n"
                  "esac\n";
    }
    std::filesystem::permissions(dir / "host", std::filesystem::perms::owner_all);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);

    EXPECT_EQ(reverse_lookup("127.0.0.1").value(), "localhost");
    EXPECT_EQ(reverse_lookup("0:0:0:0:0:0:0:1").value(), "ip6-localhost");
    // A `host` that runs and finds no name is no error.
    EXPECT_EQ(reverse_lookup("192.0.2.9").value(), std::nullopt);
    for (std::string_view refused : {"", "—", "-W", "--help", "example.com", "1.2.3.4 -v", "1.2.3.4;id", "::1%lo"})
        EXPECT_EQ(reverse_lookup(refused).value(), std::nullopt) << refused;

    // Without `host` on PATH the lookup fails with the text the screens show.
    ::setenv("PATH", (dir / "empty").string().c_str(), 1);
    const auto missing = reverse_lookup("127.0.0.1");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "host not found (install bind9-host)");

    ::setenv("PATH", old_path.c_str(), 1);
    std::ifstream in(log);
    std::string calls((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(calls, "-W 1 127.0.0.1\n-W 1 ::1\n-W 1 192.0.2.9\n");
    std::filesystem::remove_all(dir);
}

TEST(OwnLookups, PtrNamesOfAddresses) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"10.77.0.1", "1.0.77.10.in-addr.arpa"},
        {"fd77:0:0:0:0:0:0:2", "2.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.7.7.d.f.ip6.arpa"},
        {"fd77::2", "2.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.7.7.d.f.ip6.arpa"},
        {"fe80::1%lab0", "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.e.f.ip6.arpa"},
        {"example.com", std::nullopt},
        {"", std::nullopt},
        {"—", std::nullopt},
    };
    for (const auto& [address, name] : cases) EXPECT_EQ(ptr_query_name(address), name) << address;
}

// Each `host` run is known by the name it asks and the time it ran on the capture's clock; here
// every run takes 10 ms of that clock.
TEST(OwnLookups, TheResolverKnowsWhenEachOfItsLookupsRan) {
    auto script = std::make_shared<ScriptedLookup>();
    script->held = "192.0.2.9";
    constexpr std::int64_t t0 = 1'700'000'000'000'000'000;
    constexpr std::int64_t ms = 1'000'000;
    auto wall = std::make_shared<std::atomic<std::int64_t>>(t0);
    const auto scripted = ScriptedLookup::fn(script);
    const DnsResolver dns([scripted, wall](const std::string& address) {
        *wall += 10 * ms;
        return scripted(address);
    }, std::chrono::steady_clock::now, [wall] { return wall->load(); });
    dns.lookup("10.0.0.7");
    dns.lookup("192.0.2.9");
    ASSERT_TRUE(script->wait_for_calls(2));

    const std::string first = "7.0.0.10.in-addr.arpa", second = "9.2.0.192.in-addr.arpa";
    const auto ran = dns.own_lookup_at(first, t0 + 5 * ms);
    ASSERT_TRUE(ran);
    const std::pair<std::pair<std::string, std::int64_t>, std::optional<std::uint64_t>> cases[] = {
        {{first, t0}, ran},
        {{"7.0.0.10.IN-ADDR.ARPA", t0 + 10 * ms}, ran},
        {{first, t0 - 2000}, std::nullopt},         // before it started
        {{first, t0 + 10 * ms + 1}, std::nullopt},  // after it ended
        {{second, t0 + 10 * ms}, *ran + 1},         // still running
        {{second, t0 + 3600'000 * ms}, *ran + 1},
        {{"8.0.0.10.in-addr.arpa", t0 + 5 * ms}, std::nullopt},
        {{"arpa", t0 + 5 * ms}, std::nullopt},
    };
    for (const auto& [asked, expected] : cases)
        EXPECT_EQ(dns.own_lookup_at(asked.first, asked.second), expected) << asked.first << " at +" << asked.second - t0;

    script->release();
    ASSERT_TRUE(lumacord::testing::wait_until([&] { return !dns.own_lookup_at(second, t0 + 1000 * ms); }));
    EXPECT_TRUE(dns.own_lookup_at(second, t0 + 20 * ms));
    *wall += std::chrono::nanoseconds(DnsResolver::own_lookup_memory).count() + 1;
    EXPECT_FALSE(dns.own_lookup_at(first, t0 + 5 * ms));
    EXPECT_FALSE(dns.own_lookup_at(second, t0 + 20 * ms));
}
