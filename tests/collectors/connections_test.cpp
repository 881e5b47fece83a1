/*
 * Checks how text printed by ss becomes a list of connections, how pids and process names on that
 * list are corrected afterwards, how a connection is written as JSON, and how a collector runs ss
 * in the background. The parser tests feed captured or hand-written text to parse_ss_text and
 * compare the resulting connections with ones built by a small helper. Confirming names and naming
 * child sockets both change such a list in place, so the tests look at the same list after the
 * call. The collector tests put a fake ss in place of the real one, and must wait until
 * refreshing() turns false before they read the outcome of a pass.
 */
#include "collectors/connections.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../scoped_env.hpp"
#include "fake_command.hpp"

using namespace lumacord::collectors::connections;
using lumacord::testing::read_fixture;

namespace {

// The arguments follow the column order of ss, so the state comes before the two addresses.
// Leaving out pid and name describes a socket that ss lists without a process.
Connection conn(std::string proto, std::string state, std::string local, std::string remote,
                std::optional<std::uint32_t> pid = std::nullopt, std::optional<std::string> name = std::nullopt) {
    Connection c;
    c.protocol = std::move(proto);
    c.state = std::move(state);
    c.local_addr = std::move(local);
    c.remote_addr = std::move(remote);
    c.pid = pid;
    c.process_name = std::move(name);
    return c;
}

}  // namespace

TEST(SsParse, LabCapture) {
    // Captured in a lab namespace: a process renamed "Web Content" holds three TCP sockets, a
    // socket with no owner left (FIN-WAIT-2) has trailing blanks instead of a process column.
    auto list = parse_ss_text(read_fixture("ss-tunap-lab.txt"));
    // The vectors are compared element by element, so the parser has to keep the order in which ss
    // printed the sockets. "Web Content" has to survive as one name although blanks also separate
    // the columns, and the FIN-WAIT-2 socket has to end up with neither pid nor name.
    std::vector<Connection> want = {
        conn("UDP", "UNCONN", "0.0.0.0:5353", "0.0.0.0:*", 9159, "python3"),
        conn("UDP", "UNCONN", "*:5300", "*:*", 9159, "python3"),
        conn("TCP", "LISTEN", "127.0.0.1:9000", "0.0.0.0:*", 9159, "python3"),
        conn("TCP", "ESTABLISHED", "10.77.0.2:34536", "10.77.0.1:8080", 9160, "Web Content"),
        conn("TCP", "CLOSE-WAIT", "10.77.0.2:34552", "10.77.0.1:8080", 9160, "Web Content"),
        conn("TCP", "FIN-WAIT-2", "10.77.0.2:34558", "10.77.0.1:8080"),
        conn("TCP", "ESTABLISHED", "[fd77::2]:51176", "[fd77::1]:8081", 9160, "Web Content"),
    };
    EXPECT_EQ(list, want);
}

TEST(SsParse, SharedSocketsAndScopedAddresses) {
    // Sockets bound to a device print their scope; a socket shared by two processes lists both,
    // and the first one is taken.
    auto list = parse_ss_text(read_fixture("ss-tunap-shared.txt"));
    // Stops the test here if the count is wrong, since the checks below index the list directly.
    ASSERT_EQ(list.size(), 7u);
    EXPECT_EQ(list[0], conn("UDP", "UNCONN", "0.0.0.0%lab0:68", "0.0.0.0:*", 8063, "worker"));
    // The scope stays in the address text exactly where ss put it: after the closing bracket for
    // IPv6, after the star for any address.
    EXPECT_EQ(list[1].local_addr, "*%lab0:546");
    EXPECT_EQ(list[2].local_addr, "[fe80::44ea:a0ff:feb2:83e3]%lab0:547");
    EXPECT_EQ(list[2].remote_addr, "[::]:*");
    EXPECT_EQ(list[5], conn("TCP", "TIME-WAIT", "10.77.0.2:54334", "10.77.0.1:8080"));
    EXPECT_TRUE(parse_ss_text(read_fixture("ss-tunap-empty.txt")).empty());
}

