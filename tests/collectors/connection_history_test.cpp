#include "collectors/connection_history.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "own_connections.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace lumacord::collectors::connections {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

Connection conn(int n, std::string state = "ESTABLISHED", std::optional<std::string> process = "app",
                std::optional<std::uint32_t> pid = 100) {
    Connection c;
    c.protocol = "TCP";
    c.local_addr = "10.0.0.2:" + std::to_string(40000 + n);
    c.remote_addr = "10.0.0.1:80";
    c.state = std::move(state);
    c.pid = pid;
    c.process_name = std::move(process);
    return c;
}

std::vector<Connection> conns(int from, int to) {
    std::vector<Connection> list;
    for (int n = from; n < to; ++n) list.push_back(conn(n));
    return list;
}

TEST(ConnectionTracker, OpenedStillOpenClosedAndBack) {
    ConnectionTracker tracker;
    const Clock::time_point t0{};
    tracker.update(conns(0, 3), t0);
    ASSERT_EQ(tracker.entries().size(), 3u);
    for (const auto& e : tracker.entries()) {
        EXPECT_TRUE(e.active);
        EXPECT_EQ(e.first_seen, t0);
        EXPECT_EQ(e.last_seen, t0);
    }

    // Connection 1 goes; 0 stays and changes state and process name; a new one comes.
    auto next = std::vector{conn(0, "CLOSE-WAIT", "renamed"), conn(2), conn(3)};
    tracker.update(next, t0 + seconds(2));
    const auto& e = tracker.entries();
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].state, "CLOSE-WAIT");
    EXPECT_EQ(e[0].process_name, "app");  // as first seen
    EXPECT_EQ(e[0].last_seen, t0 + seconds(2));
    EXPECT_FALSE(e[1].active);
    EXPECT_EQ(e[1].last_seen, t0);  // when it was last listed
    EXPECT_TRUE(e[3].active);
    EXPECT_EQ(e[3].first_seen, t0 + seconds(2));

    // It comes back: active again, first sighting kept.
    tracker.update(conns(0, 2), t0 + seconds(4));
    EXPECT_TRUE(tracker.entries()[1].active);
    EXPECT_EQ(tracker.entries()[1].first_seen, t0);
    EXPECT_FALSE(tracker.entries()[3].active);

    tracker.update({}, t0 + seconds(6));
    for (const auto& entry : tracker.entries()) EXPECT_FALSE(entry.active);
}

TEST(ConnectionTracker, PidIsPartOfTheKeyAndDuplicatesReachOneEntry) {
    ConnectionTracker tracker;
    tracker.update({conn(0, "ESTABLISHED", "a", 1), conn(0, "ESTABLISHED", "b", 2), conn(0, "ESTABLISHED", "c", {}),
                    conn(0, "LISTEN", "d", 1)},
                   Clock::time_point{});
    ASSERT_EQ(tracker.entries().size(), 3u);
    EXPECT_EQ(tracker.entries()[0].state, "LISTEN");  // the later duplicate updated it
    EXPECT_EQ(tracker.entries()[0].process_name, "a");
    EXPECT_EQ(tracker.entries()[2].pid, std::nullopt);
}

TEST(ConnectionTracker, DropsTheOldestClosedAboveTheCap) {
    ConnectionTracker tracker;
    const Clock::time_point t0{};
    // 1000 at t0 and 1000 at t1, all closed by the third update that lists 10 new ones.
    tracker.update(conns(0, 1000), t0);
    tracker.update(conns(1000, 2000), t0 + seconds(1));
    ASSERT_EQ(tracker.entries().size(), 2000u);
    tracker.update(conns(5000, 5010), t0 + seconds(2));
    ASSERT_EQ(tracker.entries().size(), 2000u);
    // The ten oldest closed, earliest in the list among equal times, are gone.
    EXPECT_EQ(tracker.entries()[0].local_addr, "10.0.0.2:40010");
    EXPECT_EQ(tracker.entries().back().local_addr, "10.0.0.2:45009");
    EXPECT_EQ(tracker.find(ConnectionKey::of(conn(5))), nullptr);
    // Lookups find the survivors at their new positions.
    const TrackedConnection* moved = tracker.find(ConnectionKey::of(conn(5005)));
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved, &tracker.entries()[1995]);
    EXPECT_EQ(tracker.find(ConnectionKey::of(conn(1500))), &tracker.entries()[1490]);
}

