#include "collectors/child_sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../loopback_socket.hpp"
#include "../wait_until.hpp"
#include "collectors/command.hpp"

using namespace lumacord::collectors::command;
using Clock = SocketMemory::Clock;

namespace {

lumacord::socket_address::Endpoint loopback(std::uint16_t port) {
    lumacord::socket_address::Endpoint e;
    e.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
    e.port = port;
    return e;
}

ChildSocket socket_of(std::uint32_t pid, const char* protocol, std::uint16_t local_port, std::uint16_t peer_port) {
    return ChildSocket{pid, "host", protocol, loopback(local_port), loopback(peer_port)};
}

std::string describe(const ChildSocket& s) {
    return fmt::format("{} {} {}", s.pid, s.protocol, s.local.port);
}

std::vector<std::string> described(const std::vector<ChildSocket>& sockets) {
    std::vector<std::string> out;
    for (const auto& s : sockets) out.push_back(describe(s));
    std::sort(out.begin(), out.end());
    return out;
}

Clock::time_point at(double seconds) {
    return Clock::time_point{} + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// A socket is listable while its process held it at the last read; once let go of, a UDP one only
// by a listing begun before that, a TCP one for two minutes more (FIN-WAIT-2, TIME-WAIT).
TEST(SocketMemory, ASocketIsListableForAsLongAsTheKernelMayListIt) {
    SocketMemory memory;
    const ChildSocket udp = socket_of(7, "UDP", 40000, 53), tcp = socket_of(7, "TCP", 40001, 53);
    const ChildSocket other = socket_of(8, "UDP", 40002, 53);
    memory.read(7, {udp, tcp}, at(10));
    memory.read(8, {other}, at(10));
    memory.read(7, {tcp}, at(11));  // the UDP socket was let go of in between
    memory.ended(7, at(20));        // and the TCP one when its process ended

    struct Case {
        const char* name;
        double listed_at, now;
        std::vector<ChildSocket> listable;
    };
    const Case cases[] = {
        {"begun while the UDP socket was held", 10.5, 10.6, {udp, tcp, other}},
        {"begun once it was let go of", 11.5, 11.6, {tcp, other}},
        {"TCP let go of two minutes before", 30, 20 + 120, {tcp, other}},
        {"TCP let go of more than two minutes before", 30, 20 + 121, {other}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(described(memory.listable(at(c.listed_at), at(c.now))), described(c.listable)) << c.name;
    EXPECT_EQ(memory.size(), 1u) << "what no listing can show any more is forgotten";

    // The same addresses held again are another socket, held.
    memory.read(7, {udp}, at(200));
    EXPECT_EQ(described(memory.listable(at(300), at(300))), described({udp, other}));
}

// Whether a command held a socket, as the capture asks of a connection it meets: held and let go of
// alike, until forgotten; the generation moves only when a read finds a socket not known before.
TEST(SocketMemory, TellsWhetherACommandHeldASocketAndWhenItLearntOfANewOne) {
    SocketMemory memory;
    const ChildSocket tcp = socket_of(7, "TCP", 40001, 53);
    EXPECT_FALSE(memory.held("TCP", tcp.local, *tcp.peer));
    memory.read(7, {tcp}, at(10));
    const auto after_first = memory.generation();
    memory.read(7, {tcp}, at(11));
    EXPECT_EQ(memory.generation(), after_first) << "the same socket again is nothing new";
    memory.ended(7, at(12));
    EXPECT_TRUE(memory.held("TCP", tcp.local, *tcp.peer)) << "let go of, still remembered";
    EXPECT_FALSE(memory.held("UDP", tcp.local, *tcp.peer));
    EXPECT_FALSE(memory.held("TCP", tcp.local, loopback(54)));
    memory.read(8, {socket_of(8, "TCP", 40002, 53)}, at(13));
    EXPECT_GT(memory.generation(), after_first);
    (void)memory.listable(at(12 + 121), at(12 + 121));
    EXPECT_FALSE(memory.held("TCP", tcp.local, *tcp.peer)) << "forgotten once no listing can show it";
}

TEST(SocketMemory, BeyondItsBoundTheSocketsLetGoOfLongestAgoAreForgotten) {
    SocketMemory memory;
    const ChildSocket held = socket_of(1, "TCP", 1, 80);
    memory.read(1, {held}, at(0));
    const std::uint32_t ended = max_remembered_sockets + 100;
    for (std::uint32_t i = 0; i < ended; ++i) {
        const std::uint32_t pid = 1000 + i;
        memory.read(pid, {socket_of(pid, "TCP", static_cast<std::uint16_t>(i % 60000 + 2), 80)}, at(1 + i * 0.001));
        memory.ended(pid, at(1 + i * 0.001));
    }
    EXPECT_LE(memory.size(), max_remembered_sockets);
    const auto listable = described(memory.listable(at(10), at(10)));
    const auto has = [&](const ChildSocket& s) { return std::binary_search(listable.begin(), listable.end(), describe(s)); };
    EXPECT_TRUE(has(held));
    EXPECT_TRUE(has(socket_of(1000 + ended - 1, "TCP", static_cast<std::uint16_t>((ended - 1) % 60000 + 2), 80)));
    EXPECT_FALSE(has(socket_of(1000, "TCP", 2, 80)));
}

// A watched command's sockets are read while it runs: a UDP socket it held only between two
// exchanges and a TCP one it closed before its end, both seen while held, not by a read before or
// after. Once it has ended the TCP socket is still the command's for a listing (the kernel keeps
// it in FIN-WAIT-2 while the server holds its end), the UDP one only for a listing begun before.
TEST(Command, AWatchedCommandsSocketsAreRememberedAfterItLetsGoOfThem) {
    const auto [udp_server, udp_port] = lumacord::testing::bound_loopback(SOCK_DGRAM);
    const auto [listener, tcp_port] = lumacord::testing::bound_loopback(SOCK_STREAM);
    ASSERT_EQ(::listen(listener, 1), 0);
    const auto before = Clock::now();
    std::thread command([udp_port = udp_port, tcp_port = tcp_port] {
        (void)run({"python3", "-c",
                   "import socket, sys\n"
                   "u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.settimeout(60)\n"
                   "u.connect(('127.0.0.1', int(sys.argv[1]))); u.send(b'?'); u.recv(1); u.close()\n"
                   "t = socket.create_connection(('127.0.0.1', int(sys.argv[2])), timeout=60); t.recv(1); t.close()\n",
                   std::to_string(udp_port), std::to_string(tcp_port)},
                  {.timeout = std::chrono::seconds(60), .watch_sockets = true});
    });
    const auto remembered = [](const char* protocol, std::uint16_t local_port) {
        const auto now = Clock::now();
        const auto all = remembered_sockets().listable(now, now);
        return std::find_if(all.begin(), all.end(), [&](const ChildSocket& s) {
            return s.protocol == protocol && s.local == loopback(local_port);
        }) != all.end();
    };

    sockaddr_in client{};
    socklen_t length = sizeof client;
    char byte = 0;
    pollfd asked{udp_server, POLLIN, 0};
    ASSERT_EQ(::poll(&asked, 1, 60000), 1);
    ASSERT_EQ(::recvfrom(udp_server, &byte, 1, 0, reinterpret_cast<sockaddr*>(&client), &length), 1);
    const std::uint16_t udp_client = ntohs(client.sin_port);
    EXPECT_TRUE(lumacord::testing::wait_until([&] { return remembered("UDP", udp_client); }));
    ASSERT_EQ(::sendto(udp_server, "!", 1, 0, reinterpret_cast<sockaddr*>(&client), length), 1);

    length = sizeof client;
    const int connection = ::accept4(listener, reinterpret_cast<sockaddr*>(&client), &length, SOCK_CLOEXEC);
    ASSERT_GE(connection, 0);
    const std::uint16_t tcp_client = ntohs(client.sin_port);
    EXPECT_TRUE(lumacord::testing::wait_until([&] { return remembered("TCP", tcp_client); }));
    ASSERT_EQ(::send(connection, "!", 1, 0), 1);
    command.join();

    const auto after = Clock::now();
    const auto listed_after = remembered_sockets().listable(after, after);
    const auto tcp = std::find_if(listed_after.begin(), listed_after.end(),
                                  [&](const ChildSocket& s) { return s.local == loopback(tcp_client); });
    ASSERT_NE(tcp, listed_after.end());
    EXPECT_EQ(tcp->protocol, "TCP");
    EXPECT_EQ(tcp->peer, loopback(tcp_port));
    EXPECT_EQ(tcp->process_name, "python3");
    EXPECT_TRUE(started_here(tcp->pid, "python3"));
    EXPECT_TRUE(std::none_of(listed_after.begin(), listed_after.end(),
                             [&](const ChildSocket& s) { return s.local == loopback(udp_client); }));
    const auto listed_before = remembered_sockets().listable(before, after);
    EXPECT_TRUE(std::any_of(listed_before.begin(), listed_before.end(),
                            [&](const ChildSocket& s) { return s.local == loopback(udp_client) && s.protocol == "UDP"; }));
    for (const int fd : {connection, listener, udp_server}) ::close(fd);
}