// The protocol is upper-cased, but only the exact word ESTAB becomes ESTABLISHED; "estab" passes
// through unchanged. A record without a peer column is skipped. A pid must fit 32 bits: 4294967295
// is kept, while 4294967296 leaves the pid empty and still keeps the name. A quote ends a name
// only where a complete set of fields closes the entry: in x",pid=1,fd=3",pid=4756,fd=3)) the
// first fd=3 is followed by a quote instead of a parenthesis, so the name runs on and the pid is
// 4756.
TEST(SsParse, HandMadeLines) {
    const std::string header = "Netid State Recv-Q Send-Q Local Address:Port Peer Address:PortProcess\n";
    struct Case {
        const char* line;
        std::optional<Connection> want;  // none: the line is skipped
    } cases[] = {
        {"udp UNCONN 0 0 0.0.0.0:68 0.0.0.0:*", conn("UDP", "UNCONN", "0.0.0.0:68", "0.0.0.0:*")},
        {"tcp estab 0 0 1.2.3.4:1 5.6.7.8:2", conn("TCP", "estab", "1.2.3.4:1", "5.6.7.8:2")},
        {"tcp ESTAB 0 0 1.2.3.4:1", std::nullopt},
        {"tcp ESTAB 0 0 1.2.3.4:1 5.6.7.8:2 users:((\"Web Content\",pid=4242,fd=31))",
         conn("TCP", "ESTABLISHED", "1.2.3.4:1", "5.6.7.8:2", 4242, "Web Content")},
        {"tcp ESTAB 0 0 1.2.3.4:1 5.6.7.8:2   users:((\"a  b\",pid=+7,fd=3))   \r",
         conn("TCP", "ESTABLISHED", "1.2.3.4:1", "5.6.7.8:2", 7, "a  b")},
        {"tcp LISTEN 0 0 *:22 *:* users:((\"sshd\",fd=3))", conn("TCP", "LISTEN", "*:22", "*:*", std::nullopt, "sshd")},
        {"tcp LISTEN 0 0 *:22 *:* users:((\"sshd\",pid=4294967296,fd=3))",
         conn("TCP", "LISTEN", "*:22", "*:*", std::nullopt, "sshd")},
        {"tcp LISTEN 0 0 *:22 *:* users:((\"sshd\",pid=4294967295,fd=3))",
         conn("TCP", "LISTEN", "*:22", "*:*", 4294967295u, "sshd")},
        // A name may itself read "pid=": the pid is the one after the name.
        {"tcp LISTEN 0 0 *:22 *:* users:((\"pid=9\",pid=12,fd=3))", conn("TCP", "LISTEN", "*:22", "*:*", 12, "pid=9")},
        {"tcp LISTEN 0 0 *:22 *:* users:((\"unclosed", conn("TCP", "LISTEN", "*:22", "*:*", std::nullopt, "unclosed")},
        {"tcp LISTEN 0 0 *:22 *:* junk", conn("TCP", "LISTEN", "*:22", "*:*")},
        // Names are printed unescaped: each entry ends where its fields close it.
        {"tcp LISTEN 0 128 127.0.0.1:7100 0.0.0.0:* users:((\"x\",pid=1,fd=3\",pid=4756,fd=3))",
         conn("TCP", "LISTEN", "127.0.0.1:7100", "0.0.0.0:*", 4756, "x\",pid=1,fd=3")},
        {"tcp LISTEN 0 128 127.0.0.1:7101 0.0.0.0:* users:((\"ab\"cd\",pid=4757,fd=3))",
         conn("TCP", "LISTEN", "127.0.0.1:7101", "0.0.0.0:*", 4757, "ab\"cd")},
        {"tcp LISTEN 0 0 *:22 *:* users:((\"a),(\"b\",pid=5,fd=3),(\"c\",pid=6,fd=4))",
         conn("TCP", "LISTEN", "*:22", "*:*", 5, "a),(\"b")},
        {"tcp LISTEN 0 0 *:22 *:* users:((\"\",pid=1,fd=3))\",pid=77,fd=3))",
         conn("TCP", "LISTEN", "*:22", "*:*", 77, "\",pid=1,fd=3))")},
        {"tcp LISTEN 0 0 *:22 *:* users:((\"cut\",pid=9", conn("TCP", "LISTEN", "*:22", "*:*", std::nullopt, "cut")},
        // A newline in a name splits the record: joined back, or no pid when it cannot be.
        {"tcp LISTEN 0 128 127.0.0.1:7102 0.0.0.0:* users:((\"a\nb\",pid=4758,fd=3))",
         conn("TCP", "LISTEN", "127.0.0.1:7102", "0.0.0.0:*", 4758, "a\nb")},
        {"tcp LISTEN 0 0 *:22 *:* users:((\"a\n\nb\",pid=8,fd=3))", conn("TCP", "LISTEN", "*:22", "*:*", 8, "a\n\nb")},
    };
    for (const auto& c : cases) {
        auto list = parse_ss_text(header + c.line + "\n");
        if (!c.want) {
            EXPECT_TRUE(list.empty()) << c.line;
            continue;
        }
        // Some cases hold newlines inside the name, so this also proves that the tail of a split
        // name was not turned into a connection of its own.
        ASSERT_EQ(list.size(), 1u) << c.line;
        EXPECT_EQ(list[0], *c.want) << c.line;
    }
}

