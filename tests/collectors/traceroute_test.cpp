#include "collectors/traceroute.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_command.hpp"

namespace lumacord::collectors::traceroute {
namespace {

using testing::FakeCommand;
using testing::read_fixture;
using testing::wait_until;
using Kind = TracerouteStatus::Kind;
// Stands for a lost probe among the times, and for a missing address or host in the other optional
// fields.
constexpr auto none = std::nullopt;

// The host comes last here, though it is second in the struct, so that rows without one can leave
// it out.
TracerouteHop hop(std::uint8_t n, std::optional<std::string> ip, std::vector<std::optional<double>> rtts,
                  std::optional<std::string> host = std::nullopt) {
    return TracerouteHop{n, std::move(host), std::move(ip), std::move(rtts)};
}

TEST(ParseTraceroute, LabRuns) {
    EXPECT_EQ(parse_traceroute_output(read_fixture("traceroute-lab-1.1.1.1.txt")),
              (std::vector{hop(1, "10.77.0.1", {0.056, 0.003, 0.002}), hop(2, "1.1.1.1", {0.020, 0.004, 0.003})}));
    EXPECT_EQ(parse_traceroute_output(read_fixture("traceroute-lab-ratelimited.txt")),
              (std::vector{hop(1, none, {none, none, none}), hop(2, "1.1.1.1", {0.022, 0.004, none})}));
    EXPECT_EQ(parse_traceroute_output(read_fixture("traceroute-lab-ipv6.txt")),
              (std::vector{hop(1, "fd77::1", {0.095, 0.004, 0.004})}));
    // "!N" after an RTT is a note, not an address.
    EXPECT_EQ(parse_traceroute_output(read_fixture("traceroute-lab-unreachable.txt")),
              (std::vector{hop(1, "10.77.0.1", {0.063, 0.004, none})}));

    // The run reaches the limit of 30 hops with just the first one answering. Silent hops must
    // stay in the list with their own numbers: index 1 is hop 2, and index 29 is hop 30.
    const auto silent = parse_traceroute_output(read_fixture("traceroute-lab-blackhole.txt"));
    ASSERT_EQ(silent.size(), 30u);
    EXPECT_EQ(silent[0], hop(1, "10.77.0.1", {0.051, 0.004, 0.004}));
    for (std::size_t i = 1; i < silent.size(); ++i) EXPECT_EQ(silent[i], hop(i + 1, none, {none, none, none}));
}

// A hop has room for one address, yet the times of probes answered by other routers keep their
// positions. A lost first probe does not cost the hop its address either: hop 3 takes it from the
// second.
TEST(ParseTraceroute, SeveralAddressesPerHopKeepTheFirst) {
    EXPECT_EQ(parse_traceroute_output(read_fixture("traceroute-multi-address.txt")),
              (std::vector{hop(1, "10.77.0.1", {0.051, 0.004, 0.004}), hop(2, "10.77.1.2", {0.120, 0.110, none}),
                           hop(3, "1.1.1.1", {none, 0.031, 0.029})}));
    // A real run over three equal-cost first hops, one of which drops the probes silently: the
    // probes of hop 1 were answered by two routers with a lost one between them.
    EXPECT_EQ(parse_traceroute_output(read_fixture("traceroute-lab-ecmp.txt")),
              (std::vector{hop(1, "10.77.0.1", {0.063, none, 0.020}), hop(2, "192.0.2.99", {0.020, none, none})}));
}

// Each line is parsed alone, and an empty list means that it yields no hop. A hop with no reply
// gets three empty cells even if fewer stars are printed, while an answered one keeps as many
// cells as it has probes. A hop number needs something after it and must fit 8 bits, so "10" alone
// and 300 give nothing. An address in parentheses wins over a bare one before it, and 3600000 ms
// is still accepted as a time where 3601000 is not.
TEST(ParseTraceroute, LineRules) {
    struct Case {
        const char* line;
        std::vector<TracerouteHop> want;
    };
    const Case cases[] = {
        {"1 192.168.1.1 0.512 ms 0.430 ms 0.401 ms", {hop(1, "192.168.1.1", {0.512, 0.430, 0.401})}},
        {"7 * * *", {hop(7, none, {none, none, none})}},
        {"8 * *", {hop(8, none, {none, none, none})}},
        {"9 10.0.0.1 5.1 ms * 6.2 ms", {hop(9, "10.0.0.1", {5.1, none, 6.2})}},
        // A reply whose time is no figure keeps its cell, empty (measured: the hop detail read "nanms").
        {"9 10.0.0.1 nan ms inf ms 1e308 ms", {hop(9, "10.0.0.1", {none, none, none})}},
        {"9 10.0.0.1 3601000 ms 3600000 ms 0.2 ms", {hop(9, "10.0.0.1", {none, 3600000.0, 0.2})}},
        {"4 (10.1.1.1) 1 ms", {hop(4, "10.1.1.1", {1.0})}},
        {"4 10.0.0.1 (10.1.1.1) 1 ms", {hop(4, "10.1.1.1", {1.0})}},
        {"5 router.lan (10.0.0.1) 2 ms", {hop(5, "10.0.0.1", {2.0})}},  // a dotted word is an address
        {"6 gw other 3 ms", {hop(6, none, {3.0}, "other")}},
        {"+3 10.0.0.3 1 ms", {hop(3, "10.0.0.3", {1.0})}},
        {"10", {}},
        {"300 1.2.3.4 1 ms", {}},
        {"traceroute to 1.1.1.1 (1.1.1.1), 30 hops max, 60 byte packets", {}},
        {"   10.0.0.9  0.3 ms", {}},  // a continuation line
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_traceroute_output(c.line), c.want) << c.line;
}

// The target becomes an argument of the command, so text that could be read as an option must be
// refused, and so must host names. IPv4 needs all four parts; a zone after "%" is accepted on IPv6
// when it is neither empty nor contains a space.
TEST(TracerouteTarget, OnlyAddresses) {
    for (const char* ok : {"1.1.1.1", "10.77.0.1", "fd77::1", "::1", "fe80::1%lab0", "::ffff:10.0.0.1"})
        EXPECT_TRUE(is_traceroute_target(ok)) << ok;
    for (const char* bad : {"", "-n", "--help", "example.com", "1.1.1", "1.1.1.1 ", "fe80::1%", "fe80::1%a b",
                            "10.0.0.1%lab0", "-1.1.1.1", "*"})
        EXPECT_FALSE(is_traceroute_target(bad)) << bad;
}

TEST(RunTraceroute, Arguments) {
    FakeCommand fake("traceroute", read_fixture("traceroute-lab-1.1.1.1.txt"));
    auto hops = run_traceroute("1.1.1.1");
    ASSERT_TRUE(hops.ok()) << hops.error();
    EXPECT_EQ(hops->size(), 2u);
    // Three probes per hop and a limit of 30 hops are what the parser tests expect as cells and as
    // the longest list. -n suppresses name lookups, and the target comes last.
    EXPECT_EQ(fake.calls(), (std::vector<std::string>{"-n -q 3 -w 1 -m 30 1.1.1.1"}));
}

TEST(RunTraceroute, FailuresAndMissingCommand) {
    {
        // A failing exit with a message on stderr is the error, trimmed and whole.
        testing::TempDir dir;
        const auto script = dir.path() / "traceroute";
        // The second message is indented and the output ends in a newline. The expected error
        // keeps the inner break and the indentation, so trimming may touch just the outer ends.
        testing::write_text(script, "#!/bin/sh\necho 'no-such.invalid: Name or service not known' >&2\n"
                                    "echo '  Cannot handle \"host\" cmdline arg' >&2\nexit 2\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        testing::ScopedEnv env;
        // PATH holds this directory alone, so an installed traceroute cannot be picked up. The
        // script still runs, as its shell is named by full path and echo is built into it.
        env.set("PATH", dir.path().string());
        auto r = run_traceroute("10.0.0.1");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "no-such.invalid: Name or service not known\n  Cannot handle \"host\" cmdline arg");
    }
    {
        // A failing exit with a silent stderr still parses what was printed.
        testing::TempDir dir;
        const auto script = dir.path() / "traceroute";
        testing::write_text(script, "#!/bin/sh\necho ' 1  10.0.0.1  1.0 ms'\nexit 1\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        testing::ScopedEnv env;
        env.set("PATH", dir.path().string());
        auto r = run_traceroute("10.0.0.1");
        // The exit status alone does not make the run an error: with nothing on stderr, the hop
        // that was printed is still returned.
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, (std::vector{hop(1, "10.0.0.1", {1.0})}));
    }
    FakeCommand fake("traceroute", "");
    // With the command gone, the error must say what to install instead of passing on a bare
    // system message.
    fake.remove();
    auto r = run_traceroute("10.0.0.1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "traceroute not found (install traceroute)");
}

TEST(TracerouteCollector, OneRunAtATimeThenDone) {
    // The delay keeps the first run in flight during the second start() and the state check.
    // Without it the run could already be Done, and the second call would be a legitimate new run.
    FakeCommand fake("traceroute", read_fixture("traceroute-lab-1.1.1.1.txt"), std::chrono::milliseconds(300));
    TracerouteCollector collector;
    EXPECT_EQ(collector.state().status.kind, Kind::Idle);
    collector.start("1.1.1.1");
    collector.start("10.77.0.1");  // ignored while running
    auto state = collector.state();
    // Read without waiting: start() must have set Running and the target by the time it returns.
    EXPECT_EQ(state.status.kind, Kind::Running);
    EXPECT_EQ(state.target, "1.1.1.1");
    ASSERT_TRUE(wait_until([&] { return collector.state().status.kind == Kind::Done; }));
    EXPECT_EQ(collector.state().hops.size(), 2u);
    // One recorded call shows that the second start() was dropped, not queued for later.
    EXPECT_EQ(fake.calls().size(), 1u);
}

TEST(TracerouteCollector, RefusesATargetThatIsNotAnAddress) {
    FakeCommand fake("traceroute", "");
    TracerouteCollector collector;
    // The refusal is visible as soon as start() returns, with the rejected text kept as the
    // target, and no command is launched.
    collector.start("--help");
    const auto state = collector.state();
    EXPECT_EQ(state.status, TracerouteStatus::error("Not an IP address: --help"));
    EXPECT_EQ(state.target, "--help");
    EXPECT_TRUE(fake.calls().empty());
}

TEST(TracerouteCollector, ASupersededRunNeverWritesOverTheNewerOne) {
    TracerouteShared shared;
    // A run started, was reset, and a second run started; the first ends last.
    shared.state.generation = 3;
    shared.state.status = TracerouteStatus::running();
    shared.state.target = "10.0.0.1";
    // Generation 3 matches the shared state, so this result lands. The later calls carry 1 and 2
    // and must change nothing, whether they bring hops or a failure.
    finish_run(shared, 3, std::vector{hop(1, "10.0.0.1", {1.0})});
    finish_run(shared, 1, std::vector{hop(1, "192.0.2.1", {9.0}), hop(2, "192.0.2.2", {9.0})});
    EXPECT_EQ(shared.state.status.kind, Kind::Done);
    EXPECT_EQ(shared.state.hops, (std::vector{hop(1, "10.0.0.1", {1.0})}));
    finish_run(shared, 2, fail("late failure"));
    EXPECT_EQ(shared.state.status.kind, Kind::Done);
}

TEST(TracerouteCollector, ResetDropsTheRunInFlight) {
    FakeCommand fake("traceroute", read_fixture("traceroute-lab-1.1.1.1.txt"), std::chrono::milliseconds(300));
    TracerouteCollector collector;
    collector.start("1.1.1.1");
    collector.reset();
    EXPECT_EQ(collector.state().status.kind, Kind::Idle);
    EXPECT_TRUE(collector.state().target.empty());
    // A new run can start beside the old one; only its own result lands.
    collector.start("10.77.0.1");
    // Two calls prove that the new run was launched although the first was never waited for. Both
    // print the same hops, so the target is what identifies the run shown.
    ASSERT_TRUE(wait_until([&] { return fake.calls().size() == 2; }));
    ASSERT_TRUE(wait_until([&] { return collector.state().status.kind == Kind::Done; }));
    EXPECT_EQ(collector.state().target, "10.77.0.1");

    TracerouteCollector second;
    second.start("1.1.1.1");
    second.reset();
    // The wait is longer than the command's 300 ms, giving the dropped run time to finish. Only
    // then does an Idle state without hops show that its result was discarded.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(second.state().status.kind, Kind::Idle);
    EXPECT_TRUE(second.state().hops.empty());
}

}  // namespace
}  // namespace lumacord::collectors::traceroute
