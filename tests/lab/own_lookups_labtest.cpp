// The program's own reverse lookups and the Timeline, inside the lab's host namespace
// (tests/lab/run-in-lab): against a name server that never answers, every `host` waits with its
// socket open while several readers list the socket table back to back, so ss lists some of those
// sockets as they are made, before it has read which process holds them. None of them is a
// Timeline event; another process's `host` asking the same server is one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "collectors/connection_history.hpp"
#include "collectors/connections.hpp"
#include "collectors/packets/reverse_dns.hpp"
#include "lab_support.hpp"
#include "ui/timeline.hpp"

namespace {

using namespace std::chrono_literals;
namespace connections = lumacord::collectors::connections;
namespace packets = lumacord::collectors::packets;
using lumacord::testing::Child;
using lumacord::testing::ChildIo;
using lumacord::testing::env_or_empty;
using lumacord::testing::Lab;
using lumacord::testing::read_text;
using lumacord::testing::wait_until;

constexpr const char* SERVER = "127.0.0.53";
constexpr const char* SERVER_SOCKET = "127.0.0.53:53";

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// A name server that takes queries and never answers, on loopback, named in the lab's resolv.conf
// for as long as it lives. /etc/resolv.conf is written only where it is the lab's own file (the
// one `ip netns exec` mounts over it), and its text is put back after.
class SilentNameServer {
public:
    SilentNameServer() {
        lab_file_ = "/etc/netns/" + env_or_empty("LUMACORD_LAB_HOST_NS") + "/resolv.conf";
        if (!same_file("/etc/resolv.conf", lab_file_)) return;
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = lumacord::testing::ipv4_socket_address(SERVER, 53);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
        before_ = read_text("/etc/resolv.conf");
        std::ofstream("/etc/resolv.conf") << "nameserver " << SERVER << "\n";
        ok_ = true;
    }
    ~SilentNameServer() {
        if (ok_) std::ofstream("/etc/resolv.conf") << before_;
        if (fd_ >= 0) ::close(fd_);
    }
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;
    bool ok() const { return ok_; }

private:
    std::string lab_file_, before_;
    int fd_ = -1;
    bool ok_ = false;
};

// Ended (a zombie or gone), without reaping it: its Child does that.
bool finished(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

std::string describe(const connections::TrackedConnection& e) {
    return e.protocol + " " + e.local_addr + " → " + e.remote_addr + " " + e.state + " pid " +
           (e.pid ? std::to_string(*e.pid) : "none") + " " + e.process_name.value_or("—");
}

TEST(OwnLookupsLab, LookupsToASilentNameServerAreNoTimelineEventAnotherProcesssIs) {
    const Lab lab;
    if (!lab.inside()) GTEST_SKIP() << "not inside the lab (tests/lab/run-in-lab)";
    const SilentNameServer server;
    ASSERT_TRUE(server.ok()) << "/etc/resolv.conf is not the lab's, or 127.0.0.53:53 is taken";

    // Another process's lookup to the same server, not one of the program's commands: two tries
    // of a second each.
    Child other({"host", "-W", "1", "10.77.0.99"}, ChildIo{});
    ASSERT_TRUE(other.running());
    const auto other_pid = static_cast<std::uint32_t>(other.pid());

    // The program's own: four resolvers at once, two lookups each, through the real `host`.
    constexpr int resolver_count = 4, lookups_each = 2;
    std::atomic<int> looked_up{0};
    std::vector<std::unique_ptr<packets::DnsResolver>> resolvers;
    for (int r = 0; r < resolver_count; ++r) {
        resolvers.push_back(std::make_unique<packets::DnsResolver>([&looked_up](const std::string& address) {
            auto name = packets::reverse_lookup(address);
            ++looked_up;
            return name;
        }));
        for (int i = 0; i < lookups_each; ++i) resolvers.back()->lookup(fmt::format("10.77.0.{}", 100 + 10 * r + i));
    }

    // Readers as the run loop is one: a pass, then the history updated with its list.
    constexpr int reader_count = 4;
    std::vector<connections::ConnectionTracker> trackers(reader_count);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (auto& tracker : trackers)
        readers.emplace_back([&tracker, &stop] {
            connections::ConnectionCollector collector;
            while (!stop) {
                collector.start();
                if (!wait_until([&] { return !collector.refreshing(); }, 30s, 1ms)) return;
                tracker.update(collector.connections());
            }
        });
    const bool ended = wait_until(
        [&] { return looked_up == resolver_count * lookups_each && finished(other.pid()); }, 60s, 10ms);
    stop = true;
    for (auto& reader : readers) reader.join();
    ASSERT_TRUE(ended) << looked_up << " lookups done";

    int own_listed = 0;
    for (const auto& tracker : trackers) {
        std::set<std::string> theirs;  // the other process's sockets, by local address
        for (const auto& e : tracker.entries()) {
            if (e.remote_addr != SERVER_SOCKET) continue;
            if (e.pid == other_pid) theirs.insert(e.local_addr);
            if (e.own_traffic) ++own_listed;
        }
        for (const auto& e : tracker.entries()) {
            if (e.remote_addr != SERVER_SOCKET || !e.opened_connection()) continue;
            EXPECT_TRUE(theirs.contains(e.local_addr)) << "an own lookup on the Timeline: " << describe(e);
        }

        std::vector<lumacord::ui::timeline::TimelineEvent> events;
        lumacord::ui::timeline::append_connection_events(events, tracker.entries());
        EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const auto& event) {
            return event.remote_addr == SERVER_SOCKET && event.text.starts_with("host → 127.0.0.53 ");
        })) << "the other process's lookup is no Timeline event";
    }
    EXPECT_GT(own_listed, 0) << "ss never listed a lookup of the program's own";
}

}  // namespace