TEST(SsParse, ANameSplitAtTheLastLineOrBeforeANewRecordGetsNoPid) {
    const std::string header = "Netid State Recv-Q Send-Q Local Address:Port Peer Address:PortProcess\n";
    // The second line is a full record by itself, so it must not be joined to the open name before
    // it. Joining them would lose the socket on port 23 and give its pid 9 to the one on port 22.
    auto list = parse_ss_text(header + "tcp LISTEN 0 0 *:22 *:* users:((\"a\ntcp LISTEN 0 0 *:23 *:* users:((\"b\",pid=9,fd=3))\n");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], conn("TCP", "LISTEN", "*:22", "*:*", std::nullopt, "a"));
    EXPECT_EQ(list[1], conn("TCP", "LISTEN", "*:23", "*:*", 9, "b"));
    // The text stops before the entry is closed, so the 9 may be just the first digit of a longer
    // pid. The connection is kept, but without a pid.
    list = parse_ss_text(header + "tcp LISTEN 0 0 *:22 *:* users:((\"a\nb\",pid=9");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].pid, std::nullopt);
}

// The kernel's name of the pid wins over what ss showed; a pid that is gone keeps ss's name.
TEST(SsParse, ProcessNamesAreConfirmedFromComm) {
    // A small imitation of /proc, with one directory per pid and a comm file in each. The test's
    // own pid is part of the path, so runs at the same time don't share it. There is no directory
    // for 4758, which makes it look like a process that has exited.
    const auto root = std::filesystem::temp_directory_path() / ("lumacord-comm-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "4756");
    std::filesystem::create_directories(root / "4757");
    // The kernel's name has one more closing parenthesis than the name in the list below, so a
    // confirmed name can be told from an untouched one. The newline that ends the file must not
    // become part of the name.
    std::ofstream(root / "4756" / "comm") << "x\",pid=1,fd=3)\n";
    std::ofstream(root / "4757" / "comm") << "sshd\n";
    std::vector<Connection> list = {conn("TCP", "LISTEN", "*:1", "*:*", 4756, "x\",pid=1,fd=3"),
                                    conn("TCP", "LISTEN", "*:2", "*:*", 4757, "sshd"),
                                    conn("TCP", "LISTEN", "*:3", "*:*", 4758, "gone"),
                                    conn("TCP", "LISTEN", "*:4", "*:*", std::nullopt, "nopid")};
    confirm_process_names(list, root.string());
    std::filesystem::remove_all(root);
    EXPECT_EQ(list[0].process_name, "x\",pid=1,fd=3)");
    EXPECT_EQ(list[1].process_name, "sshd");
    EXPECT_EQ(list[2].process_name, "gone");
    EXPECT_EQ(list[3].process_name, "nopid");
    // Confirming replaces the name only; the pid that led to the comm file stays.
    EXPECT_EQ(list[0].pid, 4756u);
}

// What ss lists without a process while one of the program's commands holds the socket gets the
// command's pid and name, matched by protocol, local address and peer in every form ss prints;
// nothing else is touched.
TEST(SsParse, SocketsOfTheProgramsCommandsListedWithoutAProcessAreNamed) {
    using lumacord::collectors::command::ChildSocket;
    const auto endpoint = [](std::string_view address, std::uint16_t port) {
        lumacord::socket_address::Endpoint e;
        e.port = port;
        if (address.find(':') == std::string_view::npos) {
            e.address[10] = e.address[11] = 0xFF;
            ::inet_pton(AF_INET, std::string(address).c_str(), e.address.data() + 12);
        } else {
            ::inet_pton(AF_INET6, std::string(address).c_str(), e.address.data());
        }
        return e;
    };
    // An empty last field means the socket has no peer, and it then matches only a listed socket
    // whose peer is a wildcard. The fe80::1 entry carries no scope, yet has to match the address
    // listed with %lab0.
    const std::vector<ChildSocket> held = {
        {501, "host", "UDP", endpoint("10.77.0.2", 41000), endpoint("10.77.0.1", 53)},
        {502, "host", "UDP", endpoint("fd77::2", 41001), endpoint("fd77::1", 53)},
        {503, "host", "TCP", endpoint("10.77.0.2", 41002), endpoint("10.77.0.1", 53)},
        {504, "traceroute", "UDP", endpoint("0.0.0.0", 41003), std::nullopt},
        {505, "worker", "UDP", endpoint("fe80::1", 546), std::nullopt},
        {506, "worker", "UDP", endpoint("::", 5353), std::nullopt},
    };
    struct Case {
        const char* name;
        Connection listed;
        std::optional<std::uint32_t> pid;  // none: left as listed
    };
    const Case cases[] = {
        {"connected UDP", conn("UDP", "ESTABLISHED", "10.77.0.2:41000", "10.77.0.1:53"), 501},
        {"IPv6", conn("UDP", "ESTABLISHED", "[fd77::2]:41001", "[fd77::1]:53"), 502},
        {"IPv4-mapped on a dual-stack socket", conn("UDP", "ESTABLISHED", "[::ffff:10.77.0.2]:41000", "[::ffff:10.77.0.1]:53"), 501},
        {"TCP", conn("TCP", "SYN-SENT", "10.77.0.2:41002", "10.77.0.1:53"), 503},
        {"unconnected", conn("UDP", "UNCONN", "0.0.0.0:41003", "0.0.0.0:*"), 504},
        {"scoped", conn("UDP", "UNCONN", "[fe80::1]%lab0:546", "[::]:*"), 505},
        {"any address", conn("UDP", "UNCONN", "*:5353", "*:*"), 506},
        // Another process's sockets: the same server from another port, another server, the
        // other protocol, unconnected where the command's is connected, or listed with its process.
        {"another local port", conn("UDP", "ESTABLISHED", "10.77.0.2:41009", "10.77.0.1:53"), std::nullopt},
        {"another server", conn("UDP", "ESTABLISHED", "10.77.0.2:41000", "10.77.0.9:53"), std::nullopt},
        {"another protocol", conn("TCP", "ESTABLISHED", "10.77.0.2:41000", "10.77.0.1:53"), std::nullopt},
        {"not connected", conn("UDP", "UNCONN", "10.77.0.2:41000", "0.0.0.0:*"), std::nullopt},
        {"listed with its process", conn("UDP", "ESTABLISHED", "10.77.0.2:41000", "10.77.0.1:53", 77, "dig"), 77},
        {"no address", conn("UDP", "UNCONN", "garbage", "*:*"), std::nullopt},
    };
    std::vector<Connection> list;
    for (const auto& c : cases) list.push_back(c.listed);
    // All cases go through one call, so each listed socket must find its own holder among several
    // candidates. The list keeps its order, which lets the loop below pair list[i] with cases[i].
    name_child_sockets(list, held);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(list[i].pid, c.pid) << c.name;
        // Where the pid should stay as listed, the whole connection is compared, so a name filled
        // in by mistake fails too. This covers the sockets without a match and the one already
        // listed with pid 77.
        if (c.pid == c.listed.pid) {
            EXPECT_EQ(list[i], c.listed) << c.name;
            continue;
        }
        // The cases that get this far expect pids 501 to 506, which are all in held, so the search
        // result can be dereferenced. A new case needs its pid added there as well.
        const auto socket = std::find_if(held.begin(), held.end(), [&](const auto& s) { return s.pid == *c.pid; });
        EXPECT_EQ(list[i].process_name, socket->process_name) << c.name;
    }
}