TEST(ConnectionTracker, NeverDropsOpenConnections) {
    ConnectionTracker tracker;
    const Clock::time_point t0{};
    tracker.update(conns(0, 3), t0);
    // 2002 open plus the 3 closed: the 3 go, 2002 stay although that is above the cap.
    tracker.update(conns(10, 2012), t0 + seconds(1));
    EXPECT_EQ(tracker.entries().size(), 2002u);
    for (const auto& e : tracker.entries()) EXPECT_TRUE(e.active);
    EXPECT_EQ(tracker.find(ConnectionKey::of(conn(2011))), &tracker.entries().back());
}

// Which sockets open a connection the Timeline shows: connected ones, also when first listed
// already closing, but neither the program's own nor what is left of a connection listed before.
TEST(ConnectionTracker, ConnectedSocketsOwnSocketsAndLeftovers) {
    const ConnectionTracker::OwnSocket ours = [](const Connection& c) { return c.pid == 7u; };
    ConnectionTracker tracker(ours);
    const auto now = Clock::now();
    struct Case {
        const char* name;
        Connection first, later;
        bool ever_established, own, leftover;
    };
    const auto closing = [](int n, std::string state) { return conn(n, std::move(state), std::nullopt, std::nullopt); };
    const std::vector<Case> cases = {
        {"listener", conn(1, "LISTEN"), conn(1, "LISTEN"), false, false, false},
        {"connecting, then connected", conn(2, "SYN-SENT"), conn(2, "ESTABLISHED"), true, false, false},
        {"an HTTP/1.0 client whose server closed at once", conn(3, "CLOSE-WAIT"), conn(3, "CLOSE-WAIT"), true, false, false},
        {"half-closed by its process", conn(4, "FIN-WAIT-2"), conn(4, "FIN-WAIT-2"), true, false, false},
        {"closing both ways", conn(5, "CLOSING"), conn(5, "CLOSING"), true, false, false},
        {"last ACK awaited", conn(6, "LAST-ACK"), conn(6, "LAST-ACK"), true, false, false},
        {"first seen closing without a process", closing(7, "FIN-WAIT-1"), closing(7, "FIN-WAIT-2"), true, false, false},
        {"what is left once its process let go", closing(20, "FIN-WAIT-1"), closing(20, "FIN-WAIT-2"), true, false, true},
        {"TIME-WAIT", closing(8, "TIME-WAIT"), closing(8, "TIME-WAIT"), false, false, false},
        {"the program's own", conn(9, "ESTABLISHED", "lumacord", 7), conn(9, "CLOSE-WAIT", "lumacord", 7), true, true, false},
    };
    // Connection 20 was listed with its process before.
    tracker.update({conn(20)}, now);
    std::vector<Connection> first, later;
    for (const auto& c : cases) {
        first.push_back(c.first);
        later.push_back(c.later);
    }
    tracker.update(first, now + seconds(1));
    tracker.update(later, now + seconds(2));
    for (const auto& c : cases) {
        const TrackedConnection* e = tracker.find(ConnectionKey::of(c.later));
        ASSERT_TRUE(e) << c.name;
        EXPECT_EQ(e->ever_established, c.ever_established) << c.name;
        EXPECT_EQ(e->own_traffic, c.own) << c.name;
        EXPECT_EQ(e->leftover, c.leftover) << c.name;
        EXPECT_EQ(e->opened_connection(), c.ever_established && !c.own && !c.leftover) << c.name;
    }
}

