/*
 * Checks how the output of ip route and the text of a resolv.conf become a gateway and a list of
 * DNS servers, first through the parsers alone and then through NetworkInfo. There a fake ip
 * command and a temporary file take the place of the system's own, and each refresh reads both
 * again. A failed read empties its value, but a timed-out ip keeps the gateway already known. The
 * host name is read apart from these, and its longest lengths are tried in a thread with a
 * namespace of its own.
 */
#include "collectors/network_info.hpp"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "../scoped_env.hpp"
#include "fake_command.hpp"

using namespace lumacord::collectors::network_info;
using lumacord::testing::read_fixture;
using lumacord::testing::TempDir;
using lumacord::testing::write_text;

// The line has to start with the words themselves, so a leading blank rules it out. What follows
// must be a full address: 10.1 lacks two parts, and FE80:0::1 is rewritten as fe80::1.
TEST(DefaultGateway, FirstDefaultViaLine) {
    struct Case {
        std::string text;
        std::optional<std::string> want;
    } cases[] = {
        {read_fixture("ip-route-lab.txt"), "10.77.0.1"},
        // "default dev" has no next hop; of two "default via" lines the first counts.
        {read_fixture("ip-route-default-dev.txt"), "10.77.0.2"},
        {"default via 192.168.1.1 dev wlan0 proto dhcp metric 600\n", "192.168.1.1"},
        {"default via \n", std::nullopt},
        {" default via 10.0.0.1 dev eth0\n", std::nullopt},
        // The gateway becomes ping's argument: an address only, in inet_ntop's form. That first
        // line decides, a later one does not stand in for it.
        {"default via -f dev eth0\ndefault via 10.0.0.1 dev eth1\n", std::nullopt},
        {"default via gw.example dev eth0\n", std::nullopt},
        {"default via 10.1 dev eth0\n", std::nullopt},
        {"default via FE80:0::1 dev eth0\n", "fe80::1"},
        {"10.0.0.0/24 dev eth0 scope link\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_default_gateway(c.text), c.want) << c.text;
}

TEST(ResolvConf, NameserverLines) {
    // Blanks before the keyword, a trailing comment and a CR do no harm, and the zone in
    // fe80::1%lab0 is kept. The entry with a tab after the keyword is left out, like the host
    // name, the option and the address with 300 in it. The file's order is kept.
    auto servers = parse_resolv_conf(
        "# generated\nnameserver 1.1.1.1\n  \tnameserver 9.9.9.9  # trailing\n"
        "nameserver\t8.8.8.8\n#nameserver 8.8.4.4\nsearch lab\nnameserver fe80::1%lab0\r\nnameserver\n"
        "nameserver -c1000\nnameserver dns.example\nnameserver 10.0.0.300\nnameserver 2001:DB8::0:53\n");
    // Only addresses: a server becomes ping's argument.
    EXPECT_EQ(servers, (std::vector<std::string>{"1.1.1.1", "9.9.9.9", "fe80::1%lab0", "2001:db8::53"}));
}

TEST(NetworkInfo, RefreshRereadsAndFailuresEmpty) {
    TempDir dir;
    auto resolv = dir.path() / "resolv.conf";
    write_text(resolv, "nameserver 10.77.0.1\n");
    lumacord::testing::FakeCommand ip("ip", read_fixture("ip-route-lab.txt"));

    // Construction reads the host name only; gateway and servers stay empty until the first
    // refresh.
    NetworkInfo info(resolv);
    EXPECT_TRUE(info.dns_servers.empty());
    EXPECT_EQ(info.gateway, std::nullopt);
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    EXPECT_EQ(info.hostname, name);

    info.refresh();
    EXPECT_EQ(ip.calls(), (std::vector<std::string>{"route"}));
    EXPECT_EQ(info.gateway, "10.77.0.1");
    EXPECT_EQ(info.dns_servers, (std::vector<std::string>{"10.77.0.1"}));

    // Nothing of an earlier refresh survives a failed read.
    write_text(resolv, "nameserver 10.77.0.1\nnameserver \xff\n");
    ip.remove();
    info.refresh();
    EXPECT_EQ(info.gateway, std::nullopt);
    EXPECT_EQ(info.gateway_error, "ip not found (install iproute2)");
    EXPECT_TRUE(info.dns_servers.empty());

    write_text(resolv, "nameserver 10.77.0.1\n");
    info.refresh();
    EXPECT_EQ(info.dns_servers.size(), 1u);
    std::filesystem::remove(resolv);
    info.refresh();
    EXPECT_TRUE(info.dns_servers.empty());
    EXPECT_EQ(info.hostname, name);

    // With the command back, a successful refresh has to clear the stored error as well as set the
    // gateway.
    lumacord::testing::FakeCommand again("ip", read_fixture("ip-route-lab.txt"));
    info.refresh();
    EXPECT_EQ(info.gateway, "10.77.0.1");
    EXPECT_EQ(info.gateway_error, std::nullopt);
}

TEST(NetworkInfo, AHungIpRouteKeepsTheGatewayAndStillReadsTheServers) {
    TempDir dir;
    auto resolv = dir.path() / "resolv.conf";
    write_text(resolv, "nameserver 10.77.0.53\n");
    // The fake command takes 60 s to answer, so the read has to give up on it and still go on to
    // the servers.
    lumacord::testing::FakeCommand ip("ip", read_fixture("ip-route-lab.txt"), std::chrono::seconds(60));
    const auto reading = read_network(resolv);
    EXPECT_TRUE(reading.gateway_timed_out);
    NetworkInfo info(resolv);
    // Stands for the result of an earlier refresh. A time-out says nothing about the route, so
    // applying the reading keeps it, whereas a missing ip command clears it.
    info.gateway = "10.77.0.1";
    info.apply(reading);
    EXPECT_EQ(info.gateway, "10.77.0.1");
    EXPECT_EQ(info.dns_servers, (std::vector<std::string>{"10.77.0.53"}));
}

TEST(NetworkInfo, HostNameOfTheLongestLength) {
    // A UTS namespace of one thread of its own: the name is set there and nowhere else.
    for (const int length : {HOST_NAME_MAX - 1, HOST_NAME_MAX}) {
        const std::string name(static_cast<std::size_t>(length), 'h');
        std::string got;
        int error = 0;
        std::thread probe([&] {
            // Needs privileges that a test run may lack. errno belongs to the thread, so it is
            // copied out for the skip message.
            if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(name.data(), name.size()) != 0) {
                error = errno;
                return;
            }
            got = system_hostname();
        });
        // Only after the join may the name and the error be read here, as the thread writes both
        // without a lock.
        probe.join();
        if (error != 0) GTEST_SKIP() << "cannot set a host name in a UTS namespace: " << std::strerror(error);
        EXPECT_EQ(got, name) << length;
    }
}
