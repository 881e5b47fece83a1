#include "collectors/connection_rates.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "collectors/connections.hpp"
#include "collectors/packets.hpp"

namespace lumacord::collectors::connections {
namespace {

using Clock = std::chrono::steady_clock;
using packets::StreamKey;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ParseSocketAddr, Table) {
    using Want = std::optional<std::pair<std::string, std::uint16_t>>;
    const std::pair<const char*, Want> cases[] = {
        {"10.0.0.5:443", Want{{"10.0.0.5", 443}}},
        {"[::1]:631", Want{{"::1", 631}}},
        {"[::ffff:192.168.1.9]:22", Want{{"192.168.1.9", 22}}},
        {"[fe80::1%lab0]:22", Want{{"fe80::1%lab0", 22}}},
        {"[fe80::1]%lab0:22", Want{{"fe80::1%lab0", 22}}},
        {"[fe80::1]%lab0", std::nullopt},
        {"[fe80::1]x:22", std::nullopt},
        {"10.0.0.5:+80", Want{{"10.0.0.5", 80}}},
        {"*:*", std::nullopt},
        {"10.0.0.5:", std::nullopt},
        {"10.0.0.5:*", std::nullopt},
        {"*:53", std::nullopt},
        {"10.0.0.5:65536", std::nullopt},
        {":80", std::nullopt},
        {"[::1]", std::nullopt},
        {"localhost", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_socket_addr(text), want) << text;
}

TEST(StripIpv4Mapped, OnlyDottedRemainders) {
    EXPECT_EQ(strip_ipv4_mapped("::ffff:10.0.0.5"), "10.0.0.5");
    EXPECT_EQ(strip_ipv4_mapped("::ffff:example"), "::ffff:example");
    EXPECT_EQ(strip_ipv4_mapped("::ffff:"), "");
    EXPECT_EQ(strip_ipv4_mapped("fe80::1"), "fe80::1");
}

Connection socket(std::string protocol, std::string local, std::string remote) {
    Connection c;
    c.protocol = std::move(protocol);
    c.local_addr = std::move(local);
    c.remote_addr = std::move(remote);
    c.state = "ESTABLISHED";
    return c;
}

TEST(ConnectionStreamKey, MeetsTheCaptureFormAndTellsTheLocalEnd) {
    // The capture writes IPv6 as eight groups without a zone, and mapped addresses as IPv4.
    struct Case {
        Connection connection;
        std::optional<StreamKey> key;
        bool local_is_second;
    };
    const Case cases[] = {
        {socket("tcp", "10.0.0.2:40000", "10.0.0.1:80"), StreamKey(false, "10.0.0.2", 40000, "10.0.0.1", 80), true},
        {socket("UDP", "10.0.0.1:53", "10.0.0.2:40000"), StreamKey(true, "10.0.0.1", 53, "10.0.0.2", 40000), false},
        {socket("TCP", "[fd77::2]:40000", "[fd77::1]:80"),
         StreamKey(false, "fd77:0:0:0:0:0:0:2", 40000, "fd77:0:0:0:0:0:0:1", 80), true},
        {socket("TCP", "[fe80::2%lab0]:22", "[fe80::1%lab0]:50000"),
         StreamKey(false, "fe80:0:0:0:0:0:0:2", 22, "fe80:0:0:0:0:0:0:1", 50000), true},
        {socket("UDP", "[fe80::2]%lab0:5460", "[fe80::1]:5461"),
         StreamKey(true, "fe80:0:0:0:0:0:0:2", 5460, "fe80:0:0:0:0:0:0:1", 5461), true},
        {socket("TCP", "[::ffff:10.0.0.2]:22", "[::ffff:10.0.0.9]:50000"),
         StreamKey(false, "10.0.0.2", 22, "10.0.0.9", 50000), false},
        {socket("TCP", "0.0.0.0:22", "0.0.0.0:*"), std::nullopt, false},
        {socket("UDP", "0.0.0.0:68", "*:*"), std::nullopt, false},
        {socket("SCTP", "10.0.0.2:1", "10.0.0.1:2"), std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto got = connection_stream_key(c.connection);
        ASSERT_EQ(got.has_value(), c.key.has_value()) << c.connection.local_addr;
        if (!got) continue;
        EXPECT_EQ(got->first, *c.key) << c.connection.local_addr;
        EXPECT_EQ(got->second, c.local_is_second) << c.connection.local_addr;
    }
}

TEST(FlowRateTracker, RatesFromGrowthOverElapsedTime) {
    const Clock::time_point t0{};
    const StreamKey key(false, "10.0.0.1", 80, "10.0.0.2", 40000);
    using Counts = std::pair<std::uint64_t, std::uint64_t>;
    auto reading = [&key](Counts now, std::optional<Counts> before) {
        return StreamCounters{{key, packets::CounterReading{now, before}}};
    };
    FlowRateTracker tracker(t0);
    tracker.update(reading({1000, 1000}, std::nullopt), t0 + seconds(1));
    EXPECT_FALSE(tracker.rates_for(key, true));  // first sighting: no rate yet

    tracker.update(reading({5000, 2000}, Counts{1000, 1000}), t0 + seconds(3));
    EXPECT_EQ(tracker.rates_for(key, true), (std::pair{2000.0, 500.0}));   // local end second
    EXPECT_EQ(tracker.rates_for(key, false), (std::pair{500.0, 2000.0}));  // local end first

    // A shrunk counter gives 0 that way, never a negative rate.
    tracker.update(reading({100, 4000}, Counts{5000, 2000}), t0 + seconds(5));
    EXPECT_EQ(tracker.rates_for(key, true), (std::pair{0.0, 1000.0}));

    // Passes too close together leave no rates at all.
    tracker.update(reading({200, 4000}, Counts{100, 4000}), t0 + seconds(5) + milliseconds(5));
    EXPECT_FALSE(tracker.rates_for(key, true));
    // A clock reading earlier counts as no time.
    tracker.update(reading({300, 4000}, Counts{200, 4000}), t0);
    EXPECT_FALSE(tracker.rates_for(key, true));
}

// The capture's side: packets into a real stream table, as the capture thread adds them.
void add(packets::StreamTable& table, std::string_view src, std::uint16_t sport, std::string_view dst,
         std::uint16_t dport, bool udp, std::size_t payload) {
    static std::uint64_t number = 0;
    const std::vector<std::uint8_t> bytes(payload, 0x41);
    std::lock_guard lock(table.lock);
    table.tracker.track(src, sport, dst, dport, udp, bytes, ++number, "00:00:00.000",
                        udp ? std::nullopt : std::optional<std::uint8_t>(0x18), 0);
}

TEST(ConnectionRefresh, TwoPassesGiveRatesAndAStoppedCaptureGivesZero) {
    auto table = std::make_shared<packets::StreamTable>();
    const Clock::time_point t0{};
    ConnectionsShared shared(table, t0);
    const std::vector<Connection> sockets = {
        socket("TCP", "10.77.0.2:40000", "10.77.0.1:80"),
        socket("TCP", "[fd77::2]:41000", "[fd77::1]:443"),
        socket("UDP", "[fe80::2%lab0]:5353", "[fe80::1%lab0]:5353"),
        socket("TCP", "0.0.0.0:22", "0.0.0.0:*"),
    };
    // Packet addresses as the dissector writes them.
    const std::string host6 = "fd77:0:0:0:0:0:0:2", peer6 = "fd77:0:0:0:0:0:0:1";
    const std::string link_host = "fe80:0:0:0:0:0:0:2", link_peer = "fe80:0:0:0:0:0:0:1";
    add(*table, "10.77.0.2", 40000, "10.77.0.1", 80, false, 100);
    add(*table, host6, 41000, peer6, 443, false, 10);
    add(*table, link_peer, 5353, link_host, 5353, true, 10);

    auto pass = [&](Clock::time_point now) {
        shared.refreshing = true;
        finish_refresh(shared, sockets, now);
        EXPECT_FALSE(shared.refreshing);
        std::lock_guard lock(shared.mutex);
        return shared.connections;
    };
    auto first = pass(t0 + seconds(2));
    for (const auto& c : first) {
        EXPECT_FALSE(c.rx_rate) << c.local_addr;
        EXPECT_FALSE(c.tx_rate) << c.local_addr;
    }

    // Two seconds of traffic both ways on each conversation.
    add(*table, "10.77.0.1", 80, "10.77.0.2", 40000, false, 4000);
    add(*table, "10.77.0.2", 40000, "10.77.0.1", 80, false, 1000);
    add(*table, peer6, 443, host6, 41000, false, 6000);
    add(*table, host6, 41000, peer6, 443, false, 200);
    add(*table, link_peer, 5353, link_host, 5353, true, 800);
    auto second = pass(t0 + seconds(4));
    EXPECT_EQ(second[0].rx_rate, 2000.0);
    EXPECT_EQ(second[0].tx_rate, 500.0);
    EXPECT_EQ(second[1].rx_rate, 3000.0);
    EXPECT_EQ(second[1].tx_rate, 100.0);
    EXPECT_EQ(second[2].rx_rate, 400.0);
    EXPECT_EQ(second[2].tx_rate, 0.0);
    EXPECT_FALSE(second[3].rx_rate);  // a listener has no stream

    // The capture stopped: the streams stay but stop growing, so the rates fall to 0.
    auto third = pass(t0 + seconds(6));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(third[i].rx_rate, 0.0) << i;
        EXPECT_EQ(third[i].tx_rate, 0.0) << i;
    }
    // Once the table is cleared those connections have no rate again.
    {
        std::lock_guard lock(table->lock);
        table->tracker.clear();
    }
    for (const auto& c : pass(t0 + seconds(8))) EXPECT_FALSE(c.rx_rate) << c.local_addr;
}

// The rates as the refresh computed them when it copied every stream's counters at each pass and
// compared them by key with the previous pass's copy.
struct WholeTableRates {
    std::unordered_map<StreamKey, std::pair<std::uint64_t, std::uint64_t>, packets::StreamKeyHash> previous;
    StreamRates rates;
    Clock::time_point last;

    void pass(const packets::StreamTracker& streams, Clock::time_point now) {
        decltype(previous) counters;
        streams.for_each([&](const packets::PacketStream& s) { counters[s.key] = {s.bytes_a_to_b, s.bytes_b_to_a}; });
        const double elapsed = std::chrono::duration<double>(now - last).count();
        rates.clear();
        for (const auto& [key, count] : counters) {
            auto before = previous.find(key);
            if (before == previous.end()) continue;
            rates[key] = {static_cast<double>(count.first - before->second.first) / elapsed,
                          static_cast<double>(count.second - before->second.second) / elapsed};
        }
        previous = std::move(counters);
        last = now;
    }
};

// Sockets come and go from the listing while their conversations, and thousands of others,
// carry on: each listed socket gets the rate a copy of the whole table would have given it,
// including one listed first when its conversation was already running, and the refresh keeps
// rates of the listed ones only.
TEST(ConnectionRefresh, ListedSocketsGetTheRatesOfAWholeTableCopy) {
    auto table = std::make_shared<packets::StreamTable>();
    const Clock::time_point t0{};
    ConnectionsShared shared(table, t0);
    WholeTableRates whole{.previous = {}, .rates = {}, .last = t0};

    constexpr int sockets = 12, others = 3000, passes = 8;
    auto peer = [](int i) { return fmt::format("10.78.{}.{}", i / 200, i % 200 + 1); };
    std::uint32_t seed = 7;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (int pass = 1; pass <= passes; ++pass) {
        // Traffic both ways on some conversations; socket i's conversation begins at pass i % 4.
        for (int i = 0; i < sockets; ++i) {
            if (pass < i % 4 || next() % 5 == 0) continue;
            add(*table, "10.77.0.2", static_cast<std::uint16_t>(40000 + i), peer(i), 443, i % 3 == 0, next() % 3000);
            add(*table, peer(i), 443, "10.77.0.2", static_cast<std::uint16_t>(40000 + i), i % 3 == 0, next() % 900);
        }
        for (int i = 0; i < others; ++i)
            if (next() % 3 == 0) add(*table, "10.77.0.2", static_cast<std::uint16_t>(20000 + i), peer(i), 53, true, 40);

        // Socket i is listed at passes where (pass + i) % 3 != 0: it leaves the listing and comes back.
        std::vector<Connection> listed;
        for (int i = 0; i < sockets; ++i)
            if ((pass + i) % 3 != 0)
                listed.push_back(socket(i % 3 == 0 ? "UDP" : "TCP", fmt::format("10.77.0.2:{}", 40000 + i),
                                        fmt::format("{}:443", peer(i))));
        listed.push_back(socket("TCP", "0.0.0.0:22", "0.0.0.0:*"));

        const auto now = t0 + seconds(2 * pass);
        whole.pass(table->tracker, now);
        shared.refreshing = true;
        finish_refresh(shared, listed, now);
        std::lock_guard lock(shared.mutex);
        std::size_t with_rates = 0;
        for (const Connection& c : shared.connections) {
            SCOPED_TRACE(fmt::format("pass {} {} {}", pass, c.local_addr, c.remote_addr));
            const auto key = connection_stream_key(c);
            const auto r = key ? whole.rates.find(key->first) : whole.rates.end();
            ASSERT_EQ(c.rx_rate.has_value(), r != whole.rates.end());
            if (!c.rx_rate) continue;
            ++with_rates;
            EXPECT_EQ(*c.rx_rate, key->second ? r->second.first : r->second.second);
            EXPECT_EQ(*c.tx_rate, key->second ? r->second.second : r->second.first);
        }
        if (pass > 3) {
            EXPECT_GT(with_rates, 4u);
        }
        EXPECT_LE(shared.rates.rates.size(), listed.size());
    }
}

}  // namespace
}  // namespace lumacord::collectors::connections
