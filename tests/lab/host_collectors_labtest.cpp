// The host collectors against a real network: run inside the lab's host namespace
// (tests/lab/run-in-lab), with the peer namespace as gateway and DNS server.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../scoped_env.hpp"
#include "collectors/command.hpp"
#include "collectors/connections.hpp"
#include "collectors/health.hpp"
#include "collectors/network_info.hpp"
#include "collectors/traffic.hpp"
#include "lab_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace command = lumacord::collectors::command;
using lumacord::testing::Child;
using lumacord::testing::env_or_empty;
using lumacord::testing::Lab;
using lumacord::testing::wait_until;

// The lab's helpers talk over stdin and stdout; their errors show in the test's output.
const lumacord::testing::ChildIo talking{.stdin_pipe = true, .stdout_pipe = true, .inherit_stderr = true};

std::unique_ptr<Child> in_peer(const std::string& python) {
    return std::make_unique<Child>(Lab().in_peer({"python3", "-c", python}), talking);
}

void peer_sysctl(const std::string& setting) {
    auto r = command::run(Lab().in_peer({"sysctl", "-q", "-w", setting}));
    ASSERT_TRUE(r.ok() && r->success()) << setting;
}

// The gateway's echo replies come from the lab's user-space responder (this kernel has no netem):
// the kernel's own replies are switched off while it runs, and switched back on afterwards.
class SlowGateway {
public:
    SlowGateway() {
        peer_sysctl("net.ipv4.icmp_echo_ignore_all=1");
        peer_sysctl("net.ipv6.icmp.echo_ignore_all=1");
        echo_ = std::make_unique<Child>(Lab().in_peer({"python3", std::string(LUMACORD_FIXTURES) + "/../lab/slow_echo.py"}),
                                        talking);
        EXPECT_TRUE(echo_->ready());
    }
    ~SlowGateway() {
        echo_.reset();
        peer_sysctl("net.ipv4.icmp_echo_ignore_all=0");
        peer_sysctl("net.ipv6.icmp.echo_ignore_all=0");
    }
    void delay_ms(int ms) { echo_->send(std::to_string(ms) + "\n"); }
    void drop() { echo_->send("pause\n"); }

private:
    std::unique_ptr<Child> echo_;
};

// Stand-ins first on PATH that run the real commands and note what each run printed
// (tests/lab/recorded): a figure the collectors keep is compared with the one the command itself
// printed in the same run.
class RecordedCommands {
public:
    explicit RecordedCommands(const std::vector<std::string>& names) {
        for (const auto& name : names)
            fs::create_symlink(fs::path(LUMACORD_FIXTURES) / ".." / "lab" / "recorded", dir_.path() / name);
        env_.set("PATH", dir_.path().string() + ":" + env_or_empty("PATH"));
    }

    // The standard output of every finished run of `name`, in the order they ended.
    std::vector<std::string> outputs(const std::string& name) const {
        std::vector<std::string> runs;
        std::string output;
        for (const auto& line : command::split_lines(lumacord::testing::read_text(dir_.path() / (name + ".log")))) {
            if (line.starts_with("| ")) {
                output += line.substr(2) + "\n";
            } else {
                if (line.starts_with("end ")) runs.push_back(output);
                output.clear();
            }
        }
        return runs;
    }

private:
    lumacord::testing::TempDir dir_;
    lumacord::testing::ScopedEnv env_;
};

// The average round trip and the loss that one run of ping printed.
struct PingFigures {
    std::optional<double> rtt_ms;
    double loss_pct = -1;
};

PingFigures ping_figures(const std::string& output) {
    PingFigures f;
    std::smatch m;
    if (std::regex_search(output, m, std::regex(R"(min/avg/max/mdev = [\d.]+/([\d.]+)/)"))) f.rtt_ms = std::stod(m[1]);
    if (std::regex_search(output, m, std::regex(R"(([\d.]+)% packet loss)"))) f.loss_pct = std::stod(m[1]);
    return f;
}

}  // namespace

