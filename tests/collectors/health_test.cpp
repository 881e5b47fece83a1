#include "collectors/health.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../scoped_env.hpp"
#include "fake_command.hpp"

using namespace lumacord::collectors::health;
using lumacord::testing::FakeCommand;
using lumacord::testing::read_fixture;
using lumacord::testing::wait_until;

TEST(PingParse, CapturedOutputs) {
    struct Case {
        const char* file;
        PingResult want;
    } cases[] = {
        {"ping-no-loss.txt", {0.103, 0.0}},
        {"ping-partial-loss.txt", {0.064, 33.3333}},
        {"ping-full-loss.txt", {std::nullopt, 100.0}},
        {"ping-errors.txt", {std::nullopt, 100.0}},  // "+3 errors" before the loss figure
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ping_output(read_fixture(c.file)), c.want) << c.file;
}

TEST(PingParse, OtherForms) {
    struct Case {
        const char* text;
        PingResult want;
    } cases[] = {
        {"Packets: Sent = 3, Received = 3, Lost = 0 (0% loss),\nMinimum = 1ms, Maximum = 2ms, Average = 1ms\n", {1.0, 0.0}},
        {"3 packets transmitted, 1 received, 12.5%% packet loss\n", {std::nullopt, 12.5}},
        // An unparsable average ends the search: the "Average =" form is not tried.
        {"rtt min/avg/max/mdev = 1/x/3/0 ms\nAverage = 5ms\n", {std::nullopt, 100.0}},
        {"rtt min/avg/max = 7\nrtt min/avg/max = 1/2.5/3 ms\n", {2.5, 100.0}},
        {"garbage\n", {std::nullopt, 100.0}},
        {"", {std::nullopt, 100.0}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ping_output(c.text), c.want) << c.text;
}

// Measured: "nan%", "-5%" and "150%" were shown as losses, the last raising a CRIT card. A loss
// outside 0-100 or not finite is no measurement; the RTT beside it is judged on its own.
TEST(PingParse, LossTextsThatAreNoFigures) {
    struct Case {
        const char* loss;
        std::optional<double> want;  // none: not measured
    } cases[] = {
        {"0%", 0.0}, {"100%", 100.0}, {"33.3333%", 33.3333}, {"nan%", std::nullopt}, {"-5%", std::nullopt},
        {"150%", std::nullopt}, {"100.01%", std::nullopt}, {"inf%", std::nullopt}, {"1e308%", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.loss);
        const auto result = parse_ping_output(fmt::format(
            "3 packets transmitted, 3 received, {} packet loss, time 2003ms\n"
            "rtt min/avg/max/mdev = 0.045/0.052/0.060/0.006 ms\n",
            c.loss));
        EXPECT_EQ(result.rtt_ms, 0.052);
        if (c.want) EXPECT_EQ(result.loss_pct, *c.want);
        else EXPECT_FALSE(loss_measured(result.loss_pct)) << result.loss_pct;
    }
}

// An RTT text that is not finite or is beyond one hour is no figure (measured: time=1e308 filled
// the DNS card with a 300-digit number).
TEST(PingParse, RttTextsThatAreNoFigures) {
    struct Case {
        const char* average;
        std::optional<double> want;
    } cases[] = {
        {"1e308", std::nullopt}, {"nan", std::nullopt},     {"inf", std::nullopt},  {"-inf", std::nullopt},
        {"3601000", std::nullopt}, {"3600000", 3600000.0}, {"-0.5", std::nullopt}, {"0.052", 0.052},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.average);
        const std::string iputils = fmt::format(
            "3 packets transmitted, 3 received, 0% packet loss, time 2003ms\n"
            "rtt min/avg/max/mdev = 0.045/{}/1e308/0.006 ms\n",
            c.average);
        EXPECT_EQ(parse_ping_output(iputils), (PingResult{c.want, 0.0}));
        EXPECT_EQ(parse_ping_output(fmt::format("Average = {}ms\n", c.average)).rtt_ms, c.want);
    }
}