TEST(SsParse, JsonKeepsFieldOrderAndNulls) {
    auto c = conn("TCP", "ESTABLISHED", "1.2.3.4:1", "[::1]:2", 5);
    c.rx_rate = 1.5;
    // The dumped text is compared, not a parsed object, because comparing objects could miss a
    // change in field order. Values that are not set must appear as null and not be left out.
    EXPECT_EQ(to_json(c).dump(),
              R"({"protocol":"TCP","local_addr":"1.2.3.4:1","remote_addr":"[::1]:2","state":"ESTABLISHED",)"
              R"("pid":5,"process_name":null,"kernel_rtt_us":null,"rx_rate":1.5,"tx_rate":null})");
}

TEST(ConnectionCollector, OnePassAtATime) {
    // The 600 milliseconds keep the first pass running long enough for the second start() and the
    // thread count to happen during it.
    lumacord::testing::FakeCommand ss("ss", read_fixture("ss-tunap-lab.txt"), std::chrono::milliseconds(600));
    ConnectionCollector collector;
    // Counted after the collector is built and before it starts, so the difference below comes
    // from start() alone.
    int threads = lumacord::testing::thread_count();
    collector.start();
    collector.start();  // a pass is running: starts nothing
    EXPECT_EQ(lumacord::testing::thread_count(), threads + 1);
    EXPECT_TRUE(collector.refreshing());
    ASSERT_TRUE(lumacord::testing::wait_until([&] { return !collector.refreshing(); }));
    // A single recorded call also shows that the second start() was not queued to run after the
    // first pass.
    EXPECT_EQ(ss.calls(), (std::vector<std::string>{"-tunap"}));
    EXPECT_EQ(collector.connections(), parse_ss_text(read_fixture("ss-tunap-lab.txt")));
    EXPECT_EQ(collector.with_connections([](const auto& list) { return list.size(); }), 7u);

    collector.start();  // the previous pass is over: a new one runs
    ASSERT_TRUE(lumacord::testing::wait_until([&] { return !collector.refreshing(); }));
    EXPECT_EQ(ss.calls().size(), 2u);
}

TEST(ConnectionCollector, MissingSsIsAnErrorWithAnEmptyList) {
    lumacord::testing::FakeCommand ss("ss", read_fixture("ss-tunap-lab.txt"));
    ConnectionCollector collector;
    // This successful pass fills the list first. Without it, the empty list checked at the end
    // would prove nothing about old connections being dropped.
    collector.start();
    ASSERT_TRUE(lumacord::testing::wait_until([&] { return !collector.refreshing(); }));
    ASSERT_EQ(collector.connections().size(), 7u);
    EXPECT_EQ(collector.error(), std::nullopt);
    // With the command gone, the next pass cannot run ss. It must still finish and clear the
    // refreshing flag, or the wait below would time out.
    ss.remove();
    collector.start();
    ASSERT_TRUE(lumacord::testing::wait_until([&] { return !collector.refreshing(); }));
    // A failed pass replaces the seven earlier connections with an empty list, so old sockets are
    // not shown beside the error.
    EXPECT_TRUE(collector.connections().empty());
    EXPECT_EQ(collector.error(), "ss not found (install iproute2)");
}