TEST(HostCollectorsLab, InterfaceFactsAgreeWithIp) {
    const std::string iface = env_or_empty("LUMACORD_LAB_IFACE");
    auto ip = command::run({"ip", "-j", "addr", "show", "dev", iface});
    ASSERT_TRUE(ip.ok() && ip->success());
    auto json = nlohmann::json::parse(ip->stdout_text, nullptr, false);
    ASSERT_TRUE(json.is_array() && json.size() == 1);
    const auto& link = json[0];
    std::optional<std::string> last_v4, first_v6;
    for (const auto& a : link["addr_info"]) {
        if (a["family"] == "inet") last_v4 = a["local"];
        if (a["family"] == "inet6" && !first_v6) first_v6 = a["local"];
    }

    auto list = lumacord::collectors::traffic::read_interface_info();
    ASSERT_TRUE(list.ok()) << list.error();
    auto it = std::find_if(list->begin(), list->end(), [&](const auto& i) { return i.name == iface; });
    ASSERT_NE(it, list->end());
    EXPECT_EQ(it->ipv4, last_v4);
    EXPECT_EQ(it->ipv4, env_or_empty("LUMACORD_LAB_HOST_IP"));
    EXPECT_EQ(it->ipv6, first_v6);
    EXPECT_EQ(it->mac, link["address"].get<std::string>());
    EXPECT_EQ(it->mtu, link["mtu"].get<std::uint32_t>());
    EXPECT_EQ(it->is_up, link["operstate"] == "UP");
    EXPECT_TRUE(it->is_up);
}

TEST(HostCollectorsLab, ReceiveRateOfASteadyStream) {
    // 2000 datagrams of 1000 bytes, 1000 a second: 1042 bytes each on the wire (UDP, IPv4,
    // Ethernet), all of them between the collector's two readings. The rate times the time between
    // the readings is those bytes, whatever pace a busy machine kept; the time is known to lie
    // between the test's clock readings around the two.
    constexpr double kBytes = 2000 * 1042.0;
    auto sender = in_peer(
        "import socket,sys,time\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
        "print('ready',flush=True)\n"
        "sys.stdin.readline()\n"
        "t0=time.monotonic();n=0\n"
        "while n<2000:\n"
        "  due=min(2000,int((time.monotonic()-t0)*1000))\n"
        "  while n<due:\n"
        "    s.sendto(b'x'*1000,('" + env_or_empty("LUMACORD_LAB_HOST_IP") + "',9));n+=1\n"
        "  time.sleep(0.002)\n"
        "print('sent',flush=True)\n");
    ASSERT_TRUE(sender->ready());

    using Clock = std::chrono::steady_clock;
    const auto before_first = Clock::now();
    lumacord::collectors::traffic::TrafficCollector traffic;
    const auto after_first = Clock::now();
    sender->send("go\n");
    ASSERT_TRUE(sender->ready("sent"));
    const auto before_second = Clock::now();
    traffic.start();
    ASSERT_TRUE(wait_until([&] { return !traffic.sampling(); }, 15s));
    const auto after_second = Clock::now();

    auto list = traffic.interfaces();
    const std::string iface = env_or_empty("LUMACORD_LAB_IFACE");
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.name == iface; });
    ASSERT_NE(it, list.end());
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    EXPECT_GE(it->rx_rate * seconds(after_second - before_first), kBytes);
    // A neighbour discovery or two may come in besides.
    EXPECT_LE(it->rx_rate * seconds(before_second - after_first), kBytes + 10'000);
    EXPECT_EQ(it->rx_history.size(), 1u);
}

TEST(HostCollectorsLab, ConnectionOfAProcessNamedWithABlank) {
    auto listener = in_peer(
        "import socket,time\n"
        "l=socket.socket();l.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
        "l.bind(('0.0.0.0',8088));l.listen()\n"
        "print('ready',flush=True)\n"
        "c,_=l.accept();time.sleep(60)\n");
    ASSERT_TRUE(listener->ready());

    // ss names a process by its kernel name, which exec takes from the file run, not from argv[0]:
    // the client runs through a link named "lab client", with argv[0] set alike (exec -a).
    lumacord::testing::TempDir dir;
    fs::path link = dir.path() / "lab client";
    fs::create_symlink(fs::canonical("/usr/bin/python3"), link);
    Child client(link.string(), {"lab client", "-c",
                                 "import socket,time\n"
                                 "c=socket.create_connection(('" + env_or_empty("LUMACORD_LAB_GATEWAY") + "',8088))\n"
                                 "print('ready',flush=True);time.sleep(60)\n"},
                 talking);
    ASSERT_TRUE(client.ready());

    lumacord::collectors::connections::ConnectionCollector collector;
    std::optional<lumacord::collectors::connections::Connection> found;
    ASSERT_TRUE(wait_until([&] {
        collector.start();
        if (!wait_until([&] { return !collector.refreshing(); }, 15s)) return false;
        for (const auto& c : collector.connections())
            if (c.remote_addr == env_or_empty("LUMACORD_LAB_GATEWAY") + ":8088" && c.protocol == "TCP") found = c;
        return found.has_value();
    }, 15s));
    EXPECT_EQ(found->process_name, "lab client");
    EXPECT_EQ(found->pid, static_cast<std::uint32_t>(client.pid()));
    EXPECT_EQ(found->state, "ESTABLISHED");
}

