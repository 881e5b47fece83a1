#include "collectors/connection_history.hpp"

#include <gtest/gtest.h>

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

TEST(ConnectionTracker, RemembersAnEstablishedStateAndTheProgramsOwnChildren) {
    const ConnectionTracker::StartedHere ours = [](std::uint32_t pid, std::string_view name) {
        return pid == 7 && name == "traceroute";
    };
    ConnectionTracker tracker(ours);
    const auto now = Clock::now();
    Connection listener = conn(1, "LISTEN");
    Connection client = conn(2, "SYN-SENT");
    Connection probe = conn(3, "ESTABLISHED", "traceroute", 7);
    Connection reused = conn(4, "ESTABLISHED", "curl", 7);  // pid 7 under another name
    tracker.update({listener, client, probe, reused}, now);
    client.state = "ESTABLISHED";
    tracker.update({listener, client, probe, reused}, now + seconds(1));
    client.state = "CLOSE-WAIT";
    tracker.update({listener, client}, now + seconds(2));

    const auto& e = tracker.entries();
    ASSERT_EQ(e.size(), 4u);
    EXPECT_FALSE(e[0].ever_established);
    EXPECT_TRUE(e[1].ever_established);
    EXPECT_EQ(e[1].state, "CLOSE-WAIT");
    EXPECT_TRUE(e[2].own_probe);
    EXPECT_FALSE(e[2].active);
    EXPECT_FALSE(e[3].own_probe);
    EXPECT_FALSE(e[0].own_probe || e[1].own_probe);
}

}  // namespace
}  // namespace lumacord::collectors::connections
