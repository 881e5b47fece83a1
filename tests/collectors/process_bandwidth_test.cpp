#include "collectors/process_bandwidth.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_command.hpp"

using namespace lumacord::collectors::process_bandwidth;
using lumacord::collectors::connections::Connection;
using lumacord::collectors::traffic::InterfaceStats;
using lumacord::testing::FakeCommand;
using lumacord::testing::wait_until;

namespace {

Connection socket_of(std::optional<std::string> name, std::optional<std::uint32_t> pid,
                     std::string state = "ESTABLISHED") {
    Connection c;
    c.protocol = "TCP";
    c.local_addr = "10.77.0.2:40000";
    c.remote_addr = "10.77.0.1:443";
    c.state = std::move(state);
    c.pid = pid;
    c.process_name = std::move(name);
    return c;
}

InterfaceStats interface(const std::string& name, double rx_rate, double tx_rate, std::uint64_t rx_bytes,
                         std::uint64_t tx_bytes) {
    InterfaceStats s;
    s.name = name;
    s.rx_rate = rx_rate;
    s.tx_rate = tx_rate;
    s.rx_bytes = rx_bytes;
    s.tx_bytes = tx_bytes;
    return s;
}

std::vector<std::string> names(const std::vector<ProcessBandwidth>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.process_name);
    return out;
}

}  // namespace