// The program's own sockets: any of this process, and what is left of a web request's connection
// once it was closed (the kernel lists it without a process), by its ports.
TEST(ConnectionTracker, TheProgramsOwnSockets) {
    own_connections::forget_all();
    sockaddr_in collector{};
    collector.sin_family = AF_INET;
    collector.sin_port = htons(9200);
    ::inet_pton(AF_INET, "10.99.0.1", &collector.sin_addr);
    constexpr int fd = 1 << 20;  // only a key here
    own_connections::opened(fd, 41234, &collector);
    own_connections::closed(fd);
    // Packets of the program's lookups, as the capture saw them: a query over UDP, and the answer
    // of one over TCP (the socket is on the answer's receiving side).
    const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    own_connections::lookup_seen(true, "10.99.0.2", 51001, "10.99.0.1", 53, now_ns);
    own_connections::lookup_seen(false, "10.99.0.1", 53, "10.99.0.2", 51002, now_ns);
    own_connections::lookup_seen(true, "10.99.0.2", 51003, "10.99.0.1", 53, now_ns - 121'000'000'000);
    // A traceroute to 10.98.0.1 that has just ended: a listing begun before its end may show probes.
    own_connections::traceroute_ended(own_connections::traceroute_started("10.98.0.1", 33434, 90));

    const auto self = static_cast<std::uint32_t>(::getpid());
    const auto socket = [](std::string protocol, std::string local, std::string remote, std::string state,
                           std::optional<std::uint32_t> pid, std::optional<std::string> name) {
        Connection c;
        c.protocol = std::move(protocol);
        c.local_addr = std::move(local);
        c.remote_addr = std::move(remote);
        c.state = std::move(state);
        c.pid = pid;
        c.process_name = std::move(name);
        return c;
    };
    const std::pair<Connection, bool> cases[] = {
        {socket("UDP", "10.99.0.2:51000", "10.99.0.1:53", "ESTAB", self, "lumacord"), true},
        {socket("TCP", "10.99.0.2:41234", "10.99.0.1:9200", "FIN-WAIT-2", std::nullopt, std::nullopt), true},
        {socket("TCP", "10.99.0.2:41234", "10.99.0.1:9200", "TIME-WAIT", std::nullopt, std::nullopt), true},
        // Another process's connection to the same collector, or on that port after ours closed.
        {socket("TCP", "10.99.0.2:41235", "10.99.0.1:9200", "ESTABLISHED", 1, "curl"), false},
        {socket("TCP", "10.99.0.2:41234", "10.99.0.1:9200", "ESTABLISHED", 1, "curl"), false},
        {socket("TCP", "10.99.0.2:41235", "10.99.0.1:9200", "TIME-WAIT", std::nullopt, std::nullopt), false},
        {socket("UDP", "10.99.0.2:41234", "10.99.0.1:9200", "UNCONN", std::nullopt, std::nullopt), false},
        // Lookups' sockets listed without their process, and others' beside them.
        {socket("UDP", "10.99.0.2:51001", "10.99.0.1:53", "ESTAB", std::nullopt, std::nullopt), true},
        {socket("TCP", "10.99.0.2:51002", "10.99.0.1:53", "FIN-WAIT-2", std::nullopt, std::nullopt), true},
        {socket("TCP", "10.99.0.2:51001", "10.99.0.1:53", "ESTABLISHED", std::nullopt, std::nullopt), false},
        {socket("UDP", "10.99.0.2:51004", "10.99.0.1:53", "ESTAB", std::nullopt, std::nullopt), false},
        {socket("UDP", "10.99.0.3:51001", "10.99.0.1:53", "ESTAB", std::nullopt, std::nullopt), false},
        {socket("UDP", "10.99.0.2:51003", "10.99.0.1:53", "ESTAB", std::nullopt, std::nullopt), false},  // long ago
        // Its probes' sockets, and what no probe of it is.
        {socket("UDP", "10.99.0.2:40001", "10.98.0.1:33434", "ESTAB", std::nullopt, std::nullopt), true},
        {socket("UDP", "10.99.0.2:40002", "10.98.0.1:33523", "ESTAB", std::nullopt, std::nullopt), true},
        {socket("UDP", "10.99.0.2:40003", "10.98.0.1:33524", "ESTAB", std::nullopt, std::nullopt), false},
        {socket("UDP", "10.99.0.2:40004", "10.98.0.2:33434", "ESTAB", std::nullopt, std::nullopt), false},
        {socket("TCP", "10.99.0.2:40005", "10.98.0.1:33434", "SYN-SENT", std::nullopt, std::nullopt), false},
    };
    for (const auto& [c, own] : cases) EXPECT_EQ(is_own_socket(c), own) << c.protocol << " " << c.local_addr << " " << c.state;
    own_connections::forget_all();
}

}  // namespace
}  // namespace lumacord::collectors::connections