TEST(HostCollectorsLab, GatewayDelayAndLoss) {
    using lumacord::collectors::health::HealthProber;
    RecordedCommands recorded({"ping"});
    SlowGateway gateway;
    gateway.delay_ms(50);
    HealthProber prober;
    prober.start(env_or_empty("LUMACORD_LAB_GATEWAY"), env_or_empty("LUMACORD_LAB_DNS"));
    ASSERT_TRUE(wait_until([&] { return !prober.probing(); }, 30s));
    auto status = prober.status();
    // The gateway's run, then the DNS server's: the figures each printed, which the delay bounds
    // from below (a busy machine only adds to it).
    const auto runs = recorded.outputs("ping");
    ASSERT_EQ(runs.size(), 2u);
    const PingFigures gateway_ping = ping_figures(runs[0]), dns_ping = ping_figures(runs[1]);
    ASSERT_TRUE(gateway_ping.rtt_ms && dns_ping.rtt_ms) << runs[0] << runs[1];
    EXPECT_EQ(status.gateway_rtt_ms, gateway_ping.rtt_ms);
    EXPECT_EQ(status.gateway_loss_pct, gateway_ping.loss_pct);
    EXPECT_GE(*gateway_ping.rtt_ms, 50.0);
    EXPECT_EQ(status.dns_rtt_ms, dns_ping.rtt_ms);
    EXPECT_GE(*dns_ping.rtt_ms, 50.0);

    gateway.drop();
    prober.start(env_or_empty("LUMACORD_LAB_GATEWAY"), std::nullopt);
    ASSERT_TRUE(wait_until([&] { return !prober.probing(); }, 30s));
    status = prober.status();
    EXPECT_EQ(status.gateway_loss_pct, 100.0);
    EXPECT_EQ(status.gateway_rtt_ms, std::nullopt);
    ASSERT_EQ(status.gateway_history.size(), 2u);
    EXPECT_EQ(status.gateway_history.back(), std::nullopt);
}

TEST(HostCollectorsLab, NetworkInfoShowsGatewayAndDns) {
    lumacord::collectors::network_info::NetworkInfo info;
    info.refresh();
    EXPECT_EQ(info.gateway, env_or_empty("LUMACORD_LAB_GATEWAY"));
    ASSERT_FALSE(info.dns_servers.empty());
    EXPECT_EQ(info.dns_servers.front(), env_or_empty("LUMACORD_LAB_DNS"));
    EXPECT_NE(info.hostname, "unknown");
}

// Process names that imitate ss's own fields or split its line are shown with their real pids
// and whole names.
TEST(HostCollectorsLab, ConnectionsOfProcessesWithHostileNames) {
    const std::vector<std::string> names = {"x\",pid=1,fd=3)", "ab\"cd", "a\nb"};
    std::vector<std::unique_ptr<Child>> children;
    for (std::size_t i = 0; i < names.size(); ++i) {
        children.push_back(std::make_unique<Child>(
            std::vector<std::string>{"python3", "-c",
                                     "import ctypes,socket,sys,time\n"
                                     "ctypes.CDLL(None).prctl(15,sys.argv[1].encode(),0,0,0)\n"
                                     "l=socket.socket();l.bind(('127.0.0.1'," + std::to_string(7300 + i) + "));l.listen()\n"
                                     "print('ready',flush=True);time.sleep(60)\n",
                                     names[i]},
            talking));
        ASSERT_TRUE(children.back()->ready()) << i;
    }
    lumacord::collectors::connections::ConnectionCollector collector;
    collector.start();
    ASSERT_TRUE(wait_until([&] { return !collector.refreshing(); }, 15s));
    const auto list = collector.connections();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string local = "127.0.0.1:" + std::to_string(7300 + i);
        auto it = std::find_if(list.begin(), list.end(), [&](const auto& c) { return c.local_addr == local; });
        ASSERT_NE(it, list.end()) << local;
        EXPECT_EQ(it->pid, static_cast<std::uint32_t>(children[i]->pid())) << local;
        EXPECT_EQ(it->process_name, names[i]) << local;
    }
}