TEST(ProcessBandwidthEstimate, SharesTrafficByEstablishedConnections) {
    ProcessBandwidthTracker tracker;
    std::vector<Connection> list = {
        socket_of("B", 200),
        socket_of("A", 100),
        socket_of("A", 100),
        socket_of("A", 100, "TIME-WAIT"),  // only established sockets count
        socket_of("A", 100),
        socket_of("B", 200, "LISTEN"),
    };
    // Loopback is traffic like any other interface.
    std::vector<InterfaceStats> first = {interface("eth0", 3000, 400, 10'000, 5'000), interface("lo", 1000, 0, 1'000, 0)};
    tracker.update(list, first);
    ASSERT_EQ(names(tracker.processes), (std::vector<std::string>{"A", "B"}));
    const auto& a = tracker.processes[0];
    const auto& b = tracker.processes[1];
    EXPECT_EQ(a.rx_rate, 3000.0);
    EXPECT_EQ(b.rx_rate, 1000.0);
    EXPECT_EQ(a.tx_rate, 300.0);
    EXPECT_EQ(a.connection_count, 3u);
    EXPECT_EQ(b.connection_count, 1u);
    EXPECT_EQ(a.pid, 100u);
    // The first update only sets the baselines.
    EXPECT_EQ(a.rx_bytes, 0u);
    EXPECT_EQ(b.tx_bytes, 0u);
    EXPECT_EQ(tracker.baseline_rx_bytes, 11'000u);
    EXPECT_EQ(tracker.baseline_tx_bytes, 5'000u);
    EXPECT_EQ(a.rtt_ms, std::nullopt);
    EXPECT_EQ(a.cpu_percent, std::nullopt);

    // 1001 bytes more: shares truncate toward zero.
    tracker.update(list, {interface("eth0", 1, 0, 11'001, 5'002), interface("lo", 0, 0, 1'000, 0)});
    EXPECT_EQ(tracker.processes[0].rx_bytes, 750u);
    EXPECT_EQ(tracker.processes[1].rx_bytes, 250u);
    EXPECT_EQ(tracker.processes[0].tx_bytes, 1u);

    // An interface that went away leaves totals below the baselines: 0, never a wrapped count.
    tracker.update(list, {interface("eth0", 1, 0, 11'001, 5'002)});
    EXPECT_EQ(tracker.processes[0].rx_bytes, 0u);
    EXPECT_EQ(tracker.processes[0].tx_bytes, 1u);
    EXPECT_EQ(tracker.baseline_rx_bytes, 11'000u);
}

TEST(ProcessBandwidthEstimate, KeysAndEmptyLists) {
    ProcessBandwidthTracker tracker;
    // Without established sockets there are no rows, yet the baselines are set.
    tracker.update({socket_of("sshd", 1, "LISTEN")}, {interface("eth0", 10, 10, 500, 600)});
    EXPECT_TRUE(tracker.processes.empty());
    EXPECT_EQ(tracker.baseline_rx_bytes, 500u);

    tracker.update(
        {
            socket_of("nginx", 10),
            socket_of("nginx", 11),  // same name, another pid: another row
            socket_of(std::nullopt, std::nullopt),
            socket_of(std::nullopt, 42),
            socket_of("nginx", 10),
        },
        {interface("eth0", 500, 0, 500, 600)});
    ASSERT_EQ(names(tracker.processes), (std::vector<std::string>{"nginx", "nginx", "pid:0", "pid:42"}));
    EXPECT_EQ(tracker.processes[0].pid, 10u);
    EXPECT_EQ(tracker.processes[0].rx_rate, 200.0);
    // Equal shares keep the order in which the list named them.
    EXPECT_EQ(tracker.processes[1].pid, 11u);
    EXPECT_EQ(tracker.processes[2].pid, std::nullopt);
    EXPECT_EQ(tracker.processes[3].pid, 42u);

    // The smallest kernel RTT of a process's sockets, in milliseconds.
    auto slow = socket_of("ssh", 5);
    slow.kernel_rtt_us = 3000;
    auto fast = slow;
    fast.kernel_rtt_us = 1500;
    tracker.update({slow, socket_of("ssh", 5), fast}, {});
    EXPECT_EQ(tracker.processes.at(0).rtt_ms, 1.5);

    tracker.update({}, {});
    EXPECT_TRUE(tracker.processes.empty());
}

TEST(ProcessBandwidthEstimate, SaturatesHugeCounters) {
    ProcessBandwidthTracker tracker;
    auto big = interface("a", 0, 0, UINT64_MAX - 5, 0);
    tracker.update({socket_of("x", 1)}, {big, big});
    EXPECT_EQ(tracker.baseline_rx_bytes, UINT64_MAX);
    tracker.update({socket_of("x", 1)}, {big, big});
    EXPECT_EQ(tracker.processes.at(0).rx_bytes, 0u);
}

TEST(ProcessCpu, ParsesPsLines) {
    const char* text =
        "      1  0.0\n"
        "   4242   12.5\r\n"
        "  77\n"                      // a pid alone
        "4294967296 1.0\n"            // beyond 32 bits
        "abc 2.0\n"
        "12 x\n"
        "+13 3.5 extra words\n"
        "\t14\t0.1\n"
        "4242 20.0\n"                 // a later line replaces an earlier one
        "15 nan\n"
        "-16 1.0\n";
    EXPECT_EQ(parse_ps_cpu_text(text, 4), (CpuMap{{1, 0.0}, {4242, 20.0}, {13, 3.5}, {14, 0.1}}));
    EXPECT_TRUE(parse_ps_cpu_text("").empty());
    // Measured: "1e308" ran across the Processes row. A process uses at most 100 % per processor:
    // a figure beyond that, or below zero, is no measurement and its pid has no %CPU ("—").
    EXPECT_EQ(parse_ps_cpu_text("1 1e308\n2 400.0\n3 400.1\n4 -1.0\n5 inf\n", 4), (CpuMap{{2, 400.0}}));
}

TEST(ProcessCpu, SamplerRunsOnceAtATimeAndKeepsTheMapOnFailure) {
    ProcessBandwidthTracker tracker;
    {
        FakeCommand ps("ps", "  100  25.0\n  200 1.5\n", std::chrono::milliseconds(400));
        tracker.refresh_cpu();
        tracker.refresh_cpu();  // a sample is in flight: starts nothing
        ASSERT_TRUE(wait_until([&] { return !tracker.cpu_sampling(); }));
        EXPECT_EQ(ps.calls(), (std::vector<std::string>{"-A -o pid=,pcpu="}));
        EXPECT_EQ(tracker.cpu_usage(), (CpuMap{{100, 25.0}, {200, 1.5}}));
    }

    tracker.update({socket_of("a", 100), socket_of("b", 300), socket_of(std::nullopt, std::nullopt)}, {});
    ASSERT_EQ(tracker.processes.size(), 3u);
    EXPECT_EQ(tracker.processes[0].cpu_percent, 25.0);
    EXPECT_EQ(tracker.processes[1].cpu_percent, std::nullopt);  // not in the sample
    EXPECT_EQ(tracker.processes[2].cpu_percent, std::nullopt);  // no pid

    for (int status : {1, 0}) {
        FakeCommand ps("ps", "  100  99.0\n", std::chrono::milliseconds(0), status);
        if (status == 0) ps.remove();  // missing altogether
        tracker.refresh_cpu();
        ASSERT_TRUE(wait_until([&] { return !tracker.cpu_sampling(); }));
        EXPECT_EQ(tracker.cpu_usage(), (CpuMap{{100, 25.0}, {200, 1.5}})) << status;
        // Only a ps that could not be started is a failure to show; one that failed ran.
        EXPECT_EQ(tracker.cpu_error(), status == 0 ? std::optional<std::string>("ps not found (install procps)")
                                                   : std::nullopt)
            << status;
    }
    // The next pass that runs ps clears the error.
    FakeCommand ps("ps", "  100  3.0\n");
    tracker.refresh_cpu();
    ASSERT_TRUE(wait_until([&] { return !tracker.cpu_sampling(); }));
    EXPECT_EQ(tracker.cpu_error(), std::nullopt);
    EXPECT_EQ(tracker.cpu_usage(), (CpuMap{{100, 3.0}}));
}

TEST(ProcessBandwidthJson, KeysInFieldOrderWithNulls) {
    ProcessBandwidth row{"curl", 7, 10, 20, 1.5, 2.5, 3, std::nullopt, 12.5};
    EXPECT_EQ(to_json(row).dump(),
              R"({"process_name":"curl","pid":7,"rx_bytes":10,"tx_bytes":20,"rx_rate":1.5,"tx_rate":2.5,)"
              R"("connection_count":3,"rtt_ms":null,"cpu_percent":12.5})");
    row.pid.reset();
    row.rtt_ms = 0.25;
    row.cpu_percent.reset();
    EXPECT_EQ(to_json(row).dump(),
              R"({"process_name":"curl","pid":null,"rx_bytes":10,"tx_bytes":20,"rx_rate":1.5,"tx_rate":2.5,)"
              R"("connection_count":3,"rtt_ms":0.25,"cpu_percent":null})");
}
