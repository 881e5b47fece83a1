// The Connections tab's collectors against the real system, inside the lab's host namespace
// (tests/lab/run-in-lab): byte rates of live sockets as `ss` prints them (IPv6 and IPv4-mapped
// addresses included) from the packets the capture sees, and traceroute to the far host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "collectors/connections.hpp"
#include "collectors/packets.hpp"
#include "collectors/traceroute.hpp"
#include "lab_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace connections = lumacord::collectors::connections;
namespace packets = lumacord::collectors::packets;
namespace traceroute = lumacord::collectors::traceroute;
using lumacord::testing::ipv4_socket_address;
using lumacord::testing::Lab;
using lumacord::testing::wait_until;

// A dual-stack listener on [::] that, once both clients are in, keeps sending to each of them
// until told to stop.
class Sender {
public:
    Sender() {
        listen_fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int off = 0, on = 1;
        ::setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = in6addr_any;
        socklen_t len = sizeof sa;
        ok_ = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(listen_fd_, 4) == 0 &&
              ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
        port_ = ntohs(sa.sin6_port);
    }
    ~Sender() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : accepted_) ::close(fd);
        ::close(listen_fd_);
    }
    bool ok() const { return ok_; }
    std::uint16_t port() const { return port_; }

    void serve(int clients) {
        thread_ = std::thread([this, clients] {
            for (int i = 0; i < clients; ++i) accepted_.push_back(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
            const std::vector<char> chunk(2000, 'x');
            while (!stop_) {
                for (int fd : accepted_) (void)!::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                std::this_thread::sleep_for(50ms);
            }
        });
    }

private:
    int listen_fd_ = -1;
    bool ok_ = false;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::vector<int> accepted_;
    std::thread thread_;
};

// Reads and drops whatever arrives on the sockets until stopped.
class Drain {
public:
    explicit Drain(const std::vector<int>& fds)
        : thread_([this, fds] {
              std::vector<pollfd> polled;
              for (int fd : fds) polled.push_back({fd, POLLIN, 0});
              char buf[65536];
              while (!stop_) {
                  if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
                  for (const auto& p : polled)
                      if (p.revents & POLLIN) (void)!::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
              }
          }) {}
    ~Drain() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

int connect_to(int family, const char* address, std::uint16_t port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = -1;
    if (family == AF_INET6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address, &sa.sin6_addr);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
        sockaddr_in sa = ipv4_socket_address(address, port);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t local_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

const connections::Connection* find_local(const std::vector<connections::Connection>& list, const std::string& local) {
    for (const auto& c : list)
        if (c.local_addr == local) return &c;
    return nullptr;
}

TEST(ConnectionsTabLab, LiveSocketsGetByteRatesFromTheCapture) {
    const Lab lab;
    if (!lab.inside()) GTEST_SKIP() << "not inside the lab (tests/lab/run-in-lab)";
    packets::PacketCollector capture(packets::DnsResolver([](const std::string&) { return std::optional<std::string>(); }));
    connections::ConnectionCollector collector(capture.streams());

    Sender sender;
    ASSERT_TRUE(sender.ok());
    // The catch-up datagrams pass as well: the capture is open before the handshakes.
    capture.start_capture("lo", "tcp port " + std::to_string(sender.port()) + " or udp port 9");
    ASSERT_TRUE(lumacord::testing::collector_caught_up(capture, "lo"));

    sender.serve(2);
    const int v6 = connect_to(AF_INET6, "::1", sender.port());
    const int v4 = connect_to(AF_INET, "127.0.0.1", sender.port());
    ASSERT_GE(v6, 0);
    ASSERT_GE(v4, 0);
    // The clients read what comes: a full receive window would stop the stream on the wire, and
    // the rates with it, however long a busy machine takes to get to the passes.
    Drain drain({v6, v4});
    const std::string port = std::to_string(sender.port());
    const std::string v6_client = "[::1]:" + std::to_string(local_port(v6));
    const std::string v4_client = "127.0.0.1:" + std::to_string(local_port(v4));
    const std::string v4_server = "[::ffff:127.0.0.1]:" + port;  // the dual-stack side of the IPv4 client

    // A rate needs the conversation in the table at two passes in a row: let the capture thread
    // see both handshakes before the first pass, or a loaded machine makes this test flaky.
    ASSERT_TRUE(wait_until([&] {
        auto table = capture.streams();
        std::lock_guard lock(table->lock);
        return table->tracker.size() >= 2;
    }, 15s));

    std::vector<connections::Connection> list;
    auto pass = [&] {
        collector.start();
        EXPECT_TRUE(wait_until([&] { return !collector.refreshing(); }, 15s));
        list = collector.connections();
    };
    pass();
    std::this_thread::sleep_for(1500ms);
    pass();

    const auto* client6 = find_local(list, v6_client);
    const auto* client4 = find_local(list, v4_client);
    const auto* server4 = find_local(list, v4_server);
    ASSERT_TRUE(client6 && client4 && server4) << "ss did not list the test sockets";
    // About 40 kB/s each way it is sent; a loose bound, the point is that they met their streams.
    EXPECT_GT(client6->rx_rate.value_or(0), 10'000) << v6_client;
    EXPECT_EQ(client6->tx_rate, 0.0);
    EXPECT_GT(client4->rx_rate.value_or(0), 10'000) << v4_client;
    EXPECT_GT(server4->tx_rate.value_or(0), 10'000) << v4_server;

    // Capture off: the streams stay and stop growing, so the next passes show 0.
    capture.stop_capture();
    pass();
    std::this_thread::sleep_for(200ms);
    pass();
    client6 = find_local(list, v6_client);
    ASSERT_TRUE(client6);
    EXPECT_EQ(client6->rx_rate, 0.0);
    drain.stop();
    ::close(v6);
    ::close(v4);
}

TEST(ConnectionsTabLab, TracerouteToTheFarHost) {
    const Lab lab;
    if (!lab.inside()) GTEST_SKIP() << "not inside the lab (tests/lab/run-in-lab)";
    traceroute::TracerouteCollector collector;
    collector.start("1.1.1.1");
    ASSERT_TRUE(wait_until([&] { return collector.state().status.kind != traceroute::TracerouteStatus::Kind::Running; },
                           60s));
    const auto state = collector.state();
    ASSERT_EQ(state.status, traceroute::TracerouteStatus::done()) << state.status.message;
    ASSERT_EQ(state.hops.size(), 2u);
    EXPECT_EQ(state.hops[0].ip, lab.gateway);
    EXPECT_EQ(state.hops[1].ip, "1.1.1.1");
    for (const auto& hop : state.hops) EXPECT_EQ(hop.rtts.size(), 3u);
}

}  // namespace