TEST(PingTarget, OnlyAddressesReachPing) {
    FakeCommand ping("ping", read_fixture("ping-no-loss.txt"));
    struct Case {
        const char* host;
        bool valid;
    } cases[] = {
        {"10.77.0.1", true},   {"fd77::1", true},        {"fe80::1%lab0", true},  {"::ffff:10.0.0.1", true},
        {"-f", false},         {"-c1000", false},        {"example.com", false},  {"", false},
        {"10.0.0.1 -f", false}, {"fe80::1%", false},     {"fe80::1%-x y", false}, {"10.1", false},
    };
    std::vector<std::string> expected_calls;
    for (const auto& c : cases) {
        EXPECT_EQ(is_ping_target(c.host), c.valid) << c.host;
        auto result = ping_host(c.host);
        if (c.valid) {
            expected_calls.push_back(std::string("-c 3 -W 1 ") + c.host);
            EXPECT_EQ(result, (std::optional(PingResult{0.103, 0.0}))) << c.host;
        } else {
            EXPECT_EQ(result, (std::optional(PingResult{std::nullopt, 100.0}))) << c.host;
        }
    }
    EXPECT_EQ(ping.calls(), expected_calls);
}

TEST(HealthStatus, HistoriesKeepSixtyProbes) {
    HealthStatus status;
    EXPECT_EQ(status.gateway_loss_pct, 100.0);
    for (int i = 0; i < 61; ++i) record_gateway_probe(status, {i == 60 ? std::nullopt : std::optional(double(i)), 0.0});
    ASSERT_EQ(status.gateway_history.size(), kHealthHistoryLength);
    EXPECT_EQ(status.gateway_history.front(), 1.0);
    EXPECT_EQ(status.gateway_history.back(), std::nullopt);  // a probe without an RTT still counts
    EXPECT_EQ(status.gateway_rtt_ms, std::nullopt);
    EXPECT_TRUE(status.dns_history.empty());
    EXPECT_EQ(status.dns_loss_pct, 100.0);
}

TEST(HealthProber, OnePassAtATime) {
    FakeCommand ping("ping", read_fixture("ping-partial-loss.txt"), std::chrono::milliseconds(400));
    HealthProber prober;
    int threads = lumacord::testing::thread_count();
    prober.start("10.77.0.1", "10.77.0.53");
    prober.start("10.77.0.9", std::nullopt);  // a pass is running: starts nothing
    EXPECT_EQ(lumacord::testing::thread_count(), threads + 1);
    ASSERT_TRUE(wait_until([&] { return !prober.probing(); }));
    EXPECT_EQ(ping.calls(), (std::vector<std::string>{"-c 3 -W 1 10.77.0.1", "-c 3 -W 1 10.77.0.53"}));
    auto status = prober.status();
    EXPECT_EQ(status.gateway_rtt_ms, 0.064);
    EXPECT_EQ(status.gateway_loss_pct, 33.3333);
    EXPECT_EQ(status.dns_history.size(), 1u);

    // Without targets a pass pings nothing and still clears the marker; without a gateway (the
    // default route removed) the gateway's last figures no longer hold, its history stays.
    prober.start(std::nullopt, std::nullopt);
    ASSERT_TRUE(wait_until([&] { return !prober.probing(); }));
    EXPECT_EQ(ping.calls().size(), 2u);
    status = prober.status();
    EXPECT_EQ(status.gateway_history.size(), 1u);
    EXPECT_EQ(status.gateway_probe_times.size(), 1u);
    EXPECT_EQ(status.gateway_rtt_ms, std::nullopt);
    EXPECT_EQ(status.gateway_loss_pct, 100.0);
    EXPECT_EQ(status.dns_rtt_ms, 0.064);

    // A missing ping gives an absent RTT and an error, which the next probe that runs clears.
    EXPECT_EQ(status.error, std::nullopt);
    ping.remove();
    prober.start("10.77.0.1", std::nullopt);
    ASSERT_TRUE(wait_until([&] { return !prober.probing(); }));
    status = prober.status();
    EXPECT_EQ(status.error, "ping not found (install iputils-ping)");
    EXPECT_EQ(status.gateway_loss_pct, 100.0);
    EXPECT_EQ(status.gateway_history, (std::deque<std::optional<double>>{0.064, std::nullopt}));
    EXPECT_EQ(status.dns_rtt_ms, 0.064);  // not probed this time: left as it was
}
